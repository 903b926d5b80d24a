// Fuzz entry for reply parsing: the input is taken as a reply ADU (TCP and RTU, for every
// operation), as register and coil data for the decoders, and as address text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/modbus/address.h"
#include "protocol/modbus/codec.h"
#include "protocol/modbus/modbus.h"
#include "protocol/modbus/packager.h"
#include "protocol/modbus/transport.h"

using namespace corvane;
using namespace corvane::protocol::modbus;

namespace {

class Replay : public Transporter {
 public:
  explicit Replay(std::span<const uint8_t> reply) : reply_(reply.begin(), reply.end()) {}
  void Abandon(Duration) override {}
  Result<> Close() override { return {}; }
  Result<> Connect() override { return {}; }
  bool IsConnected() override { return true; }
  Result<Bytes> Send(std::span<const uint8_t>) override { return reply_; }
  void SetTimeout(Duration) override {}

 private:
  Bytes reply_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Operation i of the eleven.
void Operation(Client& c, int i) {
  const uint8_t values[] = {0x00, 0x01, 0x00, 0x02};
  switch (i) {
    case 0: (void)c.ReadCoils(0, 16); break;
    case 1: (void)c.ReadDiscreteInputs(1, 9); break;
    case 2: (void)c.ReadHoldingRegisters(0, 2); break;
    case 3: (void)c.ReadInputRegisters(2, 1); break;
    case 4: (void)c.WriteSingleCoil(3, 0xFF00); break;
    case 5: (void)c.WriteSingleRegister(4, 7); break;
    case 6: (void)c.WriteMultipleCoils(5, 10, std::span(values, 2)); break;
    case 7: (void)c.WriteMultipleRegisters(6, 2, values); break;
    case 8: (void)c.MaskWriteRegister(7, 0xF2, 0x25); break;
    case 9: (void)c.ReadWriteMultipleRegisters(8, 2, 9, 2, values); break;
    default:
      if (auto fifo = c.ReadFIFOQueue(10)) Check(fifo->size() <= 252);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  tcpPackager tcp;
  rtuPackager rtu;
  Bytes tcp_req = *tcp.Encode({3, {0, 0, 0, 1}});
  Bytes rtu_req = *rtu.Encode({3, {0, 0, 0, 1}});
  (void)tcp.Verify(tcp_req, in);
  (void)rtu.Verify(rtu_req, in);
  if (auto pdu = tcp.Decode(in)) Check(pdu->Data.size() + 8 == size);
  if (auto pdu = rtu.Decode(in)) Check(pdu->Data.size() + 4 == size && crc16(in.first(size - 2)) == (in[size - 1] << 8 | in[size - 2]));
  (void)calculateResponseLength(in);

  // The input as the reply to every operation; a TCP reply gets the request's transaction id so
  // that the checks after Verify are reached too.
  auto rtu_client = NewClient(std::make_shared<rtuPackager>(), std::make_shared<Replay>(in));
  for (int i = 0; i < 11; ++i) Operation(*rtu_client, i);
  Bytes tcp_reply(in.begin(), in.end());
  if (tcp_reply.size() >= 7) {
    tcp_reply[0] = 0;
    tcp_reply[1] = 1;
    tcp_reply[2] = tcp_reply[3] = tcp_reply[6] = 0;
  }
  auto tcp_packager = std::make_shared<tcpPackager>();
  auto tcp_client = NewClient(tcp_packager, std::make_shared<Replay>(tcp_reply));
  for (int i = 0; i < 11; ++i) {
    tcp_packager->transactionId = 0;  // every request carries id 1, as the reply does
    Operation(*tcp_client, i);
  }

  // Register and coil data for the decoders.
  static const char* kTypes[][2] = {{"int", "int16"},   {"int", "uint32"},  {"int", "int64"},  {"float", "float32"},
                                    {"double", "float64"}, {"int", "bcd16"}, {"int", "bcd32"},  {"int", "bcd"},
                                    {"int", "M10000"},  {"string", "ascii"}, {"string", "wchar"}, {"string", "wstring"},
                                    {"bool", "bool"},   {"int", "int8"},     {"int", "uint8"}};
  static const char* kOrders[] = {"", "X", "Z", "XZ", "BA", "CDAB", "DCBA", "HGFEDCBA"};
  FrameRange frame{3, 0, 124};
  for (auto& t : kTypes) {
    {
      bool array = size > 6 && (data[6] & 1);
      PointInfo info{"d", "p", t[0], t[1], false, array};
      ModbusPoint mp;
      mp.FC = 3;
      mp.Addr = size > 0 ? data[0] % 8 : 0;
      mp.RegLen = size > 1 ? data[1] % 70 : 1;
      mp.ArraySize = size > 2 ? data[2] % 130 : 1;
      mp.BitOffset = size > 3 ? data[3] % 16 : 0;
      mp.StrOrder = size > 4 && (data[4] & 1) ? "L" : "H";
      mp.ByteOrder = kOrders[size > 5 ? data[5] % 8 : 0];
      // Decoded elements stay inside their list; a state list is as long as the array.
      auto d = decodePointValueFromNumber(frame, info, mp, in);
      for (const auto& item : d.items) Check(item.first < d.count);
      mp.FC = 1;
      auto states = decodeStatePoint({1, 0, 1999}, info, mp, in);
      if (states.shape == Decoded::Shape::States) Check(states.value.AsList().size() == static_cast<size_t>(mp.ArraySize));
    }
  }

  // The input as address text.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PointSpec spec{"p", std::string(text), size % 2 ? "string" : "bool", "wstring", "rw", size % 3 == 0};
  ModbusPoint mp;
  if (parseAddress(spec, mp)) Check(mp.FC >= 1 && mp.FC <= 6 && mp.RegLen >= 0);
  (void)parseDeviceAddress(text, "d", size % 2 == 0);
  return 0;
}
