/*
 * Tests the life of channel collectors under the supervisor: which rows get one, and how start,
 * stop, restart and delayed restart behave when they overlap or fail. World plays the stored rows
 * and the constructors; its fake collectors count builds, starts, stops and the highest number
 * running at once per channel. Collectors start on their own tasks, so tests wait on those
 * counters before they judge, while the effects of a stop are checked as soon as the call returns.
 * LogCapture collects the process log for refusals that show nowhere else.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datachannel/supervisor.h"
#include "driver/fins/options.h"
#include "driver/modbus/options.h"
#include "driver/snmp/options.h"
#include "fakes.h"
#include "log/log.h"
#include "processor_env.h"

using namespace corvane;
using namespace corvane::datachannel;
using namespace corvane::datachannel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The process logger's console lines while the test runs.
class LogCapture {
 public:
  // Colours are switched off first so that searched texts such as module=datachannel are not
  // broken up by escape codes.
  LogCapture() {
    log::Std().SetColors(false);
    // Collector tasks log from their own threads, so the callback appends under the mutex.
    log::Std().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
  }
  // The callback holds this and has to be detached before the members go. Tests declare the
  // capture ahead of World and Supervisor, so it is destroyed after them and still takes the lines
  // of their shutdown.
  ~LogCapture() {
    log::Std().SetOutput({});
    log::Std().SetColors(true);
  }
  // Returns a copy made under the lock; a reference could change while the caller searches it.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
  // Waits up to 5 s for the text (lines written by collector tasks come a little later).
  bool WaitFor(std::string_view s) {
    auto until = Clock::now() + 5s;
    while (!Has(s) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    // One more look after the deadline catches a line that arrived during the last sleep.
    return Has(s);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace

// All rows go through one supervisor before the checks begin, so a refused row must not disturb
// the ones after it.
TEST(Supervisor, ProtocolTableDecidesWhichChannelsStart) {
  LogCapture logs;
  World w;
  // Takes the row by value and edits the copy. The row needs an options record, since the optional
  // is dereferenced without a test.
  auto with = [](models::DataChannel r, auto set) {
    set(*r.Options);
    return r;
  };
  struct Case {
    models::DataChannel row;
    const char* started_by;  // constructor used, or nullptr when the channel stays stopped
    const char* message;     // expected log text, or nullptr
  };
  // Disabled wins over simulated: the row has both flags set and still must not start.
  auto disabled = Row("c-dis", "Modbus TCP");
  disabled.Disabled = true;
  disabled.Simulate = true;
  auto simulated = Row("c-sim", "Siemens TCP");  // no "s7" record, but simulated
  simulated.Simulate = true;
  // Protocol names match by exact case, so "modbus tcp" is refused while "Modbus TCP" is known.
  // Known protocols may also need their own record: Modbus without one is refused and with one
  // starts. A record alone is not enough, as the SNMP row shows. The simulate flag reports its
  // constructor as "simulator", the protocol name as "Simulator".
  std::vector<Case> cases = {
      {disabled, nullptr, nullptr},
      {simulated, "simulator", nullptr},
      {Row("c-lower", "modbus tcp"), nullptr, "protocols not supported: modbus tcp"},
      {Row("c-cjt", "CJT188-2004"), nullptr, "protocols not supported: CJT188-2004"},
      {with(Row("c-fins-t", "FINS/TCP"), [](auto& o) { o.template Emplace<driver::fins::FinsChannel>(); }), "FINS/TCP", nullptr},
      {with(Row("c-fins-u", "FINS/UDP"), [](auto& o) { o.template Emplace<driver::fins::FinsChannel>(); }), "FINS/UDP", nullptr},
      {Row("c-fatek", "FATEK"), "FATEK", nullptr},
      {Row("c-sim-key", "Simulator"), "Simulator", nullptr},
      {Row("c-modbus", "Modbus TCP"), nullptr, "datachannel modbus option is nil: name-c-modbus"},
      {with(Row("c-modbus-ok", "Modbus RTU"), [](auto& o) { o.template Emplace<driver::modbus::ModbusChannel>(); }), "Modbus RTU", nullptr},
      {Row("c-dl645", "DLT645-2007"), nullptr, "datachannel dl645 option is nil: name-c-dl645"},
      {Row("c-opcda", "OPC DA"), nullptr, "msg=\"opc da data channel options \""},
      {Row("c-opcua", "OPC UA"), nullptr, "opc ua data channel options is nil"},
      {Row("c-mc", "MC"), nullptr, nullptr},
      {with(Row("c-snmp", "SNMP"), [](auto& o) { o.template Emplace<driver::snmp::SnmpChannel>(); }), nullptr, "protocols not supported: SNMP"},
  };
  Supervisor s(w.MakeSources());
  for (auto& c : cases) s.StartDataChannel(c.row);
  for (auto& c : cases) {
    auto got = s.GetCollector(c.row.ID);
    if (c.started_by) {
      ASSERT_TRUE(got) << c.row.ID;
      EXPECT_EQ(got->GetDataChannel()->ID, c.row.ID);
      // Held for the rest of this block because collector tasks may still touch the counters.
      std::lock_guard lk(w.counters.mu);
      auto& p = w.counters.protocols;
      EXPECT_NE(std::find(p.begin(), p.end(), std::string(c.started_by) + ":" + c.row.ID), p.end()) << c.row.ID;
    } else {
      EXPECT_FALSE(got) << c.row.ID;
    }
    if (c.message) {
      // Has is used and not WaitFor: a refusal must already be in the log when StartDataChannel
      // returns.
      EXPECT_TRUE(logs.Has(c.message)) << c.row.ID << "\n" << logs.Text();
    }
  }
  // Silent refusals: the disabled row and "MC" without its record.
  EXPECT_FALSE(logs.Has("c-dis"));
  EXPECT_FALSE(logs.Has("name-c-mc"));
  EXPECT_TRUE(logs.Has("module=datachannel"));
  s.Stop();
  EXPECT_FALSE(s.GetCollector("c-fatek"));
}

TEST(Supervisor, RunStartsRowsWithOptionsAndStopEndsThemAll) {
  LogCapture logs;
  World w;
  // The false argument leaves the options record out. In Run that refusal applies even to a
  // simulated row and to a disabled one, as the two log checks below show.
  auto sim_no_options = Row("r-sim", "Simulator", false);
  sim_no_options.Simulate = true;
  auto disabled_no_options = Row("r-dis", "FATEK", false);
  disabled_no_options.Disabled = true;
  w.Put(sim_no_options);
  w.Put(disabled_no_options);
  for (auto id : {"r1", "r2", "r3"}) w.Put(Row(id, "FATEK"));
  // The failing row sits between two good ones and must not keep r1 or r3 from starting.
  w.modes["r2"] = FakeCollector::Mode::FailStart;
  Supervisor s(w.MakeSources());
  ASSERT_TRUE(s.Run());
  EXPECT_TRUE(logs.Has("start datachannel service"));
  EXPECT_TRUE(logs.Has("datachannel options is nil: name-r-sim"));
  EXPECT_TRUE(logs.Has("datachannel options is nil: name-r-dis"));
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["r1"] == 1 && w.counters.started["r3"] == 1; }));
  // Started once and no longer running means that Start has returned with its failure; without the
  // second half the test could look too early.
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["r2"] == 1 && w.counters.running["r2"] == 0; }));
  // A collector whose Start failed stays registered until it is stopped.
  EXPECT_TRUE(logs.WaitFor("collector start error"));
  EXPECT_TRUE(logs.WaitFor("error=\"cannot connect\""));
  EXPECT_TRUE(s.GetCollector("r2"));
  EXPECT_FALSE(s.GetCollector("r-sim"));

  std::vector<std::string> seen;
  s.RangeCollector([&](const CollectorPtr& c) { seen.push_back(c->GetDataChannel()->ID); });
  // Sorted because the order in which collectors are visited is no part of what is promised.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3"}));

  s.StopDataChannel("r2");
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "r2"), 1);
  EXPECT_FALSE(s.GetCollector("r2"));
  s.StopDataChannel("r2");  // nothing registered: nothing happens
  // Still 1, so a second stop of the same channel does not reach the old collector again.
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "r2"), 1);

  s.Stop();
  EXPECT_TRUE(logs.Has("stop datachannel service"));
  for (auto id : {"r1", "r3"}) {
    // Exactly one stop each, and running is already 0, so Stop returns after the collectors have
    // ended and not merely after asking them to.
    EXPECT_EQ(w.counters.Get(w.counters.stopped, id), 1) << id;
    EXPECT_EQ(w.counters.Get(w.counters.running, id), 0) << id;
    EXPECT_FALSE(s.GetCollector(id));
  }
  // A restart of the simulated row without options starts the simulator collector.
  s.RestartDataChannel("r-sim");
  ASSERT_TRUE(s.GetCollector("r-sim"));
  std::lock_guard lk(w.counters.mu);
  EXPECT_EQ(w.counters.protocols.back(), "simulator:r-sim");
}

// Two rounds on one supervisor: the first stops while channels are still being built, the second
// checks that the stops overlap in time.
TEST(Supervisor, StopStopsInParallelAndWaitsForStartsOfRun) {
  World w;
  constexpr int kN = 4;
  for (int i = 0; i < kN; ++i) w.Put(Row("p" + std::to_string(i), "FATEK"));
  // Slow constructors: Stop right after Run still finds and stops every channel.
  w.on_build = [] { std::this_thread::sleep_for(100ms); };
  Supervisor s(w.MakeSources());
  ASSERT_TRUE(s.Run());
  // Gives the start tasks time to begin; with constructors of 100 ms they are still building when
  // Stop is called.
  std::this_thread::sleep_for(10ms);
  s.Stop();
  for (int i = 0; i < kN; ++i) {
    auto id = "p" + std::to_string(i);
    // One build and one stop per channel: had Stop not waited, a collector finished later would
    // have stayed registered.
    EXPECT_EQ(w.counters.Get(w.counters.built, id), 1) << id;
    EXPECT_EQ(w.counters.Get(w.counters.stopped, id), 1) << id;
    EXPECT_FALSE(s.GetCollector(id));
  }

  w.on_build = nullptr;
  ASSERT_TRUE(s.Run());
  ASSERT_TRUE(w.counters.WaitFor([&] {
    int n = 0;
    for (int i = 0; i < kN; ++i) n += w.counters.started["p" + std::to_string(i)];
    // Counters are not reset between rounds: 4 starts from the first Run and 4 from this one make
    // 8.
    return n == 2 * kN;
  }));
  // Every Stop waits until all have begun: stops one after the other would time out.
  std::atomic<int> arrived{0}, met{0};
  for (int i = 0; i < kN; ++i) {
    // Last gives the collector built most recently for the id, here the one of the second Run. The
    // hook uses locals by reference, so it has to run within this test's own Stop.
    w.Last("p" + std::to_string(i))->on_stop = [&] {
      ++arrived;
      auto until = Clock::now() + 5s;
      while (arrived.load() < kN && Clock::now() < until) std::this_thread::sleep_for(1ms);
      if (arrived.load() == kN) ++met;
    };
  }
  s.Stop();
  EXPECT_EQ(met.load(), kN) << "collectors were stopped one after the other";
  EXPECT_EQ(s.GetCollector("p0"), nullptr);
}

TEST(Supervisor, StartingARegisteredChannelStopsTheOldCollectorFirst) {
  World w;
  Supervisor s(w.MakeSources());
  auto row = Row("dup", "FATEK");
  s.StartDataChannel(row);
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["dup"] == 1; }));
  // Holding the pointer keeps the old collector alive after it is replaced, so its state can be
  // read below.
  auto first = w.Last("dup");
  s.StartDataChannel(row);
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["dup"] == 2; }));
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "dup"), 1);
  EXPECT_FALSE(first->IsRunning());
  EXPECT_EQ(s.GetCollector("dup"), w.Last("dup"));
  EXPECT_NE(s.GetCollector("dup"), first);
  // The highest number running at once stays 1: the old collector ended before the new one began,
  // with no overlap between them.
  EXPECT_EQ(w.counters.Get(w.counters.max_running, "dup"), 1);
}

TEST(Supervisor, OverlappingRequestsNeverRunTwoCollectorsForOneChannel) {
  World w;
  w.Put(Row("race", "FATEK"));
  // A restart pause of 1 ms in place of a long one lets many restarts fall into the same short
  // time.
  Supervisor s(w.MakeSources(1ms));
  std::vector<std::jthread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Adding the thread number shifts the cycle: thread 0 begins with a start, thread 1 with a
        // stop, thread 2 with a restart. The six threads make 90 requests, 30 of each kind.
        switch ((t + i) % 3) {
          case 0: s.StartDataChannel(Row("race", "FATEK")); break;
          case 1: s.StopDataChannel("race"); break;
          case 2: s.RestartDataChannel("race"); break;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the counters below are final.
  callers.clear();
  EXPECT_EQ(w.counters.Get(w.counters.max_running, "race"), 1);
  // Every collector but the registered one was stopped.
  int built = w.counters.Get(w.counters.built, "race");
  int stopped = w.counters.Get(w.counters.stopped, "race");
  // With 40 built and one still registered, 39 must have been stopped. Fewer would mean a lost
  // collector still running, more a collector stopped twice.
  EXPECT_EQ(stopped, built - (s.GetCollector("race") ? 1 : 0));
  s.Stop();
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "race"), built);
}

TEST(Supervisor, RestartStopsWaitsAndReloadsTheRow) {
  World w;
  Supervisor s(w.MakeSources(200ms));
  // Neither registered nor configured: nothing stopped or started, the pause still taken.
  auto t0 = Clock::now();
  s.RestartDataChannel("ghost");
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_FALSE(s.GetCollector("ghost"));

  // The restart reads this stored row, while StartDataChannel below uses the row it is handed.
  w.Put(Row("rs", "FATEK"));
  s.StartDataChannel(Row("rs", "FATEK"));
  auto first = w.Last("rs");
  s.RestartDataChannel("rs");
  EXPECT_FALSE(first->IsRunning());
  ASSERT_TRUE(s.GetCollector("rs"));
  EXPECT_NE(s.GetCollector("rs"), first);

  // Disabled meanwhile: stopped and left stopped. Deleted: the same.
  auto dis = Row("rs", "FATEK");
  dis.Disabled = true;
  w.Put(dis);
  s.RestartDataChannel("rs");
  EXPECT_FALSE(s.GetCollector("rs"));
  w.Put(Row("rs", "FATEK"));
  s.RestartDataChannel("rs");
  ASSERT_TRUE(s.GetCollector("rs"));
  w.Erase("rs");
  s.RestartDataChannel("rs");
  EXPECT_FALSE(s.GetCollector("rs"));
}

TEST(Supervisor, DelayedRestartsCollapseIntoOne) {
  // Long against the 100 ms steps below, so that a slow machine does not let a restart fire within
  // the loop.
  constexpr auto kDelay = 1200ms;
  World w;
  w.Put(Row("lat", "FATEK"));
  Supervisor s(w.MakeSources(50ms, kDelay));
  s.StartDataChannel(Row("lat", "FATEK"));
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["lat"] == 1; }));

  Clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    // Taken before the request, so the time measured up to the restart cannot come out shorter
    // than the delay itself.
    last = Clock::now();
    s.RestartDataChannelLater("lat");
    // A further request replaces the waiting one; the count stays at 1 instead of growing to 3.
    EXPECT_EQ(s.PendingRestarts(), 1u);
    std::this_thread::sleep_for(100ms);  // well inside the delay
  }
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "lat"), 0);
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["lat"] == 2; }));
  // Measured from the last request, which shows that a request begins the delay anew. If the first
  // one's timer had stayed in force, the restart would come about 1050 ms after the last request,
  // counting the 50 ms pause, and fail here.
  EXPECT_GE(Clock::now() - last, kDelay);
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "lat"), 1);
  // The collector may report its start a little before the pending entry is cleared, hence the
  // separate wait.
  auto until = Clock::now() + 2s;
  while (s.PendingRestarts() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.PendingRestarts(), 0u);
  std::this_thread::sleep_for(kDelay + 100ms);  // no second restart follows
  EXPECT_EQ(w.counters.Get(w.counters.started, "lat"), 2);

  // The row is gone: the running collector is left as it is.
  w.Erase("lat");
  // Unlike the direct restart, which stops the collector of a deleted row, the delayed one must
  // leave this same object running.
  auto running = s.GetCollector("lat");
  s.RestartDataChannelLater("lat");
  until = Clock::now() + kDelay + 2s;
  while (s.PendingRestarts() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.PendingRestarts(), 0u);
  EXPECT_EQ(s.GetCollector("lat"), running);
  EXPECT_TRUE(running->IsRunning());
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "lat"), 1);
}

// An exception in Start is treated like a failed start: it is logged, the process goes on, and the
// channel can still be stopped in the normal way.
TEST(Supervisor, FaultInStartIsLoggedAndKeepsTheChannelRegistered) {
  LogCapture logs;
  World w;
  w.modes["pan"] = FakeCollector::Mode::ThrowInStart;
  Supervisor s(w.MakeSources());
  s.StartDataChannel(Row("pan", "FATEK"));
  ASSERT_TRUE(w.counters.WaitFor([&] { return w.counters.started["pan"] == 1 && w.counters.running["pan"] == 0; }));
  EXPECT_TRUE(logs.WaitFor("channel panic: boom, ")) << logs.Text();
  EXPECT_TRUE(s.GetCollector("pan"));
  s.StopDataChannel("pan");
  EXPECT_FALSE(s.GetCollector("pan"));
  EXPECT_EQ(w.counters.Get(w.counters.stopped, "pan"), 1);
}

TEST(Supervisor, OpcOperationsByCollector) {
  World w;
  Supervisor s(w.MakeSources());
  // Three answers are possible: an error, a value, or success with an empty optional, which stands
  // for no collector under that id.
  auto none = s.Browse("absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  s.StartDataChannel(Row("mb", "FATEK"));
  // The fake has no browse answer set yet, so the call ends as "not supported".
  auto b = s.Browse("mb");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "not supported");
  // A collector that browses answers with its tree or its error.
  auto c = w.Last("mb");
  ASSERT_TRUE(c);
  {
    // The collector's own task is alive, so its prepared answers are changed under its mutex.
    std::lock_guard lk(c->mu_);
    c->browse = Result<OrderedJson>(OrderedJson::array({{{"nodeID", "i=85"}}}));
  }
  b = s.Browse("mb");
  ASSERT_TRUE(b) << b.error().What();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(**b, OrderedJson::array({{{"nodeID", "i=85"}}}));
  {
    std::lock_guard lk(c->mu_);
    c->browse = Result<OrderedJson>(Fail("opc server not connected"));
  }
  b = s.Browse("mb");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "opc server not connected");
  // Listing servers is milder than browsing: where a collector has no list of its own, the result
  // is an empty list and not an error.
  auto servers = s.GetOPCServers("mb");
  ASSERT_TRUE(servers);
  EXPECT_TRUE(servers->empty());
  // A collector that lists servers answers with its list or its error; no collector, no list.
  {
    std::lock_guard lk(c->mu_);
    c->servers = Result<std::vector<std::string>>(std::vector<std::string>{"Vendor.Server.1"});
  }
  servers = s.GetOPCServers("mb");
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, std::vector<std::string>{"Vendor.Server.1"});
  {
    std::lock_guard lk(c->mu_);
    c->servers = Result<std::vector<std::string>>(Fail("opc server not connected"));
  }
  servers = s.GetOPCServers("mb");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().What(), "opc server not connected");
  servers = s.GetOPCServers("absent");
  ASSERT_TRUE(servers);
  EXPECT_TRUE(servers->empty());
  // Stop on a supervisor that was never run has nothing to wait for and must return at once.
  auto t0 = Clock::now();
  Supervisor empty(w.MakeSources());
  empty.Stop();
  EXPECT_LT(Clock::now() - t0, 100ms);
}
