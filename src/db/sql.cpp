// Statement building, value texts and the typed row readers.
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "db/conn.h"
#include "db/db.h"
#include "util/json.h"

namespace corvane::db {

std::string_view DialectName(Dialect d) { return d == Dialect::SQLite ? "sqlite" : "mysql"; }

namespace detail {

Error DbError(std::string message, std::string_view code) {
  Error e(std::move(message));
  if (!code.empty()) e.WithCode(std::string(code));
  return e;
}

// Splits an instant into calendar fields, in UTC or local time. The fraction is cut, not rounded:
// 1999999 ns gives 1 ms.
Civil ToCivil(const Time& t, bool utc) {
  const Time z = utc ? t.InUtc() : t.InLocal();
  const CivilTime c = z.Civil();
  return Civil{static_cast<int>(c.date.year), static_cast<int>(c.date.month), static_cast<int>(c.date.day),
               static_cast<int>(c.hour), static_cast<int>(c.minute), static_cast<int>(c.second),
               z.Nanosecond() / 1000000};
}

// The fraction comes from micros alone and c.millis is ignored. 250000 becomes 250000000 ns; the
// largest fraction, 999999, still fits in 32 bits after the multiplication.
Time FromCivil(const Civil& c, int32_t micros, bool utc) {
  int32_t ns = micros * 1000;
  if (utc) return Time::Utc(c.year, c.month, c.day, c.hour, c.minute, c.second, ns);
  return Time::Local(c.year, c.month, c.day, c.hour, c.minute, c.second, ns);
}

}  // namespace detail

// ---- time texts -----------------------------------------------------------------------------

std::string FormatDbTime(const Time& t) {
  auto c = detail::ToCivil(t, false);
  int32_t off = t.InLocal().Offset();
  // The sign is taken before the offset is made positive, so that division and remainder work on a
  // positive number. An offset of -12600 seconds prints as -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.millis, sign, off / 3600, off / 60 % 60);
}

namespace {
// Reads exactly n digits. The length is checked before any character is touched, so callers may
// pass a position past the end, and out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<Time> ParseDbTime(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The order of these tests matters: the length is checked before s[4] and s[7] are read. A bare
  // date such as 2024-05-01 is accepted and means midnight.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  size_t p = 10;
  int32_t ns = 0;
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T' || s[p] == 't')) {
    if (!Digits(s, p + 1, 2, h) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, mi)) return std::nullopt;
    // Steps past the separator and HH:MM, from 10 to 16. Seconds and fraction are both optional
    // from here.
    p += 6;
    if (p < s.size() && s[p] == ':') {
      if (!Digits(s, p + 1, 2, sec)) return std::nullopt;
      p += 3;
    }
    if (p < s.size() && s[p] == '.') {
      ++p;
      int digits = 0;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        // Digits after the ninth are skipped, which keeps ns within 32 bits. The loop below scales
        // short fractions: .25 gives 25, then seven multiplications make 250000000 ns.
        if (digits < 9) ns = ns * 10 + (s[p] - '0');
        ++digits;
        ++p;
      }
      if (digits == 0) return std::nullopt;
      for (int k = digits; k < 9; ++k) ns *= 10;
    }
  }
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Text without a zone is taken as local time, while a Z or an offset fixes the instant
  // regardless of the local zone.
  if (p == s.size()) return Time::Local(y, mo, d, h, mi, sec, ns);
  if (s[p] == 'Z' || s[p] == 'z') {
    if (p + 1 != s.size()) return std::nullopt;
    return Time::Utc(y, mo, d, h, mi, sec, ns).InLocal();
  }
  if (s[p] == '+' || s[p] == '-') {
    int oh, om = 0;
    if (!Digits(s, p + 1, 2, oh)) return std::nullopt;
    size_t q = p + 3;
    if (q < s.size() && s[q] == ':') ++q;
    if (q < s.size()) {
      if (!Digits(s, q, 2, om)) return std::nullopt;
      q += 2;
    }
    if (q != s.size()) return std::nullopt;
    int off = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    Time u = Time::Utc(y, mo, d, h, mi, sec, ns);
    // The fields were read as if they were UTC, so the offset is taken off: 12:00+02:00 has an
    // offset of 7200 and becomes 10:00 UTC.
    return Time::FromUnix(u.Unix() - off, u.Nanosecond());
  }
  return std::nullopt;
}

