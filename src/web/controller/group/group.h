// The channel group API: list, create, change and delete channel groups. Routes below
// "/api/v1/datachannel_group", login and AdminFilter. Deleting a group first detaches its
// channels (their group becomes empty); channels and points are never deleted with it.
#pragma once
#include "web/controller/controller.h"

namespace corvane::web::controller::group {

class DataChannelGroupController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

  void query(http::Context& c);
  void create(http::Context& c);
  void update(http::Context& c);
  void remove(http::Context& c);
};

// Puts the controller into the registry (the controller table of start-up calls it).
void Register();

}  // namespace corvane::web::controller::group
