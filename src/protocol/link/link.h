// Framing over net links: how the end of a reply is found (a length field in a header, a length
// expected from the request, a terminator byte), decorators for envelopes that some links put
// around frames (DTU modem heartbeats, the LoRa gateway header), and one exchange (write a request,
// read its reply) under one deadline, with the drain that keeps a late reply from being taken for
// the next answer. Protocol libraries configure these pieces; nothing here knows a protocol.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/link.h"
#include "util/error.h"

namespace corvane::protocol::link {

using net::Bytes;
using net::Deadline;
using net::Duration;

// The reading side of a link during exchanges. Bytes read ahead of the current reply (a
// decorator's look-ahead, a terminator framing's overshoot) are served before the link.
class Input {
 public:
  explicit Input(net::Link& link) : link_(link) {}
  net::Link& Link() const { return link_; }

  // At least min bytes (at most buf.size()): pending bytes first, the link only while fewer than
  // min are in hand.
  Result<size_t> ReadAtLeast(std::span<uint8_t> buf, size_t min, Deadline d);
  // Fills buf exactly.
  Result<> ReadFull(std::span<uint8_t> buf, Deadline d);
  // Puts bytes back in front of the input.
  void Unread(std::span<const uint8_t> bytes);
  size_t Pending() const { return pending_.size(); }
  // Drops the pending bytes (a drain discards them with the late input).
  void Clear() { pending_.clear(); }

  // Starts a reply: with touch, the link's idle timer is re-armed once, after the first read that
  // brings bytes.
  void BeginReply(bool touch) { touch_ = touch; }
  // The last read came from the link and came back short of the room it had, so nothing else was
  // waiting on the link then (false after a read served from pending bytes alone, or a failed one).
  bool LinkEmptied() const { return link_emptied_; }

 private:
  void Got();
  net::Link& link_;
  Bytes pending_;
  bool touch_ = false;
  bool link_emptied_ = false;
};

// How trace lines show frames: "% x" (hex bytes), the bytes as text (ASCII protocols), or as text
// with every byte outside printable ASCII (and the backslash) written \xNN, so bytes from a device
// cannot forge or garble log lines.
enum class TraceStyle : uint8_t { Hex, Text, Printable };

// How one request is written and how the end of its reply is found.
class Framing {
 public:
  explicit Framing(TraceStyle style = TraceStyle::Hex) : style_(style) {}
  virtual ~Framing() = default;
  Framing(const Framing&) = delete;
  Framing& operator=(const Framing&) = delete;

  // Traces "send <request>" and writes the request whole.
  virtual Result<> Write(net::Link& link, std::span<const uint8_t> request, Deadline d);
  // Reads the reply to the request and traces "recv <reply>\n".
  virtual Result<Bytes> Read(Input& in, std::span<const uint8_t> request, Deadline d) = 0;

  TraceStyle Style() const { return style_; }
  // The frame as the trace shows it.
  std::string Show(std::span<const uint8_t> frame) const;

 protected:
  void TraceReply(net::Link& link, std::span<const uint8_t> reply) const;

 private:
  TraceStyle style_;
};

// A fixed header that announces the length of the rest of the frame (the TCP framings of most
// PLC protocols).
class LengthField final : public Framing {
 public:
  // The number of bytes after the header, or an error when the header announces an impossible
  // length; then whatever is waiting is flushed (one read without waiting) and the error returned.
  using BodyLength = std::function<Result<size_t>(std::span<const uint8_t> header)>;
  // header: bytes of the header; max_frame: header plus body never exceed it.
  LengthField(size_t header, size_t max_frame, BodyLength body);
  Result<Bytes> Read(Input& in, std::span<const uint8_t> request, Deadline d) override;

 private:
  size_t header_, max_frame_;
  BodyLength body_;
};

// A reply without a length field whose length follows from the request and its first bytes
// (binary serial-line framings). The frame's check belongs to the protocol's codec, which judges
// the bytes this framing delimits.
class ExpectedLength final : public Framing {
 public:
  // The length of the whole reply given the request and the bytes read so far; a value not above
  // the bytes in hand means they are the reply.
  using Total = std::function<size_t(std::span<const uint8_t> request, std::span<const uint8_t> head)>;
  // min: bytes read first (whatever has arrived beyond them is taken too, up to max).
  ExpectedLength(size_t min, size_t max, Total total);
  Result<Bytes> Read(Input& in, std::span<const uint8_t> request, Deadline d) override;

 private:
  size_t min_, max_;
  Total total_;
};

// A reply that ends with a terminator byte (ETX or CR of the ASCII serial protocols). Bytes that
// arrived after the terminator stay for the next reply.
class Terminator final : public Framing {
 public:
  // max: a reply longer than this without a terminator is an error.
  Terminator(uint8_t end, size_t max, TraceStyle style = TraceStyle::Text);
  Result<Bytes> Read(Input& in, std::span<const uint8_t> request, Deadline d) override;

 private:
  uint8_t end_;
  size_t max_;
};

// Decorator: a DTU modem may send heartbeats ("####") in front of a reply; whole groups equal to
// the heartbeat are skipped before the inner framing reads the reply.
class DtuHeartbeat final : public Framing {
 public:
  explicit DtuHeartbeat(std::unique_ptr<Framing> inner, std::string heartbeat = "####");
  Result<> Write(net::Link& link, std::span<const uint8_t> request, Deadline d) override;
  Result<Bytes> Read(Input& in, std::span<const uint8_t> request, Deadline d) override;

