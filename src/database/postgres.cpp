// PostgreSQL over libpq. The connection is made with PQconnectStart/PQconnectPoll and statements
// are sent with PQsendQueryParams, so every wait on the server has a deadline and can be
// abandoned; a statement that runs out of time is cancelled on the server and its connection
// dropped. Parameters go as text ($1, $2, ...) in the unnamed statement: nothing is prepared on
// the server by name, which also suits connection poolers.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/handles.h"
#include "util/dynlib.h"

namespace corvane::database::detail {

namespace {

// libpq is opened when a PostgreSQL connection is first checked or made.
#define CORVANE_PQ_API(X) \
  X(cancel, PQcancel) X(clear, PQclear) X(connectPoll, PQconnectPoll) \
  X(connectStart, PQconnectStart) X(conninfoFree, PQconninfoFree) X(conninfoParse, PQconninfoParse) \
  X(consumeInput, PQconsumeInput) X(errorMessage, PQerrorMessage) X(finish, PQfinish) \
  X(fname, PQfname) X(freeCancel, PQfreeCancel) X(freemem, PQfreemem) X(ftype, PQftype) \
  X(getCancel, PQgetCancel) X(getResult, PQgetResult) X(getisnull, PQgetisnull) \
  X(getlength, PQgetlength) X(getvalue, PQgetvalue) X(isBusy, PQisBusy) X(nfields, PQnfields) \
  X(ntuples, PQntuples) X(resultErrorMessage, PQresultErrorMessage) X(resultStatus, PQresultStatus) \
  X(sendQueryParams, PQsendQueryParams) X(socket, PQsocket) X(status, PQstatus) \
  X(unescapeBytea, PQunescapeBytea)
CORVANE_DYNLIB_API(PqApi, CORVANE_PQ_API)
CORVANE_DYNLIB_LOADER(LoadLibpq, PqApi, CORVANE_PQ_API, "PostgreSQL client", "libpq.so.5")
// Only where LoadLibpq has succeeded: a handle that connected, or a caller that checked.
const PqApi& pq() { return **LoadLibpq(); }

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kStatementTimeout = std::chrono::seconds(60);
constexpr auto kSlice = std::chrono::milliseconds(100);

// Type OIDs of the catalogue (pg_type.dat).
enum Oid : ::Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
};

// The whole text as a decimal integer within [lo, hi].
std::optional<int64_t> Integer(std::string_view s, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// "2026-12-19 11:15:28.123456" (local wall clock), with "+08", "+05:30" or "+05:30:15" when the
// column has a zone; a date alone is midnight. Years past 9999 and "infinity" are left as text.
std::optional<Time> PgTime(std::string s) {
  if (s.size() == 10) s += " 00:00:00";
  if (s.size() < 19 || s[4] != '-' || s[10] != ' ') return std::nullopt;
  size_t end = 19;
  int32_t nsec = 0;
  if (end < s.size() && s[end] == '.') {
    std::string frac;
    for (++end; end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])); ++end) frac += s[end];
    frac.resize(9, '0');
    nsec = static_cast<int32_t>(std::stol(frac.substr(0, 9)));
  }
  if (end == s.size()) {
    auto base = Time::ParseDateTime(s.substr(0, 19), true);
    if (!base) return std::nullopt;
    return Time::FromUnix(base->Unix(), nsec);
  }
  // A zone: "+hh[:mm[:ss]]".
  const std::string zone = s.substr(end);
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  int secs = std::stoi(zone.substr(1, 2)) * 3600;
  if (zone.size() >= 6) secs += std::stoi(zone.substr(4, 2)) * 60;
  if (zone.size() >= 9) secs += std::stoi(zone.substr(7, 2));
  if (zone[0] == '-') secs = -secs;
  auto base = Time::ParseDateTime(s.substr(0, 19), false);
  if (!base) return std::nullopt;
  return Time::FromUnix(base->Unix() - secs, nsec);
}

