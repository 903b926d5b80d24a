// The FATEK collector against the FATEK simulator: over TCP (every kind of point, writes, a
// silent station going offline after readTimeoutTimes + 1 time-outs and back, the PLC killed and
// started again), over a socat pty pair and through a DTU modem registered at the gateway's DTU
// server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/ports.h"
#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/fatek/collector.h"
#include "driver/fatek/descriptor.h"
#include "dtu/dtu.h"
#include "eventbus/eventbus.h"
#include "support/process.h"
#include "sim/fatek_sim.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::fatek;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::FatekSim;
using corvane::testing::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

// Polls every 20 ms and checks once more at the deadline, so a condition met during the last sleep
// still counts. A time-out only returns false; the caller decides whether that fails the test.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

iot::SetValueRequest Req(std::string device, std::string point, std::string value) {
  iot::SetValueRequest r;
  r.DeviceID = std::move(device);
  r.PointID = std::move(point);
  r.Value = std::move(value);
  return r;
}

// The tests fill this with designated initializers, which must follow the declaration order, so
// moving a member breaks those calls. Left alone, a point is an int16 on station 1 of plc1, read
// every 100 ms.
struct PointDef {
  std::string device = "plc1", id{}, type = "int", vt = "int16", addr{}, dev_addr = "1";
  int64_t interval = 100;
  bool is_array = false;
};

