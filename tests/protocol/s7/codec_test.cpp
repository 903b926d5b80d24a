// Pure codecs of the S7 library: TSAPs and connection frames, error texts, date and time
// accessors, the session-password encoding and block dates.
#include <gtest/gtest.h>

#include "protocol/s7/helper.h"
#include "protocol/s7/s7.h"
#include "protocol/s7/transport.h"
#include "protocol/s7/fake_plc.h"

using namespace corvane;
using namespace corvane::protocol::s7;
using corvane::protocol::s7::testing::H;

// The request ends in the remote TSAP, whose last byte is rack * 32 + slot: rack 1, slot 2 gives
// 0x22, and rack 7, slot 31 gives 0xFF, the largest value one byte holds.
TEST(S7Frames, RemoteTsapOfRackAndSlotEndsTheConnectionRequest) {
  struct Case {
    int rack, slot;
    const char* tail;
  } cases[] = {{0, 1, "C2 02 03 01"}, {1, 2, "C2 02 03 22"}, {0, 2, "C2 02 03 02"}, {7, 31, "C2 02 03 FF"}};
  for (const auto& c : cases) {
    Bytes cr = ConnectionRequest(kLocalTSAP, RemoteTSAP(c.rack, c.slot));
    // A fatal check, because the next line steps back four bytes from the end and needs them to be
    // there.
    ASSERT_EQ(cr.size(), 22u);
    EXPECT_EQ(Bytes(cr.end() - 4, cr.end()), H(c.tail)) << c.rack << "/" << c.slot;
  }
  EXPECT_EQ(ConnectionRequest(kLocalTSAP, RemoteTSAP(0, 1)),
            H("03 00 00 16 | 11 E0 00 00 00 01 00 | C0 01 0A | C1 02 01 00 | C2 02 03 01"));
  // The PDU length goes out high byte first as the last two bytes: 480 is 0x01E0.
  EXPECT_EQ(SetupCommunication(480), H("03 00 00 19 | 02 F0 80 | 32 01 00 00 04 00 00 08 00 00 | F0 00 00 01 00 01 01 E0"));
}

TEST(S7Frames, AddressGetsTheIsoPortOnlyWhenItHasNone) {
  EXPECT_EQ(NewTCPClientHandler("10.0.0.7", 0, 1)->Address(), "10.0.0.7:102");
  EXPECT_EQ(NewTCPClientHandler("10.0.0.7:1102", 0, 1)->Address(), "10.0.0.7:1102");
}

TEST(S7Errors, TextsOfCodesAndExceptions) {
  EXPECT_EQ(ErrorText(0), "OK");
  EXPECT_EQ(ErrorText(-5), "TCP : Error receiving Data");
  EXPECT_EQ(ErrorText(10065), "TCP : Unreachable host");
  EXPECT_EQ(ErrorText(0x2100000), "CLI : Partial data read");
  EXPECT_EQ(ErrorText(0x400000), "CLI : too may items (>20) in multi read/write");
  EXPECT_EQ(ErrorText(12345), "CLI : Unknown error (12345)");

  Error e = CommError(0x900000);
  EXPECT_EQ(e.What(), "CPU : Address out of range");
  // The code travels with the error through the wrapping "read data" layer. The next check uses
  // the same text without a code and finds nothing, so codes are not parsed back out of messages.
  EXPECT_EQ(AsCommError(Error("read data", e)), 0x900000);
  EXPECT_FALSE(AsCommError(Error("CPU : Address out of range")).has_value());

  EXPECT_EQ((S7Error{0, 5}).Text(), "S7: exception (the desired address is beyond limit for this PLC)'");
  EXPECT_EQ((S7Error{0xD2, 0x09}).Text(), "S7: exception (block doesn\u2019t exist)'");
  // The two bytes form one number, high byte first, and an unlisted one is printed in decimal:
  // 0x1234 is 4660.
  EXPECT_EQ((S7Error{0x12, 0x34}).Text(), "S7: exception (UNKNOWN ERROR: 4660)'");
  auto back = AsS7Error((S7Error{0x81, 0x04}).ToError());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->High, 0x81);
  EXPECT_EQ(back->Low, 0x04);

  EXPECT_EQ(CpuError(0x0000), 0);
  EXPECT_EQ(CpuError(0xD602), 0x1E00000);
  EXPECT_EQ(CpuError(0xD605), 0x1F00000);
  EXPECT_EQ(CpuError(0x1234), 0x2300000);
}

