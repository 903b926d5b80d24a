// The frame codecs against the protocol's own examples, byte for byte, and their replies: end
// codes, short and malformed frames, bit packing and the ASCII reply forms.
#include <gtest/gtest.h>

#include "protocol/mc/mc.h"

using namespace corvane;
using namespace corvane::protocol::mc;

namespace {

// Checks four frame codecs without a connection: 3E and 1E in binary, 3C and 1C in ASCII. Requests
// are built from an option set and compared with literal frames; replies are written by hand or
// assembled here, then parsed back into words, bits or an error text. The length checks cover the
// other half of reading a reply: from its first bytes, a codec must say how long the whole frame
// is. H and A turn readable text into the bytes that both directions are compared with.
Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Takes two digits at a time, so A8 becomes 168. Spaces may stand between pairs, not inside
    // one.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// ASCII frame: control characters by name, the rest as text ("<ENQ>F900...").
Bytes A(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      // Every '<' needs its closing '>'. The name between them becomes one byte, so <ENQ>F9 gives
      // 05 46 39.
      const size_t end = s.find('>', i);
      const std::string name(s.substr(i + 1, end - i - 1));
      // An unlisted name becomes 0xFF, which is outside ASCII and so stands out in a comparison.
      const uint8_t c = name == "ENQ" ? 0x05 : name == "STX" ? 0x02 : name == "ETX" ? 0x03 : name == "ACK" ? 0x06
                      : name == "NAK" ? 0x15 : name == "CR" ? 0x0D : name == "LF" ? 0x0A : 0xFF;
      out.push_back(c);
      i = end + 1;
    } else {
      out.push_back(static_cast<uint8_t>(s[i++]));
    }
  }
  return out;
}

// Starts from the defaults, so the literal frames below carry PC number FF, IO number 03FF, and
// network and station 0 unless a test changes them.
std::shared_ptr<Option> Opt(std::string series = "", int form = 0) {
  auto o = CreateDefaultOption();
  o->Series = std::move(series);
  o->Form = form;
  return o;
}

// A positive ASCII data reply with its sum (over everything after STX through ETX).
Bytes AsciiReply(std::string_view header, std::string_view data, bool crlf = false) {
  Bytes b = A("<STX>");
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(0x03);
  // The codec's own SumCheck makes this sum, so replies built here agree with it by construction.
  // Its arithmetic is pinned by the literal sums in the request tests.
  std::string sum = SumCheck(std::span(b).subspan(1));
  b.insert(b.end(), sum.begin(), sum.end());
  if (crlf) b.insert(b.end(), {0x0D, 0x0A});
  return b;
}

}  // namespace

TEST(McDefaults, OptionWithoutSettings) {
  auto o = CreateDefaultOption();
  EXPECT_EQ(o->ReadTimeout, std::chrono::seconds(1));
  EXPECT_EQ(o->ConnectTimeout, std::chrono::seconds(3));
  EXPECT_EQ(o->IdleTimeout, std::chrono::seconds(180));
  EXPECT_EQ(o->PCNum, 0xFF);
  EXPECT_EQ(o->IONum, 0x03FF);
  EXPECT_EQ(o->NetworkNum, 0);
  EXPECT_EQ(o->StationNum, 0);
}

