/*
 * Translates between the program's types and the three text forms InfluxDB 2.x uses: Flux queries,
 * line-protocol lines and annotated CSV answers. BuildFlux quotes names through FluxString and
 * checks the parts that go into the query unquoted. AppendLine adds a whole line to the caller's
 * buffer or leaves no part of it there. ParseAnnotatedCsv has SplitCsv cut the answer into rows,
 * then walks them table by table and converts cells with Typed. The functions share no mutable
 * state.
 */
#include "tsdb/influxdb2/flux.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "tsdb/common/line_protocol.h"
#include "util/json.h"

namespace corvane::tsdb::influxdb2 {

namespace {

// The units accepted in an interval such as "10s" or "1mo". The interval enters the query text
// unquoted, so this check is what limits it to a duration.
constexpr std::string_view kUnits[] = {"ns", "us", "µs", "ms", "s", "m", "h", "d", "w", "mo", "y"};

std::string TimeText(const Time& t) { return t.Rfc3339(); }

}  // namespace

// For example, the text a"b${c} becomes "a\"b\${c}" with its outer quotes, while a '$' without a
// following '{' stays as it is.
std::string FluxString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      out += "\\${";
      ++i;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> BuildFlux(std::string_view bucket, const common::QueryRequest& req, const common::Point& p) {
  std::string f = fmt::format("from(bucket:{})", FluxString(bucket));
  // Flux's range requires a start, so an unset one becomes 0, the Unix epoch.
  std::string start = req.Start.IsZero() ? std::string("0") : TimeText(req.Start);
  if (!req.End.IsZero()) {
    f += fmt::format(" |> range(start: {}, end: {})", start, TimeText(req.End));
  } else {
    f += fmt::format(" |> range(start: {})", start);
  }
  if (req.Limit > 0) f += fmt::format(" |> limit(n: {}, offset: {})", req.Limit, req.Offset);
  std::string measurement = p.DeviceID + "_" + p.PointID;
  // Each point is stored with the fields "v" and "q"; without the _field test the quality records
  // would come back among the values.
  f += fmt::format(" |> filter(fn: (r) => r._measurement == {} and r._field == \"v\")", FluxString(measurement));
  if (!req.Interval.empty()) {
    if (!common::IsDuration(req.Interval, kUnits)) return Failf("invalid interval: {}", req.Interval);
    // A window needs a function, so interval "1m" without an aggregation gives
    // aggregateWindow(every: 1m, fn: first). Fill is looked at only in this branch, as only
    // windows can leave gaps to fill.
    std::string fn = req.Aggregation.empty() ? std::string("first") : req.Aggregation;
    if (!common::IsAggregation(fn)) return Failf("invalid aggregation: {}", fn);
    f += fmt::format(" |> aggregateWindow(every: {}, fn: {})", req.Interval, fn);
    if (req.Fill == "previous") {
      f += " |> fill(usePrevious: true)";
    } else if (!req.Fill.empty()) {
      if (!common::IsNumber(req.Fill)) return Failf("invalid fill: {}", req.Fill);
      f += fmt::format(" |> fill(value: {})", req.Fill);
    }
  } else if (!req.Aggregation.empty()) {
    if (!common::IsAggregation(req.Aggregation)) return Failf("invalid aggregation: {}", req.Aggregation);
    f += fmt::format(" |> {}()", req.Aggregation);
  }
  return f;
}

bool AppendLine(std::string& out, const iot::PointData& p) {
  // The buffer may already hold earlier lines, as in Connector::Store, so a failure cuts back to
  // this mark and removes only the line just begun.
  const size_t mark = out.size();
  auto fail = [&] {
    out.resize(mark);
    return false;
  };
  if (!common::AppendMeasurement(out, p.DeviceID, p.PointID)) return false;
  out += ' ';
  const Value& v = p.Value;
  switch (v.kind()) {
    // A null value writes no "v"; the line stays valid because "q" is always added and line
    // protocol needs at least one field.
    case Kind::Null: break;
    case Kind::Bool: out += v.AsBool() ? "v=true," : "v=false,"; break;
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
      // Line protocol reads a bare number as a float, so the suffix keeps the type: a signed 7
      // becomes v=7i, an unsigned one v=7u. The comma leads on to "q".
      out.append("v=", 2);
      common::AppendInt(out, v.AsInt());
      out.append("i,", 2);
      break;
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64:
      out.append("v=", 2);
      common::AppendUint(out, v.AsUint());
      out.append("u,", 2);
      break;
    case Kind::Float32: {
      float f = static_cast<float>(v.AsDouble());
      if (!std::isfinite(f)) return fail();
      out += "v=";
      common::AppendFloat(out, f, true);
      out += ',';
      break;
    }
    case Kind::Float64: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) return fail();
      out += "v=";
      common::AppendFloat(out, d, false);
      out += ',';
      break;
    }
    case Kind::String:
      out += "v=";
      common::AppendStringField(out, v.AsString());
      out += ',';
      break;
    // Line protocol has no time type for fields, so the value is stored as a string and a query
    // returns it as text.
    case Kind::Time:
      out += "v=";
      common::AppendStringField(out, v.AsTime().Rfc3339Nano());
      out += ',';
      break;
    default:
      out += "v=";
      common::AppendStringField(out, v.ToText());
      out += ',';
      break;
  }
  out += "q=";
  common::AppendInt(out, p.Quality);
  out += 'u';
  if (!p.Timestamp.IsZero()) {
    int64_t sec = p.Timestamp.Unix();
    // The bounds are ±9223372035 seconds, one less than the quotient, so that the nanoseconds of
    // the last partial second still fit in int64_t. Times outside roughly the years 1677 to 2262
    // are refused.
    if (sec > INT64_MAX / 1000000000 - 1 || sec < INT64_MIN / 1000000000 + 1) return fail();
    out += ' ';
    common::AppendInt(out, p.Timestamp.UnixNano());
  }
  out += '\n';
  return true;
}

