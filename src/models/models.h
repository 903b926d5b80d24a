// The configuration database: opening, first-run set-up and the process-wide handle.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/schema.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::models {

// What Start needs from the gateway configuration.
struct StartOptions {
  std::string DatabaseType = "MySQL";        // "MySQL" or "SQLite", compared exactly
  std::string DataBaseName = "iot-quillmark";
  std::string DataDir = "./db";              // folder of the SQLite file
  std::string MySQLAddress;                  // "user:password@(host:port)/", ends in "/"
  int MaxIdleConns = 10;
  int MaxOpenConns = 100;
  int ConnMaxLifetime = 30;                  // minutes
  bool ShowSQL = false;
  // First administrator, created in an empty users table.
  std::string OriginalUsername;
  std::string OriginalPassword;              // empty or "**********": DefaultAdminPassword
  // Password settings; unset means the built-in default ("qwyrt", "907381"), with a warning.
  // An empty value gives a hash that matches no password.
  std::optional<std::string> DefaultAdminPassword;
  std::optional<std::string> DefaultUserPassword;
};

inline constexpr std::string_view kSchemaVersion = "5.0.0";
Time SchemaReleaseTime();  // 2024-01-16 00:00:00 local

// Opens the database named by the options, sets the handle and runs the first-run steps.
// Errors come back as "database init error: <cause>". A SQLite file that cannot be opened and
// a failed first-run migration end the process (fatal log entries).
Result<> Start(const StartOptions& opts);
// Closes the database and empties the handle; without a handle it does nothing.
void Stop();

// The configuration database handle: empty before Start and after Stop.
std::shared_ptr<db::Database> DB();
// Replaces the handle (tests, or a caller that opened the database itself); returns the old one.
std::shared_ptr<db::Database> SetDB(std::shared_ptr<db::Database> db);
// The handle, or the error "database is closed".
Result<std::shared_ptr<db::Database>> Handle();

// Table layouts, as the first run creates them.
std::vector<db::Table> Tables();   // users ... mqtt_states and products, in creation order
db::Table VersionRecordsTable();
db::Table ProductsTable();
// The unique index on users.username, created with a new users table.
db::Index UsernameIndex();

// First-run steps on an open handle (what Start does after opening): version check, table
// creation, first administrator, link-state row, product. Exposed for tests.
Result<> Init(const StartOptions& opts);

}  // namespace corvane::models