// Fixture that replaces the collector's surroundings with vectors in memory: rows_ feeds it, while
// console_ and published_ collect what it logs and publishes. The collector runs on its own
// thread, so tests poll these records under mu_ instead of expecting a result at once.
class FatekCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    // Returns a copy of the rows whatever channel is asked for. The tests add their points before
    // Run, so the collector finds them when it reads the rows.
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
      for (const auto& d : *list) published_.push_back(d);
    });
  }
  // The order matters: Stop lets Start return, the assignment to task_ then joins the thread, and
  // only after that are the collector and the hooks dropped. The hooks capture this and must not
  // outlive the fixture. A test may already have called Stop, so it can run twice here.
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }

  void AddPoint(const PointDef& d) {
    models::DevicePoint p;
    p.DeviceID = d.device;
    p.PointID = d.id;
    p.Name = d.id;
    p.Type = d.type;
    p.ValueType = d.vt;
    p.Addr = d.addr;
    p.DevAddr = d.dev_addr;
    p.UpdateInterval = d.interval;
    p.AccessMode = "rw";
    p.IsArray = d.is_array;
    p.DataChannelID = "fatek-ch";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }

  static std::shared_ptr<models::DataChannel> Row(FatekChannel o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "fatek-ch";
    row->Name = "fatek test";
    row->Protocol = std::string(kProtocol);
    row->Options.emplace();
    row->Options->Set(std::move(o));
    return row;
  }
  // Short limits keep the offline tests quick: with 200 ms per time-out, the four that take a
  // station offline need about 0.8 s of waiting.
  static FatekChannel Timing(FatekChannel o) {
    o.ReadTimeout = 200;
    o.ReadTimeoutTimes = 3;
    return o;
  }
  static FatekChannel Tcp(int port) {
    FatekChannel o;
    o.LinkMode = "net";
    o.IP = "127.0.0.1";
    o.Port = port;
    return Timing(o);
  }

  // Start returns only once the channel ends, so it gets a thread of its own, which also holds a
  // reference to the collector. start_result_ stays empty until then; join task_ before reading
  // it.
  std::shared_ptr<fatek::Collector> Run(std::shared_ptr<models::DataChannel> row) {
    collector_ = std::make_shared<fatek::Collector>(std::move(row));
    auto c = collector_;
    task_ = std::jthread([this, c] {
      auto r = c->Start();
      std::lock_guard lk(mu_);
      start_result_ = r ? "ok" : r.error().What();
    });
    return c;
  }

  bool Logged(const std::string& text) { return CountLogged(text) > 0; }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int CountLogged(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : console_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] { return Logged(text); }, t);
  }
  // Takes mu_, which is not recursive, so it must not be called by code that already holds the
  // lock.
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : console_) all += l;
    return all;
  }
  // Searches from the back for the newest publication of the point, and returns a copy that stays
  // valid after the lock is released. Nothing published yet gives nullopt.
  std::optional<iot::PointData> Last(std::string_view device, std::string_view point) {
    std::lock_guard lk(mu_);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->DeviceID == device && it->PointID == point) return *it;
    return std::nullopt;
  }
  // Only the newest publication counts, and it may predate the call. To prove a fresh read, a test
  // must first change the value or see the quality change.
  bool WaitValue(std::string_view point, const Value& v, uint16_t quality = 0, std::chrono::milliseconds t = 10s,
                 std::string_view device = "plc1") {
    return WaitUntil(
        [&] {
          auto d = Last(device, point);
          return d && d->Value == v && d->Quality == quality;
        },
        t);
  }
  bool WaitQuality(std::string_view point, uint16_t quality, std::string_view device = "plc1") {
    return WaitUntil(
        [&] {
          auto d = Last(device, point);
          return d && d->Quality == quality;
        },
        10s);
  }
  std::string StartResult() {
    std::lock_guard lk(mu_);
    return start_result_;
  }

  // Points of every kind on station 1 (values set in the simulator by SetValues).
  void AddEveryKind() {
    AddPoint({.id = "word", .addr = "D00100"});
    AddPoint({.id = "dword", .vt = "int32", .addr = "DD00110"});
    AddPoint({.id = "odd", .vt = "int32", .addr = "DD00111"});  // D112:D111
    AddPoint({.id = "bcd", .vt = "bcd16", .addr = "R00020"});
    AddPoint({.id = "text", .type = "string", .vt = "ascii", .addr = "D00200.4L"});
    AddPoint({.id = "flag", .type = "bool", .vt = "bool", .addr = "Y0003"});
    AddPoint({.id = "bit", .type = "bool", .vt = "bit", .addr = "R00030.3"});
    AddPoint({.id = "float", .type = "float", .vt = "float32", .addr = "D00120"});
    AddPoint({.id = "m", .vt = "M10000", .addr = "D00130"});
  }
  // The ASSERTs here leave only this function, not the calling test. Words combine as follows: BCD
  // 0x4321 reads as 4321, 0x4142 and 0x4344 are the letters ABCD, 0x1208 has bit 3 set, 0x4120
  // followed by 0x0000 is the float 10.0 with its high word first, and the M10000 pair gives 12 *
  // 10000 + 1234 = 121234.
  static void SetValues(FatekSim& sim) {
    ASSERT_TRUE(sim.Set("D", 100, {1234}));
    ASSERT_TRUE(sim.Set("D", 110, {0x86A0, 0x0001, 0x0002}));  // 100000: the low word in the lower register
    ASSERT_TRUE(sim.Set("R", 20, {0x4321}));
    ASSERT_TRUE(sim.Set("D", 200, {0x4142, 0x4344}));
    ASSERT_TRUE(sim.Set("Y", 3, {1}));
    ASSERT_TRUE(sim.Set("R", 30, {0x1208}));
    ASSERT_TRUE(sim.Set("D", 120, {0x4120, 0x0000}));
    ASSERT_TRUE(sim.Set("D", 130, {1234, 12}));
  }
  void ExpectValues() {
    EXPECT_TRUE(WaitValue("word", Value(int64_t{1234}))) << Console();
    EXPECT_TRUE(WaitValue("dword", Value(int64_t{100000})));
    // Starts one register above "dword" and shares D111 with it: 0x0001 is the low word and 0x0002
    // from D112 the high one.
    EXPECT_TRUE(WaitValue("odd", Value(int64_t{0x00020001})));
    EXPECT_TRUE(WaitValue("bcd", Value(int64_t{4321})));
    EXPECT_TRUE(WaitValue("text", Value("ABCD")));
    EXPECT_TRUE(WaitValue("flag", Value(true)));
    EXPECT_TRUE(WaitValue("bit", Value(true)));
    EXPECT_TRUE(WaitUntil([&] { auto d = Last("plc1", "float"); return d && d->Value.ToDouble().value_or(0) == 10.0; }, 5s));
    EXPECT_TRUE(WaitValue("m", Value(int64_t{121234})));
  }

  // Guards rows_, console_, published_ and start_result_, which the test and the collector's
  // callbacks share.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::vector<iot::PointData> published_;
  std::string start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<fatek::Collector> collector_;
  // As the last member it is destroyed first, so the thread is joined while everything it uses
  // still exists.
  std::jthread task_;
};

}  // namespace

