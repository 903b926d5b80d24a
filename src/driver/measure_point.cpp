/*
 * Turns raw device readings into a point's typed value and decides whether the result counts as a
 * change to hand on or save. UpdateValue takes the point lock and runs UpdateLocked, which picks a
 * converter by point type (IntOf, BoolOf, FloatOf, TextOf) and gives its result to the matching
 * Update method, where the change test decides on storing. Converters answer Ok, Rejected or
 * Fault: a rejection ends as a quiet "no change", a fault as an error. Expressions have to be
 * compiled before the first update, or values pass without them. Nothing here clears Changed; it
 * stays set until the value is taken elsewhere.
 */
#include "driver/measure_point.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "log/log.h"

namespace corvane::driver {

using DynValue = corvane::Value;
using corvane::Kind;

namespace {

// Range tests use these powers of two because a double holds them exactly, while the largest int64
// and uint64 round up to them; hence the upper tests are "below 2^63", not "at most the maximum".
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Range comes from ParseInt10 only; ParseFloat10 reports an overflow as Ok with an infinity, which
// its callers have to test for.
enum class ParseResult : uint8_t { Ok, Invalid, Range };

// A base-10 integer with an optional sign; beyond the 64-bit range: Range with the nearest limit.
ParseResult ParseInt10(std::string_view s, int64_t& out) {
  out = 0;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // An empty text or a lone sign has no digits.
  if (i == s.size()) return ParseResult::Invalid;
  uint64_t v = 0;
  bool range = false;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return ParseResult::Invalid;
    auto d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d against the limit without computing it, as the product could wrap. With
    // limit 9223372036854775807 and v = 922337203685477580, d = 7 gives a bound equal to v and
    // passes, while d = 8 gives a bound one lower and is out of range.
    if (range || v > (limit - d) / 10) {
      // Scanning goes on after the overflow, so that a long number followed by a letter is still
      // Invalid rather than Range.
      range = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (range) {
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return ParseResult::Range;
  }
  // Negated while unsigned: a magnitude of 2^63 becomes the smallest int64 without a signed
  // overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return ParseResult::Ok;
}

// A decimal floating-point text: optional sign, digits with fraction and exponent, hexadecimal
// ("0x1.8p3"), "inf", "infinity", "nan" (any case). Overflow gives an infinity, underflow 0.
ParseResult ParseFloat10(std::string_view s, double& out) {
  out = 0;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view body = s.substr(i);
  // from_chars takes a minus sign of its own, so "--5" would pass as a number if a second sign
  // were not refused here.
  if (body.empty() || body[0] == '+' || body[0] == '-') return ParseResult::Invalid;
  auto fmt = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    fmt = std::chars_format::hex;
    // from_chars reads hexadecimal digits without the "0x" prefix. A bare "0x" is too short for
    // this branch and fails below, where the "x" is left over.
    body.remove_prefix(2);
    if (body.empty() || body[0] == '+' || body[0] == '-') return ParseResult::Invalid;
  }
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, fmt);
  // The whole text has to be used up; "12 " and "3.5V" are Invalid.
  if (r.ptr != body.data() + body.size()) return ParseResult::Invalid;
  if (r.ec == std::errc::result_out_of_range) {
    // Rare: let strtod tell overflow from underflow.
    std::string copy(s);
    // strtod gets the full text with its sign, so neg is not applied again.
    d = std::strtod(copy.c_str(), nullptr);
    out = d;
    return ParseResult::Ok;
  }
  if (r.ec != std::errc()) return ParseResult::Invalid;
  out = neg ? -d : d;
  return ParseResult::Ok;
}

// The first number in v that is not finite, or none.
const DynValue* FindNonFinite(const DynValue& v) {
  // The result points into v and lives no longer than v does.
  if (v.IsFloat()) return std::isfinite(v.AsDouble()) ? nullptr : &v;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      if (const DynValue* bad = FindNonFinite(e)) return bad;
    }
  } else if (v.IsMap()) {
    for (const auto& [k, e] : v.AsMap()) {
      if (const DynValue* bad = FindNonFinite(e)) return bad;
    }
  }
  return nullptr;
}

