// Connectors to external SQL databases, one per kind, each from a channel's DatabaseChannel
// record: MySQL/MariaDB (MariaDB Connector/C, utf8mb4), PostgreSQL (libpq, search_path, 10 s
// connect time-out), SQL Server (unixODBC with the FreeTDS driver), ClickHouse (its HTTP
// interface, FORMAT JSON). Oracle has no client in this build: its connector says so.
//
// A connector only builds the settings: a Handle dials when it is first used, so an unreachable
// server or a refused login shows at the first Ping or Query. A Handle runs queries with "?"
// placeholders and bound values only, and quotes table names in its dialect. It holds at most one
// open connection, dialled again when it was lost; its calls are serialised.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/db.h"
#include "driver/database/options.h"
#include "util/error.h"

namespace corvane::database {

using driver::database::DatabaseChannel;

// Error code (Error::Is) of a ping or statement that ran out of time.
inline constexpr std::string_view kErrTimeout = "database.timeout";

// "host:port", or "[host]:port" for a host holding ":" (an IPv6 literal).
std::string ServerAddress(std::string_view host, uint16_t port);

// libpq's connection URL: postgres://[user[:password]@]address/database with a 10 s connect
// time-out and the search path (Schema, else "public") as a server option; the database escaped
// as one path segment.
std::string PostgresURL(const DatabaseChannel& o);

// The ODBC connection string of the FreeTDS driver: server, port, database, user, password, then
// every Params entry in key order (the SQL Server URL's names, such as "database", "encrypt" or
// "app name", and the driver's own connection attributes; the same attribute replaces the earlier
// setting; other names are dropped); a value holding ";" or a brace goes in braces, so that no
// value can add an attribute.
std::string MsSQLConnString(const DatabaseChannel& o);

// The base URL of ClickHouse's HTTP interface: http://address/, https:// when Params holds
// "enable_tls" = "yes" exactly; the database and the 60 s statement limit as query parameters.
std::string ClickHouseURL(const DatabaseChannel& o);

// True for letters, digits and underscores only (at least one character).
bool PlainIdentifier(std::string_view s);
// A table name: a plain identifier, optionally preceded by a schema name and ".".
bool PlainTableName(std::string_view s);

class Handle {
 public:
  virtual ~Handle() = default;
  // Checks within the deadline that the server answers and takes the login; running out of time
  // fails with kErrTimeout.
  virtual Result<> Ping(std::chrono::milliseconds deadline) = 0;
  // One statement with "?" placeholders; the rows keep their engine's kinds (integers, floats,
  // booleans, text, bytes, time, DECIMAL as number text).
  virtual Result<db::Rows> Query(std::string_view sql, const db::Args& args = {}) = 0;
  // The table name quoted as an identifier (a schema and a name quoted apart); the name must be
  // a PlainTableName.
  virtual std::string QuoteTable(std::string_view table) const = 0;
  virtual void Close() = 0;

  // Polled while a ping or a statement waits on the server (PostgreSQL, ClickHouse); true
  // abandons it. Set before the handle is shared.
  void SetCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

 protected:
  bool Cancelled() const { return cancelled_ && cancelled_(); }

 private:
  std::function<bool()> cancelled_;
};

Result<std::shared_ptr<Handle>> ConnectMySQL(const DatabaseChannel& o);
Result<std::shared_ptr<Handle>> ConnectPG(const DatabaseChannel& o);
Result<std::shared_ptr<Handle>> ConnectMsSQL(const DatabaseChannel& o);
Result<std::shared_ptr<Handle>> ConnectClickHouse(const DatabaseChannel& o);
Result<std::shared_ptr<Handle>> ConnectOracle(const DatabaseChannel& o);

// By the record's Driver ("mysql", "postgres", "mssql", "clickhouse", "oracle", exactly); any
// other kind fails with "unsupported database driver: %s".
Result<std::shared_ptr<Handle>> Connect(const DatabaseChannel& o);

}  // namespace corvane::database
