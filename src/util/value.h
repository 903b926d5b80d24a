// The dynamic value carried by points, messages and settings.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/time.h"

namespace corvane {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;  // key order = the order JSON encoding writes

enum class Kind : uint8_t {
  Null, Bool,
  Int8, Int16, Int32, Int64,
  Uint8, Uint16, Uint32, Uint64,
  Float32, Float64,
  String,
  Number,  // JSON-number text, kept apart from String
  Bytes,   // raw bytes; JSON writes them as base64
  Time, List, Map,
};

// Kind names as the messages print them ("%T"): "int64", "float64", "string", "json.Number", ...
std::string_view KindName(Kind k);

// A map kept out of line: most values are numbers and texts, and a map inline would make every
// one of them (each running point, each cached value) 16 bytes larger. Copies are deep; a moved-
// from box reads as an empty map and makes a new one when written.
template <typename T>
class Boxed {
 public:
  explicit Boxed(T v) : p_(new T(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_.reset(o.p_ ? new T(*o.p_) : nullptr);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& get() const {
    static const T empty;
    return p_ ? *p_ : empty;
  }
  T& get() {
    if (!p_) p_.reset(new T());
    return *p_;
  }
  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  // Out of line: inlined into every destruction of a Value, the map's destructor has the compiler
  // warn about the other kinds' storage.
  struct Delete {
    [[gnu::noinline]] void operator()(T* p) const { delete p; }
  };
  std::unique_ptr<T, Delete> p_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), v_(b) {}
  Value(int8_t i) : kind_(Kind::Int8), v_(int64_t{i}) {}
  Value(int16_t i) : kind_(Kind::Int16), v_(int64_t{i}) {}
  Value(int32_t i) : kind_(Kind::Int32), v_(int64_t{i}) {}
  Value(long i) : kind_(Kind::Int64), v_(int64_t{i}) {}
  Value(long long i) : kind_(Kind::Int64), v_(int64_t{i}) {}
  Value(uint8_t u) : kind_(Kind::Uint8), v_(uint64_t{u}) {}
  Value(uint16_t u) : kind_(Kind::Uint16), v_(uint64_t{u}) {}
  Value(uint32_t u) : kind_(Kind::Uint32), v_(uint64_t{u}) {}
  Value(unsigned long u) : kind_(Kind::Uint64), v_(uint64_t{u}) {}
  Value(unsigned long long u) : kind_(Kind::Uint64), v_(uint64_t{u}) {}
  Value(float f) : kind_(Kind::Float32), v_(double{f}) {}
  Value(double d) : kind_(Kind::Float64), v_(d) {}
  Value(const char* s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(Time t) : kind_(Kind::Time), v_(t) {}
  Value(ValueList l) : kind_(Kind::List), v_(std::move(l)) {}
  Value(ValueMap m) : kind_(Kind::Map), v_(Boxed<ValueMap>(std::move(m))) {}

  static Value NumberText(std::string text);  // a JSON number kept as its text
  static Value Bytes(std::string bytes);

  Kind kind() const { return kind_; }
  std::string_view KindName() const { return corvane::KindName(kind_); }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsSigned() const { return kind_ >= Kind::Int8 && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint8 && kind_ <= Kind::Uint64; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool IsNumeric() const { return IsInteger() || IsFloat(); }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsNumberText() const { return kind_ == Kind::Number; }
  bool IsBytes() const { return kind_ == Kind::Bytes; }
  bool IsTime() const { return kind_ == Kind::Time; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsMap() const { return kind_ == Kind::Map; }

  // Direct access; the kind must match (bool / signed / unsigned / float / text kinds / time / list / map).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }  // String, Number, Bytes
  const Time& AsTime() const { return std::get<Time>(v_); }
  const ValueList& AsList() const { return std::get<ValueList>(v_); }
  ValueList& AsList() { return std::get<ValueList>(v_); }
  const ValueMap& AsMap() const { return std::get<Boxed<ValueMap>>(v_).get(); }
  ValueMap& AsMap() { return std::get<Boxed<ValueMap>>(v_).get(); }

  // Numeric views of any numeric kind (and Number text); nullopt when not numeric or out of range.
  std::optional<double> ToDouble() const;
  std::optional<int64_t> ToInt64() const;
  std::optional<uint64_t> ToUint64() const;

  // Map member, or nullptr.
  const Value* Find(std::string_view key) const;

  // Default text form ("%v"): numbers shortest, bool true/false, null "<nil>", lists "[a b]",
  // maps "map[k:v]", time as "2006-01-02 15:04:05.999999999 -0700 MST"-like RFC 3339.
  std::string ToText() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Time, ValueList, Boxed<ValueMap>> v_;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvane::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.ToText(), ctx);
  }
};
