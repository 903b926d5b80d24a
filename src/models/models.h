// The configuration database handle and the table layouts (the store opens it: service/store.h).
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/schema.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::models {

inline constexpr std::string_view kSchemaVersion = "5.0.0";
Time SchemaReleaseTime();  // 2024-01-16 00:00:00 local

// The configuration database handle: empty before the store starts and after it stops.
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

}  // namespace corvane::models
