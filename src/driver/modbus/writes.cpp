/*
 * Turns value texts into Modbus write requests, for one point or for a device's batch. A single
 * point is checked, selected on the link, converted and sent as one coil, one register or a block
 * of registers. A batch sorts its points by address, merges bits of the same register and hands
 * the entries to the run builders, which call back with each stretch of consecutive addresses to
 * send. Stray input is drained ahead of each request. Errors come back as results and end the work
 * at once.
 */
#include "driver/modbus/writes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "protocol/modbus/codec.h"

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;

namespace {

// The other writable codes, 1 and 5, address coils.
bool IsRegisterBit(int64_t fc) { return fc == 3 || fc == 6; }

void PrintUnsupported(const MeasurePoint& p) {
  std::fprintf(stderr, "ValueType not supported:%s, deviceID:%s, pointID:%s\n", p.DevicePoint.ValueType.c_str(),
               p.DevicePoint.DeviceID.c_str(), p.DevicePoint.PointID.c_str());
}

Result<uint16_t> ReadRegister(WriteLink& link, uint16_t addr) {
  link.drain();
  auto r = link.client().ReadHoldingRegisters(addr, 1);
  if (!r) return Fail(r.error());
  // A shorter reply would make the indexing below read past the end. The high byte comes first:
  // 12H 34H becomes 1234H.
  if (r->size() < 2) return Failf("can not read holding register of {:x}H", addr);
  return static_cast<uint16_t>((*r)[0] << 8 | (*r)[1]);
}

// Changes one bit and keeps the other fifteen: 0005H with bit 1 on gives 0007H, with bit 0 off
// 0004H. The range check must precede the shift, since a negative or too large shift count is
// undefined.
Result<uint16_t> SetBit(uint16_t reg, int64_t bit, bool on) {
  if (bit < 0 || bit > 15) return Failf("bit offset out of range: {}", bit);
  auto mask = static_cast<uint16_t>(1u << bit);
  return on ? static_cast<uint16_t>(reg | mask) : static_cast<uint16_t>(reg & ~mask);
}

}  // namespace

Result<uint16_t> getDoValue(int fc, std::string_view text) {
  auto on = plc::ParseOnOff(text);
  if (!on) return Fail(on.error());
  if (!*on) return uint16_t{0};
  // FF00H is the protocol's on state for a single coil; a register bit only needs a non-zero mark,
  // which writePoint passes to SetBit as true.
  return IsRegisterBit(fc) ? uint16_t{1} : uint16_t{0xFF00};
}

Result<double> getAoValue(const MeasurePoint& point, std::string_view text) { return plc::Unscale(point, text); }

int registerCount(std::string_view vt) {
  if (vt == "int16" || vt == "uint16") return 1;
  if (vt == "int32" || vt == "uint32" || vt == "float32") return 2;
  if (vt == "int64" || vt == "uint64" || vt == "float64") return 4;
  return 0;
}

// Integer ranges are tested on the truncated number, so 32767.9 fits int16 as 32767 and -0.5 fits
// uint16 as 0. The tests come before the casts because converting an out-of-range double to an
// integer is undefined.
Result<corvane::Value> registerValue(std::string_view vt, double x) {
  auto out_of_range = [&] { return Failf("value out of range: {} for {}", x, vt); };
  if (!std::isfinite(x)) return out_of_range();
  const double t = std::trunc(x);
  auto in = [&](double lo, double hi) { return t >= lo && t <= hi; };
  if (vt == "int16") {
    if (!in(-32768.0, 32767.0)) return out_of_range();
    return corvane::Value(static_cast<int16_t>(t));
  }
  if (vt == "uint16") {
    if (!in(0.0, 65535.0)) return out_of_range();
    return corvane::Value(static_cast<uint16_t>(t));
  }
  if (vt == "int32") {
    if (!in(-2147483648.0, 2147483647.0)) return out_of_range();
    return corvane::Value(static_cast<int32_t>(t));
  }
  if (vt == "uint32") {
    if (!in(0.0, 4294967295.0)) return out_of_range();
    return corvane::Value(static_cast<uint32_t>(t));
  }
  if (vt == "int64") {
    // The largest int64 has no exact double and would round up to 2^63, so the bound is 2^63
    // itself, excluded. The uint64 branch treats 2^64 the same way.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return out_of_range();
    return corvane::Value(static_cast<int64_t>(t));
  }
  if (vt == "uint64") {
    if (!(t >= 0.0 && t < 18446744073709551616.0)) return out_of_range();
    return corvane::Value(static_cast<uint64_t>(t));
  }
  if (vt == "float32") {
    auto f = static_cast<float>(x);
    // A finite double can still exceed single precision: 1e39 turns infinite here and is refused.
    if (!std::isfinite(f)) return out_of_range();
    return corvane::Value(f);
  }
  if (vt == "float64") return corvane::Value(x);
  return Fail("value type not supported:" + std::string(vt));
}

