/*
 * Converts the iot records to JSON text and back. Decode parses the text and hands the tree to the
 * record's FromJson, which pulls out one member after another through Members and stops at the
 * first error. Encode builds a tree with to_json and dumps it, except for PointData, which appends
 * its text straight to a string so that EncodeList can write a long list into one buffer. The
 * PrepareTimestamp methods settle the time of a PointData or DeviceData from what the record holds
 * and a fallback given by the caller.
 */
#include "iot/iot.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::iot {
namespace {

// ---- decoding ----

std::string JsonKindText(const OrderedJson& j) {
  // The result goes into error messages. Numbers carry their own text, so a quality of 70000 is
  // reported as "number 70000" and the reader sees why it did not fit.
  switch (j.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

// Reads the members of one JSON object into a record; null members leave the field as it is.
class Members {
 public:
  Members(const OrderedJson& j, std::string_view record) : j_(j), record_(record) {}

  // The record itself must be an object (null decodes to nothing).
  Result<> Check() const {
    // After a null record passes here, Get and Raw find no member in it, so the text null decodes
    // without an error.
    if (j_.is_object() || j_.is_null()) return {};
    return Failf("json: cannot unmarshal {} into value of type iot.{}", JsonKindText(j_), record_);
  }

  // The member, or nullptr when absent or null.
  const OrderedJson* Get(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Unlike Get, returns a member that is present but null, for callers to whom null is itself a
  // value.
  const OrderedJson* Raw(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

  std::unexpected<Error> TypeError(const OrderedJson& v, std::string_view key, std::string_view type) const {
    return Failf("json: cannot unmarshal {} into field {}.{} of type {}", JsonKindText(v), record_, key, type);
  }

  // The pattern of the scalar readers: an absent or null member succeeds and leaves out alone, a
  // member of the wrong type fails, and out is written only after the type test. A field can
  // therefore keep a default set before decoding.
  Result<> Str(std::string_view key, std::string& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    if (!v->is_string()) return TypeError(*v, key, "string");
    out = v->get_ref<const std::string&>();
    return {};
  }

  Result<> Bool(std::string_view key, bool& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    if (!v->is_boolean()) return TypeError(*v, key, "bool");
    out = v->get<bool>();
    return {};
  }

  Result<> Int(std::string_view key, int64_t& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    // IntOf takes integer numbers only, so 5 is accepted while 5.0 and "5" give a type error.
    auto n = IntOf(*v);
    if (!n) return TypeError(*v, key, "int64");
    out = *n;
    return {};
  }

  Result<> U16(std::string_view key, uint16_t& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    auto n = IntOf(*v);
    // The range is tested on the 64-bit value before narrowing; otherwise 65536 would be stored as
    // 0 and -1 as 65535.
    if (!n || *n < 0 || *n > 0xFFFF) return TypeError(*v, key, "uint16");
    out = static_cast<uint16_t>(*n);
    return {};
  }

  // A time field: RFC 3339 text.
  Result<> TimeField(std::string_view key, Time& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    if (!v->is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
    auto t = Time::ParseRfc3339(v->get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    out = *t;
    return {};
  }

  Result<> Any(std::string_view key, Value& out, NumberMode mode) const {
    // Raw is used so that an explicit null replaces the value already in out, while an absent
    // member leaves it.
    const auto* v = Raw(key);
    if (!v) return {};
    out = corvane::FromJson(*v, mode);
    return {};
  }

  Result<> AnyMap(std::string_view key, ValueMap& out, NumberMode mode) const {
    const auto* v = Get(key);
    if (!v) return {};
    if (!v->is_object()) return TypeError(*v, key, "map[string]interface {}");
    // Members are merged into out: keys already there are overwritten when they recur and kept
    // when they do not.
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = corvane::FromJson(it.value(), mode);
    return {};
  }

  Result<> IntMap(std::string_view key, std::map<std::string, int64_t>& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    if (!v->is_object()) return TypeError(*v, key, "map[string]int");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        out[it.key()] = 0;
        continue;
      }
      auto n = IntOf(*it);
      if (!n) return TypeError(*it, key, "int");
      out[it.key()] = *n;
    }
    return {};
  }

  Result<> ValuesMap(std::string_view key, DeviceValues& out) const {
    const auto* v = Get(key);
    if (!v) return {};
    if (!v->is_object()) return TypeError(*v, key, "iot.DeviceValues");
    for (auto dev = v->begin(); dev != v->end(); ++dev) {
      // The device entry is created before the null test, so {"d1":null} yields d1 with no points
      // rather than no d1.
      auto& points = out[dev.key()];
      if (dev->is_null()) continue;
      if (!dev->is_object()) return TypeError(*dev, key, "map[string]string");
      for (auto p = dev->begin(); p != dev->end(); ++p) {
        if (p->is_null()) {
          points[p.key()];
          continue;
        }
        if (!p->is_string()) return TypeError(*p, key, "string");
        points[p.key()] = p->get_ref<const std::string&>();
      }
    }
    return {};
  }

 private:
  static std::optional<int64_t> IntOf(const OrderedJson& v) {
    // The library reports unsigned numbers as integers too, so the second test keeps them for the
    // branch below, which checks the upper bound.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return std::nullopt;
  }

  const OrderedJson& j_;
  std::string_view record_;
};

constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

// The "timestamp" rule of PointData and SerialDataItem.
Result<Time> DecodeTimestamp(const OrderedJson* j) {
  // A missing time means the moment of decoding, so a PointData or SerialDataItem decoded from
  // text without one does not end up with a zero time.
  if (j == nullptr || j->is_null()) return Time::Now();
  auto invalid = [&]() { return Failf("invalid timestamp: {}", corvane::FromJson(*j, NumberMode::Float64).ToText()); };
  switch (j->type()) {
    case OrderedJson::value_t::number_integer: return Time::FromUnixMilli(j->get<int64_t>());
    case OrderedJson::value_t::number_unsigned: {
      uint64_t u = j->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
      return Time::FromUnixMilli(static_cast<int64_t>(u));
    }
    case OrderedJson::value_t::number_float: {
      // Fractions of a millisecond are cut toward zero: 1700000000123.9 becomes 1700000000123.
      double d = std::trunc(j->get<double>());
      // The condition is written as a negation so that NaN, which fails every ordered comparison,
      // is rejected as well. The upper bound is strict because the largest int64 has no exact
      // double and rounds to 2^63, which would overflow the cast. The lower bound also excludes
      // exactly -2^63.
      if (!(d > -kInt64Bound && d < kInt64Bound)) return invalid();
      return Time::FromUnixMilli(static_cast<int64_t>(d));
    }
    case OrderedJson::value_t::string: {
      auto t = Time::ParseRfc3339(j->get_ref<const std::string&>());
      if (!t) return Fail(t.error());
      return *t;
    }
    default: return invalid();
  }
}

// ---- fast encoding ----

void AppendJsonString(std::string& out, std::string_view s) {
  // Bytes from 0x20 to 0x7F other than the quote and the backslash need no escaping, so a string
  // made only of them is copied as it is. One other byte sends the whole string to the JSON
  // library.
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // The replace handler matters for text that is not valid UTF-8: the bad bytes become U+FFFD,
  // whereas the library's default handler would throw.
  out += OrderedJson(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename I>
void AppendInt(std::string& out, I v) {
  // 24 bytes hold the longest results, 20 digits for the largest uint64 or a sign and 19 digits
  // for the smallest int64, so the error code of to_chars is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Doubles as the JSON helpers write them: integral values below 2^53 without a fraction,
// others in the JSON library's shortest form, non-finite values as null.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // 3.0 is written 3 and 2.5 stays 2.5. Below 2^53 the cast is exact and well inside int64;
  // negative zero comes out as 0.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    AppendInt(out, static_cast<int64_t>(d));
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: AppendInt(out, v.AsInt()); return;
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: AppendInt(out, v.AsUint()); return;
    case Kind::Float64: AppendDouble(out, v.AsDouble()); return;
    case Kind::Float32: {
      float f = static_cast<float>(v.AsDouble());
      if (!std::isfinite(f)) {
        out += "null";
        return;
      }
      // The double nearest to the float's shortest decimal text (1.1f is written 1.1).
      char buf[64];
      // Widening the float directly would expose its binary error, giving 1.100000023841858 for
      // 1.1f. The shortest text that still identifies the float is read back as a double instead.
      // Fixed notation fits the buffer: the largest float has 39 digits before the point.
      auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
      double d = 0;
      std::from_chars(buf, r.ptr, d);
      AppendDouble(out, d);
      return;
    }
    case Kind::String: AppendJsonString(out, v.AsString()); return;
    default: out += Dump(corvane::ToJson(v)); return;
  }
}

// Writes two digits and moves the caller's pointer past them: 7 gives 07. v must be below 100, as
// a larger one gives a character beyond '9' for the tens.
void Append2(char*& p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// RFC 3339 with up to nine fraction digits, as Time::Rfc3339Nano writes it, without allocations.
void AppendTime(std::string& out, const Time& t) {
  // Years 0000 to 9999 are written here; others take the general writer.
  constexpr int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  // The local clock reading must have a four-digit year, not the UTC one: 9999-12-31T23:30:00Z
  // seen at +01:00 is already in the year 10000.
  const int64_t s = t.Unix() + t.Offset();
  if (s < kMin || s > kMax) {
    out += t.Rfc3339Nano();
    return;
  }
  const CivilTime c = t.Civil();
  // The longest text is 35 characters: 19 for date and time, 10 for the point and nine digits, 6
  // for the offset.
  char buf[40];
  char* p = buf;
  const auto y = static_cast<unsigned>(c.date.year);
  Append2(p, y / 100);
  Append2(p, y % 100);
  *p++ = '-';
  Append2(p, c.date.month);
  *p++ = '-';
  Append2(p, c.date.day);
  *p++ = 'T';
  Append2(p, c.hour);
  *p++ = ':';
  Append2(p, c.minute);
  *p++ = ':';
  Append2(p, c.second);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    char frac[9];
    // Filled from the right so that leading zeros survive: 5000000 ns gives 005000000, and cutting
    // the trailing zeros leaves .005. A whole second has no fraction at all, and because ns is not
    // zero here at least one digit remains.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = frac[i];
  }
  int32_t off = t.Offset();
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    // The sign is already written, so the amount can be made positive before dividing: -12600
    // seconds becomes 12600, then 3 hours and 210 % 60 = 30 minutes, which reads -03:30.
    if (off < 0) off = -off;
    Append2(p, static_cast<unsigned>(off / 3600));
    *p++ = ':';
    Append2(p, static_cast<unsigned>(off / 60 % 60));
  }
  out.append(buf, p);
}

OrderedJson TimeJson(const Time& t) { return t.Rfc3339Nano(); }

// Decoding fills a local record, so on failure the caller gets the error and no half-filled
// record. The record starts from its defaults, which absent members keep unless their reader sets
// something else.
template <typename T>
Result<T> DecodeText(std::string_view text, NumberMode mode) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  T v;
  if (auto r = FromJson(*j, v, mode); !r) return Fail(r.error());
  return v;
}

}  // namespace

// ---- PointData ----

void PointData::PrepareTimestamp(corvane::Time t) {
  if (Timestamp.IsZero()) Timestamp = t;
}

// Appends to out without clearing it, which EncodeList relies on. The members, their order and the
// omission of a false notSave repeat to_json, so a member added to one belongs in the other as
// well.
void PointData::AppendJson(std::string& out) const {
  using namespace std::string_view_literals;
  out += "{\"deviceID\":"sv;
  AppendJsonString(out, DeviceID);
  out += ",\"pointID\":"sv;
  AppendJsonString(out, PointID);
  out += ",\"value\":"sv;
  AppendValue(out, Value);
  out += ",\"quality\":"sv;
  AppendInt(out, Quality);
  out += ",\"timestamp\":\""sv;
  AppendTime(out, Timestamp);
  out += NotSave ? "\",\"notSave\":true}"sv : "\"}"sv;
}

std::string PointData::Encode() const {
  std::string out;
  // The fixed text takes 63 bytes, which leaves 33 for the time, quality and value. A longer
  // record only costs a reallocation, as does an ID that needs escapes.
  out.reserve(96 + DeviceID.size() + PointID.size());
  AppendJson(out);
  return out;
}

Result<PointData> PointData::Decode(std::string_view text, NumberMode mode) { return DecodeText<PointData>(text, mode); }

void to_json(OrderedJson& j, const PointData& v) {
  // OrderedJson keeps members in the order of insertion, so the order of these assignments is the
  // order in the text.
  j = OrderedJson::object();
  j["deviceID"] = v.DeviceID;
  j["pointID"] = v.PointID;
  j["value"] = corvane::ToJson(v.Value);
  j["quality"] = v.Quality;
  j["timestamp"] = TimeJson(v.Timestamp);
  if (v.NotSave) j["notSave"] = true;
}

// Members are decoded straight into out, so an error in a later one leaves the earlier ones
// changed. Decode hides this by working on its own record; a direct caller sees it.
Result<> FromJson(const OrderedJson& j, PointData& out, NumberMode mode) {
  Members m(j, "PointData");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("deviceID", out.DeviceID); !r) return r;
  if (auto r = m.Str("pointID", out.PointID); !r) return r;
  if (auto r = m.Any("value", out.Value, mode); !r) return r;
  if (auto r = m.U16("quality", out.Quality); !r) return r;
  auto ts = DecodeTimestamp(m.Raw("timestamp"));
  if (!ts) return Fail(ts.error());
  out.Timestamp = *ts;
  return m.Bool("notSave", out.NotSave);
}

std::string EncodeList(const std::vector<PointData>& list) {
  std::string out;
  out.reserve(2 + list.size() * 112);
  out += '[';
  // An empty list gives [], and the comma goes before every record but the first, so none trails.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    list[i].AppendJson(out);
  }
  out += ']';
  return out;
}

// ---- SerialDataItem, SerialData ----

std::string SerialDataItem::Encode() const { return Dump(ToJson(*this)); }
Result<SerialDataItem> SerialDataItem::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<SerialDataItem>(text, mode);
}