Error NotFiniteError(const DynValue& v) { return Error("value is not a finite number: " + v.ToText()); }
Error NotFiniteError(double d) { return NotFiniteError(DynValue(d)); }

std::unexpected<Error> Panic(const Error& e) { return Failf("update point value panic: {}", e.What()); }

// Only these spellings count: "tRUE", "yes" and "on" read false.
bool IsTrueText(std::string_view s) { return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True"; }

}  // namespace

// Matches exact lower-case names. An Unsupported point still loads; its single values fail later
// in UpdateLocked, while array values are stored before the type is looked at.
PointType ParsePointType(std::string_view t) {
  if (t == "int") return PointType::Int;
  if (t == "bool") return PointType::Bool;
  if (t == "float") return PointType::Float;
  if (t == "double") return PointType::Double;
  if (t == "string") return PointType::String;
  if (t == "date") return PointType::Date;
  if (t == "time") return PointType::Time;
  if (t == "datetime") return PointType::DateTime;
  return PointType::Unsupported;
}

PointRow::PointRow(const models::DevicePoint& r, SharedText::Pool* pool) {
  // Without a pool each text gets a block of its own.
  auto text = [pool](const std::string& s) { return pool ? pool->Get(s) : SharedText(s); };
  DeviceID = text(r.DeviceID);
  PointID = text(r.PointID);
  Name = text(r.Name);
  Type = text(r.Type);
  AccessMode = text(r.AccessMode);
  DevAddr = text(r.DevAddr);
  Generator = text(r.Generator);
  Addr = text(r.Addr);
  ValueType = text(r.ValueType);
  Expression = text(r.Expression);
  // An unset limit has to stay NaN. Copied as 0, it would act as a real limit and refuse values.
  if (r.MinValue) MinValue = *r.MinValue;
  if (r.MaxValue) MaxValue = *r.MaxValue;
  Deadband = r.Deadband;
  Deadtime = r.Deadtime;
  BasicValue = r.BasicValue;
  Factor = r.Factor;
  UpdateInterval = r.UpdateInterval;
  SaveInterval = r.SaveInterval;
  IsArray = r.IsArray;
  Edge = r.Edge;
  Virtual = r.Virtual;
  Not = r.Not;
}

// The initialisers read the member DevicePoint, not the row, so it has to stay declared ahead of
// IsArray and type_. The type is parsed once here; changing DevicePoint.Type later does not change
// the conversion.
MeasurePoint::MeasurePoint(const models::DevicePoint& row, SharedText::Pool* pool)
    : DevicePoint(row, pool),
      IsArray(DevicePoint.IsArray),
      type_(ParsePointType(DevicePoint.Type)) {}

MeasurePoint::Compiled& MeasurePoint::MakeCompiled() {
  if (!compiled_) compiled_ = std::make_unique<Compiled>();
  return *compiled_;
}

Result<> MeasurePoint::CompileExpression() {
  // The old expression goes first, so a failed compile leaves none instead of a stale one. Only
  // this slot is reset, because the virtual expression and the publisher live in the same block.
  if (compiled_) compiled_->expression.reset();
  if (DevicePoint.Expression.empty()) return {};
  auto e = Expression::Compile(DevicePoint.Expression);
  if (!e) return Fail(e.error());
  MakeCompiled().expression = std::make_unique<const Expression>(std::move(*e));
  return {};
}

Result<> MeasurePoint::CompileVirtual() {
  if (compiled_) compiled_->evaluable.reset();
  if (DevicePoint.Addr.empty()) return {};
  auto e = Expression::Compile(DevicePoint.Addr);
  if (!e) return Fail(e.error());
  MakeCompiled().evaluable = std::make_unique<const Expression>(std::move(*e));
  return {};
}

void MeasurePoint::SetPublisher(Publisher p) {
  // An empty publisher removes the current one without allocating the block for a point that has
  // none.
  if (p) MakeCompiled().publisher = std::move(p);
  else if (compiled_) compiled_->publisher = nullptr;
}

