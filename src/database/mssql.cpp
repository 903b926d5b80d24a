// SQL Server through unixODBC and the FreeTDS driver: one ODBC connection, made at the first use
// and again after it broke; statements by SQLExecDirect with bound parameters.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/handles.h"
#include "util/dynlib.h"

namespace corvane::database {

namespace {

// unixODBC is opened when a SQL Server connection is first made.
#define CORVANE_ODBC_API(X) \
  X(AllocHandle, SQLAllocHandle) X(BindParameter, SQLBindParameter) X(DescribeCol, SQLDescribeCol) \
  X(Disconnect, SQLDisconnect) X(DriverConnect, SQLDriverConnect) X(ExecDirect, SQLExecDirect) \
  X(Fetch, SQLFetch) X(FreeHandle, SQLFreeHandle) X(GetData, SQLGetData) \
  X(GetDiagRec, SQLGetDiagRec) X(NumResultCols, SQLNumResultCols) \
  X(SetConnectAttr, SQLSetConnectAttr) X(SetEnvAttr, SQLSetEnvAttr) X(SetStmtAttr, SQLSetStmtAttr)
CORVANE_DYNLIB_API(OdbcApi, CORVANE_ODBC_API)
CORVANE_DYNLIB_LOADER(LoadOdbc, OdbcApi, CORVANE_ODBC_API, "ODBC", "libodbc.so.2")
// Only where LoadOdbc has succeeded.
const OdbcApi& odbc() { return **LoadOdbc(); }

// Compares names without regard to ASCII case. The size test comes first because std::equal with
// three iterators would read past the end of a shorter b.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a byte above
           // 127 becomes where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An attribute value as written, or in braces (a closing brace doubled) when it holds ";", a
// brace or a blank at either end, so that nothing inside can end it. Plain values stay plain:
// FreeTDS takes braces off text attributes (UID, PWD, Database) but not off others (Port,
// TDS_Version, ClientCharset).
std::string Braced(std::string_view v) {
  // The test for an empty value guards front() and back(), which are undefined on an empty view.
  const bool plain = v.find_first_of(";{}") == std::string_view::npos &&
                     (v.empty() || (v.front() != ' ' && v.back() != ' '));
  if (plain) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    out += c;
    // The value a;b} comes out as {a;b}}}: the opening brace, the text with its own brace doubled,
    // then the closing brace.
    if (c == '}') out += '}';
  }
  return out + "}";
}

// The driver's attribute for a parameter of a SQL Server URL ("database", "encrypt", "app name",
// ...) or one of the driver's own attributes of the connection; anything else is dropped, so
// that no setting can name a driver, a data source or a file the driver would write (DumpFile).
std::pair<std::string, std::string> Attribute(const std::string& key, const std::string& value) {
  static const std::pair<std::string_view, std::string_view> kUrlNames[] = {
      {"database", "Database"}, {"app name", "APP"}, {"user id", "UID"}, {"password", "PWD"},
      {"workstation id", "WSID"}, {"packet size", "PacketSize"}, {"connection timeout", "Timeout"},
      {"ApplicationIntent", "ApplicationIntent"}};
  static const std::string_view kDriverNames[] = {"Server", "Port", "Database", "UID", "PWD", "TDS_Version",
                                                  "ClientCharset", "Encryption", "APP", "WSID", "Language",
                                                  "PacketSize", "TextSize", "Timeout", "MARS_Connection"};
  // Handled before the tables because the value has to be translated as well as the name.
  // "disable" gives off, "true" and "strict" give require, and any other value gives request.
  if (SameKey(key, "encrypt")) {
    if (SameKey(value, "disable")) return {"Encryption", "off"};
    if (SameKey(value, "true") || SameKey(value, "strict")) return {"Encryption", "require"};
    return {"Encryption", "request"};
  }
  for (const auto& [url, attr] : kUrlNames) {
    if (SameKey(key, url)) return {std::string(attr), value};
  }
  for (const auto& attr : kDriverNames) {
    if (SameKey(key, attr)) return {std::string(attr), value};
  }
  // The empty name tells MsSQLConnString to skip the parameter.
  return {};
}

}  // namespace

