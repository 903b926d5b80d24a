/*
 * Shares one database pointer behind a mutex; each caller gets its own shared_ptr copy, which
 * keeps the object alive even if SetDB swaps the handle meanwhile.
 */
#include "models/models.h"

#include <mutex>

namespace corvane::models {

namespace {

std::mutex g_mu;  // guards g_db
std::shared_ptr<db::Database> g_db;

}  // namespace

Time SchemaReleaseTime() { return Time::Local(2024, 1, 16); }

std::shared_ptr<db::Database> DB() {
  std::lock_guard lk(g_mu);
  return g_db;
}

std::shared_ptr<db::Database> SetDB(std::shared_ptr<db::Database> d) {
  std::lock_guard lk(g_mu);
  // d now holds the old handle, so its last release can only happen after the lock is gone.
  std::swap(g_db, d);
  return d;
}

Result<std::shared_ptr<db::Database>> Handle() {
  auto d = DB();
  if (!d) return Fail(Error("database is closed").WithCode(std::string(db::kErrClosed)));
  return d;
}

}  // namespace corvane::models
