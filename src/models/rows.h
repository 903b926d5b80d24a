// Records read from result rows (internal to corvane_models).
#pragma once
#include "db/db.h"
#include "models/user.h"

namespace corvane::models::detail {

inline constexpr const char* kUserColumns =
    "`id`,`username`,`password`,`name`,`department`,`mobile`,`disabled`,`role`,`created_at`";

User UserFromRow(const db::Row& r);

}  // namespace corvane::models::detail
