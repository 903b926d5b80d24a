// The real program for end-to-end tests: its own working folder with config/config.toml, the
// SQLite configuration database and a free HTTP port, only the given environment; ready once it
// logged "Startup complete" and its listener answers.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class Program {
 public:
  // config: the text of config/config.toml; env: variables besides the working folder, the
  // database type and the port (it may replace those too).
  Program(std::string binary, const std::string& config, std::map<std::string, std::string> env = {})
      : binary_(std::move(binary)), env_(std::move(env)), port_(FreePort()), http_(port_) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "config.toml") << config;
  }

  // Sets one more variable of the program's environment (before Start).
  void SetEnv(const std::string& name, std::string value) { env_[name] = std::move(value); }

  // Starts the program and waits until it is ready; false (the output tells why) otherwise.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::map<std::string, std::string> env{
        {"VELMORA_WD", dir_.Path()}, {"DATABASE_TYPE", "SQLite"}, {"HTTP_PORT", std::to_string(port_)}};
    for (auto& [k, v] : env_) env[k] = v;
    child_ = std::make_unique<Child>(binary_, std::vector<std::string>{}, env);
    if (!child_->Started()) return false;
    if (!child_->WaitFor([](const std::string& err) { return err.find("Startup complete") != std::string::npos; },
                         limit)) {
      return false;
    }
    // "Startup complete" can come just before the listener takes connections.
    return EventuallyTrue([&] { return http_.Send("GET", "/api/v1/config", {}, {}, false).status != 0; },
                          std::chrono::seconds(10));
  }

  // Logs in with a JSON body; a successful login's token goes along with every later request.
  Answer Login(const std::string& user, const std::string& password) {
    auto a = http_.Send("POST", "/api/v1/login", nlohmann::json{{"username", user}, {"password", password}}.dump(),
                        "application/json", false);
    auto j = a.json();
    if (a.status == 200 && j.is_object() && j.value("success", false)) http_.token = j["data"]["token"];
    return a;
  }

  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  Http& http() { return http_; }
  // The running program (after Start); its output for failure messages.
  Child& child() { return *child_; }
  std::string Output() const { return child_ ? child_->out() + child_->err() : std::string(); }

 private:
  std::string binary_;
  std::map<std::string, std::string> env_;
  TempDir dir_{"program"};
  int port_;
  Http http_;
  std::unique_ptr<Child> child_;
};

}  // namespace corvane::testing
