// The Logix collector against the tag server of tests/sim: a controller unreachable at start ends
// Start; the backup serves while the primary is down and the primary is tried first at the next
// reconnection; Stop ends the retry wait at once; writes keep working while the poll task loses
// the controller and swaps its client; without points to read it says so every 10 s.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/logix/collector.h"
#include "driver/logix/descriptor.h"
#include "eventbus/eventbus.h"
#include "sim/cip_sim.h"
#include "support/ports.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using corvane::testing::CipSim;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a real collector against simulated controllers, with the database and console replaced by
// hooks that work on the fixture's memory. AddPoint fills the rows the collector reads, Make
// builds it, and Run calls its blocking Start on a separate thread. Values come back through the
// event bus and log lines through the console hook, both under one mutex. The tests poll that
// shared state with WaitUntil, which looks once more after the deadline so that a change during
// the last sleep still counts.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class LogixCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows are copied out when the collector asks for them, so a test can still edit rows_
    // after SetUp and before Start.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      // Only the newest value per point ID is kept. The device is not part of the key, as all
      // points here belong to one device.
      for (const auto& d : *list) last_[d.PointID] = d;
    });
    AddPoint("dint", "int32", "DintTag");
  }
  void TearDown() override {
    // The order matters. Stop makes Start return; clearing task_ then joins its thread, which
    // would block forever if Start were still running. The hooks go last because they use this
    // fixture and a live collector may call them.
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void AddPoint(const std::string& id, const std::string& vt, const std::string& addr) {
    models::DevicePoint p;
    p.DeviceID = "plc";
    p.PointID = id;
    p.Name = id;
    p.Type = "int";
    p.ValueType = vt;
    p.Addr = addr;
    p.UpdateInterval = 100;
    p.AccessMode = "rw";
    p.DataChannelID = "logix-link";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }
  std::shared_ptr<logix::Collector> Make(std::optional<logix::CIPChannel> o) {
    logix::Register();  // the defaults step reads the protocol table
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "logix-link";
    row->Name = "logix link";
    row->Protocol = "AB/CIP";
    row->Options.emplace();
    // Without settings the options object exists but is empty, which is the case the first test
    // needs.
    if (o) row->Options->Set(*o);
    collector_ = std::make_shared<logix::Collector>(row);
    return collector_;
  }
  void Run() {
    task_ = std::jthread([this, c = collector_] {
      // Start runs before the lock is taken. The hooks it triggers lock the same mutex, so holding
      // it here would deadlock.
      auto r = c->Start();
      std::lock_guard lk(mu_);
      result_ = r;
    });
  }
  static logix::CIPChannel Options(int port, int port2 = 0) {
    logix::CIPChannel o;
    o.IP = "127.0.0.1";
    o.Port = port;
    // Port 0 means no backup controller, and its fields keep their defaults.
    if (port2) {
      o.IP2 = "127.0.0.1";
      o.Port2 = port2;
    }
    o.Slot = 0;
    o.ConnectTimeout = 1;
    o.FrameInterval = 5;
    return o;
  }
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::optional<iot::PointData> Last(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = last_.find(id);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  bool Holds(const std::string& id, int64_t v) {
    auto d = Last(id);
    // Quality must be 0 as well, so a last value kept with bad quality after a lost link does not
    // count.
    return d && d->Quality == 0 && d->Value.ToInt64() == v;
  }
  // Stays empty until Start has returned, which tells "still running" apart from "ended with an
  // error".
  std::optional<Result<>> StartResult() {
    std::lock_guard lk(mu_);
    return result_;
  }
  iot::SetValueRequest Write(const std::string& id, const std::string& value) {
    iot::SetValueRequest r;
    r.DeviceID = "plc";
    r.PointID = id;
    r.Value = value;
    return r;
  }

  // Guards rows_, console_, last_ and result_, which the collector's threads and the test thread
  // share.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::map<std::string, iot::PointData> last_;
  std::optional<Result<>> result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<logix::Collector> collector_;
  std::jthread task_;
};

}  // namespace

TEST_F(LogixCollector, UnreachableAtStartEndsStart) {
  auto none = Make(std::nullopt);
  // The line is already there before Start is called.
  EXPECT_EQ(Count("未设置通道通讯参数！"), 1);
  auto r = none->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "channel communication option not set");
  EXPECT_EQ(Count("init error: channel communication option not set"), 1);

  auto c = Make(Options(corvane::testing::FreePort()));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return StartResult().has_value(); }, 5s));
  EXPECT_FALSE(*StartResult());  // no retry of its own
  // The console is kept for the whole test, so this is one error from each of the two collectors.
  EXPECT_EQ(Count("init error: "), 2);
  EXPECT_EQ(Count("channel start"), 0);
  EXPECT_FALSE(c->LinkConnected());
}

