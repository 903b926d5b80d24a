/*
 * Turns JSON messages into length-prefixed frames and back, and computes the proof for the
 * shared-key handshake. On the way out, CallMessage, ReplyMessage or HelloMessage builds the
 * object that EncodeFrame serialises. On the way in, received bytes go to FrameReader::Feed, Next
 * is called until it yields none, and a Parse function checks the fields of the object. State
 * lives only in FrameReader; the other functions depend on their arguments alone, apart from the
 * random bytes in NewNonce.
 */
#include "protocol/opcproxy/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace corvane::protocol::opcproxy {

namespace {
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}
}  // namespace

std::vector<uint8_t> EncodeFrame(const Json& message) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on such a
  // string.
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<uint8_t> out(4 + body.size());
  uint32_t n = static_cast<uint32_t>(body.size());
  // High byte first: a body of 300 bytes starts with 00 00 01 2C.
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

void FrameReader::Feed(std::span<const uint8_t> bytes) {
  if (failed_) return;
  // Consumed bytes are dropped here, not in Next. An emptied buffer is simply cleared; otherwise
  // the remainder is moved only after more than 65536 consumed bytes, so small frames don't cause
  // a move each time.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Json>> FrameReader::Next() {
  if (failed_) return std::unexpected(*failed_);
  size_t have = buf_.size() - pos_;
  if (have < 4) return std::optional<Json>{};
  const uint8_t* p = buf_.data() + pos_;
  uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  // Tested before waiting for the body, so an excessive length fails at once instead of making the
  // buffer grow.
  if (n > kMaxFrame) {
    failed_ = Error(fmt::format("frame of {} bytes exceeds the limit of {}", n, kMaxFrame));
    return std::unexpected(*failed_);
  }
  // pos_ still points at the length, so the next call reads it again once more bytes have come.
  if (have - 4 < n) return std::optional<Json>{};
  std::string_view body(reinterpret_cast<const char*>(p + 4), n);
  pos_ += 4 + n;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    failed_ = Error("frame is not a JSON object");
    return std::unexpected(*failed_);
  }
  return std::optional<Json>(std::move(j));
}

Json CallMessage(const Call& c) {
  return {{"id", c.id}, {"method", c.method}, {"params", c.params.is_null() ? Json::object() : c.params}};
}

Json ReplyMessage(const Reply& r) {
  if (r.ok) return {{"id", r.id}, {"result", r.result}};
  return {{"id", r.id}, {"error", r.error}};
}

Result<Call> ParseCall(const Json& j) {
  Call c;
  auto id = j.find("id");
  if (id == j.end() || !id->is_number_unsigned()) return Fail("call without an id");
  c.id = id->get<uint64_t>();
  auto m = j.find("method");
  if (m == j.end() || !m->is_string()) return Fail("call without a method");
  c.method = m->get<std::string>();
  if (auto p = j.find("params"); p != j.end()) c.params = *p;
  return c;
}

Result<Reply> ParseReply(const Json& j) {
  Reply r;
  auto id = j.find("id");
  if (id == j.end() || !id->is_number_unsigned()) return Fail("reply without an id");
  r.id = id->get<uint64_t>();
  // A null "error" counts as no error, and the reply then needs a "result".
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_string()) return Fail("reply error is not a text");
    r.ok = false;
    r.error = e->get<std::string>();
    return r;
  }
  auto res = j.find("result");
  if (res == j.end()) return Fail("reply without a result");
  r.result = *res;
  return r;
}

Json HelloMessage(std::string_view nonce_hex) { return {{"hello", kService}, {"nonce", nonce_hex}}; }

Result<std::string> ParseHello(const Json& j) {
  auto h = j.find("hello");
  auto n = j.find("nonce");
  if (h == j.end() || !h->is_string() || n == j.end() || !n->is_string()) return Fail("not a hello message");
  return n->get<std::string>();
}

std::string NewNonce() {
  uint8_t b[16];
  // A nonce must be unpredictable, so a failed generator throws instead of returning weak bytes.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  return Hex(b);
}

std::string Mac(std::string_view key, std::string_view nonce_hex) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The MAC covers the hex text of the nonce, not the 16 bytes behind it; both ends must do the
  // same.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(nonce_hex.data()),
       nonce_hex.size(), out, &len);
  return Hex(std::span<const uint8_t>(out, len));
}

bool MacMatches(std::string_view key, std::string_view nonce_hex, std::string_view mac_hex) {
  std::string want = Mac(key, nonce_hex);
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths must agree first.
  if (mac_hex.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), mac_hex.data(), want.size()) == 0;
}

}  // namespace corvane::protocol::opcproxy
