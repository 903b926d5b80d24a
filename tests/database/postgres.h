// A PostgreSQL 15 server of the test's own on 127.0.0.1 (and ::1 where the host has it) and a
// free port: a fresh cluster whose
// superuser "corvane" logs in with a password (scram-sha-256), run as the system user "postgres"
// (the server refuses root). Ready once it accepts a login. Kill ends it at once (as a crash
// would); Start again brings the same cluster back on the same port.
#pragma once
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline constexpr const char* kPgUser = "corvane";
inline constexpr const char* kPgPassword = "corvane-pg-test";
inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";

class Postgres {
 public:
  ~Postgres() { Kill(); }

  // False (the output tells why) when the server cannot be made or started.
  bool Start() {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) {
      out_ = "no system user postgres";
      return false;
    }
    const std::filesystem::path d = dir_.Path();
    const std::vector<std::string> as_postgres{"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                                               "--init-groups", "--"};
    if (!std::filesystem::exists(d / "data" / "PG_VERSION")) {
      std::ofstream(d / "pw") << kPgPassword << "\n";
      for (const auto& p : {d, d / "pw"}) {
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
      }
      ChildProcess init;
      auto argv = as_postgres;
      argv.insert(argv.end(), {std::string(kPgBin) + "initdb", "-D", (d / "data").string(), "-U", kPgUser,
                               "--pwfile=" + (d / "pw").string(), "--auth=scram-sha-256", "-E", "UTF8", "--no-sync",
                               "--locale=C"});
      if (!init.Start(argv)) return false;
      while (init.ReadLine(std::chrono::seconds(60))) {
      }
      out_ = init.Output();
      if (!std::filesystem::exists(d / "data" / "PG_VERSION")) return false;
      port_ = FreePort();
    }
    server_ = std::make_unique<ChildProcess>();
    auto argv = as_postgres;
    argv.insert(argv.end(), {std::string(kPgBin) + "postgres", "-D", (d / "data").string(), "-h", "127.0.0.1,::1", "-p",
                             std::to_string(port_), "-k", d.string(), "-F", "-c", "fsync=off"});
    if (!server_->Start(argv)) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      PGconn* c = PQconnectdb(ConnInfo("postgres").c_str());
      bool ok = PQstatus(c) == CONNECTION_OK;
      PQfinish(c);
      if (ok) return true;
      (void)server_->ReadLine(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Immediate shutdown (SIGQUIT): every connection is cut, nothing is cleaned up.
  void Kill() {
    if (!server_ || server_->Pid() <= 0) return;
    ::kill(server_->Pid(), SIGQUIT);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(server_->Pid(), &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out_ += server_->Output();
    server_->Stop();
    server_.reset();
  }

  int Port() const { return port_; }
  std::string ConnInfo(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kPgUser + " password=" + kPgPassword +
           " dbname=" + db + " connect_timeout=5";
  }
  // Runs statements as the superuser; the error text, or empty on success.
  std::string Exec(const std::string& db, const std::string& sql) const {
    PGconn* c = PQconnectdb(ConnInfo(db).c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }
  std::string Output() const { return out_ + (server_ ? server_->Output() : std::string()); }

 private:
  TempDir dir_{"pg"};
  int port_ = 0;
  std::string out_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace corvane::testing
