/*
 * Lets the web interface read and change the northbound MQTT settings and drive the forwarding
 * behind them. An update binds the form, refuses settings that cannot start, saves the TLS files,
 * stores the table and only then stops or resets a family. Update, restart and stop share one
 * mutex, while the two read routes work without it. The calls into the forwarding go through the
 * Northbound functions, which the constructor completes with the process-wide ones.
 */
#include "web/controller/mqtt/mqtt.h"

#include <optional>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "config/json.h"
#include "log/log.h"
#include "transpond/transpond.h"
#include "util/file.h"
#include "web/authz/authz.h"
#include "web/controller/apicommon/apicommon.h"

namespace corvane::web::controller::mqtt {

namespace {

bool IsV1(const config::MQTTConfig& m) { return m.Version == transpond::kVersionV1; }

// Each member is filled on its own, so a caller may replace just one, say Connected, and keep the
// real Reset and Stop.
Families WithDefaults(Families f) {
  if (!f.Reset) {
    f.Reset = [](bool v1) { (void)(v1 ? transpond::ResetV1() : transpond::ResetV3()); };
  }
  if (!f.Stop) {
    f.Stop = [](bool v1) {
      if (v1) {
        transpond::transpond_v1::Stop();
      } else {
        transpond::StopV3();
      }
    };
  }
  if (!f.Connected) {
    f.Connected = [](bool v1) { return v1 ? transpond::transpond_v1::Connected() : transpond::transpond_v3::Connected(); };
  }
  return f;
}

// The text of the fatal start-up error a reset with these settings would end the process with.
std::optional<std::string_view> FatalReset(const config::MQTTConfig& m, const config::Config& cfg) {
  // Disabled settings pass even when both identifiers are empty. Enabled ones need only their own
  // family's: v1 with a serial number but no gateway ID is still refused.
  if (!m.Enabled) return std::nullopt;
  if (IsV1(m) && cfg.GatewayID.empty()) return "config gateway id is empty";
  if (!IsV1(m) && cfg.SN.empty()) return "config SN is empty";
  return std::nullopt;
}

// Starts from a default table, not from the stored one; of the stored values, updateSettings
// carries over only the password.
Result<config::MQTTConfig> BindSettings(const http::Context& c) {
  auto form = apicommon::RequestForm::Read(c, "MQTT");
  if (!form) return Fail(form.error());
  config::MQTTConfig m;
  int64_t port = 0;
  if (auto r = form->Text("clientID", m.ClientID); !r) return Fail(r.error());
  if (auto r = form->Bool("enabled", m.Enabled); !r) return Fail(r.error());
  if (auto r = form->Text("version", m.Version); !r) return Fail(r.error());
  if (auto r = form->Text("host", m.Host); !r) return Fail(r.error());
  if (auto r = form->Int("port", port); !r) return Fail(r.error());
  // Guards the narrowing cast that follows: 3000000000 fits int64_t but not int32_t.
  if (port < INT32_MIN || port > INT32_MAX) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", port);
  m.Port = static_cast<int>(port);
  if (auto r = form->Text("username", m.Username); !r) return Fail(r.error());
  if (auto r = form->Text("password", m.Password); !r) return Fail(r.error());
  if (auto r = form->Int("keepAlive", m.KeepAlive); !r) return Fail(r.error());
  if (auto r = form->Text("compressionType", m.CompressionType); !r) return Fail(r.error());
  if (auto r = form->Bool("tls", m.TLS); !r) return Fail(r.error());
  return m;
}

}  // namespace

Result<> saveFile(std::string_view data, const std::filesystem::path& target) {
  // Checked before the target is touched: 52428800 bytes pass, one more fails and leaves the
  // existing file as it was.
  if (data.size() > kMaxFileSize) return Fail("key file size");
  return WritePrivateFile(target, data);
}

void Register(Options o) { controller::Register(std::make_shared<MQTTController>(std::move(o))); }

MQTTController::MQTTController(Options o) : o_(std::move(o)) { o_.Northbound = WithDefaults(std::move(o_.Northbound)); }

void MQTTController::Init(http::RouterGroup& api) {
  // The error_code overloads report instead of throwing, so a folder that cannot be prepared does
  // not keep the routes from being registered. An existing folder is no error and has its mode set
  // again at each start.
  std::error_code ec;
  std::filesystem::create_directories(o_.Dir, ec);
  if (!ec) {
    std::filesystem::permissions(o_.Dir, std::filesystem::perms(0755), ec);
  }
  if (ec) log::Module("web").WithField("error", ec.message()).Error("创建 MQTT 证书目录失败");

  auto g = api.Group("/v1/mqtt", authz::HandleAuth, AdminFilter());
  g.GET("/info", [this](http::Context& c) { getInfo(c); });
  g.GET("/settings", [this](http::Context& c) { getSettings(c); });
  g.POST("/settings", [this](http::Context& c) { updateSettings(c); });
  g.POST("/restart", [this](http::Context& c) { restart(c); });
  g.POST("/stop", [this](http::Context& c) { stop(c); });
}

void MQTTController::getInfo(http::Context& c) const {
  bool v1 = IsV1(config::Get()->MQTT);
  SuccessResponse(c, Json{{"connected", o_.Northbound.Connected(v1)}});
}

void MQTTController::getSettings(http::Context& c) const {
  OrderedJson data = config::ToJson(config::Get()->MQTT);
  // Pairs with updateSettings, which reads an empty password as unchanged, so a client can send
  // this table back without losing the stored one.
  data["password"] = "";
  SuccessResponse(c, data);
}

void MQTTController::updateSettings(http::Context& c) const {
  auto m = BindSettings(c);
  if (!m) {
    InternalErrorResponse(c, &m.error());
    return;
  }
  // Taken before the stored table is read, so no other update, restart or stop handled here comes
  // between that read and the reset. The mutex sits behind a shared_ptr, which lets const handlers
  // lock it.
  std::lock_guard lk(*mu_);
  auto before = config::Get();
  // Has to precede the file saves and the config update, since a refusal must leave both as they
  // were.
  if (auto fatal = FatalReset(*m, *before)) {
    BadRequestResponse(c, *fatal);
    return;
  }
  // The parts are in memory once the form parsed, so only saving can fail here; files saved
  // before a failing one stay replaced.
  static constexpr std::pair<const char*, const char*> kParts[] = {
      {"caFile", "ca.crt"}, {"certFile", "client.crt"}, {"keyFile", "client.key"}};
  for (const auto& [field, file] : kParts) {
    const http::FormFile* f = c.GetFormFile(field);
    // A part that was not sent leaves its file on disk in place.
    if (!f) continue;
    if (InternalErrorResponse(c, saveFile(f->data, o_.Dir / file))) return;
  }
  if (m->Password.empty()) m->Password = before->MQTT.Password;
  const bool was_v1 = IsV1(before->MQTT);
  const bool v1 = IsV1(*m);
  // Reset gets only the family flag, not the settings, so the new table must be stored first.
  auto r = config::Update([&](config::Config& cfg) { cfg.MQTT = *m; });
  if (InternalErrorResponse(c, r)) return;
  // Both families would connect with the same client ID; the former one goes first.
  if (was_v1 != v1) o_.Northbound.Stop(was_v1);
  o_.Northbound.Reset(v1);
  SuccessResponse(c);
}

void MQTTController::restart(http::Context& c) const {
  std::lock_guard lk(*mu_);
  auto cfg = config::Get();
  // Tests the stored table against the stored identifiers, as nothing new is bound here.
  if (auto fatal = FatalReset(cfg->MQTT, *cfg)) {
    BadRequestResponse(c, *fatal);
    return;
  }
  o_.Northbound.Reset(IsV1(cfg->MQTT));
  SuccessResponse(c);
}

void MQTTController::stop(http::Context& c) const {
  std::lock_guard lk(*mu_);
  o_.Northbound.Stop(IsV1(config::Get()->MQTT));
  SuccessResponse(c);
}

}  // namespace corvane::web::controller::mqtt
