#include "driver/modbus/writes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>

#include "driver/decimal.h"
#include "protocol/modbus/codec.h"

namespace corvane::driver::modbus {

namespace mp = boost::multiprecision;
namespace mb = protocol::modbus;

namespace {

constexpr size_t kMaxNumberText = 400;
constexpr int kMaxExponent = 400;
constexpr int kDivisionPlaces = 16;

// ±M × 10^E.
struct Dec {
  mp::cpp_int M;
  int E = 0;
};

// Optional sign, digits with an optional fraction, an optional exponent.
std::optional<Dec> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > kMaxNumberText) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  std::string digits;
  int frac = 0;
  bool seen_digit = false, seen_point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      seen_digit = true;
      if (seen_point) ++frac;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return std::nullopt;
  int exp = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      exp = exp * 10 + (s[i] - '0');
      if (exp > kMaxExponent) return std::nullopt;
    }
    if (eneg) exp = -exp;
  }
  Dec d;
  d.M = mp::cpp_int(digits);
  if (neg) d.M = -d.M;
  d.E = exp - frac;
  return d;
}

Dec FromShortest(const decimal::Shortest& s) {
  Dec d;
  d.M = mp::cpp_int(s.Digits);
  if (s.Negative) d.M = -d.M;
  d.E = s.Exp;
  return d;
}

mp::cpp_int Pow10(int n) {
  mp::cpp_int r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// The double nearest to M × 10^E.
double ToDouble(const Dec& d) {
  std::string text = d.M.str() + "e" + std::to_string(d.E);
  return std::strtod(text.c_str(), nullptr);
}

bool IsTrueWord(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}
bool IsFalseWord(std::string_view t) {
  return t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False";
}

bool IsRegisterBit(int64_t fc) { return fc == 3 || fc == 6; }

void PrintUnsupported(const MeasurePoint& p) {
  std::fprintf(stderr, "ValueType not supported:%s, deviceID:%s, pointID:%s\n", p.DevicePoint.ValueType.c_str(),
               p.DevicePoint.DeviceID.c_str(), p.DevicePoint.PointID.c_str());
}

Result<uint16_t> ReadRegister(WriteLink& link, uint16_t addr) {
  link.drain();
  auto r = link.client().ReadHoldingRegisters(addr, 1);
  if (!r) return Fail(r.error());
  if (r->size() < 2) return Failf("can not read holding register of {:x}H", addr);
  return static_cast<uint16_t>((*r)[0] << 8 | (*r)[1]);
}

Result<uint16_t> SetBit(uint16_t reg, int64_t bit, bool on) {
  if (bit < 0 || bit > 15) return Failf("bit offset out of range: {}", bit);
  auto mask = static_cast<uint16_t>(1u << bit);
  return on ? static_cast<uint16_t>(reg | mask) : static_cast<uint16_t>(reg & ~mask);
}

}  // namespace

Result<uint16_t> getDoValue(const MeasurePoint& point, std::string_view text) {
  if (text.empty()) return Fail(std::string(kEmptyOutput));
  bool on;
  if (IsTrueWord(text)) {
    on = true;
  } else if (IsFalseWord(text)) {
    on = false;
  } else {
    return Failf("invalid boolean value: {}", text);
  }
  if (!on) return uint16_t{0};
  const int64_t fc = point.Modbus ? point.Modbus->FC : 0;
  return IsRegisterBit(fc) ? uint16_t{1} : uint16_t{0xFF00};
}

Result<double> unscale(std::string_view text, double base, double factor) {
  auto t = ParseDecimal(text);
  if (!t) return Failf("can't convert {} to decimal", text);
  auto b = decimal::FromDouble(base);
  if (!b) return Fail(b.error());
  Dec bd = FromShortest(*b);
  int e = std::min(t->E, bd.E);
  Dec diff;
  diff.M = t->M * Pow10(t->E - e) - bd.M * Pow10(bd.E - e);
  diff.E = e;
  double out;
  if (factor == 0) {
    out = ToDouble(diff);
  } else {
    auto f = decimal::FromDouble(factor);
    if (!f) return Fail(f.error());
    Dec fd = FromShortest(*f);
    // diff / factor × 10^16 = diff.M × 10^(diff.E + 16 − fd.E) / fd.M
    int k = diff.E + kDivisionPlaces - fd.E;
    mp::cpp_int num = diff.M, den = fd.M;
    if (k >= 0) {
      num *= Pow10(k);
    } else {
      den *= Pow10(-k);
    }
    bool neg = (num < 0) != (den < 0);
    mp::cpp_int an = mp::abs(num), ad = mp::abs(den);
    mp::cpp_int q = an / ad, rem = an % ad;
    if (rem * 2 >= ad) ++q;
    Dec r;
    r.M = neg ? mp::cpp_int(-q) : q;
    r.E = -kDivisionPlaces;
    out = ToDouble(r);
  }
  if (!std::isfinite(out)) return Failf("value out of range: {}", text);
  return out;
}

Result<double> getAoValue(const MeasurePoint& point, std::string_view text) {
  if (text == "true") return 1.0;
  if (text == "false") return 0.0;
  if (text.empty()) return Fail(std::string(kEmptyOutput));
  return unscale(text, point.DevicePoint.BasicValue, point.DevicePoint.Factor);
}

