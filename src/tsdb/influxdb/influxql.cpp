/*
 * Builds the text sent to InfluxDB 1.x and screens raw commands typed by users. The statement
 * builders put names through QuoteIdent, while words that must stand unquoted, such as an
 * interval, a fill or a function name, are checked against fixed lists before they enter the text.
 * AppendLine adds one point to a growing write body and takes back what it wrote when the point
 * cannot be stored. CheckReadOnly walks a raw command once, using SkipQuoted and SkipRegex to step
 * over text whose content is not code. The functions share no mutable state, so they may be called
 * in any order.
 */
#include "tsdb/influxdb/influxql.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "tsdb/common/line_protocol.h"
#include "util/json.h"

namespace corvane::tsdb::influxdb {

namespace {

constexpr std::string_view kUnits[] = {"ns", "u", "µ", "ms", "s", "m", "h", "d", "w"};

// A fill goes into the statement unquoted, so only these words or a plain number, which fills
// empty windows with that constant, get through.
bool IsFill(std::string_view f) {
  return f == "null" || f == "previous" || f == "linear" || f == "none" || common::IsNumber(f);
}

// The name becomes both a function call and a column alias without quotes, so BuildQuery calls
// this before each use.
Result<> CheckAggregation(std::string_view f) {
  if (!common::IsAggregation(f)) return Failf("invalid aggregation: {}", f);
  return {};
}

}  // namespace

// Example: a"b becomes "a\"b" with the outer quotes included. The reservation covers the two outer
// quotes; escapes may make the string grow further.
std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '\n') {  // a raw line break may not stand inside quotes
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The result is raw text: the statement builders still have to pass it through QuoteIdent.
std::string MeasurementName(std::string_view device_id, std::string_view point_id) {
  std::string m;
  m.reserve(device_id.size() + 1 + point_id.size());
  m.append(device_id).append("_").append(point_id);
  return m;
}

std::string TimeText(const Time& t) { return t.Rfc3339(); }

std::string CreateDatabaseStatement(std::string_view database) {
  return "CREATE DATABASE " + QuoteIdent(database);
}

// DEFAULT makes "rp" the policy used by writes that name none. With days = 30 the text reads
// DURATION 30d.
std::string CreateRetentionStatement(std::string_view database, int days) {
  return fmt::format("CREATE RETENTION POLICY \"rp\" ON {} DURATION {}d REPLICATION 1 DEFAULT", QuoteIdent(database), days);
}

// Same clauses as the CREATE form, so an "rp" that already exists ends up with the same duration
// and stays the default.
std::string AlterRetentionStatement(std::string_view database, int days) {
  return fmt::format("ALTER RETENTION POLICY \"rp\" ON {} DURATION {}d REPLICATION 1 DEFAULT", QuoteIdent(database), days);
}

// Each point gets one of three shapes: its own aggregation list over windows, a single function
// over windows, or a plain select without windows. The first invalid word fails the whole request,
// and an empty point list gives an empty string.
Result<std::string> BuildQuery(const common::QueryRequest& req) {
  const bool has_start = !req.Start.IsZero();
  const bool has_end = !req.End.IsZero();
  const std::string start = has_start ? TimeText(req.Start) : std::string();
  const std::string end = has_end ? TimeText(req.End) : std::string();
  if (!req.Interval.empty() && !common::IsDuration(req.Interval, kUnits))
    return Failf("invalid interval: {}", req.Interval);
  // Fill is checked only along with an interval, because without one it never reaches the
  // statement.
  if (!req.Interval.empty() && !req.Fill.empty() && !IsFill(req.Fill)) return Failf("invalid fill: {}", req.Fill);

  std::string out;
  for (size_t i = 0; i < req.Points.size(); ++i) {
    const auto& p = req.Points[i];
    const std::string meas = QuoteIdent(MeasurementName(p.DeviceID, p.PointID));
    std::string s;
    if (!req.Interval.empty()) {
      // The point's own list wins over the request's Aggregation. The list mean, max gives: select
      // mean("v") as mean, max("v") as max.
      if (!p.Aggregations.empty()) {
        std::string cols;
        for (const auto& f : p.Aggregations) {
          if (auto ok = CheckAggregation(f); !ok) return Fail(ok.error());
          if (!cols.empty()) cols += ", ";
          cols += fmt::format("{}(\"v\") as {}", f, f);
        }
        s = fmt::format("select {} from {}", cols, meas);
      } else {
        // The conditional yields a temporary string in both cases; binding it to a const reference
        // keeps it alive to the end of this block.
        const std::string& fn = req.Aggregation.empty() ? std::string("first") : req.Aggregation;
        if (auto ok = CheckAggregation(fn); !ok) return Fail(ok.error());
        s = fmt::format("select {}(\"v\") as value from {}", fn, meas);
      }
      // The start is exclusive and the end inclusive, so two ranges that meet at one instant do
      // not both return the row there. The trailing blank separates the bound from GROUP BY.
      if (has_start && has_end) {
        s += fmt::format(" where time > '{}' and time <= '{}' ", start, end);
      } else if (has_start) {
        s += fmt::format(" where time > '{}' ", start);
      } else if (has_end) {
        s += fmt::format(" where time <= '{}' ", end);
      }
      // With the default "none", windows without data give no row.
      s += fmt::format("GROUP BY time({}) fill({})", req.Interval, req.Fill.empty() ? std::string("none") : req.Fill);
    } else {
      // Without windows only the request's single Aggregation counts; the point's own list is not
      // read here.
      if (!req.Aggregation.empty()) {
        if (auto ok = CheckAggregation(req.Aggregation); !ok) return Fail(ok.error());
        s = fmt::format("select {}(\"v\") as value from {}", req.Aggregation, meas);
      } else {
        s = fmt::format("select \"v\" as value from {}", meas);
      }
      if (has_start && has_end) {
        s += fmt::format(" where time > '{}' and time <= '{}' ", start, end);
      } else if (has_start) {
        s += fmt::format(" where time > '{}' ", start);
      } else if (has_end) {
        s += fmt::format(" where time <= '{}' ", end);
      }
    }
    // The upper-case copy serves the comparison only, so "desc" is accepted and written as given.
    // Any other text leaves the clause out instead of failing the request.
    std::string order = req.Order;
    std::transform(order.begin(), order.end(), order.begin(), [](unsigned char c) { return std::toupper(c); });
    if (order == "ASC" || order == "DESC") s += fmt::format(" ORDER BY time {}", req.Order);
    if (req.Limit > 0) s += fmt::format(" limit {}", req.Limit);
    if (req.Offset > 0) s += fmt::format(" offset {}", req.Offset);
    // The separator goes in front of the second and later statements, so the text does not end in
    // ";".
    if (i > 0) out += ';';
    out += s;
  }
  return out;
}

std::string FetchStatement(std::string_view measurement, const Time& start, const Time& end, int64_t limit,
                           int64_t offset) {
  // There is no ORDER BY because InfluxDB returns rows by ascending time, which lets offsets page
  // through a series: with a limit of 2000 the offsets run 0, 2000, 4000. The bounds must stay the
  // same from page to page.
  return fmt::format("select \"v\", \"q\" from {} where time > '{}' and time <= '{}' limit {} offset {}",
                     QuoteIdent(measurement), TimeText(start), TimeText(end), limit, offset);
}

namespace {

// Nanoseconds InfluxDB accepts: MinInt64+2 .. MaxInt64-1.
constexpr int64_t kMaxMs = (INT64_MAX - 1) / 1000000;
// Both limits come to 9223372036854 ms in size. The division rounds toward zero, so the value
// multiplied back to nanoseconds stays inside the accepted range.
constexpr int64_t kMinMs = -((INT64_MAX - 1) / 1000000);

// Appends the "v" field; false when the value cannot be written. Null adds nothing.
bool AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    // True without output lets AppendLine still write the quality of a point that has no value.
    case Kind::Null: return true;
    case Kind::Bool: out += "v="; out += v.AsBool() ? "true" : "false"; return true;
    // The trailing "i" marks an integer; without it InfluxDB would take the number as a float.
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
      out.append("v=", 2);
      common::AppendInt(out, v.AsInt());
      out += 'i';
      return true;
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64:
      // An integer field is a signed 64-bit number, so anything larger is stored as text:
      // 9223372036854775808 is written as a quoted string.
      if (v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
        out.append("v=", 2);
        common::AppendUint(out, v.AsUint());
        out += 'i';
      } else {
        out += "v=";
        common::AppendStringField(out, v.ToText());
      }
      return true;
    case Kind::Float32: {
      // The finite test runs on the narrowed float, which is the value that gets written.
      float f = static_cast<float>(v.AsDouble());
      if (!std::isfinite(f)) return false;
      out += "v=";
      common::AppendFloat(out, f, true);
      return true;
    }
    case Kind::Float64: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) return false;
      out += "v=";
      common::AppendFloat(out, d, false);
      return true;
    }
    case Kind::String: out += "v="; common::AppendStringField(out, v.AsString()); return true;
    default: out += "v="; common::AppendStringField(out, v.ToText()); return true;
  }
}

}  // namespace