// ---- identifiers and clauses ---------------------------------------------------------------

Result<std::string> QuoteIdent(std::string_view name) {
  if (name.empty()) return Fail("sql: empty identifier");
  // The name is placed between backticks unchanged, so a backtick would end the identifier early.
  // Such names are refused, not escaped. SQLite accepts backtick quoting as well as MySQL.
  for (char c : name) {
    if (c == '`' || c == '\0') return Failf("sql: identifier {:?} holds a backtick or NUL", std::string(name));
  }
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// Quotes each part between dots on its own: a.b becomes `a`.`b`. An empty part, as in "a..b" or a
// trailing dot, fails in QuoteIdent. Use QuoteIdent directly for a name that contains a dot
// itself.
Result<std::string> QuoteQualified(std::string_view name) {
  std::string out;
  while (true) {
    auto dot = name.find('.');
    auto q = QuoteIdent(name.substr(0, dot));
    if (!q) return q;
    out += *q;
    if (dot == std::string_view::npos) break;
    out += '.';
    name.remove_prefix(dot + 1);
  }
  return out;
}

// A negative limit means no limit, while 0 asks for no rows. Both engines need a LIMIT before an
// OFFSET, so an offset alone gets the largest unsigned 64-bit number on MySQL and -1 on SQLite.
// The leading space lets callers append the result directly.
std::string LimitClause(Dialect d, int64_t limit, int64_t offset) {
  if (limit < 0) {
    if (offset <= 0) return "";
    return d == Dialect::MySQL ? fmt::format(" LIMIT 18446744073709551615 OFFSET {}", offset)
                               : fmt::format(" LIMIT -1 OFFSET {}", offset);
  }
  if (offset <= 0) return fmt::format(" LIMIT {}", limit);
  return fmt::format(" LIMIT {} OFFSET {}", limit, offset);
}

std::string EscapeLike(std::string_view text, char escape) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    // The escape character is doubled first, or it would act on the character after it. With a
    // backslash, 5%_a becomes 5\%\_a. The escape passed in has to match the one LikeExpr relies
    // on, a backslash.
    if (c == escape) {
      out += escape;
      out += escape;
    } else if ((c == '_' && escape != '_') || (c == '%' && escape != '%')) {
      out += escape;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string LikeExpr(Dialect d, std::string_view quoted_column, bool negate) {
  std::string out(quoted_column);
  out += negate ? " NOT LIKE ?" : " LIKE ?";
  // MySQL treats a backslash as the LIKE escape by default; SQLite has no default escape and must
  // be told.
  if (d == Dialect::SQLite) out += " ESCAPE '\\'";
  return out;
}

Result<std::string> InsertSql(Dialect d, const InsertSpec& spec, size_t rows) {
  if (spec.columns.empty() || rows == 0) return Fail("sql: insert without columns or rows");
  auto table = QuoteIdent(spec.table);
  if (!table) return table;
  std::string cols, one = "(";
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    auto q = QuoteIdent(spec.columns[i]);
    if (!q) return q;
    if (i) {
      cols += ',';
      one += ',';
    }
    cols += *q;
    one += '?';
  }
  one += ')';
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", *table, cols);
  sql.reserve(sql.size() + rows * (one.size() + 1) + 64);
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ',';
    sql += one;
  }
  // Update columns take precedence: when they are given, ignore_conflicts has no effect.
  const bool upsert = !spec.update_columns.empty() || spec.ignore_conflicts;
  if (!upsert) return sql;
  if (d == Dialect::MySQL) {
    sql += " ON DUPLICATE KEY UPDATE ";
    if (spec.update_columns.empty()) {
      // Assigning a column to itself leaves the row unchanged on a conflict. INSERT IGNORE would
      // also turn other errors into warnings. MySQL reacts to a conflict on any unique key; the
      // conflict columns only help choose the column here.
      const std::string& k = spec.conflict_columns.empty() ? spec.columns.front() : spec.conflict_columns.front();
      auto q = QuoteIdent(k);
      if (!q) return q;
      sql += *q + "=" + *q;
    } else {
      for (size_t i = 0; i < spec.update_columns.size(); ++i) {
        auto q = QuoteIdent(spec.update_columns[i]);
        if (!q) return q;
        if (i) sql += ',';
        sql += fmt::format("{}=VALUES({})", *q, *q);
      }
    }
    return sql;
  }
  sql += " ON CONFLICT";
  // With a target, only a conflict on that key is handled. Without one, DO NOTHING covers every
  // uniqueness conflict, but an update is refused.
  if (!spec.conflict_columns.empty()) {
    sql += " (";
    for (size_t i = 0; i < spec.conflict_columns.size(); ++i) {
      auto q = QuoteIdent(spec.conflict_columns[i]);
      if (!q) return q;
      if (i) sql += ',';
      sql += *q;
    }
    sql += ")";
  } else if (!spec.update_columns.empty()) {
    return Fail("sql: an SQLite upsert needs its conflict columns");
  }
  if (spec.update_columns.empty()) {
    sql += " DO NOTHING";
    return sql;
  }
  sql += " DO UPDATE SET ";
  for (size_t i = 0; i < spec.update_columns.size(); ++i) {
    auto q = QuoteIdent(spec.update_columns[i]);
    if (!q) return q;
    if (i) sql += ',';
    sql += fmt::format("{}=excluded.{}", *q, *q);
  }
  return sql;
}

