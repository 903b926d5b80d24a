/*
 * Turns the TSDB configuration table into connector settings and answers the requests that read,
 * store and apply it. A POST to settings binds the body, saves it through config::Update and then
 * reconnects; a POST to restart goes straight to reconnect. Both hold mu_ until the answer is
 * written, and reconnect itself takes no lock, so its callers must hold it.
 */
#include "web/controller/tsdb/tsdb.h"

#include "config/config.h"
#include "config/json.h"
#include "tsdb/tsdb.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::tsdb {

namespace ts = ::corvane::tsdb;

ts::Settings SettingsOf(const config::TSDBConfig& t) {
  ts::Settings s;
  s.ReadOnly = t.ReadOnly;
  s.Enabled = t.Enabled;
  s.Type = t.Type;
  s.Address = t.Address;
  s.Database = t.Database;
  s.Username = t.Username;
  s.Password = t.Password;
  s.Token = t.Token;
  s.Retention = t.Retention;
  return s;
}

namespace {

Result<config::TSDBConfig> BindSettings(const http::Context& c) {
  auto body = apicommon::ReadJsonBody(c);
  if (!body) return Fail(body.error());
  if (!body->is_object() && !body->is_null()) return Fail(apicommon::TypeError(*body, "Go value of type config.TSDB"));
  config::TSDBConfig t;
  if (auto r = config::FromJson(Json(*body), t); !r) return Fail(r.error());
  return t;
}

}  // namespace

void Register() { controller::Register(std::make_shared<TSDBController>()); }

void TSDBController::Init(http::RouterGroup& api) {
  auto g = api.Group("/v1/tsdb", authz::HandleAuth, AdminFilter());
  g.GET("/settings", [this](http::Context& c) { getSettings(c); });
  g.POST("/settings", [this](http::Context& c) { updateSettings(c); });
  g.POST("/restart", [this](http::Context& c) { restart(c); });
}

void TSDBController::getSettings(http::Context& c) const {
  OrderedJson data = config::ToJson(config::Get()->TSDB);
  data["password"] = "";
  data["token"] = "";
  SuccessResponse(c, data);
}

void TSDBController::updateSettings(http::Context& c) const {
  auto t = BindSettings(c);
  if (!t) {
    InternalErrorResponse(c, &t.error());
    return;
  }
  // Taken before the store, not just before the reconnect, so that no other POST can replace the
  // table between the two steps.
  std::lock_guard lk(*mu_);
  auto r = config::Update([&](config::Config& cfg) {
    // The stored secrets are read inside the update callback, from the very configuration being
    // changed. getSettings sends them empty, so a form posted back unchanged keeps them.
    if (t->Password.empty()) t->Password = cfg.TSDB.Password;
    if (t->Token.empty()) t->Token = cfg.TSDB.Token;
    cfg.TSDB = *t;
  });
  if (InternalErrorResponse(c, r)) return;
  reconnect(c);
}

void TSDBController::restart(http::Context& c) const {
  std::lock_guard lk(*mu_);
  reconnect(c);
}

void TSDBController::reconnect(http::Context& c) const {
  // Closing comes first, so a disabled table or a failed start leaves no connector running; the
  // stored table stays as it is.
  ts::Close();
  const config::TSDBConfig t = config::Get()->TSDB;
  if (t.Enabled) {
    auto started = ts::Start(SettingsOf(t));
    if (!started) {
      InternalErrorResponse(c, &started.error());
      return;
    }
  }
  SuccessResponse(c);
}

}  // namespace corvane::web::controller::tsdb
