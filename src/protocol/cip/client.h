// A CIP client for Logix controllers over EtherNet/IP explicit messaging: one TCP connection
// with a registered session, every request an Unconnected Send along the route path (backplane
// port and slot). Many tags are read with Multiple Service Packets of at most about 500 bytes each
// way; a tag larger than one reply continues with Read Tag Fragmented. Writes need the tag's type,
// which the client keeps from every read (and reads once when it has none). A keep-alive NOP goes
// out when the connection was idle for the keep-alive time.
//
// Concurrency: requests from several tasks are ordered by the client's lock, one exchange at a
// time, so a write may come between two exchanges of a multi-tag read. Every exchange has the
// socket time-out as its deadline; replies carry our sender context, and a late reply to an
// exchange that timed out is read and skipped.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/link.h"
#include "protocol/cip/codec.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::net {
class TcpLink;
}

namespace corvane::protocol::cip {

using Duration = std::chrono::steady_clock::duration;

inline constexpr size_t kMaxMessage = 500;   // an unconnected request, Unconnected Send excluded
inline constexpr size_t kMaxReplyData = 480; // reply bytes we plan one packet for

struct Option {
  std::string Host;
  std::string Port = ":44818";  // ":%d"
  std::string Route = "1,0";    // port,link pairs: backplane port 1, slot 0
  Duration Timeout = std::chrono::seconds(10);  // connect and every exchange; 0 or less: 10 s
  bool AutoReconnect = false;   // dial again on a request when the connection is down
  Duration KeepAlive = std::chrono::seconds(15);  // 0: no keep-alive
  net::LineLogger Logger;       // "send % x" / "recv % x" trace lines
  net::TraceGate Gate;          // whether lines are wanted now (empty: always)
};

// One tag of a multi-tag read: count 0 reads a scalar, n reads n elements as a list.
struct TagRead {
  std::string Tag;
  Kind As = Kind::Int32;
  uint16_t Count = 0;
};

class Client {
 public:
  explicit Client(Option option);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials and registers the session (a second call on a connected client does nothing).
  Result<> Connect();
  // Unregisters the session and closes; the keep-alive ends.
  Result<> Disconnect();
  bool IsConnected() const;
  std::string Address() const { return option_.Host + option_.Port; }

  // Reads every tag: the outer error when an exchange failed (network, session, malformed
  // reply); otherwise one result per tag, in order (an unknown tag fails alone).
  Result<std::vector<Result<Value>>> ReadTags(std::span<const TagRead> tags);
  Result<> WriteTag(std::string_view tag, const Value& value);
  // All tags in Multiple Service Packets; the first failing tag's error ("tag %s: %s").
  Result<> WriteTags(std::span<const std::pair<std::string, Value>> values);

  // The type a read reported for the tag.
  std::optional<TagType> CachedType(std::string_view tag) const;
  // The session handle the controller gave (0 when not connected).
  uint32_t Session() const;

 private:
  struct Pending;
  Result<> connect();  // under mu_
  void close();        // under mu_
  Result<Bytes> exchange(std::span<const uint8_t> message);  // takes mu_
  Result<Bytes> exchangeLocked(std::span<const uint8_t> message);
  Result<EncapHeader> receive(uint64_t context, Bytes& data, net::Deadline d);
  Result<> sendEncap(uint16_t command, std::span<const uint8_t> data, uint64_t context, net::Deadline d);
  Result<std::vector<Reply>> runBatch(std::span<const Bytes> requests, Bytes& storage);
  Result<Bytes> readFragments(std::span<const uint8_t> path, uint16_t count, size_t expected, Bytes first);
  Result<std::vector<TagType>> learnTypes(std::span<const std::string> tags);
  void keepAlive(std::stop_token st);
  void cacheType(const std::string& tag, TagType t);

  Option option_;
  Bytes route_;
  Result<> route_ok_;
  mutable std::mutex mu_;  // the connection: one exchange at a time
  std::shared_ptr<net::TcpLink> link_;
  uint32_t session_ = 0;
  uint64_t context_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::atomic<bool> up_{false};
  mutable std::mutex types_mu_;
  std::map<std::string, TagType, std::less<>> types_;
  std::mutex ka_mu_;
  std::condition_variable_any ka_cv_;
  std::jthread keep_alive_;
};

}  // namespace corvane::protocol::cip
