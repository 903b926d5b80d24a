/*
 * Turns history queries and results into JSON and requests back from it, and checks short texts
 * such as numbers and durations. Encoding nests through the to_json overloads, which push_back
 * calls to convert an element. Decoding runs from DecodeQueryRequest through FromJson to the Read
 * helpers, and the first failure ends it. An empty list is written as null and a null leaves its
 * field alone on reading, so an empty list survives the round trip into a fresh object.
 */
#include "tsdb/common/query.h"

#include <algorithm>
#include <array>

namespace corvane::tsdb::common {

namespace {

OrderedJson TextList(const std::vector<std::string>& l) {
  if (l.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

// Like the other readers, writes out only once the value has passed its checks, so a failed field
// keeps its former content.
Result<> ReadText(const OrderedJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("json: cannot unmarshal {} into field \"{}\" of type string", it->type_name(), key);
  out = it->get<std::string>();
  return {};
}

// The list replaces what out held instead of adding to it: [] clears it, null does not.
Result<> ReadTextList(const OrderedJson& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Failf("json: cannot unmarshal {} into field \"{}\" of type []string", it->type_name(), key);
  std::vector<std::string> l;
  for (const auto& e : *it) {
    if (!e.is_string()) return Failf("json: cannot unmarshal {} into field \"{}\" of type string", e.type_name(), key);
    l.push_back(e.get<std::string>());
  }
  out = std::move(l);
  return {};
}

Result<> ReadInt(const OrderedJson& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, so 9223372036854775808 gets this far and
    // must be stopped before the conversion makes it negative. 10.0 is a floating-point number and
    // fails below, though it is whole.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Failf("json: cannot unmarshal number into field \"{}\" of type int64", key);
    out = it->get<int64_t>();
    return {};
  }
  return Failf("json: cannot unmarshal {} into field \"{}\" of type int64", it->type_name(), key);
}

Result<> ReadTime(const OrderedJson& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("json: cannot unmarshal {} into field \"{}\" of type time", it->type_name(), key);
  auto t = Time::ParseRfc3339(it->get<std::string>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace

// The pointer leads into this item, so it is valid just as long as the item stays where it is.
// "time" gives nullptr; Connector::Query handles that column before it asks here.
std::optional<corvane::Value>* DataItem::Field(std::string_view c) {
  if (c == "value") return &Value;
  if (c == "first") return &First;
  if (c == "last") return &Last;
  if (c == "max") return &Max;
  if (c == "min") return &Min;
  if (c == "mean") return &Mean;
  if (c == "median") return &Median;
  if (c == "sum") return &Sum;
  if (c == "count") return &Count;
  return nullptr;
}

void to_json(OrderedJson& j, const Point& p) {
  j = OrderedJson::object();
  j["name"] = p.Name;
  j["deviceID"] = p.DeviceID;
  j["pointID"] = p.PointID;
  j["aggregations"] = TextList(p.Aggregations);
}

void to_json(OrderedJson& j, const QueryRequest& r) {
  j = OrderedJson::object();
  if (r.Points.empty()) {
    j["points"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& p : r.Points) a.push_back(p);
    j["points"] = std::move(a);
  }
  j["start"] = r.Start.Rfc3339Nano();
  j["end"] = r.End.Rfc3339Nano();
  j["aggregation"] = r.Aggregation;
  j["aggregations"] = TextList(r.Aggregations);
  j["interval"] = r.Interval;
  j["fill"] = r.Fill;
  j["offset"] = r.Offset;
  j["limit"] = r.Limit;
  j["order"] = r.Order;
}

void to_json(OrderedJson& j, const DataItem& d) {
  j = OrderedJson::object();
  auto put = [&](const char* k, const std::optional<corvane::Value>& v) {
    if (v) j[k] = ToJson(*v);
  };
  put("value", d.Value);
  put("first", d.First);
  put("last", d.Last);
  put("max", d.Max);
  put("min", d.Min);
  put("mean", d.Mean);
  put("median", d.Median);
  put("sum", d.Sum);
  put("count", d.Count);
  j["time"] = d.Time.Rfc3339Nano();
}

void to_json(OrderedJson& j, const QueryResult& r) {
  j = OrderedJson::object();
  j["deviceID"] = r.DeviceID;
  j["pointID"] = r.PointID;
  if (r.Values.empty()) {
    j["values"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& d : r.Values) a.push_back(d);
    j["values"] = std::move(a);
  }
}

void to_json(OrderedJson& j, const QueryResponse& r) {
  j = OrderedJson::object();
  if (r.Results.empty()) {
    j["results"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& x : r.Results) a.push_back(x);
    j["results"] = std::move(a);
  }
}

Result<> FromJson(const OrderedJson& j, Point& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a point", j.type_name());
  if (auto r = ReadText(j, "name", out.Name); !r) return r;
  if (auto r = ReadText(j, "deviceID", out.DeviceID); !r) return r;
  if (auto r = ReadText(j, "pointID", out.PointID); !r) return r;
  return ReadTextList(j, "aggregations", out.Aggregations);
}

// Fields are filled in the order below, so a failure leaves the earlier ones changed.
// DecodeQueryRequest decodes into a local request and so does not hand out a half-filled one.
Result<> FromJson(const OrderedJson& j, QueryRequest& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a query request", j.type_name());
  if (auto it = j.find("points"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Failf("json: cannot unmarshal {} into field \"points\"", it->type_name());
    std::vector<Point> pts;
    for (const auto& e : *it) {
      Point p;
      // A null element succeeds without touching p, so it still adds a point, with empty IDs.
      if (auto r = FromJson(e, p); !r) return r;
      pts.push_back(std::move(p));
    }
    out.Points = std::move(pts);
  }
  if (auto r = ReadTime(j, "start", out.Start); !r) return r;
  if (auto r = ReadTime(j, "end", out.End); !r) return r;
  if (auto r = ReadText(j, "aggregation", out.Aggregation); !r) return r;
  if (auto r = ReadTextList(j, "aggregations", out.Aggregations); !r) return r;
  if (auto r = ReadText(j, "interval", out.Interval); !r) return r;
  if (auto r = ReadText(j, "fill", out.Fill); !r) return r;
  if (auto r = ReadInt(j, "offset", out.Offset); !r) return r;
  if (auto r = ReadInt(j, "limit", out.Limit); !r) return r;
  return ReadText(j, "order", out.Order);
}

Result<QueryRequest> DecodeQueryRequest(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  QueryRequest r;
  if (auto ok = FromJson(*j, r); !ok) return Fail(ok.error());
  return r;
}

// "value" is refused although DataItem::Field knows it, since it is no aggregate. Letter case
// counts: "Mean" is refused.
bool IsAggregation(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames{"first", "last", "max", "min", "mean", "median", "sum", "count"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Each digit run has to move i. For "-0.5" the sign puts i at 1, the whole part at 2, the dot at 3
// and the fraction at 4, which is the length. "-", ".5" and "5." fail for want of digits, "1e3"
// for the text left over.
bool IsNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  size_t digits = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < t.size() && t[i] == '.') {
    size_t frac = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == frac) return false;
  }
  return i == t.size();
}

// "15m" splits at 2 into digits and the unit "m". The whole rest must equal one unit, so "1h30m"
// fails with "h30m". The size of the number is not limited.
bool IsDuration(std::string_view t, std::span<const std::string_view> units) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  std::string_view unit = t.substr(i);
  return std::find(units.begin(), units.end(), unit) != units.end();
}

}  // namespace corvane::tsdb::common
