// The plug-in driver host against the test driver program: what the driver is handed (points
// without virtual ones, is_array, options as sorted JSON or "null"), its values through the point
// pipeline (quality low 16 bits, unknown points skipped, refused values logged), writes reaching
// it and its errors coming back, Stop asking it to stop and ending the process, launch failures,
// a crashing driver; the NorthService adapter on the wire; schema files; handshake lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "config/config.h"
#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/plugin/collector.h"
#include "driver/plugin/descriptor.h"
#include "driver/plugin/rpc.h"
#include "proto/zuvivez/v1/zuvivez.grpc.pb.h"
#include "support/temp_dir.h"
#include "util/json.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace pb = ::proto::zuvivez::v1;

namespace {

// Polls every 20 ms on the calling thread. The condition is tried once more after the deadline, so
// one that turns true during the last sleep still counts, and a zero timeout still gives it one
// try.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Signal 0 delivers nothing and just asks whether the process exists. A child that has exited but
// has not been reaped still exists for kill, so this turns true only after the host has waited for
// it. The test for pid > 0 comes first because kill gives 0 and negative ids a meaning of their
// own, such as a whole process group.
bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// One point row of device "dev1" on the channel that Channel() builds. The fixed fields are not
// arbitrary: ValuesWritesAndStop expects "unit-1", "int16", "rw" and 500 to arrive at the driver.
// An array point is made by setting IsArray afterwards.
models::DevicePoint Row(std::string id, std::string type, std::string addr, bool is_virtual = false) {
  models::DevicePoint p;
  p.DeviceID = "dev1";
  p.PointID = id;
  p.Name = id;
  p.Type = std::move(type);
  p.ValueType = "int16";
  p.DevAddr = "unit-1";
  p.Addr = std::move(addr);
  p.Virtual = is_virtual;
  p.AccessMode = "rw";
  p.UpdateInterval = 500;
  p.DataChannelID = "ext-test";
  return p;
}

// A write request for device "dev1", the device of every row from Row(). The value travels as
// text, whatever the type of the point.
iot::SetValueRequest Write(std::string point, std::string value) {
  iot::SetValueRequest r;
  r.DeviceID = "dev1";
  r.PointID = std::move(point);
  r.Value = std::move(value);
  return r;
}

// Runs one collector at a time against the test driver in a temporary folder. Collector::Start
// blocks for as long as the channel runs, so Run() puts it on task_, while the test thread polls
// for its effects. What that thread and the installed callbacks write (console_, states_,
// start_result_, done_) is guarded by mu_; collector_ and rows_ are changed by the test thread,
// rows_ before a Run.
class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin::Register();
    // TearDown leaves the published configuration alone, so this default removes a PluginCookie
    // that an earlier test in the same process has set.
    config::Publish(config::Config{});
    ASSERT_FALSE(tmp_.Path().empty());
    fs::create_directories(tmp_ / "drivers" / "v1");
    // The same executable is linked under five names, and the plugin id picks the name. The tests
    // expect different conduct by name: "exitnow" ends with status 3, for example, while "test"
    // serves values.
    for (auto name : {"test", "netrpc", "badversion", "exitnow", "nolisten"}) {
      fs::create_symlink(CORVANE_TEST_DRIVER, tmp_ / "drivers" / "v1" / (std::string(name) + ".exe"));
    }
    cwd_ = fs::current_path();
    // Driver programs are looked up relative to the working directory (id "test" becomes
    // ./drivers/v1/test.exe), so the process has to stand in the temporary folder before a
    // collector starts.
    fs::current_path(tmp_.path());
    // The driver finds its record file through the environment, so the variable must be set before
    // Run() launches the process.
    record_ = (tmp_ / "record.txt").string();
    ::setenv("TEST_DRIVER_RECORD", record_.c_str(), 1);
    ::unsetenv("TEST_DRIVER_COOKIE");
    // With "arr" added below there are eight rows, of which "calc" is virtual, so seven reach the
    // driver. The id and the address differ for "ro": its address is "readonly", which is the name
    // that the driver's refusal shows.
    rows_ = {Row("counter", "int", "counter"),   Row("temp", "float", "temp"),   Row("quality", "int", "quality"),
             Row("setpoint", "int", "setpoint"), Row("bad", "float", "bad"),       Row("ro", "int", "readonly"),
             Row("calc", "int", "", true)};
    rows_.push_back(Row("arr", "int", "none"));
    rows_.back().IsArray = true;
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> { return rows_; });
    // Keeps just the connected flag of each state change, in order, for LastState().
    SetChannelStateWriter([this](std::string_view, bool, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back(connected);
      return {};
    });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
  }
  // The collector is stopped and its thread joined before the hooks are cleared, because the hooks
  // capture this fixture and could otherwise be called while they are replaced. The old working
  // directory is restored before tmp_ is destroyed with the fixture.
  void TearDown() override {
    StopCollector();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
    ::unsetenv("TEST_DRIVER_RECORD");
    ::unsetenv("TEST_DRIVER_COOKIE");
    fs::current_path(cwd_);
  }

  // Without an option the channel still has an options record, but an empty one. LaunchFailures
  // uses that to reach "extension option is required".
  static std::shared_ptr<models::DataChannel> Channel(std::optional<plugin::ExtensionOption> o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "ext-test";
    row->Name = "ext test";
    row->Protocol = "Extension";
    row->Options.emplace();
    if (o) row->Options->Set(*o);
    return row;
  }
  static plugin::ExtensionOption Option(std::string id, std::optional<Json> options = Json{{"interval", 50}}) {
    plugin::ExtensionOption o;
    o.ID = std::move(id);
    o.Options = std::move(options);
    return o;
  }
  // Call StopCollector() before a second Run. Assigning to task_ joins the previous thread, and
  // its lambda takes no stop token, so without a Stop the join would wait for as long as the old
  // Start blocks.
  void Run(std::optional<plugin::ExtensionOption> o) {
    collector_ = std::make_shared<plugin::Collector>(Channel(std::move(o)));
    done_ = false;
    // The lambda holds its own reference to the collector, so the object stays alive until Start
    // has returned, even if collector_ is reset first.
    task_ = std::jthread([this, c = collector_] {
      auto r = c->Start();
      // The lock is taken after Start has returned. Holding it across Start would deadlock with
      // the console and state callbacks, which lock mu_ themselves. The result is stored under the
      // same lock as done_, so whoever sees Done() can read StartResult().
      std::lock_guard lk(mu_);
      start_result_ = r;
      done_ = true;
    });
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  Result<> StartResult() {
    std::lock_guard lk(mu_);
    return start_result_;
  }
  // The order matters: Stop makes Start return, the assignment then joins the thread, and the
  // reference goes last. It may be called without a Run before it, or again after a test has
  // already stopped the collector, as TearDown does.
  void StopCollector() {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
  }
  // Gives a null value while the point is not known yet, so a test can poll from the moment Run()
  // returns. It needs a collector, so it is not for use after StopCollector().
  Value ValueOf(const std::string& id) {
    auto p = collector_->GetPoint("dev1", id);
    return p ? p->Snapshot().Value : Value();
  }
  // Searches every line since the fixture was set up. The console is not cleared between runs, so
  // in a test with several runs a match can come from an earlier one.
  bool Logged(std::string_view text) {
    std::lock_guard lk(mu_);
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : console_) out += l + "\n";
    return out;
  }
  // The test driver's record of the calls of one kind.
  std::vector<Json> Calls(std::string_view kind) {
    // The file is read afresh at each call, and a missing file gives an empty list, which lets
    // tests poll before the driver has started. The space after the kind keeps "set" from matching
    // "setvalue". A line that is not valid JSON becomes a discarded value instead of throwing.
    std::vector<Json> out;
    std::ifstream f(record_);
    std::string line;
    const std::string prefix = std::string(kind) + " ";
    while (std::getline(f, line)) {
      if (line.rfind(prefix, 0) == 0) out.push_back(Json::parse(line.substr(prefix.size()), nullptr, false));
    }
    return out;
  }
  // Looks at the newest state alone. Before the first state it is false for either argument, so
  // waiting for "disconnected" cannot succeed by default.
  bool LastState(bool connected) {
    std::lock_guard lk(mu_);
    return !states_.empty() && states_.back() == connected;
  }

  corvane::testing::TempDir tmp_{"plugin"};
  fs::path cwd_;
  std::string record_;
  std::vector<models::DevicePoint> rows_;
  std::mutex mu_;
  std::vector<std::string> console_;
  std::vector<bool> states_;
  std::shared_ptr<plugin::Collector> collector_;
  Result<> start_result_;
  bool done_ = false;
  // Declared last so that it is destroyed first: the thread is joined while the mutex and the
  // vectors it uses still exist.
  std::jthread task_;
};

}  // namespace

