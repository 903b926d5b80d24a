/*
 * Checks random identifiers and strings by what must hold for any draw: length, alphabet, fixed
 * positions and no repeats among a few samples. The XID encoder is first pinned on fixed bytes,
 * and the layout test then uses it to work out the leading characters expected for a known time.
 */
#include <set>

#include <gtest/gtest.h>

#include "random/random.h"

namespace corvane::random {
namespace {

// An empty string passes, so the callers check the length separately.
bool AllOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(UUID, Version4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = UUID();
    ASSERT_EQ(u.size(), 32u);
    EXPECT_EQ(u.find('-'), std::string::npos);
    EXPECT_TRUE(AllOf(u, "0123456789abcdef")) << u;
    // Each character holds four bits: index 12 is the high half of byte 6, and index 16 that of
    // byte 8, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(u[12], '4') << u;                                    // version
    EXPECT_NE(std::string_view("89ab").find(u[16]), std::string_view::npos) << u;  // variant
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, HyphenatedForm) {
  const std::string u = UUIDHyphenated();
  ASSERT_EQ(u.size(), 36u);
  // The groups are 8-4-4-4-12, so two hyphens precede the version digit and move it from index 12
  // to 14.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-') << u;
  std::string bare = u;
  std::erase(bare, '-');
  EXPECT_EQ(bare.size(), 32u);
  EXPECT_TRUE(AllOf(bare, "0123456789abcdef")) << u;
  EXPECT_EQ(u[14], '4') << u;
}

TEST(XID, EncodesTheXidFormat) {
  // 1300816219 s, machine 60f486, pid e428, counter 412dc9
  EXPECT_EQ(EncodeXID({0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9}),
            "9m4e2mr0ui3e8a215n4g");
  EXPECT_EQ(EncodeXID({}), "00000000000000000000");
  std::array<uint8_t, 12> ones;
  ones.fill(0xff);
  // 96 bits make 19 groups of five and one bit over. That bit is the top one of the last group, so
  // 10000 = 16, which is 'g'.
  EXPECT_EQ(EncodeXID(ones), "vvvvvvvvvvvvvvvvvvvg");  // the last character carries one bit
}

TEST(XID, LayoutAndOrder) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1'700'000'000)};
  const std::string a = XIDAt(t);
  // Still the same second. The 14 characters compared below hold 70 bits, which end inside the
  // process id, before the counter starts at bit 72.
  const std::string b = XIDAt(t + milliseconds(300));
  const std::string later = XIDAt(t + seconds(1));
  for (const auto& id : {a, b, later, XID()}) {
    ASSERT_EQ(id.size(), 20u);
    EXPECT_TRUE(AllOf(id, "0123456789abcdefghijklmnopqrstuv")) << id;
  }
  // Time in the leading bits: 1700000000 = 0x6553f100.
  EXPECT_EQ(a.substr(0, 6), EncodeXID({0x65, 0x53, 0xf1, 0x00}).substr(0, 6));
  // Same second, machine and process: only the counter differs.
  EXPECT_EQ(a.substr(0, 14), b.substr(0, 14));
  EXPECT_NE(a, b);
  // Text order follows time because the digits and letters of the alphabet rise in ASCII order.
  EXPECT_LT(a, later);
  EXPECT_LT(b, later);
  EXPECT_LT(later, XID());  // now is after 2023
}

TEST(RandString, HexOfNBytes) {
  EXPECT_EQ(RandString(0), "");
  const std::string four = RandString(4);
  EXPECT_EQ(four.size(), 8u);
  EXPECT_TRUE(AllOf(four, "0123456789abcdef")) << four;
  EXPECT_NE(RandString(16), RandString(16));
}

TEST(Alphanumeric, LengthAlphabetAndSpread) {
  EXPECT_EQ(Alphanumeric(0), "");
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_EQ(Alphanumeric(20).size(), 20u);
  // Longer than one 32-byte draw, so the refill path runs; every character of the alphabet turns up.
  const std::string many = Alphanumeric(6200);
  // Each of the 62 characters is expected about 100 times, so one missing by chance is practically
  // impossible.
  ASSERT_EQ(many.size(), 6200u);
  EXPECT_TRUE(AllOf(many, kAlphabet)) << many;
  std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen.size(), kAlphabet.size());
  EXPECT_NE(Alphanumeric(20), Alphanumeric(20));
}

}  // namespace
}  // namespace corvane::random