void MeasurePoint::LogEvalError(const Error& e) const {
  log::Log().WithError(e).Error("eval point expression error({}.{})", DevicePoint.DeviceID, DevicePoint.PointID);
}

// ---------------------------------------------------------------------------------------------
// Conversions

MeasurePoint::Conv MeasurePoint::IntOf(const DynValue& v, int64_t& out, Error& fault) {
  int64_t i = 0;
  // Each kind is first brought to an int64; scaling and the expression then work on that.
  switch (v.kind()) {
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: i = v.AsInt(); break;
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: i = static_cast<int64_t>(v.AsUint()); break;
    // For example, 18446744073709551615 becomes -1.
    case Kind::Uint64: i = static_cast<int64_t>(v.AsUint()); break;  // reinterpreted
    case Kind::Float32: case Kind::Float64: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) {
        fault = NotFiniteError(v);
        return Conv::Fault;
      }
      // Fractions are cut toward zero, 3.9 to 3 and -3.9 to -3. The range test has to come before
      // the cast, which is undefined for a value int64 cannot hold.
      double t = std::trunc(d);
      if (t < -kTwo63 || t >= kTwo63) return Conv::Rejected;
      i = static_cast<int64_t>(t);
      break;
    }
    case Kind::Bool: i = v.AsBool() ? 1 : 0; break;
    case Kind::String: ParseInt10(v.AsString(), i); break;  // not a number: 0; beyond range: the limit
    case Kind::Number:
      // Stricter than the String case: a Number such as "12.5" or one beyond the range is rejected
      // instead of becoming 0 or the limit.
      if (ParseInt10(v.AsString(), i) != ParseResult::Ok) return Conv::Rejected;
      break;
    default: return Conv::Rejected;
  }
  // Unscaled integers skip the trip through double, which would lose low digits beyond 2^53.
  if (DevicePoint.BasicValue != 0 || DevicePoint.Factor != 0) {
    if (CalcInt(static_cast<double>(i), i) != Conv::Ok) return Conv::Rejected;
  }
  // Runs after the limits, so the expression's own result is not checked against them.
  if (const Expression* expr = compiled_ ? compiled_->expression.get() : nullptr) {
    auto r = expr->EvalInt(SingleEnv("value", ExprValue::Int(i)));
    if (!r) {
      LogEvalError(r.error());
      return Conv::Rejected;
    }
    i = *r;
  }
  out = i;
  return Conv::Ok;
}

// A factor of 0 means "no factor", not "times zero". Raw 5 with factor 0.5 and base 10 gives 2.5,
// then 12.5, and is stored as 13.
MeasurePoint::Conv MeasurePoint::CalcInt(double x, int64_t& out) {
  if (DevicePoint.Factor != 0) x *= DevicePoint.Factor;
  if (DevicePoint.BasicValue != 0) x += DevicePoint.BasicValue;
  x = std::round(x);  // halves away from zero
  if (!std::isfinite(x)) return Conv::Rejected;
  // Limits see the rounded number: 12.5 with a maximum of 12.6 becomes 13 and is rejected. The
  // int64 range test below is still needed, as unset limits let everything through.
  if (x < DevicePoint.MinValue || x > DevicePoint.MaxValue) return Conv::Rejected;
  if (x < -kTwo63 || x >= kTwo63) return Conv::Rejected;
  out = static_cast<int64_t>(x);
  return Conv::Ok;
}