 private:
  std::unique_ptr<Framing> inner_;
  Bytes heartbeat_;
};

// Decorator: a LoRa gateway takes a 9-byte header before each request (gateway ID from byte 0,
// at most 9 bytes; node ID from byte 4, at most 5 bytes; the request's length, low 8 bits, in
// byte 8) and puts a 27-byte header before each reply whose bytes 25-26 (big-endian) give the
// reply's length. The envelope delimits the inner frame, so the inner framing is used for writing
// only; the reply is the bytes after the header.
class LoraHeader final : public Framing {
 public:
  static constexpr size_t kRequestHeader = 9;
  static constexpr size_t kReplyHeader = 27;

  explicit LoraHeader(std::unique_ptr<Framing> inner);
  // Traces "send <header> <request>" and writes the header, then the request.
  Result<> Write(net::Link& link, std::span<const uint8_t> request, Deadline d) override;
  // Traces "recv <header> <reply>\n".
  Result<Bytes> Read(Input& in, std::span<const uint8_t> request, Deadline d) override;

  void SetGatewayID(Bytes id) { gateway_ = std::move(id); }
  void SetNodeID(Bytes id) { node_ = std::move(id); }
  const Bytes& GatewayID() const { return gateway_; }
  const Bytes& NodeID() const { return node_; }
  // The request header for a request of n bytes.
  Bytes RequestHeader(size_t n) const;

 private:
  std::unique_ptr<Framing> inner_;
  Bytes gateway_, node_;
};

// How a link is kept across exchanges; the links of one protocol differ in these only.
struct Policy {
  // When the idle timer is armed: when the link opens (TCP, DTU), at every exchange when none is
  // armed (RTU over TCP, LoRa), or re-armed at every exchange and armed when none is (serial).
  enum class Idle : uint8_t { ArmOnConnect, ArmOnExchange, TouchOnExchange };
  Idle idle = Idle::ArmOnConnect;
  bool touch_idle_on_reply = true;    // the first bytes of a reply re-arm the idle timer
  bool touch_idle_on_drain = false;   // drained bytes re-arm it too
  bool close_on_write_error = false;  // a failed write drops the connection
  // Drained before a request that follows an exchange which failed after its request went out, so
  // its late reply is discarded, never read as the next answer.
  Duration drain = std::chrono::milliseconds(10);
  // Drained after every reply too (stray bytes behind it); without, bytes that arrived behind a
  // reply stay for the next one. What is already behind the reply is discarded at once (unless the
  // reply's last read came back short: then nothing was, and the window below takes what comes);
  // the rest of the `drain` window is kept by the next use of the link (an exchange waits out what
  // is left of it, then discards whatever came), so a caller is not held for the window while the
  // link idles.
  bool drain_after_reply = true;
  // Before each request, input that is already waiting (bytes behind an earlier reply, anything
  // unsolicited) is discarded without waiting: one request at a time means no answer can be there
  // yet.
  bool discard_stale = false;
  // Above 0: the drain after a failed exchange waits for a late reply until this long after the
  // failure and, once bytes come, reads on until the link has been quiet for `drain` (at most this
  // long again), so a reply that comes after its time-out is discarded, never taken for the next.
  Duration late_window{};
};

// One link with its framing: the exchange every transport of a protocol shares. All operations
// hold the link's lock, an exchange for its whole length, so an idle close never falls inside one.
class Exchanger {
 public:
  Exchanger(std::shared_ptr<net::Link> link, std::unique_ptr<Framing> framing, Policy policy);

  net::Link& Link() const { return *link_; }
  const std::shared_ptr<net::Link>& Shared() const { return link_; }
  Framing& Frames() const { return *framing_; }

  // Opens the link when it is not open (and arms the idle timer when the policy says so).
  Result<> Connect();
  Result<> Close();
  bool IsConnected() const;
  // Discards late input for d (nothing when not connected).
  void Abandon(Duration d);
  // One exchange, all of it before the deadline: open the link, drain when the last exchange left
  // a reply unread, write the request, wait (a line's turnaround), read the reply, drain after it.
  // *sent (when given) tells whether the request was written, so callers can tell a failure to
  // open or write from one of the reply.
  Result<Bytes> Exchange(std::span<const uint8_t> request, Deadline deadline, Duration wait = Duration::zero(),
                         bool* sent = nullptr);
  // The policy's late-reply window (a link whose read time-out changes).
  void SetLateWindow(Duration d);
  // The drain that Exchange starts with when the last exchange left a reply unread, on its own:
  // for callers whose deadline covers only the request and its reply.
  void Settle();

 private:
  void drain(Duration d);
  void settle();
  // The rest of the window after a good reply: waits for late bytes until its end, or only takes
  // what is waiting once it has passed.
  void quiet();
  std::shared_ptr<net::Link> link_;
  std::unique_ptr<Framing> framing_;
  Policy policy_;
  Input input_;
  bool unsettled_ = false;  // under the link's lock
  bool quieting_ = false;        // a good reply's drain window is still owed (under the link's lock)
  net::Deadline quiet_until_{};  // its end
  net::Deadline failed_at_{};  // when the unsettled exchange failed (late-window drain)
};

}  // namespace corvane::protocol::link