// Builds the list of attributes from the channel's own fields first, then lets Params replace or
// extend it. Replacing in place keeps each attribute name in the string once, whatever case or
// alias the parameter used.
std::string MsSQLConnString(const DatabaseChannel& o) {
  std::string host = o.Host;
  // An IPv6 host loses its URL brackets, so [::1] becomes ::1. The size test leaves a bare [] as
  // it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<std::pair<std::string, std::string>> attrs = {
      {"Server", host}, {"Port", std::to_string(o.Port)}, {"Database", o.Database}, {"UID", o.Username},
      {"PWD", o.Password}, {"TDS_Version", "7.4"}, {"ClientCharset", "UTF-8"}};
  if (o.Params) {
    for (const auto& [k, v] : *o.Params) {  // key order: the map's
      auto [name, value] = Attribute(k, v);
      if (name.empty()) continue;
      // Looks for the translated name, not the original key: "user id" is turned into UID and
      // overwrites the Username set above, while "app name" finds no entry and is appended as APP.
      // If two keys map to the same attribute, the one later in map order wins.
      auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return SameKey(a.first, name); });
      if (it != attrs.end()) {
        it->second = value;
      } else {
        attrs.emplace_back(name, value);
      }
    }
  }
  // The driver is written here and not taken from the list, so Params cannot change it. Host db1
  // and port 1433 continue the string as ;Server=db1;Port=1433.
  std::string out = "Driver={FreeTDS}";
  for (const auto& [k, v] : attrs) out += ";" + k + "=" + Braced(v);
  return out;
}

namespace detail {

namespace {

constexpr SQLULEN kStatementTimeoutS = 60;

// Joins up to three diagnostic records with "; ". Call it before the handle is freed or used for
// another ODBC function, since either discards the records. Reading them does not, so State can
// still be called on the same handle afterwards. A message longer than the buffer is cut but still
// counts as success.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  std::string out;
  SQLCHAR state[6] = {0}, msg[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; i <= 3; ++i) {
    if (!SQL_SUCCEEDED(odbc().GetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    if (!out.empty()) out += "; ";
    out += reinterpret_cast<const char*>(msg);
  }
  return out.empty() ? "odbc call failed" : Trimmed(out);
}

// The SQLSTATE of the first diagnostic record, or "".
std::string State(SQLSMALLINT type, SQLHANDLE h) {
  // The message buffer can be tiny because only the state is wanted: a cut message yields
  // SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED accepts.
  SQLCHAR state[6] = {0}, msg[8];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(odbc().GetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len))) return "";
  return std::string(reinterpret_cast<const char*>(state));
}

// SQLSTATE class 08 (connection exception) and HYT00/HYT01 (time-outs) leave the connection unusable.
bool ConnectionLost(SQLSMALLINT type, SQLHANDLE h) {
  const std::string state = State(type, h);
  return state.starts_with("08") || state.starts_with("HYT");
}

// Holds one connection and runs one statement at a time on it, under mu_. Errors only set broken_;
// the handles are released by the next connect, by Close or by the destructor.
class ODBCHandle final : public Handle {
 public:
  explicit ODBCHandle(std::string conn) : conn_string_(std::move(conn)) {}
  ~ODBCHandle() override { Close(); }

  Result<> Ping(std::chrono::milliseconds deadline) override {
    // The deadline is applied to the login and then again to the statement, so a ping that has to
    // connect first can take longer than the deadline alone.
    auto r = run("SELECT 1", {}, deadline);
    if (!r) return Fail(r.error());
    return {};
  }
  Result<db::Rows> Query(std::string_view sql, const db::Args& args) override {
    return run(sql, args, std::chrono::seconds(kStatementTimeoutS));
  }
  std::string QuoteTable(std::string_view table) const override { return QuoteParts(table, '[', ']'); }
  void Close() override {
    // Waits for a running statement, because run holds the same mutex to its end. Closing is not
    // final: a later Query or Ping connects again.
    std::lock_guard lk(mu_);
    drop();
  }

