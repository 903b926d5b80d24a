// Connections and pools behind the clients (not part of the folder's contract).
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/redis/redis.h"

struct redisReader;

namespace corvane::cache::redis::detail {

using Clock = std::chrono::steady_clock;

struct ConnConfig {
  std::string password;
  int db = 0;
  bool readonly = false;  // cluster: READONLY, so replicas answer reads
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// Bound on the bytes read for the replies of one call.
inline constexpr size_t kMaxReplyBytes = 512u << 20;

// One TCP connection speaking RESP through the hiredis reader; non-blocking socket, every wait
// bounded by a deadline. Used by one task at a time.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects and runs AUTH / SELECT / READONLY as configured.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const ConnConfig& cfg);

  // Sends the commands at once and reads one reply per command. Any failure breaks the connection.
  Result<std::vector<Reply>> Roundtrip(const Command* cmds, size_t n);

  bool Broken() const { return broken_; }
  // True when the failure of the last call showed a connection the server had already closed
  // (reset or end of file before any reply): the call may be repeated on a new connection.
  bool StaleFailure() const { return stale_; }
  const std::string& Addr() const { return addr_; }
  Clock::time_point idle_since;

 private:
  Conn(std::string addr, int fd, const ConnConfig& cfg);
  Result<> Send(const std::string& out);
  Result<Reply> ReadReply(Clock::time_point deadline, size_t& budget);
  Error Broke(std::string_view op, int err);  // marks the connection broken

  std::string addr_;
  int fd_ = -1;
  ConnConfig cfg_;
  redisReader* reader_ = nullptr;
  bool broken_ = false;
  bool stale_ = false;
};

struct PoolConfig {
  int max_active = 100;
  int max_idle = 50;
  std::chrono::milliseconds wait_timeout{10000};
  std::chrono::milliseconds idle_timeout{240000};
};

// The connections to one node.
class NodePool {
 public:
  NodePool(std::string addr, ConnConfig cc, PoolConfig pc);
  ~NodePool();
  const std::string& Addr() const { return addr_; }
  // Runs the commands on one connection. A reused connection that turns out to have been closed
  // by the server (restart) is dropped with the other idle ones and the call repeated once on a
  // new connection.
  Result<std::vector<Reply>> Roundtrip(const Command* cmds, size_t n);
  void CloseIdle();

 private:
  Result<std::unique_ptr<Conn>> Acquire(bool& reused);
  void Release(std::unique_ptr<Conn> c);

  const std::string addr_;
  const ConnConfig cc_;
  const PoolConfig pc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  int open_ = 0;                             // idle + in use + being dialled
};

// "host:port" for an address, brackets around IPv6 hosts.
std::string JoinHostPort(const std::string& host, long long port);
// Splits "host:port" / "[v6]:port"; false when malformed.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// {"MULTI", cmds..., "EXEC"}.
std::vector<Command> WrapTransaction(const Command* cmds, size_t n);
// The command replies of a transaction from the replies of MULTI, the n queued commands and EXEC
// (starting at `first`): a refused command or an aborted EXEC is an error.
Result<std::vector<Reply>> ExecReplies(std::vector<Reply>& replies, size_t first, size_t n);

std::shared_ptr<Client> NewSingleClient(const Options& o);
std::shared_ptr<Client> NewClusterClient(const Options& o, std::vector<std::string> seeds);
ConnConfig MakeConnConfig(const Options& o, bool cluster);
PoolConfig MakePoolConfig(const Options& o);

}  // namespace corvane::cache::redis::detail
