/*
 * Hashes bytes with SHA-256 and builds keyed HMACs on top. Update gathers input in the 64-byte
 * buf_ and Block folds each full block into h_. Update may run any number of times, Final once,
 * since it wipes h_. Between calls used_ stays below 64, so Final has room for its padding byte.
 */
#include "util/sha256.h"

#include <string.h>

#include <bit>

namespace corvane::util {
namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Reads big-endian whatever the host's byte order. Each byte is widened before its shift because
// uint8_t would promote to int, where 0x80 << 24 does not fit.
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}, buf_{} {}

void Sha256::Block(const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = Load32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Shifting from h upwards copies each variable before it is overwritten; t1 and t2 already
    // hold what is needed of the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
  Wipe(w, sizeof w);
}

void Sha256::Update(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += n;
  // With 60 bytes waiting and 100 arriving, 4 complete buf_, the next 64 are hashed straight from
  // the input and the last 32 wait in buf_.
  if (used_ > 0) {
    const size_t take = n < 64 - used_ ? n : 64 - used_;
    memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < 64) return;
    Block(buf_);
    used_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) Block(p);
  if (n > 0) {
    memcpy(buf_, p, n);
    used_ = n;
  }
}

Sha256Digest Sha256::Final() {
  const uint64_t bits = length_ * 8;
  buf_[used_++] = 0x80;
  // The block's last eight bytes hold the bit length. A 55-byte message leaves used_ at 56 and
  // fits one block; 56 bytes leave 57, so the length moves to a second block.
  if (used_ > 56) {
    memset(buf_ + used_, 0, 64 - used_);
    Block(buf_);
    used_ = 0;
  }
  memset(buf_ + used_, 0, 56 - used_);
  for (int i = 0; i < 8; ++i) buf_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Block(buf_);
  Sha256Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
  Wipe(buf_, sizeof buf_);
  Wipe(h_, sizeof h_);
  return out;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 s;
  s.Update(data);
  return s.Final();
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  uint8_t k[64] = {};
  // A key above 64 bytes is replaced by its 32-byte digest; in both cases the rest of k stays
  // zero.
  if (key.size() > sizeof k) {
    const Sha256Digest d = Sha256Of(key);
    memcpy(k, d.data(), d.size());
  } else {
    memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Sha256 inner;
  inner.Update(pad, sizeof pad);
  inner.Update(data);
  const Sha256Digest ih = inner.Final();
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Sha256 outer;
  outer.Update(pad, sizeof pad);
  outer.Update(ih.data(), ih.size());
  // The outer hash has already taken in pad, so wiping it before Final does not change the result.
  Wipe(k, sizeof k);
  Wipe(pad, sizeof pad);
  return outer.Final();
}

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  // Collects every difference instead of returning at the first one; volatile keeps the compiler
  // from skipping reads.
  for (size_t i = 0; i < n; ++i) diff |= x[i] ^ y[i];
  return diff == 0;
}

void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace corvane::util
