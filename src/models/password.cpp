/*
 * Hashes and checks passwords with bcrypt through libcrypt, and remembers recently accepted ones
 * so that repeat checks can skip the slow hash. The cache keeps its map, clock and random key in
 * one State; a mutex guards the map and the clock, while the key is fixed at construction. Callers
 * ask Check first, run bcrypt when it has no answer, and call Set only after a match.
 */
#include "models/password.h"

#include <crypt.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "log/log.h"
#include "random/random.h"
#include "util/sha256.h"

namespace corvane::models {

namespace {
// Base-2 logarithm of the bcrypt rounds: 10 gives 1024, and each step up doubles the time per
// check.
constexpr int kCost = 10;
// bcrypt uses only the first 72 bytes, so without this limit two longer passwords that share them
// would both match.
constexpr size_t kMaxPasswordBytes = 72;
}  // namespace

Result<std::string> GeneratePassword(std::string_view password) {
  auto fail = [](std::string msg) -> Result<std::string> {
    Error e(std::move(msg));
    log::Module("models").WithError(e).Error("GeneratePassword error");
    return Fail(e);
  };
  if (password.size() > kMaxPasswordBytes) return fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: password holds a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, salt, sizeof salt) == nullptr)
    return fail(std::string("bcrypt: ") + std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  util::Wipe(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') return fail(std::string("bcrypt: ") + std::strerror(errno));
  std::string hash(out);
  util::Wipe(data.get(), sizeof(crypt_data));
  return hash;
}

bool CheckPasswordHash(std::string_view hash, std::string_view password) {
  // The shortest prefix with a cost, "$2a$10$", has 7 characters. This test also turns away
  // kNoPasswordHash before libcrypt is called.
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password), setting(hash);
  // The stored hash doubles as the setting: its cost and salt steer the computation, so a hash
  // made with another cost can still be verified.
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  util::Wipe(pw.data(), pw.size());
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            util::ConstantTimeEqual(out, hash.data(), hash.size());
  util::Wipe(data.get(), sizeof(crypt_data));
  return ok;
}

// ---- verification cache ---------------------------------------------------------------------

struct VerifyCache::State {
  std::mutex mu;
  std::array<unsigned char, 32> key{};
  struct Entry {
    std::array<unsigned char, 32> digest;
    std::chrono::steady_clock::time_point expires;
  };
  std::unordered_map<std::string, Entry> entries;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  std::array<unsigned char, 32> Digest(std::string_view password) const {
    return util::HmacSha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), password);
  }
};

VerifyCache::VerifyCache() : st_(std::make_shared<State>()) {
  random::FillRandom(st_->key.data(), st_->key.size());
}

VerifyCache& VerifyCache::Instance() {
  static VerifyCache c;
  return c;
}

void VerifyCache::Set(const std::string& user_id, std::string_view password) {
  if (user_id.empty()) return;
  // Computed before locking, which works because the key does not change, and keeps the mutex free
  // during the HMAC.
  auto d = st_->Digest(password);
  std::lock_guard lk(st_->mu);
  st_->entries[user_id] = State::Entry{d, st_->now() + kTTL};
}

std::optional<bool> VerifyCache::Check(const std::string& user_id, std::string_view password) {
  if (user_id.empty()) return std::nullopt;
  auto d = st_->Digest(password);
  std::lock_guard lk(st_->mu);
  auto it = st_->entries.find(user_id);
  if (it == st_->entries.end()) return std::nullopt;
  // An entry set at 10:00 counts as expired from 10:30 on; a hit does not extend it.
  if (st_->now() >= it->second.expires) {
    st_->entries.erase(it);
    return std::nullopt;
  }
  return util::ConstantTimeEqual(d.data(), it->second.digest.data(), d.size());
}

// Needed when a password changes: until the entry expires, Check would accept the old password and
// answer false for the new one.
void VerifyCache::Erase(const std::string& user_id) {
  std::lock_guard lk(st_->mu);
  st_->entries.erase(user_id);
}

void VerifyCache::Purge() {
  std::lock_guard lk(st_->mu);
  const auto now = st_->now();
  std::erase_if(st_->entries, [&](const auto& kv) { return now >= kv.second.expires; });
}

size_t VerifyCache::Size() {
  std::lock_guard lk(st_->mu);
  return st_->entries.size();
}

// The clock is called with the mutex held, so it must not call back into the cache.
void VerifyCache::SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lk(st_->mu);
  st_->now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
}

}  // namespace corvane::models
