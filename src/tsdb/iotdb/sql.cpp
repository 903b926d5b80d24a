/*
 * Produces the statement text and insert records for IoTDB and takes its device paths apart again.
 * RecordOf and BuildStatement both name a point through DevicePath, so a query looks where the
 * write went. Statements are plain text, so BuildStatement checks IDs, aggregations and the
 * interval before using them. The functions share no changing state, and input they cannot express
 * gives an error or nullopt.
 */
#include "tsdb/iotdb/sql.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace corvane::tsdb::iotdb {

namespace {

constexpr std::string_view kUnits[] = {"y", "mo", "w", "d", "h", "m", "s", "ms", "us", "ns"};

// Bytes from 0x80 up are accepted so that UTF-8 letters pass. The parameter is unsigned because
// std::isalnum is undefined for negative values.
bool IsPlainChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Characters a device or point ID may hold in a query ("." nests nodes, as when writing).
bool IsIdChar(unsigned char c) { return IsPlainChar(c) || c == '-' || c == '.'; }

// IDs enter the path unquoted, so characters that would end or alter it are refused:
// "line1.pump-2" passes, "pump 2" fails on the blank.
Result<> CheckId(std::string_view what, std::string_view id) {
  for (unsigned char c : id) {
    if (!IsIdChar(c)) return Failf("invalid {}: {}", what, id);
  }
  return {};
}

std::string LocalText(const Time& t) { return t.InLocal().Rfc3339(); }

// Numbers of the kinds IoTDB stores, widened to INT64 or DOUBLE.
std::optional<std::pair<std::string_view, Value>> Scalar(const Value& v) {
  if (v.IsBool()) return std::pair{kBoolean, v};
  if (v.IsSigned()) return std::pair{kInt64, Value(v.AsInt())};
  if (v.IsUnsigned()) {
    // A larger value would turn negative as INT64, so it is not stored.
    if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return std::pair{kInt64, Value(static_cast<int64_t>(v.AsUint()))};
  }
  if (v.IsFloat()) {
    // JSON has no number for NaN or infinity, so the insert body could not carry them.
    if (!std::isfinite(v.AsDouble())) return std::nullopt;
    if (v.kind() == Kind::Float32) {
      // The float's own shortest text, so 0.1f is stored as 0.1.
      return std::pair{kDouble, Value(std::strtod(FloatText(static_cast<float>(v.AsDouble())).c_str(), nullptr))};
    }
    return std::pair{kDouble, v};
  }
  // Strings, times, lists and nulls end here. RecordOf handles the first three itself, but as list
  // elements they make the whole list unstorable.
  return std::nullopt;
}

}  // namespace