MeasurePoint::Conv MeasurePoint::FloatOf(const DynValue& v, double& out, Error& fault) {
  double d = 0;
  switch (v.kind()) {
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: d = static_cast<double>(v.AsInt()); break;
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: d = static_cast<double>(v.AsUint()); break;
    case Kind::Float64: d = v.AsDouble(); break;
    case Kind::Float32: {
      auto r = decimal::FloatToDouble(static_cast<float>(v.AsDouble()));
      if (!r) {
        fault = NotFiniteError(v);
        return Conv::Fault;
      }
      d = *r;
      break;
    }
    case Kind::Bool: d = v.AsBool() ? 1 : 0; break;
    case Kind::String: ParseFloat10(v.AsString(), d); break;  // not a number: 0
    case Kind::Number:
      // An overflowing or infinite text still parses as Ok here and is caught by the finite test
      // below, as a fault rather than a rejection.
      if (ParseFloat10(v.AsString(), d) != ParseResult::Ok) return Conv::Rejected;
      break;
    default: return Conv::Rejected;
  }
  if (!std::isfinite(d)) {
    fault = NotFiniteError(d);
    return Conv::Fault;
  }
  // Called even without factor and base, because the limits of floating points are tested there.
  // The input is passed by value, so d can serve as input and output at once.
  Conv c = CalcFloat(d, d, fault);
  if (c != Conv::Ok) return c;
  if (const Expression* expr = compiled_ ? compiled_->expression.get() : nullptr) {
    auto r = expr->EvalFloat(SingleEnv("value", ExprValue::Float(d)));
    if (!r) {
      LogEvalError(r.error());
      return Conv::Rejected;
    }
    d = *r;
  }
  out = d;
  return Conv::Ok;
}

MeasurePoint::Conv MeasurePoint::CalcFloat(double x, double& out, Error& fault) {
  if (!std::isfinite(x)) {
    fault = NotFiniteError(x);
    return Conv::Fault;
  }
  const double factor = DevicePoint.Factor, base = DevicePoint.BasicValue;
  if (factor != 0 || base != 0) {
    // Polled values repeat: the last scaling is kept while input, factor and base stay the same.
    const auto in_bits = std::bit_cast<uint64_t>(x), f_bits = std::bit_cast<uint64_t>(factor),
               b_bits = std::bit_cast<uint64_t>(base);
    if (!scaling_) scaling_ = std::make_unique<Scaling>();
    LastScaled& last = scaling_->last;
    if (last.valid && last.in == in_bits && last.factor == f_bits && last.base == b_bits) {
      x = last.out;
    } else {
      auto operand = [](DecimalCache& c, double d) -> Result<const decimal::Shortest*> {
        auto bits = std::bit_cast<uint64_t>(d);
        // The decimal form of the factor or base is made again only when its bits change; new
        // inputs with the same factor reuse it.
        if (!c.valid || c.bits != bits) {
          auto s = decimal::FromDouble(d);
          if (!s) return Fail(s.error());
          c.dec = *s;
          c.bits = bits;
          c.valid = true;
        }
        return &c.dec;
      };
      if (factor != 0) {
        auto f = operand(scaling_->factor_dec, factor);
        // With factor 0.1 an input of 3 gives 0.3, where a plain double product gives
        // 0.30000000000000004.
        auto r = f ? decimal::Mul(x, **f) : Result<double>(std::unexpected(f.error()));
        if (!r) {
          fault = r.error();
          return Conv::Fault;
        }
        x = *r;
      }
      if (base != 0) {
        auto b = operand(scaling_->base_dec, base);
        auto r = b ? decimal::Add(x, **b) : Result<double>(std::unexpected(b.error()));
        if (!r) {
          fault = r.error();
          return Conv::Fault;
        }
        x = *r;
      }
      // Reached only when both steps succeeded, so a failed scaling is not remembered and is tried
      // again on the next call.
      last = {in_bits, f_bits, b_bits, x, true};
    }
  }
  // Outside the cached part, so a changed limit takes effect even when the scaled number was kept
  // from before.
  if (x < DevicePoint.MinValue || x > DevicePoint.MaxValue) return Conv::Rejected;
  out = x;
  return Conv::Ok;
}

MeasurePoint::Conv MeasurePoint::BoolOf(const DynValue& v, bool& out, Error& fault) {
  bool b = false;
  if (v.IsBool()) {
    b = v.AsBool();
  } else if (v.IsString()) {
    b = IsTrueText(v.AsString());  // any text other than the true-words reads false
  } else if (v.IsInteger()) {
    b = v.IsSigned() ? v.AsInt() != 0 : v.AsUint() != 0;
  } else if (v.IsFloat()) {
    if (!std::isfinite(v.AsDouble())) {
      fault = NotFiniteError(v);
      return Conv::Fault;
    }
    b = v.ToText() != "0";  // -0 prints "-0" and reads true
  } else {
    return Conv::Rejected;
  }
  // Inversion comes before the expression, which therefore sees the inverted bool as "value".
  if (DevicePoint.Not) b = !b;
  if (const Expression* expr = compiled_ ? compiled_->expression.get() : nullptr) {
    auto r = expr->EvalBool(SingleEnv("value", ExprValue::Bool(b)));
    if (!r) {
      LogEvalError(r.error());
      return Conv::Rejected;
    }
    b = *r;
  }
  out = b;
  return Conv::Ok;
}

