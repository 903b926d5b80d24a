// The Modbus master against real peers on loopback: pymodbus as a TCP server, as an RTU server on
// a socat pty pair, and with RTU framing over TCP; our DTU modem and LoRa gateway fixtures in
// front of it; mbpoll cross-checks register contents. Each test starts its own peers on free
// ports and stops them at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "net/fake_conn.h"
#include "support/process.h"
#include "net/tcp.h"
#include "protocol/modbus/codec.h"
#include "protocol/modbus/transport.h"

using namespace corvane;
using namespace corvane::protocol::modbus;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kSource = CORVANE_SOURCE_DIR;
const std::string kServer = kSource + "/tests/peers/modbus/mb_server.py";

bool HavePymodbus() {
  return corvane::testing::Executable(kPython) && std::filesystem::exists("/usr/lib/python3/dist-packages/pymodbus");
}

// Starts a peer and waits for its "READY <x>" line; returns x.
std::string StartPeer(ChildProcess& p, const std::vector<std::string>& argv) {
  if (!p.Start(argv)) return "";
  auto ready = p.WaitFor("READY", 15s);
  if (!ready) return "";
  return ready->empty() ? "ok" : ready->substr(1);
}

Bytes Regs(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// mbpoll's reading of holding registers (address -> value).
std::map<int, int> MbpollRead(const std::string& port, int slave, int reg, int count) {
  std::map<int, int> out;
  ChildProcess p;
  if (!p.Start({"/usr/bin/mbpoll", "-m", "tcp", "-a", std::to_string(slave), "-p", port, "-0", "-1", "-q", "-t", "4",
                "-r", std::to_string(reg), "-c", std::to_string(count), "127.0.0.1"}))
    return out;
  std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
  while (auto l = p.ReadLine(10s)) {
    std::smatch m;
    if (std::regex_search(*l, m, line)) out[std::stoi(m[1])] = std::stoi(m[2]);
  }
  return out;
}

bool MbpollWrite(const std::string& port, int reg, int value) {
  ChildProcess p;
  if (!p.Start({"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-p", port, "-0", "-1", "-q", "-t", "4", "-r",
                std::to_string(reg), "127.0.0.1", std::to_string(value)}))
    return false;
  bool written = false;
  while (auto l = p.ReadLine(10s)) written = written || l->find("Written 1 references") != std::string::npos;
  return written;
}

// The reads every link must get right from the preset data.
void CommonReads(Client& c) {
  auto r = c.ReadHoldingRegisters(0, 10);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  r = c.ReadCoils(0, 8);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Bytes{0x8d});  // 1,0,1,1,0,0,0,1 from bit 0
  r = c.ReadDiscreteInputs(0, 4);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Bytes{0x0a});
  r = c.ReadInputRegisters(5, 2);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({1005, 1006}));

  // A float32 decoded through the point codec.
  r = c.ReadHoldingRegisters(20, 2);
  ASSERT_TRUE(r) << r.error().What();
  PointSpec spec{"p", "40021", "float", "float32", "r", false};
  ModbusPoint mp;
  ASSERT_TRUE(parseAddress(spec, mp));
  PointInfo info{"d", "p", "float", "float32", false, false};
  auto v = decodeRegisterValue(info, mp, *r);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(10.0f));

  // A register outside the device's map: exception 2.
  r = c.ReadHoldingRegisters(150, 1);
  ASSERT_FALSE(r);
  auto me = AsModbusError(r.error());
  ASSERT_TRUE(me) << r.error().What();
  EXPECT_EQ(me->ExceptionCode, 2);
  EXPECT_EQ(me->FunctionCode, 0x83);
}

void CommonWrites(Client& c) {
  auto r = c.WriteSingleRegister(50, 4242);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({4242}));
  r = c.WriteMultipleRegisters(60, 2, Regs({0x4048, 0xf5c3}));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({2}));
  r = c.ReadHoldingRegisters(60, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Regs({0x4048, 0xf5c3}));

  r = c.WriteSingleCoil(10, 0xff00);
  ASSERT_TRUE(r) << r.error().What();
  r = c.WriteMultipleCoils(20, 10, Bytes{0xcd, 0x01});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({10}));
  r = c.ReadCoils(8, 24);
  ASSERT_TRUE(r);
  // coil 10 on (bit 2 of the first byte), coils 20..29 = cd 01 from bit 4 of the second byte.
  EXPECT_EQ(*r, (Bytes{0x04, 0xd0, 0x1c}));
}

}  // namespace