TEST_F(FatekCollectorTest, TcpReadsEveryKindAndWritesReachThePlc) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "1,2")) << sim.Output();
  SetValues(sim);
  AddEveryKind();
  // The same point ID as on plc1, but on station 2: only the device ID keeps the two apart in
  // publications and writes.
  AddPoint({.device = "plc2", .id = "word", .addr = "D00000", .dev_addr = "2"});
  ASSERT_TRUE(sim.Set("D@2", 0, {77}));
  auto c = Run(Row(Tcp(sim.Port())));
  ExpectValues();
  EXPECT_TRUE(WaitValue("word", Value(int64_t{77}), 0, 5s, "plc2"));
  EXPECT_TRUE(Logged("channel init"));
  EXPECT_EQ(c->Address(), "127.0.0.1:" + std::to_string(sim.Port()));

  // Each write goes to the point's own station.
  ASSERT_TRUE(c->SetValue(Req("plc1", "word", "-1")));
  // The simulator is read without waiting, so SetValue must not return before the PLC has the
  // value. -1 arrives as 0xFFFF in two's complement.
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{0xFFFF}));
  ASSERT_TRUE(c->SetValue(Req("plc2", "word", "5")));
  EXPECT_EQ(sim.Get("D@2", 0), (std::vector<long>{5}));
  ASSERT_TRUE(c->SetValue(Req("plc1", "dword", "-2")));
  // -2 is 0xFFFFFFFE, with the low word in the lower register.
  EXPECT_EQ(sim.Get("D", 110, 2), (std::vector<long>{0xFFFE, 0xFFFF}));
  ASSERT_TRUE(c->SetValue(Req("plc1", "flag", "false")));
  EXPECT_EQ(sim.Get("Y", 3), (std::vector<long>{0}));
  // One bit of a register: the others stay.
  ASSERT_TRUE(c->SetValue(Req("plc1", "bit", "0")));
  // 0x1208 without bit 3 (0x0008) is 0x1200.
  EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1200}));
  ASSERT_TRUE(c->SetValue(Req("plc1", "bit", "1")));
  EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1208}));
  // The value comes back through the normal read cycle, which shows that 0xFFFF is read as a
  // signed number.
  EXPECT_TRUE(WaitValue("word", Value(int64_t{-1})));

  // Refusals leave the PLC alone.
  auto r = c->SetValue(Req("plc1", "word", "70000"));
  // An int16 ends at 32767, so 70000 is refused and the register keeps the earlier -1.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "strconv.ParseInt: parsing \"70000\": value out of range");
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{0xFFFF}));
  r = c->SetValue(Req("plc1", "nope", "1"));
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:nope");
  r = c->SetValue(Req("plc1", "flag", "maybe"));
  EXPECT_EQ(r.error().What(), "strconv.ParseBool: parsing \"maybe\": invalid syntax");

  iot::BatchSetValueRequest batch;
  batch.Devices["plc1"] = {{"word", "9"}, {"dword", "3"}};
  ASSERT_TRUE(c->BatchSetValue(batch));
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{9}));
  EXPECT_EQ(sim.Get("D", 110, 2), (std::vector<long>{3, 0}));
  // The first refusal ends a batch; BCD values have no encoding.
  batch.Devices["plc1"] = {{"bcd", "7"}, {"word", "10"}};
  r = c->BatchSetValue(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "unknown type");
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{9}));

  (void)c->Stop();
  // The start result is written after Start returns, so without this join the next check could
  // still see an empty string.
  task_.join();
  EXPECT_EQ(StartResult(), "ok");
  EXPECT_TRUE(Logged("stop channel"));
}

