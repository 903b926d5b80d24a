// ClickHouse over its HTTP interface: each statement is one POST of its text with FORMAT JSON,
// user and password by basic authentication, the answer's "meta" naming the column types. The
// interface of the servers we meet takes no bound parameters, so the handle writes its values as
// literals itself: numbers in their shortest text, times as toDateTime(<unix seconds>) (an
// instant, whatever the server's zone), text quoted with every backslash and quote escaped.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/handles.h"
#include "net/http_client/http_client.h"
#include "util/json.h"
#include "util/url.h"

namespace corvane::database::detail {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);
// The server's own statement limit (max_execution_time, in the URL) and time to carry the rows.
constexpr auto kStatementTimeout = std::chrono::seconds(70);
// 64 MiB (67108864 bytes), the limit handed to the HTTP client for one answer.
constexpr size_t kMaxAnswer = 64 << 20;
constexpr size_t kMaxErrorText = 1000;

// Backslash needs escaping as well as the quote: a value ending in a backslash would otherwise
// escape the closing quote. The text it's becomes 'it\'s'.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Kinds without a case of their own go out as quoted text. Times are reduced to whole seconds.
std::string Literal(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "NULL";
    case Kind::Bool: return v.AsBool() ? "1" : "0";
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: return std::to_string(v.AsInt());
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: return std::to_string(v.AsUint());
    case Kind::Float32: case Kind::Float64: return DoubleText(v.AsDouble());
    case Kind::Time: return fmt::format("toDateTime({})", v.AsTime().Unix());
    default: return Quote(v.ToText());
  }
}

// The column type without Nullable(...) and LowCardinality(...).
std::string BaseType(std::string t) {
  for (std::string_view wrap : {"Nullable(", "LowCardinality("}) {
    while (t.starts_with(wrap) && t.ends_with(")")) t = t.substr(wrap.size(), t.size() - wrap.size() - 1);
  }
  return t;
}

// A JSON cell by the column's type: 64-bit integers come quoted, dates and times as local wall
// clock text of the server (which must run in the gateway's zone), decimals as number text.
Value Cell(const OrderedJson& j, const std::string& type) {
  if (j.is_null()) return Value();
  const std::string t = BaseType(type);
  // The conversions throw on text that is no number or does not fit 64 bits; the cell then stays
  // text instead of failing the whole answer.
  try {
    if (t.starts_with("UInt")) {
      const uint64_t u = j.is_string() ? std::stoull(j.get<std::string>()) : j.get<uint64_t>();
      // A value outside the column's range matches no return here and ends as text: 300 in a UInt8
      // column gives "300". The wider integer types also end there, so their digits are kept.
      if (t == "UInt8" && u <= UINT8_MAX) return Value(static_cast<uint8_t>(u));
      if (t == "UInt16" && u <= UINT16_MAX) return Value(static_cast<uint16_t>(u));
      if (t == "UInt32" && u <= UINT32_MAX) return Value(static_cast<uint32_t>(u));
      if (t == "UInt64") return Value(u);
    }
    if (t.starts_with("Int")) {
      const int64_t i = j.is_string() ? std::stoll(j.get<std::string>()) : j.get<int64_t>();
      if (t == "Int8" && i >= INT8_MIN && i <= INT8_MAX) return Value(static_cast<int8_t>(i));
      if (t == "Int16" && i >= INT16_MIN && i <= INT16_MAX) return Value(static_cast<int16_t>(i));
      if (t == "Int32" && i >= INT32_MIN && i <= INT32_MAX) return Value(static_cast<int32_t>(i));
      if (t == "Int64") return Value(static_cast<int64_t>(i));
    }
    if (t == "Float32" && j.is_number()) return Value(j.get<float>());
    if (t == "Float64" && j.is_number()) return Value(j.get<double>());
    if (t.starts_with("Decimal")) return Value::NumberText(j.is_string() ? j.get<std::string>() : j.dump());
    if ((t == "Date" || t.starts_with("DateTime")) && j.is_string()) {
      std::string s = j.get<std::string>();
      // A Date has 10 characters and gets midnight added, which brings it to the 19 characters of
      // a full date and time.
      if (s.size() == 10) s += " 00:00:00";
      // Cutting at 19 characters drops the fraction of a DateTime64.
      if (auto tm = Time::ParseDateTime(s.substr(0, 19), true)) return Value(*tm);
    }
  } catch (const std::exception&) {
    // falls through to the text
  }
  // Strings are unwrapped first, since dump() would keep their JSON quotes; arrays and other
  // nested values become their JSON text.
  return j.is_string() ? Value(j.get<std::string>()) : Value(j.dump());
}

// Keeps the first line of at most the first 1000 bytes of the body. If that is blank, the status
// speaks instead, as in "HTTP status 404".
std::string ErrorText(const net::http_client::Response& r) {
  std::string body = r.body.substr(0, kMaxErrorText);
  if (auto nl = body.find('\n'); nl != std::string::npos) body.resize(nl);
  body = Trimmed(std::move(body));
  return body.empty() ? fmt::format("HTTP status {}", r.status) : body;
}

