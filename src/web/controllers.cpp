#include "web/controllers.h"

#include <utility>

#include "web/controller/data/data.h"
#include "web/controller/datachannel/datachannel.h"
#include "web/controller/group/group.h"
#include "web/controller/point/point.h"
#include "web/controller/user/user.h"

namespace corvane::web {

// The controllers not built yet take the places in brackets.
void RegisterControllers(controller::system::Options system) {
  controller::datachannel::Register();              // DataChannelController
  controller::group::Register();                    // DataChannelGroupController
  controller::data::Register();                     // dataController (also under "/ws/api")
  controller::point::Register();                    // devicePointController
  // (EthController, LogsController)
  controller::user::RegisterMe();                   // meController
  // (MQTTController, OperateRecordController, productController)
  controller::system::Register(std::move(system));  // SystemController
  // (TSDBController)
  controller::user::Register();                     // userController, userGroupController
}

}  // namespace corvane::web