// Splits the rows into multi-row statements. No transaction is opened here, so when a later batch
// fails, or holds a row of the wrong width, the earlier batches have already been executed.
// Callers that need all or nothing must supply the transaction.
Result<int64_t> InsertRows(Executor& ex, const InsertSpec& spec, const std::vector<std::vector<Value>>& rows,
                           size_t batch_rows) {
  if (rows.empty()) return int64_t{0};
  const size_t ncol = spec.columns.size();
  if (ncol == 0) return Fail("sql: insert without columns");
  // Both engines take well over 30000 placeholders (SQLite 32766, MySQL 65535).
  const size_t max_rows = std::max<size_t>(1, 30000 / ncol);
  // Zero means as many as fit: with 7 columns that is 30000 / 7 = 4285 rows per statement.
  if (batch_rows == 0 || batch_rows > max_rows) batch_rows = max_rows;
  int64_t total = 0;
  std::string sql;
  size_t sql_rows = 0;
  for (size_t start = 0; start < rows.size(); start += batch_rows) {
    const size_t n = std::min(batch_rows, rows.size() - start);
    // The text depends only on the row count, so it is reused between full batches. 10000 rows in
    // batches of 4285 build it twice, for 4285 and for the last 1430.
    if (n != sql_rows) {
      auto s = InsertSql(ex.dialect(), spec, n);
      if (!s) return Fail(s.error());
      sql = std::move(*s);
      sql_rows = n;
    }
    Args args;
    args.reserve(n * ncol);
    for (size_t r = start; r < start + n; ++r) {
      if (rows[r].size() != ncol) return Failf("sql: row {} has {} values for {} columns", r, rows[r].size(), ncol);
      for (const auto& v : rows[r]) args.emplace_back(v);
    }
    auto res = ex.Exec(sql, args);
    if (!res) return Fail(res.error());
    // This is the engine's count of affected rows. MySQL normally counts 2 for a row changed by an
    // upsert, so the total can exceed the number of rows given.
    total += res->rows_affected;
  }
  return total;
}

