// Framing of the OpcProxy connection: every message is a 4-byte big-endian length followed by
// that many bytes of a JSON object.
//   call:   {"id": n, "method": "OpcProxy.ReadItem", "params": {...}}
//   reply:  {"id": n, "result": {...}}   or   {"id": n, "error": "call-error text"}
// Ids are chosen by the caller; replies may come back in any order.
// Shared key (optional): the server opens every connection with {"hello": "OpcProxy", "nonce":
// hex}; a client that holds a key first sends the call {"id": 0, "method": "auth", "params":
// {"mac": hex HMAC-SHA256(key, nonce)}}. A server with a key answers every other call of an
// unauthenticated connection with the error "unauthorized" and closes it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "protocol/opcproxy/records.h"
#include "util/json.h"

namespace corvane::protocol::opcproxy {

inline constexpr size_t kMaxFrame = 16u << 20;
inline constexpr std::string_view kAuthMethod = "auth";
inline constexpr std::string_view kUnauthorized = "unauthorized";

std::vector<uint8_t> EncodeFrame(const Json& message);

// Collects bytes and hands out whole messages. A length above kMaxFrame, or a body that is not
// a JSON object, is an error; after an error the reader stays failed (the stream is lost).
class FrameReader {
 public:
  void Feed(std::span<const uint8_t> bytes);
  // The next whole message, none when more bytes are needed, or the error.
  Result<std::optional<Json>> Next();

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  std::optional<Error> failed_;
};

struct Call {
  uint64_t id = 0;
  std::string method;
  Json params;
};
struct Reply {
  uint64_t id = 0;
  bool ok = true;
  Json result;        // when ok
  std::string error;  // call-error text when not ok
};

Json CallMessage(const Call& c);
Json ReplyMessage(const Reply& r);
Result<Call> ParseCall(const Json& j);
Result<Reply> ParseReply(const Json& j);

Json HelloMessage(std::string_view nonce_hex);
// The nonce of a hello message, or an error when it is none.
Result<std::string> ParseHello(const Json& j);
// A fresh random nonce (16 bytes, hex).
std::string NewNonce();
// hex HMAC-SHA256(key, nonce).
std::string Mac(std::string_view key, std::string_view nonce_hex);
// Constant-time comparison of a received MAC with the expected one.
bool MacMatches(std::string_view key, std::string_view nonce_hex, std::string_view mac_hex);

}  // namespace corvane::protocol::opcproxy