void to_json(OrderedJson& j, const SerialDataItem& v) {
  j = OrderedJson::object();
  j["value"] = corvane::ToJson(v.Value);
  j["quality"] = v.Quality;
  j["timestamp"] = TimeJson(v.Timestamp);
}

Result<> FromJson(const OrderedJson& j, SerialDataItem& out, NumberMode mode) {
  Members m(j, "SerialDataItem");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Any("value", out.Value, mode); !r) return r;
  if (auto r = m.U16("quality", out.Quality); !r) return r;
  auto ts = DecodeTimestamp(m.Raw("timestamp"));
  if (!ts) return Fail(ts.error());
  out.Timestamp = *ts;
  return {};
}

std::string SerialData::Encode() const { return Dump(ToJson(*this)); }
Result<SerialData> SerialData::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<SerialData>(text, mode);
}

void to_json(OrderedJson& j, const SerialData& v) {
  j = OrderedJson::object();
  j["deviceID"] = v.DeviceID;
  j["pointID"] = v.PointID;
  OrderedJson items = OrderedJson::array();
  for (const auto& it : v.Items) items.push_back(ToJson(it));
  j["items"] = std::move(items);
  j["deviceTypeID"] = v.DeviceTypeID;
  j["projectID"] = v.ProjectID;
  j["gatewayID"] = v.GatewayID;
}