TEST(Mc3E, RequestsByteForByte) {
  Frame3E f(Opt());
  // Multi-byte fields go low byte first. The length 0C 00 counts the 12 bytes after it: timer,
  // command 0401, subcommand, three-byte start (100 is 64 00 00), device code A8 and count.
  EXPECT_EQ(f.BuildReadRequest(false, "D", 100, 10), H("50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 64 00 00 A8 0A 00"));
  // Bit write of on, off, on to M0: subcommand 1, count 3, data 10 10, length 14.
  EXPECT_EQ(f.BuildBitWriteRequest("M", 0, 3, {true, false, true}),
            H("50 00 00 FF FF 03 00 0E 00 10 00 01 14 01 00 00 00 00 90 03 00 10 10"));
  // Word data is already in wire order and is copied unchanged; its two bytes raise the length
  // from 12 to 14.
  EXPECT_EQ(f.BuildWordWriteRequest("ZR", 0x123456, 1, H("34 12")),
            H("50 00 00 FF FF 03 00 0E 00 10 00 01 14 00 00 56 34 12 B0 01 00 34 12"));
  // An unknown device name goes out with code 0 (the station's end code reports it).
  EXPECT_EQ(f.BuildReadRequest(false, "DX", 0, 1)[18], 0x00);

  Frame3E r(Opt("R"));
  // The R series form widens the start to four bytes and the device code to two, hence length 14,
  // and sets subcommand 2.
  EXPECT_EQ(r.BuildReadRequest(false, "D", 100, 10),
            H("50 00 00 FF FF 03 00 0E 00 10 00 01 04 02 00 64 00 00 00 A8 00 0A 00"));
  // Byte 13 is the low byte of the subcommand: 1 for bit access plus 2 for the R series.
  EXPECT_EQ(r.BuildReadRequest(true, "M", 0, 1)[13], 0x03);

  // Station and IO number are read at every call.
  auto o = Opt();
  Frame3E g(o);
  o->StationNum = 5;
  o->IONum = 0x03E0;
  o->NetworkNum = 2;
  // The frame was built before the option changed, so these values can appear only if it shares
  // the option instead of keeping a copy.
  auto req = g.BuildReadRequest(false, "D", 0, 1);
  EXPECT_EQ(req[2], 2);
  EXPECT_EQ(req[4], 0xE0);
  EXPECT_EQ(req[5], 0x03);
  EXPECT_EQ(req[6], 5);
}

TEST(Mc3E, Replies) {
  Frame3E f(Opt());
  // Length 6 covers the two-byte end code and four data bytes. Words come back in wire order, low
  // byte first.
  EXPECT_EQ(*f.ReadWordResponse(H("D0 00 00 FF FF 03 00 06 00 00 00 34 12 78 56"), 2), H("34 12 78 56"));
  // The end code is C051, but the message prints its bytes in wire order. The error details behind
  // it are left out.
  auto err = f.ReadWordResponse(H("D0 00 00 FF FF 03 00 0B 00 51 C0 00 FF FF 03 00 01 04 00 00"), 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), "response err code: 51 c0");
  // A write reply with end code 0 and extra bytes succeeds.
  EXPECT_TRUE(f.ReadWriteResponse(H("D0 00 00 FF FF 03 00 04 00 00 00 AA BB")));
  // Bits: two per byte, high nibble first; any nibble but 1 is off.
  EXPECT_EQ(*f.ReadBitResponse(H("D0 00 00 FF FF 03 00 03 00 00 00 10"), 2), (Bits{true, false}));
  // The nibbles are 1, 1, 2, 1. The third is not 1 and reads as off; the fourth is beyond the
  // three points asked for.
  EXPECT_EQ(*f.ReadBitResponse(H("D0 00 00 FF FF 03 00 04 00 00 00 11 21"), 3), (Bits{true, true, false}));

  // Short and malformed replies are errors, never values.
  for (const char* bad : {"D0 00 00 FF FF 03 00 01 00 00",        // length below the end code
                          "D0 00 00 FF FF 03 00 06 00 00 00 34",  // shorter than its length
                          "D0 00 00 FF"}) {
    EXPECT_FALSE(f.ReadWordResponse(H(bad), 2)) << bad;
  }
  EXPECT_FALSE(f.ReadBitResponse(H("D0 00 00 FF FF 03 00 03 00 00 00 11"), 3));  // 3 points need 2 bytes

  // Framing: the header announces the rest.
  EXPECT_EQ(f.ReplyLength(Reply::Words, 2, H("D0 00 00 FF FF 03 00 06 00")), 15u);
  // A garbled length field could announce up to 65535 bytes after the header, so the limit for two
  // words has to lie below that.
  EXPECT_LT(f.ReplyMax(Reply::Words, 2), 9 + size_t{0xFFFF});
}