// Both stations share one link, and silence on one must affect neither the link nor the other
// station.
TEST_F(FatekCollectorTest, ASilentStationGoesOfflineAfterItsToleratedTimeoutsAndComesBack) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp(0, "1,2")) << sim.Output();
  ASSERT_TRUE(sim.Set("D", 0, {11}));
  ASSERT_TRUE(sim.Set("D@2", 0, {22}));
  AddPoint({.id = "a", .addr = "D00000", .interval = 100});
  AddPoint({.device = "plc2", .id = "b", .addr = "D00000", .dev_addr = "2", .interval = 100});
  auto c = Run(Row(Tcp(sim.Port())));
  ASSERT_TRUE(WaitValue("a", Value(int64_t{11})));
  ASSERT_TRUE(WaitValue("b", Value(int64_t{22}), 0, 5s, "plc2"));

  ASSERT_TRUE(sim.Silent(2, true));
  ASSERT_TRUE(WaitLogged("plc offline, pc number: 2")) << Console();
  // Three time-outs are tolerated; the fourth takes the station offline, once.
  EXPECT_GE(CountLogged("read data error: "), 4);
  // Going offline is also published: the point gets quality 0x8031 in place of 0.
  EXPECT_TRUE(WaitQuality("b", 0x8031, "plc2"));
  EXPECT_FALSE(c->SlaveOnline(2));
  // Leaves room for several more 200 ms time-outs, which must not log the offline line again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountLogged("plc offline, pc number: 2"), 1);
  // Station 1 goes on meanwhile; the link stays.
  ASSERT_TRUE(sim.Set("D", 0, {12}));
  EXPECT_TRUE(WaitValue("a", Value(int64_t{12})));
  EXPECT_FALSE(Logged("connection disconnected"));

  ASSERT_TRUE(sim.Silent(2, false));
  // The newest publication of b carries 0x8031, so value 22 with quality 0 can only come from a
  // read after the station answers again.
  EXPECT_TRUE(WaitValue("b", Value(int64_t{22}), 0, 5s, "plc2"));
  EXPECT_TRUE(c->SlaveOnline(2));
}

// If a late answer to "low" were accepted for the request that follows, "high" would publish 111
// instead of 222. The two values differ so that such a mix-up shows.
TEST_F(FatekCollectorTest, ALateReplyIsNeverTakenForTheNextFrame) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  ASSERT_TRUE(sim.Set("D", 0, {111}));
  ASSERT_TRUE(sim.Set("D", 100, {222}));
  // Two frames of the same station, area and command: only the order of replies tells them apart.
  AddPoint({.id = "low", .addr = "D00000", .interval = 50});
  AddPoint({.id = "high", .addr = "D00100", .interval = 50});
  auto c = Run(Row(Tcp(sim.Port())));
  ASSERT_TRUE(WaitValue("low", Value(int64_t{111})));
  ASSERT_TRUE(WaitValue("high", Value(int64_t{222})));
  ASSERT_TRUE(sim.Delay(1, 300, 3));  // past the 200 ms read time-out
  ASSERT_TRUE(WaitUntil([&] { return CountLogged("read data error: ") >= 3; }, 5s));
  // Gives replies held back by 300 ms time to arrive and the frames after them time to be read and
  // published.
  std::this_thread::sleep_for(600ms);
  if (::testing::Test::HasFailure()) return;
  // Copied before the lock is taken, as Console locks mu_ itself and would deadlock inside the
  // loop.
  const std::string console = Console();
  std::lock_guard lk(mu_);
  // The whole history is checked, since at a 50 ms interval a single wrong value would soon be
  // replaced by a right one.
  for (const auto& d : published_) {
    if (d.PointID == "low") {
      EXPECT_EQ(d.Value, Value(int64_t{111})) << console;
    } else if (d.PointID == "high") {
      EXPECT_EQ(d.Value, Value(int64_t{222}));
    }
  }
}

