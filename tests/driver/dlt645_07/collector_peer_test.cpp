// The DL/T 645 collectors against the meter bus simulator: a 2007 bus of two meters over TCP (the
// table's factors, signed items, times, a silent meter going offline at readTimeoutTimes and back,
// a crossed reply refused, points outside the table refused, writes to virtual points only, the
// bus killed and started again), a 1997 bus over a socat pty pair, and a 2007 bus behind a DTU
// modem registered at the gateway's DTU server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/dlt645_07/collector.h"
#include "driver/dlt645_07/descriptor.h"
#include "driver/dlt645_97/collector.h"
#include "driver/dlt645_97/descriptor.h"
#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "eventbus/eventbus.h"
#include "sim/dlt645_meter.h"
#include "support/ports.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using corvane::driver::dlt645_07::DL645Channel;
using corvane::testing::ChildProcess;
using corvane::testing::MeterBus;
using corvane::testing::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kA = "112233445566";
constexpr const char* kB = "000000000002";

// The predicate is checked once more after the deadline, so a change during the last 20 ms sleep
// still counts, and a zero timeout still checks once. It runs on the calling thread and may take
// the fixture's mutex itself, so the caller must not hold that mutex.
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

// Tests fill this with designated initialisers, which C++ accepts only in declaration order, so
// moving a field breaks the calls that name it. A point left at the defaults is a float of meter
// A, read at interval 100.
struct PointDef {
  std::string device = "meterA", id{}, type = "float", addr{}, dev_addr = kA;
  int64_t interval = 100;
  double factor = 0;
  bool is_virtual = false;
};

// The collector runs on task_, and its hooks append to console_ and published_ while the test
// thread polls them through the helpers below. Points have to be added before Run, because the
// collector gets them from the reader installed in SetUp.
class Dlt645CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlt645_07::Register();
    dlt645_97::Register();
    // The channel id is ignored and a copy of the rows is returned under the lock, so the
    // collector never holds a reference into rows_.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    // Published values are appended and never replaced, so published_ is a history in order of
    // arrival and Last searches it from the back.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) published_.push_back(d);
    });
  }
  void TearDown() override {
    // Stop comes before the join, because the thread's function takes no stop token and ends only
    // when Start returns. The result is dropped since some tests have stopped the collector
    // already, and the null check covers tests that never call Run.
    if (collector_) (void)collector_->Stop();
    // Assigning an empty jthread joins the old one. After this, nothing on that thread can write
    // start_result_ or use the collector.
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    // The reader and the console hook capture this fixture, so they are cleared before it is
    // destroyed.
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
    p.Addr = d.addr;
    p.DevAddr = d.dev_addr;
    p.UpdateInterval = d.interval;
    p.Factor = d.factor;
    p.Virtual = d.is_virtual;
    // Virtual points get "r" as well, and the TCP test still expects a write to one to succeed.
    p.AccessMode = "r";
    p.DataChannelID = "dl645-ch";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }

  // The read timeout and its count are overwritten whatever the caller passed, so that a silent
  // meter goes offline quickly. A test that needs other values must change them in the returned
  // row.
  static std::shared_ptr<models::DataChannel> Row(std::string_view protocol, DL645Channel o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "dl645-ch";
    row->Name = "meters";
    row->Protocol = std::string(protocol);
    row->Options.emplace();
    o.ReadTimeout = 200;
    o.ReadTimeoutTimes = 3;
    row->Options->Set(std::move(o));
    return row;
  }
  static DL645Channel Tcp(int port) {
    DL645Channel o;
    o.LinkMode = "net";
    o.IP = "127.0.0.1";
    o.Port = port;
    return o;
  }

  // Start gets its own thread, so the test goes on whether or not Start has returned. The lambda
  // holds its own shared pointer, which keeps the collector alive until Start returns even if
  // collector_ is reset.
  std::shared_ptr<driver::Collector> Run(std::shared_ptr<models::DataChannel> row) {
    collector_ = driver::NewCollector(std::move(row));
    auto c = collector_;
    task_ = std::jthread([this, c] {
      auto r = c->Start();
      std::lock_guard lk(mu_);
      start_result_ = r ? "ok" : r.error().What();
    });
    return c;
  }

  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int CountLogged(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : console_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] { return CountLogged(text) > 0; }, t);
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : console_) all += l + "\n";
    return all;
  }
  std::optional<iot::PointData> Last(std::string_view device, std::string_view point) {
    std::lock_guard lk(mu_);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->DeviceID == device && it->PointID == point) return *it;
    return std::nullopt;
  }
  // Looks at the newest published value alone and succeeds as soon as it matches, at once if it
  // already does. A value that is not a number becomes 1e300 and so fails the comparison, and the
  // 1e-9 margin absorbs rounding from decimal factors such as 0.0001.
  bool WaitNumber(std::string_view device, std::string_view point, double v, uint16_t quality = 0,
                  std::chrono::milliseconds t = 10s) {
    return WaitUntil(
        [&] {
          auto d = Last(device, point);
          return d && d->Quality == quality && std::abs(d->Value.ToDouble().value_or(1e300) - v) < 1e-9;
        },
        t);
  }
  // Stays empty until Start has returned, so read it after joining task_.
  std::string StartResult() {
    std::lock_guard lk(mu_);
    return start_result_;
  }

  // Guards the four members that follow. It is not recursive, so a helper that locks it must not
  // be called with it held.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::vector<iot::PointData> published_;
  std::string start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<driver::Collector> collector_;
  // Declared last and so destroyed first: the thread is joined before the mutex and the members it
  // writes go away.
  std::jthread task_;
};

}  // namespace