TEST_F(PluginHost, ValuesWritesAndStop) {
  Run(Option("test", Json{{"zeta", 1}, {"interval", 50}, {"alpha", "x"}}));
  // The checks of "temp", "quality" and "bad" further down read once without waiting. They depend
  // on this wait having given the driver time to report.
  ASSERT_TRUE(WaitUntil([&] { return ValueOf("counter").ToDouble().value_or(0) >= 2; }, 10s)) << Console();

  // What the driver was handed: the real points only, in any order, with their fields.
  auto starts = Calls("start");
  ASSERT_EQ(starts.size(), 1u);
  const Json& req = starts[0];
  EXPECT_EQ(req["channel_id"], "ext-test");
  // The keys were given as zeta, interval, alpha and must arrive sorted and without spaces.
  EXPECT_EQ(req["config"], R"({"alpha":"x","interval":50,"zeta":1})");
  EXPECT_GE(req["north_service"].get<int64_t>(), 1);
  // Keyed by id because the order of the points in the request is not fixed.
  std::map<std::string, Json> points;
  for (const auto& p : req["points"]) points[p["point_id"].get<std::string>()] = p;
  EXPECT_EQ(points.size(), 7u);
  EXPECT_FALSE(points.contains("calc"));  // virtual
  ASSERT_TRUE(points.contains("arr"));
  EXPECT_EQ(points["arr"]["is_array"], true);
  EXPECT_EQ(points["counter"]["is_array"], false);
  EXPECT_EQ(points["counter"]["device_id"], "dev1");
  EXPECT_EQ(points["counter"]["dev_addr"], "unit-1");
  EXPECT_EQ(points["counter"]["point_addr"], "counter");
  EXPECT_EQ(points["counter"]["mode"], "rw");
  EXPECT_EQ(points["counter"]["scanning_period"], 500);
  EXPECT_EQ(points["counter"]["value_type"], "int16");

  // Values through the pipeline: converted to the point type, quality's low 16 bits kept.
  EXPECT_EQ(ValueOf("temp").ToDouble().value_or(0), 21.5);
  auto q = collector_->GetPoint("dev1", "quality")->Snapshot();
  EXPECT_EQ(q.Value.ToDouble().value_or(0), 7);
  EXPECT_EQ(q.Quality, 5);
  // A value that cannot be converted to the point's type is not stored: the point stays null and
  // the failure shows up as a console line.
  EXPECT_TRUE(ValueOf("bad").IsNull());
  EXPECT_TRUE(Logged("update value error")) << Console();
  EXPECT_FALSE(Logged("ghost")) << Console();  // a report for an unknown point is skipped silently
  EXPECT_TRUE(WaitUntil([&] { return LastState(true); }, 5s));  // the driver's Connected, debounced

  // A write reaches the driver with the point's addresses; the driver reports the value back.
  ASSERT_TRUE(collector_->SetValue(Write("setpoint", "42")));
  auto sets = Calls("setvalue");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["channel_id"], "ext-test");
  EXPECT_EQ(sets[0]["dev_addr"], "unit-1");
  EXPECT_EQ(sets[0]["point_addr"], "setpoint");
  EXPECT_EQ(sets[0]["value"], "42");
  // The successful write alone does not set the point here; the new value comes from the driver's
  // own report, which may arrive later, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return ValueOf("setpoint").ToDouble().value_or(0) == 42; }, 5s));
  // The driver's refusal comes back as the write's error.
  auto refused = collector_->SetValue(Write("ro", "1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("FailedPrecondition"), std::string::npos) << refused.error().What();
  EXPECT_NE(refused.error().What().find("point readonly is read only"), std::string::npos) << refused.error().What();
  // An unknown point is refused by the host. No setvalue call reaches the driver, as the tally
  // below shows.
  EXPECT_FALSE(collector_->SetValue(Write("nosuch", "1")));
  // A virtual point is the gateway's own: written through the pipeline, never sent to the driver.
  ASSERT_TRUE(collector_->SetValue(Write("calc", "5")));
  EXPECT_EQ(ValueOf("calc").ToDouble().value_or(0), 5);
  iot::BatchSetValueRequest batch;
  batch.Devices["dev1"]["setpoint"] = "43";
  EXPECT_TRUE(collector_->BatchSetValue(batch));
  // The tally is setpoint=42, ro=1 and setpoint=43. The writes to "nosuch" and "calc" add nothing.
  EXPECT_EQ(Calls("setvalue").size(), 3u);  // the refused one reached the driver too

  // Stop: the driver is asked to stop, Start returns, the process ends.
  const pid_t pid = collector_->Client()->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(collector_->Stop());
  EXPECT_TRUE(WaitUntil([&] { return Done(); }, 8s));
  auto stops = Calls("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["channel_id"], "ext-test");
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(Logged("channel stop")) << Console();
  EXPECT_TRUE(Logged("channel stopped")) << Console();
  // After Stop a write fails in the host with a fixed text, not with an RPC error from the ended
  // process.
  auto after = collector_->SetValue(Write("setpoint", "1"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "channel not started");
}

// Absent options and an empty object are told apart: the first is sent as "null", the second as
// "{}". The nested case shows that inner keys are sorted too (x before y), while array order is
// kept.
TEST_F(PluginHost, OptionsTextSentToTheDriver) {
  struct Case {
    std::optional<Json> options;
    const char* text;
  };
  for (const auto& c : {Case{std::nullopt, "null"}, Case{Json::object(), "{}"},
                        Case{Json{{"b", Json::array({1, 2})}, {"a", Json{{"y", true}, {"x", nullptr}}}},
                             R"({"a":{"x":null,"y":true},"b":[1,2]})"}}) {
    // Each round expects exactly one start call, so the previous record has to go. The
    // StopCollector at the end of the round makes sure that no earlier driver is still writing to
    // it.
    fs::remove(record_);
    Run(Option("test", c.options));
    EXPECT_TRUE(WaitUntil([&] { return !Calls("start").empty(); }, 10s)) << c.text << "\n" << Console();
    auto starts = Calls("start");
    ASSERT_EQ(starts.size(), 1u) << c.text;
    EXPECT_EQ(starts[0]["config"], c.text);
    StopCollector();
  }
}

// A driver whose Start ends at once without error: the channel keeps running (dead-time pass
// only) until Stop.
TEST_F(PluginHost, DriverStartEndingAtOnceKeepsTheChannel) {
  Run(Option("test", Json{{"returnAtOnce", true}}));
  ASSERT_TRUE(WaitUntil([&] { return !Calls("start").empty(); }, 10s)) << Console();
  // Gives the channel time to end or to log an error if it were going to, since the checks that
  // follow are all about things that must not have happened.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(Done());
  EXPECT_TRUE(collector_->IsRunning());
  EXPECT_FALSE(Logged("start external driver err")) << Console();
  EXPECT_TRUE(collector_->Stop());
  EXPECT_TRUE(WaitUntil([&] { return Done(); }, 5s));
  // Ending through Stop counts as success for a channel that was running.
  EXPECT_TRUE(StartResult());
}

// A driver that never answers Stop: after 5 s the error is logged and the process ended all the same.
TEST_F(PluginHost, StopOfAHungDriverEndsItAfterTheDeadline) {
  Run(Option("test", Json{{"stopHangs", true}}));
  // Waits for a value first, so that the driver is fully up and the delay measured below belongs
  // to Stop alone.
  ASSERT_TRUE(WaitUntil([&] { return ValueOf("counter").ToDouble().value_or(0) >= 1; }, 10s)) << Console();
  const pid_t pid = collector_->Client()->Pid();
  const auto t0 = Clock::now();
  EXPECT_TRUE(collector_->Stop());
  const auto took = Clock::now() - t0;
  // Stop blocks for the whole 5 s deadline. The lower bound leaves half a second for timer
  // tolerance, and the upper one is wide for a loaded machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(Logged("stop external driver err: rpc error: code = DeadlineExceeded")) << Console();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(WaitUntil([&] { return Done(); }, 5s));
}

TEST_F(PluginHost, LaunchFailures) {
  struct Case {
    std::optional<plugin::ExtensionOption> option;
    const char* cookie;  // the gateway's setting; the test driver expects the built-in one
    const char* error;
  };
  // The cases follow the order of the launch: a missing option or a bad id, a program that does
  // not exist, a process that exits before its handshake, and a handshake that the host turns
  // down. "../v1/test" would lead to an existing driver and is refused all the same, because of
  // its form.
  const Case cases[] = {
      {std::nullopt, nullptr, "extension option is required"},
      {Option(""), nullptr, "plugin id is required"},
      {Option("../v1/test"), nullptr, "invalid plugin id"},
      {Option("sub/test"), nullptr, "invalid plugin id"},
      {Option("missing"), nullptr, "fork/exec ./drivers/v1/missing.exe"},
      {Option("exitnow"), nullptr, "plugin exited before we could connect (exit status 3)"},
      {Option("test"), "wrongc", "plugin exited before we could connect (exit status 1)"},
      {Option("badversion"), nullptr, "incompatible plugin protocol version: plugin 2, gateway 1"},
      {Option("netrpc"), nullptr, "only served over grpc"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case, so that the wrong cookie does not carry over into the
    // cases after it.
    config::Config cfg;
    if (c.cookie) cfg.PluginCookie = c.cookie;
    config::Publish(cfg);
    Run(c.option);
    ASSERT_TRUE(WaitUntil([&] { return Done(); }, 10s)) << c.error;
    auto r = StartResult();
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
    EXPECT_TRUE(Logged(c.error)) << Console();
    // A child that was started and completed the handshake runs until Stop.
    auto client = collector_->Client();
    // Taken before StopCollector() drops the collector. It is -1 when no client was made, and then
    // the check that the process is gone is skipped.
    const pid_t pid = client ? client->Pid() : -1;
    // In the "netrpc" case Start fails, yet the process is still running. This is the case that
    // proves that Stop ends a driver whose Start has already returned an error.
    if (std::string_view(c.error).starts_with("only served")) {
      ASSERT_GT(pid, 0);
      EXPECT_FALSE(client->Exited());
    }
    StopCollector();
    if (pid > 0) {
      EXPECT_TRUE(ProcessGone(pid)) << c.error;
    }
    EXPECT_TRUE(Logged("channel stopped"));
  }
  EXPECT_TRUE(Logged(plugin::kNoOption));
}

// The setting and the test driver's expectation are changed together, so a value can arrive only
// if the configured cookie was passed on. LaunchFailures has the opposite case, where just the
// gateway's side changes and the driver exits with status 1.
TEST_F(PluginHost, CookieSettingReachesTheDriver) {
  config::Config cfg;
  cfg.PluginCookie = "qwerty";
  config::Publish(cfg);
  ::setenv("TEST_DRIVER_COOKIE", "qwerty", 1);
  Run(Option("test"));
  EXPECT_TRUE(WaitUntil([&] { return ValueOf("counter").ToDouble().value_or(0) >= 1; }, 10s)) << Console();
}

TEST_F(PluginHost, CrashedDriverIsReportedAndANewStartRecovers) {
  Run(Option("test"));
  ASSERT_TRUE(WaitUntil([&] { return ValueOf("counter").ToDouble().value_or(0) >= 1; }, 10s)) << Console();
  // The connected state must be recorded before the crash, so that the later wait for
  // "disconnected" sees a real change.
  ASSERT_TRUE(WaitUntil([&] { return LastState(true); }, 5s));
  // Held past the restart: the old client is asked for its exit and, at the end, for its process
  // id to compare with the new one.
  auto client = collector_->Client();
  // The driver dies while it handles this write, so the pending call itself ends with Unavailable.
  auto r = collector_->SetValue(Write("setpoint", "crash"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("rpc error: code = Unavailable"), std::string::npos) << r.error().What();
  EXPECT_TRUE(WaitUntil([&] { return Done(); }, 5s));
  EXPECT_FALSE(StartResult());
  EXPECT_TRUE(Logged("start external driver err: rpc error")) << Console();
  EXPECT_TRUE(WaitUntil([&] { return client->Exited(); }, 2s));
  // The driver cannot report its own crash: the host marks the channel disconnected.
  EXPECT_TRUE(WaitUntil([&] { return LastState(false); }, 5s)) << Console();
  // Joins the old Start thread, so that Run() can reset done_ and replace the collector.
  StopCollector();

  // The channel's restart: a new collector, a new process, values again.
  Run(Option("test"));
  EXPECT_TRUE(WaitUntil([&] { return ValueOf("counter").ToDouble().value_or(0) >= 1; }, 10s)) << Console();
  EXPECT_NE(collector_->Client()->Pid(), client->Pid());
}

// A channel stopped (or restarted) while its driver starts: the start ends with the stop, not after
// the whole start time-out, and the driver process is ended.
TEST_F(PluginHost, StopDuringTheDriversStartEndsTheStartAtOnce) {
  Run(Option("nolisten"));
  // The client is created on the Start thread, so it can still be null here and may exist before
  // its process does.
  ASSERT_TRUE(WaitUntil([&] {
    auto c = collector_->Client();
    return c && c->Pid() > 0;
  }, 5s));
  std::this_thread::sleep_for(300ms);  // past the handshake, waiting for the connection
  ASSERT_FALSE(Done());
  const pid_t pid = collector_->Client()->Pid();
  const auto t0 = Clock::now();
  EXPECT_TRUE(collector_->Stop());
  EXPECT_TRUE(WaitUntil([&] { return Done(); }, 3s)) << "the start waited for its time-out";
  EXPECT_LT(Clock::now() - t0, 3s);
  // A start cut short by Stop returns an error, unlike a channel that was already running, whose
  // Start returns success.
  EXPECT_FALSE(StartResult());
  EXPECT_TRUE(ProcessGone(pid));
}

// No Stop is called here: losing its driver has to be enough to make Start return. The process is
// checked without a wait, so KillManagedClients must have ended and reaped it by the time it
// returns.
TEST_F(PluginHost, KillManagedClientsEndsEveryDriver) {
  Run(Option("test"));
  ASSERT_TRUE(WaitUntil([&] { return ValueOf("counter").ToDouble().value_or(0) >= 1; }, 10s)) << Console();
  const pid_t pid = collector_->Client()->Pid();
  plugin::KillManagedClients();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(WaitUntil([&] { return Done(); }, 5s));
}

namespace {

// Stands in for the host's side of the driver's reports. The server calls it from its own threads,
// hence the atomic counters and the lock around records.
struct FakeNorth : plugin::NorthService {
  void Connected() override { ++connected; }
  void Disconnected() override { ++disconnected; }
  void DataUpdate(std::vector<iot::PointData> r) override {
    std::lock_guard lk(mu);
    records.insert(records.end(), r.begin(), r.end());
  }
  std::atomic<int> connected{0}, disconnected{0};
  std::mutex mu;
  std::vector<iot::PointData> records;
};

}  // namespace

TEST(PluginNorth, RecordsFromTheWire) {
  corvane::testing::TempDir tmp("north");
  const std::string path = plugin::BrokerSocketPath(tmp.Path(), 7);
  EXPECT_EQ(path, tmp.Path() + "/broker-7.sock");
  auto north = std::make_shared<FakeNorth>();
  auto server = plugin::ServeNorth(path, north);
  ASSERT_TRUE(server) << server.error().What();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 lets only the owner of the socket connect to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto stub = pb::NorthService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  // A ClientContext serves a single RPC, so each call makes a new one. The deadline keeps the call
  // made after the server has gone from waiting without end.
  auto call = [&](const pb::DataUpdateRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::DataUpdateResponse resp;
    return stub->DataUpdate(&ctx, req, &resp);
  };
  pb::DataUpdateRequest req;
  auto* a = req.add_datas();
  a->set_device_id("d");
  a->set_point_id("a");
  a->set_value("1.5");
  // 65536 + 5 is 0x10005, so its low 16 bits are 5. The -1 of the second record has all bits set
  // and becomes 0xffff.
  a->set_quality(65536 + 5);
  auto* b = req.add_datas();
  b->set_device_id("d");
  b->set_point_id("b");
  b->set_value("on");
  b->set_quality(-1);
  // 1700000000 s is 2023-11-14 22:13:20 UTC, and the nanos add half a second. The first record
  // sends no timestamp and is expected to come out as the Unix epoch.
  b->mutable_timestamp()->set_seconds(1700000000);
  b->mutable_timestamp()->set_nanos(500000000);
  ASSERT_TRUE(call(req).ok());
  {
    grpc::ClientContext ctx;
    pb::ConnectedResponse r;
    ASSERT_TRUE(stub->Connected(&ctx, pb::ConnectedRequest(), &r).ok());
  }
  {
    grpc::ClientContext ctx;
    pb::DisconnectedResponse r;
    ASSERT_TRUE(stub->Disconnected(&ctx, pb::DisconnectedRequest(), &r).ok());
  }
  EXPECT_EQ(north->connected, 1);
  EXPECT_EQ(north->disconnected, 1);
  {
    std::lock_guard lk(north->mu);
    ASSERT_EQ(north->records.size(), 2u);
    const auto& ra = north->records[0];
    EXPECT_EQ(ra.DeviceID, "d");
    EXPECT_EQ(ra.PointID, "a");
    EXPECT_EQ(ra.Value, Value(std::string("1.5")));  // text: the point converts it
    EXPECT_EQ(ra.Quality, 5);
    EXPECT_EQ(ra.Timestamp, Time::Utc(1970, 1, 1));  // no timestamp sent
    EXPECT_EQ(ra.Timestamp.Offset(), 0);
    EXPECT_FALSE(ra.NotSave);
    const auto& rb = north->records[1];
    EXPECT_EQ(rb.Quality, 0xffff);
    EXPECT_EQ(rb.Timestamp, Time::Utc(2023, 11, 14, 22, 13, 20, 500000000));
    EXPECT_EQ(rb.Timestamp.Offset(), 0);
  }
  // Once the call that served it is over, the driver's reports fail.
  server->reset();
  // Resetting the server shuts it down and also removes its socket file, so the same stub can no
  // longer reach it.
  EXPECT_FALSE(call(req).ok());
  EXPECT_FALSE(fs::exists(path));
}

// "b.json" is written before "a.json", so the expected order cannot come from the order of
// creation. The directory "c.json", the upper-case extension, the other extension and the name
// without a dot are all left out.
TEST(PluginSchemas, JsonFilesInNameOrder) {
  corvane::testing::TempDir tmp("schemas");
  fs::create_directories(tmp / "c.json");
  std::ofstream(tmp / "b.json") << R"({"id":"b"})";
  std::ofstream(tmp / "a.json") << R"({"id":"a", "schema": {}})";
  std::ofstream(tmp / "d.JSON") << "upper";
  std::ofstream(tmp / "e.txt") << "text";
  std::ofstream(tmp / "json") << "no dot";
  // The texts come back unchanged, including the space after the comma in a.json; they are not
  // parsed and written out anew.
  EXPECT_EQ(plugin::ReadSchemaFiles(tmp.path()), (std::vector<std::string>{R"({"id":"a", "schema": {}})", R"({"id":"b"})"}));
  EXPECT_TRUE(plugin::ReadSchemaFiles(tmp / "missing").empty());
}

// Dots, dashes and underscores are accepted inside a name, but two dots in a row are refused
// anywhere, even in "a..b" where they lead nowhere. Separators of either kind and spaces are
// refused too.
TEST(PluginProgramPath, InsideTheDriversFolderOnly) {
  struct Case {
    const char* id;
    const char* path;  // nullptr: refused
  };
  for (const auto& c : {Case{"modbus-x_1.2", "./drivers/v1/modbus-x_1.2.exe"}, Case{"", nullptr}, Case{"..", nullptr},
                        Case{"../bin/sh", nullptr}, Case{"/bin/sh", nullptr}, Case{"a\\b", nullptr}, Case{"a..b", nullptr},
                        Case{"a b", nullptr}, Case{".", nullptr}}) {
    auto p = plugin::DriverProgram(c.id);
    if (c.path) {
      ASSERT_TRUE(p) << c.id;
      EXPECT_EQ(*p, c.path);
    } else {
      EXPECT_FALSE(p) << c.id;
    }
  }
}

// A line needs exactly five fields, with 1 in both of the first two. A unix address must be an
// absolute path, and of the tcp addresses here just the loopback one passes. "netrpc" is a valid
// line at this stage; Start turns it down later, as LaunchFailures shows.
TEST(PluginHandshake, Lines) {
  struct Case {
    const char* line;
    bool ok;
  };
  for (const auto& c : {Case{"1|1|unix|/tmp/x/driver.sock|grpc", true}, Case{"1|1|tcp|127.0.0.1:4000|grpc", true},
                        Case{"1|1|unix|/tmp/s|netrpc", true}, Case{"1|1|tcp|10.0.0.5:4000|grpc", false},
                        Case{"1|1|tcp|0.0.0.0:4000|grpc", false}, Case{"1|1|unix|relative.sock|grpc", false},
                        Case{"2|1|unix|/s|grpc", false}, Case{"1|2|unix|/s|grpc", false}, Case{"1|1|unix|/s|http", false},
                        Case{"1|1|udp|/s|grpc", false}, Case{"1|1|unix|/s", false}, Case{"1|1|unix|/s|grpc|x", false},
                        Case{"a|1|unix|/s|grpc", false}, Case{"", false}, Case{"||||", false}}) {
    auto h = plugin::ParseHandshakeLine(c.line);
    EXPECT_EQ(h.has_value(), c.ok) << c.line;
  }
  auto h = plugin::ParseHandshakeLine("1|1|unix|/tmp/x/driver.sock|grpc");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->network, "unix");
  EXPECT_EQ(h->address, "/tmp/x/driver.sock");
  EXPECT_EQ(h->transport, "grpc");
}

// Mutated handshake lines never crash the reader, and whatever it accepts is a line it can use.
TEST(PluginHandshake, FuzzSeeded) {
  const std::string seeds[] = {"1|1|unix|/tmp/x/driver.sock|grpc", "1|1|tcp|127.0.0.1:4000|grpc", "1|1|unix|/s|netrpc",
                               "1|1|tcp|[::1]:9|grpc"};
  // The fixed seed makes each run produce the same lines, so a failure can be repeated.
  std::mt19937 rng(4160);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Position 0 for an empty string avoids a modulo by zero and is still valid for insert.
      const size_t pos = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 4) {
        case 0: if (!s.empty()) s[pos] = static_cast<char>(rng()); break;
        // The literal has nine characters and its terminator, so index 9 inserts a NUL byte. The
        // others are separators, digits and a byte that is not ASCII, chosen to hit field borders
        // and numbers.
        case 1: s.insert(pos, 1, "|0129/:.\xff"[rng() % 10]); break;
        // Erasing past the end is harmless, since erase stops at the end of the string.
        case 2: if (!s.empty()) s.erase(pos, 1 + rng() % 3); break;
        // Appends a prefix of the line to itself, from nothing up to the whole, which yields extra
        // fields and longer addresses.
        default: s.append(s.substr(0, rng() % (s.size() + 1))); break;
      }
    }
    auto h = plugin::ParseHandshakeLine(s);
    // Refusing a mutated line is a good outcome; the checks below bind just the lines that were
    // accepted.
    if (!h) continue;
    EXPECT_EQ(h->framework, 1) << s;
    EXPECT_EQ(h->protocol, 1) << s;
    EXPECT_TRUE(h->transport == "grpc" || h->transport == "netrpc") << s;
    EXPECT_TRUE(h->network == "unix" || h->network == "tcp") << s;
    EXPECT_FALSE(h->address.empty()) << s;
  }
}
