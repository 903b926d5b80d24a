// History queries and their results, as the web API binds and returns them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::tsdb::common {

// One point of a query. JSON: "name", "deviceID", "pointID", "aggregations".
struct Point {
  std::string Name;  // display name only
  std::string DeviceID;
  std::string PointID;
  std::vector<std::string> Aggregations;  // the point's own aggregate functions (grouped queries)
};

// JSON: "points", "start", "end" (RFC 3339; the zero time means no bound), "aggregation",
// "aggregations", "interval", "fill", "offset", "limit", "order".
struct QueryRequest {
  std::vector<Point> Points;
  Time Start;
  Time End;
  std::string Aggregation;
  std::vector<std::string> Aggregations;  // carried only
  std::string Interval;                   // empty: raw values
  std::string Fill;
  int64_t Offset = 0;  // 0 or less: none
  int64_t Limit = 0;   // 0 or less: no limit
  std::string Order;   // "asc" / "desc", any letter case

  QueryRequest& WithStart(Time t) { Start = t; return *this; }
  QueryRequest& WithEnd(Time t) { End = t; return *this; }
  QueryRequest& WithOffset(int64_t n) { Offset = n; return *this; }
  QueryRequest& WithLimit(int64_t n) { Limit = n; return *this; }
  QueryRequest& WithAggregation(std::string a) { Aggregation = std::move(a); return *this; }
  QueryRequest& WithInterval(std::string i) { Interval = std::move(i); return *this; }
  QueryRequest& WithFill(std::string f) { Fill = std::move(f); return *this; }
  QueryRequest& WithPoints(std::vector<Point> p) { Points = std::move(p); return *this; }
  // Appends a point with that device ID and point ID, an empty name and no aggregation list.
  QueryRequest& AppendPoint(std::string device_id, std::string point_id) {
    Points.push_back(Point{{}, std::move(device_id), std::move(point_id), {}});
    return *this;
  }
};

// One row. JSON: "value", "first", "last", "max", "min", "mean", "median", "sum", "count" (each left
// out when absent), "time" (RFC 3339 with the fraction digits it needs and its zone).
struct DataItem {
  std::optional<corvane::Value> Value;
  std::optional<corvane::Value> First;
  std::optional<corvane::Value> Last;
  std::optional<corvane::Value> Max;
  std::optional<corvane::Value> Min;
  std::optional<corvane::Value> Mean;
  std::optional<corvane::Value> Median;
  std::optional<corvane::Value> Sum;
  std::optional<corvane::Value> Count;
  corvane::Time Time;

  // The field named by a column ("value", "first", ... "count"), or nullptr for other names.
  std::optional<corvane::Value>* Field(std::string_view column);
};

// JSON: "deviceID", "pointID", "values" (null when the point has no rows).
struct QueryResult {
  std::string DeviceID;
  std::string PointID;
  std::vector<DataItem> Values;
};

// JSON: "results" (null when no point was queried).
struct QueryResponse {
  std::vector<QueryResult> Results;
};

void to_json(OrderedJson& j, const Point& p);
void to_json(OrderedJson& j, const QueryRequest& r);
void to_json(OrderedJson& j, const DataItem& d);
void to_json(OrderedJson& j, const QueryResult& r);
void to_json(OrderedJson& j, const QueryResponse& r);

// Absent keys and nulls leave the field as it is; a key of the wrong type or a time that is not
// RFC 3339 fails naming the key.
Result<> FromJson(const OrderedJson& j, Point& out);
Result<> FromJson(const OrderedJson& j, QueryRequest& out);
Result<QueryRequest> DecodeQueryRequest(std::string_view text);

// The aggregate functions a request may name: first, last, max, min, mean, median, sum, count.
bool IsAggregation(std::string_view name);
// A decimal number: optional "-", digits, optional "." and digits.
bool IsNumber(std::string_view text);
// A whole number followed by one of the units.
bool IsDuration(std::string_view text, std::span<const std::string_view> units);

}  // namespace corvane::tsdb::common
