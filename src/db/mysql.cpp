// MySQL / MariaDB connections over MariaDB Connector/C, prepared statements only for values.
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "db/conn.h"
#include "util/dynlib.h"
#include "util/json.h"

namespace corvane::db::detail {
namespace {

// The MariaDB connector is opened when a MySQL connection is first made.
#define CORVANE_MYSQL_API(X) \
  X(affected_rows, mysql_affected_rows) X(close, mysql_close) X(last_errno, mysql_errno) \
  X(error, mysql_error) X(fetch_fields, mysql_fetch_fields) X(field_count, mysql_field_count) \
  X(free_result, mysql_free_result) X(init, mysql_init) X(insert_id, mysql_insert_id) \
  X(next_result, mysql_next_result) X(num_fields, mysql_num_fields) X(optionsv, mysql_optionsv) \
  X(ping, mysql_ping) X(real_connect, mysql_real_connect) X(real_query, mysql_real_query) \
  X(server_init, mysql_server_init) X(sqlstate, mysql_sqlstate) \
  X(stmt_affected_rows, mysql_stmt_affected_rows) X(stmt_attr_set, mysql_stmt_attr_set) \
  X(stmt_bind_param, mysql_stmt_bind_param) X(stmt_bind_result, mysql_stmt_bind_result) \
  X(stmt_close, mysql_stmt_close) X(stmt_errno, mysql_stmt_errno) X(stmt_error, mysql_stmt_error) \
  X(stmt_execute, mysql_stmt_execute) X(stmt_fetch, mysql_stmt_fetch) \
  X(stmt_fetch_column, mysql_stmt_fetch_column) X(stmt_free_result, mysql_stmt_free_result) \
  X(stmt_init, mysql_stmt_init) X(stmt_insert_id, mysql_stmt_insert_id) \
  X(stmt_param_count, mysql_stmt_param_count) X(stmt_prepare, mysql_stmt_prepare) \
  X(stmt_result_metadata, mysql_stmt_result_metadata) X(stmt_sqlstate, mysql_stmt_sqlstate) \
  X(stmt_store_result, mysql_stmt_store_result) X(store_result, mysql_store_result)
// Both macros take the same list, so a client function needed here is added to that list, as the
// name called through my() and the library's symbol.
CORVANE_DYNLIB_API(MySqlApi, CORVANE_MYSQL_API)
CORVANE_DYNLIB_LOADER(LoadMySql, MySqlApi, CORVANE_MYSQL_API, "MySQL client", "libmariadb.so.3")
// Only where LoadMySql has succeeded.
const MySqlApi& my() { return **LoadMySql(); }

// Server and client errors that leave the connection unusable.
bool ConnectionLost(unsigned err) {
  // The answer sets broken_ on the connection. Errors outside the list, such as a syntax error or
  // a duplicate key, leave it usable.
  switch (err) {
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2055:  // CR_SERVER_LOST_EXTENDED
    case 2026:  // CR_SSL_CONNECTION_ERROR
    // The network link may still be up here, but the replies no longer match the requests, so the
    // connection counts as lost too.
    case 2014:  // CR_COMMANDS_OUT_OF_SYNC
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
      return true;
    default:
      return false;
  }
}

// Duplicate entry for a unique or primary key.
bool Duplicate(unsigned err) { return err == 1062 || err == 1586; }

// The SQLSTATE is left out when there is none. Only duplicate-key errors get a code,
// kErrDuplicate, which callers can test without reading the text.
Error MakeError(unsigned err, const char* state, const char* msg) {
  // The Go driver's form: "Error 1045 (28000): Access denied for user ...".
  std::string text = state && *state ? fmt::format("Error {} ({}): {}", err, state, msg ? msg : "")
                                     : fmt::format("Error {}: {}", err, msg ? msg : "");
  return DbError(std::move(text), Duplicate(err) ? kErrDuplicate : std::string_view{});
}

// The client takes these time-outs in whole seconds. Rounding up keeps a short one from becoming
// 0: 1500 ms gives 2, 200 ms gives 1. The result is held between 1 second and one day (86400).
unsigned Seconds(std::chrono::milliseconds ms) {
  auto s = (ms.count() + 999) / 1000;
  if (s < 1) s = 1;
  if (s > 86400) s = 86400;
  return static_cast<unsigned>(s);
}

// Storage for one bound parameter.
struct ParamBuf {
  // The MYSQL_BIND made for a parameter points into this struct, so it must neither move nor be
  // destroyed before the statement has been executed.
  int64_t i = 0;
  double d = 0;
  signed char b = 0;
  std::string s;
  MYSQL_TIME t{};
  unsigned long len = 0;
  my_bool is_null = 0;
};

// Storage for one result column.
struct ResultBuf {
  // Records how the column was bound, so the fetch loop knows which of the fields below holds the
  // value.
  enum class As { Int, Double, Time, Text, Bytes, Number } as = As::Text;
  bool is_unsigned = false;
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> s;
  unsigned long len = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// One server connection, used for one statement at a time because the parameter storage is shared
// between calls. broken_ is set on a lost connection or a failed ping and never cleared.
// retry_safe_ describes the latest Exec or Query only, and both reset it first.
class MySQLConn final : public Conn {
 public:
  // Takes over m, which has to be connected already; the destructor closes it.
  MySQLConn(MYSQL* m, bool utc) : m_(m), utc_(utc) {}
  ~MySQLConn() override { my().close(m_); }

  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    retry_safe_ = false;
    // Without arguments the text goes to the server directly, with no prepare step. Query has no
    // such shortcut and prepares every statement.
    if (args.empty()) return ExecText(sql);
    // Prepare has already executed the statement when it returns, so the counts below can be read
    // at once.
    auto st = Prepare(sql, args);
    if (!st) return Fail(st.error());
    StmtGuard g{*st};
    ExecResult r;
    r.rows_affected = static_cast<int64_t>(my().stmt_affected_rows(*st));
    r.last_insert_id = static_cast<int64_t>(my().stmt_insert_id(*st));
    // A statement with a result set: read it away.
    if (MYSQL_RES* meta = my().stmt_result_metadata(*st)) {
      my().free_result(meta);
      // Unread rows would block the next command on this connection with an out-of-sync error.
      my().stmt_free_result(*st);
    }
    return r;
  }

