// The client: request data, limits checked before sending, and reply checks in order.
//
// | operation                  | code | limits                         | result                     |
// | ReadCoils / DiscreteInputs | 1, 2 | 1..2000                        | data after the byte count  |
// | Read Holding / Input regs  | 3, 4 | 1..125                         | data after the byte count  |
// | WriteSingleCoil            | 5    | 0xFF00 or 0x0000               | echoed value (2 bytes)     |
// | WriteSingleRegister        | 6    | -                              | echoed value (2 bytes)     |
// | WriteMultipleCoils         | 15   | 1..1968                        | echoed quantity (2 bytes)  |
// | WriteMultipleRegisters     | 16   | 1..123                         | echoed quantity (2 bytes)  |
// | MaskWriteRegister          | 22   | -                              | echoed masks (4 bytes)     |
// | ReadWriteMultipleRegisters | 23   | read 1..125, then write 1..121 | data after the byte count  |
// | ReadFIFOQueue              | 24   | -                              | data after 4 header bytes  |
#include <fmt/format.h>

#include "protocol/modbus/modbus.h"
#include "util/value.h"

namespace corvane::protocol::modbus {

// Codes outside the list give "unknown", so a device's own codes can still be reported. The views
// refer to string literals and stay valid.
std::string_view ExceptionName(uint8_t code) {
  switch (code) {
    case ExceptionCodeIllegalFunction: return "illegal function";
    case ExceptionCodeIllegalDataAddress: return "illegal data address";
    case ExceptionCodeIllegalDataValue: return "illegal data value";
    case ExceptionCodeServerDeviceFailure: return "server device failure";
    case ExceptionCodeAcknowledge: return "acknowledge";
    case ExceptionCodeServerDeviceBusy: return "server device busy";
    case ExceptionCodeMemoryParityError: return "memory parity error";
    case ExceptionCodeGatewayPathUnavailable: return "gateway path unavailable";
    case ExceptionCodeGatewayTargetDeviceFailedToRespond: return "gateway target device failed to respond";
    default: return "unknown";
  }
}

// Shows the function code as it stands in the reply, not the one that was requested.
std::string ModbusError::Text() const {
  return fmt::format("exception '{}' ({}), function '{}'", ExceptionCode, ExceptionName(ExceptionCode), FunctionCode);
}

// Packs both numbers into the error's arguments so that AsModbusError can rebuild them later. The
// error code and the two key names must stay the same in both functions.
Error ModbusError::ToError() const {
  Error e(Text());
  e.WithCode(std::string(kModbusErrorCode));
  e.WithArgs(Value(ValueMap{{"exceptionCode", Value(ExceptionCode)}, {"functionCode", Value(FunctionCode)}}));
  return e;
}

std::optional<ModbusError> AsModbusError(const Error& e) {
  // Walks from the outermost error down through its causes, so a Modbus exception is still found
  // after callers have wrapped it. The first complete match wins; one lacking either argument is
  // passed over.
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    if (c->Code() != kModbusErrorCode || !c->Args()) continue;
    const Value* fc = c->Args()->Find("functionCode");
    const Value* ec = c->Args()->Find("exceptionCode");
    if (!fc || !ec) continue;
    // An argument that does not convert to an unsigned number becomes 0 instead of ending the
    // search.
    return ModbusError{static_cast<uint8_t>(fc->ToUint64().value_or(0)), static_cast<uint8_t>(ec->ToUint64().value_or(0))};
  }
  return std::nullopt;
}

namespace {

// Modbus sends the high byte first: 0x1234 is appended as 12 34.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Does no bounds check; callers compare the data size before they read.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Runs before a request is built, so a bad quantity never reaches the transporter. Zero is refused
// as well.
Result<> Quantity(uint16_t quantity, uint16_t max) {
  if (quantity < 1 || quantity > max) return Failf("quantity '{}' must be between '{}' and '{}',", quantity, 1, max);
  return {};
}

// Byte count check of the reads: the first data byte counts the bytes after it.
Result<Bytes> CountedData(const Bytes& data) {
  // Needs at least one byte, or the subtraction would wrap around; send guarantees this by failing
  // on empty data. For 02 12 34 the length is 2, equal to the count, and 12 34 is returned.
  size_t length = data.size() - 1;
  if (length != data[0]) return Failf("response data size '{}' does not match count '{}'", length, data[0]);
  return Bytes(data.begin() + 1, data.end());
}

// Keeps no state between calls except the two shared collaborators. Each operation checks its
// arguments, builds the request data, passes it through send and then checks the reply's own
// layout. The returned bytes are copies, independent of the reply.
class client : public Client {
 public:
  client(std::shared_ptr<Packager> p, std::shared_ptr<Transporter> t) : packager_(std::move(p)), transporter_(std::move(t)) {}

