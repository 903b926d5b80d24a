// FINS frames byte for byte: the header, memory-area addresses, the FINS/TCP envelope and
// handshake, reply decoding, BCD, the area classes and the FINS/TCP error texts.
#include <gtest/gtest.h>

#include "protocol/fins/fins.h"

using namespace corvane;
using namespace corvane::protocol::fins;

TEST(FinsCodec, CommandFrames) {
  Client c({0, 1, 0}, {0, 10, 0}, nullptr);
  const Bytes params{0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
  EXPECT_EQ(c.BuildCommand(7, 0x0101, params),
            (Bytes{0x80, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x07, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01}));
  Header h;
  h.responseRequired = false;
  h.messageType = 1;
  h.dst = {1, 2, 3};
  h.src = {4, 5, 6};
  h.serviceID = 0xFE;
  EXPECT_EQ(encodeHeader(h), (Bytes{0xC1, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 0xFE}));
  EXPECT_EQ(encodeMemoryAddress(0x30, 0x1234, 15), (Bytes{0x30, 0x12, 0x34, 0x0F}));
  EXPECT_EQ(encodeTcpHeader(18), (Bytes{'F', 'I', 'N', 'S', 0, 0, 0, 26, 0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(encodeHandshake(10), (Bytes{'F', 'I', 'N', 'S', 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
}

TEST(FinsCodec, Replies) {
  const Bytes reply{0xC0, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x07, 0x01, 0x01, 0x00, 0x00, 0x12, 0x34};
  auto r = decodeResponse(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.messageType, 1);
  EXPECT_EQ(r->header.serviceID, 7);
  EXPECT_EQ(r->header.src, (FinsAddress{0, 1, 0}));
  EXPECT_EQ(r->header.dst, (FinsAddress{0, 10, 0}));
  EXPECT_EQ(r->commandCode, 0x0101);
  EXPECT_EQ(r->endCode, 0);
  EXPECT_EQ(r->data, (Bytes{0x12, 0x34}));
  auto shortReply = decodeResponse(std::span(reply).first(13));
  ASSERT_FALSE(shortReply);
  EXPECT_TRUE(shortReply.error().Is(kCodeMalformed));
}

TEST(FinsCodec, BcdAreasAndErrorTexts) {
  struct {
    Bytes in;
    std::optional<uint64_t> want;
    std::string error;
  } cases[] = {
      {{}, 0, ""},
      {{0x12, 0x34}, 1234, ""},
      {{0x12, 0x3F}, 123, ""},  // 0xF in the last low nibble ends the number
      {{0x12, 0x3A}, std::nullopt, "Bad digit in BCD decoding: lo = 10"},
      {{0xA2}, std::nullopt, "Bad digit in BCD decoding: hi = 10"},
      {Bytes{0x18, 0x44, 0x67, 0x44, 0x07, 0x37, 0x09, 0x55, 0x16, 0x15}, 18446744073709551615ULL, ""},
      {Bytes{0x18, 0x44, 0x67, 0x44, 0x07, 0x37, 0x09, 0x55, 0x16, 0x16}, std::nullopt, "Overflow occurred in BCD decoding"},
  };
  for (const auto& c : cases) {
    auto v = decodeBCD(c.in);
    if (c.want) {
      ASSERT_TRUE(v) << v.error().What();
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().What(), c.error);
    }
  }

  for (uint8_t a : {0x02, 0x06, 0x07, 0x30, 0x31, 0x32, 0x33}) EXPECT_TRUE(IsBitMemoryArea(a)) << int(a);
  for (uint8_t a : {0x82, 0xB0, 0xB1, 0xB2, 0xB3, 0xA0, 0x89, 0x09, 0xDC, 0x46}) EXPECT_FALSE(IsBitMemoryArea(a)) << int(a);

  EXPECT_EQ(TcpErrorText(0x01), "The header is not ‘FINS’ (ASCII code)");
  EXPECT_EQ(TcpErrorText(0x22), " Attempt to access a protected node from an unspecified IP address");
  EXPECT_EQ(TcpErrorText(0x25), "All the node addresses available for allocation have been used");
  EXPECT_EQ(TcpErrorText(0x40), "tcp error code: 64");
}