TEST(Mc1E, RequestsAndReplies) {
  Frame1E f(Opt());
  // The device is two characters with the low byte first: D padded with a space is 20 44, and TN
  // below is 4E 54. The start takes four bytes.
  EXPECT_EQ(f.BuildReadRequest(false, "D", 100, 10), H("01 FF 10 00 64 00 00 00 20 44 0A 00"));
  // The count field is a single byte, so 256 points are sent as 00.
  EXPECT_EQ(f.BuildReadRequest(true, "M", 0, 256), H("00 FF 10 00 00 00 00 00 20 4D 00 00"));
  EXPECT_EQ(f.BuildReadRequest(false, "TN", 5, 1), H("01 FF 10 00 05 00 00 00 4E 54 01 00"));
  EXPECT_EQ(f.BuildBitWriteRequest("Y", 0x10, 3, {true, false, true}), H("02 FF 10 00 10 00 00 00 20 59 03 00 10 10"));
  EXPECT_EQ(f.BuildWordWriteRequest("D", 0, 1, H("FE FF")), H("03 FF 10 00 00 00 00 00 20 44 01 00 FE FF"));

  // A reply's first byte is the request's code plus 80 hex, so 01 is answered by 81. The second
  // byte is the end code.
  EXPECT_EQ(*f.ReadWordResponse(H("81 00 34 12"), 1), H("34 12"));
  EXPECT_EQ(*f.ReadBitResponse(H("80 00 10 01"), 4), (Bits{true, false, false, true}));
  EXPECT_TRUE(f.ReadWriteResponse(H("83 00")));
  auto e10 = f.ReadWordResponse(H("81 10"), 1);
  ASSERT_FALSE(e10);
  EXPECT_EQ(e10.error().What(), "response end code: 10H");
  // End code 5B is followed by two more bytes, and the message shows those instead of 5B itself.
  auto e5b = f.ReadWordResponse(H("81 5B 10 00"), 1);
  ASSERT_FALSE(e5b);
  EXPECT_EQ(e5b.error().What(), "response end code: 10H 00H");
  EXPECT_FALSE(f.ReadWordResponse(H("81 00 34"), 1));

  // Framing: 0x10 ends after two bytes, other error codes after four.
  EXPECT_EQ(f.ReplyLength(Reply::Words, 10, H("81 00")), 22u);
  // Three bits at two per byte take two bytes, plus the two-byte head.
  EXPECT_EQ(f.ReplyLength(Reply::Bits, 3, H("80 00")), 4u);
  EXPECT_EQ(f.ReplyLength(Reply::Words, 10, H("81 10")), 2u);
  EXPECT_EQ(f.ReplyLength(Reply::Words, 10, H("81 5B")), 4u);
}

TEST(Mc3C, RequestsInEveryForm) {
  struct Case {
    int form;
    std::string series;
    bool bit;
    std::string device;
    uint32_t start;
    uint16_t count;
    std::string want;
  };
  // The literal sums confirm each other: form 3 adds ETX (03) to form 1's sum, 10 to 13, and form
  // 2's leading 00 adds two times 30 hex, giving 70. Form 4 puts CR LF after the sum and leaves it
  // unchanged. D numbers are decimal, X numbers hexadecimal, so 100 becomes 000100 or 000064.
  const Case cases[] = {
      {1, "", false, "D", 100, 10, "<ENQ>F90000FF0004010000D*000100000A10"},
      {4, "", false, "D", 100, 10, "<ENQ>F90000FF0004010000D*000100000A10<CR><LF>"},
      {3, "", false, "D", 100, 10, "<STX>F90000FF0004010000D*000100000A<ETX>13"},
      {2, "", false, "D", 100, 10, "<ENQ>00F90000FF0004010000D*000100000A70"},
      {1, "R", false, "D", 100, 10, "<ENQ>F90000FF0004010002D***00000100000A"},
      {1, "", false, "X", 100, 1, "<ENQ>F90000FF0004010000X*0000640001"},
      {1, "", false, "CC", 100, 1, "<ENQ>F90000FF0004010000CC0001000001"},
      {1, "", true, "M", 0, 3, "<ENQ>F90000FF0004010001M*0000000003"},
      {9, "", false, "D", 100, 10, "<ENQ>F90000FF0004010000D*000100000A10"},  // unknown form acts as 1
  };
  for (const auto& c : cases) {
    Frame3C f(Opt(c.series, c.form));
    Bytes got = f.BuildReadRequest(c.bit, c.device, c.start, c.count);
    Bytes want = A(c.want);
    // Cases given without their sum get the computed one (the sums are checked in the cases above).
    if (c.want.find("D***") != std::string::npos || c.device != "D") {
      // The sum skips the leading ENQ. It can simply be appended because the cases that reach this
      // line have no ETX or CR LF.
      std::string sum = SumCheck(std::span(want).subspan(1));
      want.insert(want.end(), sum.begin(), sum.end());
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(want.begin(), want.end())) << c.want;
  }
  Frame3C f(Opt("", 1));
  Bytes w = f.BuildWordWriteRequest("D", 100, 1, H("34 12"));
  // The literal is split after \x05 because a hex escape would otherwise swallow the digits
  // F90000FF that follow. The data bytes 34 12 are written high byte first, as 1234.
  EXPECT_EQ(std::string(w.begin(), w.end()), std::string("\x05" "F90000FF0014010000D*00010000011234CB"));
  // Data words use lower-case digits, unlike the count 000A above. The case matters because the
  // sum is taken over the characters.
  Bytes lower = f.BuildWordWriteRequest("D", 0, 1, H("CD AB"));
  EXPECT_NE(std::string(lower.begin(), lower.end()).find("abcd"), std::string::npos);
  // ASCII bit data is one character per point, so three points are 101 with no padding.
  Bytes bits = f.BuildBitWriteRequest("Y", 0x1F, 3, {true, false, true});
  EXPECT_NE(std::string(bits.begin(), bits.end()).find("Y*00001F0003101"), std::string::npos);
}