// The two year digits turn over at 90: 89 is 2089 and 90 is 1990. Milliseconds take byte 6 and the
// high half of byte 7, so "12 36" is 123 ms; the low half is the weekday, which does not affect
// the result, and 0 is accepted there.
TEST(S7Helper, DateAndTimeOfBcdBytes) {
  struct Case {
    const char* bytes;
    Time want;
  } cases[] = {
      {"89 12 31 23 59 59 99 97", Time::Utc(2089, 12, 31, 23, 59, 59, 999000000)},
      {"90 01 01 00 00 00 00 00", Time::Utc(1990, 1, 1)},
      {"99 12 31 23 59 59 00 00", Time::Utc(1999, 12, 31, 23, 59, 59)},
      {"24 03 15 10 30 45 12 36", Time::Utc(2024, 3, 15, 10, 30, 45, 123000000)},
      {"00 02 29 00 00 00 00 00", Time::Utc(2000, 2, 29)},
  };
  for (const auto& c : cases) {
    auto t = Helper::GetDateTimeAt(H(c.bytes), 0);
    ASSERT_TRUE(t) << c.bytes;
    EXPECT_EQ(*t, c.want) << c.bytes << " -> " << t->Rfc3339Nano();
  }
  // At a position inside a larger buffer; too few bytes there is an error.
  Bytes b = H("FF FF 24 03 15 10 30 45 12 36");
  EXPECT_EQ(*Helper::GetDateTimeAt(b, 2), Time::Utc(2024, 3, 15, 10, 30, 45, 123000000));
  // From position 3 only seven of the eight bytes remain.
  EXPECT_FALSE(Helper::GetDateTimeAt(b, 3));
}

TEST(S7Helper, DatesTimesAndTheirCarries) {
  // The day count is a signed 16-bit number from 1990-01-01, so FF FF is -1, the day before.
  EXPECT_EQ(*Helper::GetDateAt(H("FF FF"), 0), Time::Utc(1989, 12, 31));
  EXPECT_EQ(*Helper::GetDateAt(H("00 00"), 0), Time::Utc(1990, 1, 1));
  EXPECT_EQ(*Helper::GetDateAt(H("30 82"), 0), Time::Utc(2024, 1, 1));  // 12418 days
  EXPECT_EQ(*Helper::GetTODAt(H("02 93 2E 00"), 0), Time::Utc(1970, 1, 1, 12, 0, 0));  // 43200000 ms
  // 0x3B9ACA01 is 1000000001 nanoseconds: one second and one nanosecond.
  EXPECT_EQ(*Helper::GetLTODAt(H("00 00 00 00 3B 9A CA 01"), 0), Time::Utc(1970, 1, 1, 0, 0, 1, 1));
  // Signed 64-bit nanoseconds from 1970, so all ones is -1, the last nanosecond of 1969.
  EXPECT_EQ(*Helper::GetLDTAt(H("FF FF FF FF FF FF FF FF"), 0), Time::Utc(1969, 12, 31, 23, 59, 59, 999999999));
  // DTL 2024-02-30 25:00:00 carries into 2024-03-02 01:00.
  EXPECT_EQ(*Helper::GetDTLAt(H("07 E8 02 1E 05 19 00 00 00 00 00 05"), 0), Time::Utc(2024, 3, 2, 1, 0, 0, 5));
  // Month 13 of 2023 (0x07E7) carries into January 2024.
  EXPECT_EQ(*Helper::GetDTLAt(H("07 E7 0D 01 01 00 00 00 00 00 00 00"), 0), Time::Utc(2024, 1, 1));
  // One byte short of the twelve a DTL takes.
  EXPECT_FALSE(Helper::GetDTLAt(H("07 E8 02 1E 05 19 00 00 00 00 00"), 0));

  float f = 0;
  EXPECT_TRUE(Helper::GetValueAt(H("00 40 60 00 00"), 1, f));
  EXPECT_EQ(f, 3.5f);
  int16_t i = 7;
  EXPECT_FALSE(Helper::GetValueAt(H("01"), 0, i));
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(i, 7);
}