  Result<Bytes> ReadCoils(uint16_t address, uint16_t quantity) override { return ReadBits(FuncCodeReadCoils, address, quantity); }
  Result<Bytes> ReadDiscreteInputs(uint16_t address, uint16_t quantity) override {
    return ReadBits(FuncCodeReadDiscreteInputs, address, quantity);
  }
  Result<Bytes> ReadHoldingRegisters(uint16_t address, uint16_t quantity) override {
    return ReadRegisters(FuncCodeReadHoldingRegisters, address, quantity);
  }
  Result<Bytes> ReadInputRegisters(uint16_t address, uint16_t quantity) override {
    return ReadRegisters(FuncCodeReadInputRegisters, address, quantity);
  }

  Result<Bytes> WriteSingleCoil(uint16_t address, uint16_t value) override {
    // The value is the raw 16-bit word of the protocol, so a caller holding a boolean must map it
    // first; 1 is refused.
    if (value != 0xFF00 && value != 0x0000) return Failf("state '{}' must be either 0xFF00 (ON) or 0x0000 (OFF)", value);
    return WriteEcho(FuncCodeWriteSingleCoil, address, value, "value");
  }
  Result<Bytes> WriteSingleRegister(uint16_t address, uint16_t value) override {
    return WriteEcho(FuncCodeWriteSingleRegister, address, value, "value");
  }
  Result<Bytes> WriteMultipleCoils(uint16_t address, uint16_t quantity, std::span<const uint8_t> values) override {
    // 1968 coils pack into 246 bytes, so the count byte in WriteMultiple can hold the length.
    if (auto q = Quantity(quantity, 1968); !q) return Fail(q.error());
    return WriteMultiple(FuncCodeWriteMultipleCoils, address, quantity, values);
  }
  Result<Bytes> WriteMultipleRegisters(uint16_t address, uint16_t quantity, std::span<const uint8_t> values) override {
    // 123 registers are also 246 bytes. The values must already be in wire order, two bytes per
    // register, since they are appended unchanged.
    if (auto q = Quantity(quantity, 123); !q) return Fail(q.error());
    return WriteMultiple(FuncCodeWriteMultipleRegisters, address, quantity, values);
  }

  Result<Bytes> MaskWriteRegister(uint16_t address, uint16_t and_mask, uint16_t or_mask) override {
    ProtocolDataUnit req{FuncCodeMaskWriteRegister, {}};
    Put16(req.Data, address);
    Put16(req.Data, and_mask);
    Put16(req.Data, or_mask);
    auto resp = send(req);
    if (!resp) return Fail(resp.error());
    const Bytes& d = resp->Data;
    // The reply repeats the whole request: address, AND mask and OR mask, two bytes each. The size
    // check has to come first because Get16 reads without bounds.
    if (d.size() != 6) return Failf("response data size '{}' does not match expected '{}'", d.size(), 6);
    if (Get16(d, 0) != address) return Failf("response address '{}' does not match request '{}'", Get16(d, 0), address);
    if (Get16(d, 2) != and_mask)
      return Failf("response AND-mask '{}' does not match request '{}'", Get16(d, 2), and_mask);
    if (Get16(d, 4) != or_mask) return Failf("response OR-mask '{}' does not match request '{}'", Get16(d, 4), or_mask);
    // Drops the address, which has just been confirmed, and returns the four mask bytes.
    return Bytes(d.begin() + 2, d.end());
  }

  Result<Bytes> ReadWriteMultipleRegisters(uint16_t read_address, uint16_t read_quantity, uint16_t write_address,
                                           uint16_t write_quantity, std::span<const uint8_t> values) override {
    if (read_quantity < 1 || read_quantity > 125)
      return Failf("quantity to read '{}' must be between '{}' and '{}',", read_quantity, 1, 125);
    if (write_quantity < 1 || write_quantity > 121)
      return Failf("quantity to write '{}' must be between '{}' and '{}',", write_quantity, 1, 121);
    ProtocolDataUnit req{FuncCodeReadWriteMultipleRegisters, {}};
    // The read block comes before the write block on the wire, then the byte count and the values.
    // Swapping the pairs would still form a well-shaped request, but for the wrong registers.
    Put16(req.Data, read_address);
    Put16(req.Data, read_quantity);
    Put16(req.Data, write_address);
    Put16(req.Data, write_quantity);
    // The count is taken from values, not from write_quantity, so callers must pass two bytes for
    // each register written. The limit of 121 registers makes that 242 bytes.
    req.Data.push_back(static_cast<uint8_t>(values.size()));
    req.Data.insert(req.Data.end(), values.begin(), values.end());
    auto resp = send(req);
    if (!resp) return Fail(resp.error());
    // The reply carries just the registers read; nothing in it echoes the written part.
    return CountedData(resp->Data);
  }

  Result<Bytes> ReadFIFOQueue(uint16_t address) override {
    ProtocolDataUnit req{FuncCodeReadFIFOQueue, {}};
    Put16(req.Data, address);
    auto resp = send(req);
    if (!resp) return Fail(resp.error());
    const Bytes& d = resp->Data;
    // Both 16-bit header fields are read below, so four bytes must be there even for an empty
    // queue.
    if (d.size() < 4) return Failf("response data size '{}' is less than expected '{}'", d.size(), 4);
    size_t count = Get16(d, 0);
    // The byte count leaves out its own two bytes but includes the two of the fifo count. With two
    // queued registers the data is 8 bytes, the count 6, and 4 bytes are returned.
    size_t length = d.size() - 2;
    if (length != count) return Failf("response data size '{}' does not match count '{}'", length, count);
    uint16_t fifo = Get16(d, 2);
    if (fifo > 31) return Failf("fifo count '{}' is greater than expected '{}'", fifo, 31);
    return Bytes(d.begin() + 4, d.end());
  }