TEST(Mc3C, Replies) {
  Frame3C f(Opt("", 1));
  EXPECT_EQ(*f.ReadWordResponse(AsciiReply("F90000FF00", "1234ABCD"), 2), H("34 12 CD AB"));
  EXPECT_EQ(*f.ReadWordResponse(AsciiReply("F90000FF00", "1234abcd"), 2), H("34 12 CD AB"));
  EXPECT_EQ(*f.ReadBitResponse(AsciiReply("F90000FF00", "101"), 3), (Bits{true, false, true}));
  EXPECT_TRUE(f.ReadWriteResponse(A("<ACK>F90000FF00")));
  auto nak = f.ReadWordResponse(A("<NAK>F90000FF007140"), 2);
  ASSERT_FALSE(nak);
  EXPECT_EQ(nak.error().What(), "invalid response code: 7140");
  // The text starts with the character 0, whose code is 30 hex, where a control byte is expected.
  auto hdr = f.ReadWordResponse(A("0F90000FF00"), 2);
  ASSERT_FALSE(hdr);
  EXPECT_EQ(hdr.error().What(), "invalid response header code: 30H");
  // A read answered with ACK: no words, and no bits at all.
  EXPECT_EQ(f.ReadWordResponse(A("<ACK>F90000FF00"), 2)->size(), 0u);
  EXPECT_FALSE(f.ReadBitResponse(A("<ACK>F90000FF00"), 2));

  // Malformed positive replies are errors: a wrong sum, no ETX, a non-hex digit, too short.
  Bytes wrong_sum = AsciiReply("F90000FF00", "1234");
  // Flipping one bit of the last sum character leaves data and ETX intact, so the rejection has to
  // come from the sum.
  wrong_sum[wrong_sum.size() - 1] ^= 1;
  EXPECT_FALSE(f.ReadWordResponse(wrong_sum, 1));
  Bytes no_etx = AsciiReply("F90000FF00", "1234");
  // Index 15 is the ETX: STX, ten header characters and four data digits come before it.
  no_etx[15] = 'X';
  EXPECT_FALSE(f.ReadWordResponse(no_etx, 1));
  // The sum was computed with the G in place and matches, so the digit itself must be what is
  // refused.
  EXPECT_FALSE(f.ReadWordResponse(AsciiReply("F90000FF00", "12G4"), 1));
  EXPECT_FALSE(f.ReadWordResponse(A("<STX>F90000FF0012"), 1));

  // Framing: lengths by form and first byte.
  EXPECT_EQ(f.ReplyHead(), 11u);
  // Two words are eight digits; the last 3 are ETX and a two-character sum. Form 4 below needs 5
  // there because of its CR LF.
  EXPECT_EQ(f.ReplyLength(Reply::Words, 2, A("<STX>F90000FF00")), 11u + 8 + 3);
  EXPECT_EQ(f.ReplyLength(Reply::Write, 1, A("<ACK>F90000FF00")), 11u);
  // The head is followed by a four-character error code, 11 + 4.
  EXPECT_EQ(f.ReplyLength(Reply::Words, 2, A("<NAK>F90000FF00")), 15u);
  Frame3C f4(Opt("", 4));
  EXPECT_EQ(f4.ReplyLength(Reply::Words, 2, A("<STX>F90000FF00")), 11u + 8 + 5);
  EXPECT_EQ(f4.ReplyLength(Reply::Words, 2, A("<NAK>F90000FF00")), 17u);
  EXPECT_EQ(*f4.ReadWordResponse(AsciiReply("F90000FF00", "1234ABCD", true), 2), H("34 12 CD AB"));
  Frame3C f2(Opt("", 2));
  EXPECT_EQ(f2.ReplyHead(), 13u);
  EXPECT_EQ(*f2.ReadWordResponse(AsciiReply("00F90000FF00", "0001"), 1), H("01 00"));
  Frame3C f3(Opt("", 3));
  // Form 3 begins with STX for good and bad replies alike, so its head takes in four more
  // characters, QACK or QNAK, to tell them apart.
  EXPECT_EQ(f3.ReplyHead(), 15u);
  EXPECT_EQ(*f3.ReadWordResponse(AsciiReply("F90000FF00QACK", "1234"), 1), H("34 12"));
  EXPECT_EQ(f3.ReplyLength(Reply::Words, 1, A("<STX>F90000FF00QNAK")), 22u);
  // This frame's real sum would be 25, not 00; the error code is reported all the same.
  auto qnak = f3.ReadWordResponse(A("<STX>F90000FF00QNAK7140<ETX>00"), 1);
  ASSERT_FALSE(qnak);
  EXPECT_EQ(qnak.error().What(), "invalid response code: 7140");
  auto endcode = f3.ReadWordResponse(A("<STX>F90000FF00QXYZ"), 1);
  ASSERT_FALSE(endcode);
  EXPECT_EQ(endcode.error().What(), "invalid endcode QXYZ");
}

