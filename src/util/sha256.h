// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), a constant-time compare and a wipe that the
// compiler keeps. A login needs only these (the session token's signature, the password cache);
// OpenSSL's crypto library, opened for them, stayed mapped for the rest of the process's life
// (3.4 MiB). TLS, OPC UA security and certificates still use OpenSSL.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::util {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest; the object is spent.
  Sha256Digest Final();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t length_ = 0;  // bytes
};

Sha256Digest Sha256Of(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// True when the n bytes are equal, in a time that depends only on n.
bool ConstantTimeEqual(const void* a, const void* b, size_t n);
// Zeroes n bytes in a way the optimiser does not drop (secrets going out of use).
void Wipe(void* p, size_t n);

}  // namespace corvane::util