// "plant1" stays bare, while "2024", "my-db" and an empty name are put in backquotes. A backquote
// inside is doubled, so "a`b" becomes "`a``b`"; SplitPath reverses this.
std::string QuoteNode(std::string_view node) {
  bool plain = !node.empty();
  bool digits = true;
  for (unsigned char c : node) {
    plain = plain && IsPlainChar(c);
    digits = digits && std::isdigit(c);
  }
  if (plain && !digits) return std::string(node);
  std::string out = "`";
  for (char c : node) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string StorageGroup(std::string_view database) { return "root." + QuoteNode(database); }

// Only the database is quoted. Dots in the IDs are meant to nest: "plant", "line1.pump" and "temp"
// give "root.plant.line1.pump.temp".
std::string DevicePath(std::string_view database, std::string_view device_id, std::string_view point_id) {
  std::string p = StorageGroup(database);
  p.append(".").append(device_id).append(".").append(point_id);
  return p;
}

std::string CountStorageGroupStatement(std::string_view database) {
  return "count storage group " + StorageGroup(database);
}

std::string SetStorageGroupStatement(std::string_view database) {
  return "set storage group to " + StorageGroup(database);
}

std::string TtlStatement(std::string_view database, int retention_days) {
  if (retention_days < 1) return "unset ttl to " + StorageGroup(database);
  // Days become milliseconds, 30 giving 2592000000. The multiplication needs 64 bits, as 25 days
  // already exceed a 32-bit int.
  return fmt::format("set ttl to {} {}", StorageGroup(database), int64_t{retention_days} * 86400000);
}

// Gives nullopt for a value with no storable form, and the callers skip that point while keeping
// the rest of the batch.
std::optional<InsertRecord> RecordOf(std::string_view database, const iot::PointData& p) {
  InsertRecord r;
  r.Device = DevicePath(database, p.DeviceID, p.PointID);
  r.Timestamp = p.Timestamp.UnixMilli();
  const Value& v = p.Value;
  const Value q(static_cast<int32_t>(p.Quality));
  // Adds a value and its quality together, so the three vectors stay equally long, as
  // InsertRecordsBody needs.
  auto add = [&](std::string v_name, std::string q_name, std::string_view type, Value value) {
    r.Measurements.push_back(std::move(v_name));
    r.Types.push_back(type);
    r.Values.push_back(std::move(value));
    r.Measurements.push_back(std::move(q_name));
    r.Types.push_back(kInt32);
    r.Values.push_back(q);
  };
  if (v.IsString()) {
    add("v", "q", kText, v);
  } else if (v.IsTime()) {
    // A time is stored as its milliseconds, so it reads back as an integer.
    add("v", "q", kInt64, Value(v.AsTime().UnixMilli()));
  } else if (auto s = Scalar(v)) {
    add("v", "q", s->first, std::move(s->second));
  } else if (v.IsList()) {
    const auto& list = v.AsList();
    if (list.empty()) return std::nullopt;
    std::string_view type;
    // [1.5, 2.5] gives v_0, q_0, v_1, q_1, with the point's one quality repeated.
    for (size_t i = 0; i < list.size(); ++i) {
      auto s = Scalar(list[i]);
      if (!s) return std::nullopt;
      if (i == 0) type = s->first;
      // [1, 2.5] is refused: the first element is INT64, the second DOUBLE. Elements already added
      // go with the discarded record.
      if (s->first != type) return std::nullopt;  // one type per list
      add(fmt::format("v_{}", i), fmt::format("q_{}", i), type, std::move(s->second));
    }
  } else {
    return std::nullopt;
  }
  return r;
}

// Works as an allow list: "max" becomes "max_value", and an unknown name gives nullopt, so request
// text never reaches a statement as a function name.
std::optional<std::string> FunctionOf(std::string_view a) {
  if (a.empty()) return "last_value";
  if (a == "max" || a == "min" || a == "first" || a == "last") return std::string(a) + "_value";
  if (a == "mean" || a == "median") return "avg";
  if (a == "sum" || a == "count") return std::string(a);
  return std::nullopt;
}

Result<std::string> BuildStatement(std::string_view database, const common::QueryRequest& req,
                                   const common::Point& p) {
  if (auto ok = CheckId("device ID", p.DeviceID); !ok) return Fail(ok.error());
  if (auto ok = CheckId("point ID", p.PointID); !ok) return Fail(ok.error());
  // Checked even where the point's own aggregations are used later, so a bad request-wide name
  // always fails.
  auto fn = FunctionOf(req.Aggregation);
  if (!fn) return Failf("invalid aggregation: {}", req.Aggregation);
  const bool has_start = !req.Start.IsZero();
  const bool has_end = !req.End.IsZero();
  const std::string path = DevicePath(database, p.DeviceID, p.PointID);
  std::string s;
  if (!req.Interval.empty()) {
    if (!common::IsDuration(req.Interval, kUnits)) return Failf("invalid interval: {}", req.Interval);
    if (!p.Aggregations.empty()) {
      std::string cols;
      for (const auto& f : p.Aggregations) {
        // FunctionOf would read an empty name as last_value, but here the name also serves as the
        // column alias and cannot be empty.
        auto mapped = f.empty() ? std::nullopt : FunctionOf(f);
        if (!mapped) return Failf("invalid aggregation: {}", f);
        if (!cols.empty()) cols += ", ";
        // The alias is what FieldOf matches on reading: "mean" gives "avg(v) as mean", while
        // "last" uses "la".
        cols += f == "last" ? std::string("last_value(v) as la") : fmt::format("{}(v) as {}", *mapped, f);
      }
      s = fmt::format("select {} from {} where ", cols, path);
    } else {
      s = fmt::format("select {}(v) as value from {} where ", *fn, path);
    }
    // The group by windows are counted from the start time, so there is no default for it; a
    // missing end becomes now().
    if (!has_start) return Fail("start time is needed");
    const std::string start = LocalText(req.Start);
    if (has_end) {
      const std::string end = LocalText(req.End);
      s += fmt::format("time > {} and time <= {} group by([{}, {}), {})", start, end, start, end, req.Interval);
    } else {
      s += fmt::format("time > {} group by([{}, now()), {})", start, start, req.Interval);
    }
    // Fill acts as a switch: any text but "none" fills gaps with the previous value.
    if ((p.Aggregations.empty() || req.Aggregation == "last") && !req.Fill.empty() && req.Fill != "none") {
      s += " fill(previous)";
    }
  } else {
    if (!req.Aggregation.empty()) {
      s = fmt::format("Select {}(v) as value FROM {}", *fn, path);
    } else {
      s = fmt::format("Select v as value FROM {}", path);
    }
    if (has_start && has_end) {
      s += fmt::format(" WHERE time > {} AND time <= {}", LocalText(req.Start), LocalText(req.End));
    } else if (has_start) {
      s += fmt::format(" WHERE time > {}", LocalText(req.Start));
    } else if (has_end) {
      s += fmt::format(" WHERE time <= {}", LocalText(req.End));
    }
  }
  if (req.Limit > 0) s += fmt::format(" limit {}", req.Limit);
  if (req.Offset > 0) s += fmt::format(" offset {}", req.Offset);
  return s;
}

// The start is exclusive and the end inclusive, so the ranges 0 to 1000 and 1000 to 2000 return
// the row at 1000 once. path must keep the server's quoting.
std::string FetchStatement(std::string_view path, int64_t start_ms, int64_t end_ms, int64_t limit, int64_t offset) {
  return fmt::format("select v, q from {} where time > {} and time <= {} limit {} offset {}", path, start_ms, end_ms,
                     limit, offset);
}

// Dots split only outside backquotes: "root.plant.`a.b`.temp" gives "root", "plant", "a.b" and
// "temp". An unclosed backquote gives nullopt.
std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> nodes;
  std::string cur;
  size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == '`') {
      ++i;
      bool closed = false;
      while (i < path.size()) {
        if (path[i] == '`') {
          // A doubled backquote is one literal character, so it must be tested before a single one
          // is taken as the closing quote.
          if (i + 1 < path.size() && path[i + 1] == '`') {
            cur += '`';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        cur += path[i++];
      }
      if (!closed) return std::nullopt;
      continue;
    }
    if (c == '.') {
      nodes.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next node.
      cur.clear();
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  // The last node has no dot after it. An empty path therefore gives one empty node, which
  // ReadDevice turns away by its count.
  nodes.push_back(std::move(cur));
  return nodes;
}

}  // namespace corvane::tsdb::iotdb