// Example: device dev1, point temp, integer value 21 and quality 0 give "dev1_temp v=21i,q=0i"
// followed by the time in milliseconds. The write request has to declare that precision, since the
// line does not carry it.
bool AppendLine(std::string& out, const iot::PointData& p) {
  // The buffer may already hold earlier lines, so a failure cuts back to this mark instead of
  // clearing it.
  const size_t mark = out.size();
  auto fail = [&] {
    out.resize(mark);
    return false;
  };
  if (!common::AppendMeasurement(out, p.DeviceID, p.PointID)) return false;
  out += ' ';
  size_t fields = out.size();
  if (!AppendValue(out, p.Value)) return fail();
  // The comma is needed only when a value was written. A null point becomes "dev1_temp q=0i",
  // still a valid line because "q" supplies the one field a line must have.
  if (out.size() != fields) out += ',';
  out += "q=";
  common::AppendInt(out, p.Quality);
  out += 'i';
  if (!p.Timestamp.IsZero()) {
    int64_t sec = p.Timestamp.Unix();
    // Whole seconds are tested first, so that the conversion to milliseconds cannot overflow on a
    // far-off time. The test on milliseconds then settles the fraction within the last permitted
    // second.
    if (sec > kMaxMs / 1000 || sec < kMinMs / 1000) return fail();
    int64_t ms = p.Timestamp.UnixMilli();
    if (ms > kMaxMs || ms < kMinMs) return fail();
    out += ' ';
    common::AppendInt(out, ms);
  }
  out += '\n';
  return true;
}

