// The client end of an OpcProxy connection. Calls from several tasks overlap on one connection;
// a reader task hands every reply to the call with its id.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/opcproxy/socket.h"
#include "protocol/opcproxy/wire.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::protocol::opcproxy {

// Error codes of a failed call: the service's call error (the message is its text exactly), the
// connection shut down (every call after the stream ended), a call past its time limit.
inline constexpr std::string_view kCodeCallError = "opcproxy.call";
inline constexpr std::string_view kCodeShutdown = "opcproxy.shutdown";
inline constexpr std::string_view kCodeTimeout = "opcproxy.timeout";
inline constexpr std::string_view kShutdownText = "connection is shut down";

class RpcClient {
 public:
  // Dials, reads the server's hello and, with a key, authenticates (a refusal is the call error
  // "unauthorized"). The whole dial is bounded by `timeout`.
  static Result<std::shared_ptr<RpcClient>> Dial(std::string_view address, std::string_view key,
                                                 std::chrono::milliseconds timeout);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends "OpcProxy.<operation>" style calls (the method is sent as given) and waits for the reply.
  Result<Json> Call(std::string_view method, const Json& params, std::chrono::milliseconds timeout);
  // Ends the connection; calls in flight fail with the shutdown error.
  void Close();
  bool IsShutdown() const;

  explicit RpcClient(std::unique_ptr<Stream> s);

 private:
  struct Pending {
    bool done = false;
    Reply reply;
  };
  void ReadLoop();
  void FailAll();

  std::unique_ptr<Stream> stream_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  uint64_t next_id_ = 1;
  bool shutdown_ = false;
  std::optional<std::string> nonce_;  // the hello's, once read
  std::jthread reader_;
};

}  // namespace corvane::protocol::opcproxy