// Texts take no part in scaling, limits or inversion; only the expression can alter them. Numbers
// and bools are stored in their printed form, and lists and maps are rejected.
MeasurePoint::Conv MeasurePoint::TextOf(const DynValue& v, std::string& out, Error& fault) {
  std::string s;
  if (v.IsString()) {
    s = v.AsString();
  } else if (v.IsBool() || v.IsInteger()) {
    s = v.ToText();
  } else if (v.IsFloat()) {
    if (!std::isfinite(v.AsDouble())) {
      fault = NotFiniteError(v);
      return Conv::Fault;
    }
    s = v.ToText();
  } else {
    return Conv::Rejected;
  }
  if (const Expression* expr = compiled_ ? compiled_->expression.get() : nullptr) {
    auto r = expr->EvalText(SingleEnv("value", ExprValue::TextView(s)));
    if (!r) {
      LogEvalError(r.error());
      return Conv::Rejected;
    }
    s = std::move(*r);
  }
  out = std::move(s);
  return Conv::Ok;
}

std::optional<int64_t> MeasurePoint::ConvertIntValue(const DynValue& v) {
  int64_t i;
  Error e;
  if (IntOf(v, i, e) != Conv::Ok) return std::nullopt;
  return i;
}

// A path of its own beside IntOf: factor, base and limits are not applied, and signed integers and
// texts are rejected. Only the expression follows the conversion.
std::optional<uint64_t> MeasurePoint::ConvertUIntValue(const DynValue& v) {
  uint64_t u = 0;
  switch (v.kind()) {
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: u = v.AsUint(); break;
    case Kind::Float32: case Kind::Float64: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) return std::nullopt;
      double t = std::trunc(d);
      // -0.5 truncates to -0, passes this test and gives 0. -1.0 takes the next branch and gives
      // 18446744073709551615.
      if (t >= 0 && t < kTwo64) u = static_cast<uint64_t>(t);
      else if (t < 0 && t >= -kTwo63) u = static_cast<uint64_t>(static_cast<int64_t>(t));  // wraps modulo 2^64
      else return std::nullopt;
      break;
    }
    case Kind::Bool: u = v.AsBool() ? 1 : 0; break;
    default: return std::nullopt;
  }
  if (const Expression* expr = compiled_ ? compiled_->expression.get() : nullptr) {
    auto r = expr->EvalUint(SingleEnv("value", ExprValue::Uint(u)));
    if (!r) {
      LogEvalError(r.error());
      return std::nullopt;
    }
    u = *r;
  }
  return u;
}

std::optional<double> MeasurePoint::ConvertFloatValue(const DynValue& v) {
  double d;
  Error e;
  // A fault and a rejection both come back as none, and the error text is dropped. The conversion
  // takes no lock yet may write the scaling cache, so it belongs in the task that updates the
  // point or under the point lock.
  if (FloatOf(v, d, e) != Conv::Ok) return std::nullopt;
  return d;
}

std::optional<bool> MeasurePoint::ConvertBoolValue(const DynValue& v) {
  bool b;
  Error e;
  if (BoolOf(v, b, e) != Conv::Ok) return std::nullopt;
  return b;
}

std::optional<std::string> MeasurePoint::ConvertStringValue(const DynValue& v) {
  std::string s;
  Error e;
  if (TextOf(v, s, e) != Conv::Ok) return std::nullopt;
  return s;
}

// Applies scaling, rounding and limits but no expression. Limits count here even with neither
// factor nor base set, unlike in ConvertIntValue.
std::optional<int64_t> MeasurePoint::CalcIntValue(double x) {
  int64_t i;
  if (CalcInt(x, i) != Conv::Ok) return std::nullopt;
  return i;
}