  Result<Rows> Query(std::string_view sql, const Args& args) override {
    retry_safe_ = false;
    auto st = Prepare(sql, args);
    if (!st) return Fail(st.error());
    StmtGuard g{*st};
    MYSQL_STMT* s = *st;
    MYSQL_RES* meta = my().stmt_result_metadata(s);
    // No metadata and no error means a statement without a result set. It has run, and the caller
    // gets an empty Rows without columns.
    if (!meta) {
      if (my().stmt_errno(s) != 0) return Fail(StmtErr(s));
      return Rows(std::make_shared<std::vector<std::string>>(), {});
    }
    // Declared after the statement guard, so on every return the metadata is freed before the
    // statement is closed.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, my().free_result);
    my_bool update_max = 1;
    // Has to come before stmt_store_result, which then works out the longest value of each column.
    // Without it max_length would not be filled in for sizing the text buffers below.
    my().stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (my().stmt_store_result(s) != 0) return Fail(StmtErr(s));

    const unsigned n = my().num_fields(meta);
    MYSQL_FIELD* fields = my().fetch_fields(meta);
    auto cols = std::make_shared<std::vector<std::string>>();
    std::vector<ResultBuf> bufs(n);
    std::vector<MYSQL_BIND> binds(n);
    // Each column is bound to one of four buffer kinds, and the client converts to it while
    // fetching. bufs and binds got their full size beforehand because the bindings hold addresses
    // into bufs, which have to stay valid until the last fetch.
    for (unsigned i = 0; i < n; ++i) {
      cols->emplace_back(fields[i].name ? fields[i].name : "");
      auto& b = binds[i];
      auto& rb = bufs[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &rb.is_null;
      b.length = &rb.len;
      b.error = &rb.error;
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
          rb.as = ResultBuf::As::Int;
          // The flag is needed on both sides: the client uses it when filling the buffer, and the
          // fetch loop when choosing the Value kind.
          rb.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &rb.i;
          b.is_unsigned = rb.is_unsigned;
          break;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
          rb.as = ResultBuf::As::Double;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &rb.d;
          break;
        // A DATE is read as a date and time as well, so all these types arrive as Time values.
        case MYSQL_TYPE_DATE: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_NEWDATE:
          rb.as = ResultBuf::As::Time;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &rb.t;
          break;
        // The remaining types are fetched as characters. Character set 63 is "binary" and marks
        // real byte data, but TIME and JSON columns can carry it too and are still text. DECIMAL
        // stays number text so that no digits are lost in a double.
        default: {
          if (fields[i].type == MYSQL_TYPE_DECIMAL || fields[i].type == MYSQL_TYPE_NEWDECIMAL)
            rb.as = ResultBuf::As::Number;
          else if (fields[i].charsetnr == 63 && fields[i].type != MYSQL_TYPE_TIME && fields[i].type != MYSQL_TYPE_JSON)
            rb.as = ResultBuf::As::Bytes;
          else
            rb.as = ResultBuf::As::Text;
          // The buffer fits the longest value of the column plus one byte: max_length 5 gives 6
          // bytes. A column with only empty or NULL values gets 2, so the buffer is never empty.
          rb.s.resize(std::max<unsigned long>(fields[i].max_length, 1) + 1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = rb.s.data();
          b.buffer_length = rb.s.size();
          break;
        }
      }
    }
    if (n > 0 && my().stmt_bind_result(s, binds.data()) != 0) return Fail(StmtErr(s));

    std::vector<Row> rows;
    for (;;) {
      // Returns 0 for a row, MYSQL_NO_DATA after the last one and 1 for an error.
      // MYSQL_DATA_TRUNCATED passes through as a row, and the length check below deals with it.
      int rc = my().stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return Fail(StmtErr(s));
      std::vector<Value> vals;
      vals.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        auto& rb = bufs[i];
        // Checked first because the buffer of a NULL column may still hold the value of an earlier
        // row.
        if (rb.is_null) {
          vals.emplace_back();
          continue;
        }
        switch (rb.as) {
          case ResultBuf::As::Int:
            // The buffer is signed but holds the same 64 bits: 18446744073709551615 lies there as
            // -1, and the cast brings it back.
            if (rb.is_unsigned) vals.emplace_back(static_cast<uint64_t>(rb.i));
            else vals.emplace_back(rb.i);
            break;
          case ResultBuf::As::Double: vals.emplace_back(rb.d); break;
          case ResultBuf::As::Time: vals.emplace_back(TimeValue(rb.t)); break;
          default: {
            std::string text;
            // rb.len is the full length of the value, even when the buffer could not hold it all.
            if (rb.len > rb.s.size()) {  // truncated: read the column whole
              text.resize(rb.len);
              MYSQL_BIND fb;
              std::memset(&fb, 0, sizeof fb);
              unsigned long got = 0;
              fb.buffer_type = MYSQL_TYPE_STRING;
              fb.buffer = text.data();
              fb.buffer_length = rb.len;
              fb.length = &got;
              if (my().stmt_fetch_column(s, &fb, i, 0) != 0) return Fail(StmtErr(s));
            } else {
              text.assign(rb.s.data(), rb.len);
            }
            if (rb.as == ResultBuf::As::Bytes) vals.push_back(Value::Bytes(std::move(text)));
            else if (rb.as == ResultBuf::As::Number) vals.push_back(Value::NumberText(std::move(text)));
            else vals.emplace_back(std::move(text));
          }
        }
      }
      // All rows share one list of column names through the shared_ptr.
      rows.emplace_back(cols, std::move(vals));
    }
    my().stmt_free_result(s);
    return Rows(cols, std::move(rows));
  }