TEST(Mc1C, RequestsAndReplies) {
  Frame1C f(Opt("", 1));
  Bytes r = f.BuildReadRequest(false, "D", 100, 10);
  // The device takes five characters here, D0100, followed by a two-digit count, 0A.
  EXPECT_EQ(std::string(r.begin(), r.end()), std::string("\x05" "00FFWRAD01000A4C"));
  Bytes bits = f.BuildReadRequest(true, "M", 0, 256);
  EXPECT_NE(std::string(bits.begin(), bits.end()).find("BRAM000000"), std::string::npos);
  Frame1C ana(Opt("AnA", 1));
  Bytes ext = ana.BuildReadRequest(true, "M", 0, 256);
  // AnA uses the JR command instead of BR and a six-digit device number: M000000, then 00 for 256
  // points.
  EXPECT_NE(std::string(ext.begin(), ext.end()).find("JRAM00000000"), std::string::npos);
  Bytes ww = ana.BuildWordWriteRequest("D", 0, 1, H("34 12"));
  EXPECT_NE(std::string(ww.begin(), ww.end()).find("QW0D000000011234"), std::string::npos);
  Bytes two = f.BuildReadRequest(false, "TN", 5, 1);
  // A two-letter device leaves three digits for the number, TN005, keeping the field at five
  // characters.
  EXPECT_NE(std::string(two.begin(), two.end()).find("WRATN00501"), std::string::npos);
  Bytes hex = f.BuildBitWriteRequest("X", 0x1F, 2, {true, true});
  EXPECT_NE(std::string(hex.begin(), hex.end()).find("BW0X001F0211"), std::string::npos);

  EXPECT_EQ(*f.ReadWordResponse(AsciiReply("00FF", "1234"), 1), H("34 12"));
  EXPECT_EQ(f.ReplyHead(), 5u);
  // A-compatible stations answer NAK with a two-character error code.
  EXPECT_EQ(f.ReplyLength(Reply::Words, 1, A("<NAK>00FF")), 7u);
  auto nak = f.ReadWordResponse(A("<NAK>00FF06"), 1);
  ASSERT_FALSE(nak);
  EXPECT_EQ(nak.error().What(), "invalid response code: 06");
  Frame1C f3(Opt("", 3));
  // The five-character head grows by the four characters of QACK or QNAK.
  EXPECT_EQ(f3.ReplyHead(), 9u);
  EXPECT_EQ(*f3.ReadWordResponse(AsciiReply("00FFQACK", "1234"), 1), H("34 12"));
  Bytes f3req = f3.BuildReadRequest(false, "D", 100, 10);
  EXPECT_EQ(f3req.front(), 0x02);
  // Two sum characters follow the ETX, which puts it third from the end.
  EXPECT_EQ(f3req[f3req.size() - 3], 0x03);
}
