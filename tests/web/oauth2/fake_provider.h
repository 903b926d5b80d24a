// The fake outside provider (fake_provider.py) as a child process, and curl as the client.
#pragma once
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace corvane::testing {

// Runs a shell command and returns its standard output without the final line break.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A text as one shell word.
inline std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class FakeProvider {
 public:
  FakeProvider() : child_("/usr/bin/env", {"python3", CORVANE_FAKE_PROVIDER}, {}) {
    if (!child_.WaitFor([](const std::string& err) { return err.find('\n') != std::string::npos; },
                        std::chrono::seconds(10))) {
      return;
    }
    auto at = child_.err().find("PORT ");
    if (at != std::string::npos) port_ = std::stoi(child_.err().substr(at + 5));
  }
  ~FakeProvider() { child_.Signal(SIGTERM); }
  bool Ok() const { return port_ > 0; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // {"token": requests of the token endpoint, "userinfo": of the user-info endpoint}
  nlohmann::json Stats() const { return nlohmann::json::parse(Shell("curl -s " + Quoted(Url("/stats"))), nullptr, false); }

 private:
  Child child_;
  int port_ = 0;
};

}  // namespace corvane::testing
