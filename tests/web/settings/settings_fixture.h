// The settings, information, log, audit and branding controllers in-process: a working folder of
// the test's own (the configuration file and the "mqtt" folder live there), a configuration store
// on SQLite, users of every role, and request helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/engines.h"
#include "models/models.h"
#include "tsdb/tsdb.h"
#include "web/controller/controller.h"
#include "web/controller/eth/eth.h"
#include "web/controller/info/info.h"
#include "web/controller/logs/logs.h"
#include "web/controller/mqtt/mqtt.h"
#include "web/controller/operaterecord/operaterecord.h"
#include "web/controller/product/product.h"
#include "web/controller/tsdb/tsdb.h"
#include "web/fixture.h"
#include "web/web.h"

namespace corvane::web::settingstest {

namespace fs = std::filesystem;
namespace ctl = corvane::web::controller;
using namespace std::chrono_literals;
using testing::Reply;

// Polls every 20 ms and returns at the first success. The condition runs many times, so it must be
// repeatable. The last call after the deadline gives a late result one more chance, and means that
// a zero limit still checks once.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Lets replies be compared as values, so whitespace in the expected text does not matter.
inline Json J(std::string_view text) { return Json::parse(text); }

// A missing file reads as an empty string, the same as an empty one; Eth::Calls relies on this
// before the first command has run.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600. A
// failed stat gives 0, so a missing file fails a comparison with 0600.
inline unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct FilePart {
  std::string field, filename, data;
};

// One multipart/form-data body of text fields and files.
inline std::pair<std::string, std::string> Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                                                     const std::vector<FilePart>& files = {}) {
  // Names and data go in unescaped: they must not contain this boundary, and names must not
  // contain quotes.
  const std::string b = "corvaneSettingsBoundary41c9";
  std::string body;
  for (const auto& [k, v] : fields) {
    // The blank line ends the part's headers. The final CRLF belongs to the next delimiter, so the
    // value arrives without a line break.
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" + f.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.data + "\r\n";
  }
  // The trailing "--" marks the end of the body; without it the last part would not be closed.
  body += "--" + b + "--\r\n";
  // Content type first, body second: FormCall unpacks the pair in that order.
  return {"multipart/form-data; boundary=" + b, std::move(body)};
}

// Calls of the northbound families as the MQTT routes make them ("reset v1", "stop v3", ...).
struct FakeFamilies {
  std::mutex mu;
  std::vector<std::string> calls;
  bool v1_connected = false, v3_connected = false;
  // The hooks capture this object, so it must outlive the controllers that hold them. SettingsTest
  // keeps it as a member and clears the controllers in TearDown.
  ctl::mqtt::Families Get() {
    ctl::mqtt::Families f;
    f.Reset = [this](bool v1) { Add(std::string("reset ") + (v1 ? "v1" : "v3")); };
    f.Stop = [this](bool v1) { Add(std::string("stop ") + (v1 ? "v1" : "v3")); };
    f.Connected = [this](bool v1) {
      std::lock_guard lk(mu);
      return v1 ? v1_connected : v3_connected;
    };
    return f;
  }
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  // Empties the record as it returns it, so a check sees just the calls made since the last Take.
  // Tests also call it bare to discard earlier calls.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  // What the controllers are built with; a test changes these before SetUp builds the router.
  virtual void Register() {
    ctl::info::Options io;
    io.MqttState = [] { return false; };
    ctl::info::Register(io);
    // Records "interface ip mask gateway" and reports success without running anything. The Eth
    // suite registers a real updater instead.
    ctl::eth::Register([this](const std::string& i, const std::string& ip, const std::string& m, const std::string& g) {
      std::lock_guard lk(net_mu_);
      net_calls_.push_back(i + " " + ip + " " + m + " " + g);
      return Result<>{};
    });
    ctl::logs::Register();
    ctl::mqtt::Options mo;
    mo.Northbound = families_.Get();
    ctl::mqtt::Register(mo);
    ctl::operaterecord::Register();
    ctl::product::Register();
    ctl::tsdb::Register();
  }

  // The serial number and gateway ID are filled in because an enabled v3 or v1 family is refused
  // without its own one.
  virtual config::Config BaseConfig() {
    config::Config c;
    c.SN = "SN-settings-1";
    c.GatewayID = "gw-settings-1";
    c.Name = "Line 7 gateway";
    c.ProjectID = "p-9";
    return c;
  }