  Result<> Ping() override {
    if (my().ping(m_) != 0) {
      // Any failed ping marks the connection broken, even with an error that ConnectionLost does
      // not list.
      broken_ = true;
      return Fail(ConnErr());
    }
    return {};
  }

  bool Broken() const override { return broken_; }
  bool RetrySafe() const override { return retry_safe_; }

 private:
  // Closes the statement on every way out of Exec and Query. Prepare returns an open statement
  // only on success and closes it itself on failure.
  struct StmtGuard {
    MYSQL_STMT* s;
    ~StmtGuard() { my().stmt_close(s); }
  };

  // An all-zero date, which MySQL can store, becomes the zero Time, the counterpart of Bind
  // sending a zero Time as NULL. The microseconds are passed separately, so the millisecond field
  // of the Civil stays 0.
  Time TimeValue(const MYSQL_TIME& t) const {
    if (t.year == 0 && t.month == 0 && t.day == 0) return Time();  // zero date
    Civil c{static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
            static_cast<int>(t.minute), static_cast<int>(t.second), 0};
    return FromCivil(c, static_cast<int32_t>(t.second_part), utc_);
  }

  // For errors reported on the connection itself; StmtErr does the same for those held by a
  // statement. Both have to run before the handle they read is closed, and both update broken_.
  Error ConnErr() {
    unsigned err = my().last_errno(m_);
    if (ConnectionLost(err)) broken_ = true;
    return MakeError(err, my().sqlstate(m_), my().error(m_));
  }

  Error StmtErr(MYSQL_STMT* s) {
    unsigned err = my().stmt_errno(s);
    if (ConnectionLost(err)) broken_ = true;
    return MakeError(err, my().stmt_sqlstate(s), my().stmt_error(s));
  }