Result<> FromJson(const OrderedJson& j, SerialData& out, NumberMode mode) {
  Members m(j, "SerialData");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("deviceID", out.DeviceID); !r) return r;
  if (auto r = m.Str("pointID", out.PointID); !r) return r;
  if (const auto* items = m.Get("items")) {
    if (!items->is_array()) return m.TypeError(*items, "items", "[]iot.SerialDataItem");
    // A list in the text replaces the old items, whereas an absent or null one leaves them.
    out.Items.clear();
    out.Items.reserve(items->size());
    for (const auto& e : *items) {
      // A fresh item for each element keeps members from leaking from one to the next. A null
      // element passes Check and becomes a default item stamped with the current time.
      SerialDataItem it;
      if (auto r = FromJson(e, it, mode); !r) return r;
      out.Items.push_back(std::move(it));
    }
  }
  if (auto r = m.Str("deviceTypeID", out.DeviceTypeID); !r) return r;
  if (auto r = m.Str("projectID", out.ProjectID); !r) return r;
  return m.Str("gatewayID", out.GatewayID);
}

// ---- DeviceData ----

void DeviceData::PrepareTimestamp(corvane::Time received) {
  using namespace std::chrono_literals;
  const Value& raw = TimestampRaw;
  if (raw.IsNull()) {
    // A time more than a day ahead of the local clock is replaced like a missing one; a time in
    // the past is kept however old it is.
    if (Timestamp.IsZero() || Timestamp.Sub(corvane::Time::Now()) > 24h) Timestamp = received;
  } else if (raw.IsString()) {
    auto t = corvane::Time::ParseRfc3339(raw.AsString());
    Timestamp = t ? *t : corvane::Time();
  } else if (raw.IsNumberText()) {
    const std::string& s = raw.AsString();
    int64_t ms = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), ms);
    // from_chars stops at the first character it cannot use, so the end test is what rejects
    // 1.5e3, of which it would read only the 1.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) Timestamp = corvane::Time::FromUnixMilli(ms);
  } else if (raw.IsFloat()) {
    double d = std::trunc(raw.AsDouble());
    if (d > -kInt64Bound && d < kInt64Bound) Timestamp = corvane::Time::FromUnixMilli(static_cast<int64_t>(d));
  } else if (raw.IsInteger()) {
    if (auto ms = raw.ToInt64()) Timestamp = corvane::Time::FromUnixMilli(*ms);
  } else if (raw.IsTime()) {
    Timestamp = raw.AsTime();
  }
  // raw refers to this member, so it is overwritten only after its last use. From here on it holds
  // a time, which makes a second call arrive at the same Timestamp and lets to_json write the
  // settled time.
  TimestampRaw = corvane::Value(Timestamp);
}

