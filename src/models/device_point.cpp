/*
 * Converts a device point between its record, a database row and JSON. Both reading directions
 * work alike: small typed readers fill one field each, the first failure is remembered, later
 * readers then do nothing, and the error is checked once at the end. Row reading is lenient about
 * value kinds, because engines may deliver the same column differently, while JSON reading insists
 * on the right type. Writing JSON drops most empty or zero fields, which is lossless for plain
 * fields because the reader leaves absent ones at their zero value.
 */
#include "models/device_point.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace corvane::models {

// Values are matched to columns by position alone, so a new field must be added here and in
// kDevicePointColumns at the same place.
std::vector<Value> DevicePointColumnValues(const DevicePoint& p) {
  auto opt = [](const std::optional<double>& d) { return d ? Value(*d) : Value(); };
  return {
      Value(p.DeviceID),   Value(p.PointID),     Value(p.Name),           Value(p.Type),
      Value(p.AccessMode), Value(p.OrderNumber), Value(p.Description),    Value(p.Group),
      Value(p.Unit),       Value(p.Format),      Value(p.IsArray),        Value(p.DevAddr),
      Value(p.Edge),       Value(p.Generator),   opt(p.MinValue),         opt(p.MaxValue),
      Value(p.Virtual),    Value(p.Addr),        Value(p.ValueType),      Value(p.Deadband),
      Value(p.Deadtime),   Value(p.BasicValue),  Value(p.Factor),         Value(p.UpdateInterval),
      Value(p.SaveInterval), Value(p.Expression), Value(p.Not),
      p.DataChannelID ? Value(*p.DataChannelID) : Value(),
  };
}

namespace {

// Lenient column readers: both engines' kinds map onto the record's.
Result<std::string> ColText(const Value* v, std::string_view col) {
  // A missing column and a null both read as empty text, so callers that must tell null from empty
  // have to test for it first, as is done for data_channel_id.
  if (!v || v->IsNull()) return std::string();
  if (v->IsString() || v->IsNumberText() || v->IsBytes()) return v->AsString();
  if (v->IsNumeric() || v->IsBool()) return v->ToText();
  return Failf("column {}: cannot read {} as text", col, v->KindName());
}

Result<bool> ColBool(const Value* v, std::string_view col) {
  if (!v || v->IsNull()) return false;
  if (v->IsBool()) return v->AsBool();
  // Any non-zero number counts as true, so 1, 2 and 0.5 all do.
  if (auto d = v->ToDouble()) return *d != 0;
  if (v->IsString()) {
    const auto& s = v->AsString();
    // Only these exact spellings are accepted: "True" or "yes" ends in the error below, while
    // empty text reads as false.
    if (s == "1" || s == "true" || s == "TRUE") return true;
    if (s == "0" || s == "false" || s == "FALSE" || s.empty()) return false;
  }
  return Failf("column {}: cannot read {} as bool", col, v->KindName());
}

Result<std::optional<double>> ColOptFloat(const Value* v, std::string_view col) {
  if (!v || v->IsNull()) return std::optional<double>();
  if (auto d = v->ToDouble()) return std::optional<double>(*d);
  if (v->IsString()) {
    double d = 0;
    const auto& s = v->AsString();
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be consumed: "12.5" gives 12.5, but "12.5 V" stops at the space and
    // fails, and so does empty text.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return std::optional<double>(d);
  }
  return Failf("column {}: cannot read {} as a number", col, v->KindName());
}

Result<int64_t> ColInt(const Value* v, std::string_view col) {
  if (!v || v->IsNull()) return int64_t{0};
  if (auto i = v->ToInt64()) return *i;
  if (v->IsString()) {
    int64_t i = 0;
    const auto& s = v->AsString();
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    // An integer text must also be used up entirely: "42" is read, "42.0" stops at the point and
    // is refused, and a value beyond 64 bits gives an out-of-range error code.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return i;
  }
  return Failf("column {}: cannot read {} as an integer", col, v->KindName());
}

}  // namespace

