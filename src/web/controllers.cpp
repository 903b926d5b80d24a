/*
 * Builds the table of API controllers by calling one registration function after another, so
 * moving a line changes the mounting order. Two calls carry something extra: the system controller
 * takes over the caller's options, and the OAuth2 controller gets a function that supplies the
 * start page.
 */
#include "web/controllers.h"

#include <utility>

#include "web/controller/data/data.h"
#include "web/controller/datachannel/datachannel.h"
#include "web/controller/eth/eth.h"
#include "web/controller/group/group.h"
#include "web/controller/info/info.h"
#include "web/controller/logs/logs.h"
#include "web/controller/mqtt/mqtt.h"
#include "web/controller/oauth2/oauth2.h"
#include "web/controller/operaterecord/operaterecord.h"
#include "web/controller/point/point.h"
#include "web/controller/product/product.h"
#include "web/controller/tsdb/tsdb.h"
#include "web/controller/user/user.h"
#include "web/internal.h"

namespace corvane::web {

namespace {
std::string StartPage() {
  auto page = detail::StaticFS()->Open("index.html");
  return page ? std::string(*page) : std::string();
}
}  // namespace

void RegisterControllers(controller::system::Options system) {
  controller::info::Register();                     // InfoController (on the root)
  controller::datachannel::Register();              // DataChannelController
  controller::group::Register();                    // DataChannelGroupController
  controller::data::Register();                     // dataController (also under "/ws/api")
  controller::point::Register();                    // devicePointController
  controller::eth::Register();                      // EthController
  controller::logs::Register();                     // LogsController
  controller::user::RegisterMe();                   // meController
  controller::mqtt::Register();                     // MQTTController
  controller::operaterecord::Register();            // OperateRecordController
  controller::product::Register();                  // productController
  // The options are moved out here, so no later line may read system.
  controller::system::Register(std::move(system));  // SystemController
  controller::tsdb::Register();                     // TSDBController
  controller::user::Register();                     // userController, userGroupController
  // Hands over the function, not its result: the page is looked up when the function is called.
  controller::oauth2::Register(StartPage);          // oauth2Controller (on the root)
  controller::oauth2::RegisterLogin();              // OAuth2LoginController (on the root)
}

}  // namespace corvane::web