std::optional<double> MeasurePoint::CalcFloatValue(double x) {
  double d;
  Error e;
  if (CalcFloat(x, d, e) != Conv::Ok) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Change test

bool MeasurePoint::StoreIfChanged(bool changed, DynValue v) {
  // The dead time is asked only for an unchanged value. Once it is due, the new value is stored
  // too, even one inside the dead band.
  if (!changed) changed = CheckDeadtime();
  if (changed) {
    Value = std::move(v);
    Changed = true;
  }
  return changed;
}

bool MeasurePoint::UpdateIntValue(int64_t v) {
  // UpdateLocked comes here with the lock already held, and CheckDeadtime takes it once more; both
  // depend on the lock being recursive.
  std::lock_guard lk(mu_);
  bool changed = false;
  if (Value.IsNull()) {
    changed = true;
  } else if (Value.kind() == Kind::Int64) {
    int64_t old = Value.AsInt();
    if (DevicePoint.Deadband > 0) {
      // The difference of two int64 values can exceed int64, so it is taken in 128 bits. With a
      // dead band of 5 and 100 stored, 104 is no change and 105 is. Comparison is with the stored
      // value, so a slow drift adds up until it reaches the band.
      double diff = std::fabs(static_cast<double>(static_cast<__int128>(old) - v));
      changed = diff >= DevicePoint.Deadband;
    } else {
      changed = v != old;
    }
  }
  return StoreIfChanged(changed, DynValue(v));
}

bool MeasurePoint::UpdateFloatValue(double v) {
  std::lock_guard lk(mu_);
  bool changed = false;
  if (Value.IsNull()) {
    changed = true;
  } else if (Value.kind() == Kind::Float64) {
    double old = Value.AsDouble();
    if (DevicePoint.Deadband > 0) changed = std::fabs(old - v) >= DevicePoint.Deadband;
    else changed = v != old;  // a NaN always differs
  }
  return StoreIfChanged(changed, DynValue(v));
}

bool MeasurePoint::UpdateStringValue(std::string_view v) {
  std::lock_guard lk(mu_);
  // A stored value of another kind counts as a change.
  bool changed = Value.IsNull() || !Value.IsString() || Value.AsString() != v;
  if (!changed) changed = CheckDeadtime();
  // The text is copied into a Value only once storing is decided, so an unchanged poll builds
  // none.
  if (changed) {
    Value = DynValue(v);
    Changed = true;
  }
  return changed;
}

bool MeasurePoint::UpdateBoolValue(bool b) {
  std::lock_guard lk(mu_);
  bool changed = Value.IsNull() || !Value.IsBool() || Value.AsBool() != b;
  return StoreIfChanged(changed, DynValue(b));
}

bool MeasurePoint::CheckDeadtime() { return CheckDeadtime(Time::Now()); }

bool MeasurePoint::CheckDeadtime(const Time& now) {
  std::lock_guard lk(mu_);
  bool due;
  // LastUpdate is only read here. Until a hand-off sets it, each check is due and repeated equal
  // values keep being stored.
  if (Value.IsNull() || !LastUpdate || LastUpdate->IsZero()) {
    due = true;
  } else {
    // The default is written back into the row, so later readers of Deadtime see 300.
    if (DevicePoint.Deadtime < 1) DevicePoint.Deadtime = 300;
    // Strictly later: with 300 s, a check exactly 300 s after the last update is not yet due.
    due = now.Sub(*LastUpdate) > std::chrono::seconds(DevicePoint.Deadtime);
  }
  if (due) Changed = true;
  return due;
}

bool MeasurePoint::ShouldSave(const Time& t) {
  std::lock_guard lk(mu_);
  // A point without a value, or with an empty text, is not saved and LastSave stays, so its first
  // real value can be saved at once.
  if (Value.IsNull() || (Value.IsString() && Value.AsString().empty())) return false;
  // Zero saves at each call, a negative interval not at all.
  if (DevicePoint.SaveInterval == 0) {
    LastSave = t;
    return true;
  }
  if (DevicePoint.SaveInterval < 0) return false;
  if (!LastSave.IsZero()) {
    // With an interval of 60, an age of 59.9 s counts as 59 and waits.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.Sub(LastSave)).count();  // cut toward zero
    if (secs < DevicePoint.SaveInterval) return false;
  }
  LastSave = t;
  return true;
}

int MeasurePoint::GetByteLen(std::string_view t) {
  if (t == "int16" || t == "uint16" || t == "bcd16") return 2;
  if (t == "int32" || t == "uint32" || t == "float32" || t == "bcd32" || t == "M10000") return 4;
  if (t == "int64" || t == "uint64" || t == "float64") return 8;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Updates

Result<> MeasurePoint::UpdateValue(const DynValue& v) {
  Result<bool> r;
  {
    std::lock_guard lk(mu_);
    // Cleared first, so an update that fails leaves it false. It describes this call alone, while
    // Changed may still be set from an earlier one.
    last_update_changed_ = false;
    // Exceptions from conversion or evaluation end here as an error result and do not reach the
    // calling task.
    try {
      r = UpdateLocked(v);
    } catch (const std::exception& e) {
      r = Failf("update point value panic: {}", e.what());
    } catch (...) {
      r = Fail("update point value panic: unknown fault");
    }
    if (r) last_update_changed_ = *r;
  }
  if (!r) return Fail(r.error());
  // Runs after this call has released its lock; a caller that holds the lock itself still holds it
  // during publication. An update that changed nothing also publishes while Changed is set from
  // before.
  if (DevicePoint.Virtual && Changed && compiled_ && compiled_->publisher) compiled_->publisher(*this);
  return {};
}

Result<bool> MeasurePoint::UpdateLocked(const DynValue& v) {
  // Checked before the array branch, which stores without converting: one NaN inside a list
  // refuses the whole list.
  if (const DynValue* bad = FindNonFinite(v)) return Panic(NotFiniteError(*bad));
  // An array value is stored whole, without scaling, limits, expression or comparison, and counts
  // as changed even when equal to the old one. UpdateArrayItem is the path that converts elements.
  if (IsArray) {
    Value = v;
    Changed = true;
    return true;
  }
  Error fault;
  switch (type_) {
    case PointType::Int: {
      int64_t i;
      Conv c = IntOf(v, i, fault);
      if (c == Conv::Fault) return Panic(fault);
      // Not an error: the point keeps its old value, and the dead time is not looked at.
      if (c == Conv::Rejected) return false;
      return UpdateIntValue(i);
    }
    case PointType::Bool: {
      bool b;
      Conv c = BoolOf(v, b, fault);
      if (c == Conv::Fault) return Panic(fault);
      if (c == Conv::Rejected) return false;
      return UpdateBoolValue(b);
    }
    case PointType::Float:
    case PointType::Double: {
      double d;
      Conv c = FloatOf(v, d, fault);
      if (c == Conv::Fault) return Panic(fault);
      if (c == Conv::Rejected) return false;
      return UpdateFloatValue(d);
    }
    case PointType::String: {
      std::string s;
      Conv c = TextOf(v, s, fault);
      if (c == Conv::Fault) return Panic(fault);
      if (c == Conv::Rejected) return false;
      return UpdateStringValue(s);
    }
    case PointType::Date:
    case PointType::Time:
    case PointType::DateTime:
      // Dates and times are not converted. The first value is stored as it comes; after that both
      // sides have to be Int64 to be compared. An equal value returns without a dead time test.
      if (!Value.IsNull()) {
        if (Value.kind() != Kind::Int64) return Failf("update point value panic: interface conversion: interface {{}} is {}, not int64", Value.KindName());
        if (v.kind() != Kind::Int64) return Failf("update point value panic: interface conversion: interface {{}} is {}, not int64", v.KindName());
        if (Value.AsInt() == v.AsInt()) return false;
      }
      Value = v;
      Changed = true;
      return true;
    case PointType::Unsupported: break;
  }
  return Failf("point type not supported: deviceID={} pointID={} type={}", DevicePoint.DeviceID, DevicePoint.PointID, DevicePoint.Type);
}

void MeasurePoint::InitArrayIfNil(size_t n) {
  std::lock_guard lk(mu_);
  // An existing value is kept, whatever its kind or length, so n matters only for the first call.
  if (!Value.IsNull()) return;
  Changed = true;
  ValueList list;
  // The zeros have the kind that UpdateArrayItem later demands of an element; a different kind
  // here would make it refuse each update.
  switch (type_) {
    case PointType::Int: list.assign(n, DynValue(int64_t{0})); break;
    case PointType::Bool: list.assign(n, DynValue(false)); break;
    case PointType::Float: case PointType::Double: list.assign(n, DynValue(0.0)); break;
    default: return;
  }
  Value = DynValue(std::move(list));
}

bool MeasurePoint::UpdateArrayItem(size_t index, const DynValue& v) {
  std::lock_guard lk(mu_);
  Kind want;
  switch (type_) {
    case PointType::Int: want = Kind::Int64; break;
    case PointType::Bool: want = Kind::Bool; break;
    case PointType::Float: case PointType::Double: want = Kind::Float64; break;
    default: return false;
  }
  // Kept ahead of the conversion, so a wrong index or list costs no expression run and the element
  // access below stays in range.
  if (!Value.IsList() || index >= Value.AsList().size() || Value.AsList()[index].kind() != want) return false;
  DynValue converted;
  Error fault;
  if (want == Kind::Int64) {
    int64_t i;
    if (IntOf(v, i, fault) != Conv::Ok) return false;
    converted = DynValue(i);
  } else if (want == Kind::Bool) {
    bool b;
    if (BoolOf(v, b, fault) != Conv::Ok) return false;
    converted = DynValue(b);
  } else {
    double d;
    if (FloatOf(v, d, fault) != Conv::Ok) return false;
    converted = DynValue(d);
  }
  DynValue& item = Value.AsList()[index];
  // Elements are compared exactly; dead band and dead time are not used for them.
  if (item == converted) return false;
  item = std::move(converted);
  Changed = true;
  return true;
}

// Only returns the converted value; storing it is the caller's step. A fault and a rejection give
// the same error here, unlike in UpdateLocked.
Result<DynValue> MeasurePoint::RestoreValue(const DynValue& cached) {
  Error fault;
  switch (type_) {
    case PointType::Int: {
      int64_t i;
      if (IntOf(cached, i, fault) != Conv::Ok) return Failf("can not convert int value: {}", cached.ToText());
      return DynValue(i);
    }
    case PointType::Bool: {
      bool b;
      if (BoolOf(cached, b, fault) != Conv::Ok) return Failf("can not convert bool value: {}", cached.ToText());
      return DynValue(b);
    }
    case PointType::Float:
    case PointType::Double: {
      double d;
      if (FloatOf(cached, d, fault) != Conv::Ok) return Failf("can not convert float value: {}", cached.ToText());
      return DynValue(d);
    }
    case PointType::String: {
      std::string s;
      if (TextOf(cached, s, fault) != Conv::Ok) return Failf("can not convert string value: {}", cached.ToText());
      return DynValue(std::move(s));
    }
    case PointType::Date:
    case PointType::Time:
    case PointType::DateTime:
      // Times become Unix milliseconds, the Int64 form UpdateLocked needs to compare them with
      // later values.
      if (cached.IsTime()) return DynValue(cached.AsTime().UnixMilli());
      if (cached.kind() == Kind::Int64) return cached;
      return Failf("can not convert date time value: {}", cached.KindName());
    case PointType::Unsupported: break;
  }
  return Failf("point type not supported: deviceID={} pointID={} type={}", DevicePoint.DeviceID, DevicePoint.PointID, DevicePoint.Type);
}

MeasurePoint::State MeasurePoint::Snapshot() const {
  // One lock covers all three copies, so a new value is not paired with an older quality or time.
  std::lock_guard lk(mu_);
  return State{Value, Quality, LastUpdate};
}

void MeasurePoint::SetQuality(uint16_t q) {
  std::lock_guard lk(mu_);
  Quality = q;
}

}  // namespace corvane::driver
