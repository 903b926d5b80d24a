/*
 * Issues login tokens and turns them back into identities, in two ways. JWTStore keeps nothing:
 * the identity travels inside the token and an HMAC over its text proves it was made with the key.
 * RedisTokenStore hands out a random UUID and keeps the identity as JSON under the prefixed token
 * in a KeyValue, which also enforces the lifetime. Both use the same JSON form of the identity, so
 * its writer and reader must change together. MemoryKeyValue is an in-process KeyValue with
 * expiry, guarded by its own mutex.
 */
#include "web/authz/tokenstore/tokenstore.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "log/log.h"
#include "random/random.h"
#include "util/sha256.h"

namespace corvane::web::authz::tokenstore {

namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kB64Url. It has no value for '=', so padded text is refused by Base64UrlDecode.
int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Uses the wall clock because token times are compared as seconds since the Unix epoch; the
// fraction is kept.
double NowUnix() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// A numeric time claim, or an error when present with another type.
Result<std::optional<double>> NumericClaim(const Json& payload, const char* name) {
  // An absent or null claim is no error and yields an empty optional, for which Parse skips the
  // check. A claim of another type fails the whole token instead of being ignored.
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Failf("token has invalid claims: {} is invalid", name);
  double v = it->get<double>();
  if (!std::isfinite(v)) return Failf("token has invalid claims: {} is invalid", name);
  return std::optional<double>(v);
}

}  // namespace

// These key names are the ones UserInfoFromJson looks up, and they also become top-level claims of
// a signed token.
OrderedJson ToJson(const UserInfo& u) {
  OrderedJson j = OrderedJson::object();
  j["Username"] = u.Username;
  j["LastActiveAt"] = u.LastActiveAt.Rfc3339Nano();
  j["External"] = u.External;
  j["Role"] = u.Role;
  return j;
}

Result<UserInfo> UserInfoFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal into UserInfo");
  UserInfo u;
  // Reads one optional text field: a missing or null key leaves out at its default, another type
  // is an error. Keys that are not asked for are ignored, which lets a token payload with "exp"
  // beside the user fields be read directly.
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("json: cannot unmarshal {} into UserInfo.{} of type string", it->type_name(), key);
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text("Username", u.Username); !r) return std::unexpected(r.error());
  if (auto r = text("Role", u.Role); !r) return std::unexpected(r.error());
  if (auto it = j.find("External"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("json: cannot unmarshal into UserInfo.External of type bool");
    u.External = it->get<bool>();
  }
  std::string when;
  if (auto r = text("LastActiveAt", when); !r) return std::unexpected(r.error());
  // A missing or empty time keeps the default LastActiveAt; any other text must parse, or the
  // whole record fails.
  if (!when.empty()) {
    auto t = Time::ParseRfc3339(when);
    if (!t) return Wrap("parsing LastActiveAt", t.error());
    u.LastActiveAt = *t;
  }
  return u;
}

// ---- helpers ----

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Takes three bytes at a time as 24 bits and writes four 6-bit digits: "Man" becomes "TWFu".
  // Writing the test as i + 2 < size avoids the unsigned wrap that size - 2 would have on short
  // input.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    out += kB64Url[v & 63];
  }
  // One left-over byte makes two digits and two bytes make three, without padding: "M" is 0x4D,
  // giving 19 and 16, "TQ".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    if (rest == 2) out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A single left-over digit carries only 6 bits and cannot make a byte, so no encoding has such a
  // length.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = B64Val(text[i]);
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    // Old bits may shift out of the top of acc without harm, as only the newest are read. For
    // "TQ", 19 * 64 + 16 = 1232 holds 12 bits; after one byte is taken 4 remain, and 1232 >> 4 =
    // 77 is 'M'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  const util::Sha256Digest mac = util::HmacSha256(key, data);
  // The result is the raw digest, not hex. It may contain zero bytes, so its length is passed
  // along explicitly.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The byte comparison takes one length for both texts, so unequal sizes have to be settled
  // first.
  if (a.size() != b.size()) return false;
  return util::ConstantTimeEqual(a.data(), b.data(), a.size());
}