  Result<ExecResult> ExecText(std::string_view sql) {
    if (my().real_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return Fail(ConnErr());
    ExecResult r;
    // Read away any result sets so the connection stays in sync.
    for (;;) {
      if (MYSQL_RES* res = my().store_result(m_)) {
        // A result set changes no counts, so a lone SELECT run through here reports 0 rows
        // affected.
        my().free_result(res);
      } else if (my().field_count(m_) != 0) {
        // A null result while the statement does have columns means that reading the result
        // failed.
        return Fail(ConnErr());
      } else {
        // Neither a result nor columns: a statement such as INSERT or UPDATE. If several results
        // follow one another, the last of this kind sets the counts.
        r.rows_affected = static_cast<int64_t>(my().affected_rows(m_));
        r.last_insert_id = static_cast<int64_t>(my().insert_id(m_));
      }
      int nr = my().next_result(m_);
      // next_result gives -1 when nothing is left, 0 when another result is waiting and a positive
      // number on an error.
      if (nr == -1) break;
      if (nr > 0) return Fail(ConnErr());
    }
    return r;
  }

  // Prepares, binds and also executes the statement. On success the caller owns the returned
  // handle and has to close it.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, const Args& args) {
    MYSQL_STMT* s = my().stmt_init(m_);
    if (!s) return Fail(ConnErr());
    if (my().stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      auto e = StmtErr(s);
      // StmtErr has just updated broken_, so this is true only when the connection was lost. A
      // refused statement, for example one with a syntax error, would fail again and is not worth
      // repeating.
      retry_safe_ = broken_;  // nothing ran on the server
      my().stmt_close(s);
      return Fail(e);
    }
    const unsigned long want = my().stmt_param_count(s);
    // The client reads one binding per placeholder, so a shorter array would make it read past the
    // end.
    if (want != args.size()) {
      my().stmt_close(s);
      return Failf("sql: expected {} arguments, got {}", want, args.size());
    }
    // Sized once before the loop, because Bind stores addresses of its elements. Growing it later
    // would leave those bindings pointing at freed memory.
    params_.assign(args.size(), ParamBuf{});
    std::vector<MYSQL_BIND> binds(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      auto& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (auto r = Bind(b, params_[i], args[i].value); !r) {
        my().stmt_close(s);
        return Fail(r.error());
      }
    }
    if (!binds.empty() && my().stmt_bind_param(s, binds.data()) != 0) {
      auto e = StmtErr(s);
      my().stmt_close(s);
      return Fail(e);
    }
    // From here on the server may have done the work even if an error comes back, so retry_safe_
    // stays false.
    if (my().stmt_execute(s) != 0) {
      auto e = StmtErr(s);
      my().stmt_close(s);
      return Fail(e);
    }
    return s;
  }

