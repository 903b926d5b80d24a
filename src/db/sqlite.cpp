// SQLite connections.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "db/conn.h"
#include "util/json.h"

namespace corvane::db::detail {
namespace {

// Lets declared column types be compared without regard to case. The cast to unsigned char is
// needed because std::tolower is undefined for negative values, which a plain char above 127 can
// be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Judges the text that sqlite3_prepare_v2 left after the first statement. After "SELECT 1; ;" the
// rest is " ;" and passes; after "SELECT 1; SELECT 2" the loop stops at the "S" and returns false.
// A trailing SQL comment counts as text too.
bool OnlyBlanks(const char* s) {
  if (s == nullptr) return true;
  for (; *s; ++s) {
    if (std::isspace(static_cast<unsigned char>(*s)) || *s == ';') continue;
    return false;
  }
  return true;
}

// Owns db_ until destruction. Exec and Query both get a statement with its arguments bound from
// Prepare and wrap it in Stmt at once, so it is finalized on every way out. OpenSQLiteConn opens
// the handle without SQLite's own mutex, so two threads must not use one object at the same time.
class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    auto st = Prepare(sql, args);
    if (!st) return Fail(st.error());
    Stmt s(*st);
    for (;;) {
      int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) continue;
      return Fail(Err(rc));
    }
    ExecResult r;
    // Both values are kept per connection, not per statement, so read them before anything else
    // runs on db_.
    r.rows_affected = sqlite3_changes64(db_);
    r.last_insert_id = sqlite3_last_insert_rowid(db_);
    return r;
  }

  // Copies the whole result into memory, so no cursor stays open once the caller has the rows.
  Result<Rows> Query(std::string_view sql, const Args& args) override {
    auto st = Prepare(sql, args);
    if (!st) return Fail(st.error());
    Stmt s(*st);
    const int n = sqlite3_column_count(s.get());
    auto cols = std::make_shared<std::vector<std::string>>();
    std::vector<bool> is_time(n, false);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s.get(), i);
      cols->emplace_back(name ? name : "");
      // SQLite has no storage class for times, so the declared type is the clue. It is null for
      // expressions: a column declared DATETIME can come back as a time, while max() over it stays
      // text. The whole name must match, so DATETIME(6) does not count.
      const char* decl = sqlite3_column_decltype(s.get(), i);
      if (decl) {
        auto d = Lower(decl);
        is_time[i] = d == "datetime" || d == "timestamp" || d == "date";
      }
    }
    std::vector<Row> rows;
    for (;;) {
      int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(Err(rc));
      std::vector<Value> vals;
      vals.reserve(n);
      for (int i = 0; i < n; ++i) vals.push_back(ColumnValue(s.get(), i, is_time[i]));
      rows.emplace_back(cols, std::move(vals));
    }
    return Rows(cols, std::move(rows));
  }

  Result<> Ping() override {
    auto r = Query("SELECT 1", {});
    if (!r) return Fail(r.error());
    return {};
  }

  bool Broken() const override { return false; }

 private:
  // Copying is barred because two owners would finalize the same pointer twice.
  struct Stmt {
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }
    sqlite3_stmt* s_;
  };

  // Call it before any further SQLite call on db_, finalizing included, since the message and
  // extended code describe the latest failure there.
  Error Err(int rc) const {
    std::string msg = sqlite3_errmsg(db_);
    int ext = sqlite3_extended_errcode(db_);
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) return DbError(msg, kErrDuplicate);
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return DbError(msg, kErrBusy);
    return DbError(msg);
  }

  // On success the caller owns the returned raw statement and must finalize it; failures after
  // compilation finalize it here.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, const Args& args) {
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Fail("statement too long");
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) return Fail(Err(rc));
    // SQLite reports success with a null statement when the text is blank or just a comment.
    if (st == nullptr) return Fail("empty statement");
    if (tail && tail < sql.data() + sql.size()) {
      std::string rest(tail, sql.data() + sql.size() - tail);
      if (!OnlyBlanks(rest.c_str())) {
        sqlite3_finalize(st);
        return Fail("more than one statement in one call");
      }
    }
    // This is the highest parameter number, not the number of placeholders: "?1 + ?1" wants one
    // argument, a lone "?3" wants three.
    const int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size())) {
      sqlite3_finalize(st);
      return Failf("sql: expected {} arguments, got {}", want, args.size());
    }
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1, so args[0] goes to index 1.
      if (auto b = Bind(st, static_cast<int>(i + 1), args[i].value); !b) {
        sqlite3_finalize(st);
        return Fail(b.error());
      }
    }
    return st;
  }

  Result<> Bind(sqlite3_stmt* st, int idx, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Kind::Null: rc = sqlite3_bind_null(st, idx); break;
      case Kind::Bool: rc = sqlite3_bind_int64(st, idx, v.AsBool() ? 1 : 0); break;
      case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
        rc = sqlite3_bind_int64(st, idx, v.AsInt());
        break;
      case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64:
        // SQLite integers are signed 64-bit. 9223372036854775807 still fits; one more would turn
        // negative in the cast, so it is refused.
        if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return Failf("sql: uint64 value {} out of range for SQLite", v.AsUint());
        rc = sqlite3_bind_int64(st, idx, static_cast<int64_t>(v.AsUint()));
        break;
      case Kind::Float32: case Kind::Float64: rc = sqlite3_bind_double(st, idx, v.AsDouble()); break;
      case Kind::String: case Kind::Number:
        rc = sqlite3_bind_text64(st, idx, v.AsString().data(), v.AsString().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Kind::Bytes:
        rc = sqlite3_bind_blob64(st, idx, v.AsString().data(), v.AsString().size(), SQLITE_TRANSIENT);
        break;
      case Kind::Time:
        // An unset time is stored as NULL rather than as a text for the zero time.
        if (v.AsTime().IsZero()) {
          rc = sqlite3_bind_null(st, idx);
        } else {
          auto text = FormatDbTime(v.AsTime());
          // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because text is gone
          // before the statement is stepped.
          rc = sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        break;
      case Kind::List: case Kind::Map: {
        auto text = Dump(ToJson(v));
        rc = sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return Fail(Err(rc));
    return {};
  }

  // Goes by the storage class of this value, not of the column, since SQLite lets rows of one
  // column differ.
  static Value ColumnValue(sqlite3_stmt* st, int i, bool is_time) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        // The length is asked for after sqlite3_column_text, so it counts the bytes of the UTF-8
        // form just fetched. Using it keeps embedded zero bytes.
        std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        if (is_time) {
          // Text that does not parse as a time falls through and is returned unchanged as a
          // string.
          if (auto t = ParseDbTime(s)) return Value(*t);
        }
        return Value(std::move(s));
      }
      case SQLITE_BLOB: {
        // A blob of length zero comes back as a null pointer, hence the fallback below.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        return Value::Bytes(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
      default: return Value();
    }
  }

  sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& path, const SQLiteOptions& opts) {
  // The file holds password hashes and channel option passwords: a new one is made 0600 before
  // SQLite opens it (an empty file is an empty database), and SQLite gives its WAL and SHM files
  // the mode of the database file.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    // O_EXCL makes this fail on an existing file, whose mode then stays as it is. The result is
    // not reported, because the SQLite open below gives the error if the path is unusable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when SQLite could not allocate one.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Fail(DbError(fmt::format("unable to open database file {}: {}", path, msg)));
  }
  sqlite3_extended_result_codes(db, 1);
  // From here conn owns db, so the early returns below close it.
  auto conn = std::make_unique<SQLiteConn>(db);
  // busy_timeout first, so the WAL switch itself waits for other processes.
  if (auto r = conn->Exec(fmt::format("PRAGMA busy_timeout = {}", opts.busy_timeout.count()), {}); !r)
    return Fail(r.error());
  if (opts.wal) {
    // WAL mode is stored in the database file and outlasts this connection; with opts.wal off, the
    // file keeps the mode it has.
    auto r = conn->Query("PRAGMA journal_mode = WAL", {});
    if (!r) return Fail(r.error());
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace corvane::db::detail
