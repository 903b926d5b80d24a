/*
 * Turns a DatabaseChannel record into a handle for one kind of SQL server. Connect picks the
 * connector by driver name; the connector builds a DSN, URL or connection string from the record
 * and passes it to the handle's constructor or factory. The MySQL handle lives here and opens its
 * database lazily under a mutex, while the other handles come from the detail factories. Name
 * quoting, address formatting and the time-out error are helpers shared between the kinds.
 */
#include "database/database.h"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "database/handles.h"
#include "util/url.h"

namespace corvane::database {

namespace detail {

// Splits at the first dot only: a.b becomes `a`.`b` with backticks. A quote character inside the
// name is not doubled, which is why the name must have passed PlainTableName.
std::string QuoteParts(std::string_view table, char open, char close) {
  std::string out;
  auto part = [&](std::string_view s) {
    out += open;
    out += s;
    out += close;
  };
  auto dot = table.find('.');
  if (dot == std::string_view::npos) {
    part(table);
  } else {
    part(table.substr(0, dot));
    out += '.';
    part(table.substr(dot + 1));
  }
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  // Leading blanks stay.
  return s;
}

Error Timeout(std::string what) {
  Error e(std::move(what));
  e.WithCode(std::string(kErrTimeout));
  return e;
}

}  // namespace detail

namespace {

// MySQL and MariaDB through the data-access layer of the configuration store: a pool of one
// connection, opened at the first use; a connection idle for a while is pinged before reuse and
// a broken one is dialled again.
class MySQLHandle final : public Handle {
 public:
  explicit MySQLHandle(db::MySQLDsn dsn) : dsn_(std::move(dsn)) {}
  // Close may run again here after an explicit call; the second time db_ is empty and nothing
  // happens.
  ~MySQLHandle() override { Close(); }

  Result<> Ping(std::chrono::milliseconds) override {
    auto d = open();
    if (!d) return Fail(d.error());
    return (*d)->Ping();
  }
  Result<db::Rows> Query(std::string_view sql, const db::Args& args) override {
    // d holds its own reference, so the database object outlives a Close from another thread
    // during the query; the lock itself is no longer held.
    auto d = open();
    if (!d) return Fail(d.error());
    return (*d)->Query(sql, args);
  }
  std::string QuoteTable(std::string_view table) const override { return detail::QuoteParts(table, '`', '`'); }
  void Close() override {
    std::lock_guard lk(mu_);
    if (db_) db_->Close();
    // With db_ empty, the next Ping or Query opens a new database, so Close is not final.
    db_.reset();
  }

 private:
  Result<std::shared_ptr<db::Database>> open() {
    std::lock_guard lk(mu_);
    if (db_) return db_;
    db::PoolOptions pool;
    pool.max_open = 1;
    pool.max_idle = 1;
    auto d = db::Database::OpenMySQL(dsn_, pool);
    // A failure is not remembered: db_ stays empty and the next call tries again.
    if (!d) return Fail(d.error());
    db_ = *d;
    return db_;
  }

  db::MySQLDsn dsn_;
  std::mutex mu_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::string ServerAddress(std::string_view host, uint16_t port) {
  // The host must come without brackets, since any colon in it adds a pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string PostgresURL(const DatabaseChannel& o) {
  std::string url = "postgres://";
  if (!o.Username.empty()) {
    url += PercentEncode(o.Username);
    // A password without a user name is left out.
    if (!o.Password.empty()) url += ":" + PercentEncode(o.Password);
    url += "@";
  }
  url += ServerAddress(o.Host, o.Port);
  url += "/" + PercentEncode(o.Database);
  // libpq takes the search path as a server option; blanks and backslashes are escaped so that
  // a schema name stays one option.
  std::string schema;
  for (char c : o.Schema.empty() ? std::string("public") : o.Schema) {
    if (c == ' ' || c == '\\') schema += '\\';
    schema += c;
  }
  url += "?connect_timeout=10&options=" + PercentEncode("-c search_path=" + schema);
  return url;
}

bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  // The cast is needed because isalnum is undefined for negative char values. A leading digit is
  // accepted, so "1a" passes.
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool PlainTableName(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return PlainIdentifier(s);
  // The second part may not hold another dot and neither may be empty, so "a.b.c", "a." and ".b"
  // all fail.
  return PlainIdentifier(s.substr(0, dot)) && PlainIdentifier(s.substr(dot + 1));
}

Result<std::shared_ptr<Handle>> ConnectMySQL(const DatabaseChannel& o) {
  db::MySQLDsn dsn;
  dsn.user = o.Username;
  dsn.password = o.Password;
  dsn.net = "tcp";
  dsn.address = ServerAddress(o.Host, o.Port);
  dsn.database = o.Database;
  // Times are read in the local zone (the DSN's default).
  dsn.params["charset"] = "utf8mb4,utf8";
  dsn.params["collation"] = "utf8mb4_general_ci";
  // 4 MiB, passed as the text "4194304".
  dsn.params["maxAllowedPacket"] = std::to_string(4 << 20);
  // Dialling and the server's greeting within the 5 s of a ping.
  dsn.params["timeout"] = "5s";
  return std::shared_ptr<Handle>(std::make_shared<MySQLHandle>(std::move(dsn)));
}

Result<std::shared_ptr<Handle>> ConnectPG(const DatabaseChannel& o) {
  std::string url = PostgresURL(o);
  // Parsed here without dialling, so that malformed settings fail at connect time and not at the
  // first query.
  auto checked = detail::CheckPostgresURL(url);
  if (!checked) return Failf("failed parsing postgresql config: {}", checked.error().What());
  return detail::NewPostgresHandle(std::move(url));
}

Result<std::shared_ptr<Handle>> ConnectMsSQL(const DatabaseChannel& o) {
  return detail::NewODBCHandle(MsSQLConnString(o));
}

Result<std::shared_ptr<Handle>> ConnectClickHouse(const DatabaseChannel& o) {
  // The login is passed beside the URL and not inside it; the handle sends it with each request.
  return detail::NewClickHouseHandle(ClickHouseURL(o), o.Username, o.Password);
}

// Fails whatever the record holds, and already at Connect, unlike the kinds that show trouble at
// first use.
Result<std::shared_ptr<Handle>> ConnectOracle(const DatabaseChannel&) { return Fail("oracle client not available"); }

Result<std::shared_ptr<Handle>> Connect(const DatabaseChannel& o) {
  // The comparison is case-sensitive: "MySQL" falls through to the unsupported error.
  if (o.Driver == "mssql") return ConnectMsSQL(o);
  if (o.Driver == "mysql") return ConnectMySQL(o);
  if (o.Driver == "oracle") return ConnectOracle(o);
  if (o.Driver == "postgres") return ConnectPG(o);
  if (o.Driver == "clickhouse") return ConnectClickHouse(o);
  return Failf("unsupported database driver: {}", o.Driver);
}

}  // namespace corvane::database