std::string DeviceData::Encode() const { return Dump(ToJson(*this)); }
Result<DeviceData> DeviceData::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<DeviceData>(text, mode);
}

void to_json(OrderedJson& j, const DeviceData& v) {
  j = OrderedJson::object();
  if (!v.DeviceID.empty()) j["deviceID"] = v.DeviceID;
  OrderedJson fields = OrderedJson::object();
  for (const auto& [k, f] : v.Fields) fields[k] = corvane::ToJson(f);
  j["fields"] = std::move(fields);
  if (!v.Quality.empty()) {
    OrderedJson q = OrderedJson::object();
    for (const auto& [k, n] : v.Quality) q[k] = n;
    j["quality"] = std::move(q);
  }
  // Only the raw value is written. A record with just Timestamp set gets a timestamp in the text
  // once PrepareTimestamp has run.
  if (!v.TimestampRaw.IsNull()) j["timestamp"] = corvane::ToJson(v.TimestampRaw);
}

Result<> FromJson(const OrderedJson& j, DeviceData& out, NumberMode mode) {
  Members m(j, "DeviceData");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("deviceID", out.DeviceID); !r) return r;
  if (auto r = m.AnyMap("fields", out.Fields, mode); !r) return r;
  if (auto r = m.IntMap("quality", out.Quality); !r) return r;
  // Stored without being interpreted, so a malformed time does not fail here; PrepareTimestamp
  // deals with it.
  return m.Any("timestamp", out.TimestampRaw, mode);
}

