// The engines a test binary runs against, and a scratch database per test.
//
// A binary built with CORVANE_TEST_SQLITE runs the SQLite cases (own temporary folder); one built
// with CORVANE_TEST_MYSQL runs the MySQL cases against the server named by CORVANE_MYSQL_ADDR,
// CORVANE_MYSQL_USER and CORVANE_MYSQL_PASSWORD, each test in a database of its own
// (corvane_t_<random>) that is dropped at the end. Without those variables the MySQL cases skip.
#pragma once
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"

// Asserts that a Result holds a value, printing its error otherwise.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& corvane_r_ = (expr);                                           \
    ASSERT_TRUE(corvane_r_) << #expr << ": " << corvane_r_.error().What(); \
  } while (0)
#define EXPECT_OK(expr)                                                   \
  do {                                                                    \
    auto&& corvane_r_ = (expr);                                           \
    EXPECT_TRUE(corvane_r_) << #expr << ": " << corvane_r_.error().What(); \
  } while (0)

namespace corvane::testing {

enum class Engine { SQLite, MySQL };

inline std::vector<Engine> CompiledEngines() {
  std::vector<Engine> e;
#ifdef CORVANE_TEST_SQLITE
  e.push_back(Engine::SQLite);
#endif
#ifdef CORVANE_TEST_MYSQL
  e.push_back(Engine::MySQL);
#endif
  return e;
}

inline void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::SQLite ? "SQLite" : "MySQL"); }

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "MySQL";
}

inline std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

struct MySQLEnv {
  std::string addr, user, password;
  // "user:password@(host:port)/", the form of the MySQL address setting.
  std::string ServerAddress() const { return fmt::format("{}:{}@({})/", user, password, addr); }
};

inline std::optional<MySQLEnv> MySQLFromEnv() {
  const char* a = std::getenv("CORVANE_MYSQL_ADDR");
  const char* u = std::getenv("CORVANE_MYSQL_USER");
  const char* p = std::getenv("CORVANE_MYSQL_PASSWORD");
  if (!a || !*a || !u || !p) return std::nullopt;
  return MySQLEnv{a, u, p};
}

// A database of the test's own: an SQLite folder or a MySQL database, removed at the end.
class Scratch {
 public:
  explicit Scratch(Engine e) : engine_(e) {}
  Scratch(const Scratch&) = delete;
  ~Scratch() { Drop(); }

  // False (with a reason) when the engine is not available here.
  bool Prepare(std::string* why) {
    if (engine_ == Engine::SQLite) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-db-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        *why = "mkdtemp failed";
        return false;
      }
      dir_ = tmpl;
      name_ = "corvane_t";
      return true;
    }
    mysql_ = MySQLFromEnv();
    if (!mysql_) {
      *why = "CORVANE_MYSQL_ADDR, CORVANE_MYSQL_USER, CORVANE_MYSQL_PASSWORD not set";
      return false;
    }
    name_ = "corvane_t_" + RandomHex(6);
    return true;
  }

  Engine engine() const { return engine_; }
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  const std::optional<MySQLEnv>& mysql() const { return mysql_; }
  std::string SQLitePath() const { return (std::filesystem::path(dir_) / (name_ + ".db")).string(); }

  // Opens the database directly (creating the MySQL database first).
  Result<std::shared_ptr<db::Database>> Open(const db::PoolOptions& pool = {}) {
    if (engine_ == Engine::SQLite) return db::Database::OpenSQLite(SQLitePath());
    auto server = Server();
    if (!server) return Fail(server.error());
    if (auto r = (*server)->Exec("CREATE DATABASE IF NOT EXISTS `" + name_ + "` DEFAULT CHARACTER SET utf8 COLLATE utf8_unicode_ci"); !r) return Fail(r.error());
    auto dsn = db::ParseMySQLDsn(mysql_->ServerAddress() + name_ + "?charset=utf8&loc=Local");
    if (!dsn) return Fail(dsn.error());
    return db::Database::OpenMySQL(*dsn, pool);
  }

  // A connection to the MySQL server without a database.
  Result<std::shared_ptr<db::Database>> Server() const {
    auto dsn = db::ParseMySQLDsn(mysql_->ServerAddress());
    if (!dsn) return Fail(dsn.error());
    return db::Database::OpenMySQL(*dsn);
  }

  void Drop() {
    if (engine_ == Engine::SQLite) {
      if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
      }
      return;
    }
    if (mysql_ && !name_.empty()) {
      if (auto s = Server()) (void)(*s)->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    }
  }

 private:
  Engine engine_;
  std::string dir_;
  std::string name_;
  std::optional<MySQLEnv> mysql_;
};

}  // namespace corvane::testing
