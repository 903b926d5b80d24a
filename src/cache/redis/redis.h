// The Redis client of the process: a pooled single-node client or a cluster client (slot map from
// CLUSTER SLOTS, CRC16 key slots, MOVED/ASK redirects). Every call has a deadline: the write
// time-out for sending, the read time-out for the replies, the pool wait time for a free
// connection and the dial time-out for a new one. Broken connections are dropped and redialled,
// so a server that comes back is used again without a restart.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::cache::redis {

// Connection settings. The start-up code fills it from the configuration's Redis table:
// Addr -> addr, Password -> password, DB -> db, MaxIdle -> max_idle, MaxActive -> max_active,
// IdleTimeout / ConnectTimeout / ReadTimeout / WriteTimeout -> the four *_timeout fields (seconds).
struct Options {
  std::string addr = "localhost:6379";  // one address, or several separated by "," (cluster)
  std::string password;
  int db = 0;               // single node only
  int max_idle = 50;        // idle connections kept open per node (never closed for idleness)
  int max_active = 100;     // connections per node; 0 or less: 10 per processor
  int idle_timeout = 0;     // seconds an idle connection beyond max_idle stays open; 0 or less: 240
  int connect_timeout = 0;  // seconds to wait for a free pool connection; 0 or less: 10
  int read_timeout = 0;     // seconds to wait for the replies of one call; 0 or less: 10
  int write_timeout = 0;    // seconds to send one call; 0 or less: 10
  std::chrono::milliseconds dial_timeout{5000};  // TCP connect (the client's own default)
};

// Replaces time-outs of 0 or less by their defaults (240, 10, 10, 10 s), in place.
void ApplyDefaults(Options& o);
// The addresses of Addr, split at "," (blanks around each part removed, empty parts dropped).
std::vector<std::string> SplitAddrs(std::string_view addr);

// A reply as the server sent it.
struct Reply {
  enum class Type : uint8_t { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, Error and String
  long long integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
};

// One command with its arguments, e.g. {"HSET", key, field, value}.
using Command = std::vector<std::string>;

// The error of an absent key or field ("redis: nil").
Error NilError();
bool IsNil(const Error& e);

class Client {
 public:
  virtual ~Client() = default;
  // Runs one command. Transport failures, time-outs and error replies are errors; an absent value
  // is a Reply of type Nil.
  virtual Result<Reply> Do(const Command& cmd) = 0;
  // Sends the commands together (one round trip per node) and returns one reply per command, in
  // order; error replies stay in the list (see FirstError). A transport failure fails the call.
  virtual Result<std::vector<Reply>> Pipeline(const std::vector<Command>& cmds) = 0;
  // Runs the commands between MULTI and EXEC in one round trip and returns the reply of each, in
  // order. A command the server refuses to queue aborts the whole transaction (its error is
  // returned). Redis cannot run one transaction across hash slots, so a cluster client runs one
  // transaction per slot, each on the slot's master; every command needs a key there.
  virtual Result<std::vector<Reply>> Transaction(const std::vector<Command>& cmds) = 0;
  virtual bool IsCluster() const = 0;
  // Closes the idle connections (busy ones are closed when they come back).
  virtual void CloseIdle() = 0;
};

// The first error reply of a pipeline as an error, or success.
Result<> FirstError(const std::vector<Reply>& replies);

// A single-node client for one address or, for two or more addresses, a cluster client (no
// database number; read-only commands go to a random node of the key's shard). Connects lazily.
std::shared_ptr<Client> NewClient(Options opts);

// The CRC16 slot of a key (0..16383), honouring a non-empty "{hash tag}".
uint16_t KeySlot(std::string_view key);

// Sets up the shared client: applies the default time-outs (written back into opts), creates the
// client and sends PING. A failed PING returns its error; start-up then writes it to standard
// error and ends the process with status 1.
Result<> Init(Options& opts);

// The shared client, or nullptr when Init has not run (no Redis table: the realtime cache is then
// kept in memory).
std::shared_ptr<Client> Current();
// Current() is set; without taking its lock.
bool Active();
// Replaces the shared client (nullptr removes it).
void SetCurrent(std::shared_ptr<Client> c);

// The string value of a key; an absent key is NilError.
Result<std::string> GetBytes(std::string_view key);
// One field of a hash; an absent hash or field is NilError.
Result<std::string> GetHash(std::string_view key, std::string_view field);

}  // namespace corvane::cache::redis