// ---- DeviceState, ChannelState ----

std::string DeviceState::Encode() const { return Dump(ToJson(*this)); }
Result<DeviceState> DeviceState::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<DeviceState>(text, mode);
}

void to_json(OrderedJson& j, const DeviceState& v) {
  j = OrderedJson::object();
  if (!v.DeviceID.empty()) j["deviceID"] = v.DeviceID;
  j["state"] = v.State;
  j["timestamp"] = TimeJson(v.Timestamp);
  j["isGateway"] = v.IsGateway;
}

// The number mode is unnamed because this record has no free-form value; the parameter stays so
// that DecodeText can call every FromJson alike.
Result<> FromJson(const OrderedJson& j, DeviceState& out, NumberMode) {
  Members m(j, "DeviceState");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("deviceID", out.DeviceID); !r) return r;
  if (auto r = m.Int("state", out.State); !r) return r;
  // An absent time leaves the field as it was; it is not set to the current time as in PointData.
  if (auto r = m.TimeField("timestamp", out.Timestamp); !r) return r;
  return m.Bool("isGateway", out.IsGateway);
}

std::string ChannelState::Encode() const { return Dump(ToJson(*this)); }
Result<ChannelState> ChannelState::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<ChannelState>(text, mode);
}

void to_json(OrderedJson& j, const ChannelState& v) {
  j = OrderedJson::object();
  j["gatewayID"] = v.GatewayID;
  j["channelID"] = v.ChannelID;
  j["running"] = v.Running;
  j["connected"] = v.Connected;
  j["timestamp"] = TimeJson(v.Timestamp);
}