TEST_F(LogixCollector, BackupWhilePrimaryIsDownThenPrimaryFirst) {
  // The port is fixed now because the options need it, but nothing listens there until the primary
  // is started further down.
  const int primary_port = corvane::testing::FreePort();
  CipSim backup;
  ASSERT_TRUE(backup.Start()) << backup.Output();
  // The two controllers hold different values, 2 here and 1 on the primary, so the value read
  // shows which one answered.
  ASSERT_TRUE(backup.SetTag("DintTag", "2"));
  auto c = Make(Options(primary_port, backup.Port()));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Holds("dint", 2); }, 5s));
  EXPECT_EQ(c->Address(), backup.Address());
  EXPECT_EQ(Count("failed to connect to PLC(127.0.0.1:" + std::to_string(primary_port) + ")"), 1);
  EXPECT_EQ(c->GetDataChannel()->Options->Get<logix::CIPChannel>()->FrameInterval, 5);

  // The primary comes up, the backup goes: the reconnection starts with the primary.
  CipSim primary;
  ASSERT_TRUE(primary.Start({"--port", std::to_string(primary_port)})) << primary.Output();
  ASSERT_TRUE(primary.SetTag("DintTag", "1"));
  // The primary must be up first. Otherwise the reconnection would find neither controller, and
  // the retry wait could outlast the 5 s below.
  backup.Kill();
  ASSERT_TRUE(WaitUntil([&] { return Holds("dint", 1); }, 5s));
  EXPECT_EQ(c->Address(), primary.Address());
  EXPECT_TRUE(c->LinkConnected());
  EXPECT_TRUE(c->SetValue(Write("dint", "11")));
  EXPECT_EQ(primary.Tag("DintTag"), "11");
}

TEST_F(LogixCollector, StopEndsTheRetryWait) {
  CipSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Make(Options(sim.Port()));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Holds("dint", 123456); }, 5s));
  sim.Kill();
  // A logged failure shows that a reconnection was tried and did not succeed, so the Stop below
  // meets the retry wait.
  ASSERT_TRUE(WaitUntil([&] { return Count("failed to connect to PLC(") >= 1; }, 5s));
  EXPECT_FALSE(c->LinkConnected());
  EXPECT_FALSE(c->SetValue(Write("dint", "1")));
  const auto t0 = Clock::now();
  ASSERT_TRUE(c->Stop());
  // The retry wait can last up to 10 s, so finishing within 2 s shows that Stop interrupted it.
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_TRUE(WaitUntil([&] { return StartResult().has_value(); }, 1s));
  EXPECT_EQ(Count("channel stoped"), 1);
  EXPECT_FALSE(c->SetValue(Write("dint", "1")));  // not running
}

TEST_F(LogixCollector, WritesWhileTheClientIsSwapped) {
  AddPoint("int", "int16", "IntTag");
  CipSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  const int port = sim.Port();
  auto c = Make(Options(port));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Holds("dint", 123456); }, 5s));
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      iot::BatchSetValueRequest b;
      b.Devices["plc"]["int"] = std::to_string(i % 1000);
      // Even rounds write one point and odd rounds write a batch, so both paths run while the
      // client is replaced. The flag holds the outcome of whichever was used.
      const bool single = i % 2 == 0 ? c->SetValue(Write("dint", std::to_string(i))).has_value()
                                     : c->BatchSetValue(b).has_value();
      (single ? ok : failed)++;
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return ok > 20; }, 5s));
  sim.Kill();
  // Several failures must be seen before the controller returns, which proves that writes were
  // really made while the link was down.
  ASSERT_TRUE(WaitUntil([&] { return failed > 5; }, 5s));
  CipSim again;
  ASSERT_TRUE(again.Start({"--port", std::to_string(port)})) << again.Output();
  const int before = ok;
  // The retry comes within 10 s; writes succeed again on the new client.
  EXPECT_TRUE(WaitUntil([&] { return ok > before + 20; }, 15s));
  // The flag must be set before the thread is cleared: the loop watches only this flag, and
  // clearing the thread waits for it to end.
  stop = true;
  writer = {};
  // With the writer gone nothing else changes the tag, so -9 must still be there when the
  // controller and the poll are checked.
  EXPECT_TRUE(c->SetValue(Write("dint", "-9")));
  EXPECT_EQ(again.Tag("DintTag"), "-9");
  EXPECT_TRUE(WaitUntil([&] { return Holds("dint", -9); }, 3s));
}

TEST_F(LogixCollector, WithoutPointsItWaitsAndSaysSo) {
  {
    std::lock_guard lk(mu_);
    rows_.front().Addr = "  ";  // an address of blanks is no tag
  }
  AddPoint("virtual", "int32", "dint + 1");
  {
    std::lock_guard lk(mu_);
    // A virtual point holds an expression instead of a tag, so it adds nothing to read and leaves
    // the collector without frames.
    rows_.back().Virtual = true;
  }
  CipSim sim;
  ASSERT_TRUE(sim.Start()) << sim.Output();
  auto c = Make(Options(sim.Port()));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Count("no device available or no points available") == 1; }, 12s));
  EXPECT_TRUE(c->Frames().empty());
  EXPECT_EQ(Count("parse address error: address is empty, pointID=dint"), 1);
  ASSERT_TRUE(c->Stop());
  ASSERT_TRUE(WaitUntil([&] { return StartResult().has_value(); }, 1s));
  // A Start that ends because of Stop reports success, unlike the failed connection in the first
  // test.
  EXPECT_TRUE(*StartResult());
}