Result<DevicePoint> DevicePointFromColumns(const std::function<const Value*(std::string_view)>& column) {
  DevicePoint p;
  Error err;
  bool ok = true;
  // This and the next lambdas share ok and err. Once one fails, the others return before looking
  // up their column, so err keeps the first failure in the order of the calls below.
  auto text = [&](std::string_view c, std::string& out) {
    if (!ok) return;
    auto r = ColText(column(c), c);
    // The comma joins both assignments into one statement, which lets the else below still belong
    // to this if.
    if (!r) ok = false, err = r.error();
    else out = std::move(*r);
  };
  auto boolean = [&](std::string_view c, bool& out) {
    if (!ok) return;
    auto r = ColBool(column(c), c);
    if (!r) ok = false, err = r.error();
    else out = *r;
  };
  auto integer = [&](std::string_view c, int64_t& out) {
    if (!ok) return;
    auto r = ColInt(column(c), c);
    if (!r) ok = false, err = r.error();
    else out = *r;
  };
  auto opt_float = [&](std::string_view c, std::optional<double>& out) {
    if (!ok) return;
    auto r = ColOptFloat(column(c), c);
    if (!r) ok = false, err = r.error();
    else out = *r;
  };
  // For columns whose field is not optional: null becomes 0. After a failure it also writes 0,
  // which does not matter because p is then not returned.
  auto number = [&](std::string_view c, double& out) {
    std::optional<double> d;
    opt_float(c, d);
    out = d.value_or(0);
  };
  text("device_id", p.DeviceID);
  text("point_id", p.PointID);
  text("name", p.Name);
  text("type", p.Type);
  text("access_mode", p.AccessMode);
  integer("order_number", p.OrderNumber);
  text("description", p.Description);
  text("group", p.Group);
  text("unit", p.Unit);
  text("format", p.Format);
  boolean("is_array", p.IsArray);
  text("dev_addr", p.DevAddr);
  boolean("edge", p.Edge);
  text("generator", p.Generator);
  opt_float("min_value", p.MinValue);
  opt_float("max_value", p.MaxValue);
  boolean("virtual", p.Virtual);
  text("addr", p.Addr);
  text("value_type", p.ValueType);
  number("deadband", p.Deadband);
  integer("deadtime", p.Deadtime);
  number("basic_value", p.BasicValue);
  number("factor", p.Factor);
  integer("update_interval", p.UpdateInterval);
  integer("save_interval", p.SaveInterval);
  text("expression", p.Expression);
  boolean("not", p.Not);
  if (ok) {
    // Handled apart from text() because null and empty differ here: null leaves DataChannelID
    // unset, while an empty text sets it to an empty string.
    const Value* ch = column("data_channel_id");
    if (ch && !ch->IsNull()) {
      auto r = ColText(ch, "data_channel_id");
      if (!r) ok = false, err = r.error();
      else p.DataChannelID = std::move(*r);
    }
  }
  if (!ok) return Fail(err);
  return p;
}

namespace {

// Integral doubles are written without a fraction, as the other JSON writers of the store do.
OrderedJson Number(double d) {
  // JSON has no infinity or NaN. The null written instead is read back as an absent key.
  if (!std::isfinite(d)) return nullptr;
  // Below 2^53 every whole number is exact in a double and fits int64_t, so the cast loses
  // nothing: 5.0 is written as 5, while 2.5 stays a double.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  return d;
}

}  // namespace

// The first six keys are written even when empty or zero; the rest pass through helpers or tests
// that leave out unset values. Key order follows the order of the statements.
OrderedJson ToJson(const DevicePoint& p) {
  OrderedJson j = OrderedJson::object();
  j["deviceID"] = p.DeviceID;
  j["pointID"] = p.PointID;
  j["name"] = p.Name;
  j["type"] = p.Type;
  j["accessMode"] = p.AccessMode;
  j["orderNumber"] = p.OrderNumber;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto num = [&](const char* k, double v) {
    if (v != 0) j[k] = Number(v);
  };
  auto integer = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  text("description", p.Description);
  text("group", p.Group);
  text("unit", p.Unit);
  text("format", p.Format);
  flag("isArray", p.IsArray);
  text("devAddr", p.DevAddr);
  flag("edge", p.Edge);
  text("generator", p.Generator);
  // Tested for presence and not for zero: a limit of 0 is a real limit and must be written, unlike
  // a deadband of 0.
  if (p.MinValue) j["minValue"] = Number(*p.MinValue);
  if (p.MaxValue) j["maxValue"] = Number(*p.MaxValue);
  flag("virtual", p.Virtual);
  text("addr", p.Addr);
  text("valueType", p.ValueType);
  num("deadband", p.Deadband);
  integer("deadtime", p.Deadtime);
  num("basicValue", p.BasicValue);
  num("factor", p.Factor);
  integer("updateInterval", p.UpdateInterval);
  integer("saveInterval", p.SaveInterval);
  text("expression", p.Expression);
  flag("not", p.Not);
  if (p.DataChannelID) j["dataChannelID"] = *p.DataChannelID;
  return j;
}