Result<> FromJson(const OrderedJson& j, ChannelState& out, NumberMode) {
  Members m(j, "ChannelState");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("gatewayID", out.GatewayID); !r) return r;
  if (auto r = m.Str("channelID", out.ChannelID); !r) return r;
  if (auto r = m.Bool("running", out.Running); !r) return r;
  if (auto r = m.Bool("connected", out.Connected); !r) return r;
  return m.TimeField("timestamp", out.Timestamp);
}

// ---- write requests ----

std::string SetValueRequest::Encode() const { return Dump(ToJson(*this)); }
Result<SetValueRequest> SetValueRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<SetValueRequest>(text, mode);
}

void to_json(OrderedJson& j, const SetValueRequest& v) {
  j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  if (!v.GatewayID.empty()) j["gatewayID"] = v.GatewayID;
  j["deviceID"] = v.DeviceID;
  j["pointID"] = v.PointID;
  // The value travels as text in both directions: twelve is written "12", and a bare number 12 is
  // refused by the decoder.
  j["value"] = v.Value;
  j["time"] = TimeJson(v.Time);
}

Result<> FromJson(const OrderedJson& j, SetValueRequest& out, NumberMode) {
  Members m(j, "SetValueRequest");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Str("gatewayID", out.GatewayID); !r) return r;
  if (auto r = m.Str("deviceID", out.DeviceID); !r) return r;
  if (auto r = m.Str("pointID", out.PointID); !r) return r;
  if (auto r = m.Str("value", out.Value); !r) return r;
  return m.TimeField("time", out.Time);
}

std::string BatchSetValueRequest::Encode() const { return Dump(ToJson(*this)); }
Result<BatchSetValueRequest> BatchSetValueRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<BatchSetValueRequest>(text, mode);
}

void to_json(OrderedJson& j, const BatchSetValueRequest& v) {
  j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  if (!v.GatewayID.empty()) j["gatewayID"] = v.GatewayID;
  OrderedJson devices = OrderedJson::object();
  // Two levels, device and then point, as in {"d1":{"p1":"5"}}. A device without points is still
  // written, as {}.
  for (const auto& [dev, points] : v.Devices) {
    OrderedJson p = OrderedJson::object();
    for (const auto& [id, text] : points) p[id] = text;
    devices[dev] = std::move(p);
  }
  j["devices"] = std::move(devices);
  j["time"] = TimeJson(v.Time);
}

