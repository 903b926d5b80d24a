// Compression (checked with gunzip and an independent snappy-framing decoder), CRC-32C, the TLS
// file checks and case-insensitive member names.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "transpond/common/compress.h"
#include "transpond/common/json_members.h"
#include "transpond/common/services.h"
#include "transpond/common/tls.h"

namespace corvane::transpond::common {
namespace {


using nbtest::TempDir;

// Checks the shared helpers of the forwarding code, mostly against something outside them.
// Compressed output is written to a temporary directory and decoded by gunzip or a Python script,
// whose output must equal the input; CRC values are compared with fixed vectors. Repetitive and
// Noise supply the compressible and incompressible inputs. The remaining tests cover loading the
// TLS files, member names and calls to services that were not provided.
std::string Decoder() { return std::string("/usr/bin/python3 ") + TRANSPOND_TEST_DIR + "/snappy_frame_decode.py"; }

// Returns exactly n bytes of similar records. The final resize may cut a record in the middle, so
// the text is good for compression but need not be valid JSON.
std::string Repetitive(size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"deviceID\":\"dev" + std::to_string(s.size() % 97) + "\",\"value\":1.5},";
  s.resize(n);
  return s;
}

// The fixed seed gives the same bytes on each run, so tests that depend on the data being
// incompressible don't vary.
std::string Noise(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(TranspondCrc32c, KnownVectors) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);  // RFC 3720 B.4
  EXPECT_EQ(Crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  // Masking rotates the sum and adds a constant. Zero stays zero when rotated, so this result is
  // the constant itself.
  EXPECT_EQ(MaskCrc(0), 0xA282EAD8u);
}

TEST(TranspondGzip, DecodesWithGunzip) {
  TempDir tmp("gzip");
  // Covers empty input, a short text and one larger than 64 KiB.
  for (size_t n : {size_t{0}, size_t{201}, size_t{70000}}) {
    std::string text = Repetitive(n);
    auto z = Gzip(text);
    ASSERT_TRUE(z) << z.error().What();
    // A gzip member has a header of at least 10 bytes and a trailer of 8, so even empty input
    // gives 18 or more.
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8B);
    nbtest::WriteFile(tmp.path() / "p.gz", *z);
    auto r = nbtest::Shell("gunzip -c '" + (tmp.path() / "p.gz").string() + "'");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, text) << "size " << n;
  }
}

TEST(TranspondSnappyFrame, DecodesWithIndependentDecoder) {
  TempDir tmp("snappy");
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"small", Repetitive(201)},
      {"two chunks", Repetitive(65536 + 1000)},
      {"incompressible", Noise(3000)},  // stored as an uncompressed chunk
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::string framed = SnappyFrame(c.text);
    // A stream opens with a ten-byte identifier: type 0xff, the length 6 in three little-endian
    // bytes, then the name. The explicit 10 keeps the two zero bytes in the string.
    ASSERT_EQ(framed.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10)) << c.name;
    nbtest::WriteFile(tmp.path() / "p.sz", framed);
    auto r = nbtest::Shell(Decoder() + " '" + (tmp.path() / "p.sz").string() + "'");
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_EQ(r.out, c.text) << c.name;
  }
  // The incompressible case takes the uncompressed chunk type; the repetitive one the compressed.
  EXPECT_EQ(SnappyFrame(Noise(3000))[10], '\x01');
  EXPECT_EQ(SnappyFrame(Repetitive(3000))[10], '\x00');
  // A corrupted CRC is refused by the decoder (the check is real).
  std::string framed = SnappyFrame(Repetitive(500));
  // The chunk header takes bytes 10 to 13, so byte 14 is the first of the four CRC bytes. Flipping
  // one bit there leaves the data intact, and only a decoder that compares the sum can notice.
  framed[14] ^= 0x01;
  nbtest::WriteFile(tmp.path() / "bad.sz", framed);
  EXPECT_NE(nbtest::Shell(Decoder() + " '" + (tmp.path() / "bad.sz").string() + "' 2>/dev/null").rc, 0);
}