 private:
  // The caller holds mu_, except inside the destructor's Close, which takes it. The order is fixed
  // by ODBC: disconnect, free the connection, then free its environment. With null handles nothing
  // is called, so this also works before the library is loaded and when repeated.
  void drop() {
    if (dbc_) {
      if (connected_) odbc().Disconnect(dbc_);
      odbc().FreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_) odbc().FreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = env_ = nullptr;
    connected_ = broken_ = false;
  }

  // Reuses the connection without testing it, so a dead one is noticed only when a statement
  // fails. The caller must hold mu_. On failure the handles are released again, and the next call
  // starts afresh.
  Result<> connect(std::chrono::milliseconds deadline) {
    if (connected_ && !broken_) return {};
    drop();
    // Must come before the first odbc() call below, which dereferences the loaded table unchecked.
    if (auto lib = LoadOdbc(); !lib) return Fail(lib.error());
    if (!SQL_SUCCEEDED(odbc().AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) return Fail("odbc: no environment");
    // The version has to be set before a connection handle is allocated from the environment,
    // otherwise ODBC rejects that allocation as a sequence error.
    odbc().SetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(odbc().AllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
      drop();
      return Fail("odbc: no connection handle");
    }
    // ODBC takes whole seconds and reads 0 as no limit, hence rounding up with a minimum of 1: 200
    // ms becomes 1 s and 1500 ms becomes 2 s.
    const auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(deadline).count());
    odbc().SetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
    odbc().SetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
    // The ODBC call wants a non-const, NUL-terminated buffer, so a copy is passed and conn_string_
    // stays intact for later connects.
    std::vector<SQLCHAR> in(conn_string_.begin(), conn_string_.end());
    in.push_back(0);
    SQLSMALLINT out_len = 0;
    const auto t0 = Clock::now();
    const SQLRETURN rc = odbc().DriverConnect(dbc_, nullptr, in.data(), SQL_NTS, nullptr, 0, &out_len, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      // The text and the state are both read before drop() frees the handle that holds them.
      std::string diag = Diagnostics(SQL_HANDLE_DBC, dbc_);
      // FreeTDS reports a login time-out under varying states (even HY001): a failure that took
      // the whole login time is a time-out.
      const bool late = State(SQL_HANDLE_DBC, dbc_).starts_with("HYT") || Clock::now() - t0 >= std::chrono::seconds(secs);
      drop();
      if (late) return Fail(Timeout(fmt::format("no answer from the server within {} s ({})", secs, diag)));
      return Fail(diag);
    }
    connected_ = true;
    return {};
  }

  // A statement error; the connection is dropped when the error says it is gone.
  Error statementError(SQLHSTMT st) {
    Error e(Diagnostics(SQL_HANDLE_STMT, st));
    // Only the flag is set here. Freeing the connection now would pull it from under st, which the
    // guard in run still has to free.
    if (ConnectionLost(SQL_HANDLE_STMT, st)) broken_ = true;
    return e;
  }

