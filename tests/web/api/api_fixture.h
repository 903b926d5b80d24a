// The API controllers in-process: a configuration database of the test's own (SQLite, or MySQL
// in the MySQL binary), the router with only these controllers registered, users of every role,
// a channel supervisor of the test's own with short pauses, and request helpers.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/drivers.h"
#include "cache/cache.h"
#include "datachannel/router.h"
#include "datachannel/supervisor.h"
#include "db/engines.h"
#include "driver/simulator/simulator.h"
#include "models/models.h"
#include "processor/processor.h"
#include "tsdb/tsdb.h"
#include "web/controller/apicommon/apicommon.h"
#include "web/controller/controller.h"
#include "web/controller/data/data.h"
#include "web/controller/datachannel/datachannel.h"
#include "web/controller/group/group.h"
#include "web/controller/point/point.h"
#include "web/fixture.h"
#include "web/web.h"

namespace corvane::web::apitest {

using corvane::testing::Engine;
using corvane::testing::Scratch;
using testing::Reply;
using namespace std::chrono_literals;
namespace ctl = corvane::web::controller;

// Polls cond every 20 ms until it holds or the limit passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 8s) {
  // The deadline is taken on the steady clock, so a change of the system time during the wait
  // neither shortens nor stretches it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A final check after the deadline catches a condition that came true during the last 20 ms
  // sleep. With a zero limit it is the one evaluation cond gets.
  return cond();
}

inline Json J(std::string_view text) { return Json::parse(text); }

// One multipart/form-data body with text fields and one file.
inline std::pair<std::string, std::string> Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                                                     const std::string& file_field, const std::string& file_data) {
  // The boundary must not occur inside a field value or the file data, because the parts are
  // joined as they stand and nothing looks for a clash.
  const std::string b = "corvaneTestBoundary7f3a";
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // An empty file_field leaves the file part out. An empty file_data still produces a file part,
  // with no bytes in it.
  if (!file_field.empty()) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file_field +
            "\"; filename=\"book.xlsx\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += file_data;
    body += "\r\n";
  }
  body += "--" + b + "--\r\n";
  return {"multipart/form-data; boundary=" + b, std::move(body)};
}