Result<> FromJson(const OrderedJson& j, BatchSetValueRequest& out, NumberMode) {
  Members m(j, "BatchSetValueRequest");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Str("gatewayID", out.GatewayID); !r) return r;
  if (auto r = m.ValuesMap("devices", out.Devices); !r) return r;
  return m.TimeField("time", out.Time);
}

// ---- RPCResponse ----

std::string RPCResponse::Encode() const { return Dump(ToJson(*this)); }
Result<RPCResponse> RPCResponse::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<RPCResponse>(text, mode);
}

void to_json(OrderedJson& j, const RPCResponse& v) {
  j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  if (!v.MessageID.empty()) j["messageID"] = v.MessageID;
  if (v.ErrCode != 0) j["errCode"] = v.ErrCode;
  if (!v.ErrMsg.empty()) j["errMsg"] = v.ErrMsg;
  // The payload is a string member, so JSON inside it is written escaped, as one text, and the
  // decoder refuses a nested object.
  j["payload"] = v.Payload;
}

Result<> FromJson(const OrderedJson& j, RPCResponse& out, NumberMode) {
  Members m(j, "RPCResponse");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Str("messageID", out.MessageID); !r) return r;
  if (auto r = m.Int("errCode", out.ErrCode); !r) return r;
  if (auto r = m.Str("errMsg", out.ErrMsg); !r) return r;
  return m.Str("payload", out.Payload);
}

// ---- remote-command records ----

std::string MonitorInfoRequest::Encode() const { return Dump(ToJson(*this)); }
Result<MonitorInfoRequest> MonitorInfoRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<MonitorInfoRequest>(text, mode);
}

void to_json(OrderedJson& j, const MonitorInfoRequest& v) {
  j = OrderedJson::object();
  // Written even when empty, whereas the write requests leave an empty id out.
  j["id"] = v.ID;
}

Result<> FromJson(const OrderedJson& j, MonitorInfoRequest& out, NumberMode) {
  Members m(j, "MonitorInfoRequest");
  if (auto r = m.Check(); !r) return r;
  return m.Str("id", out.ID);
}

std::string MonitorInfoResponse::Encode() const { return Dump(ToJson(*this)); }
Result<MonitorInfoResponse> MonitorInfoResponse::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<MonitorInfoResponse>(text, mode);
}

void to_json(OrderedJson& j, const MonitorInfoResponse& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  OrderedJson info = OrderedJson::object();
  for (const auto& [k, e] : v.Info) info[k] = corvane::ToJson(e);
  j["info"] = std::move(info);
  if (v.ErrCode != 0) j["errCode"] = v.ErrCode;
  if (!v.ErrMsg.empty()) j["errMsg"] = v.ErrMsg;
}

Result<> FromJson(const OrderedJson& j, MonitorInfoResponse& out, NumberMode mode) {
  Members m(j, "MonitorInfoResponse");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  // The entries can be of any JSON type, so unlike in the request the mode has an effect here.
  if (auto r = m.AnyMap("info", out.Info, mode); !r) return r;
  if (auto r = m.Int("errCode", out.ErrCode); !r) return r;
  return m.Str("errMsg", out.ErrMsg);
}

std::string CallHisRequest::Encode() const { return Dump(ToJson(*this)); }
Result<CallHisRequest> CallHisRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<CallHisRequest>(text, mode);
}

void to_json(OrderedJson& j, const CallHisRequest& v) {
  j = OrderedJson::object();
  j["since"] = v.Since;
  j["until"] = v.Until;
}

Result<> FromJson(const OrderedJson& j, CallHisRequest& out, NumberMode) {
  Members m(j, "CallHisRequest");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Int("since", out.Since); !r) return r;
  return m.Int("until", out.Until);
}