Result<> checkWritable(const MeasurePoint& point, const Record* addr) {
  // Both write paths dereference addr once this check succeeds, so null has to be refused here.
  if (!addr || addr->FC == 0) return Failf("point address is invalid: {}", point.DevicePoint.PointID);
  const int64_t fc = addr->FC;
  if (fc == 2 || fc == 4) return Failf("modbus data area is read only: {}", point.DevicePoint.PointID);
  // Leaves 1, 3, 5 and 6; the multiple-write codes 15 and 16 are refused too.
  if (fc != 1 && fc != 3 && fc != 5 && fc != 6) return Failf("point address is invalid: {}", point.DevicePoint.PointID);
  return {};
}

Result<> writePoint(WriteLink& link, MeasurePoint& point, const Record* addr, std::string_view text) {
  if (auto ok = checkWritable(point, addr); !ok) return ok;
  const auto& mp = *addr;
  link.prepareDevice(mp);
  link.drain();
  auto& client = link.client();
  const std::string& type = point.DevicePoint.Type;
  if (type == "bool") {
    auto v = getDoValue(mp.FC, text);
    if (!v) return Fail(v.error());
    if (IsRegisterBit(mp.FC)) {
      // The request below replaces the whole register, so its current content is read first and
      // the other bits go back unchanged.
      auto reg = ReadRegister(link, mp.Addr);
      if (!reg) return Fail(reg.error());
      auto next = SetBit(*reg, mp.BitOffset, *v != 0);
      if (!next) return Fail(next.error());
      link.drain();
      if (auto r = client.WriteSingleRegister(mp.Addr, *next); !r) return Fail(r.error());
      return {};
    }
    // Relies on the drain at the top, as no request has gone out since.
    if (auto r = client.WriteSingleCoil(mp.Addr, *v); !r) return Fail(r.error());
    return {};
  }
  if (type == "int" || type == "float" || type == "double") {
    // A coil carries no number.
    if (!IsRegisterBit(mp.FC)) return Failf("invalid point type:{}", type);
    auto x = getAoValue(point, text);
    if (!x) return Fail(x.error());
    const std::string& vt = point.DevicePoint.ValueType;
    const int count = registerCount(vt);
    if (count == 0) {
      PrintUnsupported(point);
      return Fail("value type not supported:" + vt);
    }
    auto value = registerValue(vt, *x);
    if (!value) return Fail(value.error());
    if (count == 1) {
      // Going through the signed 64-bit value keeps the two's complement pattern, and the cast
      // takes its low 16 bits: -2 becomes FFFEH.
      auto word = static_cast<uint16_t>(value->IsSigned() ? static_cast<uint64_t>(value->AsInt()) : value->AsUint());
      link.drain();
      if (auto r = client.WriteSingleRegister(mp.Addr, word); !r) return Fail(r.error());
      return {};
    }
    auto bytes = mb::getBytes(*value, mp.ByteOrder);
    if (!bytes) return Fail(Error("handle byte order error: " + bytes.error().What()));
    link.drain();
    if (auto r = client.WriteMultipleRegisters(mp.Addr, static_cast<uint16_t>(count), *bytes); !r)
      return Fail(r.error());
    return {};
  }
  return Failf("invalid point type:{}", type);
}

