// Test helpers around real redis-server processes: addresses from the environment, private
// servers on their own ports, and a plain hiredis connection to look at what the code wrote.
#pragma once
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/process.h"

namespace corvane::testing {

inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A name unique to this process and call, for device IDs and key prefixes.
inline std::string UniqueName(std::string_view tag) {
  static int counter = 0;
  return fmt::format("ct{}_{}_{}", ::getpid(), tag, ++counter);
}

// A direct hiredis connection to one node (no cluster redirects).
class RawRedis {
 public:
  explicit RawRedis(const std::string& addr) {
    auto colon = addr.rfind(':');
    timeval tv{2, 0};
    ctx_ = redisConnectWithTimeout(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)), tv);
    if (ctx_ != nullptr && ctx_->err == 0) redisSetTimeout(ctx_, tv);
  }
  ~RawRedis() {
    if (ctx_ != nullptr) redisFree(ctx_);
  }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;
  bool Ok() const { return ctx_ != nullptr && ctx_->err == 0; }

  struct R {
    int type = 0;  // REDIS_REPLY_*, 0 when the call failed
    std::string str;
    long long integer = 0;
    std::vector<std::string> items;  // string elements of an array
  };
  R Cmd(const std::vector<std::string>& args) {
    R out;
    if (!Ok()) return out;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return out;
    out.type = r->type;
    if (r->str != nullptr) out.str.assign(r->str, r->len);
    out.integer = r->integer;
    for (size_t i = 0; i < r->elements; ++i)
      if (r->element[i]->str != nullptr) out.items.emplace_back(r->element[i]->str, r->element[i]->len);
    freeReplyObject(r);
    return out;
  }

 private:
  redisContext* ctx_ = nullptr;
};

// The master that serves a key's slot, found with CLUSTER SLOTS on any node.
inline std::string MasterOf(const std::vector<std::string>& nodes, unsigned slot) {
  for (const auto& n : nodes) {
    RawRedis r(n);
    if (!r.Ok()) continue;
    auto colon = n.rfind(':');
    std::string host = n.substr(0, colon);
    // CLUSTER SHARDS is newer than some servers; CLUSTER NODES is plain text and everywhere.
    auto lines = r.Cmd({"CLUSTER", "NODES"}).str;
    size_t pos = 0;
    while (pos < lines.size()) {
      size_t end = lines.find('\n', pos);
      if (end == std::string::npos) end = lines.size();
      std::string line = lines.substr(pos, end - pos);
      pos = end + 1;
      if (line.find("master") == std::string::npos) continue;
      std::vector<std::string> f;
      size_t s = 0;
      while (s <= line.size()) {
        size_t e = line.find(' ', s);
        if (e == std::string::npos) e = line.size();
        f.push_back(line.substr(s, e - s));
        s = e + 1;
      }
      if (f.size() < 9) continue;
      std::string addr = f[1].substr(0, f[1].find('@'));
      for (size_t i = 8; i < f.size(); ++i) {
        if (f[i].empty() || f[i][0] == '[') continue;
        auto dash = f[i].find('-');
        unsigned lo = std::stoul(f[i].substr(0, dash));
        unsigned hi = dash == std::string::npos ? lo : std::stoul(f[i].substr(dash + 1));
        if (slot >= lo && slot <= hi) return addr;
      }
    }
  }
  return {};
}

inline bool WaitPing(const std::string& addr, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RawRedis r(addr);
    if (r.Ok() && r.Cmd({"PING"}).str == "PONG") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A redis-server of the test's own on 127.0.0.1:port, without persistence; killed on destruction.
class PrivateRedis {
 public:
  explicit PrivateRedis(int port, std::vector<std::string> extra = {}) : port_(port), extra_(std::move(extra)) {}
  ~PrivateRedis() {
    Kill();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }

  bool Start() {
    dir_ = fmt::format("/tmp/corvane-cache-test-{}-{}", ::getpid(), port_);
    std::string mk = "mkdir -p " + dir_;
    if (std::system(mk.c_str()) != 0) return false;
    std::vector<std::string> args = {"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_),
                                     "--save", "", "--appendonly", "no", "--dir", dir_, "--daemonize", "no",
                                     "--logfile", dir_ + "/redis.log"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = SpawnChild(args, nullptr, 1, 2);
    if (pid_ < 0) return false;
    return WaitPing(Addr(), std::chrono::seconds(10));
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  std::vector<std::string> extra_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
