// Protocol-free links with deadlines: the byte pipes every protocol library talks through.
// A Link is a TCP client connection, a serial port or a borrowed DTU connection; protocol code
// sees only this header (no Asio), so its codecs can be tested on bytes with a fake Conn.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::net {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Deadline = Clock::time_point;
using Bytes = std::vector<uint8_t>;

inline constexpr Deadline kNoDeadline = Deadline::max();
// Now + d, or kNoDeadline when d <= 0.
Deadline DeadlineAfter(Duration d);

// Receives the trace lines of a link ("send % x", "abandon recv % x\n", ...).
using LineLogger = std::function<void(std::string_view line)>;
// Whether trace lines are wanted right now; lines are only formatted while it says yes.
using TraceGate = std::function<bool()>;

// Error kinds, kept through wrapping (Error::Is): callers sort failures by them.
inline constexpr std::string_view kCodeTimeout = "net.timeout";         // network op past its deadline
inline constexpr std::string_view kCodeNetwork = "net.network";         // any other network failure
inline constexpr std::string_view kCodeSerialTimeout = "serial.timeout";  // serial read got nothing in time
inline constexpr std::string_view kCodeSerial = "serial";               // any other serial failure

Error TimeoutError(std::string text);
Error NetworkError(std::string text);
Error SerialTimeoutError(std::string text);
Error SerialError(std::string text);
// A network error that reports a time-out.
bool IsTimeout(const Error& e);
// Any network error, time-outs included.
bool IsNetworkError(const Error& e);
bool IsSerialTimeout(const Error& e);

// Why a read did not complete, for callers that need no error text (drains, which meet a time-out
// on almost every call).
enum class IoFailure : uint8_t { None, Timeout, Eof, Closed, Other };

// "% x": two lowercase hex digits per byte, blank separated.
std::string HexSpaced(std::span<const uint8_t> bytes);
// "%02X" over a byte sequence: two uppercase hex digits per byte, nothing between.
std::string HexUpper(std::span<const uint8_t> bytes);
// Hex digits (either case) to bytes, two digits per byte, high digit first, appended to out; on a
// bad digit ("encoding/hex: invalid byte: U+%04X '%c'") or an odd length ("encoding/hex: odd
// length hex string") the error is returned and what was decoded before it stays in out.
Result<> DecodeHex(std::string_view hex, Bytes& out);
// Outside bytes for a log line: printable ASCII as it is, every other byte and the backslash as
// \xNN, so a peer's bytes cannot forge or garble lines.
std::string Printable(std::span<const uint8_t> bytes);
std::string Printable(std::string_view text);
// A duration in the short unit form: "0s", "10ms", "1.5s", "1m0s", "3m0s", "1h2m3s".
std::string DurationText(Duration d);

// A connected byte stream (TCP connection or test fake). Reads and writes are serialised by the
// stream; Close may be called from any thread and wakes a read in progress.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte (at most buf.size()), or fails: time-out, EOF, reset, closed.
  virtual Result<size_t> ReadSome(std::span<uint8_t> buf, Deadline d) = 0;
  // ReadSome without the error text: None with *n set, or why nothing was read. The default asks
  // ReadSome and sorts its error.
  virtual IoFailure TryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n);
  // Writes all bytes or fails.
  virtual Result<> Write(std::span<const uint8_t> data, Deadline d) = 0;
  virtual Result<> Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// The source of DTU connections (the gateway's DTU server implements it): modems connect to the
// gateway and register under their DTU ID. Only it owns those connections.
class DTUConnector {
 public:
  virtual ~DTUConnector() = default;
  // Gives up a connection: the server drops and closes it when it is still the one registered.
  virtual void Close(std::string_view id, const std::shared_ptr<Conn>& conn) = 0;
  // The connection registered under the ID, or nullptr.
  virtual std::shared_ptr<Conn> GetConn(std::string_view id) = 0;
};

// One link. All operations take the link's lock; a caller that needs several steps as one
// exchange holds Hold() around them, so the idle close never runs in the middle of an exchange.
// Links are owned through shared_ptr (the idle timer holds a weak reference).
class Link : public std::enable_shared_from_this<Link> {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;
  virtual ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Lock Hold() const { return Lock(mu_); }

  // Opens the link when it is not open.
  Result<> Connect();
  // Stops the idle timer and closes; returns the error of closing, if any.
  Result<> Close();
  bool IsConnected() const;

  Result<> Write(std::span<const uint8_t> data, Deadline d);
  // At least one byte, at most buf.size().
  Result<size_t> ReadSome(std::span<uint8_t> buf, Deadline d);
  // Reads until at least min bytes are in buf (at most buf.size()); *got receives the count
  // read even on failure.
  Result<size_t> ReadAtLeast(std::span<uint8_t> buf, size_t min, Deadline d, size_t* got = nullptr);
  // Fills buf exactly.
  Result<> ReadFull(std::span<uint8_t> buf, Deadline d, size_t* got = nullptr);
  // Discards late input for d: reads 256-byte chunks (tracing "abandon recv % x\n" for each
  // non-empty one) until a short read, a time-out or an error. Nothing when not connected.
  // Returns the number of bytes discarded.
  size_t Abandon(Duration d);
  // Discards input that is late: waits for it until first_by; once bytes come, reads on until
  // none has come for `quiet`, but not past last_by (traced as Abandon). Nothing when not
  // connected. Returns the number of bytes discarded.
  size_t Drain(Deadline first_by, Duration quiet, Deadline last_by);

  // Idle close: when armed, the timer fires IdleTimeout after the last arm or touch and closes
  // the link (tracing "closing connection due to idle timeout: %v").
  void SetIdleTimeout(Duration d);
  Duration IdleTimeout() const;
  void ArmIdle();    // arms when IdleTimeout > 0 and no timer is armed
  void TouchIdle();  // re-arms a timer that is armed
  void StopIdle();   // stops and drops the timer
  bool IdleArmed() const;

  // An empty gate: every line is wanted while a logger is set.
  void SetLogger(LineLogger logger, TraceGate gate = {});
  void Trace(std::string_view line) const;
  bool Tracing() const;

 protected:
  Link();
  virtual Result<> DoConnect() = 0;
  virtual Result<> DoClose() = 0;
  virtual bool DoIsConnected() const = 0;
  virtual Result<size_t> DoReadSome(std::span<uint8_t> buf, Deadline d) = 0;
  // DoReadSome without the error text (Abandon, Drain); the default asks DoReadSome.
  virtual IoFailure DoTryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n);
  virtual Result<> DoWrite(std::span<const uint8_t> data, Deadline d) = 0;
  // Called under the lock when the idle timer fires (the timer is already dropped).
  virtual void OnIdle();
  // Time since the idle timer was last armed or touched.
  Duration IdleElapsed() const;

  mutable std::recursive_mutex mu_;

 private:
  struct Idle;
  void Schedule();
  void Fired(uint64_t generation);
  std::shared_ptr<Idle> idle_;
  LineLogger logger_;
  TraceGate gate_;
};

Error NotConnectedError();

}  // namespace corvane::net
