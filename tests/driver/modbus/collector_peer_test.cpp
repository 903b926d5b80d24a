// The collector against real slaves: pymodbus over TCP, over RTU framing on TCP, on a socat pty
// pair, behind our DTU modem fixture through the gateway's DTU server and behind our LoRa gateway
// fixture; two pymodbus servers as master and backup. Register contents are checked with mbpoll.
#include <gtest/gtest.h>
#include <signal.h>

#include "dtu/dtu.h"
#include "peers.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::modbus;
using namespace corvane::driver::modbus::testing;

namespace {

// Drives a running collector against peer processes and judges it by what it publishes, logs and
// writes. A test starts its peer, adds its points, calls Run with the channel row and then waits
// with deadlines, because polling goes on in the background. Writes go in through SetValue or
// BatchSetValue and are confirmed by mbpoll or by the collector's own later polls. A point that
// has not been published, or has no numeric value, counts as -1 here, so a wait on a float simply
// goes on.
double Num(const std::optional<iot::PointData>& d) { return d ? d->Value.ToDouble().value_or(-1) : -1; }

}  // namespace

TEST_F(CollectorPeerTest, TcpPollsEveryAreaAndWrites) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess server;
  // Port 0 leaves the choice of port to the peer; StartPeer returns the one in use as text, or an
  // empty string when the peer did not come up.
  std::string port = StartPeer(server, {kPython, kServer, "tcp", "127.0.0.1", "0", "--units", "1,2,44"});
  ASSERT_FALSE(port.empty()) << server.Output();
  const int p = std::stoi(port);

  AddPoint({.device = "tcp1", .id = "h0", .addr = "40001"});
  AddPoint({.device = "tcp1", .id = "f", .type = "float", .vt = "float32", .addr = "40021"});
  AddPoint({.device = "tcp1", .id = "c0", .type = "bool", .vt = "bool", .addr = "00001"});
  AddPoint({.device = "tcp1", .id = "di", .type = "bool", .vt = "bool", .addr = "10002"});
  AddPoint({.device = "tcp1", .id = "ir", .addr = "30006"});
  AddPoint({.device = "tcp1", .id = "s", .type = "string", .vt = "ascii", .addr = "40031.4H"});
  // 300 characters at two per register are 150 registers, above the 125 that one Modbus read may
  // ask for. This point's frame therefore fails with the length error awaited below, while the
  // other points of the device go on being read.
  AddPoint({.device = "tcp1", .id = "long", .type = "string", .vt = "ascii", .addr = "40051.300H", .interval = 1000});
  AddPoint({.device = "tcp1", .id = "w", .type = "float", .vt = "float32", .addr = "40003", .interval = -1,
            .base = 0.5, .factor = 2});
  AddPoint({.device = "tcp1", .id = "c4", .type = "bool", .vt = "bool", .addr = "00005", .interval = -1});
  AddPoint({.device = "tcp1", .id = "b9", .type = "bool", .vt = "", .addr = "40010.4", .interval = -1});
  for (int i = 0; i < 4; ++i)
    AddPoint({.device = "tcp1", .id = fmt::format("bc{}", i), .type = "bool", .vt = "bool",
              .addr = fmt::format("{:05d}", std::array{5, 6, 7, 10}[i]), .interval = -1});
  AddPoint({.device = "tcp1", .id = "r10", .addr = "40011", .interval = -1});
  AddPoint({.device = "tcp1", .id = "r11", .addr = "40012", .interval = -1});
  AddPoint({.device = "tcp1", .id = "r12", .type = "float", .vt = "float32", .addr = "40013", .interval = -1});
  // 300 does not fit the one-byte unit field; its low byte is 300 - 256 = 44, which is why the
  // server is started with unit 44.
  AddPoint({.device = "slave300", .id = "h0", .addr = "40001", .dev_addr = "300", .interval = 0});

  auto c = Run(Row("Modbus TCP", Tcp(p)));
  EXPECT_TRUE(WaitValue("tcp1", "h0", Value(int64_t{100})));
  EXPECT_TRUE(WaitUntil([&] { return Num(Last("tcp1", "f")) == 10.0; }, 5s));
  EXPECT_TRUE(WaitValue("tcp1", "c0", Value(true)));
  EXPECT_TRUE(WaitValue("tcp1", "di", Value(true)));
  EXPECT_TRUE(WaitValue("tcp1", "ir", Value(int64_t{1005})));
  EXPECT_TRUE(WaitValue("tcp1", "s", Value("ABCD")));
  // Device address 300 polls unit 44.
  EXPECT_TRUE(WaitValue("slave300", "h0", Value(int64_t{100})));
  EXPECT_TRUE(WaitLogged("read data error: frame length out of range, fc:3, length:150"));
  EXPECT_TRUE(Logged("channel start"));
  EXPECT_TRUE(Logged("channel inited, device count: 2, frames count: "));
  // The oversized read stays one frame and is not split. Start counts from 0, so 40051 becomes 50,
  // and End is inclusive: 50 + 150 - 1 = 199.
  bool long_frame = false;
  for (const auto& f : c->Frames()) long_frame = long_frame || (f.area == 3 && f.Start == 50 && f.End == 199);
  EXPECT_TRUE(long_frame);
  // SetValue is refused while the channel is not connected, and a published value alone is not
  // taken as a sign that it is, so the writes wait for the state itself.
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));

  // Single writes: the float undoes base and factor; the coil; one bit of a register.
  ASSERT_TRUE(c->SetValue(Req("tcp1", "w", "12.5")));
  // (12.5 - 0.5) / 2 = 6.0, which is 0x40C00000 as a float32. The high word goes into the first
  // register; mbpoll counts from 0 here, so 40003 is register 2.
  EXPECT_EQ(Mbpoll(p, 1, "4", 2, 2), (std::map<int, int>{{2, 0x40C0}, {3, 0}}));
  ASSERT_TRUE(c->SetValue(Req("tcp1", "c4", "1")));
  EXPECT_EQ(Mbpoll(p, 1, "0", 4, 1), (std::map<int, int>{{4, 1}}));
  ASSERT_TRUE(c->SetValue(Req("tcp1", "b9", "true")));
  // Register 9 held 109, or 0x6D, in which bit 4 is clear. Setting it gives 125, and the other
  // bits have to survive the write.
  EXPECT_EQ(Mbpoll(p, 1, "4", 9, 1), (std::map<int, int>{{9, 109 | 0x10}}));

  // A batch: coils 5, 6, 7 and 10 in two runs, registers 10 to 13 in one.
  iot::BatchSetValueRequest batch;
  batch.Devices["tcp1"] = {{"bc0", "0"}, {"bc1", "1"}, {"bc2", "1"}, {"bc3", "1"},
                           {"r10", "7"}, {"r11", "8"}, {"r12", "10"}};
  // A device the channel does not know is passed over and the rest of the batch is still written.
  // An unknown point of a known device, tried further down, fails the call instead.
  batch.Devices["unknown-device"] = {{"x", "1"}};
  ASSERT_TRUE(c->BatchSetValue(batch));
  // Counted from 0, the batch covers coils 4, 5, 6 and 9. Coil 4 was set to 1 by the single write
  // above, so its 0 is a real change; coils 7, 8 and 10 are not in the batch and must keep what
  // they held.
  EXPECT_EQ(Mbpoll(p, 1, "0", 4, 7), (std::map<int, int>{{4, 0}, {5, 1}, {6, 1}, {7, 1}, {8, 0}, {9, 1}, {10, 0}}));
  // The float takes registers 12 and 13, right behind r10 and r11, which is what makes one run of
  // four. 10.0 is 0x41200000, again high word first.
  EXPECT_EQ(Mbpoll(p, 1, "4", 10, 4), (std::map<int, int>{{10, 7}, {11, 8}, {12, 0x4120}, {13, 0}}));

  // Refused writes leave the device alone.
  auto r = c->SetValue(Req("tcp1", "ir", "1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "modbus data area is read only: ir");
  EXPECT_TRUE(Logged("execute set value panic: modbus data area is read only: ir"));
  r = c->SetValue(Req("tcp1", "r10", "70000"));
  EXPECT_EQ(r.error().What(), "value out of range: 70000 for int16");
  // The two refusals are logged differently: a read-only area as "panic", a value beyond int16 as
  // "failure".
  EXPECT_TRUE(Logged("execute set value failure: value out of range: 70000 for int16"));
  // Still the 7 from the batch, so the refused 70000 was not cut down to 16 bits and sent.
  EXPECT_EQ(Mbpoll(p, 1, "4", 10, 1), (std::map<int, int>{{10, 7}}));
  r = c->SetValue(Req("nodev", "x", "1"));
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 设备不存在:nodev");
  r = c->SetValue(Req("tcp1", "nope", "1"));
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:nope");
  batch.Devices.clear();
  batch.Devices["tcp1"] = {{"nope", "1"}};
  r = c->BatchSetValue(batch);
  EXPECT_EQ(r.error().What(), "无法执行控制输出, 测点不存在:nope");
  EXPECT_TRUE(Logged("execute batch set value panic: 无法执行控制输出, 测点不存在:nope"));

  EXPECT_LT(StopTimed(), 2000ms);
  EXPECT_EQ(StartResult(), "ok");
  EXPECT_TRUE(Logged("stop channel"));
  EXPECT_TRUE(Logged("channel stoped"));
  r = c->SetValue(Req("tcp1", "w", "1"));
  // The collector object still answers after the stop, with "not running". A channel that runs but
  // has lost its link says "not connected" instead.
  EXPECT_EQ(r.error().What(), "modbus collector not running: 127.0.0.1:" + port);
}

TEST_F(CollectorPeerTest, ExceptionRepliesAndSlaveTimeouts) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess server;
  std::string port = StartPeer(server, {kPython, kServer, "tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << server.Output();
  const int p = std::stoi(port);
  AddPoint({.device = "u1", .id = "h", .addr = "40001"});
  AddPoint({.device = "u1", .id = "beyond", .addr = "40401"});  // outside the device's map
  AddPoint({.device = "u2", .id = "h", .addr = "40002", .dev_addr = "2"});
  auto c = Run(Row("Modbus TCP", Tcp(p)));
  ASSERT_TRUE(WaitValue("u1", "h", Value(int64_t{100})));
  ASSERT_TRUE(WaitValue("u2", "h", Value(int64_t{101})));

  // An exception reply is a read error only: no time-out count, no link loss.
  EXPECT_TRUE(WaitLogged("read data error: exception '2' (illegal data address), function '131'"));
  // Leaves time for more polls of the missing register: if exceptions counted as time-outs,
  // repeated ones would take unit 1 offline here. The 131 in the message is function 3 plus 128,
  // the bit that marks an exception reply.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Logged("device offline"));
  EXPECT_FALSE(Logged("connection disconnected"));
  EXPECT_TRUE(c->SlaveOnline(1));

  // Unit 2 stops answering: the third time-out takes it offline and marks its points.
  auto muted_at = Clock::now();
  // The signal silences unit 2 alone. The TCP connection and unit 1 keep working, so what follows
  // is a slave going offline and not a lost link.
  kill(server.Pid(), SIGUSR1);
  ASSERT_TRUE(WaitLogged("device offline: 2"));
  // Going offline publishes the last known value again with quality 0x8031; the value itself is
  // not cleared.
  EXPECT_TRUE(WaitValue("u2", "h", Value(int64_t{101}), 0x8031));
  EXPECT_FALSE(c->SlaveOnline(2));
  // Three time-outs make 900 ms, and the bound leaves 100 ms of slack.
  EXPECT_GE(Clock::now() - muted_at, 800ms);  // three exchanges of 300 ms
  // Unit 1 goes on meanwhile.
  ASSERT_TRUE(MbpollWrite(p, 1, 0, 555));
  EXPECT_TRUE(WaitValue("u1", "h", Value(int64_t{555})));
  // While offline, unit 2 gets one request per DeviceIdleTimeout (1 s), not one per interval.
  auto timeouts = [&] { return CountLogged("read data error") - CountLogged("read data error: exception"); };
  // Exception lines begin with the same text and the point beyond the map can go on producing
  // them, so they are subtracted and only the other read errors are counted.
  int before = timeouts();
  std::this_thread::sleep_for(3s);
  int during = timeouts() - before;
  // One request per second gives about three in this window; 2 to 4 allows for where its edges
  // fall. Polling at the normal interval would exceed the upper bound.
  EXPECT_GE(during, 2);
  EXPECT_LE(during, 4);
  EXPECT_FALSE(Logged("connection disconnected"));

  // Its first answer brings it back, good, with the value it had.
  kill(server.Pid(), SIGUSR2);
  // The register never changed, so the value alone would prove nothing: it is the quality
  // returning to 0 that shows the recovery.
  EXPECT_TRUE(WaitValue("u2", "h", Value(int64_t{101}), 0));
  EXPECT_TRUE(WaitUntil([&] { return c->SlaveOnline(2); }, 3s));
}

TEST_F(CollectorPeerTest, LinkLossDebounceStopAndRecovery) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  auto server = std::make_unique<ChildProcess>();
  std::string port = StartPeer(*server, {kPython, kServer, "tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << server->Output();
  AddPoint({.device = "l1", .id = "h", .addr = "40001"});
  AddPoint({.device = "l1", .id = "c", .type = "bool", .vt = "bool", .addr = "00003"});
  auto c = Run(Row("Modbus TCP", Tcp(std::stoi(port))));
  ASSERT_TRUE(WaitValue("l1", "h", Value(int64_t{100})));
  // back() on an empty list is undefined, hence the test for empty first. Once this wait has
  // passed there is at least one state, and the later calls of back() rely on that.
  ASSERT_TRUE(WaitUntil([&] { return !States().empty() && States().back().connected; }, 5s));

  // The server goes away: the points are published offline at once, the channel state after
  // the 2 s debounce.
  auto lost_at = Clock::now();
  server->Stop();
  ASSERT_TRUE(WaitLogged("connection disconnected"));
  EXPECT_TRUE(WaitValue("l1", "h", Value(int64_t{100}), 0x8031, 3s));
  EXPECT_TRUE(WaitValue("l1", "c", Value(true), 0x8031, 3s));
  ASSERT_TRUE(WaitUntil([&] { return !States().back().connected; }, 5s));
  // Measured from just before the server was stopped, so the time to notice the loss only
  // lengthens the span; 100 ms of slack is left under the 2 s debounce. The points must not wait
  // for it, which is why they are checked first.
  EXPECT_GE(States().back().at - lost_at, 1900ms);
  EXPECT_FALSE(c->IsConnected());
  auto r = c->SetValue(Req("l1", "h", "1"));
  EXPECT_EQ(r.error().What(), "modbus slaver not connected: 127.0.0.1:" + port);

  // It comes back on the same port: the channel recovers by itself, values good again.
  server = std::make_unique<ChildProcess>();
  // The channel knows only the old address, so the new server has to get the very same port;
  // comparing the returned port makes sure of it.
  ASSERT_EQ(StartPeer(*server, {kPython, kServer, "tcp", "127.0.0.1", port}), port) << server->Output();
  EXPECT_TRUE(WaitValue("l1", "h", Value(int64_t{100}), 0, 15s));
  EXPECT_TRUE(WaitValue("l1", "c", Value(true), 0, 5s));
  EXPECT_TRUE(WaitUntil([&] { return States().back().connected; }, 5s));

  // Stop during the 3 s wait after a link loss returns at once.
  server->Stop();
  // The log still holds the line of the first loss, so waiting for the text alone would return at
  // once. The count has to reach 2.
  ASSERT_TRUE(WaitUntil([&] { return CountLogged("connection disconnected") == 2; }, 5s));
  // Gives the channel time to enter its wait, so that the stop has to interrupt it. A stop that
  // sat the wait out would take nearly 3 s and miss the limit below.
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(StopTimed(), 1000ms);
  EXPECT_EQ(StartResult(), "ok");
}

TEST_F(CollectorPeerTest, MasterAndBackup) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  // A port with nothing listening on it, so that connecting to the master is refused until the
  // master is started further down.
  const int master_port = FreePort();
  auto backup = std::make_unique<ChildProcess>();
  // The offset tells the two servers apart: the same register reads 5100 from the backup and 100
  // from the master.
  std::string bport = StartPeer(*backup, {kPython, kServer, "tcp", "127.0.0.1", "0", "--offset", "5000"});
  ASSERT_FALSE(bport.empty()) << backup->Output();
  // The point is on unit 2 because that is the unit the mute signal silences later on.
  AddPoint({.device = "mb", .id = "h", .addr = "40001", .dev_addr = "2"});
  auto o = Tcp(master_port);
  o.IP2 = "127.0.0.1";
  o.Port2 = std::stoi(bport);
  // Two ways of noticing silence compete here. With 100 time-outs allowed, the unit is not taken
  // offline first, and it is the 2 s idle limit on the link that has to act.
  o.LinkIdleTimeout = 2;
  o.ReadTimeoutTimes = 100;
  auto row = Row("Modbus TCP", o);
  auto c = Run(row);
  // With a second address configured, Address() gives the backup's even while the master is being
  // tried. The connect failure below carries that address too, so the line does not tell which of
  // the two refused.
  EXPECT_TRUE(WaitUntil([&] { return c->Address() == "127.0.0.1:" + bport; }, 2s)) << c->Address();

  // The master refuses: 3 s later the backup is tried.
  ASSERT_TRUE(WaitLogged("failed to connect to modbus slaver(127.0.0.1:" + bport + ")"));
  auto refused_at = Clock::now();
  ASSERT_TRUE(WaitLogged("change to slave channel"));
  // The clock starts when the log line is noticed, slightly after the refusal itself, so the 3 s
  // wait can measure a little short.
  EXPECT_GE(Clock::now() - refused_at, 2500ms);
  ASSERT_TRUE(WaitValue("mb", "h", Value(int64_t{5100}), 0, 5s)) << Console();
  // 2 stands for the backup and 1 for the master.
  EXPECT_EQ(c->HandlerInUse(), 2);

  // The master comes up and the backup is killed mid-run: back to the master.
  ChildProcess master;
  ASSERT_EQ(StartPeer(master, {kPython, kServer, "tcp", "127.0.0.1", std::to_string(master_port)}),
            std::to_string(master_port));
  // The master is already listening at this point. Stopping the backup first would let the switch
  // meet a refused connection and cost another wait.
  backup->Stop();
  ASSERT_TRUE(WaitLogged("change to master channel", 10s));
  ASSERT_TRUE(WaitValue("mb", "h", Value(int64_t{100}), 0, 5s));
  EXPECT_EQ(c->HandlerInUse(), 1);

  // The master stays connected but stops answering: after LinkIdleTimeout the link is dropped
  // and the backup (up again) takes over.
  backup = std::make_unique<ChildProcess>();
  ASSERT_EQ(StartPeer(*backup, {kPython, kServer, "tcp", "127.0.0.1", bport, "--offset", "5000"}), bport);
  // The first switch has already logged this text, so the wait below looks for a higher count and
  // not for the text. The backup has to be up before the master is muted, or there would be
  // nothing to switch to.
  const int switches = CountLogged("change to slave channel");
  kill(master.Pid(), SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return CountLogged("change to slave channel") > switches; }, 10s));
  EXPECT_TRUE(WaitValue("mb", "h", Value(int64_t{5100}), 0, 5s));
  EXPECT_FALSE(Logged("device offline"));  // 100 time-outs were never reached
}