namespace {

// Members of JSON values bound to a statement (channel options, say) whose names mark a secret.
bool SecretMember(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere in the name and in any case, so smtp_password and AccessToken both count.
  for (std::string_view word : {"password", "passwd", "secret", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Replaces the non-empty values of secret members, at any depth, by "***"; true when one was.
bool MaskSecretMembers(OrderedJson& j) {
  bool masked = false;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      OrderedJson& v = it.value();
      if (SecretMember(it.key())) {
        // Null and empty strings stay visible, so the log still shows that nothing was set. Any
        // other value is replaced whole, including an object or array.
        if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
        v = "***";
        masked = true;
      } else if (v.is_structured()) {
        // The recursive call stands before the ||. The other way round, the first masked member
        // would short-circuit the rest and leave them readable.
        masked = MaskSecretMembers(v) || masked;
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) masked = MaskSecretMembers(e) || masked;
  }
  return masked;
}

// The text of a bound value for the log: a JSON object or array with its secret members masked;
// any other text as it is.
std::string LoggedText(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return text;
  auto j = ParseJson(text);
  // Text that does not parse, or in which nothing was masked, is returned byte for byte. Only a
  // masked value is written out anew, so its spacing may differ.
  if (!j || !MaskSecretMembers(*j)) return text;
  return Dump(*j);
}

}  // namespace

// Writes the statement for reading in a log, with each argument in place of its placeholder. It is
// not meant to be executed: secrets and binary data are replaced by markers.
std::string RenderSQL(std::string_view sql, const Args& args) {
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t ai = 0;
  char quote = 0;
  for (char c : sql) {
    // A question mark inside quotes is plain text and uses up no argument. A doubled quote closes
    // and at once reopens the state, so it needs no special case.
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    // Placeholders beyond the last argument stay as question marks.
    if (c != '?' || ai >= args.size()) {
      out += c;
      continue;
    }
    const Arg& a = args[ai++];
    // Tested after the argument has been consumed, so later placeholders keep their own values,
    // and before the value is looked at.
    if (a.secret) {
      out += "'***'";
      continue;
    }
    const Value& v = a.value;
    switch (v.kind()) {
      case Kind::Null: out += "NULL"; break;
      case Kind::String: case Kind::Number: case Kind::List: case Kind::Map: case Kind::Time: {
        if (v.IsTime() && v.AsTime().IsZero()) {
          out += "NULL";
          break;
        }
        const std::string t = v.IsTime()         ? FormatDbTime(v.AsTime())
                              : v.IsNumberText() ? v.AsString()
                              : v.IsString()     ? LoggedText(v.AsString())
                                                 : LoggedText(Dump(ToJson(v)));  // lists and maps bind as JSON
        out += '\'';
        for (char ch : t) {
          if (ch == '\'') out += "''";
          else out += ch;
        }
        out += '\'';
        break;
      }
      case Kind::Bytes: out += fmt::format("<binary {} bytes>", v.AsString().size()); break;
      default: out += v.ToText(); break;
    }
  }
  return out;
}

// ---- rows -----------------------------------------------------------------------------------

namespace {
// Static, because callers return a reference to it that must outlive the call. NullValue does the
// same for absent columns.
const std::vector<std::string>& NoColumns() {
  static const std::vector<std::string> none;
  return none;
}
const Value& NullValue() {
  static const Value v;
  return v;
}
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

const std::vector<std::string>& Row::columns() const { return columns_ ? *columns_ : NoColumns(); }
const std::vector<std::string>& Rows::columns() const { return columns_ ? *columns_ : NoColumns(); }

// An exact match anywhere wins over one that differs in case: with columns ID and id, asking for
// "id" finds the second. The pointer refers into this row and must not outlive it.
const Value* Row::Find(std::string_view column) const {
  if (!columns_) return nullptr;
  const auto& cols = *columns_;
  for (size_t i = 0; i < cols.size() && i < values_.size(); ++i)
    if (cols[i] == column) return &values_[i];
  for (size_t i = 0; i < cols.size() && i < values_.size(); ++i)
    if (EqualFold(cols[i], column)) return &values_[i];
  return nullptr;
}

const Value& Row::operator[](std::string_view column) const {
  const Value* v = Find(column);
  // An absent column reads as null, so the typed readers cannot tell a misspelled name from an SQL
  // NULL.
  return v ? *v : NullValue();
}

std::optional<std::string> Row::OptText(std::string_view column) const {
  const Value& v = (*this)[column];
  switch (v.kind()) {
    case Kind::Null: return std::nullopt;
    case Kind::String: case Kind::Number: case Kind::Bytes: return v.AsString();
    case Kind::Time: return FormatDbTime(v.AsTime());
    default: return v.ToText();
  }
}

std::string Row::Text(std::string_view column) const { return OptText(column).value_or(std::string()); }

int64_t Row::Int(std::string_view column) const {
  const Value& v = (*this)[column];
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsSigned()) return v.AsInt();
  // Conversions run from exact to loose. Floats are cut toward zero; text that gets as far as
  // from_chars yields its leading integer, so "12abc" gives 12. Text without one, or out of range,
  // gives 0.
  if (auto i = v.ToInt64()) return *i;
  if (v.IsFloat()) return static_cast<int64_t>(v.AsDouble());
  if (v.IsString() || v.IsBytes()) {
    int64_t out = 0;
    const auto& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc()) return out;
  }
  return 0;
}

std::optional<double> Row::OptFloat(std::string_view column) const {
  const Value& v = (*this)[column];
  // Only null gives no value. Text that cannot be read as a number gives 0.0, so a present but
  // unreadable value differs from a missing one.
  if (v.IsNull()) return std::nullopt;
  if (auto d = v.ToDouble()) return *d;
  if (v.IsBool()) return v.AsBool() ? 1.0 : 0.0;
  if (v.IsString() || v.IsBytes()) {
    double out = 0;
    const auto& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc()) return out;
  }
  return 0.0;
}