Value Cell(PGresult* res, int r, int c) {
  return PostgresCell(pq().ftype(res, c),
                      std::string_view(pq().getvalue(res, r, c), static_cast<size_t>(pq().getlength(res, r, c))));
}

class PostgresHandle final : public Handle {
 public:
  explicit PostgresHandle(std::string url) : url_(std::move(url)) {}
  ~PostgresHandle() override { Close(); }

  Result<> Ping(std::chrono::milliseconds deadline) override {
    auto r = run("SELECT 1", {}, Clock::now() + deadline);
    if (!r) return Fail(r.error());
    return {};
  }
  Result<db::Rows> Query(std::string_view sql, const db::Args& args) override {
    return run(sql, args, Clock::now() + kStatementTimeout);
  }
  std::string QuoteTable(std::string_view table) const override { return QuoteParts(table, '"', '"'); }
  void Close() override {
    std::lock_guard lk(mu_);
    drop();
  }

 private:
  void drop() {
    if (conn_) pq().finish(conn_);
    conn_ = nullptr;
  }
  std::string connError() const { return Trimmed(conn_ ? pq().errorMessage(conn_) : "out of memory"); }

  // Waits until the connection's socket can be read (or written) or the deadline passes.
  Result<> wait(bool for_read, Clock::time_point deadline) {
    for (;;) {
      if (Cancelled()) return Fail("cancelled");
      const auto now = Clock::now();
      if (now >= deadline) return Fail(Timeout("timeout waiting for the server"));
      const auto slice = std::min<Clock::duration>(deadline - now, kSlice);
      pollfd p{pq().socket(conn_), static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
      if (p.fd < 0) return Fail(connError());
      const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", std::strerror(errno)));
    }
  }

  Result<> connect(Clock::time_point deadline) {
    if (conn_ && pq().status(conn_) == CONNECTION_OK) return {};
    drop();
    if (auto lib = LoadLibpq(); !lib) return Fail(lib.error());
    conn_ = pq().connectStart(url_.c_str());
    if (!conn_ || pq().status(conn_) == CONNECTION_BAD) {
      auto why = connError();
      drop();
      return Fail(why);
    }
    deadline = std::min(deadline, Clock::now() + kConnectTimeout);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        auto why = connError();
        drop();
        return Fail(why);
      }
      if (auto w = wait(st == PGRES_POLLING_READING, deadline); !w) {
        drop();
        return w;
      }
      st = pq().connectPoll(conn_);
    }
    return {};
  }

  // Asks the server to stop the statement, then forgets the connection whatever its state.
  void cancelAndDrop() {
    if (PGcancel* c = pq().getCancel(conn_)) {
      char buf[256];
      (void)pq().cancel(c, buf, sizeof buf);
      pq().freeCancel(c);
    }
    drop();
  }

  Result<db::Rows> run(std::string_view sql, const db::Args& args, Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    if (auto r = connect(deadline); !r) return Fail(r.error());
    // "?" becomes "$n"; the statements are ours and hold no "?" inside quotes.
    std::string text;
    int n = 0;
    for (char ch : sql) {
      if (ch == '?') {
        text += fmt::format("${}", ++n);
      } else {
        text += ch;
      }
    }
    std::vector<std::string> values;
    std::vector<const char*> ptrs;
    values.reserve(args.size());
    for (const auto& a : args) {
      // A time with its offset: a "timestamp" column takes the wall clock, a "timestamptz"
      // column the instant.
      values.push_back(a.value.IsNull()                ? std::string()
                       : a.value.kind() == Kind::Time ? a.value.AsTime().Format("%Y-%m-%d %H:%M:%S.%L%z")
                                                      : a.value.ToText());
    }
    for (size_t i = 0; i < args.size(); ++i) ptrs.push_back(args[i].value.IsNull() ? nullptr : values[i].c_str());
    if (!pq().sendQueryParams(conn_, text.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(), nullptr,
                           nullptr, 0)) {
      auto why = connError();
      drop();
      return Fail(why);
    }
    // Every result of the statement is read, so the connection is idle again afterwards; the
    // first one is the answer.
    PGresult* first = nullptr;
    struct Clear {
      PGresult*& r;
      ~Clear() {
        if (r) pq().clear(r);
      }
    } guard{first};
    for (;;) {
      while (pq().isBusy(conn_)) {
        if (auto w = wait(true, deadline); !w) {
          cancelAndDrop();
          return Fail(w.error());
        }
        if (!pq().consumeInput(conn_)) {
          auto why = connError();
          drop();
          return Fail(why);
        }
      }
      PGresult* r = pq().getResult(conn_);
      if (!r) break;
      if (first) {
        pq().clear(r);
      } else {
        first = r;
      }
    }
    const auto status = first ? pq().resultStatus(first) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string why = Trimmed(first ? pq().resultErrorMessage(first) : pq().errorMessage(conn_));
      if (pq().status(conn_) != CONNECTION_OK) drop();
      return Fail(why);
    }
    auto columns = std::make_shared<std::vector<std::string>>();
    const int nf = pq().nfields(first);
    for (int c = 0; c < nf; ++c) columns->push_back(pq().fname(first, c));
    std::vector<db::Row> rows;
    const int nt = pq().ntuples(first);
    rows.reserve(static_cast<size_t>(nt));
    for (int r = 0; r < nt; ++r) {
      std::vector<Value> vals;
      vals.reserve(static_cast<size_t>(nf));
      for (int c = 0; c < nf; ++c) vals.push_back(pq().getisnull(first, r, c) ? Value() : Cell(first, r, c));
      rows.emplace_back(columns, std::move(vals));
    }
    return db::Rows(columns, std::move(rows));
  }

  std::string url_;
  std::mutex mu_;
  PGconn* conn_ = nullptr;
};

}  // namespace

