// The history-store settings of "/api/v1/tsdb/": any logged-in user reads, the POST routes need
// the role "admin".
//
//   GET  settings  the TSDB table, "password" and "token" sent empty
//   POST settings  JSON body: stores the table (empty password or token keep the stored ones),
//                  then reconnects
//   POST restart   reconnects with the stored table
//
// Reconnect: the connector in use leaves the slot and is closed; when the table is enabled a new
// one is started from it. A request that took the old connector from the slot before keeps it
// alive until it is done (the slot hands out shared ownership), and a closed connector refuses
// writes, so nothing in flight is freed under its feet.
#pragma once
#include <memory>
#include <mutex>

#include "config/config.h"
#include "tsdb/common/settings.h"
#include "web/controller/controller.h"

namespace corvane::web::controller::tsdb {

class TSDBController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

 private:
  void getSettings(http::Context& c) const;
  void updateSettings(http::Context& c) const;
  void restart(http::Context& c) const;
  // The common tail of both POST routes; answers the request.
  void reconnect(http::Context& c) const;

  // One reconnect at a time: a start never meets the connector of another one's settings.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

void Register();

// The connector settings of the configuration's TSDB table (also the gateway's own start).
::corvane::tsdb::common::Settings SettingsOf(const config::TSDBConfig& t);

}  // namespace corvane::web::controller::tsdb