// ---- raw query check ----

namespace {

// InfluxQL keywords. After a keyword the server may read a regular expression where an operand
// stands; after an identifier, a number, a quoted text or ')' a '/' divides.
constexpr std::string_view kKeywords[] = {
    "ALL", "ALTER", "ANALYZE", "AND", "ANY", "AS", "ASC", "BEGIN", "BY", "CARDINALITY", "CREATE", "CONTINUOUS",
    "DATABASE", "DATABASES", "DEFAULT", "DELETE", "DESC", "DESTINATIONS", "DIAGNOSTICS", "DISTINCT", "DROP",
    "DURATION", "END", "EVERY", "EXACT", "EXPLAIN", "FALSE", "FIELD", "FILL", "FOR", "FROM", "GRANT", "GRANTS",
    "GROUP", "GROUPS", "IN", "INF", "INSERT", "INTO", "KEY", "KEYS", "KILL", "LIMIT", "MEASUREMENT",
    "MEASUREMENTS", "NAME", "NOT", "OFFSET", "ON", "OR", "ORDER", "PASSWORD", "POLICY", "POLICIES",
    "PRIVILEGES", "QUERIES", "QUERY", "READ", "REPLICATION", "RESAMPLE", "RETENTION", "REVOKE", "SELECT",
    "SERIES", "SET", "SHOW", "SHARD", "SHARDS", "SLIMIT", "SOFFSET", "STATS", "SUBSCRIPTION", "SUBSCRIPTIONS",
    "TAG", "TO", "TRUE", "TZ", "USER", "USERS", "VALUES", "WHERE", "WITH", "WRITE"};

// Bytes from 0x80 up belong to words, so a UTF-8 letter does not split a name in two.
bool IsWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Upper(std::string_view s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
  return u;
}

// The list is in upper case and the comparison is exact, so callers pass the word through Upper
// first.
bool IsKeyword(std::string_view upper) {
  return std::find(std::begin(kKeywords), std::end(kKeywords), upper) != std::end(kKeywords);
}

// True when the text holds the word INTO (any letter case) on its own.
bool HoldsInto(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (!IsWordChar(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    // The whole word is taken before comparing, so "pinto" and "into_x" do not match.
    size_t j = i;
    while (j < s.size() && IsWordChar(static_cast<unsigned char>(s[j]))) ++j;
    if (Upper(s.substr(i, j - i)) == "INTO") return true;
    i = j;
  }
  return false;
}

Result<> Refuse(std::string_view why) {
  return Failf("raw query refused: only SELECT (without INTO) and SHOW statements run ({})", why);
}

// Skips a quoted text or identifier starting at s[i] (the quote), with the server's escapes.
Result<> SkipQuoted(std::string_view s, size_t& i) {
  // On success the index ends just behind the closing quote.
  char q = s[i++];
  while (i < s.size()) {
    char c = s[i];
    if (c == q) {
      ++i;
      return {};
    }
    if (c == '\n') return Refuse("line break inside quotes");
    if (c == '\\') {
      // A backslash as the last character has nothing to escape and ends up as unterminated
      // quotes.
      if (i + 1 >= s.size()) break;
      char e = s[i + 1];
      if (e != 'n' && e != '\\' && e != '"' && e != '\'') return Refuse("bad escape inside quotes");
      // Both characters are passed together, so an escaped quote does not close the text.
      i += 2;
      continue;
    }
    ++i;
  }
  return Refuse("unterminated quotes");
}

// Skips a regular expression starting at s[i] (the '/'): up to the next '/' not escaped by '\'.
Result<> SkipRegex(std::string_view s, size_t& i) {
  size_t j = i + 1;
  while (j < s.size()) {
    char r = s[j];
    if (r == '\n') return Refuse("line break inside a regular expression");
    // Only an escaped slash is stepped over as a pair: in /a\/b/ the expression ends at the third
    // slash.
    if (r == '\\' && j + 1 < s.size() && s[j + 1] == '/') {
      j += 2;
      continue;
    }
    if (r == '/') break;
    ++j;
  }
  if (j >= s.size()) return Refuse("unterminated regular expression");
  // Where the server would read this text as code instead, it must hold nothing that could end a
  // statement or open quotes or a comment.
  std::string_view body = s.substr(i + 1, j - i - 1);
  if (body.find_first_of("'\";") != std::string_view::npos || body.find("--") != std::string_view::npos ||
      HoldsInto(body))
    return Refuse("regular expression holding quotes, \";\", \"--\" or INTO");
  i = j + 1;
  return {};
}

}  // namespace

// One pass classifies the text, and prev remembers the last token because a "/" means division
// after an operand and a regular expression elsewhere. Blanks and comments leave prev alone, so "v
// / 2" is read like "v/2".
Result<> CheckReadOnly(std::string_view s) {
  enum class Tok { None, Keyword, Operand, Punct };
  Tok prev = Tok::None;
  bool statement_start = true;
  size_t statements = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsBlank(static_cast<char>(c))) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    // Clearing prev keeps the next statement independent of this one. Empty statements are passed
    // over, so a trailing ";" is accepted.
    if (c == ';') {
      statement_start = true;
      prev = Tok::None;
      ++i;
      continue;
    }
    if (statement_start) {
      // This only looks ahead: the index stays put, and the word is scanned again below, where it
      // sets prev.
      size_t j = i;
      while (j < s.size() && IsWordChar(static_cast<unsigned char>(s[j]))) ++j;
      std::string first = Upper(s.substr(i, j - i));
      if (first != "SELECT" && first != "SHOW") return Refuse(first.empty() ? "statement without a keyword" : first);
      statement_start = false;
      ++statements;
    }
    if (c == '\'' || c == '"') {
      if (auto r = SkipQuoted(s, i); !r) return r;
      prev = Tok::Operand;
      continue;
    }
    if (c == '/') {
      // A slash right after a dot is refused before it is classified, so "1./2" does not pass
      // either.
      if (i > 0 && s[i - 1] == '.') return Refuse("\"./\"");
      if (prev == Tok::Operand) {
        // A block comment is recognised only after an operand; elsewhere the same slash goes to
        // SkipRegex.
        if (i + 1 < s.size() && s[i + 1] == '*') {
          size_t e = s.find("*/", i + 2);
          if (e == std::string_view::npos) return Refuse("unterminated comment");
          i = e + 2;
          continue;
        }
        prev = Tok::Punct;  // division
        ++i;
        continue;
      }
      if (auto r = SkipRegex(s, i); !r) return r;
      prev = Tok::Operand;
      continue;
    }
    if (IsWordChar(c)) {
      size_t j = i;
      while (j < s.size() && IsWordChar(static_cast<unsigned char>(s[j]))) ++j;
      std::string word = Upper(s.substr(i, j - i));
      // A quoted "into" does not get here, because SkipQuoted has already passed it as a name.
      if (word == "INTO") return Refuse("INTO");
      // A word starting with a digit, such as 10m, counts as an operand, as does any name not in
      // the keyword list.
      prev = std::isdigit(c) || !IsKeyword(word) ? Tok::Operand : Tok::Keyword;
      i = j;
      continue;
    }
    // A closing parenthesis ends an operand, so the slash in mean("v") / 2 divides.
    prev = c == ')' ? Tok::Operand : Tok::Punct;
    ++i;
  }
  // Empty text, or text of only blanks, comments and semicolons, ends here.
  if (statements == 0) return Refuse("no statement");
  return {};
}

}  // namespace corvane::tsdb::influxdb