  // The order matters: the working folder and configuration come first, then the database, then
  // the controllers, and the router last because it is built from them.
  void SetUp() override {
    SetLocalZone("Asia/Shanghai");
    std::string tmpl = (fs::temp_directory_path() / "corvane-settings-XXXXXX").string();
    // mkdtemp writes the final name into the buffer, so the path is valid only after this call.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    work_ = tmpl;
    old_cwd_ = fs::current_path();
    // The configuration file and the "mqtt" folder are found relative to the current folder. That
    // folder belongs to the whole process, so two of these tests cannot share a process at the
    // same time.
    fs::current_path(work_);
    fs::create_directories(work_ / "config");
    config::Publish(BaseConfig());

    scratch_ = std::make_unique<corvane::testing::Scratch>(corvane::testing::Engine::SQLite);
    std::string why;
    ASSERT_TRUE(scratch_->Prepare(&why)) << why;
    auto opened = scratch_->Open();
    ASSERT_TRUE(opened) << opened.error().What();
    db_ = *opened;
    // The tables are created before the models are given the database, so no model meets a missing
    // one.
    for (const auto& t : models::Tables()) {
      auto r = db::Migrate(*db_, t);
      ASSERT_TRUE(r) << r.error().What();
    }
    models::SetDB(db_);

    users_ = std::make_shared<testing::FakeUsers>();
    users_->Add("admin", "admin", "pw");
    users_->Add("op", "operator", "pw");
    users_->Add("plain", "user", "pw");

    // Registrations outlive a single test, so any left over are dropped before new ones are added.
    ctl::ClearControllers();
    Register();
    auto r = CreateRouter(testing::TestOptions(users_));
    ASSERT_TRUE(r) << r.error().What();
    router_ = *r;
    admin_ = Token("admin");
    op_ = Token("op");
    user_ = Token("plain");
    // This visitor is not among the users above: the token is marked external and carries its role
    // itself.
    guest_ = Token("visitor", true, "guest");
  }

  // Also runs when SetUp stopped at a failed assertion, hence the checks for an unset database or
  // path. The router and controllers go before the database they use.
  void TearDown() override {
    tsdb::Close();
    router_.reset();
    ctl::ClearControllers();
    models::SetDB(nullptr);
    if (db_) db_->Close();
    db_.reset();
    scratch_.reset();
    // With an error code the calls below do not throw, so a failed cleanup does not hide the
    // test's result.
    std::error_code ec;
    // Leave the working folder before it is deleted.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_, ec);
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  // On failure this records the error and returns "", which Call sends as no token at all, so 401
  // replies follow.
  std::string Token(const std::string& name, bool external = false, const std::string& role = "") {
    auto t = authz::Store()->GenerateToken(authz::UserInfo{name, Time::Now(), external, role});
    EXPECT_TRUE(t);
    return t.value_or("");
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& token, std::string body = {},
             const std::string& content_type = {}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("X-Token", token);
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return testing::Do(*router_, method, target, h, std::move(body));
  }
  Reply JsonCall(const std::string& method, const std::string& target, const std::string& token, const Json& body) {
    return Call(method, target, token, body.dump(), "application/json");
  }
  // Sends multipart even without files, so a test can add a file part without changing how the
  // fields are encoded.
  Reply FormCall(const std::string& target, const std::string& token,
                 const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<FilePart>& files = {}) {
    auto [ct, body] = Multipart(fields, files);
    return Call("POST", target, token, std::move(body), ct);
  }

  int64_t Count(const std::string& sql) {
    auto n = db_->QueryInt(sql);
    EXPECT_TRUE(n) << n.error().What();
    // No row count can be -1, so a failed query cannot pass as a result.
    return n.value_or(-1);
  }

  // The configuration as the file holds it now.
  config::Config FileConfig() {
    // Starts from defaults rather than from the running configuration, so comparing it with
    // config::Get() shows whether a change reached both memory and disk.
    config::Config c;
    EXPECT_TRUE(config::Decode(ReadFile(work_ / "config" / "config.toml"), c));
    return c;
  }

  fs::path work_, old_cwd_;
  std::unique_ptr<corvane::testing::Scratch> scratch_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<testing::FakeUsers> users_;
  std::shared_ptr<http::Router> router_;
  std::string admin_, op_, user_, guest_;
  FakeFamilies families_;
  std::mutex net_mu_;
  std::vector<std::string> net_calls_;
};

}  // namespace corvane::web::settingstest
