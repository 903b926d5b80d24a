// Data-access layer of the configuration store over SQLite3 and MariaDB Connector/C.
//
// Statements are prepared and take bound values only ("?" placeholders on both engines).
// Identifiers are quoted with backticks, which both engines accept; QuoteIdent refuses a name
// holding a backtick. A Database is a pool of connections shared by every task of the process;
// inside Transaction use the Executor given to the callback, never the Database itself.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/dsn.h"
#include "util/error.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::db {

enum class Dialect { SQLite, MySQL };
std::string_view DialectName(Dialect d);  // "sqlite", "mysql"

// Error codes set on database errors (Error::Is).
inline constexpr std::string_view kErrDuplicate = "db.duplicate";  // unique or primary key violated
inline constexpr std::string_view kErrClosed = "db.closed";        // the database was closed
inline constexpr std::string_view kErrBusy = "db.busy";            // SQLite file locked past the busy time-out

// ---- bound values -------------------------------------------------------------------------

// One bound value. Binding rules on both engines: null, bool (0/1), signed and unsigned integers,
// floats, text, JSON-number text (as text), bytes (blob), time (local wall clock, millisecond
// precision; the zero time binds as NULL), lists and maps (their JSON text).
// A secret argument is bound like any other but shown as "***" in statement logs.
struct Arg {
  Value value;
  bool secret = false;

  Arg() = default;
  template <typename T>
    requires std::constructible_from<Value, T&&> && (!std::same_as<std::remove_cvref_t<T>, Arg>)
  Arg(T&& v) : value(std::forward<T>(v)) {}
  template <typename T>
  Arg(const std::optional<T>& v) : value(v ? Value(*v) : Value()) {}
};
using Args = std::vector<Arg>;

inline Arg Secret(Value v) {
  Arg a;
  a.value = std::move(v);
  a.secret = true;
  return a;
}

// ---- rows ---------------------------------------------------------------------------------

// One result row. Values keep the engine's kinds (integers, doubles, text, bytes, time; MySQL
// DECIMAL as number text); time columns read as Time on both engines. The typed readers are
// lenient so that one record mapper serves both engines: a missing column or NULL reads as the
// zero value (or nullopt).
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_.at(i); }
  const std::vector<Value>& values() const { return values_; }
  const std::vector<std::string>& columns() const;
  // Value of the named column (case-insensitive), or nullptr.
  const Value* Find(std::string_view column) const;
  // Value of the named column; a null Value when there is none.
  const Value& operator[](std::string_view column) const;

  std::string Text(std::string_view column) const;  // text, bytes and number text as is; numbers printed
  std::optional<std::string> OptText(std::string_view column) const;
  int64_t Int(std::string_view column) const;
  double Float(std::string_view column) const;
  std::optional<double> OptFloat(std::string_view column) const;
  bool Bool(std::string_view column) const;  // non-zero number, "1", "true"
  Time TimeAt(std::string_view column) const;  // zero time for NULL or unreadable text
  std::optional<Time> OptTime(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<std::string>& columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

struct ExecResult {
  // Rows matched by an UPDATE (also when their values did not change, on both engines), rows
  // inserted or deleted otherwise. A MySQL upsert counts 2 for a row it updated.
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// ---- executing statements -----------------------------------------------------------------

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;
  // One statement; a second statement in the same text is refused.
  virtual Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) = 0;
  virtual Result<Rows> Query(std::string_view sql, const Args& args = {}) = 0;

  // The first row, or nullopt when the query returns none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Args& args = {});
  // The first column of the first row as an integer (0 when there is no row), e.g. counts.
  Result<int64_t> QueryInt(std::string_view sql, const Args& args = {});
};

enum class Isolation { Default, ReadCommitted, RepeatableRead, Serializable };

struct PoolOptions {
  int max_open = 0;   // at most this many open connections; 0 or less: no limit
  int max_idle = 2;   // at most this many idle connections kept; 0 or less: none
  std::chrono::milliseconds max_lifetime{0};  // a connection is retired after this; 0: never
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(30)};  // wait for a free connection
};

struct SQLiteOptions {
  std::chrono::milliseconds busy_timeout{5000};
  bool wal = true;
  // One connection serialises every statement of the process, so writers never meet inside it;
  // other processes are waited for up to busy_timeout.
  int connections = 1;
};

class Database : public Executor {
 public:
  // Opens (creating when missing) an SQLite file; every connection sets journal mode WAL and the
  // busy time-out when it opens. The first connection is opened at once, so a bad path fails here.
  static Result<std::shared_ptr<Database>> OpenSQLite(const std::string& path, const SQLiteOptions& opts = {});
  // Opens a MySQL/MariaDB pool; one connection is made (and pinged) at once. Without a database
  // name in the DSN the connection addresses the server alone.
  static Result<std::shared_ptr<Database>> OpenMySQL(const MySQLDsn& dsn, const PoolOptions& pool = {});

  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const override;
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(std::string_view sql, const Args& args = {}) override;

