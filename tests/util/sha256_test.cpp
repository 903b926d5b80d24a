#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "util/sha256.h"

using namespace corvane;

namespace {

std::string Hex(const util::Sha256Digest& d) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += x[b >> 4];
    s += x[b & 15];
  }
  return s;
}

}  // namespace

// FIPS 180-4 examples: one block, two blocks, a padding that needs a block of its own, a million bytes.
TEST(Sha256, StandardVectors) {
  EXPECT_EQ(Hex(util::Sha256Of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(util::Sha256Of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(util::Sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  util::Sha256 s;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) s.Update(chunk);
  EXPECT_EQ(Hex(s.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 4231: a short key, a key shorter than the block, and a key longer than the block.
TEST(Sha256, HmacStandardVectors) {
  EXPECT_EQ(Hex(util::HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(util::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(util::HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Every length around the block and padding edges, fed whole and in uneven pieces, matches
// OpenSSL (the session tokens and stored password digests must not change).
TEST(Sha256, MatchesOpenSslOnEveryEdgeLength) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; ++n) {
    std::string data(n, '\0'), key(n % 150, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (auto& c : key) c = static_cast<char>(rng());
    unsigned char want[32];
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &len, EVP_sha256(), nullptr), 1);
    util::Sha256 pieces;
    for (size_t at = 0; at < n;) {
      const size_t step = std::min<size_t>(n - at, 1 + rng() % 70);
      pieces.Update(data.data() + at, step);
      at += step;
    }
    EXPECT_EQ(pieces.Final(), util::Sha256Of(data)) << n;
    EXPECT_TRUE(util::ConstantTimeEqual(util::Sha256Of(data).data(), want, 32)) << n;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), want, &len);
    EXPECT_TRUE(util::ConstantTimeEqual(util::HmacSha256(key, data).data(), want, 32)) << n;
  }
}

TEST(Sha256, ConstantTimeEqualAndWipe) {
  const char a[] = "secret-1", b[] = "secret-2";
  EXPECT_TRUE(util::ConstantTimeEqual(a, a, sizeof a));
  EXPECT_FALSE(util::ConstantTimeEqual(a, b, sizeof a));
  EXPECT_TRUE(util::ConstantTimeEqual(a, b, 0));
  char w[8] = "abcdefg";
  util::Wipe(w, sizeof w);
  for (char c : w) EXPECT_EQ(c, 0);
}