  // ODBC stores the addresses given here and reads them at SQLExecDirect, so run owns the vectors
  // and keeps them alive until then. Each is sized for all arguments before the first bind,
  // because growing one later would move elements already bound.
  Result<> bind(SQLHSTMT st, const db::Args& args, std::vector<std::string>& texts, std::vector<SQLLEN>& lens,
                std::vector<SQL_TIMESTAMP_STRUCT>& times, std::vector<int64_t>& ints, std::vector<double>& reals) {
    texts.resize(args.size());
    lens.assign(args.size(), 0);
    times.resize(args.size());
    ints.resize(args.size());
    reals.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i].value;
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      switch (v.kind()) {
        case Kind::Null:
          // SQL_NULL_DATA in the length slot is what makes the parameter NULL. The declared size
          // is 1 because a varchar parameter needs a size above zero.
          lens[i] = SQL_NULL_DATA;
          rc = odbc().BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &lens[i]);
          break;
        case Kind::Bool: case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
        case Kind::Uint8: case Kind::Uint16: case Kind::Uint32:
          // Integers and booleans share one path, widened to 64 bits and sent as bigint.
          ints[i] = v.kind() == Kind::Bool ? (v.AsBool() ? 1 : 0) : v.AsInt();
          rc = odbc().BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, nullptr);
          break;
        case Kind::Float32: case Kind::Float64:
          reals[i] = v.AsDouble();
          rc = odbc().BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &reals[i], 0, nullptr);
          break;
        case Kind::Time: {
          const Time t = v.AsTime().InLocal();
          const auto c = t.Civil();
          // The local wall clock is sent, without an offset. The fraction is in nanoseconds and is
          // cut to whole milliseconds to fit the declared scale of 3: 123456789 becomes 123000000.
          // The size 23 is the length of a date and time with three decimals.
          times[i] = SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(c.date.year), static_cast<SQLUSMALLINT>(c.date.month),
                                          static_cast<SQLUSMALLINT>(c.date.day), static_cast<SQLUSMALLINT>(c.hour),
                                          static_cast<SQLUSMALLINT>(c.minute), static_cast<SQLUSMALLINT>(c.second),
                                          static_cast<SQLUINTEGER>(t.Nanosecond() / 1000000 * 1000000)};
          rc = odbc().BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &times[i], 0,
                                nullptr);
          break;
        }
        default:
          texts[i] = v.ToText();
          lens[i] = static_cast<SQLLEN>(texts[i].size());
          // An empty string is declared with size 1, but its length slot stays 0, so it arrives as
          // an empty string and not as NULL.
          rc = odbc().BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, std::max<SQLULEN>(texts[i].size(), 1),
                                0, texts[i].data(), lens[i], &lens[i]);
      }
      if (!SQL_SUCCEEDED(rc)) return Fail(statementError(st));
    }
    return {};
  }

  // One cell by the column's SQL type, read with SQLGetData.
  Result<Value> cell(SQLHSTMT st, SQLUSMALLINT c, SQLSMALLINT type) {
    SQLLEN ind = 0;
    switch (type) {
      case SQL_BIT: {
        unsigned char b = 0;
        if (!SQL_SUCCEEDED(odbc().GetData(st, c, SQL_C_BIT, &b, sizeof b, &ind))) return Fail(statementError(st));
        return ind == SQL_NULL_DATA ? Value() : Value(b != 0);
      }
      // Fetched as 64 bits, then narrowed to the column's width. SQL Server's tinyint runs from 0
      // to 255, hence the unsigned type.
      case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: {
        int64_t i = 0;
        if (!SQL_SUCCEEDED(odbc().GetData(st, c, SQL_C_SBIGINT, &i, sizeof i, &ind))) return Fail(statementError(st));
        if (ind == SQL_NULL_DATA) return Value();
        if (type == SQL_TINYINT) return Value(static_cast<uint8_t>(i));
        if (type == SQL_SMALLINT) return Value(static_cast<int16_t>(i));
        if (type == SQL_INTEGER) return Value(static_cast<int32_t>(i));
        return Value(i);
      }
      case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: {
        double d = 0;
        if (!SQL_SUCCEEDED(odbc().GetData(st, c, SQL_C_DOUBLE, &d, sizeof d, &ind))) return Fail(statementError(st));
        return ind == SQL_NULL_DATA ? Value() : Value(d);
      }
      case SQL_TYPE_DATE: case SQL_TYPE_TIMESTAMP: case SQL_DATETIME: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!SQL_SUCCEEDED(odbc().GetData(st, c, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind))) {
          return Fail(statementError(st));
        }
        if (ind == SQL_NULL_DATA) return Value();
        // Read as local time, the counterpart of what bind sends; ts.fraction is already in
        // nanoseconds.
        return Value(Time::Local(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                                 static_cast<int32_t>(ts.fraction)));
      }
      default: break;
    }
    const bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
    std::string out;
    char buf[4096];
    // Long values arrive in pieces, with ind giving the bytes left before each call. A text of
    // 10000 bytes is read as 4095, 4095 and 1810; the last call returns SQL_SUCCESS and ends the
    // loop.
    for (;;) {
      const SQLRETURN rc = odbc().GetData(st, c, binary ? SQL_C_BINARY : SQL_C_CHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Fail(statementError(st));
      // Has to precede the casts below, since the NULL marker is a negative number.
      if (ind == SQL_NULL_DATA) return Value();
      // A piece fills the buffer (less the terminating NUL of text) until the last one.
      const size_t room = binary ? sizeof buf : sizeof buf - 1;
      const size_t got = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      out.append(buf, got);
      if (rc == SQL_SUCCESS) break;
    }
    if (binary) return Value::Bytes(std::move(out));
    // Kept as digits, because a double could not hold every decimal exactly.
    if (type == SQL_DECIMAL || type == SQL_NUMERIC) return Value::NumberText(std::move(out));
    return Value(std::move(out));
  }

  Result<db::Rows> run(std::string_view sql, const db::Args& args, std::chrono::milliseconds timeout) {
    // Held until the rows are copied out, so no other thread can use or drop the connection in
    // between.
    std::lock_guard lk(mu_);
    if (auto r = connect(timeout); !r) return Fail(r.error());
    SQLHSTMT st = nullptr;
    if (!SQL_SUCCEEDED(odbc().AllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      broken_ = true;
      return Fail(Diagnostics(SQL_HANDLE_DBC, dbc_));
    }
    // Frees the statement on each return path. Being declared after the lock, it is destroyed
    // first, while mu_ is still held.
    struct Free {
      SQLHSTMT s;
      ~Free() { odbc().FreeHandle(SQL_HANDLE_STMT, s); }
    } guard{st};
    const auto secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count());
    odbc().SetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(secs)), 0);
    std::vector<std::string> texts;
    std::vector<SQLLEN> lens;
    std::vector<SQL_TIMESTAMP_STRUCT> times;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    if (auto b = bind(st, args, texts, lens, times, ints, reals); !b) return Fail(b.error());
    std::vector<SQLCHAR> text(sql.begin(), sql.end());
    text.push_back(0);
    const SQLRETURN rc = odbc().ExecDirect(st, text.data(), SQL_NTS);
    // SQL_NO_DATA is not an error here: ODBC 3 returns it for an UPDATE or DELETE that matched no
    // row.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      Error e = statementError(st);
      // The code lets callers tell a time-out from other failures. statementError has already
      // marked the connection broken for the same state, so the next run dials again.
      if (State(SQL_HANDLE_STMT, st).starts_with("HYT")) e.WithCode(std::string(kErrTimeout));
      return Fail(e);
    }
    SQLSMALLINT nc = 0;
    odbc().NumResultCols(st, &nc);
    auto columns = std::make_shared<std::vector<std::string>>();
    std::vector<SQLSMALLINT> types;
    // ODBC counts columns from 1 and the vector from 0, hence types[c - 1] below. Names longer
    // than 255 bytes are cut.
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(nc); ++c) {
      SQLCHAR name[256] = {0};
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      odbc().DescribeCol(st, c, name, sizeof name, &name_len, &type, &size, &digits, &nullable);
      columns->emplace_back(reinterpret_cast<const char*>(name));
      types.push_back(type);
    }
    std::vector<db::Row> rows;
    for (;;) {
      const SQLRETURN f = odbc().Fetch(st);
      if (f == SQL_NO_DATA) break;
      // An error part way through discards the rows read so far; the caller gets the whole result
      // or a failure.
      if (!SQL_SUCCEEDED(f)) return Fail(statementError(st));
      std::vector<Value> vals;
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(nc); ++c) {
        // Cells are read from left to right, the order SQLGetData requires of drivers without an
        // extension for random access.
        auto v = cell(st, c, types[c - 1]);
        if (!v) return Fail(v.error());
        vals.push_back(std::move(*v));
      }
      rows.emplace_back(columns, std::move(vals));
    }
    return db::Rows(columns, std::move(rows));
  }

  std::string conn_string_;
  // Guards the handles and both flags below.
  std::mutex mu_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  bool connected_ = false;  // SQLDriverConnect succeeded (disconnect before freeing)
  bool broken_ = false;     // the connection is gone: dialled again at the next use
};

}  // namespace

// Opens nothing, so a bad connection string shows up only at the first Ping or Query.
std::shared_ptr<Handle> NewODBCHandle(std::string conn_string) {
  return std::make_shared<ODBCHandle>(std::move(conn_string));
}

}  // namespace detail

}  // namespace corvane::database
