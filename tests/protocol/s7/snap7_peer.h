// The node-snap7 S7 server of tests/peers-js (s7_server.js) as a test peer: started on a free
// loopback port, its "WRITE …" and "EVENT …" lines read back, stopped and restarted on the same
// port. The npm packages come from the --peers install step (npm ci in tests/peers-js).
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/ports.h"

namespace corvane::testing {

inline const std::string kPeersJs = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";
inline const std::string kNode = "/usr/bin/node";

// Why the peer cannot run here, or empty.
inline std::string Snap7Missing() {
  if (!std::filesystem::exists(kNode)) return "node is not installed (scripts/install-deps.sh --peers)";
  if (!std::filesystem::exists(kPeersJs + "/node_modules/node-snap7"))
    return "tests/peers-js/node_modules/node-snap7 is missing (scripts/install-deps.sh --peers runs npm ci)";
  return "";
}

class Snap7Server {
 public:
  // pdu 0: the server's own (480).
  explicit Snap7Server(int port = 0, int pdu = 0) : port_(port ? port : ::corvane::testing::FreePort()), pdu_(pdu) {}

  bool Start() {
    if (!proc_.Start({kNode, kPeersJs + "/s7_server.js", "127.0.0.1", std::to_string(port_), std::to_string(pdu_)}))
      return false;
    return proc_.WaitFor("READY", std::chrono::seconds(20)).has_value();
  }
  void Stop() { proc_.Stop(); }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Output() const { return proc_.Output(); }

  // The next output line that begins with prefix, within the time (other lines are passed over).
  std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = proc_.ReadLine(left);
      if (!l) return std::nullopt;
      if (l->rfind(prefix, 0) == 0) return *l;
    }
  }
  // The next output line that holds the text.
  std::optional<std::string> WaitContaining(const std::string& text, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = proc_.ReadLine(left);
      if (!l) return std::nullopt;
      if (l->find(text) != std::string::npos) return *l;
    }
  }
  // The whole area as the server holds it after the next write event of that area ("84" = DB).
  std::optional<std::string> NextWriteData(int area, int db, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    const std::string want = "WRITE area=" + std::to_string(area) + " db=" + std::to_string(db) + " ";
    for (;;) {
      auto l = WaitLine("WRITE", t);
      if (!l) return std::nullopt;
      if (l->rfind(want, 0) != 0) continue;
      auto at = l->find("data=");
      return at == std::string::npos ? std::string() : l->substr(at + 5);
    }
  }

 private:
  int port_, pdu_;
  ChildProcess proc_;
};

}  // namespace corvane::testing
