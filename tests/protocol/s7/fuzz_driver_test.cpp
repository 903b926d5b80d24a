// Runs the S7 reply fuzz entry over malformed replies and seeded mutations of good ones, for the
// client's operations and for a connection (the compiler here has no libFuzzer; a clang build
// also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "protocol/s7/fake_plc.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace corvane::protocol::s7;
using namespace corvane::protocol::s7::testing;

namespace {

int Feed(const Bytes& b) { return LLVMFuzzerTestOneInput(b.data(), b.size()); }

// The entry's control bytes: PDU length index (0 240, 1 480, 2 960, 3 18, 4 19, 5 30, 6 1,
// 7 65535) with the reference mended, then 0 for the operations or 1 for a connection.
Bytes Ops(int pdu, const Bytes& reply) {
  Bytes b{static_cast<uint8_t>(pdu | 0x80), 0};
  b.insert(b.end(), reply.begin(), reply.end());
  return b;
}
Bytes Connection(const Bytes& reply, unsigned pdu = 240) {
  Bytes b{0, 1};
  for (const Bytes& part : {ConnectionConfirm(), SetupReply(pdu), reply}) b.insert(b.end(), part.begin(), part.end());
  return b;
}
}  // namespace

TEST(S7Fuzz, MalformedReplies) {
  const std::vector<Bytes> cases = {
      {},
      Ops(0, {}),
      Ops(0, H("03 00")),
      Ops(0, H("03 00 00 16 02 F0 80 32 03 00 00 00 00 00 02 00 FF FF")),        // data length past the end
      Ops(3, ReadReply(1, Bytes(4, 0xAA))),                                        // a PDU too small for any item
      Ops(6, WriteReply(1)),
      Ops(7, ReadReply(1, Bytes(900, 0x11))),
      Ops(1, UserData(H("00 01 12 08 12 83 03 01 00 00 00 00"), Bytes(10, 0))),  // block info cut short
      Ops(1, UserData(H("00 01 12 08 12 84 01 01 00 00 00 00"), H("FF 09 FF FF"))),
      Ops(1, Bytes(2000, 0xFF)),
      Connection(ReadReply(1, Bytes(4, 1)), 0),                                    // granted PDU 0
      Connection(ReadReply(1, Bytes(4, 1)), 1),
      Connection(H("03 00 00 07 02 F0 00") ),                                      // an empty data unit, then nothing
      Connection(H("03 00 FF FF 02 F0 80")),                                       // TPKT past the limit
      Bytes{0, 1, 0x03, 0x00, 0x00, 0x03},                                         // TPKT shorter than its header
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(S7Fuzz, SeededMutations) {
  std::vector<std::string> seeds;
  auto add = [&](const Bytes& b) { seeds.emplace_back(b.begin(), b.end()); };
  add(Ops(0, ReadReply(1, H("01 02 03 04"))));
  add(Ops(1, ReadReply(1, H("0A 0B"), 0x0A)));
  add(Ops(0, WriteReply(1)));
  add(Ops(1, UserData(H("00 01 12 08 12 84 01 01 00 00 00 00"),
                      H("FF 09 00 10 04 24 00 00 00 14 00 01 51 44 FF 08 00 00 00 00 00 00"))));
  add(Ops(1, UserData(H("00 01 12 08 12 87 01 01 00 00 00 00"), H("FF 09 00 0A 00 19 24 03 15 10 30 45 12 36"))));
  add(Ops(1, UserData(H("00 01 12 08 12 84 01 03 00 01 00 00"), H("FF 09 00 0E 02 32 00 04 00 0C 00 01 00 04 00 01 00 02"))));
  add(Ops(1, UserData(H("00 01 12 08 12 83 03 01 00 00 00 00"), Bytes(74, 0))));
  add(Ops(1, UserData(H("00 01 12 08 12 84 01 07 00 01 00 00"), H("FF 09 00 0C 00 1C 00 00 00 04 00 02 41 42 43 44"))));
  add(Connection(ReadReply(1, H("01 02 03 04"))));
  add(Connection(ReadReply(1, H("01 02 03 04")), 480));
  corvane::testing::FuzzSeeds(seeds, 3000, 20261227, [](const std::string& in) {
    ASSERT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  });
}
