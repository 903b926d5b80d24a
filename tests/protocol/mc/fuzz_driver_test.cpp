// Runs the MC reply fuzz entry over malformed replies and seeded mutations of good ones of every
// frame kind (the compiler here has no libFuzzer; a clang build also gets the fuzzer binary).
#include <gtest/gtest.h>

#include "protocol/mc/mc.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace corvane::protocol::mc;

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The entry's two control bytes: the count, then the ASCII form with the sum mended.
std::string In(uint16_t count, int form, std::string_view reply) {
  return std::string{static_cast<char>(count), static_cast<char>(form | 0x10)} + std::string(reply);
}

// A positive ASCII data reply with its sum (everything after STX through ETX).
std::string AsciiReply(std::string_view header, std::string_view data, bool crlf = false) {
  std::string b = "\x02" + std::string(header) + std::string(data) + "\x03";
  b += SumCheck(std::span(reinterpret_cast<const uint8_t*>(b.data()) + 1, b.size() - 1));
  if (crlf) b += "\r\n";
  return b;
}

}  // namespace

TEST(McFuzz, MalformedReplies) {
  const std::vector<std::string> cases = {
      "",
      In(2, 1, ""),
      In(2, 1, std::string("\xD0\x00\x00\xFF\xFF\x03\x00\x01\x00", 9)),          // 3E data length 1: no end code
      In(2, 1, std::string("\xD0\x00\x00\xFF\xFF\x03\x00\xFF\xFF\x00\x00", 11)),  // 3E length past the reply
      In(3, 1, std::string("\xD0\x00\x00\xFF\xFF\x03\x00\x03\x00\x00\x00\x11", 12)),  // 3 bits in one byte
      In(1, 1, std::string("\x81\x5B", 2)),                                          // 1E abnormal code cut off
      In(63, 1, std::string("\x80\x00\x10", 3)),
      In(2, 3, "\x02" "F90000FF00QNAK"),                                            // 3C QNAK cut off
      In(2, 3, "\x02" "F90000FF00QXYZ"),
      In(2, 2, "\x02" "0"),                                                         // form 2 header cut off
      In(2, 1, "\x15" "F90000FF00"),                                                // NAK without its code
      In(1, 1, AsciiReply("F90000FF00", "12G4")),                                   // not hex
      In(63, 4, std::string(300, '\x02')),
      In(0, 1, std::string(300, '\x03')),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(McFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      In(2, 1, std::string("\xD0\x00\x00\xFF\xFF\x03\x00\x06\x00\x00\x00\x34\x12\x78\x56", 15)),
      In(3, 1, std::string("\xD0\x00\x00\xFF\xFF\x03\x00\x04\x00\x00\x00\x11\x21", 13)),
      In(2, 1, std::string("\xD0\x00\x00\xFF\xFF\x03\x00\x0B\x00\x51\xC0\x00\xFF\xFF\x03\x00\x01\x04\x00\x00", 20)),
      In(1, 1, std::string("\x81\x00\x34\x12", 4)),
      In(4, 1, std::string("\x80\x00\x10\x01", 4)),
      In(1, 1, std::string("\x81\x5B\x10\x00", 4)),
      In(2, 1, AsciiReply("F90000FF00", "1234ABCD")),
      In(3, 1, AsciiReply("F90000FF00", "101")),
      In(2, 1, "\x06" "F90000FF00"),
      In(2, 1, "\x15" "F90000FF007140"),
      In(2, 4, AsciiReply("F90000FF00", "1234ABCD", true)),
      In(1, 2, AsciiReply("00F90000FF00", "0001")),
      In(1, 3, AsciiReply("F90000FF00QACK", "1234")),
      In(1, 3, "\x02" "F90000FF00QNAK7140\x03" "00"),
      In(2, 1, AsciiReply("00FF", "1234ABCD")),                                   // 1C
      In(3, 4, AsciiReply("00FF", "101", true)),
  };
  corvane::testing::FuzzSeeds(seeds, 20000, 20261221, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
