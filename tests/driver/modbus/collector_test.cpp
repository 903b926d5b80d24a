// The collector without peers: construction without options, the start-up checks of every link,
// the defaults written back, the display address, registration, and Stop while Start waits.
#include <gtest/gtest.h>

#include "driver/protocol.h"
#include "peers.h"

using namespace corvane;
using corvane::driver::FindCollectorFactory;
namespace modbus = corvane::driver::modbus;
using ModbusCollector = corvane::driver::modbus::testing::CollectorPeerTest;
using namespace corvane::driver::modbus;
using namespace corvane::driver::modbus::testing;

// Each case fills a bare channel record just far enough to reach one start-up check. Start must
// return the text in err, and a non-empty logged text must also appear in the log. No case may get
// as far as "channel start", so no peer is needed.
TEST_F(ModbusCollector, StartChecksOfEveryLink) {
  struct Case {
    const char* name;
    std::string protocol;
    std::function<void(ModbusChannel&)> set;
    std::string err;
    std::string logged;
  } cases[] = {
      {"tcp without ip", "Modbus TCP", [](auto& o) { o.Port = 502; }, "ip or port is empty", "init error:ip or port is empty"},
      {"tcp without port", "Modbus TCP", [](auto& o) { o.IP = "127.0.0.1"; }, "ip or port is empty", ""},
      {"rtu over tcp", "Modbus RTU", [](auto& o) { o.LinkMode = "serial_net"; }, "ip or port is empty", ""},
      {"dtu without id", "Modbus RTU", [](auto& o) { o.LinkMode = "dtu"; }, "dtu id is required", "init error:dtu id is required"},
      {"serial without port", "Modbus RTU", [](auto& o) { o.LinkMode = "serial"; },
       "failure to init modbus collector: serial port not found", ""},
      {"unknown key", "Modbus ASCII", [](auto& o) { o.IP = "127.0.0.1"; }, "unknown modbus protocol",
       "unknown protocol: Modbus ASCII"},
  };
  for (const auto& c : cases) {
    // The cases share one captured log, so it is emptied first; otherwise a line left by an
    // earlier case could satisfy Logged.
    console_.clear();
    ModbusChannel o;
    c.set(o);
    modbus::Collector col(Row(c.protocol, o));
    auto r = col.Start();
    // ASSERT rather than EXPECT, because the next line reads the error, which only a failed Start
    // has.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What(), c.err) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << c.name << "\n" << Console();
    }
    EXPECT_FALSE(Logged("channel start")) << c.name;
    // Start has ended, so Stop returns at once.
    auto t0 = Clock::now();
    EXPECT_TRUE(col.Stop());
    EXPECT_LT(Clock::now() - t0, 500ms) << c.name;
  }

  // No "modbus" record: logged when made, refused at start.
  auto row = std::make_shared<models::DataChannel>();
  row->ID = "mb-ch";
  row->Protocol = "Modbus TCP";
  // The row gets an options object without a "modbus" record in it, which differs from a record
  // whose fields are empty, as in the cases above.
  row->Options.emplace();
  modbus::Collector none(row);
  // Checked before Start is called, so this line has to come from construction.
  EXPECT_TRUE(Logged("未设置通道通讯参数！"));
  EXPECT_EQ(none.Start().error().What(), "channel communication option not set");
  EXPECT_TRUE(Logged("channel communication option not set"));
}

TEST_F(ModbusCollector, DefaultsAddressesAndRegistration) {
  // Read time-out and frame interval defaults are written back into the row's options.
  AddPoint({.device = "d", .id = "h", .addr = "40001"});
  auto o = Tcp(FreePort());
  // Both values are replaced during the run: 50 ends as 100 and 0 ends as 10. The collector works
  // on the shared row, so the test sees the change through its own pointer.
  o.ReadTimeout = 50;
  o.FrameInterval = 0;
  o.LinkMode = "net";
  auto row = Row("Modbus RTU", o);
  auto c = Run(row);
  EXPECT_EQ(c->Address(), "127.0.0.1:" + std::to_string(o.Port));
  // Waiting for this line puts the collector past its failed connection before Stop is called; an
  // earlier Stop would not show that the wait can be interrupted.
  ASSERT_TRUE(WaitLogged("failed to connect to modbus slaver(127.0.0.1:" + std::to_string(o.Port) + ")"));
  // Stop during the 3 s wait after a refused connection returns at once.
  EXPECT_LT(StopTimed(), 1000ms);
  EXPECT_EQ(row->Options->Get<ModbusChannel>()->ReadTimeout, 100);
  EXPECT_EQ(row->Options->Get<ModbusChannel>()->FrameInterval, 10);

  // Display addresses when made.
  ModbusChannel serial;
  serial.SerialPort = "/dev/ttyUSB0";
  serial.IP = "10.0.0.1";
  serial.Port = 502;
  // LinkMode is still empty here, so the serial port is shown although IP and Port are set. The
  // mode decides, not which fields are filled.
  EXPECT_EQ(modbus::Collector(Row("Modbus RTU", serial)).Address(), "/dev/ttyUSB0");
  serial.LinkMode = "lora";
  EXPECT_EQ(modbus::Collector(Row("Modbus RTU", serial)).Address(), "10.0.0.1:502");

  for (std::string_view key : {"Modbus TCP", "Modbus RTU"}) {
    auto make = FindCollectorFactory(key);
    ASSERT_TRUE(make) << key;
    auto made = make(Row(std::string(key), serial));
    ASSERT_NE(std::dynamic_pointer_cast<modbus::Collector>(made), nullptr);
    // The factory's collector reports running before Start is called, so IsRunning does not tell a
    // started collector from a new one.
    EXPECT_TRUE(made->IsRunning());
    EXPECT_EQ(made->Protocol(), key);
  }
}

// The points share device d and drop out of polling for different reasons: interval -1, write-only
// access and an address that does not parse. The channel must still initialise, with one device
// and no frames.
TEST_F(ModbusCollector, ChannelWithoutPollablePoints) {
  AddPoint({.device = "d", .id = "never", .addr = "40001", .interval = -1});
  AddPoint({.device = "d", .id = "wo", .addr = "40002", .access = "w"});
  AddPoint({.device = "d", .id = "bad", .addr = "4000x"});
  ModbusChannel o = Tcp(FreePort());
  o.LinkMode = "net";  // connection refused quickly
  Run(Row("Modbus RTU", o));
  ASSERT_TRUE(WaitLogged("channel inited, device count: 1, frames count: 0", 10s));
  EXPECT_TRUE(Logged("parse address error: invalid address: 4000x"));
  EXPECT_LT(StopTimed(), 1000ms);
  // A Start ended by Stop counts as a success, unlike the failed checks in the first test.
  EXPECT_EQ(StartResult(), "ok");
}

// Start is never called here, so both write paths must refuse at once. The batch write also logs
// its error, with a prefix of its own.
TEST_F(ModbusCollector, WritesBeforeTheLinkIsUp) {
  auto c = std::make_shared<modbus::Collector>(Row("Modbus TCP", Tcp(FreePort())));
  auto r = c->SetValue(Req("d", "p", "1"));
  EXPECT_EQ(r.error().What(), "modbus slaver not connected: ");
  iot::BatchSetValueRequest b;
  b.Devices["d"] = {{"p", "1"}};
  EXPECT_EQ(c->BatchSetValue(b).error().What(), "modbus slaver not connected: ");
  EXPECT_TRUE(Logged("execute batch set value panic: modbus slaver not connected: "));
}
