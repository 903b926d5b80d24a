// A websocket connection after the upgrade, with blocking calls for the handler's own tasks:
// one task may read while another writes. Deadlines close the connection when they pass, so a
// call never waits longer than its deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::web::http {

// Code of the Read error after the peer's close frame (the close handshake completed).
inline constexpr std::string_view kCodePeerClosed = "ws.peer_closed";

class WebSocket {
 public:
  enum class MessageType : uint8_t { Text, Binary };
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WebSocket() = default;
  // The next data message; control frames are handled inside (pongs reach the pong handler).
  // Fails when the peer closes, the read deadline passes, or a message exceeds the read limit.
  virtual Result<std::string> Read(MessageType* type = nullptr) = 0;
  // Writes one message. Calls of Write, Ping and Close are serialised.
  virtual Result<> Write(std::string_view data, MessageType type = MessageType::Text) = 0;
  virtual Result<> Ping(std::string_view payload = {}) = 0;
  // Sends a close frame (best effort) and closes the connection.
  virtual void Close(uint16_t code = 1000, std::string_view reason = {}) = 0;
  // Largest message accepted by Read (bytes).
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // A zero time point removes the deadline.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Runs (on the connection's I/O task) for every pong received.
  virtual void SetPongHandler(std::function<void(std::string_view)> fn) = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace corvane::web::http