namespace {

// Splits CSV text into rows of fields (RFC 4180 quoting, CRLF or LF line ends). An empty line is
// an empty row.
Result<std::vector<std::vector<std::string>>> SplitCsv(std::string_view t) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool at_start = true;   // nothing of the current field read yet
  bool in_row = false;    // the current line has content
  // in_row tells an empty line from an empty last field: a bare line end gives a row without
  // fields, while "a," gives two fields, the second empty.
  auto end_row = [&] {
    if (in_row) row.push_back(std::move(field));
    rows.push_back(std::move(row));
    row.clear();
    field.clear();
    at_start = true;
    in_row = false;
  };
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    // A quote opens a quoted field only at the field's start; later in an unquoted field it is
    // ordinary text. Inside quotes, commas and line ends are data and "" stands for one quote.
    if (c == '"' && at_start) {
      at_start = false;
      in_row = true;
      ++i;
      bool closed = false;
      while (i < t.size()) {
        if (t[i] == '"') {
          if (i + 1 < t.size() && t[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += t[i++];
      }
      if (!closed) return Fail("csv: unterminated quoted field");
      continue;
    }
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      at_start = true;
      in_row = true;
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (c == '\n') {
      end_row();
      ++i;
      continue;
    }
    field += c;
    at_start = false;
    in_row = true;
    ++i;
  }
  // The last line may lack a line end, so a started row is still closed here.
  if (in_row) end_row();
  return rows;
}

Result<Value> Typed(std::string_view type, const std::string& text) {
  if (type == "long") {
    int64_t n = 0;
    // Both tests are needed: ec catches overflow and text without digits, while ptr catches
    // trailing characters, as in "12x".
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Failf("csv: {} is not a long", text);
    return Value(n);
  }
  if (type == "unsignedLong") {
    uint64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Failf("csv: {} is not an unsignedLong", text);
    return Value(n);
  }
  if (type == "double") {
    if (text == "+Inf") return Value(HUGE_VAL);
    if (text == "-Inf") return Value(-HUGE_VAL);
    if (text == "NaN") return Value(std::nan(""));
    char* endp = nullptr;
    double d = std::strtod(text.c_str(), &endp);
    if (endp != text.c_str() + text.size()) return Failf("csv: {} is not a double", text);
    return Value(d);
  }
  if (type == "boolean") {
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    return Failf("csv: {} is not a boolean", text);
  }
  // The prefix covers both dateTime:RFC3339 and dateTime:RFC3339Nano.
  if (type.starts_with("dateTime")) {
    auto t = Time::ParseRfc3339(text);
    if (!t) return Fail(t.error());
    return Value(*t);
  }
  return Value(text);
}

}  // namespace

// Each row is taken as blank, annotation, header or data, depending on the rows before it. The
// first row after a blank or annotation row that is neither of these itself is the header, and the
// rows after it are data. A single bad cell fails the whole result.
Result<std::vector<Record>> ParseAnnotatedCsv(std::string_view text) {
  auto rows = SplitCsv(text);
  if (!rows) return Fail(rows.error());
  std::vector<Record> out;
  std::vector<std::string> types, defaults, header;
  bool in_annotations = false;
  bool have_header = false;
  size_t time_col = SIZE_MAX, value_col = SIZE_MAX;
  bool error_table = false;
  for (auto& row : *rows) {
    bool blank = row.empty() || (row.size() == 1 && row[0].empty());
    if (blank) {  // the end of a table
      have_header = false;
      in_annotations = false;
      continue;
    }
    if (!row[0].empty() && row[0][0] == '#') {
      // The first annotation row of a new block drops the previous types and defaults. A table
      // that has only a header after a blank line keeps using the earlier ones.
      if (!in_annotations) {
        types.clear();
        defaults.clear();
        have_header = false;
        in_annotations = true;
      }
      if (row[0] == "#datatype") types = row;
      if (row[0] == "#default") defaults = row;
      continue;
    }
    in_annotations = false;
    if (!have_header) {
      header = row;
      have_header = true;
      time_col = value_col = SIZE_MAX;
      for (size_t k = 0; k < header.size(); ++k) {
        if (header[k] == "_time") time_col = k;
        if (header[k] == "_value") value_col = k;
      }
      // Column 0 belongs to the annotations and is empty in other rows, so an error table shows
      // "error" in column 1. A data row with "failed" and "897" in columns 1 and 2 is returned as
      // the error "failed,897".
      error_table = header.size() > 1 && header[1] == "error";
      continue;
    }
    if (error_table) {
      if (row.size() > 1 && !row[1].empty()) {
        std::string msg = row[1];
        if (row.size() > 2 && !row[2].empty()) msg += "," + row[2];
        return Fail(msg);
      }
      continue;
    }
    // An empty cell takes its column's #default, and if that is empty too, or the row is too
    // short, v stays null. Columns without a #datatype entry are read as strings.
    auto cell = [&](size_t k, Value& v) -> Result<> {
      if (k >= row.size()) return {};
      std::string s = row[k];
      if (s.empty() && k < defaults.size()) s = defaults[k];
      if (s.empty()) return {};  // null
      auto tv = Typed(k < types.size() ? std::string_view(types[k]) : std::string_view("string"), s);
      if (!tv) return Fail(tv.error());
      v = std::move(*tv);
      return {};
    };
    Record r;
    if (time_col != SIZE_MAX) {
      Value tv;
      if (auto ok = cell(time_col, tv); !ok) return Fail(ok.error());
      // A "_time" column not typed as dateTime leaves Time unset instead of failing.
      if (tv.IsTime()) r.Time = tv.AsTime();
    }
    if (value_col != SIZE_MAX) {
      if (auto ok = cell(value_col, r.Value); !ok) return Fail(ok.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::tsdb::influxdb2
