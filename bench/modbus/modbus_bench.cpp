// Frame cost of a 125-register read (request built, reply verified and parsed, over TCP and RTU
// framing) and decoding of 100 float32 points from one reply.
#include <benchmark/benchmark.h>

#include <cstring>

#include <fmt/format.h>

#include "protocol/modbus/codec.h"
#include "protocol/modbus/packager.h"

using namespace corvane;
using namespace corvane::protocol::modbus;

namespace {

// Replies to each request with a prepared ADU; a TCP reply takes the request's transaction id.
class Replay : public Transporter {
 public:
  Replay(Bytes reply, bool tcp) : reply_(std::move(reply)), tcp_(tcp) {}
  void Abandon(Duration) override {}
  Result<> Close() override { return {}; }
  Result<> Connect() override { return {}; }
  bool IsConnected() override { return true; }
  Result<Bytes> Send(std::span<const uint8_t> request) override {
    if (tcp_) std::memcpy(reply_.data(), request.data(), 2);
    return reply_;
  }
  void SetTimeout(Duration) override {}

 private:
  Bytes reply_;
  bool tcp_;
};

Bytes Registers125() {
  Bytes pdu{3, 250};
  for (int i = 0; i < 250; ++i) pdu.push_back(static_cast<uint8_t>(i));
  return pdu;
}

void BM_Read125RegistersTcp(benchmark::State& state) {
  Bytes pdu = Registers125();
  Bytes reply{0, 0, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 1};
  reply.insert(reply.end(), pdu.begin(), pdu.end());
  auto packager = std::make_shared<tcpPackager>();
  packager->SetSlaveId(1);
  auto client = NewClient(packager, std::make_shared<Replay>(reply, true));
  for (auto _ : state) {
    auto r = client->ReadHoldingRegisters(0, 125);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("frames");
}
BENCHMARK(BM_Read125RegistersTcp);

void BM_Read125RegistersRtu(benchmark::State& state) {
  Bytes reply{1};
  Bytes pdu = Registers125();
  reply.insert(reply.end(), pdu.begin(), pdu.end());
  uint16_t crc = crc16(reply);
  reply.push_back(static_cast<uint8_t>(crc));
  reply.push_back(static_cast<uint8_t>(crc >> 8));
  auto packager = std::make_shared<rtuPackager>();
  packager->SetSlaveId(1);
  auto client = NewClient(packager, std::make_shared<Replay>(reply, false));
  for (auto _ : state) {
    auto r = client->ReadHoldingRegisters(0, 125);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("frames");
}
BENCHMARK(BM_Read125RegistersRtu);

// 100 float32 points at registers 0..99 (each two registers wide) of one 125-register reply,
// half of them with a byte order.
void BM_Decode100Float32Points(benchmark::State& state) {
  Bytes data(250);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i % 7);
  std::vector<std::string> ids(100);
  std::vector<PointInfo> infos(100);
  std::vector<ModbusPoint> points(100);
  for (int i = 0; i < 100; ++i) {
    ids[i] = fmt::format("p{}", i);
    infos[i] = PointInfo{"dev", ids[i], "float", "float32", false, false};
    points[i].FC = 3;
    points[i].Addr = static_cast<uint16_t>(i);
    points[i].RegLen = 2;
    points[i].ByteOrder = i % 2 ? "CDAB" : "";
  }
  FrameRange frame{3, 0, 124};
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto d = decodePointValueFromNumber(frame, infos[i], points[i], data);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel("points");
}
BENCHMARK(BM_Decode100Float32Points);

}  // namespace