 private:
  Result<Bytes> ReadBits(uint8_t fc, uint16_t address, uint16_t quantity) {
    // 2000 bits are 250 bytes, which still fits the single count byte of the reply.
    if (auto q = Quantity(quantity, 2000); !q) return Fail(q.error());
    return Read(fc, address, quantity);
  }
  Result<Bytes> ReadRegisters(uint8_t fc, uint16_t address, uint16_t quantity) {
    // 125 registers give 250 bytes, the same ceiling as for bits.
    if (auto q = Quantity(quantity, 125); !q) return Fail(q.error());
    return Read(fc, address, quantity);
  }
  // Shared by the four plain reads, which differ in function code and limit. Callers must have
  // checked the quantity already.
  Result<Bytes> Read(uint8_t fc, uint16_t address, uint16_t quantity) {
    ProtocolDataUnit req{fc, {}};
    Put16(req.Data, address);
    Put16(req.Data, quantity);
    auto resp = send(req);
    if (!resp) return Fail(resp.error());
    return CountedData(resp->Data);
  }

  // Codes 5 and 6: reply = address and value echo.
  Result<Bytes> WriteEcho(uint8_t fc, uint16_t address, uint16_t value, std::string_view what) {
    ProtocolDataUnit req{fc, {}};
    Put16(req.Data, address);
    Put16(req.Data, value);
    auto resp = send(req);
    if (!resp) return Fail(resp.error());
    // The echo has to match in both fields before the write counts as successful.
    return CheckEcho(resp->Data, address, value, what);
  }

  // Codes 15 and 16: address, quantity, count byte (low 8 bits of the values' length), values.
  Result<Bytes> WriteMultiple(uint8_t fc, uint16_t address, uint16_t quantity, std::span<const uint8_t> values) {
    ProtocolDataUnit req{fc, {}};
    Put16(req.Data, address);
    Put16(req.Data, quantity);
    req.Data.push_back(static_cast<uint8_t>(values.size()));
    req.Data.insert(req.Data.end(), values.begin(), values.end());
    auto resp = send(req);
    if (!resp) return Fail(resp.error());
    // These replies confirm how many items were written, not their contents.
    return CheckEcho(resp->Data, address, quantity, "quantity");
  }

  // Shared by the single and multiple writes; what only names the second field in the error text.
  // Returns that field as its two raw bytes, still high byte first.
  static Result<Bytes> CheckEcho(const Bytes& d, uint16_t address, uint16_t second, std::string_view what) {
    if (d.size() != 4) return Failf("response data size '{}' does not match expected '{}'", d.size(), 4);
    if (Get16(d, 0) != address) return Failf("response address '{}' does not match request '{}'", Get16(d, 0), address);
    if (Get16(d, 2) != second) return Failf("response {} '{}' does not match request '{}'", what, Get16(d, 2), second);
    return Bytes(d.begin() + 2, d.end());
  }

  // One request: encode, exchange, verify, decode, then the exception and empty-data checks.
  Result<ProtocolDataUnit> send(const ProtocolDataUnit& request) {
    auto adu = packager_->Encode(request);
    if (!adu) return Fail(adu.error());
    auto reply = transporter_->Send(*adu);
    if (!reply) return Fail(reply.error());
    // Verify compares the raw request and reply frames, so it must run before the decoded content
    // is used.
    if (auto v = packager_->Verify(*adu, *reply); !v) return Fail(v.error());
    auto response = packager_->Decode(*reply);
    if (!response) return Fail(response.error());
    // Any function code other than the requested one is treated as an exception reply, with the
    // exception code in the first data byte, or 0 if there is none. This comes before the
    // empty-data check so that an exception without data is still reported as a Modbus exception.
    if (response->FunctionCode != request.FunctionCode) {
      ModbusError me{response->FunctionCode, response->Data.empty() ? uint8_t{0} : response->Data[0]};
      return Fail(me.ToError());
    }
    // The readers rely on this: CountedData looks at the first byte without a check of its own.
    if (response->Data.empty()) return Fail(Error("response data is empty"));
    return response;
  }

  std::shared_ptr<Packager> packager_;
  std::shared_ptr<Transporter> transporter_;
};

}  // namespace

std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler) {
  // Both pointers share ownership of the same handler, which therefore lives at least as long as
  // the client.
  std::shared_ptr<Packager> p = handler;
  std::shared_ptr<Transporter> t = handler;
  return std::make_unique<client>(std::move(p), std::move(t));
}

// Takes framing and transport separately, so either can be replaced or shared with other clients.
std::unique_ptr<Client> NewClient(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter) {
  return std::make_unique<client>(std::move(packager), std::move(transporter));
}

}  // namespace corvane::protocol::modbus