TEST_F(Dlt645CollectorTest, TcpBusOfTwoMeters) {
  MeterBus sim;
  ASSERT_TRUE(sim.StartTcp("2007", std::string(kA) + "," + kB)) << sim.Output();
  ASSERT_TRUE(sim.Set(kA, "00010000", "1907.25"));
  ASSERT_TRUE(sim.Set(kA, "02010100", "230.4"));
  ASSERT_TRUE(sim.Set(kA, "02020100", "-5.125"));
  ASSERT_TRUE(sim.Set(kA, "02030000", "-1.2345"));
  ASSERT_TRUE(sim.Set(kA, "1D000101", "2024-12-31T23:59:30"));
  ASSERT_TRUE(sim.Set(kB, "00010000", "12.5"));
  // The configured factor 10 gives way to the table's 0.01.
  AddPoint({.id = "energy", .addr = "00010000", .factor = 10});
  AddPoint({.id = "volts", .addr = "02010100"});
  AddPoint({.id = "amps", .addr = "02020100"});
  AddPoint({.id = "power", .addr = "02030000"});
  AddPoint({.id = "tripped", .type = "datetime", .addr = "1D000101", .interval = 0});
  // The address is written without its leading zeros and must still reach item 00010000 of meter
  // B.
  AddPoint({.device = "meterB", .id = "energy", .addr = "10000", .dev_addr = kB});
  AddPoint({.id = "calc", .is_virtual = true});
  AddPoint({.id = "unknown", .addr = "04000401"});
  AddPoint({.id = "badmeter", .addr = "00010000", .dev_addr = "1122"});
  auto c = Run(Row(dlt645_07::kProtocol, Tcp(sim.Port())));

  EXPECT_TRUE(WaitNumber("meterA", "energy", 1907.25)) << Console();
  EXPECT_TRUE(WaitNumber("meterA", "volts", 230.4));
  EXPECT_TRUE(WaitNumber("meterA", "amps", -5.125));
  EXPECT_TRUE(WaitNumber("meterA", "power", -1.2345));
  EXPECT_TRUE(WaitNumber("meterB", "energy", 12.5));
  // A time has no number to compare, so this reads the last value directly. The meter's clock
  // fields are expected as local time.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto d = Last("meterA", "tripped");
        return d && d->Value.IsTime() && d->Value.AsTime() == Time::Local(2024, 12, 31, 23, 59, 30);
      },
      5s));
  // Items outside the table and bad meter addresses are refused when the point is added.
  EXPECT_EQ(CountLogged("data item not supported: 04000401"), 1) << Console();
  EXPECT_EQ(CountLogged("invalid meter address: 1122"), 1);
  // The refused points belong to meterA like most of the others, so the two devices are meterA and
  // meterB.
  EXPECT_EQ(c->DeviceCount(), 2u);

  // Only virtual points take writes; a meter point takes none and says so by changing nothing.
  ASSERT_TRUE(c->SetValue(Req("meterA", "calc", "42")));
  EXPECT_TRUE(WaitNumber("meterA", "calc", 42, 0, 3s));
  ASSERT_TRUE(c->SetValue(Req("meterA", "energy", "1")));
  // The meter still holds the bytes of 1907.25: divided by 0.01 that is 190725, as BCD digits
  // 00190725, sent low byte first as 25 07 19 00.
  EXPECT_EQ(sim.Get(kA, "00010000"), "25071900");
  auto missing = c->SetValue(Req("meterA", "nope", "1"));
  ASSERT_FALSE(missing);

  // Meter B falls silent: offline once its time-outs in a row reach 3, logged once; A stays good.
  ASSERT_TRUE(sim.Silent(kB, true));
  // Going offline changes the quality and keeps the last value, so the same 12.5 is expected with
  // another quality.
  EXPECT_TRUE(WaitNumber("meterB", "energy", 12.5, 0x8031)) << Console();
  EXPECT_EQ(CountLogged("device offline: 000000000002"), 1);
  ASSERT_TRUE(sim.Set(kA, "00010000", "1907.5"));
  EXPECT_TRUE(WaitNumber("meterA", "energy", 1907.5, 0, 3s));
  // Meter B stays silent through this pause, which gives a repeated offline message time to show
  // up before the second count.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(CountLogged("device offline: 000000000002"), 1);
  ASSERT_TRUE(sim.Silent(kB, false));
  EXPECT_TRUE(WaitNumber("meterB", "energy", 12.5, 0, 5s));

  // Meter A's replies come with B's address: refused, A's points keep their value.
  ASSERT_TRUE(sim.ReplyAs(kA, kB));
  // The new reading makes the refusal visible: 2000 must not be published while the address is
  // wrong, and must arrive once "-" restores A's own address.
  ASSERT_TRUE(sim.Set(kA, "00010000", "2000"));
  EXPECT_TRUE(WaitLogged("response address mismatch: expected 112233445566, got 000000000002"));
  EXPECT_TRUE(WaitNumber("meterA", "energy", 1907.5, 0, 1s));
  ASSERT_TRUE(sim.ReplyAs(kA, "-"));
  EXPECT_TRUE(WaitNumber("meterA", "energy", 2000, 0, 5s));

  // A value that is not BCD is the point's fault: logged, the value kept, the meter still good.
  ASSERT_TRUE(sim.Raw(kA, "02010100", "0a23"));
  EXPECT_TRUE(WaitLogged("parse value error: invalid BCD value: 0a 23"));
  EXPECT_TRUE(WaitNumber("meterA", "volts", 230.4, 0, 1s));

  // The bus killed: every point offline; started again on its port: read again, no restart.
  const int port = sim.Port();
  sim.Kill();
  EXPECT_TRUE(WaitNumber("meterA", "energy", 2000, 0x8031)) << Console();
  EXPECT_TRUE(WaitNumber("meterB", "energy", 12.5, 0x8031, 3s));
  MeterBus again;
  ASSERT_TRUE(again.StartTcp("2007", std::string(kA) + "," + kB, port)) << again.Output();
  // The new simulator is a separate process, so its readings are set again, to values that differ
  // from the last ones published before the kill.
  ASSERT_TRUE(again.Set(kA, "00010000", "3000.01"));
  ASSERT_TRUE(again.Set(kB, "00010000", "13"));
  EXPECT_TRUE(WaitNumber("meterA", "energy", 3000.01, 0, 15s)) << Console();
  EXPECT_TRUE(WaitNumber("meterB", "energy", 13, 0, 5s));
  EXPECT_EQ(CountLogged("channel inited"), 1);  // no restart

  ASSERT_TRUE(c->Stop());
  EXPECT_FALSE(c->IsRunning());
  auto stopped = c->SetValue(Req("meterA", "calc", "1"));
  ASSERT_FALSE(stopped);
  // After Stop even a virtual point refuses writes, and the message carries the channel name given
  // in Row.
  EXPECT_EQ(stopped.error().What(), "dlt645 collector not running: meters");
}