// Base fixture that gives each test its own database, router and supervisor for the engine in
// GetParam(). The controllers, models and driver registry are reached through process-wide
// setters, so SetUp installs the test's objects there and TearDown takes them out again. Tests
// built on it therefore cannot run in parallel within one process.
class ApiTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    SetLocalZone("Asia/Shanghai");
    app::RegisterDrivers();  // as start-up: channel options and start rules come from the drivers
    scratch_ = std::make_unique<Scratch>(GetParam());
    std::string why;
    // An engine that cannot be prepared skips the test instead of failing it. The macro returns
    // from SetUp here, but TearDown still runs, so TearDown has to cope with members that were not
    // filled yet.
    if (!scratch_->Prepare(&why)) GTEST_SKIP() << why;
    auto opened = scratch_->Open();
    ASSERT_TRUE(opened) << opened.error().What();
    db_ = *opened;
    for (const auto& t : models::Tables()) {
      auto r = db::Migrate(*db_, t);
      ASSERT_TRUE(r) << r.error().What();
    }
    models::SetDB(db_);

    users_ = std::make_shared<testing::FakeUsers>();
    users_->Add("admin", "admin", "pw");
    users_->Add("op", "operator", "pw");
    users_->Add("plain", "user", "pw");

    // Only the controllers under test, in their registry slots.
    ctl::ClearControllers();
    ctl::datachannel::Register();
    ctl::group::Register();
    ctl::data::Register();
    ctl::point::Register();
    // CreateRouter is given no list of controllers, so the registrations above have to come first.
    auto r = CreateRouter(testing::TestOptions(users_));
    ASSERT_TRUE(r) << r.error().What();
    router_ = *r;

    driver::simulator::Register();
    // The pauses are cut to milliseconds so that tests which restart a channel and wait for the
    // result stay quick.
    corvane::datachannel::Sources src;
    src.RestartPause = 20ms;
    src.RestartDelay = 50ms;
    src.StopWait = 5s;
    sup_ = std::make_unique<corvane::datachannel::Supervisor>(std::move(src));
    // The callbacks below hold this raw pointer and do not keep the supervisor alive. They are
    // usable only as long as sup_ exists.
    auto* sup = sup_.get();
    ctl::datachannel::SupervisorOps ops;
    ops.StopDataChannel = [sup](std::string_view id) { sup->StopDataChannel(id); };
    ops.RestartDataChannel = [sup](std::string_view id) { sup->RestartDataChannel(id); };
    ops.Browse = [sup](std::string_view id) { return sup->Browse(id); };
    ops.GetOPCServers = [sup](std::string_view id) { return sup->GetOPCServers(id); };
    ops.GetCollector = [sup](std::string_view id) { return sup->GetCollector(id); };
    ctl::datachannel::SetSupervisor(ops);
    // Writes look up their collector in the same supervisor that the channel API drives, so a
    // value written through the data API reaches the collector a test has enabled.
    router_writes_ = std::make_unique<corvane::datachannel::InnerHandler>(
        nullptr, [sup](std::string_view id) { return sup->GetCollector(id); });
    auto* w = router_writes_.get();
    ctl::data::WriteRouter wr;
    wr.SetValue = [w](std::string_view d, std::string_view p, std::string_view v) { return w->SetValue(d, p, v); };
    wr.BatchSetValue = [w](const iot::BatchSetValueRequest& req) { return w->BatchSetValue(req); };
    ctl::data::SetWriteRouter(wr);
    // The getter reads flags_ when it is called, so a test can change flags_ after SetUp and the
    // next request sees the new value.
    ctl::data::SetStoreFlags([this] { return flags_; });

    admin_ = Token("admin");
    op_ = Token("op");
    user_ = Token("plain");
    // The visitor is not among the FakeUsers. Its token is marked external and carries the role
    // itself.
    guest_ = Token("visitor", true, "guest");
  }

  void TearDown() override {
    // Background stops and restarts use the supervisor through a raw pointer, so they have to
    // finish before sup_ is destroyed on the next line.
    ctl::apicommon::WaitBackground();
    sup_.reset();
    ctl::datachannel::SetSupervisor({});
    ctl::datachannel::SetChannelWorkbooks({});
    ctl::point::SetPointWorkbooks({});
    ctl::data::SetWriteRouter({});
    ctl::data::SetStoreFlags({});
    // InnerHandler goes after the write router that points to it has been cleared, for the
    // router's callbacks hold its raw address.
    router_writes_.reset();
    tsdb::ExchangeConnector(nullptr);
    models::SetDB(nullptr);
    // db_ is null when SetUp was skipped or failed before the database was opened.
    if (db_) db_->Close();
    db_.reset();
    scratch_.reset();
  }

  // Issues a token straight from the store, without a login request. On failure it records a test
  // failure and returns an empty string, which Call then treats as "send no token".
  std::string Token(const std::string& name, bool external = false, const std::string& role = "") {
    auto t = authz::Store()->GenerateToken(authz::UserInfo{name, Time::Now(), external, role});
    EXPECT_TRUE(t);
    return t.value_or("");
  }

  // One request; an empty token sends none.
  Reply Call(const std::string& method, const std::string& target, const std::string& token,
             std::string body = {}, const std::string& content_type = {}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("X-Token", token);
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return testing::Do(*router_, method, target, h, std::move(body));
  }
  Reply JsonCall(const std::string& method, const std::string& target, const std::string& token, const Json& body) {
    return Call(method, target, token, body.dump(), "application/json");
  }
  Reply FormCall(const std::string& method, const std::string& target, const std::string& token,
                 const std::string& urlencoded) {
    return Call(method, target, token, urlencoded, "application/x-www-form-urlencoded");
  }
  Reply Upload(const std::string& target, const std::string& token,
               const std::vector<std::pair<std::string, std::string>>& fields, const std::string& data) {
    // Multipart returns the content type first and the body second. The type has to travel with
    // the body because it names the boundary.
    auto [ct, body] = Multipart(fields, "file", data);
    return Call("POST", target, token, std::move(body), ct);
  }

  // A channel created through the API; returns its ID.
  std::string CreateChannel(Json body) {
    auto r = JsonCall("POST", "/api/v1/datachannel", admin_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j.value("success", false), true) << r.body;
    // A missing or non-object "data" gives an empty ID rather than an exception. The checks above
    // do not end the test, so a caller can go on with that empty ID after a failure.
    return j.contains("data") && j["data"].is_object() ? j["data"].value("id", "") : "";
  }
  std::string CreateSimulatedChannel(const std::string& name) {
    // The channel is stored but not started. A test that needs a collector has to enable, restart
    // or update it first.
    return CreateChannel({{"name", name}, {"protocol", "Simulator"}, {"simulate", true}, {"options", Json::object()}});
  }
  void CreatePoint(Json body) {
    auto r = JsonCall("POST", "/api/v1/device_point", admin_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  }

  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    auto n = db_->QueryInt(sql, args);
    EXPECT_TRUE(n) << n.error().What();
    // A failed query gives -1, which no COUNT(*) can return, so it cannot pass for a real count.
    return n.value_or(-1);
  }

  // The cached value of a point once it satisfies pred.
  cache::PointDataPtr WaitCached(std::string_view device, std::string_view point,
                                 const std::function<bool(const iot::PointData&)>& pred) {
    // Stays null when pred does not hold within Eventually's default 8 seconds, so callers have to
    // check the result before using it.
    cache::PointDataPtr out;
    Eventually([&] {
      // Flushing before each look lets points still waiting in the processor reach the cache, so
      // the poll does not depend on the processor's own timing.
      processor::Default().Flush();
      auto d = cache::GetPointData(device, point);
      if (d && pred(**d)) out = *d;
      return out != nullptr;
    });
    return out;
  }

  // Members are destroyed in reverse order, so even without TearDown the write handler would go
  // before the supervisor and the database before its scratch space.
  std::unique_ptr<Scratch> scratch_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<testing::FakeUsers> users_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<corvane::datachannel::Supervisor> sup_;
  std::unique_ptr<corvane::datachannel::InnerHandler> router_writes_;
  ctl::data::StoreFlags flags_;
  std::string admin_, op_, user_, guest_;
};

// Instantiates a fixture for the engines this binary is built for.
#define CORVANE_API_ENGINES(Fixture) \
  INSTANTIATE_TEST_SUITE_P(Engines, Fixture, ::testing::ValuesIn(corvane::testing::CompiledEngines()), \
                           corvane::testing::EngineName)
// Instantiates a fixture on SQLite alone (cases about a peer other than the database).
#define CORVANE_API_SQLITE(Fixture) \
  INSTANTIATE_TEST_SUITE_P(Engines, Fixture, ::testing::Values(corvane::testing::Engine::SQLite), \
                           corvane::testing::EngineName)

}  // namespace corvane::web::apitest