TEST(ModbusPeer, TcpAgainstPymodbusAndMbpoll) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess server;
  std::string port = StartPeer(server, {kPython, kServer, "tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << server.Output();

  auto h = NewTCPClientHandler("127.0.0.1:" + port);
  h->SetTimeout(2s);
  h->SetSlaveId(1);
  corvane::testing::Trace trace;
  h->SetLogger(trace.Logger());
  auto client = NewClient(h);
  CommonReads(*client);
  CommonWrites(*client);
  EXPECT_TRUE(trace.Has("send 00 01 00 00 00 06 01 03 00 00 00 0a"));

  // 22 and 23 on the device.
  auto r = client->WriteSingleRegister(70, 0x12);
  ASSERT_TRUE(r);
  r = client->MaskWriteRegister(70, 0xf2, 0x25);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({0xf2, 0x25}));
  r = client->ReadWriteMultipleRegisters(70, 1, 71, 1, Regs({777}));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({(0x12 & 0xf2) | (0x25 & ~0xf2)}));
  r = client->ReadFIFOQueue(0);  // the peer keeps no queue: an empty one
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->empty());

  // mbpoll reads what we wrote, and we read what mbpoll wrote.
  auto seen = MbpollRead(port, 1, 50, 1);
  EXPECT_EQ(seen[50], 4242);
  seen = MbpollRead(port, 1, 71, 1);
  EXPECT_EQ(seen[71], 777);
  ASSERT_TRUE(MbpollWrite(port, 80, 31337));
  r = client->ReadHoldingRegisters(80, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Regs({31337}));

  // Unit 9 does not exist: no answer, a network time-out; the link stays usable.
  h->SetTimeout(300ms);
  h->SetSlaveId(9);
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  h->SetSlaveId(2);
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({100}));

  // The server goes away: a network error that is not a time-out.
  server.Stop();
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsNetworkError(r.error()));
  EXPECT_FALSE(net::IsTimeout(r.error())) << r.error().What();
  EXPECT_TRUE(h->Close());
}

TEST(ModbusPeer, RtuOnAPtyPair) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  corvane::testing::PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not available";
  ChildProcess server;
  ASSERT_FALSE(StartPeer(server, {kPython, kServer, "serial", pty.B(), "19200"}).empty()) << server.Output();

  net::SerialConfig cfg;
  cfg.address = pty.A();
  cfg.baud_rate = 19200;
  cfg.data_bits = 8;
  cfg.stop_bits = 1;
  cfg.parity = "N";
  auto h = NewRTUClientHandler(cfg);
  EXPECT_EQ(h->Timeout(), 5s);
  EXPECT_EQ(h->IdleTimeout(), 60s);
  h->SetTimeout(1s);
  h->SetSlaveId(1);
  auto client = NewClient(h);
  CommonReads(*client);
  CommonWrites(*client);

  // An absent unit: nothing comes back, the serial time-out (not a network error).
  h->SetTimeout(200ms);
  h->SetSlaveId(9);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsSerialTimeout(r.error())) << r.error().What();
  EXPECT_FALSE(net::IsNetworkError(r.error()));
  h->Abandon(20ms);
  h->SetTimeout(1s);
  h->SetSlaveId(2);
  r = client->ReadHoldingRegisters(3, 2);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({103, 104}));
}