  // Points b at storage inside p and chooses the type sent to the server. b has to be zeroed by
  // the caller, since only the fields a kind needs are set.
  Result<> Bind(MYSQL_BIND& b, ParamBuf& p, const Value& v) {
    // The text is moved into p first and its address taken afterwards, so the pointer refers to
    // the string that stays. The length is passed explicitly, so zero bytes inside it are kept.
    auto text = [&](std::string s, enum_field_types type) {
      p.s = std::move(s);
      p.len = static_cast<unsigned long>(p.s.size());
      b.buffer_type = type;
      b.buffer = p.s.data();
      b.buffer_length = p.len;
      b.length = &p.len;
    };
    switch (v.kind()) {
      case Kind::Null:
        p.is_null = 1;
        b.buffer_type = MYSQL_TYPE_NULL;
        b.is_null = &p.is_null;
        break;
      case Kind::Bool:
        p.b = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &p.b;
        break;
      case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
        p.i = v.AsInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.i;
        break;
      case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64:
        // The bits are stored unchanged in the signed field, and is_unsigned tells the client how
        // to read them. Without it, values above 9223372036854775807 would arrive negative.
        p.i = static_cast<int64_t>(v.AsUint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.i;
        b.is_unsigned = 1;
        break;
      case Kind::Float32: case Kind::Float64:
        p.d = v.AsDouble();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.d;
        break;
      case Kind::String: case Kind::Number: text(v.AsString(), MYSQL_TYPE_STRING); break;
      case Kind::Bytes: text(v.AsString(), MYSQL_TYPE_BLOB); break;
      case Kind::Time: {
        if (v.AsTime().IsZero()) {
          p.is_null = 1;
          b.buffer_type = MYSQL_TYPE_NULL;
          b.is_null = &p.is_null;
          break;
        }
        Civil c = ToCivil(v.AsTime(), utc_);
        // MySQL dates have four-digit years, so other years are refused here instead of being
        // sent.
        if (c.year < 0 || c.year > 9999) return Failf("sql: time {} out of range for MySQL", v.AsTime().Rfc3339Nano());
        p.t.year = static_cast<unsigned>(c.year);
        p.t.month = static_cast<unsigned>(c.month);
        p.t.day = static_cast<unsigned>(c.day);
        p.t.hour = static_cast<unsigned>(c.hour);
        p.t.minute = static_cast<unsigned>(c.minute);
        p.t.second = static_cast<unsigned>(c.second);
        // second_part counts microseconds: 250 ms is sent as 250000. Anything finer than a
        // millisecond is dropped.
        p.t.second_part = static_cast<unsigned long>(c.millis) * 1000;
        p.t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &p.t;
        break;
      }
      case Kind::List: case Kind::Map: text(Dump(ToJson(v)), MYSQL_TYPE_STRING); break;
    }
    return {};
  }

  MYSQL* m_;
  bool utc_;
  bool broken_ = false;
  bool retry_safe_ = false;
  std::vector<ParamBuf> params_;
};

// Shared by all connections of the process, so threads opening their first connections together
// initialise the library once.
std::once_flag g_library_once;

}  // namespace

// Sets all options before connecting, since they take effect in real_connect. Until MySQLConn
// takes over m at the end, every failing path has to close it.
Result<std::unique_ptr<Conn>> OpenMySQLConn(const MySQLDsn& dsn) {
  if (auto lib = LoadMySql(); !lib) return Fail(lib.error());
  // Comes after the load, because my() needs the loaded library, and before init, which would
  // otherwise initialise the library itself without protection between threads.
  std::call_once(g_library_once, [] { my().server_init(0, nullptr, nullptr); });
  MYSQL* m = my().init(nullptr);
  if (!m) return Fail("mysql_init: out of memory");
  unsigned ct = Seconds(dsn.connect_timeout()), rt = Seconds(dsn.read_timeout()), wt = Seconds(dsn.write_timeout());
  my().optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  my().optionsv(m, MYSQL_OPT_READ_TIMEOUT, &rt);
  my().optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &wt);
  my_bool off = 0;
  // A silent reconnect would lose the open transaction and the session settings while the caller
  // carried on as if nothing had happened. A lost connection has to show up as an error instead.
  my().optionsv(m, MYSQL_OPT_RECONNECT, &off);
  unsigned local_infile = 0;
  // Keeps LOAD DATA LOCAL from reading files on the client's machine.
  my().optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  std::string charset = dsn.charset();
  my().optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // The handshake names a charset only; a collation is set by a statement on every (re)connect.
  // Both names are identifiers: anything else is refused rather than put into the statement.
  std::string init;
  if (std::string coll = dsn.collation(); !coll.empty()) {
    auto plain = [](const std::string& s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    };
    // The charset is checked only when a collation is given, because only then does it become part
    // of a statement.
    if (!plain(coll) || !plain(charset)) {
      my().close(m);
      return Fail("invalid charset or collation");
    }
    init = "SET NAMES " + charset + " COLLATE " + coll;
    my().optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
  }
  if (unsigned long packet = dsn.max_allowed_packet(); packet > 0) {
    my().optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  // Named explicitly, because the client may otherwise choose a socket by itself when the host is
  // "localhost".
  unsigned protocol = dsn.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  my().optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  std::string tls = dsn.tls();
  if (tls == "true" || tls == "skip-verify") {
    // Both values insist on an encrypted connection; "true" also has the server's certificate
    // verified, while "skip-verify" does not.
    my_bool on = 1, verify = tls == "true" ? 1 : 0;
    my().optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    my().optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  std::string host = dsn.net == "tcp" ? dsn.host() : "localhost";
  const char* sock = dsn.net == "unix" ? dsn.address.c_str() : nullptr;
  // A null name connects without choosing a database, as needed for creating one.
  const char* db = dsn.database.empty() ? nullptr : dsn.database.c_str();
  // CLIENT_FOUND_ROWS makes an UPDATE count the rows it matched. Without it, setting a column to
  // the value it already has would report 0 and look as if the row were missing.
  if (!my().real_connect(m, host.c_str(), dsn.user.c_str(), dsn.password.c_str(), db, dsn.port(), sock,
                          CLIENT_FOUND_ROWS)) {
    // The error text belongs to the handle, so it is copied before the handle is closed.
    auto e = MakeError(my().last_errno(m), my().sqlstate(m), my().error(m));
    my().close(m);
    return Fail(e);
  }
  return std::unique_ptr<Conn>(std::make_unique<MySQLConn>(m, dsn.utc()));
}

}  // namespace corvane::db::detail