int registerCount(std::string_view vt) {
  if (vt == "int16" || vt == "uint16") return 1;
  if (vt == "int32" || vt == "uint32" || vt == "float32") return 2;
  if (vt == "int64" || vt == "uint64" || vt == "float64") return 4;
  return 0;
}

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
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return out_of_range();
    return corvane::Value(static_cast<int64_t>(t));
  }
  if (vt == "uint64") {
    if (!(t >= 0.0 && t < 18446744073709551616.0)) return out_of_range();
    return corvane::Value(static_cast<uint64_t>(t));
  }
  if (vt == "float32") {
    auto f = static_cast<float>(x);
    if (!std::isfinite(f)) return out_of_range();
    return corvane::Value(f);
  }
  if (vt == "float64") return corvane::Value(x);
  return Fail("value type not supported:" + std::string(vt));
}

Result<> checkWritable(const MeasurePoint& point) {
  if (!point.Modbus || point.Modbus->FC == 0) return Failf("point address is invalid: {}", point.DevicePoint.PointID);
  const int64_t fc = point.Modbus->FC;
  if (fc == 2 || fc == 4) return Failf("modbus data area is read only: {}", point.DevicePoint.PointID);
  if (fc != 1 && fc != 3 && fc != 5 && fc != 6) return Failf("point address is invalid: {}", point.DevicePoint.PointID);
  return {};
}

Result<> writePoint(WriteLink& link, MeasurePoint& point, std::string_view text) {
  if (auto ok = checkWritable(point); !ok) return ok;
  const auto& mp = *point.Modbus;
  link.prepareDevice(point);
  link.drain();
  auto& client = link.client();
  const std::string& type = point.Type;
  if (type == "bool") {
    auto v = getDoValue(point, text);
    if (!v) return Fail(v.error());
    if (IsRegisterBit(mp.FC)) {
      auto reg = ReadRegister(link, mp.Addr);
      if (!reg) return Fail(reg.error());
      auto next = SetBit(*reg, mp.BitOffset, *v != 0);
      if (!next) return Fail(next.error());
      link.drain();
      if (auto r = client.WriteSingleRegister(mp.Addr, *next); !r) return Fail(r.error());
      return {};
    }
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

Bytes packCoils(const std::vector<uint16_t>& values) {
  Bytes out((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] != 0) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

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
    if (open && static_cast<size_t>(e.Addr) == start + values.size()) {
      values.push_back(*v);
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

Result<> writeDeviceBatch(WriteLink& link, const std::vector<std::pair<std::string, std::string>>& values,
                          const PointFinder& find) {
  struct Item {
    MeasurePoint* point;
    const std::string* text;
  };
  std::vector<Item> coils, registers;
  for (const auto& [pid, text] : values) {
    MeasurePoint* p = find(pid);
    if (!p) {
      std::fprintf(stdout, "point not found:%s\n", pid.c_str());
      std::fflush(stdout);
      return Failf("无法执行控制输出, 测点不存在:{}", pid);
    }
    if (p->DevicePoint.Virtual) {
      if (auto r = p->UpdateValue(corvane::Value(text)); !r) return r;
      continue;
    }
    if (auto ok = checkWritable(*p); !ok) return ok;
    link.prepareDevice(*p);
    (IsRegisterBit(p->Modbus->FC) ? registers : coils).push_back({p, &text});
  }
  auto by_addr = [](const Item& a, const Item& b) { return a.point->Modbus->Addr < b.point->Modbus->Addr; };
  auto& client = link.client();

  if (!coils.empty()) {
    std::stable_sort(coils.begin(), coils.end(), by_addr);
    std::vector<CoilEntry> entries;
    entries.reserve(coils.size());
    for (const auto& it : coils)
      entries.push_back({it.point->Modbus->Addr, [&it] { return getDoValue(*it.point, *it.text); }});
    auto r = writeCoilRuns(entries, [&](uint16_t start, const std::vector<uint16_t>& vals) -> Result<> {
      link.drain();
      auto w = client.WriteMultipleCoils(start, static_cast<uint16_t>(vals.size()), packCoils(vals));
      if (!w) return Fail(w.error());
      return {};
    });
    if (!r) return r;
  }

  if (!registers.empty()) {
    std::stable_sort(registers.begin(), registers.end(), by_addr);
    struct Slot {
      corvane::Value value;
      bool bit = false;
    };
    std::map<uint16_t, Slot> slots;
    for (const auto& it : registers) {
      const auto& mp = *it.point->Modbus;
      auto x = getAoValue(*it.point, *it.text);
      if (!x) return Fail(x.error());
      const std::string& vt = it.point->DevicePoint.ValueType;
      auto found = slots.find(mp.Addr);
      if (vt == "bit") {
        if (found != slots.end() && !found->second.bit) return Fail("modbus address duplicate");
        uint16_t reg;
        if (found == slots.end()) {
          auto cur = ReadRegister(link, mp.Addr);
          if (!cur) return Fail(cur.error());
          reg = *cur;
        } else {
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
    for (const auto& it : registers) {
      const auto& mp = *it.point->Modbus;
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