TEST(S7Helper, SetDateTimeWritesTheFieldsOfTheTimesOwnZone) {
  // The 0xEE filler shows that bytes on either side of the eight written ones stay untouched.
  Bytes b(10, 0xEE);
  // 2024-03-15 10:30:45.123 is a Friday (5).
  ASSERT_TRUE(Helper::SetDateTimeAt(b, 1, Time::Utc(2024, 3, 15, 10, 30, 45, 123000000)));
  // The last byte 0x35 joins the final millisecond digit, 3, and the weekday, 5.
  EXPECT_EQ(b, H("EE 24 03 15 10 30 45 12 35 EE"));
  // Sunday is written as 0 and 7 ms as 007, so the last two bytes are 00 70.
  ASSERT_TRUE(Helper::SetDateTimeAt(b, 0, Time::Utc(1995, 6, 4, 0, 0, 0, 7000000)));  // a Sunday
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), H("95 06 04 00 00 00 00 70"));
  // The zone's wall clock, not UTC: 02:00 in UTC+8 is 18:00 UTC the day before.
  corvane::SetLocalZone("Asia/Shanghai");
  Time shanghai = Time::Utc(2024, 1, 1, 18, 0, 0).InLocal();
  ASSERT_TRUE(Helper::SetDateTimeAt(b, 0, shanghai));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), H("24 01 02 02 00 00"));
  // Two BCD year digits reach 1990 … 2089 only.
  EXPECT_FALSE(Helper::SetDateTimeAt(b, 0, Time::Utc(2090, 1, 1)));
  EXPECT_FALSE(Helper::SetDateTimeAt(b, 0, Time::Utc(1989, 12, 31)));
  // Position 3 leaves seven bytes of ten, one too few.
  EXPECT_FALSE(Helper::SetDateTimeAt(b, 3, Time::Utc(2000, 1, 1)));
  // Round trip.
  Bytes rt(8);
  ASSERT_TRUE(Helper::SetDateTimeAt(rt, 0, Time::Utc(2089, 12, 31, 23, 59, 59, 999000000)));
  EXPECT_EQ(*Helper::GetDateTimeAt(rt, 0), Time::Utc(2089, 12, 31, 23, 59, 59, 999000000));
}

TEST(S7Services, PasswordEncodingAndBlockDates) {
  auto encode = [](std::string_view eight) {
    std::array<uint8_t, 8> p{};
    for (size_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(eight[i]);
    p[0] ^= 0x55;
    p[1] ^= 0x55;
    // Must run upwards: p[i - 2] has to be the already encoded byte, not the plain character.
    for (size_t i = 2; i < 8; ++i) p[i] = static_cast<uint8_t>(p[i] ^ p[i - 2] ^ 0x55);
    return p;
  };
  // Short passwords are filled up with spaces to eight characters, and longer ones are cut there.
  EXPECT_EQ(EncodePassword("abc"), encode("abc     "));
  EXPECT_EQ(EncodePassword("abcdefghij"), encode("abcdefgh"));
  // Worked by hand: "a" 0x61 ^ 0x55 = 0x34, "b" 0x62 ^ 0x55 = 0x37, "c" 0x63 ^ 0x34 ^ 0x55 = 0x02.
  EXPECT_EQ(EncodePassword("abc")[0], 0x34);
  EXPECT_EQ(EncodePassword("abc")[1], 0x37);
  EXPECT_EQ(EncodePassword("abc")[2], 0x02);

  EXPECT_EQ(SiemensTimestamp(0), "01.01.1984");
  // Days count from 1984-01-01: 5479 days reach 1999-01-01, and the other 321 end on 18 November.
  EXPECT_EQ(SiemensTimestamp(5800), "18.11.1999");
}
