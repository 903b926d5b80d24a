// Engine connections behind Database (internal to corvane_db).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "db/db.h"

namespace corvane::db::detail {

// One connection, used by one task at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(std::string_view sql, const Args& args) = 0;
  virtual Result<Rows> Query(std::string_view sql, const Args& args) = 0;
  virtual Result<> Ping() = 0;
  // True after an error that leaves the connection unusable; the pool then drops it.
  virtual bool Broken() const = 0;
  // True when the last failure happened before the statement reached the server, so the
  // statement may be retried on a fresh connection.
  virtual bool RetrySafe() const { return false; }
};

Result<std::unique_ptr<Conn>> OpenSQLiteConn(const std::string& path, const SQLiteOptions& opts);
Result<std::unique_ptr<Conn>> OpenMySQLConn(const MySQLDsn& dsn);

// Shared value conversions.
struct Civil {
  int year, month, day, hour, minute, second;
  int millis;
};
// Wall clock of t in the local zone (or UTC), truncated to milliseconds.
Civil ToCivil(const Time& t, bool utc);
Time FromCivil(const Civil& c, int32_t micros, bool utc);

// Error with code for constraint violations etc.
Error DbError(std::string message, std::string_view code = {});

}  // namespace corvane::db::detail
