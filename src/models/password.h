// bcrypt password hashes (libcrypt) and the verification cache of recently accepted passwords.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::models {

// bcrypt hash ("$2a$", cost 10) of the password's bytes. A password longer than 72 bytes fails
// with "bcrypt: password length exceeds 72 bytes"; one holding a NUL byte is refused too (the
// C interface would cut it there). Failures are logged as "GeneratePassword error".
Result<std::string> GeneratePassword(std::string_view password);

// Whether the password matches the bcrypt hash; false for an empty or unreadable hash.
bool CheckPasswordHash(std::string_view hash, std::string_view password);

// A stored hash that no password matches (for accounts without a usable password).
inline constexpr std::string_view kNoPasswordHash = "*";

// Expiring map from user ID to a keyed digest (HMAC-SHA256 under a key drawn at random when the
// process starts) of the last password accepted for that user; never the password itself.
class VerifyCache {
 public:
  static constexpr std::chrono::minutes kTTL{30};

  static VerifyCache& Instance();

  void Set(const std::string& user_id, std::string_view password);
  // nullopt when there is no live entry for the user; else whether the password matches it.
  std::optional<bool> Check(const std::string& user_id, std::string_view password);
  void Erase(const std::string& user_id);
  // Drops expired entries.
  void Purge();
  size_t Size();

  // Test hook: the clock the entries' ages are measured by.
  void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

 private:
  VerifyCache();
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace corvane::models