TEST_F(CollectorPeerTest, RtuOnAPtyPair) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  corvane::testing::PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not available";
  ChildProcess server;
  // The server takes one end of the pair and the collector the other. The baud rate given here
  // matches the one in the channel options.
  ASSERT_FALSE(StartPeer(server, {kPython, kServer, "serial", pty.B(), "19200"}).empty()) << server.Output();
  AddPoint({.device = "rtu", .id = "h", .addr = "40004"});
  AddPoint({.device = "rtu", .id = "f", .type = "float", .vt = "float32", .addr = "40021"});
  AddPoint({.device = "rtu", .id = "c", .type = "bool", .vt = "bool", .addr = "00001"});
  ModbusChannel o;
  o.LinkMode = "serial";
  o.SerialPort = pty.A();
  o.Baudrate = 19200;
  o.Databit = 8;
  o.Stopbit = 1;
  o.Parity = "N";
  o.ReadTimeout = 500;
  auto row = Row("Modbus RTU", o);
  auto c = Run(row);
  // In serial mode the row's Address becomes the device path; the modes that connect over TCP put
  // host and port there.
  EXPECT_EQ(row->Address, pty.A());
  EXPECT_TRUE(WaitValue("rtu", "h", Value(int64_t{103})));
  EXPECT_TRUE(WaitUntil([&] { return Num(Last("rtu", "f")) == 10.0; }, 5s));
  EXPECT_TRUE(WaitValue("rtu", "c", Value(true)));
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
  ASSERT_TRUE(c->SetValue(Req("rtu", "h", "4242")));
  // Confirmed by the collector's own later polls. The register read 103 before, so only a write
  // that arrived can produce this value.
  EXPECT_TRUE(WaitValue("rtu", "h", Value(int64_t{4242})));
  ASSERT_TRUE(c->SetValue(Req("rtu", "c", "0")));
  EXPECT_TRUE(WaitValue("rtu", "c", Value(false)));
}