TEST_F(FatekCollectorTest, ThePlcKilledAndStartedAgain) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  // Kept because the second simulator must listen where the running channel is configured to
  // connect.
  const int port = sim.Port();
  ASSERT_TRUE(sim.Set("D", 0, {5}));
  AddPoint({.id = "a", .addr = "D00000"});
  auto c = Run(Row(Tcp(port)));
  ASSERT_TRUE(WaitValue("a", Value(int64_t{5})));
  sim.Kill();
  ASSERT_TRUE(WaitLogged("connection disconnected")) << Console();
  EXPECT_TRUE(WaitQuality("a", 0x8031));
  EXPECT_TRUE(WaitLogged("failed to connect to PLC(127.0.0.1:" + std::to_string(port) + "): "));
  EXPECT_FALSE(c->LinkConnected());

  FatekSim again;
  ASSERT_TRUE(again.StartTcp(port)) << again.Output();
  // The new value tells a read from the restarted simulator apart from the 5 published before the
  // kill. Anything read before this Set is ignored by the wait below.
  ASSERT_TRUE(again.Set("D", 0, {6}));
  EXPECT_TRUE(WaitValue("a", Value(int64_t{6}), 0, 15s));
  EXPECT_TRUE(c->LinkConnected());
}

TEST_F(FatekCollectorTest, SerialLine) {
  PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  FatekSim sim;
  ASSERT_TRUE(sim.StartSerial(pty.B())) << sim.Output();
  SetValues(sim);
  AddEveryKind();
  // LinkMode is left at its default, which selects the serial line. The collector opens one end of
  // the pair while the simulator holds the other.
  FatekChannel o;
  o.SerialPort = pty.A();
  o.Baudrate = 9600;
  o.Databit = 8;
  o.Stopbit = 1;
  o.Parity = "N";
  auto c = Run(Row(Timing(o)));
  ExpectValues();
  ASSERT_TRUE(c->SetValue(Req("plc1", "word", "4321")));
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{4321}));
  ASSERT_TRUE(c->SetValue(Req("plc1", "bit", "0")));
  EXPECT_EQ(sim.Get("R", 30), (std::vector<long>{0x1200}));
}

TEST_F(FatekCollectorTest, DtuModemThroughTheGatewaysDtuServer) {
  FatekSim sim;
  ASSERT_TRUE(sim.StartTcp()) << sim.Output();
  SetValues(sim);
  // The process-wide server, not a local one, so it has to be shut down before the test ends.
  dtu::DTUServer& server = dtu::Default();
  dtu::Options so;
  so.enabled = true;
  so.host = "127.0.0.1";
  so.port = corvane::testing::FreePort();  // not the fixed default port other tests use
  // Run blocks until Shutdown, and the thread is joined when serving goes out of scope.
  std::jthread serving([&] { (void)server.Run(so); });
  ASSERT_TRUE(WaitUntil([&] { return server.Port() != 0; }, 5s));

  const std::string id = "FATEK-COLL-00001";
  AddEveryKind();
  FatekChannel o;
  o.LinkMode = "dtu";
  // Must equal the ID the modem is started with below, as this is how the channel finds its
  // connection.
  o.DTUID = id;
  auto c = Run(Row(Timing(o)));
  // No modem yet: the link cannot open.
  EXPECT_TRUE(WaitLogged("failed to connect to PLC")) << Console();

  ChildProcess modem;
  // The script gets the gateway's address, its ID and the simulator's address, and links the two
  // ends. The channel is already running, so it must recover from its failed attempts without a
  // restart.
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(server.Port()), id, "127.0.0.1:" + std::to_string(sim.Port())}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();
  ExpectValues();
  ASSERT_TRUE(c->SetValue(Req("plc1", "word", "808")));
  EXPECT_EQ(sim.Get("D", 100), (std::vector<long>{808}));

  // Stopping the channel leaves the modem's connection registered and open.
  auto held = server.GetConn(id);
  ASSERT_TRUE(held);
  (void)c->Stop();
  task_.join();
  EXPECT_TRUE(held->IsOpen());
  EXPECT_EQ(server.GetConn(id), held);
  modem.Stop();
  server.Shutdown();
}
