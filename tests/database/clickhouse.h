// A ClickHouse server of the test's own (Debian's clickhouse-server) on 127.0.0.1: HTTP and
// native ports free, a user "corvane" with a password, the zone of this process (TZ) as the
// server's zone, since date and time columns are read as local wall clock.
// Statements for the fixtures go through curl, apart from the code under test.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline constexpr const char* kChUser = "corvane";
inline constexpr const char* kChPassword = "corvane-ch-test";

class ClickHouse {
 public:
  // False (the output tells why) when the server cannot be started.
  bool Start() {
    std::string binary;
    for (const char* p : {"/usr/bin/clickhouse-server", "/usr/sbin/clickhouse-server"}) {
      if (std::filesystem::exists(p)) binary = p;
    }
    if (binary.empty()) {
      out_ = "clickhouse-server is not installed";
      return false;
    }
    const std::string d = dir_.Path();
    http_port_ = FreePort();
    const int tcp_port = FreePort();
    std::ofstream(d + "/config.xml") << "<yandex>\n"
        "  <logger><level>warning</level><console>1</console></logger>\n"
        "  <http_port>" << http_port_ << "</http_port>\n"
        "  <tcp_port>" << tcp_port << "</tcp_port>\n"
        "  <listen_host>127.0.0.1</listen_host>\n"
        "  <path>" << d << "/data/</path>\n"
        "  <tmp_path>" << d << "/tmp/</tmp_path>\n"
        "  <user_files_path>" << d << "/user_files/</user_files_path>\n"
        "  <format_schema_path>" << d << "/format_schemas/</format_schema_path>\n"
        "  <users_config>" << d << "/users.xml</users_config>\n"
        "  <default_profile>default</default_profile>\n"
        "  <default_database>default</default_database>\n"
        "  <mark_cache_size>268435456</mark_cache_size>\n"
        << Zone() <<
        "</yandex>\n";
    std::ofstream(d + "/users.xml") << "<yandex>\n"
        "  <profiles><default></default></profiles>\n"
        "  <users><" << kChUser << "><password>" << kChPassword << "</password><networks><ip>::/0</ip></networks>"
        "<profile>default</profile><quota>default</quota></" << kChUser << "></users>\n"
        "  <quotas><default></default></quotas>\n"
        "</yandex>\n";
    server_ = std::make_unique<ChildProcess>();
    if (!server_->Start({binary, "--config-file=" + d + "/config.xml"})) return false;
    bool exited = false;
    const bool up = EventuallyTrue(
        [&] {
          (void)server_->ReadLine(std::chrono::milliseconds(50));
          int status = 0;
          exited = ::waitpid(server_->Pid(), &status, WNOHANG) == server_->Pid();
          return exited || Exec("SELECT 1") == "1\n";
        },
        std::chrono::seconds(60));
    return up && !exited;
  }
  int Port() const { return http_port_; }
  // The server's answer to one statement (its error text on failure).
  std::string Exec(const std::string& sql) const {
    const std::string body = dir_.Path() + "/stmt.sql";
    std::ofstream(body) << sql;
    const std::string cmd = "curl -s -u " + std::string(kChUser) + ":" + kChPassword + " --data-binary @" + body +
                            " http://127.0.0.1:" + std::to_string(http_port_) + "/ 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  std::string Output() const { return out_ + (server_ ? server_->Output() : std::string()); }

 private:
  static std::string Zone() {
    const char* tz = std::getenv("TZ");
    if (!tz || !*tz) return "";
    return std::string("  <timezone>") + (*tz == ':' ? tz + 1 : tz) + "</timezone>\n";
  }

  TempDir dir_{"clickhouse"};
  int http_port_ = 0;
  std::string out_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace corvane::testing