TEST_F(Dlt645CollectorTest, SerialBusOf1997Meters) {
  PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  MeterBus sim;
  // The simulator opens one end of the pty pair and the collector the other, so neither needs a
  // real serial device.
  ASSERT_TRUE(sim.StartSerial(pty.B(), "1997", std::string(kA) + "," + kB)) << sim.Output();
  ASSERT_TRUE(sim.Set(kA, "9010", "1907.25"));
  ASSERT_TRUE(sim.Set(kA, "B611", "220"));
  ASSERT_TRUE(sim.Set(kA, "B621", "5.25"));
  ASSERT_TRUE(sim.Set(kB, "B630", "-1.5"));
  ASSERT_TRUE(sim.Set(kB, "B650", "0.95"));
  AddPoint({.id = "energy", .addr = "9010"});
  AddPoint({.id = "volts", .type = "int", .addr = "B611"});
  AddPoint({.id = "amps", .addr = "B621"});
  AddPoint({.device = "meterB", .id = "power", .addr = "B630", .dev_addr = kB});
  AddPoint({.device = "meterB", .id = "pf", .addr = "B650", .dev_addr = kB});
  // An identifier of the 2007 table, which the 1997 table must refuse.
  AddPoint({.id = "notin97", .addr = "00010000"});
  DL645Channel o;
  o.LinkMode = "";  // serial
  o.SerialPort = pty.A();
  o.Baudrate = 2400;
  o.Databit = 8;
  o.Stopbit = 1;
  o.Parity = "E";
  auto c = Run(Row(dlt645_97::kProtocol, o));
  EXPECT_TRUE(WaitNumber("meterA", "energy", 1907.25)) << Console() << sim.Output();
  EXPECT_TRUE(WaitNumber("meterA", "volts", 220));
  EXPECT_TRUE(WaitNumber("meterA", "amps", 5.25));
  EXPECT_TRUE(WaitNumber("meterB", "power", -1.5));
  EXPECT_TRUE(WaitNumber("meterB", "pf", 0.95));
  EXPECT_EQ(CountLogged("data item not supported: 00010000"), 1);

  ASSERT_TRUE(sim.Silent(kA, true));
  EXPECT_TRUE(WaitNumber("meterA", "energy", 1907.25, 0x8031)) << Console();
  EXPECT_EQ(CountLogged("device offline: 112233445566"), 1);
  // Both meters share the line, so a changed reading from B shows that it is still polled while A
  // times out.
  ASSERT_TRUE(sim.Set(kB, "B630", "2"));
  EXPECT_TRUE(WaitNumber("meterB", "power", 2, 0, 3s));
}

