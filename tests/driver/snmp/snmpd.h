// snmpd (net-snmp's agent) on 127.0.0.1 for the tests: one port over UDP and TCP, communities
// "public" (read) and "private", a version 3 user "gwv3" without authentication, a fixed
// sysName, and net-snmp's own system and interface groups. Ready once it answers a GET.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline constexpr const char* kSnmpSysName = "corvane-snmp-peer";

class Snmpd {
 public:
  // Starts on `port` (a free one when 0) and waits until it answers; false otherwise.
  bool Start(int port = 0) {
    if (port == 0) port = FreePort();
    port_ = port;
    const auto d = std::filesystem::path(dir_.Path());
    std::filesystem::create_directories(d / "persist");
    {
      std::ofstream f(d / "snmpd.conf");
      f << "agentAddress udp:127.0.0.1:" << port << ",tcp:127.0.0.1:" << port << "\n"
        << "rocommunity public 127.0.0.1\n"
        << "sysDescr Corvane test SNMP agent\n"
        << "sysName " << kSnmpSysName << "\n"
        << "override .1.3.6.1.4.1.99999.1.1.0 integer 42\n"
        << "createUser gwv3\n"
        << "rouser gwv3 noauth\n";
    }
    proc_ = std::make_unique<ChildProcess>();
    if (!proc_->Start({"/usr/sbin/snmpd", "-f", "-C", "-c", (d / "snmpd.conf").string(), "-Lo", "-m", "",
                       "--persistentDir=" + (d / "persist").string(), "-I", "-smux,mteTrigger,mteTriggerConf"})) {
      return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (Answers()) return true;
      (void)proc_->ReadLine(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() { proc_.reset(); }
  int Port() const { return port_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

 private:
  bool Answers() const {
    std::string cmd = "/usr/bin/snmpget -v2c -c public -r 0 -t 0.3 -m '' 127.0.0.1:" + std::to_string(port_) +
                      " 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  TempDir dir_{"snmpd"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace corvane::testing
