/*
 * Brings the configuration database up and down. Start opens MySQL or SQLite, publishes the handle
 * through models::SetDB, runs Init on it and then starts an hourly cache-purging thread; Stop
 * undoes this in reverse. The stores called by Init fetch that published handle themselves, so it
 * must be set before Init runs.
 */
#include "service/store.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "db/db.h"
#include "db/schema.h"
#include "log/log.h"
#include "models/models.h"
#include "models/password.h"
#include "models/user.h"
#include "service/mqtt_states_store.h"
#include "service/products_store.h"
#include "service/users_store.h"
#include "service/version_records_store.h"

namespace corvane::service {

namespace {

std::mutex g_mu;  // guards g_janitor
// Joinable while the purge thread is owned here; StartJanitor uses that to avoid starting a second
// one.
std::jthread g_janitor;

log::Log Logger() { return log::Module("models"); }

// Purges expired verification-cache entries every hour until stopped.
void StartJanitor() {
  std::lock_guard lk(g_mu);
  if (g_janitor.joinable()) return;
  g_janitor = std::jthread([](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      // The predicate is always false, so a spurious wake-up does not end the wait: only the hour
      // or a stop request does. Passing the stop token lets StopJanitor return without waiting out
      // the hour.
      cv.wait_for(lk, st, std::chrono::hours(1), [] { return false; });
      if (st.stop_requested()) break;
      models::VerifyCache::Instance().Purge();
    }
  });
}

void StopJanitor() {
  std::jthread t;
  {
    std::lock_guard lk(g_mu);
    // Moved out under the lock, so that the join happens after the lock is released. The global is
    // then empty and a later Start can launch a new thread.
    t = std::move(g_janitor);
  }
  // t's destructor requests stop and joins.
}

// Connects twice: first without a database name, to create the database if it is missing, then to
// that database with the configured pool.
Result<std::shared_ptr<db::Database>> OpenMySQL(const StartOptions& o) {
  if (o.DataBaseName.find('`') != std::string::npos)
    return Failf("database name {:?} holds a backtick", o.DataBaseName);
  auto server_dsn = db::ParseMySQLDsn(o.MySQLAddress);
  if (!server_dsn) return Fail(server_dsn.error());
  {
    db::PoolOptions one;
    one.max_open = 1;
    one.max_idle = 1;
    auto server = db::Database::OpenMySQL(*server_dsn, one);
    if (!server) return Fail(server.error());
    auto name = db::QuoteIdent(o.DataBaseName);
    if (!name) return Fail(name.error());
    auto r = (*server)->Exec("CREATE DATABASE IF NOT EXISTS " + *name +
                             " /*!40100 DEFAULT CHARACTER SET utf8 COLLATE utf8_unicode_ci */");
    (*server)->Close();
    if (!r) return Fail(r.error());
  }
  // Plain concatenation, which is why the address must end in "/": "u:p@(host:3306)/" and "iot"
  // give "u:p@(host:3306)/iot".
  auto dsn = db::ParseMySQLDsn(o.MySQLAddress + o.DataBaseName);
  if (!dsn) return Wrap("open database error", dsn.error());
  // try_emplace only fills gaps, so a parameter already present in the DSN keeps its value.
  dsn->params.try_emplace("charset", "utf8");
  dsn->params.try_emplace("parseTime", "True");
  dsn->params.try_emplace("loc", "Local");
  db::PoolOptions pool;
  pool.max_open = o.MaxOpenConns;
  pool.max_idle = o.MaxIdleConns;
  pool.max_lifetime = std::chrono::minutes(o.ConnMaxLifetime);
  auto opened = db::Database::OpenMySQL(*dsn, pool);
  if (!opened) return Wrap("open database error", opened.error());
  // Tests that the server can be reached before the handle is handed out.
  if (auto p = (*opened)->Ping(); !p) return Wrap("open database error", Error("get connection pool", p.error()));
  return opened;
}

// Migrates every model table and adds the username index only when users did not exist before.
Result<> CreateTables(db::Executor& ex) {
  for (const auto& t : models::Tables()) {
    bool fresh = false;
    if (t.name == "users") {
      // Must be asked before Migrate, after which the table exists either way.
      auto has = db::HasTable(ex, t.name);
      if (!has) return Fail(has.error());
      fresh = !*has;
    }
    if (auto r = db::Migrate(ex, t); !r) return Wrap("migrate table " + t.name, r.error());
    if (fresh) {
      auto sql = db::CreateIndexSql(t, models::UsernameIndex());
      if (!sql) return Fail(sql.error());
      if (auto r = ex.Exec(*sql); !r) return Wrap("create index " + models::UsernameIndex().name, r.error());
    }
  }
  return {};
}

// Creates a missing table only; an existing one is left as it is, even if its columns differ.
Result<> EnsureTable(db::Executor& ex, const db::Table& t) {
  auto has = db::HasTable(ex, t.name);
  if (!has) return Fail(has.error());
  if (*has) return {};
  auto sql = db::CreateTableSql(ex.dialect(), t);
  if (!sql) return Fail(sql.error());
  if (auto r = ex.Exec(*sql); !r) return Fail(r.error());
  return {};
}

}  // namespace