// Stores only the address and the login, and sends them with each request. Ping and Query both go
// through post, where the mutex lets one request run at a time.
class ClickHouseHandle final : public Handle {
 public:
  ClickHouseHandle(std::string url, std::string user, std::string password)
      : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)) {}

  Result<> Ping(std::chrono::milliseconds deadline) override {
    // The answer's rows are not looked at; status 200 is enough to show that the server took the
    // login.
    auto r = post("SELECT 1", deadline);
    if (!r) return Fail(r.error());
    return {};
  }
  Result<db::Rows> Query(std::string_view sql, const db::Args& args) override {
    std::string text;
    size_t n = 0;
    // One pass over the statement, so a "?" inside an inserted value is not taken for a
    // placeholder: "a = ? AND b = ?" with 1 and "x?" becomes "a = 1 AND b = 'x?'". Each "?" in sql
    // itself uses up one value.
    for (char ch : sql) {
      if (ch != '?') {
        text += ch;
        continue;
      }
      if (n >= args.size()) return Fail("more placeholders than values");
      text += Literal(args[n++].value);
    }
    // Too few values fail inside the loop, too many here; either way nothing has been sent yet.
    if (n != args.size()) return Fail("more values than placeholders");
    auto answer = post(text, std::chrono::duration_cast<std::chrono::milliseconds>(kStatementTimeout));
    if (!answer) return Fail(answer.error());
    return ReadClickHouseAnswer(*answer);
  }
  std::string QuoteTable(std::string_view table) const override { return QuoteParts(table, '`', '`'); }
  // No connection is kept in the class, so there is nothing to release and the handle stays
  // usable.
  void Close() override {}

 private:
  Result<std::string> post(const std::string& sql, std::chrono::milliseconds timeout) {
    // Held until the answer is in, so a second caller waits here, and that wait is not part of its
    // timeout.
    std::lock_guard lk(mu_);
    net::http_client::Request req;
    req.method = "POST";
    req.url = url_;
    // Appended to the text as it stands, so a statement must not end in a semicolon or carry its
    // own FORMAT clause.
    req.body = sql + " FORMAT JSON";
    req.headers = {"Content-Type: text/plain; charset=utf-8"};
    req.username = user_;
    req.password = password_;
    // Connecting may not take longer than the whole call: a ping with 5 s gets 5 s to connect, a
    // query gets 30 s of its 70 s.
    req.connect_timeout = std::min<std::chrono::milliseconds>(kDialTimeout, timeout);
    req.timeout = timeout;
    req.max_response = kMaxAnswer;
    req.cancelled = [this] { return Cancelled(); };
    auto resp = net::http_client::Perform(req);
    if (!resp) {
      // libcurl says "Operation timed out after ..." or "Connection timed out after ...".
      if (resp.error().Is(net::http_client::kCodeTransport) &&
          resp.error().What().find("timed out") != std::string::npos) {
        // Gives the error the code kErrTimeout, so callers can tell a slow server from other
        // transport failures, which pass through unchanged below.
        return Fail(Timeout(resp.error().What()));
      }
      return Fail(resp.error());
    }
    if (resp->status != 200) return Fail(ErrorText(*resp));
    return std::move(resp->body);
  }

  std::string url_, user_, password_;
  std::mutex mu_;
};

}  // namespace

Result<db::Rows> ReadClickHouseAnswer(std::string_view answer) {
  auto doc = ParseJson(answer);
  // The order matters: contains needs an object, and [] on a missing key would insert a null.
  if (!doc || !doc->is_object() || !doc->contains("meta") || !doc->contains("data") || !(*doc)["meta"].is_array() ||
      !(*doc)["data"].is_array()) {
    return Fail("clickhouse answered no JSON result");
  }
  // One list of names shared by the rows and the result; types runs parallel to it by index.
  auto columns = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> types;
  for (const auto& m : (*doc)["meta"]) {
    if (!m.is_object()) return Fail("clickhouse answered no JSON result");
    auto name = m.find("name");
    auto type = m.find("type");
    // A column without a usable name still takes its place, so that names and types stay aligned.
    columns->push_back(name != m.end() && name->is_string() ? name->get<std::string>() : std::string());
    types.push_back(type != m.end() && type->is_string() ? type->get<std::string>() : std::string());
  }
  std::vector<db::Row> rows;
  for (const auto& d : (*doc)["data"]) {
    if (!d.is_object()) return Fail("clickhouse answered no JSON result");
    std::vector<Value> vals;
    for (size_t c = 0; c < columns->size(); ++c) {
      auto it = d.find((*columns)[c]);
      // Cells are found by name, not position; a column missing from a row becomes a null value,
      // so each row has as many values as there are columns.
      vals.push_back(it == d.end() ? Value() : Cell(*it, types[c]));
    }
    rows.emplace_back(columns, std::move(vals));
  }
  return db::Rows(columns, std::move(rows));
}

std::shared_ptr<Handle> NewClickHouseHandle(std::string url, std::string user, std::string password) {
  return std::make_shared<ClickHouseHandle>(std::move(url), std::move(user), std::move(password));
}

}  // namespace corvane::database::detail

namespace corvane::database {

std::string ClickHouseURL(const DatabaseChannel& o) {
  bool tls = false;
  if (o.Params) {
    auto it = o.Params->find("enable_tls");
    tls = it != o.Params->end() && it->second == "yes";
  }
  std::string url = (tls ? "https://" : "http://") + ServerAddress(o.Host, o.Port) + "/?";
  // The "&" is always followed by the limit, so the query part reads
  // "?database=plant&max_execution_time=60", or just the limit when no database is set.
  if (!o.Database.empty()) url += "database=" + PercentEncode(o.Database) + "&";
  return url + "max_execution_time=60";
}

}  // namespace corvane::database
