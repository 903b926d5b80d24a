// Points and a recording Modbus client for the collector's unit tests.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "driver/measure_point.h"
#include "driver/modbus/point.h"
#include "driver/modbus/writes.h"
#include "protocol/modbus/modbus.h"

namespace corvane::driver::modbus::testing {

// The defaults describe an int16 on slave 1, read and written, polled every second, so a test
// names only what differs. Callers use designated initializers, which must follow the declaration
// order: moving a member or adding a constructor breaks them.
struct PointDef {
  std::string id;
  std::string type = "int";
  std::string vt = "int16";
  std::string addr;
  std::string dev_addr = "1";
  int64_t interval = 1000;
  std::string access = "rw";
  bool is_array = false;
  bool is_virtual = false;
  double base = 0, factor = 0;
};

// A running point with the collector's record of it (none when its device address failed).
struct TestPoint : MeasurePoint {
  using MeasurePoint::MeasurePoint;
  // Stays empty until MakePoint has parsed the address, and also when parsing fails.
  std::optional<Record> record;
  // The pointer leads into this object, so it is valid only as long as the point lives; null means
  // there is no record.
  const Record* Rec() const { return record ? &*record : nullptr; }
};

// The id also serves as the name. The point is built from a database row first, because parsePoint
// works on the running point and not on the row.
inline std::unique_ptr<TestPoint> MakePoint(const PointDef& d, const std::string& device = "dev1") {
  models::DevicePoint row;
  row.DeviceID = device;
  row.PointID = d.id;
  row.Name = d.id;
  row.Type = d.type;
  row.ValueType = d.vt;
  row.Addr = d.addr;
  row.DevAddr = d.dev_addr;
  row.UpdateInterval = d.interval;
  row.AccessMode = d.access;
  row.IsArray = d.is_array;
  row.Virtual = d.is_virtual;
  row.BasicValue = d.base;
  row.Factor = d.factor;
  auto p = std::make_unique<TestPoint>(std::move(row));
  // A parse error is not reported here; the caller notices it by Rec() being null. Tests of bad
  // addresses depend on still getting the point back.
  if (auto r = parsePoint(*p, false, log::Module("test"))) p->record = *r;
  return p;
}

// Modbus sends the high byte of a register first, so 0x4120 becomes 41 20.
inline protocol::modbus::Bytes Regs(std::initializer_list<uint16_t> values) {
  protocol::modbus::Bytes out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The separator goes before each byte but the first: 0a and ff give "0a ff", and no bytes give an
// empty string.
inline std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02x}", i ? " " : "", b[i]);
  return s;
}

// Records every request as text; holding registers live in a map (0 when unset).
class FakeClient : public protocol::modbus::Client {
 public:
  using Bytes = protocol::modbus::Bytes;
  std::vector<std::string> calls;
  std::map<uint16_t, uint16_t> holding;
  // When unset, or when it returns an empty value, the normal answer is used. An error or a
  // non-empty value replaces that answer, so an empty success cannot be injected this way.
  std::function<Result<Bytes>(const std::string& call)> fail;  // an error for a call, or a value

  // The call is recorded before fail is asked, so refused requests show up in calls as well.
  Result<Bytes> Do(std::string call, Bytes ok) {
    calls.push_back(call);
    if (fail) {
      auto r = fail(call);
      if (!r || !r->empty()) return r;
    }
    return ok;
  }
  Result<Bytes> MaskWriteRegister(uint16_t, uint16_t, uint16_t) override { return Do("mask", {}); }
  // Coils are packed eight to a byte and rounded up: 9 coils need (9 + 7) / 8 = 2 bytes, all zero
  // here.
  Result<Bytes> ReadCoils(uint16_t a, uint16_t q) override { return Do(fmt::format("rc {} {}", a, q), Bytes((q + 7) / 8)); }
  Result<Bytes> ReadDiscreteInputs(uint16_t a, uint16_t q) override {
    return Do(fmt::format("rdi {} {}", a, q), Bytes((q + 7) / 8));
  }
  Result<Bytes> ReadFIFOQueue(uint16_t) override { return Do("fifo", {}); }
  Result<Bytes> ReadHoldingRegisters(uint16_t a, uint16_t q) override {
    Bytes out;
    for (uint16_t i = 0; i < q; ++i) {
      // Reading an unset register inserts it into the map as 0. The cast makes addresses wrap
      // after 65535.
      uint16_t v = holding[static_cast<uint16_t>(a + i)];
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
    return Do(fmt::format("rhr {} {}", a, q), out);
  }
  Result<Bytes> ReadInputRegisters(uint16_t a, uint16_t q) override {
    return Do(fmt::format("rir {} {}", a, q), Bytes(2 * q));
  }
  Result<Bytes> ReadWriteMultipleRegisters(uint16_t, uint16_t, uint16_t, uint16_t, std::span<const uint8_t>) override {
    return Do("rw", {});
  }
  Result<Bytes> WriteMultipleCoils(uint16_t a, uint16_t q, std::span<const uint8_t> v) override {
    return Do(fmt::format("wmc {} {} [{}]", a, q, Hex(v)), Regs({q}));
  }
  Result<Bytes> WriteMultipleRegisters(uint16_t a, uint16_t q, std::span<const uint8_t> v) override {
    // Recorded before the quantity check, so a request for more than 123 registers appears in
    // calls although it fails and leaves the map alone.
    auto r = Do(fmt::format("wmr {} {} [{}]", a, q, Hex(v)), Regs({q}));
    if (q > 123) return Failf("quantity '{}' must be between '1' and '123',", q);
    // The map changes only when the request succeeded. The loop also stops at a missing low byte,
    // so three bytes set one register.
    if (r)
      for (uint16_t i = 0; i < q && 2u * i + 1 < v.size(); ++i)
        holding[static_cast<uint16_t>(a + i)] = static_cast<uint16_t>(v[2 * i] << 8 | v[2 * i + 1]);
    return r;
  }
  Result<Bytes> WriteSingleCoil(uint16_t a, uint16_t v) override { return Do(fmt::format("wsc {} {:04x}", a, v), Regs({v})); }
  Result<Bytes> WriteSingleRegister(uint16_t a, uint16_t v) override {
    holding[a] = v;
    return Do(fmt::format("wsr {} {:04x}", a, v), Regs({v}));
  }
};

// A write link over the fake client: slave selections and drains are recorded too.
class FakeLink : public WriteLink {
 public:
  FakeClient fake;
  // This refers to the client's own list, so selections, drains and requests stand in one sequence
  // and tests can check their order. It is bound to fake, which therefore has to be declared
  // first.
  std::vector<std::string>& calls = fake.calls;
  // Only the low byte of the slave address is shown: 300 is recorded as 300 & 0xff = 44.
  void prepareDevice(const Record& r) override { calls.push_back(fmt::format("slave {}", r.SlaverAddr & 0xff)); }
  void drain() override { calls.push_back("drain"); }
  protocol::modbus::Client& client() override { return fake; }
  // The requests only (no drains, no slave selections).
  std::vector<std::string> Requests() const {
    // Searching backwards from position 0 can match only at the start, so the condition below is a
    // prefix test. The requests keep their order.
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c != "drain" && c.rfind("slave ", 0) != 0) out.push_back(c);
    return out;
  }
};

}  // namespace corvane::driver::modbus::testing