TEST_F(Dlt645CollectorTest, DtuModemConnectsLate) {
  MeterBus sim;
  ASSERT_TRUE(sim.StartTcp("2007", kA)) << sim.Output();
  ASSERT_TRUE(sim.Set(kA, "02800002", "50.01"));
  auto& server = dtu::Default();
  dtu::Options o;
  o.enabled = true;
  o.host = "127.0.0.1";
  o.port = corvane::testing::FreePort();
  // The options are captured by reference and outlive the thread because they are declared before
  // it. Its destructor joins, so Run has to return first, which is what the Shutdown at the end is
  // for.
  std::jthread serving([&] { (void)server.Run(o); });
  ASSERT_TRUE(WaitUntil([&] { return server.Port() != 0; }, 2s));

  const std::string id = "METER-DTU-COLL01";
  AddPoint({.id = "hz", .addr = "02800002"});
  DL645Channel opt;
  opt.LinkMode = "dtu";
  opt.DTUID = id;
  auto c = Run(Row(dlt645_07::kProtocol, opt));
  // The channel is started before the modem exists, so it has to report the missing link and then
  // pick the modem up later without being started again.
  EXPECT_TRUE(WaitLogged("dtu not connected")) << Console();

  ChildProcess modem;
  // The modem gets the DTU server's address, the id it registers under, which must equal the
  // channel's DTUID, and the address of the meter bus behind it.
  ASSERT_TRUE(modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                           "127.0.0.1:" + std::to_string(server.Port()), id,
                           "127.0.0.1:" + std::to_string(sim.Port())}));
  ASSERT_TRUE(modem.WaitFor("READY", 10s)) << modem.Output();
  EXPECT_TRUE(WaitNumber("meterA", "hz", 50.01, 0, 15s)) << Console();
  ASSERT_TRUE(c->Stop());
  modem.Stop();
  server.Shutdown();
}

TEST_F(Dlt645CollectorTest, StartRefusals) {
  struct Case {
    DL645Channel option;
    std::string error;
  };
  DL645Channel dtu;
  dtu.LinkMode = "dtu";
  DL645Channel serial;
  serial.LinkMode = "rs485";
  // The dtu case lacks an id and the other lacks a serial port. Mode "rs485" leads to the serial
  // check just as the empty mode opens a serial line in the 1997 test.
  const Case cases[] = {{dtu, "dtu id is required"}, {serial, "serial port is required"}};
  for (const auto& c : cases) {
    auto col = driver::NewCollector(Row(dlt645_07::kProtocol, c.option));
    // Start is called on the test's own thread here, since options like these are refused before
    // any run begins.
    auto r = col->Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
}

TEST_F(Dlt645CollectorTest, DefaultsGoIntoTheOptionsAndAnIdleChannelStopsPromptly) {
  DL645Channel o = Tcp(corvane::testing::FreePort());  // nobody listens there
  auto row = Row(dlt645_97::kProtocol, o);
  // Changed through the row because Row has already set the timeout to 200. The collector shares
  // this row, so the values it corrects, 50 to 100 and 0 to 10, can be read back through the same
  // reference.
  auto& opt = *row->Options->Get<DL645Channel>();
  opt.ReadTimeout = 50;
  opt.FrameInterval = 0;
  auto c = Run(row);
  EXPECT_TRUE(WaitLogged("connect failure: ")) << Console();
  EXPECT_EQ(opt.ReadTimeout, 100);
  EXPECT_EQ(opt.FrameInterval, 10);
  EXPECT_EQ(c->DeviceCount(), 0u);
  const auto before = Clock::now();
  ASSERT_TRUE(c->Stop());
  // Joining inside the measured time means the limit covers Start returning as well as the Stop
  // call, with the connection still failing.
  task_ = {};
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(StartResult(), "ok");
  EXPECT_EQ(CountLogged("stop dlt645 collector: meters"), 1);
  EXPECT_EQ(CountLogged("dlt645 collector finished: meters"), 1);
}
