// The controller table: every API controller of the server, registered in the order the router
// mounts them under "/api". Start-up runs it before the server starts; a new controller is one
// line of it.
#pragma once
#include "web/controller/system/system.h"

namespace corvane::web {

void RegisterControllers(controller::system::Options system = {});

}  // namespace corvane::web