double Row::Float(std::string_view column) const { return OptFloat(column).value_or(0.0); }

bool Row::Bool(std::string_view column) const {
  const Value& v = (*this)[column];
  if (v.IsBool()) return v.AsBool();
  // Any nonzero number is true, but plain text must be "1" or "true" in any case.
  if (v.IsNumeric() || v.IsNumberText()) {
    auto d = v.ToDouble();
    return d && *d != 0;
  }
  if (v.IsString() || v.IsBytes()) {
    const auto& s = v.AsString();
    return s == "1" || EqualFold(s, "true");
  }
  return false;
}

std::optional<Time> Row::OptTime(std::string_view column) const {
  const Value& v = (*this)[column];
  // A zero time counts as no value, in line with RenderSQL, which prints it as NULL.
  if (v.IsTime()) return v.AsTime().IsZero() ? std::nullopt : std::optional<Time>(v.AsTime());
  if (v.IsString() || v.IsBytes()) return ParseDbTime(v.AsString());
  return std::nullopt;
}

Time Row::TimeAt(std::string_view column) const { return OptTime(column).value_or(Time()); }

// ---- executor helpers -----------------------------------------------------------------------

Result<std::optional<Row>> Executor::QueryRow(std::string_view sql, const Args& args) {
  auto rows = Query(sql, args);
  if (!rows) return Fail(rows.error());
  // No row is a success with an empty optional; only a failed query is an error. The whole result
  // is fetched before the first row is taken, so a broad query should carry its own limit.
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>((*rows)[0]);
}

Result<int64_t> Executor::QueryInt(std::string_view sql, const Args& args) {
  auto row = QueryRow(sql, args);
  if (!row) return Fail(row.error());
  // No row, no column and a null value all end as 0, so callers cannot tell them from a real zero.
  // This suits counts, such as those of HasTable.
  if (!*row || (*row)->size() == 0) return int64_t{0};
  const Value& v = (*row)->at(0);
  if (v.IsSigned()) return v.AsInt();
  if (auto i = v.ToInt64()) return *i;
  if (v.IsString() || v.IsNumberText()) {
    int64_t out = 0;
    const auto& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc()) return out;
  }
  return int64_t{0};
}

}  // namespace corvane::db