TEST_F(CollectorPeerTest, RtuFramingOverTcp) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess server;
  std::string port = StartPeer(server, {kPython, kServer, "rtu-tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << server.Output();
  AddPoint({.device = "net", .id = "h", .addr = "40004"});
  AddPoint({.device = "net", .id = "ir", .addr = "30001"});
  auto o = Tcp(std::stoi(port));
  // This mode uses the same host and port fields as Modbus TCP but sends RTU frames, with a CRC
  // and without the TCP header, so the server must be started as rtu-tcp.
  o.LinkMode = "net";
  auto row = Row("Modbus RTU", o);
  auto c = Run(row);
  EXPECT_EQ(row->Address, "127.0.0.1:" + port);
  EXPECT_TRUE(WaitValue("net", "ir", Value(int64_t{1000})));
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
  ASSERT_TRUE(c->SetValue(Req("net", "h", "-2")));
  // A negative number goes out as its 16-bit two's complement, 0xFFFE, and has to come back
  // signed, not as 65534.
  EXPECT_TRUE(WaitValue("net", "h", Value(int64_t{-2})));
}

TEST_F(CollectorPeerTest, DtuModemThroughTheDtuServer) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  auto& server = dtu::Default();
  // Run keeps its thread until the server is shut down, so it gets one of its own. The port is
  // chosen inside that thread, so it may be read only after the wait below has seen it set.
  std::jthread serving([&] {
    dtu::Options opts;
    opts.enabled = true;
    opts.host = "127.0.0.1";
    opts.port = FreePort();
    (void)server.Run(opts);
  });
  ASSERT_TRUE(WaitUntil([&] { return server.Running() && server.Port() != 0; }, 5s));
  const std::string gateway = "127.0.0.1:" + std::to_string(server.Port());
  const std::string id = "CORVANE-MBC-0001";

  ChildProcess device;
  std::string dport = StartPeer(device, {kPython, kServer, "rtu-tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(dport.empty()) << device.Output();
  AddPoint({.device = "dtu", .id = "h", .addr = "40006"});
  ModbusChannel o;
  o.LinkMode = "dtu";
  o.DTUID = id;
  o.ReadTimeout = 1000;
  o.DeviceIdleTimeout = 1;
  auto c = Run(Row("Modbus RTU", o));

  // No modem yet: each attempt fails with "dtu not connected" and waits 3 s.
  ASSERT_TRUE(WaitLogged("dtu not connected"));
  EXPECT_TRUE(Logged("failed to connect to modbus slaver("));
  // One second lies well inside the 3 s wait, so exactly one attempt may have been logged;
  // retrying without a pause would show more.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountLogged("failed to connect to modbus slaver("), 1);

  const std::string modem = kSource + "/tests/sim/modbus_dtu_modem.py";
  auto first = std::make_unique<ChildProcess>();
  ASSERT_FALSE(StartPeer(*first, {kPython, modem, gateway, id, "127.0.0.1:" + dport, "1"}).empty()) << first->Output();
  EXPECT_TRUE(WaitValue("dtu", "h", Value(int64_t{105}), 0, 10s));

  // The modem drops its connection between two reads: link loss, then the next modem is used.
  first->Stop();
  ASSERT_TRUE(WaitLogged("connection disconnected"));
  EXPECT_TRUE(WaitValue("dtu", "h", Value(int64_t{105}), 0x8031, 3s));
  ChildProcess second;
  // The second modem registers under the same id, and that id is all the channel has to find it
  // by. No restart or change of options is needed, and the 15 s below leave room for the wait
  // after a link loss.
  ASSERT_FALSE(StartPeer(second, {kPython, modem, gateway, id, "127.0.0.1:" + dport, "0"}).empty());
  EXPECT_TRUE(WaitValue("dtu", "h", Value(int64_t{105}), 0, 15s)) << Console();
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
  ASSERT_TRUE(c->SetValue(Req("dtu", "h", "77")));
  EXPECT_TRUE(WaitValue("dtu", "h", Value(int64_t{77})));

  // At the end the modem's connection stays with the DTU server.
  StopTimed();
  // The channel only borrows the modem's connection: stopping the channel must not close it or
  // take it off the server. This has to be checked before the shutdown below.
  EXPECT_NE(server.GetConn(id), nullptr);
  // Needed before the end of the test: the jthread joins when it goes out of scope, and Run does
  // not look at its stop token.
  server.Shutdown();
}

TEST_F(CollectorPeerTest, LoraGateway) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess device;
  std::string dport = StartPeer(device, {kPython, kServer, "rtu-tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(dport.empty()) << device.Output();
  ChildProcess gateway;
  // The gateway is given its own id and then the id of one node. The first has to match LoraID in
  // the channel options, the second the part before the colon in the device addresses.
  std::string gport = StartPeer(gateway, {kPython, kSource + "/tests/sim/modbus_lora_gateway.py", "127.0.0.1", "0",
                                          "127.0.0.1:" + dport, "A1B2C3D4", "0A1B2C3D"});
  ASSERT_FALSE(gport.empty()) << gateway.Output();
  // The address has the form node:unit, so this is unit 1 behind node 0A1B2C3D.
  AddPoint({.device = "lora", .id = "h", .addr = "40002", .dev_addr = "0A1B2C3D:1"});
  AddPoint({.device = "lora", .id = "c", .type = "bool", .vt = "bool", .addr = "00004", .dev_addr = "0A1B2C3D:1"});
  AddPoint({.device = "nonode", .id = "h", .addr = "40002", .dev_addr = "1"});  // refused: no node
  auto o = Tcp(std::stoi(gport));
  o.LinkMode = "lora";
  o.LoraID = "A1B2C3D4";
  o.ReadTimeout = 2000;
  auto row = Row("Modbus RTU", o);
  auto c = Run(row);
  EXPECT_EQ(row->Address, "127.0.0.1:" + gport);
  EXPECT_TRUE(WaitValue("lora", "h", Value(int64_t{101})));
  EXPECT_TRUE(WaitValue("lora", "c", Value(true)));
  // A device without a node id is left out with this log line, and the channel still starts and
  // polls the others.
  EXPECT_TRUE(Logged("lora node id is required in device address: nonode"));
  ASSERT_TRUE(WaitUntil([&] { return c->IsConnected(); }, 5s));
  ASSERT_TRUE(c->SetValue(Req("lora", "h", "31337")));
  EXPECT_TRUE(WaitValue("lora", "h", Value(int64_t{31337})));
}