// Tokens signed under an earlier key fail the signature check in Parse once a store uses a new
// one.
std::string NewSigningKey() { return random::Alphanumeric(20); }

// ---- JWTStore ----

JWTStore::JWTStore(std::string key, int max_age) : key_(std::move(key)), max_age_(max_age) {}

Result<std::string> JWTStore::GenerateNormalToken(const Claims& c) const {
  if (key_.empty()) return Fail("token signing key is empty");
  OrderedJson header = OrderedJson::object();
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  OrderedJson payload = OrderedJson::object();
  payload["exp"] = c.exp;
  const OrderedJson user = ToJson(c.user);
  for (const auto& [k, v] : user.items()) payload[k] = v;
  // The signature covers the encoded text exactly as sent, so Parse can verify it without
  // rebuilding the JSON. The replace handler substitutes invalid UTF-8 in a user field, where the
  // default handler would throw.
  std::string signing = Base64UrlEncode(header.dump()) + "." +
                        Base64UrlEncode(payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  return signing + "." + Base64UrlEncode(HmacSha256(key_, signing));
}

Result<std::string> JWTStore::GenerateToken(const UserInfo& u) {
  Claims c;
  c.exp = static_cast<int64_t>(std::floor(NowUnix())) + kJWTLifetimeSeconds;
  c.user = u;
  return GenerateNormalToken(c);
}

// Checks run from cheap to meaningful: length, shape, algorithm, signature, and only then the
// payload, so no claim is read before the signature has matched. The caller supplies the time, in
// Unix seconds, which lets expiry be checked against any chosen moment.
Result<Claims> JWTStore::Parse(std::string_view token, double now) const {
  if (key_.empty()) return Fail("token signing key is empty");
  if (token.size() > 16384) return Fail("token is malformed: too long");
  size_t d1 = token.find('.');
  // Exactly two dots are required. In "aa.bbb.cc" d1 is 2 and d2 is 6, so the payload is the 6 - 2
  // - 1 = 3 characters after the first dot. Without a first dot, d2 takes over npos and the test
  // below fails.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail("token is malformed: token contains an invalid number of segments");
  }
  auto header_text = Base64UrlDecode(token.substr(0, d1));
  if (!header_text) return Wrap("token is malformed: could not base64 decode header", header_text.error());
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  Json header = Json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return Fail("token is malformed: could not JSON decode header");
  auto alg = header.find("alg");
  // Only HS256: "none", other HMAC sizes and public-key algorithms are refused.
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return Fail("token is unverifiable: signing method is not HS256");
  }
  auto sig = Base64UrlDecode(token.substr(d2 + 1));
  if (!sig) return Wrap("token is malformed: could not base64 decode signature", sig.error());
  std::string expected = HmacSha256(key_, token.substr(0, d2));
  if (!ConstantTimeEqual(*sig, expected)) return Fail("token signature is invalid: signature is invalid");
  auto payload_text = Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload_text) return Wrap("token is malformed: could not base64 decode claim", payload_text.error());
  Json payload = Json::parse(*payload_text, nullptr, false);
  if (!payload.is_object()) return Fail("token is malformed: could not JSON decode claim");
  auto exp = NumericClaim(payload, "exp");
  auto iat = NumericClaim(payload, "iat");
  auto nbf = NumericClaim(payload, "nbf");
  // The types of all three claims are checked before any time is compared, so a malformed "nbf" is
  // reported even when the token has also expired.
  if (!exp) return std::unexpected(exp.error());
  if (!iat) return std::unexpected(iat.error());
  if (!nbf) return std::unexpected(nbf.error());
  // The limits are inclusive: a token is still accepted at exactly its "exp", and already at
  // exactly its "iat" or "nbf".
  if (*exp && now > **exp) return Fail("token has invalid claims: token is expired");
  if (*iat && now < **iat) return Fail("token has invalid claims: token used before issued");
  if (*nbf && now < **nbf) return Fail("token has invalid claims: token is not valid yet");
  auto user = UserInfoFromJson(payload);
  if (!user) return Wrap("token is malformed", user.error());
  Claims c;
  // Clamped before the cast because converting a double outside the int64_t range is undefined;
  // 9.0e18 lies just below 2^63. An absent "exp" is reported as 0.
  c.exp = *exp ? static_cast<int64_t>(std::clamp(**exp, -9.0e18, 9.0e18)) : 0;
  c.user = *user;
  return c;
}

