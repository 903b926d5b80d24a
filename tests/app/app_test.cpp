/*
 * Checks the order in which a gateway starts and stops its subsystems, the I/O runtime they share,
 * the service handler, and the built program run as a child process. The in-process sequence tests
 * fill a Steps table with fakes that write into one Recorder, drive StartAll, Wait and StopAll,
 * then compare the recorded events and captured log messages with the expected sequence. Events
 * show what a subsystem was asked to do; log lines show the order in which it was announced. Paths
 * that end the process run as death tests, since the exit would otherwise take the test binary
 * with it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/io.h"
#include "support/process.h"
#include "app/sequence.h"
#include "app/service.h"
#include "log/log.h"

using namespace corvane;
using namespace corvane::app;
using namespace std::chrono_literals;

namespace {

// Event log shared by the fakes of one test and written from whichever threads the sequence uses,
// hence the mutex. Tests that read events or deadlines directly take no lock and so must wait
// until StopAll has returned.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, Deadline> deadlines;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Gives the tails of the matching events in recording order: for "start ", the event "start
  // tsdb" yields "tsdb".
  std::vector<std::string> With(std::string_view prefix) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) {
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }
};

// Records each call, then behaves as its public fields say: sleep, return an error or throw. The
// fields have no lock, so set them before StartAll or StopAll. The Recorder is held by reference
// and must outlive the fake.
class Fake : public Subsystem {
 public:
  Fake(Step s, Recorder& rec) : step_(s), rec_(rec) {}
  std::string_view Name() const override { return StepName(step_); }
  Result<> Start() override {
    // Recorded before the delay and the result, so a slow or failing start still shows up in the
    // events.
    rec_.Add("start " + std::string(Name()));
    if (start_delay_.count()) std::this_thread::sleep_for(start_delay_);
    return start_result_;
  }
  void Stop(Deadline d) override {
    {
      // This lock needs its own scope: Add takes the same non-recursive mutex and would deadlock
      // if it were still held.
      std::lock_guard lk(rec_.mu);
      rec_.deadlines[std::string(Name())] = d;
    }
    rec_.Add("stop " + std::string(Name()));
    // Thrown after the event is added, so a faulting stop still counts as called.
    if (throw_on_stop_) throw std::runtime_error("stop fault");
  }
  Result<> start_result_;
  std::chrono::milliseconds start_delay_{0};
  bool throw_on_stop_ = false;

 private:
  Step step_;
  Recorder& rec_;
};

// Collects the messages of the process logger for the rig that is alive.
class Capture final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return log::LevelsUpTo(log::Level::Trace); }
  // Keeps the bare message without level or fields, which lets tests compare whole strings such as
  // "tsdb not enabled". With no sink attached the entry is dropped.
  Result<> Fire(const log::Entry& e) override {
    std::lock_guard lk(mu_);
    if (sink_) sink_->push_back(e.message);
    return {};
  }
  // The sink stays owned by the caller, who must attach null before the vector dies. Because Fire
  // holds the same lock, an append in progress is finished before the sink changes.
  void Attach(std::vector<std::string>* sink) {
    std::lock_guard lk(mu_);
    sink_ = sink;
  }
  std::vector<std::string> Copy() {
    std::lock_guard lk(mu_);
    return sink_ ? *sink_ : std::vector<std::string>{};
  }
  static Capture& Get() {
    // The static is initialised once, so the hook joins the process logger a single time. Later
    // rigs only switch the sink; adding a hook for each rig would record every message several
    // times.
    static const std::shared_ptr<Capture> h = [] {
      auto c = std::make_shared<Capture>();
      log::Std().AddHook(c);
      return c;
    }();
    return *h;
  }

 private:
  std::mutex mu_;
  std::vector<std::string>* sink_ = nullptr;
};

// Only one rig may be alive at a time, because the logger's level, its output and the capture sink
// are process-wide.
struct Rig {
  Recorder rec;
  Steps steps;
  std::map<Step, std::shared_ptr<Fake>> fakes;
  std::shared_ptr<const config::Config> cfg;
  std::vector<std::string> messages;

  explicit Rig(config::Config c) : cfg(std::make_shared<const config::Config>(std::move(c))) {
    // Relies on the Step values running from 0 to kStepCount - 1. The same object goes into both
    // maps, so a test can still change a fake's behaviour after it is registered.
    for (size_t i = 0; i < kStepCount; ++i) {
      auto s = static_cast<Step>(i);
      fakes[s] = std::make_shared<Fake>(s, rec);
      steps.Register(s, fakes[s]);
    }
    log::Std().SetLevel(log::Level::Debug);
    log::Std().SetOutput([](std::string_view) {});
    Capture::Get().Attach(&messages);
  }
  ~Rig() {
    // The destructor body runs before the members are destroyed, so a late log entry finds a null
    // sink and not a dead vector.
    Capture::Get().Attach(nullptr);
    log::Std().SetOutput(nullptr);
    log::Std().SetLevel(log::Level::Info);
  }
  Gateway::ConfigSource Source() {
    // Captures the rig itself, so the rig must be declared before the gateway that receives this
    // function.
    return [this] { return cfg; };
  }
  // The sequence's own messages ("starting x", "stopping x", warnings) in the order logged.
  std::vector<std::string> Lines() { return Capture::Get().Copy(); }
};

// Turns on the two optional steps. A default Config has no Redis section and leaves TSDB off, and
// the sequence then skips both.
config::Config WithRedisAndTsdb() {
  config::Config c;
  c.Redis = config::RedisConfig{};
  c.TSDB.Enabled = true;
  return c;
}

TEST(Sequences, RunAndStopInOrder) {
  Rig rig(WithRedisAndTsdb());
  std::vector<Error> errors;
  Gateway gw(rig.steps, rig.Source(), [&](const Error& e) { errors.push_back(e); });
  gw.StartAll();
  // StartAll may return while launched starts are still running, so the events are complete only
  // after Wait succeeds.
  ASSERT_TRUE(gw.Wait(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(rig.Lines(), (std::vector<std::string>{
                             "starting host metrics", "starting redis client", "starting configuration database",
                             "starting northbound forwarding", "starting huawei forwarding", "starting dtu server",
                             "starting channels", "starting tsdb", "starting web server", "starting discovery"}));
  // The log lines above are compared in order, but the starts only as a set: they may overlap and
  // be recorded in a different order from their announcements.
  auto started = rig.rec.With("start ");
  EXPECT_EQ(std::set<std::string>(started.begin(), started.end()),
            (std::set<std::string>{"host metrics", "redis client", "configuration database", "northbound forwarding",
                                   "huawei forwarding", "dtu server", "channels", "tsdb", "web server", "discovery"}));
  EXPECT_TRUE(errors.empty());

  auto before = std::chrono::steady_clock::now();
  gw.StopAll();
  // The stop order is not the start order reversed: tsdb starts after the configuration database
  // and also stops after it. Host metrics, the redis client and the dtu server have no stop here,
  // while plugin processes and the worker pool only stop, so ten starts give nine stops.
  EXPECT_EQ(rig.rec.With("stop "),
            (std::vector<std::string>{"web server", "channels", "huawei forwarding", "northbound forwarding",
                                      "configuration database", "tsdb", "discovery", "plugin processes",
                                      "worker pool"}));
  auto web = rig.rec.deadlines["web server"];
  // The deadline was computed at some moment between `before` and now, so a 5 s limit must lie
  // between those two times plus 5 s, however long StopAll took. Channels get Deadline::max(),
  // that is, no limit.
  EXPECT_GE(web, before + 5s);
  EXPECT_LE(web, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(rig.rec.deadlines["channels"], Deadline::max());
}

// The shared I/O context runs before the first step starts and until the last step has stopped.
TEST(Sequences, TheSharedIoContextSpansEveryStep) {
  // Adds " io" or " no io" to each event, so a runtime that starts too late or stops too early
  // changes the recorded string.
  class Probe : public Subsystem {
   public:
    Probe(Step s, IoRuntime& io, Recorder& rec) : step_(s), io_(io), rec_(rec) {}
    std::string_view Name() const override { return StepName(step_); }
    Result<> Start() override {
      // Work posted by a subsystem runs on the context's own threads.
      std::promise<std::thread::id> ran;
      boost::asio::post(io_.Context(), [&ran] { ran.set_value(std::this_thread::get_id()); });
      auto f = ran.get_future();
      // get() is reached only when the future is ready, as it would otherwise block. A differing
      // thread id shows that the handler did not run inline in the posting thread.
      bool ok = f.wait_for(5s) == std::future_status::ready && f.get() != std::this_thread::get_id();
      rec_.Add(std::string("start ") + std::string(Name()) + (ok ? " io" : " no io"));
      return {};
    }
    void Stop(Deadline) override { rec_.Add(std::string("stop ") + std::string(Name()) + (io_.Running() ? " io" : " no io")); }

   private:
    Step step_;
    IoRuntime& io_;
    Recorder& rec_;
  };
  Recorder rec;
  Steps steps;
  IoRuntime io;
  // Host metrics is the first step to start and the worker pool the last to stop, so together they
  // probe both ends of the runtime's life.
  for (Step s : {Step::HostMetrics, Step::WebServer, Step::WorkerPool}) steps.Register(s, std::make_shared<Probe>(s, io, rec));
  auto cfg = std::make_shared<const config::Config>();
  Gateway gw(steps, [cfg] { return cfg; }, [](const Error&) {}, io);
  // Constructing the gateway must leave the runtime stopped; StartAll brings it up.
  EXPECT_FALSE(io.Running());
  gw.StartAll();
  ASSERT_TRUE(gw.Wait(std::chrono::steady_clock::now() + 10s));
  gw.StopAll();
  EXPECT_FALSE(io.Running());
  auto starts = rec.With("start ");
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()),
            (std::set<std::string>{"host metrics io", "web server io"}));  // the worker pool only stops
  EXPECT_EQ(rec.With("stop "), (std::vector<std::string>{"web server io", "worker pool io"}));
}

TEST(IoRuntime, HandlerFaultsDoNotStopItAndStopWaitsForWorkInHand) {
  IoRuntime io;
  io.Start(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    boost::asio::post(io.Context(), [&, i] {
      // Throws for i = 0, 50, 100 and 150, leaving 200 - 4 = 196 counted runs. If a fault ended
      // its thread, four of them would be enough to use up both threads.
      if (i % 50 == 0) throw std::runtime_error("handler fault");
      ++ran;
    });
  }
  // Two handlers that only finish together: both threads run handlers at once.
  std::promise<void> a, b;
  std::atomic<int> met{0};
  // Each handler sets its own promise and then waits for the other's. On a single thread the first
  // would time out after 5 s before the second could run, and met would end at 1.
  boost::asio::post(io.Context(), [&] {
    a.set_value();
    if (b.get_future().wait_for(5s) == std::future_status::ready) ++met;
  });
  boost::asio::post(io.Context(), [&] {
    b.set_value();
    if (a.get_future().wait_for(5s) == std::future_status::ready) ++met;
  });
  // A timer still pending when Stop begins completes within a generous deadline.
  boost::asio::steady_timer t(io.Context(), 200ms);
  std::atomic<bool> fired{false};
  // A cancelled wait completes with an error code, so fired becomes true only if the timer really
  // expired.
  t.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  io.Stop(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(ran.load(), 196);
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(met.load(), 2);
  EXPECT_FALSE(io.Running());
  // Past the deadline pending work is abandoned; the runtime starts again afterwards.
  io.Start(1);
  boost::asio::steady_timer later(io.Context(), 10s);
  std::atomic<bool> late{false};
  later.async_wait([&](const boost::system::error_code& ec) { late = !ec; });
  auto t0 = std::chrono::steady_clock::now();
  io.Stop(t0 + 100ms);
  // The timer has about 10 s left and Stop only 100 ms, so returning within 3 s shows that Stop
  // gave up on it, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(late.load());
  later.cancel();
}

TEST(Sequences, WithoutTsdbWarnsAndNeverTouchesTheConnector) {
  Rig rig(config::Config{});
  Gateway gw(rig.steps, rig.Source(), [](const Error&) {});
  gw.StartAll();
  ASSERT_TRUE(gw.Wait(std::chrono::steady_clock::now() + 10s));
  gw.StopAll();
  auto lines = rig.Lines();
  // An absent message gives lines.size(), so a missing warning fails the second comparison: no
  // position lies beyond it.
  auto at = [&](std::string_view s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
  EXPECT_LT(at("starting channels"), at("tsdb not enabled"));
  EXPECT_LT(at("tsdb not enabled"), at("starting web server"));
  for (auto& e : rig.rec.events) {
    EXPECT_EQ(e.find("tsdb"), std::string::npos) << e;
    EXPECT_EQ(e.find("redis"), std::string::npos) << e;  // no Redis table
  }
  // The nine stops of the full configuration, less tsdb.
  EXPECT_EQ(rig.rec.With("stop ").size(), 8u);
}

TEST(Sequences, AFaultInOneStopStepDoesNotSkipTheRest) {
  Rig rig(config::Config{});
  rig.fakes[Step::Channels]->throw_on_stop_ = true;
  Gateway gw(rig.steps, rig.Source(), [](const Error&) {});
  // Called without StartAll: the stop steps run even though nothing was started. Channels stop
  // second, so an escaping exception would lose the six steps after it.
  gw.StopAll();
  auto stops = rig.rec.With("stop ");
  ASSERT_EQ(stops.size(), 8u);
  EXPECT_EQ(stops.back(), "worker pool");
  auto lines = rig.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stop channels: stop fault"), lines.end());
}

TEST(Sequences, EmptySlotsAreHarmless) {
  Steps steps;
  auto cfg = std::make_shared<const config::Config>(WithRedisAndTsdb());
  // Built without an error callback, the form in which the death tests below see errors end the
  // process. Reaching the end therefore also shows that empty slots report no error.
  Gateway gw(steps, [cfg] { return cfg; });
  gw.StartAll();
  EXPECT_TRUE(gw.Wait(std::chrono::steady_clock::now() + 10s));
  gw.StopAll();
  EXPECT_EQ(steps.Get(Step::WebServer)->Name(), "web server");
}

// The fatal paths end the process: each runs in a child of the test.
class SequencesDeath : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for the child. A plain fork copies only the
  // calling thread, which is risky once other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SequencesDeath, ALaunchedErrorEndsTheProcessEvenWhenItComesLate) {
  auto run = [] {
    Recorder rec;
    Steps steps;
    auto disc = std::make_shared<Fake>(Step::Discovery, rec);
    // Holds the failure back so that StartAll can move on, and the error comes from a launched
    // start.
    disc->start_delay_ = 300ms;
    disc->start_result_ = Fail("listen udp port 9981 error: address already in use");
    steps.Register(Step::Discovery, disc);
    auto cfg = std::make_shared<const config::Config>();
    Gateway gw(steps, [cfg] { return cfg; });
    gw.StartAll();
    // Far longer than the 300 ms delay. If the error did not end the process, exit(0) below would,
    // and the expected code 1 would not match.
    std::this_thread::sleep_for(10s);
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "failed to start: listen udp port 9981 error: address already in use");
}

TEST_F(SequencesDeath, ConfigurationDatabaseErrorIsFatalAfterHostMetricsStarted) {
  auto run = [] {
    // Rig is not used because it discards the output, and the death test matches its pattern
    // against the child's stderr. Colours are off to keep escape codes out of the matched text.
    log::Std().SetLevel(log::Level::Debug);
    log::Std().SetColors(false);
    Recorder rec;
    Steps steps;
    auto db = std::make_shared<Fake>(Step::ConfigDatabase, rec);
    db->start_result_ = Fail("no database");
    steps.Register(Step::ConfigDatabase, db);
    auto cfg = std::make_shared<const config::Config>();
    Gateway gw(steps, [cfg] { return cfg; });
    gw.StartAll();
    // There is no sleep before this exit, so the error has to end the process within StartAll.
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "starting host metrics.*database init error: no database");
}

TEST_F(SequencesDeath, RedisClientErrorEndsTheProcess) {
  auto run = [] {
    Recorder rec;
    Steps steps;
    auto redis = std::make_shared<Fake>(Step::Redis, rec);
    redis->start_result_ = Fail("redis ping: connection refused");
    steps.Register(Step::Redis, redis);
    // Needs the Redis section; without it the step is skipped, its error never arises and the
    // child exits with 0.
    auto cfg = std::make_shared<const config::Config>(WithRedisAndTsdb());
    Gateway gw(steps, [cfg] { return cfg; });
    gw.StartAll();
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "redis ping: connection refused");
}

// ---- Service layer ---------------------------------------------------------------------------

TEST(Service, ThisSystemIsNeverAService) {
  auto r = SystemServiceManager().IsService();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  class Nothing : public ServiceHandler {
    std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, Queue<ControlRequest>&,
                                      Queue<ServiceStatus>&) override {
      return {false, 0};
    }
  } h;
  auto d = SystemServiceManager().Dispatch(kServiceName, h);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "not a service");
}

TEST(Service, HandlerReportsStartsAnswersAndStops) {
  std::atomic<bool> ran{false}, stopped{false};
  DaemonService h([&] { ran = true; }, [&] { stopped = true; });
  Queue<ControlRequest> requests;
  Queue<ServiceStatus> status;
  ServiceStatus held{ServiceState::Running, kAcceptStop | kAcceptShutdown};
  // The requests are queued before Execute, so it can run on this thread and return at Shutdown,
  // which must come last. Code 200 is not a command the handler knows: it is reported on stdout
  // and adds no status.
  requests.Push({static_cast<uint32_t>(ServiceCommand::Interrogate), held});
  requests.Push({200, {}});
  requests.Push({static_cast<uint32_t>(ServiceCommand::Shutdown), {}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = h.Execute({}, requests, status);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(status.Pop(), (ServiceStatus{ServiceState::StartPending, kAcceptNone}));
  EXPECT_EQ(status.Pop(), (ServiceStatus{ServiceState::Running, kAcceptStop | kAcceptShutdown}));
  EXPECT_EQ(status.Pop(), held);  // the interrogation's answer
  EXPECT_TRUE(status.Empty());
  EXPECT_EQ(out, "Unexpected services control request #200\n");
  EXPECT_TRUE(err.ends_with(" Startup complete\n")) << err;
  // The timestamp varies, so only its length is checked, against a sample of the same layout.
  EXPECT_EQ(err.size(), std::string("2006/01/02 15:04:05 Startup complete\n").size()) << err;
}

// ---- The real program ------------------------------------------------------------------------

struct Run {
  int signal;
  bool log_file;  // with LogFile on, the entries also go to the hourly files under ./logs
};

class RealProgram : public ::testing::TestWithParam<Run> {};

TEST_P(RealProgram, StartsAndStopsInOrderOnASignal) {
  corvane::testing::TempDir dir;
  if (GetParam().log_file) {
    std::filesystem::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "config" / "config.toml") << "LogFile = true\n";
  }
  corvane::testing::Child child(CORVANE_BINARY, {},
                               {{"VELMORA_WD", dir.path().string()}, {"LOG_LEVEL", "debug"}, {"DATABASE_TYPE", "SQLite"}});
  ASSERT_TRUE(child.Started());
  // Waiting for the end of startup puts every start line in the output before the signal arrives.
  ASSERT_TRUE(child.WaitFor([](const std::string& err) { return err.find("Startup complete\n") != std::string::npos; },
                            60s))
      << child.err();
  child.Signal(GetParam().signal);
  child.Signal(GetParam().signal);  // a second one while stopping changes nothing
  auto exit = child.Wait(60s);
  // Signal 0 with code 0 means that the program handled the signal and exited by itself instead of
  // being killed by it.
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.code, 0) << child.err();

  const std::string& err = child.err();
  const std::vector<std::string> order = {
      "starting host metrics",        "starting configuration database", "starting northbound forwarding",
      "starting huawei forwarding",   "starting dtu server",             "starting channels",
      "tsdb not enabled",             "starting web server",             "starting discovery",
      "Startup complete",             "Shutdown Server ...",             "stopping web server",
      "stopping channels",            "stopping huawei forwarding",      "stopping northbound forwarding",
      "stopping configuration database", "stopping discovery",           "stopping plugin processes",
      "stopping worker pool"};
  size_t last = 0;
  for (const auto& step : order) {
    // Each search begins where the previous match ended, so a step logged too early counts as
    // missing. The message may be followed by more text or end its line, hence the second try with
    // a newline.
    size_t at = err.find(step + " ", last);
    if (at == std::string::npos) at = err.find(step + "\n", last);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << err;
    last = at + step.size();
  }
  EXPECT_EQ(err.find("starting redis"), std::string::npos);  // no Redis table
  EXPECT_EQ(err.find("stopping tsdb"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "db"));

  std::string logs;
  // A missing directory leaves logs empty, which is accepted when LogFile is off.
  if (std::filesystem::is_directory(dir.path() / "logs")) {
    for (auto& f : std::filesystem::directory_iterator(dir.path() / "logs")) {
      std::ifstream in(f.path());
      logs += std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (GetParam().log_file) {
    EXPECT_NE(logs.find("msg=\"Shutdown Server ...\" module=main"), std::string::npos) << logs;
  } else {
    EXPECT_EQ(logs, "");
  }
}

// Two runs cover both signals and both log settings, not all four combinations.
INSTANTIATE_TEST_SUITE_P(Signals, RealProgram, ::testing::Values(Run{SIGINT, false}, Run{SIGTERM, true}),
                         [](const ::testing::TestParamInfo<Run>& i) {
                           // Test names need distinct suffixes without spaces or punctuation;
                           // these two become SIGINT and SIGTERM_HourlyFiles.
                           return std::string(i.param.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                  (i.param.log_file ? "_HourlyFiles" : "");
                         });

}  // namespace