// Rounds up to whole bytes and fills each from its lowest bit: 10 coils take 2 bytes, and the
// tenth lands in bit 1 of the second. Unused high bits stay 0.
Bytes packCoils(const std::vector<uint16_t>& values) {
  Bytes out((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] != 0) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

// Keeps one open run and sends it when an address gap, the size limit or the end of the list
// closes it: coils 4, 5, 6 and 9 become three from 4 and one from 9. The input must be sorted,
// because an entry is compared only with its predecessor. Runs sent before an error stay written.
Result<> writeCoilRuns(const std::vector<CoilEntry>& sorted, const CoilWriter& write) {
  bool open = false;  // a run is being built
  uint16_t start = 0;
  std::vector<uint16_t> values;
  const CoilEntry* prev = nullptr;
  auto flush = [&]() -> Result<> {
    if (!open) return {};
    open = false;
    auto r = write(start, values);
    values.clear();
    return r;
  };
  for (const auto& e : sorted) {
    auto v = e.value();
    if (!v) return Fail(v.error());
    if (prev && prev->Addr == e.Addr) return Fail("modbus address duplicate");
    prev = &e;
    // The sum is taken in size_t, so a run ending at 65535 expects 65536 and cannot wrap round to
    // address 0.
    if (open && static_cast<size_t>(e.Addr) == start + values.size()) {
      values.push_back(*v);
      // A full run goes out at once; the next consecutive coil then finds no open run and starts
      // its own. 1968 coils pack into 246 bytes.
      if (values.size() >= kMaxCoilRun)
        if (auto r = flush(); !r) return r;
      continue;
    }
    if (auto r = flush(); !r) return r;
    open = true;
    start = e.Addr;
    values.assign(1, *v);
  }
  return flush();
}

// Entries may span several registers, so the next expected address comes from the bytes gathered:
// 2 bytes at 10 and 4 bytes at 11 make a run that 13 would continue.
Result<> writeRegisterRuns(const std::vector<RegisterEntry>& sorted, const RegisterWriter& write) {
  bool open = false;
  uint16_t start = 0;
  Bytes run;
  const RegisterEntry* prev = nullptr;
  auto flush = [&]() -> Result<> {
    if (!open) return {};
    open = false;
    Result<> r;
    if (!run.empty()) r = write(start, run);
    run.clear();
    return r;
  };
  for (const auto& e : sorted) {
    if (prev && prev->Addr == e.Addr) continue;  // one value per register
    prev = &e;
    auto b = e.bytes();
    if (!b) return Fail(b.error());
    const bool next = open && static_cast<size_t>(e.Addr) == start + run.size() / 2;
    // A value is not split between requests: with 244 bytes gathered, a 4-byte value would make
    // 248, over the limit, so it opens the next run.
    if (next && run.size() + b->size() <= kMaxRegisterRunBytes) {
      run.insert(run.end(), b->begin(), b->end());
    } else {
      if (auto r = flush(); !r) return r;
      open = true;
      start = e.Addr;
      run = *b;
    }
    if (run.size() >= kMaxRegisterRunBytes)
      if (auto r = flush(); !r) return r;
  }
  return flush();
}

// Lookup and writability are settled for the whole list before a coil or register is written.
// Value texts are converted later, in each half, and coils go out before registers.
Result<> writeDeviceBatch(WriteLink& link, const std::vector<std::pair<std::string, std::string>>& values,
                          const PointFinder& find) {
  struct Item {
    MeasurePoint* point;
    const Record* addr;
    const std::string* text;
  };
  std::vector<Item> coils, registers;
  for (const auto& [pid, text] : values) {
    auto [p, addr] = find(pid);
    if (!p) {
      std::fprintf(stdout, "point not found:%s\n", pid.c_str());
      std::fflush(stdout);
      return Failf("无法执行控制输出, 测点不存在:{}", pid);
    }
    // Handled before the writability check, which would refuse a virtual point because its point
    // address is not parsed.
    if (p->DevicePoint.Virtual) {
      if (auto r = p->UpdateValue(corvane::Value(text)); !r) return r;
      continue;
    }
    if (auto ok = checkWritable(*p, addr); !ok) return ok;
    link.prepareDevice(*addr);
    (IsRegisterBit(addr->FC) ? registers : coils).push_back({p, addr, &text});
  }
  auto by_addr = [](const Item& a, const Item& b) { return a.addr->Addr < b.addr->Addr; };
  auto& client = link.client();

  if (!coils.empty()) {
    std::stable_sort(coils.begin(), coils.end(), by_addr);
    std::vector<CoilEntry> entries;
    entries.reserve(coils.size());
    // The closures refer to elements of coils, so that vector must not change until the runs are
    // written.
    for (const auto& it : coils)
      entries.push_back({it.addr->Addr, [&it] { return getDoValue(it.addr->FC, *it.text); }});
    auto r = writeCoilRuns(entries, [&](uint16_t start, const std::vector<uint16_t>& vals) -> Result<> {
      link.drain();
      auto w = client.WriteMultipleCoils(start, static_cast<uint16_t>(vals.size()), packCoils(vals));
      if (!w) return Fail(w.error());
      return {};
    });
    if (!r) return r;
  }

  if (!registers.empty()) {
    // Equal addresses must keep the order of the request, because the first value for a register
    // is the one kept below.
    std::stable_sort(registers.begin(), registers.end(), by_addr);
    struct Slot {
      corvane::Value value;
      bool bit = false;
    };
    // Collects the content of each register address, so several bit points cost one read and one
    // write: from 0001H on the device, setting bits 1 and 3 gives 0003H, then 000BH.
    std::map<uint16_t, Slot> slots;
    for (const auto& it : registers) {
      const auto& mp = *it.addr;
      auto x = getAoValue(*it.point, *it.text);
      if (!x) return Fail(x.error());
      const std::string& vt = it.point->DevicePoint.ValueType;
      auto found = slots.find(mp.Addr);
      if (vt == "bit") {
        // A whole value and a single bit cannot share an address, whichever comes first; the
        // branch for whole values has the matching test.
        if (found != slots.end() && !found->second.bit) return Fail("modbus address duplicate");
        uint16_t reg;
        if (found == slots.end()) {
          auto cur = ReadRegister(link, mp.Addr);
          if (!cur) return Fail(cur.error());
          reg = *cur;
        } else {
          // Later bits build on the pending word. The device still holds the old content, so
          // reading again would lose the earlier change.
          reg = static_cast<uint16_t>(found->second.value.AsUint());
        }
        auto next = SetBit(reg, mp.BitOffset, *x > 0);
        if (!next) return Fail(next.error());
        slots[mp.Addr] = Slot{corvane::Value(*next), true};
        continue;
      }
      if (registerCount(vt) == 0) {
        PrintUnsupported(*it.point);
        return Fail("value type not supported:" + vt);
      }
      // Converted before the duplicate test, so an unusable value fails the batch even where an
      // earlier one would win.
      auto v = registerValue(vt, *x);
      if (!v) return Fail(v.error());
      if (found != slots.end()) {
        if (found->second.bit) return Fail("modbus address duplicate");
        continue;  // the first value for an address wins
      }
      slots.emplace(mp.Addr, Slot{std::move(*v), false});
    }
    std::vector<RegisterEntry> entries;
    entries.reserve(registers.size());
    // Adds one entry per point, repeats included; writeRegisterRuns skips the repeats, so a merged
    // register is sent once. The loop above left a slot for each address, so at() finds it.
    for (const auto& it : registers) {
      const auto& mp = *it.addr;
      entries.push_back({mp.Addr, [&slots, &mp]() -> Result<Bytes> {
                           auto b = mb::getBytes(slots.at(mp.Addr).value, mp.ByteOrder);
                           if (!b) return Fail(Error("handle byte order error: " + b.error().What()));
                           return b;
                         }});
    }
    auto r = writeRegisterRuns(entries, [&](uint16_t start, const Bytes& bytes) -> Result<> {
      link.drain();
      auto w = client.WriteMultipleRegisters(start, static_cast<uint16_t>(bytes.size() / 2), bytes);
      if (!w) return Fail(w.error());
      return {};
    });
    if (!r) return r;
  }
  return {};
}

}  // namespace corvane::driver::modbus