TEST(ModbusPeer, RtuFramingOverTcp) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess server;
  std::string port = StartPeer(server, {kPython, kServer, "rtu-tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << server.Output();
  auto h = NewTCPRTUClientHandler("127.0.0.1:" + port);
  h->SetTimeout(1s);
  h->SetSlaveId(1);
  auto client = NewClient(h);
  CommonReads(*client);
  CommonWrites(*client);
}

namespace {

// The gateway side of DTU links: modems connect, send a 16-byte ID and are registered under it;
// the newest connection of an ID wins.
class LoopbackDtuServer : public net::DTUConnector {
 public:
  LoopbackDtuServer() {
    listener_ = std::move(*net::TcpListener::Listen("127.0.0.1:0"));
    worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~LoopbackDtuServer() override {
    worker_.request_stop();
    listener_->Close();
    worker_.join();
  }
  std::string Address() const { return listener_->Address(); }
  std::shared_ptr<net::Conn> GetConn(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto it = conns_.find(std::string(id));
    return it == conns_.end() ? nullptr : it->second;
  }
  void Close(std::string_view id, const std::shared_ptr<net::Conn>& conn) override {
    std::lock_guard lk(mu_);
    auto it = conns_.find(std::string(id));
    if (it != conns_.end() && it->second == conn) {
      conns_.erase(it);
      (void)conn->Close();
    }
  }
  int Registered() const { return registered_; }

 private:
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto c = listener_->Accept(net::DeadlineAfter(50ms));
      if (!c) continue;
      uint8_t id[16];
      size_t n = 0;
      auto deadline = net::DeadlineAfter(5s);
      while (n < sizeof id) {
        auto r = (*c)->ReadSome(std::span(id + n, sizeof id - n), deadline);
        if (!r) break;
        n += *r;
      }
      if (n < sizeof id) {
        (void)(*c)->Close();
        continue;
      }
      std::shared_ptr<net::Conn> old;
      {
        std::lock_guard lk(mu_);
        auto& slot = conns_[std::string(reinterpret_cast<char*>(id), sizeof id)];
        old = std::exchange(slot, *c);
      }
      ++registered_;
      if (old) (void)old->Close();
    }
  }
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<net::Conn>> conns_;
  std::atomic<int> registered_{0};
  std::jthread worker_;
};

}  // namespace

TEST(ModbusPeer, DtuModemInFrontOfPymodbus) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess device;
  std::string port = StartPeer(device, {kPython, kServer, "rtu-tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << device.Output();
  auto server = std::make_shared<LoopbackDtuServer>();
  const std::string id = "CORVANE-DTU-0001";
  const std::string modem = kSource + "/tests/sim/modbus_dtu_modem.py";

  auto h = NewDTUClientHandler(id, server);
  h->SetTimeout(1s);
  h->SetSlaveId(1);
  auto client = NewClient(h);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu not connected");

  // A modem that sends two heartbeats before every reply.
  ChildProcess first;
  ASSERT_FALSE(StartPeer(first, {kPython, modem, server->Address(), id, "127.0.0.1:" + port, "2"}).empty())
      << first.Output();
  for (int i = 0; i < 200 && server->Registered() < 1; ++i) std::this_thread::sleep_for(10ms);
  CommonReads(*client);
  CommonWrites(*client);

  // The modem reconnects: the next exchange uses the new connection by itself.
  ChildProcess second;
  ASSERT_FALSE(StartPeer(second, {kPython, modem, server->Address(), id, "127.0.0.1:" + port, "0"}).empty())
      << second.Output();
  for (int i = 0; i < 200 && server->Registered() < 2; ++i) std::this_thread::sleep_for(10ms);
  r = client->ReadInputRegisters(0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, Regs({1000}));

  // Giving the link up closes the modem's connection at the server.
  ASSERT_TRUE(h->Close());
  EXPECT_EQ(server->GetConn(id), nullptr);
  r = client->ReadInputRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "dtu not connected");
}

TEST(ModbusPeer, LoraGatewayInFrontOfPymodbus) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus not installed";
  ChildProcess device;
  std::string port = StartPeer(device, {kPython, kServer, "rtu-tcp", "127.0.0.1", "0"});
  ASSERT_FALSE(port.empty()) << device.Output();
  ChildProcess gateway;
  std::string gw_port = StartPeer(gateway, {kPython, kSource + "/tests/sim/modbus_lora_gateway.py", "127.0.0.1", "0",
                                            "127.0.0.1:" + port, "A1B2C3D4", "0A1B2C3D"});
  ASSERT_FALSE(gw_port.empty()) << gateway.Output();

  auto h = NewLoraClientHandler("127.0.0.1:" + gw_port, "A1B2C3D4");
  EXPECT_EQ(h->Timeout(), 10s);
  h->SetTimeout(2s);
  h->SetSlaveId(1);
  // The node ID comes from the device address "0A1B2C3D:1".
  auto dev = parseDeviceAddress("0A1B2C3D:1", "dev1", true);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(h->SetNodeID(dev->NodeID));
  auto client = NewClient(h);
  CommonReads(*client);
  CommonWrites(*client);

  // An absent unit: the gateway reports an empty reply, which Verify refuses.
  h->SetSlaveId(9);
  auto r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response length '0' does not meet minimum '4'");

  // Another node: the gateway drops the frame and the exchange times out.
  h->SetSlaveId(1);
  ASSERT_TRUE(h->SetNodeID("0A1B2C3E"));
  h->SetTimeout(300ms);
  r = client->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
}
