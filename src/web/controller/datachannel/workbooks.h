// The channel workbook operations of the channel service, as the controller calls them.
#pragma once
#include "web/controller/datachannel/datachannel.h"

namespace corvane::web::controller::datachannel {

ChannelWorkbooks DefaultWorkbooks();

}  // namespace corvane::web::controller::datachannel