namespace {

// Typed access to one JSON object that keeps the first error. It is a template so that Json and
// OrderedJson share the code. It holds only a reference, so the object must outlive the reader.
template <typename J>
class Reader {
 public:
  explicit Reader(const J& j) : j_(j) {}

  // Gives nullptr for an absent key, for a null and after any earlier error. The typed readers
  // treat all three as nothing to do, which keeps the field's default and makes them inert after a
  // failure.
  const J* Get(const char* key) {
    if (!ok_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    // Guarded by ok_ so that a later call cannot replace the first error.
    if (ok_) err_ = Error(fmt::format("device point: key \"{}\" must be {}", key, want));
    ok_ = false;
  }
  void Text(const char* key, std::string& out) {
    if (const J* v = Get(key)) {
      if (v->is_string()) out = v->template get<std::string>();
      else Bad(key, "a text");
    }
  }
  void Bool(const char* key, bool& out) {
    if (const J* v = Get(key)) {
      if (v->is_boolean()) out = v->template get<bool>();
      else Bad(key, "a bool");
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const J* v = Get(key)) {
      // Checked first because is_number_integer is also true for unsigned values, and converting
      // one above the int64_t maximum would change it: 9223372036854775808 is refused here instead
      // of turning negative. A number with a fraction part, even 3.0, falls to the last branch.
      if (v->is_number_unsigned() && v->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        Bad(key, "a 64-bit integer");
      } else if (v->is_number_integer()) {
        out = v->template get<int64_t>();
      } else {
        Bad(key, "an integer");
      }
    }
  }
  void Float(const char* key, double& out) {
    if (const J* v = Get(key)) {
      // Integers are accepted too, which is needed to read back whole values that Number wrote
      // without a fraction.
      if (v->is_number()) out = v->template get<double>();
      else Bad(key, "a number");
    }
  }
  void OptFloat(const char* key, std::optional<double>& out) {
    double d = 0;
    // Get decides whether the key is there, so a given 0 sets the optional and an absent key does
    // not. The ok_ test then keeps a value of the wrong type from setting it to 0.
    if (Get(key)) {
      Float(key, d);
      if (ok_) out = d;
    }
  }
  bool ok() const { return ok_; }
  const Error& err() const { return err_; }

 private:
  const J& j_;
  bool ok_ = true;
  Error err_;
};

template <typename J>
Result<DevicePoint> FromJsonT(const J& j) {
  if (!j.is_object()) return Fail("device point: JSON object expected");
  DevicePoint p;
  Reader<J> r(j);
  r.Text("deviceID", p.DeviceID);
  r.Text("pointID", p.PointID);
  r.Text("name", p.Name);
  r.Text("type", p.Type);
  r.Text("accessMode", p.AccessMode);
  r.Int("orderNumber", p.OrderNumber);
  r.Text("description", p.Description);
  r.Text("group", p.Group);
  r.Text("unit", p.Unit);
  r.Text("format", p.Format);
  r.Bool("isArray", p.IsArray);
  r.Text("devAddr", p.DevAddr);
  r.Bool("edge", p.Edge);
  r.Text("generator", p.Generator);
  r.OptFloat("minValue", p.MinValue);
  r.OptFloat("maxValue", p.MaxValue);
  r.Bool("virtual", p.Virtual);
  r.Text("addr", p.Addr);
  r.Text("valueType", p.ValueType);
  r.Float("deadband", p.Deadband);
  r.Int("deadtime", p.Deadtime);
  r.Float("basicValue", p.BasicValue);
  r.Float("factor", p.Factor);
  r.Int("updateInterval", p.UpdateInterval);
  r.Int("saveInterval", p.SaveInterval);
  r.Text("expression", p.Expression);
  r.Bool("not", p.Not);
  std::string ch;
  // The presence test keeps an absent or null channel unset; calling Text alone would leave ch
  // empty and look the same as a given empty text.
  if (r.Get("dataChannelID")) {
    r.Text("dataChannelID", ch);
    if (r.ok()) p.DataChannelID = std::move(ch);
  }
  if (!r.ok()) return Fail(r.err());
  return p;
}

}  // namespace

Result<DevicePoint> DevicePointFromJson(const OrderedJson& j) { return FromJsonT(j); }
Result<DevicePoint> DevicePointFromJson(const Json& j) { return FromJsonT(j); }

}  // namespace corvane::models
