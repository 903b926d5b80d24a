// The configuration store's start and stop: opening the configuration database, its first-run
// steps on the stores, and closing it.
#pragma once
#include <optional>
#include <string>

#include "util/error.h"

namespace corvane::service {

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

// Opens the database named by the options, sets the handle and runs the first-run steps.
// Errors come back as "database init error: <cause>". A SQLite file that cannot be opened and
// a failed first-run migration end the process (fatal log entries).
Result<> Start(const StartOptions& opts);
// Closes the database and empties the handle; without a handle it does nothing.
void Stop();

// First-run steps on an open handle (what Start does after opening): version check, table
// creation, first administrator, link-state row, product. Exposed for tests.
Result<> Init(const StartOptions& opts);

}  // namespace corvane::service