// The integers, floats, booleans, times and bytea of the server; NUMERIC as number text; every
// other type as its text.
Value PostgresCell(unsigned oid, std::string_view text) {
  const std::string s(text);
  try {
    switch (oid) {
      case kBool: return Value(s == "t");
      case kInt2:
        if (auto i = Integer(s, INT16_MIN, INT16_MAX)) return Value(static_cast<int16_t>(*i));
        return Value(s);
      case kInt4:
        if (auto i = Integer(s, INT32_MIN, INT32_MAX)) return Value(static_cast<int32_t>(*i));
        return Value(s);
      case kInt8:
        if (auto i = Integer(s, INT64_MIN, INT64_MAX)) return Value(static_cast<int64_t>(*i));
        return Value(s);
      case kFloat4: return Value(std::stof(s));
      case kFloat8: return Value(std::stod(s));
      case kNumeric: return s == "NaN" ? Value(s) : Value::NumberText(s);
      case kBytea: {
        size_t len = 0;
        if (!LoadLibpq()) return Value(s);
        unsigned char* b = pq().unescapeBytea(reinterpret_cast<const unsigned char*>(s.c_str()), &len);
        if (!b) return Value(s);
        std::string bytes(reinterpret_cast<const char*>(b), len);
        pq().freemem(b);
        return Value::Bytes(std::move(bytes));
      }
      case kDate:
      case kTimestamp:
      case kTimestamptz:
        if (auto t = PgTime(s)) return Value(*t);
        return Value(s);
      default: return Value(s);
    }
  } catch (const std::exception&) {
    return Value(s);  // out of range for the kind ("Infinity" of a float4 is read fine)
  }
}

Result<> CheckPostgresURL(const std::string& url) {
  if (auto lib = LoadLibpq(); !lib) return Fail(lib.error());
  char* err = nullptr;
  PQconninfoOption* parsed = pq().conninfoParse(url.c_str(), &err);
  if (!parsed) {
    std::string why = Trimmed(err ? err : "out of memory");
    if (err) pq().freemem(err);
    return Fail(why);
  }
  pq().conninfoFree(parsed);
  return {};
}

std::shared_ptr<Handle> NewPostgresHandle(std::string url) { return std::make_shared<PostgresHandle>(std::move(url)); }

}  // namespace corvane::database::detail