// Every failure, from a bad signature to expiry, becomes nullopt; callers that need the reason use
// Parse.
std::optional<UserInfo> JWTStore::Get(std::string_view token) {
  auto c = Parse(token, NowUnix());
  if (!c) return std::nullopt;
  return c->user;
}

// ---- RedisTokenStore ----

RedisTokenStore::RedisTokenStore(std::shared_ptr<KeyValue> kv, int max_age, std::string prefix)
    : kv_(std::move(kv)), max_age_(max_age), prefix_(std::move(prefix)) {}

Result<std::string> RedisTokenStore::GenerateToken(const UserInfo& u) {
  std::string token = random::UUID();
  std::string value = ToJson(u).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  // The token is returned only once its record is stored, so a failed write does not hand out a
  // token that Get could not find.
  if (auto r = kv_->Set(prefix_ + token, value, max_age_); !r) {
    return Wrap("failed to store login token", r.error());
  }
  return token;
}

std::optional<UserInfo> RedisTokenStore::Get(std::string_view token) {
  if (token.empty() || token.size() > 256) return std::nullopt;  // no issued token is longer: no look-up
  auto v = kv_->Get(prefix_ + std::string(token));
  // Two layers are checked: the outer one for a failed look-up, the inner one for a missing key.
  // Both mean no identity to the caller, as does a stored text that does not parse.
  if (!v || !*v) return std::nullopt;
  Json j = Json::parse(**v, nullptr, false);
  auto u = UserInfoFromJson(j);
  if (!u) return std::nullopt;
  return *u;
}

void RedisTokenStore::Remove(std::string_view token) {
  // An empty token would otherwise delete the key that consists of the bare prefix.
  if (token.empty()) return;
  (void)kv_->Delete(prefix_ + std::string(token));
}

// ---- MemoryKeyValue ----

Result<> MemoryKeyValue::Set(const std::string& key, const std::string& value, int ttl_seconds) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  // Expired entries are removed only here; Get hides them but leaves them in the map. The steady
  // clock keeps lifetimes unaffected by changes to the system time.
  std::erase_if(items_, [&](const auto& kv) { return kv.second.expires <= now; });
  // Setting an existing key replaces its value and restarts its lifetime. A ttl of zero or less
  // means no expiry, marked by the largest time point, which TTL recognises.
  items_[key] = Item{value, ttl_seconds > 0 ? now + std::chrono::seconds(ttl_seconds)
                                            : std::chrono::steady_clock::time_point::max()};
  return {};
}

Result<std::optional<std::string>> MemoryKeyValue::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || it->second.expires <= std::chrono::steady_clock::now()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(it->second.value);
}

Result<> MemoryKeyValue::Delete(const std::string& key) {
  std::lock_guard lk(mu_);
  items_.erase(key);
  return {};
}

std::optional<int64_t> MemoryKeyValue::TTL(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // The marker must be tested before the subtraction below, which would otherwise report an
  // enormous remaining time; -1 stands for no expiry.
  if (it->second.expires == std::chrono::steady_clock::time_point::max()) return -1;
  // duration_cast drops the fraction, so one is added: just after a Set with 60 seconds, 59.99 is
  // cut to 59 and reported as 60.
  return std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - std::chrono::steady_clock::now()).count() + 1;
}

}  // namespace corvane::web::authz::tokenstore
