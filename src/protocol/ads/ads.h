// Beckhoff ADS over AMS/TCP: ADS Read and ADS Write of a byte range addressed by index group and
// index offset, one request at a time on one TCP connection to the controller (or the AMS router
// in front of it). All multi-byte fields are little-endian.
//
// The connection opens on first use and closes after an idle time. Every reply is bounded by the
// request's deadline and a maximum length, and must carry the request's invoke ID: a reply that
// arrives after its request timed out is read and discarded, never taken as the next answer.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/link.h"
#include "util/error.h"

namespace corvane::net {
class TcpLink;
}

namespace corvane::protocol::ads {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::steady_clock::duration;

namespace ams {

// An AMS address: Net ID and port, "%d.%d.%d.%d.%d.%d:%d".
struct Addr {
  std::array<uint8_t, 6> NetID{};
  uint16_t Port = 0;
  std::string String() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// "invalid address: %s", "invalid port: %s" with the whole text.
Result<Addr> ParseAddr(std::string_view text);

}  // namespace ams

inline constexpr uint16_t kCommandRead = 2;
inline constexpr uint16_t kCommandWrite = 3;
inline constexpr size_t kAmsTcpHeader = 6;
inline constexpr size_t kAmsHeader = 32;
// Replies longer than this (AMS header and ADS data) are refused: a read asks for at most a frame.
inline constexpr size_t kMaxAmsLength = kAmsHeader + 8 + 65536;

// Error kinds (Error::Is).
inline constexpr std::string_view kCodeAdsError = "ads.result";    // a non-zero ADS result
inline constexpr std::string_view kCodeMalformed = "ads.malformed";  // a reply too short or too long

struct Option {
  Duration ReadTimeout = std::chrono::seconds(1);     // a whole reply, from the start of the receive
  Duration ConnectTimeout = std::chrono::seconds(3);  // 0: 3 s
  Duration IdleTimeout = std::chrono::seconds(180);   // since the dial or the last reply; 0 or less: never
  net::LineLogger Logger;
  std::string Target;  // the controller's AMS address
  std::string Sender;  // ours
};

class Handler {
 public:
  Handler(std::string tcpAddr, std::shared_ptr<Option> option, ams::Addr target, ams::Addr sender);
  ~Handler();

  // One ADS Read: the data bytes of the reply.
  Result<Bytes> Read(uint32_t group, uint32_t offset, uint32_t length);
  // One ADS Write.
  Result<> Write(uint32_t group, uint32_t offset, std::span<const uint8_t> data);

  Result<> Connect();
  Result<> Close();
  void Abandon(Duration d);
  bool IsConnected();
  const std::shared_ptr<Option>& GetOption() const { return option_; }
  const std::string& TcpAddress() const { return tcpAddr_; }

  // A request message with the next invoke ID (tests see the frames this way too).
  Bytes BuildMessage(uint16_t command, std::span<const uint8_t> adsData);

 private:
  Result<> connect();  // under mu_
  Result<> send(std::span<const uint8_t> msg);
  Result<Bytes> recv(uint32_t invokeID);
  Result<Bytes> exchange(uint16_t command, std::span<const uint8_t> adsData, std::string_view sendFailed);

  std::string tcpAddr_;
  std::shared_ptr<Option> option_;
  ams::Addr target_, sender_;
  std::atomic<uint32_t> nextInvokeID_{0};
  std::mutex mu_;  // the link; one request at a time
  std::shared_ptr<net::TcpLink> link_;
};

// A handler for host:port; nothing is dialled yet. Without an option the defaults are used
// (whose empty Target fails: "parse target address %v error: %w").
Result<std::shared_ptr<Handler>> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option);

}  // namespace corvane::protocol::ads