// The order matters: version_records must exist before CheckVersion reads it, and the tables must
// be in place before the three stores fill their first rows.
Result<> Init(const StartOptions& o) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  db::Database& d = **h;
  if (auto r = EnsureTable(d, models::VersionRecordsTable()); !r) {
    return Wrap("create table version_records", r.error());
  }
  Logger().Info("Database AutoMigrate");
  auto r = VersionRecordStore{}.CheckVersion(std::string(models::kSchemaVersion), models::SchemaReleaseTime(),
                                             [&](const std::optional<models::VersionRecord>& latest) -> Result<> {
                                               if (latest) return {};  // an existing database keeps its tables
                                               return CreateTables(d);
                                             });
  if (!r) Logger().Fatal("database migrate error: {}", r.error());
  // The product row needs its table also in databases made by releases without it.
  if (auto p = EnsureTable(d, models::ProductsTable()); !p) {
    // Only logged, since ProductStore::Init falls back to the default product when its query
    // fails.
    Logger().WithError(p.error()).Error("create table products error");
  }
  UserStore{}.Init(o.OriginalUsername, o.OriginalPassword);
  MqttStateStore{}.Init();
  ProductStore{}.Init();
  return {};
}

Result<> Start(const StartOptions& o) {
  // Set before Init, which may need the default administrator password for the first user.
  models::SetPasswordSettings(o.DefaultAdminPassword, o.DefaultUserPassword);
  if (!o.DefaultUserPassword)
    Logger().Warn("the password of new users is the built-in default; set DefaultUserPassword");
  std::shared_ptr<db::Database> opened;
  if (o.DatabaseType == "MySQL") {
    auto m = OpenMySQL(o);
    if (!m) return Wrap("database init error", m.error());
    opened = std::move(*m);
  } else if (o.DatabaseType == "SQLite") {
    // With the default options this is ./db/iot-quillmark.db.
    auto path = (std::filesystem::path(o.DataDir) / (o.DataBaseName + ".db")).string();
    auto s = db::Database::OpenSQLite(path);
    if (!s) {
      std::puts("数据库初始化失败");
      std::fflush(stdout);
      Logger().WithError(s.error()).Fatal("init database error");
    }
    opened = std::move(*s);
  } else {
    return Wrap("database init error", Error("database type " + o.DatabaseType + " is not supported"));
  }
  opened->SetShowSQL(o.ShowSQL);
  // The new handle is published first, then the one it replaces is closed, so a repeated Start
  // does not leave the old database open.
  if (auto old = models::SetDB(opened)) old->Close();
  if (auto r = Init(o); !r) {
    // The handle is withdrawn before closing, so later calls do not pick up a closed database.
    models::SetDB(nullptr);
    opened->Close();
    return Wrap("database init error", r.error());
  }
  StartJanitor();
  std::puts("models init finished");
  std::fflush(stdout);
  return {};
}

// The purge thread is joined before the database is closed. Calling this twice is harmless: there
// is then no thread to join and no handle to close.
void Stop() {
  StopJanitor();
  if (auto d = models::SetDB(nullptr)) d->Close();
  models::VerifyCache::Instance().Purge();
}

}  // namespace corvane::service
