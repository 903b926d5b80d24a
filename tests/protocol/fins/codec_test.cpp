// FINS frames byte for byte: the header, memory-area addresses, the FINS/TCP envelope and
// handshake, reply decoding, BCD, the area classes and the FINS/TCP error texts.
#include <gtest/gtest.h>

#include <ctime>

#include "protocol/fins/fins.h"

using namespace corvane;
using namespace corvane::protocol::fins;

// BuildCommand only assembles bytes, so the client can hold a null transporter here. The first
// address given to the client goes out as the destination and the second as the source.
TEST(FinsCodec, CommandFrames) {
  Client c({0, 1, 0}, {0, 10, 0}, nullptr);
  const Bytes params{0x82, 0x00, 0x64, 0x00, 0x00, 0x01};
  EXPECT_EQ(c.BuildCommand(7, 0x0101, params),
            (Bytes{0x80, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x07, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01}));
  // The first byte is put together from flags: 0x80 as the base, 0x40 for message type 1 and 0x01
  // when no response is required, which gives 0xC1.
  Header h;
  h.responseRequired = false;
  h.messageType = 1;
  h.dst = {1, 2, 3};
  h.src = {4, 5, 6};
  h.serviceID = 0xFE;
  EXPECT_EQ(encodeHeader(h), (Bytes{0xC1, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 0xFE}));
  EXPECT_EQ(encodeMemoryAddress(0x30, 0x1234, 15), (Bytes{0x30, 0x12, 0x34, 0x0F}));
  // The length field counts the eight bytes of command and error code that follow it as well as
  // the frame, so 18 becomes 26. The handshake carries a four-byte node number instead of a frame,
  // hence 12.
  EXPECT_EQ(encodeTcpHeader(18), (Bytes{'F', 'I', 'N', 'S', 0, 0, 0, 26, 0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(encodeHandshake(10), (Bytes{'F', 'I', 'N', 'S', 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
}

TEST(FinsCodec, Replies) {
  // A reply swaps the addresses of its request: destination node 10 comes first, then source node
  // 1.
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
  // Ten header bytes, two of command code and two of end code make 14 the shortest reply. One byte
  // less must be an error, not a read past the end.
  auto shortReply = decodeResponse(std::span(reply).first(13));
  ASSERT_FALSE(shortReply);
  EXPECT_TRUE(shortReply.error().Is(kCodeMalformed));
}

TEST(FinsCodec, BcdAreasAndErrorTexts) {
  // A case without a wanted value must fail with exactly the error text given. The last two rows
  // sit on either side of the largest uint64_t, and empty input counts as 0.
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

  // The texts are compared verbatim, curly quotes and leading space included. A code without a
  // text falls back to its decimal value, so 0x40 reads as 64.
  EXPECT_EQ(TcpErrorText(0x01), "The header is not ‘FINS’ (ASCII code)");
  EXPECT_EQ(TcpErrorText(0x22), " Attempt to access a protected node from an unspecified IP address");
  EXPECT_EQ(TcpErrorText(0x25), "All the node addresses available for allocation have been used");
  EXPECT_EQ(TcpErrorText(0x40), "tcp error code: 64");
}

namespace {

// Records the frames the client hands over and answers each with a normal completion carrying
// the data given.
class Recorder final : public Transporter {
 public:
  // Copies, because Send only gets a view of the caller's frame.
  std::vector<Bytes> frames;
  Bytes data;
  void Close() override {}
  bool IsConnected() override { return true; }
  // Echoes the SID and the command code, which follows the ten-byte header at offsets 10 and 11,
  // so a frame needs at least 12 bytes.
  Result<Response> Send(uint8_t sid, std::span<const uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
    Response r;
    r.header.serviceID = sid;
    r.commandCode = static_cast<uint16_t>(frame[10] << 8 | frame[11]);
    r.data = data;
    return r;
  }
  void SetLogger(net::LineLogger) override {}
  void SetTimeout(Duration) override {}
  Result<> Connect() override { return {}; }
  void Abandon(Duration) override {}
};

}  // namespace

// Each command takes the next SID, starting at 1, so the order matters: adding or removing a call
// shifts the SIDs expected after it and the count of the wrap loop at the end.
TEST(FinsCodec, EveryCommandByteForByte) {
  auto rec = std::make_unique<Recorder>();
  // Taken before the move: the client then owns the recorder, and this reference stays valid as
  // long as the client lives.
  Recorder& r = *rec;
  Client c({0, 1, 0}, {0, 10, 0}, std::move(rec));
  // The nine header bytes before the SID, the same for each command of this client.
  const Bytes head{0x80, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00};
  auto want = [&](uint8_t sid, Bytes rest) {
    Bytes f = head;
    f.push_back(sid);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  };
  // The canned data has to fit the next read: two bytes a word here, one byte a bit below.
  r.data = {0x12, 0x34, 0x00, 0x07};
  EXPECT_EQ(*c.ReadWords(0x82, 100, 2), (std::vector<uint16_t>{0x1234, 7}));
  EXPECT_EQ(r.frames.back(), want(1, {0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02}));
  r.data = {0x01, 0x00, 0x01};
  EXPECT_EQ(*c.ReadBits(0x30, 10, 5, 3), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(r.frames.back(), want(2, {0x01, 0x01, 0x30, 0x00, 0x0A, 0x05, 0x00, 0x03}));
  r.data = {};
  ASSERT_TRUE(c.WriteWords(0xB2, 5, std::vector<uint16_t>{0xABCD, 0x0001}));
  EXPECT_EQ(r.frames.back(), want(3, {0x01, 0x02, 0xB2, 0x00, 0x05, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00, 0x01}));
  // Three characters are padded with a zero to fill two words, so the item count is 2.
  ASSERT_TRUE(c.WriteString(0x82, 300, "ABC"));
  EXPECT_EQ(r.frames.back(), want(4, {0x01, 0x02, 0x82, 0x01, 0x2C, 0x00, 0x00, 0x02, 'A', 'B', 'C', 0x00}));
  ASSERT_TRUE(c.WriteBytes(0x31, 3, Bytes{0x01, 0x00, 0x01}));  // a bit area: one item per byte
  EXPECT_EQ(r.frames.back(), want(5, {0x01, 0x02, 0x31, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01, 0x00, 0x01}));
  ASSERT_TRUE(c.WriteBytes(0x82, 120, Bytes{0xFF, 0xFE}));  // a word area: one item per two bytes
  EXPECT_EQ(r.frames.back(), want(6, {0x01, 0x02, 0x82, 0x00, 0x78, 0x00, 0x00, 0x01, 0xFF, 0xFE}));
  ASSERT_TRUE(c.WriteBits(0x02, 7, 15, {true, false}));
  EXPECT_EQ(r.frames.back(), want(7, {0x01, 0x02, 0x02, 0x00, 0x07, 0x0F, 0x00, 0x02, 0x01, 0x00}));
  ASSERT_TRUE(c.SetBit(0x30, 1, 2));
  EXPECT_EQ(r.frames.back(), want(8, {0x01, 0x02, 0x30, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01}));
  ASSERT_TRUE(c.ResetBit(0x30, 1, 2));
  EXPECT_EQ(r.frames.back(), want(9, {0x01, 0x02, 0x30, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00}));
  r.data = {0x24, 0x02, 0x29, 0x13, 0x05, 0x59, 0x04};  // 2024-02-29 13:05:59, Thursday
  auto clock = c.ReadClock();
  ASSERT_TRUE(clock);
  EXPECT_EQ(r.frames.back(), want(10, {0x07, 0x01}));
  const std::time_t t = std::chrono::system_clock::to_time_t(*clock);
  // The expected fields are compared in local time, since the client takes the PLC's clock, which
  // carries no zone, as local.
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ((std::vector<int>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}),
            (std::vector<int>{2024, 2, 29, 13, 5, 59}));
  // Data shorter than the read asks for.
  r.data = {0x12};
  EXPECT_TRUE(c.ReadWords(0x82, 100, 1).error().Is(kCodeMalformed));
  // The SID wraps from 255 to 0.
  for (int i = 0; i < 244; ++i) ASSERT_TRUE(c.WriteWords(0x82, 0, std::vector<uint16_t>{}));
  // Ten commands and the short read used SIDs 1 to 11, so 244 more end at 255. These writes
  // succeed although one stray byte is still sent back as data.
  EXPECT_EQ(r.frames.back()[9], 255);
  ASSERT_TRUE(c.WriteWords(0x82, 0, std::vector<uint16_t>{}));
  EXPECT_EQ(r.frames.back()[9], 0);
}