TEST(TranspondSnappyFrame, ChunksHoldAtMost65536InputBytes) {
  std::string framed = SnappyFrame(Noise(65536 * 2 + 5));
  // Noise stays uncompressed: three chunks of 65536, 65536 and 5 bytes (+4 CRC bytes each).
  size_t pos = 10;
  std::vector<size_t> lens;
  while (pos < framed.size()) {
    // The chunk length is three little-endian bytes and counts the CRC but not the four header
    // bytes. For the last chunk len is 9: 5 is recorded and pos moves on by 13. The casts prevent
    // sign extension of bytes above 0x7F.
    size_t len = static_cast<unsigned char>(framed[pos + 1]) | static_cast<unsigned char>(framed[pos + 2]) << 8 |
                 static_cast<unsigned char>(framed[pos + 3]) << 16;
    lens.push_back(len - 4);
    pos += 4 + len;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{65536, 65536, 5}));
}

// Files are added or corrected one at a time, so each attempt gets past the previous failure and
// reaches the next check. The order is CA file, CA content, then the client certificate with its
// key.
TEST(TranspondTlsFiles, ChecksTheThreeFiles) {
  TempDir tmp("tls");
  auto pki = nbtest::MakePki(tmp.path() / "pki");
  auto base = tmp.path() / "wd";
  std::filesystem::create_directories(base / "mqtt");

  auto r = NewTLSConfig(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("加载CA证书失败: open ", 0), 0u) << r.error().What();

  nbtest::WriteFile(base / "mqtt/ca.crt", "not a certificate\n");
  r = NewTLSConfig(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "添加证书到证书池失败");

  std::filesystem::copy_file(pki.ca_crt, base / "mqtt/ca.crt", std::filesystem::copy_options::overwrite_existing);
  r = NewTLSConfig(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("加载客户端证书失败: ", 0), 0u) << r.error().What();

  std::filesystem::copy_file(pki.client_crt, base / "mqtt/client.crt");
  std::filesystem::copy_file(pki.server_key, base / "mqtt/client.key");  // not the certificate's key
  r = NewTLSConfig(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("加载客户端证书失败: ", 0), 0u) << r.error().What();

  std::filesystem::copy_file(pki.client_key, base / "mqtt/client.key", std::filesystem::copy_options::overwrite_existing);
  r = NewTLSConfig(base);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->ca_file, (base / "mqtt/ca.crt").string());
  EXPECT_EQ(r->cert_file, (base / "mqtt/client.crt").string());
  EXPECT_EQ(r->key_file, (base / "mqtt/client.key").string());
}

TEST(TranspondCanonicalMembers, MatchesNamesWithoutLetterCase) {
  auto j = ParseJson(R"({"ID":"a","DeviceId":"d","deviceID":"exact","other":1,"POINTID":"p"})");
  ASSERT_TRUE(j);
  // "ID" is renamed in its place. Where the exact "deviceID" also exists, it wins and the variant
  // "DeviceId" is dropped; names that aren't listed pass through unchanged.
  auto c = CanonicalMembers(*j, {"id", "deviceID", "pointID"});
  EXPECT_EQ(Dump(c), R"({"id":"a","deviceID":"exact","other":1,"pointID":"p"})");
  // Not an object: unchanged.
  EXPECT_EQ(Dump(CanonicalMembers(OrderedJson::array(), {"id"})), "[]");
}

TEST(TranspondServices, EmptyMembersAnswerHonestly) {
  Services s;
  EXPECT_EQ(CallSetValue(s, "d", "p", "1").error().What(), "not supported");
  EXPECT_EQ(CallBatchSetValue(s, {}).error().What(), "not supported");
  EXPECT_EQ(CallRestart(s, "ch").error().What(), "not supported");
  // A missing history or write service is an error, whereas a missing channel list is a valid
  // empty answer and a missing active time is zero.
  EXPECT_FALSE(CallFetchHistory(s, Time(), Time(), {}, {}));
  EXPECT_TRUE(CallGetLastActiveTime(s).IsZero());
  ASSERT_TRUE(CallListChannels(s));
  EXPECT_TRUE(CallListChannels(s)->empty());
  // A fault inside a service is a failure of the call, not of the caller.
  s.SetValue = [](const std::string&, const std::string&, const std::string&) -> Result<> {
    throw std::runtime_error("boom");
  };
  auto r = CallSetValue(s, "d", "p", "1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace corvane::transpond::common