std::string DataChannelRestartRequest::Encode() const { return Dump(ToJson(*this)); }
Result<DataChannelRestartRequest> DataChannelRestartRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<DataChannelRestartRequest>(text, mode);
}

void to_json(OrderedJson& j, const DataChannelRestartRequest& v) {
  j = OrderedJson::object();
  // Only id is optional in the text; the other two IDs are written even when empty.
  if (!v.ID.empty()) j["id"] = v.ID;
  j["gatewayID"] = v.GatewayID;
  j["dataChannelID"] = v.DataChannelID;
}

Result<> FromJson(const OrderedJson& j, DataChannelRestartRequest& out, NumberMode) {
  Members m(j, "DataChannelRestartRequest");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Str("gatewayID", out.GatewayID); !r) return r;
  return m.Str("dataChannelID", out.DataChannelID);
}

std::string GatewayDeployRequest::Encode() const { return Dump(ToJson(*this)); }
Result<GatewayDeployRequest> GatewayDeployRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<GatewayDeployRequest>(text, mode);
}

void to_json(OrderedJson& j, const GatewayDeployRequest& v) {
  j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  j["gatewayID"] = v.GatewayID;
  j["fileUrl"] = v.FileUrl;
}

Result<> FromJson(const OrderedJson& j, GatewayDeployRequest& out, NumberMode) {
  Members m(j, "GatewayDeployRequest");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Str("gatewayID", out.GatewayID); !r) return r;
  return m.Str("fileUrl", out.FileUrl);
}

std::string NTPMessage::Encode() const { return Dump(ToJson(*this)); }
Result<NTPMessage> NTPMessage::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<NTPMessage>(text, mode);
}

void to_json(OrderedJson& j, const NTPMessage& v) {
  j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  // The three times are plain integers and are written even at 0; the decoder refuses fractional
  // numbers and text for them.
  j["deviceSendTime"] = v.DeviceSendTime;
  j["serverSendTime"] = v.ServerSendTime;
  j["serverRecvTime"] = v.ServerRecvTime;
}

Result<> FromJson(const OrderedJson& j, NTPMessage& out, NumberMode) {
  Members m(j, "NTPMessage");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Int("deviceSendTime", out.DeviceSendTime); !r) return r;
  if (auto r = m.Int("serverSendTime", out.ServerSendTime); !r) return r;
  return m.Int("serverRecvTime", out.ServerRecvTime);
}

std::string PTZRequest::Encode() const { return Dump(ToJson(*this)); }
Result<PTZRequest> PTZRequest::Decode(std::string_view text, NumberMode mode) {
  return DecodeText<PTZRequest>(text, mode);
}

void to_json(OrderedJson& j, const PTZRequest& v) {
  j = OrderedJson::object();
  if (!v.ID.empty()) j["id"] = v.ID;
  j["gatewayID"] = v.GatewayID;
  j["deviceID"] = v.DeviceID;
  // The member names differ from the field names here: ChannelID travels as "pointID" and
  // Direction as "value". FromJson uses the same pairs, and both sides must change together.
  j["pointID"] = v.ChannelID;
  j["funcCode"] = v.FuncCode;
  j["value"] = v.Direction;
  j["speed"] = v.Speed;
}

Result<> FromJson(const OrderedJson& j, PTZRequest& out, NumberMode) {
  Members m(j, "PTZRequest");
  if (auto r = m.Check(); !r) return r;
  if (auto r = m.Str("id", out.ID); !r) return r;
  if (auto r = m.Str("gatewayID", out.GatewayID); !r) return r;
  if (auto r = m.Str("deviceID", out.DeviceID); !r) return r;
  if (auto r = m.Str("pointID", out.ChannelID); !r) return r;
  if (auto r = m.Str("funcCode", out.FuncCode); !r) return r;
  if (auto r = m.Str("value", out.Direction); !r) return r;
  return m.Str("speed", out.Speed);
}

}  // namespace corvane::iot