  // Runs fn inside one transaction on one connection: committed when fn succeeds, rolled back
  // when it fails or throws (the exception goes on to the caller). SQLite begins IMMEDIATE.
  Result<> Transaction(const std::function<Result<>(Executor&)>& fn, Isolation iso = Isolation::Default);

  // Checks that a connection can be had and answers.
  Result<> Ping();
  // Logs every statement with its values (secrets as "***", see RenderSQL), time taken and rows.
  void SetShowSQL(bool on);
  bool ShowSQL() const;
  // Where the database is, without any password ("sqlite:./db/x.db", "mysql:user:****@tcp(h:p)/db").
  std::string Describe() const;
  // Closes idle connections now and busy ones when they are handed back; later calls fail with
  // "sql: database is closed".
  void Close();

  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- building statements --------------------------------------------------------------------

// "`name`"; refuses an empty name, a name holding a backtick or a NUL.
Result<std::string> QuoteIdent(std::string_view name);
// "`t`.`col`" for "t.col": each dot-separated part quoted.
Result<std::string> QuoteQualified(std::string_view name);

// " LIMIT n OFFSET m" for a page (leading blank); limit < 0 means no limit, offset <= 0 none.
std::string LimitClause(Dialect d, int64_t limit, int64_t offset);

// Escapes LIKE wildcards: the escape character doubled, then "_" and "%" each preceded by it
// (unless the escape character is that wildcard itself).
std::string EscapeLike(std::string_view text, char escape = '\\');
// "<column> LIKE ?" with the backslash as the escape character on both engines (MySQL's default;
// SQLite gets " ESCAPE '\'"). column is already quoted.
std::string LikeExpr(Dialect d, std::string_view quoted_column, bool negate = false);

// Multi-row insert; with update_columns (or ignore) an upsert: MySQL "ON DUPLICATE KEY UPDATE"
// (any unique key of the table triggers it), SQLite "ON CONFLICT (conflict_columns) DO UPDATE".
struct InsertSpec {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> conflict_columns;  // the key the upsert meets (SQLite needs it)
  std::vector<std::string> update_columns;    // overwritten from the new row on conflict
  bool ignore_conflicts = false;              // on conflict keep the stored row
};
// The statement text for a batch of `rows` rows.
Result<std::string> InsertSql(Dialect d, const InsertSpec& spec, size_t rows);
// Writes the rows in batches of at most batch_rows rows (0: as many as the engine's placeholder
// limit allows), each batch one statement; stops at the first failing batch (earlier batches
// stay written unless the executor is a transaction). Returns the summed rows_affected.
Result<int64_t> InsertRows(Executor& ex, const InsertSpec& spec, const std::vector<std::vector<Value>>& rows,
                           size_t batch_rows = 0);

// A SELECT read in pages along a unique key of the table, so a table is never held whole in
// memory. Rows come in key order.
struct PagedQuery {
  std::string table;
  std::vector<std::string> columns;  // selected, in this order
  std::vector<std::string> key;      // one or two text columns forming a unique key
  std::string where;                 // optional condition ("?" placeholders), ANDed with the paging
  Args args;                         // values of `where`
  size_t page_rows = 500;
};

// Reads a PagedQuery row by row.
class PagedCursor {
 public:
  PagedCursor(Executor& ex, PagedQuery q) : ex_(ex), q_(std::move(q)) {}
  // The next row, nullopt after the last one, or the database error.
  Result<std::optional<Row>> Next();

 private:
  Result<> Fetch();
  Executor& ex_;
  PagedQuery q_;
  Rows page_;
  size_t pos_ = 0;
  bool started_ = false;
  bool last_page_ = false;
  std::vector<std::string> last_key_;
};

// Renders a statement with its values in place, for logs: "***" for secret arguments and, inside
// bound JSON objects and arrays, for the values of members whose names hold "password",
// "passwd", "secret" or "token" (any case).
std::string RenderSQL(std::string_view sql, const Args& args);

// Reads the time texts SQLite holds: "YYYY-MM-DD HH:MM:SS[.f...][Z|±hh:mm]" ("T" also accepted);
// without an offset the local zone.
std::optional<Time> ParseDbTime(std::string_view text);
// The text SQLite stores for a time: local wall clock with milliseconds and offset,
// "2024-01-16 00:00:00.000+08:00".
std::string FormatDbTime(const Time& t);

}  // namespace corvane::db
