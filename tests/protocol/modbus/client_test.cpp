// Client and packagers on bytes: golden frames of every function code over TCP and RTU, every reply
// check with its exact text, exception replies, limits that send nothing.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/modbus/modbus.h"
#include "protocol/modbus/packager.h"

using namespace corvane;
using namespace corvane::protocol::modbus;

namespace {

// Turns hex text into bytes, skipping spaces, so "8e 92" gives 0x8e and 0x92. Each byte needs both
// its digits, and text that is not hexadecimal makes std::stoi throw. Empty text gives no bytes.
Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Answers each request with a scripted reply and records what was sent.
class ScriptTransporter : public Transporter {
 public:
  // Must be set before the first Send, since calling an empty std::function throws. It returns the
  // whole frame, header or CRC included, because the client hands it on to the packager.
  std::function<Bytes(std::span<const uint8_t>)> reply;
  // Holds copies in sending order; the span given to Send need not outlive the call. An empty list
  // is how the limit tests prove that nothing went out.
  std::vector<Bytes> sent;
  void Abandon(Duration) override {}
  Result<> Close() override { return {}; }
  Result<> Connect() override { return {}; }
  bool IsConnected() override { return true; }
  // Records the request before producing the reply and checks neither of them, so every error a
  // test sees comes from the client or its packager.
  Result<Bytes> Send(std::span<const uint8_t> request) override {
    sent.emplace_back(request.begin(), request.end());
    return reply(request);
  }
  void SetTimeout(Duration) override {}
};

// TCP reply ADU for a PDU, echoing the request's header fields.
Bytes TcpReply(std::span<const uint8_t> request, const Bytes& pdu) {
  // The first seven bytes are the header: transaction id, protocol id, length and unit id, the
  // first three of two bytes each. Copying them lets the reply pass Verify whatever id the
  // packager chose; the request must be at least that long.
  Bytes adu(request.begin(), request.begin() + 7);
  // The length counts the unit id as well as the PDU, high byte first: an 8-byte PDU gives 00 09.
  adu[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
  adu[5] = static_cast<uint8_t>(pdu.size() + 1);
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  return adu;
}

// The RTU frame has the same shape in both directions, so some tests also use this to build the
// request they expect.
Bytes RtuReply(uint8_t slave, const Bytes& pdu) {
  Bytes adu{slave};
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  // Taken before the CRC bytes are appended, so it covers the slave id and the PDU alone.
  uint16_t c = crc16(adu);
  // The CRC goes out low byte first, unlike the other two-byte fields of Modbus.
  adu.push_back(static_cast<uint8_t>(c));
  adu.push_back(static_cast<uint8_t>(c >> 8));
  return adu;
}

using Call = std::function<Result<Bytes>(Client&)>;

struct Golden {
  const char* name;
  Call call;
  const char* rtu_request;   // slave 0x11, CRC computed independently
  const char* rtu_response;
  // What the caller gets once the checks pass: reads lose their count byte, and writes lose the
  // echoed address. The mask write keeps both masks, and the FIFO read loses its byte count and
  // its register count.
  const char* result;
};

// GoldenTcp depends on the order and the number of rows: it takes the row at index 2 as the
// holding register read and expects transaction id 12 after these eleven calls. Bits are packed
// eight to a byte, so the 0x13 (19) coils of the first row come back in 3 bytes.
const Golden kGolden[] = {
    {"ReadCoils", [](Client& c) { return c.ReadCoils(0x13, 0x13); }, "11 01 00 13 00 13 8e 92",
     "11 01 03 cd 6b 05 40 12", "cd 6b 05"},
    {"ReadDiscreteInputs", [](Client& c) { return c.ReadDiscreteInputs(0xc4, 0x16); }, "11 02 00 c4 00 16 ba a9",
     "11 02 03 ac db 35 20 18", "ac db 35"},
    {"ReadHoldingRegisters", [](Client& c) { return c.ReadHoldingRegisters(0x6b, 3); }, "11 03 00 6b 00 03 76 87",
     "11 03 06 02 2b 00 00 00 64 c8 ba", "02 2b 00 00 00 64"},
    {"ReadInputRegisters", [](Client& c) { return c.ReadInputRegisters(8, 1); }, "11 04 00 08 00 01 b2 98",
     "11 04 02 00 0a f8 f4", "00 0a"},
    {"WriteSingleCoil", [](Client& c) { return c.WriteSingleCoil(0xac, 0xff00); }, "11 05 00 ac ff 00 4e 8b",
     "11 05 00 ac ff 00 4e 8b", "ff 00"},
    {"WriteSingleRegister", [](Client& c) { return c.WriteSingleRegister(1, 3); }, "11 06 00 01 00 03 9a 9b",
     "11 06 00 01 00 03 9a 9b", "00 03"},
    {"WriteMultipleCoils", [](Client& c) { return c.WriteMultipleCoils(0x13, 10, H("cd 01")); },
     "11 0f 00 13 00 0a 02 cd 01 bf 0b", "11 0f 00 13 00 0a 26 99", "00 0a"},
    {"WriteMultipleRegisters", [](Client& c) { return c.WriteMultipleRegisters(1, 2, H("00 0a 01 02")); },
     "11 10 00 01 00 02 04 00 0a 01 02 c6 f0", "11 10 00 01 00 02 12 98", "00 02"},
    {"MaskWriteRegister", [](Client& c) { return c.MaskWriteRegister(4, 0xf2, 0x25); },
     "11 16 00 04 00 f2 00 25 66 e2", "11 16 00 04 00 f2 00 25 66 e2", "00 f2 00 25"},
    {"ReadWriteMultipleRegisters",
     [](Client& c) { return c.ReadWriteMultipleRegisters(3, 6, 0x0e, 3, H("00 ff 00 ff 00 ff")); },
     "11 17 00 03 00 06 00 0e 00 03 06 00 ff 00 ff 00 ff 4b 54",
     "11 17 0c 00 fe 0a cd 00 01 00 03 00 0d 00 ff 0d 75", "00 fe 0a cd 00 01 00 03 00 0d 00 ff"},
    {"ReadFIFOQueue", [](Client& c) { return c.ReadFIFOQueue(0x04de); }, "11 18 04 de 07 87",
     "11 18 00 06 00 02 01 b8 12 84 18 8d", "01 b8 12 84"},
};

}  // namespace

TEST(ModbusFrames, GoldenRtu) {
  for (const auto& g : kGolden) {
    // A fresh packager and transporter for each row keep the count of sent frames at one.
    auto p = std::make_shared<rtuPackager>();
    p->SetSlaveId(0x11);
    auto t = std::make_shared<ScriptTransporter>();
    t->reply = [&](auto) { return H(g.rtu_response); };
    auto client = NewClient(p, t);
    auto r = g.call(*client);
    ASSERT_TRUE(r) << g.name << ": " << r.error().What();
    ASSERT_EQ(t->sent.size(), 1u) << g.name;
    EXPECT_EQ(t->sent[0], H(g.rtu_request)) << g.name;
    EXPECT_EQ(*r, H(g.result)) << g.name;
  }
}

TEST(ModbusFrames, GoldenTcp) {
  // One packager serves all rows here, because the transaction id has to run on from call to call.
  auto p = std::make_shared<tcpPackager>();
  p->SetSlaveId(0x11);
  auto t = std::make_shared<ScriptTransporter>();
  // The reply function reads the row through this pointer, so it has to be set before each call.
  const Golden* current = nullptr;
  t->reply = [&](std::span<const uint8_t> req) {
    Bytes rtu = H(current->rtu_response);
    // The RTU bytes serve for TCP too: dropping the slave id in front and the two CRC bytes at the
    // end leaves the PDU, which gets the TCP header instead.
    return TcpReply(req, Bytes(rtu.begin() + 1, rtu.end() - 2));
  };
  auto client = NewClient(p, t);
  // Follows the packager's own counter, which gives 1 to the first request; hence the increment
  // before the expected frame is built.
  uint16_t id = 0;
  for (const auto& g : kGolden) {
    current = &g;
    auto r = g.call(*client);
    ASSERT_TRUE(r) << g.name << ": " << r.error().What();
    ++id;
    Bytes rtu = H(g.rtu_request);
    Bytes pdu(rtu.begin() + 1, rtu.end() - 2);
    Bytes want{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 0x11};
    want.insert(want.end(), pdu.begin(), pdu.end());
    EXPECT_EQ(t->sent.back(), want) << g.name;
    EXPECT_EQ(*r, H(g.result)) << g.name;
  }
  // Spelled out once: transaction id 12, length 6, unit 0x11, read 3 registers at 0x6b.
  current = &kGolden[2];
  ASSERT_TRUE(kGolden[2].call(*client));
  EXPECT_EQ(t->sent.back(), H("00 0c 00 00 00 06 11 03 00 6b 00 03"));
}

TEST(ModbusFrames, TransactionIdsWrapAfter65535) {
  tcpPackager p;
  auto id = [&] {
    auto adu = p.Encode({3, H("00 00 00 01")});
    return static_cast<uint16_t>((*adu)[0] << 8 | (*adu)[1]);
  };
  EXPECT_EQ(id(), 1);
  EXPECT_EQ(id(), 2);
  // Uses up ids 3 to 65535 without looking at them, so that the next request is the one that
  // wraps. Zero is not skipped.
  for (int i = 3; i <= 65535; ++i) (void)p.Encode({3, {}});
  EXPECT_EQ(id(), 0);  // the 65536th request
  EXPECT_EQ(id(), 1);
}

TEST(ModbusFrames, TcpVerifyAndDecode) {
  tcpPackager p;
  Bytes req = H("00 01 00 00 00 06 01 03 00 00 00 01");
  struct Case { const char* response; const char* error; };
  // Each of the first three rows changes one header field of a matching reply: transaction id,
  // protocol id or unit id. The last is shorter than the header itself.
  const Case verify[] = {
      {"00 02 00 00 00 05 01 03 02 00 07", "response transaction id '2' does not match request '1'"},
      {"00 01 00 01 00 05 01 03 02 00 07", "response protocol id '1' does not match request '0'"},
      {"00 01 00 00 00 05 02 03 02 00 07", "response unit id '2' does not match request '1'"},
      {"00 01 00", "response length '3' does not meet minimum '7'"},
  };
  for (const auto& c : verify) {
    auto r = p.Verify(req, H(c.response));
    ASSERT_FALSE(r) << c.response;
    EXPECT_EQ(r.error().What(), c.error);
  }
  EXPECT_TRUE(p.Verify(req, H("00 01 00 00 00 05 01 03 02 00 07")));

  // Decode subtracts the unit id from the length field and compares the rest with the bytes after
  // the header: 6 becomes 5, but 03 02 00 07 are only 4. A length of 0 wraps to 65535 in 16 bits.
  // In the third row both sides are 0, yet it is refused because a PDU needs a function code.
  const Case decode[] = {
      {"00 01 00 00 00 06 01 03 02 00 07", "length in response '5' does not match pdu data length '4'"},
      {"00 01 00 00 00 00 01 03", "length in response '65535' does not match pdu data length '1'"},
      {"00 01 00 00 00 01 01", "length in response '0' does not match pdu data length '0'"},
      {"00 01 00 00 00", "response length '5' does not meet minimum '7'"},
  };
  for (const auto& c : decode) {
    auto r = p.Decode(H(c.response));
    ASSERT_FALSE(r) << c.response;
    EXPECT_EQ(r.error().What(), c.error);
  }
  auto pdu = p.Decode(H("00 01 00 00 00 05 01 03 02 00 07"));
  ASSERT_TRUE(pdu);
  // Only the function code is split off; the count byte 02 stays in the data for the client to
  // check.
  EXPECT_EQ(*pdu, (ProtocolDataUnit{3, H("02 00 07")}));
}

TEST(ModbusFrames, RtuLimitsVerifyAndCrc) {
  rtuPackager p;
  p.SetSlaveId(1);
  EXPECT_EQ(*p.Encode({3, H("00 00 00 0a")}), H("01 03 00 00 00 0a c5 cd"));
  // Slave id, function code and CRC add 4 bytes to the data: 253 make 257, one over the limit, and
  // the 252 below make exactly 256.
  auto big = p.Encode({16, Bytes(253, 0)});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "length of data '257' must not be bigger than '256'");
  auto max = p.Encode({16, Bytes(252, 0)});
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 256u);

  Bytes req = H("01 03 00 00 00 0a c5 cd");
  auto r = p.Verify(req, H("01 03 00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response length '3' does not meet minimum '4'");
  // These CRC bytes belong to the frame of slave 1, decoded further down, so they do not fit slave
  // 2. The error still names the slave id, since Verify leaves the CRC to Decode.
  r = p.Verify(req, H("02 83 02 c0 f1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response slave id '2' does not match request '1'");

  auto d = p.Decode(H("01 03 02 00 07 00 00"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "response crc '0000' does not match expected '" +
                                  fmt::format("{:04x}", crc16(H("01 03 02 00 07"))) + "'");
  auto e = p.Decode(H("01 83 02 c0 f1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ProtocolDataUnit{0x83, H("02")}));
  EXPECT_FALSE(p.Decode(H("01 03 00")));
}

TEST(ModbusClient, ReplyChecks) {
  struct Case {
    Call call;
    const char* reply_pdu;
    const char* error;
  };
  // Reads compare the count byte with the bytes that follow, not with the quantity asked for: 8
  // coils need one byte and one came, but the count said 2. Write replies are checked for size,
  // then the echoed address, then the value. For the FIFO, the byte count includes the two-byte
  // register count: 00 07 announces 7 and only 6 follow. Its last row has a matching byte count
  // and fails because 0x20 registers exceed 31.
  const Case cases[] = {
      {[](Client& c) { return c.ReadHoldingRegisters(0, 3); }, "03 06 02 2b 00 00", "response data size '4' does not match count '6'"},
      {[](Client& c) { return c.ReadCoils(0, 8); }, "01 02 ff", "response data size '1' does not match count '2'"},
      {[](Client& c) { return c.ReadHoldingRegisters(0, 3); }, "03", "response data is empty"},
      {[](Client& c) { return c.ReadWriteMultipleRegisters(0, 1, 0, 1, H("00 01")); }, "17 03 00 01",
       "response data size '2' does not match count '3'"},
      {[](Client& c) { return c.WriteSingleCoil(0xac, 0xff00); }, "05 00 ac ff", "response data size '3' does not match expected '4'"},
      {[](Client& c) { return c.WriteSingleCoil(0xac, 0xff00); }, "05 00 ad ff 00", "response address '173' does not match request '172'"},
      {[](Client& c) { return c.WriteSingleCoil(0xac, 0xff00); }, "05 00 ac 00 00", "response value '0' does not match request '65280'"},
      {[](Client& c) { return c.WriteSingleRegister(1, 3); }, "06 00 01 00 04", "response value '4' does not match request '3'"},
      {[](Client& c) { return c.WriteMultipleCoils(0x13, 10, H("cd 01")); }, "0f 00 13 00 0b",
       "response quantity '11' does not match request '10'"},
      {[](Client& c) { return c.WriteMultipleRegisters(1, 2, H("00 0a 01 02")); }, "10 00 02 00 02",
       "response address '2' does not match request '1'"},
      {[](Client& c) { return c.WriteMultipleRegisters(1, 2, H("00 0a 01 02")); }, "10 00 01 00 02 00",
       "response data size '5' does not match expected '4'"},
      {[](Client& c) { return c.MaskWriteRegister(4, 0xf2, 0x25); }, "16 00 04 00 f2 00", "response data size '5' does not match expected '6'"},
      {[](Client& c) { return c.MaskWriteRegister(4, 0xf2, 0x25); }, "16 00 04 00 f3 00 25",
       "response AND-mask '243' does not match request '242'"},
      {[](Client& c) { return c.MaskWriteRegister(4, 0xf2, 0x25); }, "16 00 04 00 f2 00 26",
       "response OR-mask '38' does not match request '37'"},
      {[](Client& c) { return c.ReadFIFOQueue(1); }, "18 00 02 00", "response data size '3' is less than expected '4'"},
      {[](Client& c) { return c.ReadFIFOQueue(1); }, "18 00 07 00 02 01 b8 12 84", "response data size '6' does not match count '7'"},
      {[](Client& c) { return c.ReadFIFOQueue(1); }, "18 00 02 00 20", "fifo count '32' is greater than expected '31'"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<rtuPackager>();
    p->SetSlaveId(1);
    auto t = std::make_shared<ScriptTransporter>();
    // The right slave id and a correct CRC take the reply past the packager, so the error comes
    // from the client's own checks.
    t->reply = [&](auto) { return RtuReply(1, H(c.reply_pdu)); };
    auto client = NewClient(p, t);
    auto r = c.call(*client);
    ASSERT_FALSE(r) << c.reply_pdu;
    EXPECT_EQ(r.error().What(), c.error);
    // A malformed reply must stay distinguishable from an exception the device sent.
    EXPECT_FALSE(AsModbusError(r.error()));
  }
}

TEST(ModbusClient, FifoWithTwoRegistersIsAccepted) {
  auto p = std::make_shared<tcpPackager>();
  auto t = std::make_shared<ScriptTransporter>();
  // Byte count 6 is the register count (2 bytes) plus two registers (4 bytes); only the registers
  // are returned.
  t->reply = [](auto req) { return TcpReply(req, H("18 00 06 00 02 01 b8 12 84")); };
  auto r = NewClient(p, t)->ReadFIFOQueue(0x4de);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, H("01 b8 12 84"));
}

TEST(ModbusClient, ExceptionReplies) {
  // Indexed by exception code, so entry 0 only fills the place in this loop. Codes 7, 9 and 12
  // have no name and must read "unknown".
  const char* names[] = {"unknown", "illegal function", "illegal data address", "illegal data value",
                         "server device failure", "acknowledge", "server device busy", "unknown",
                         "memory parity error", "unknown", "gateway path unavailable",
                         "gateway target device failed to respond", "unknown"};
  for (int code = 1; code <= 12; ++code) {
    auto p = std::make_shared<rtuPackager>();
    p->SetSlaveId(1);
    auto t = std::make_shared<ScriptTransporter>();
    // An exception repeats the request's function code with the top bit set: 0x03 becomes 0x83,
    // the 131 in the text.
    t->reply = [&](auto) { return RtuReply(1, Bytes{0x83, static_cast<uint8_t>(code)}); };
    auto r = NewClient(p, t)->ReadHoldingRegisters(0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), fmt::format("exception '{}' ({}), function '131'", code, names[code]));
    // The codes must also be available as numbers, so that callers need not parse the text.
    auto me = AsModbusError(r.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->FunctionCode, 0x83);
    EXPECT_EQ(me->ExceptionCode, code);
  }
  EXPECT_EQ(ModbusError({0x83, 2}).Text(), "exception '2' (illegal data address), function '131'");
  // An exception reply without a data byte: exception code 0. Over TCP too.
  auto p = std::make_shared<tcpPackager>();
  auto t = std::make_shared<ScriptTransporter>();
  t->reply = [](auto req) { return TcpReply(req, H("81")); };
  auto r = NewClient(p, t)->ReadCoils(0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "exception '0' (unknown), function '129'");
  // A reply with another function code counts as an exception reply of that code.
  auto rp = std::make_shared<rtuPackager>();
  rp->SetSlaveId(1);
  auto rt = std::make_shared<ScriptTransporter>();
  // Function 4 answers a request for function 3. The first data byte, here the count 02 of a
  // normal reply, is then read as the exception code, which gives "illegal data address".
  rt->reply = [](auto) { return RtuReply(1, H("04 02 00 0a")); };
  auto wrong = NewClient(rp, rt)->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "exception '2' (illegal data address), function '4'");
  // The kind survives wrapping.
  Error wrapped("read data", r.error());
  EXPECT_TRUE(AsModbusError(wrapped));
}

TEST(ModbusClient, LimitsFailBeforeSending) {
  struct Case { Call call; const char* error; };
  // Rows sit just outside a limit, at 0 or one above the maximum. In the row with 125 to read and
  // 122 to write the read quantity is still allowed, so the write limit is what fails. Several
  // writes pass no values at all, which shows that the quantity is checked first.
  const Case cases[] = {
      {[](Client& c) { return c.ReadCoils(0, 0); }, "quantity '0' must be between '1' and '2000',"},
      {[](Client& c) { return c.ReadCoils(0, 2001); }, "quantity '2001' must be between '1' and '2000',"},
      {[](Client& c) { return c.ReadDiscreteInputs(0, 2001); }, "quantity '2001' must be between '1' and '2000',"},
      {[](Client& c) { return c.ReadHoldingRegisters(0, 126); }, "quantity '126' must be between '1' and '125',"},
      {[](Client& c) { return c.ReadInputRegisters(0, 0); }, "quantity '0' must be between '1' and '125',"},
      {[](Client& c) { return c.WriteMultipleCoils(0, 1969, {}); }, "quantity '1969' must be between '1' and '1968',"},
      {[](Client& c) { return c.WriteMultipleRegisters(0, 124, {}); }, "quantity '124' must be between '1' and '123',"},
      {[](Client& c) { return c.ReadWriteMultipleRegisters(0, 126, 0, 1, {}); },
       "quantity to read '126' must be between '1' and '125',"},
      {[](Client& c) { return c.ReadWriteMultipleRegisters(0, 125, 0, 122, {}); },
       "quantity to write '122' must be between '1' and '121',"},
      {[](Client& c) { return c.WriteSingleCoil(0, 1); }, "state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<ScriptTransporter>();
    // A request that slipped through would get an empty reply and another error text, besides
    // showing up in the sent list.
    t->reply = [](auto) { return Bytes{}; };
    auto r = c.call(*NewClient(std::make_shared<rtuPackager>(), t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_TRUE(t->sent.empty());
  }
  // 0x0000 is a valid coil state, sent unchanged.
  auto p = std::make_shared<rtuPackager>();
  p->SetSlaveId(1);
  auto t = std::make_shared<ScriptTransporter>();
  t->reply = [](auto) { return RtuReply(1, H("05 00 00 00 00")); };
  EXPECT_TRUE(NewClient(p, t)->WriteSingleCoil(0, 0));
  // The reply to a single coil write echoes the request, so the same helper call describes both
  // frames.
  EXPECT_EQ(t->sent[0], RtuReply(1, H("05 00 00 00 00")));
}

TEST(ModbusClient, CountByteIsTheValuesLength) {
  // The count byte is the length of the values passed, not derived from the quantity.
  auto p = std::make_shared<rtuPackager>();
  p->SetSlaveId(1);
  auto t = std::make_shared<ScriptTransporter>();
  t->reply = [](auto) { return RtuReply(1, H("10 00 00 00 05")); };
  EXPECT_TRUE(NewClient(p, t)->WriteMultipleRegisters(0, 5, H("00 01 00 02")));
  // Two registers' worth of values give the count byte 04 while the quantity stays 5, where five
  // full registers would take 10 bytes. The call succeeds because the reply echoes address 0 and
  // quantity 5.
  EXPECT_EQ(t->sent[0], RtuReply(1, H("10 00 00 00 05 04 00 01 00 02")));
}
