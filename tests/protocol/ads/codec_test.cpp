// AMS addresses and ADS request messages byte for byte.
#include <gtest/gtest.h>

#include "protocol/ads/ads.h"

using namespace corvane;
using namespace corvane::protocol::ads;

TEST(AmsAddr, ParseAndText) {
  auto a = ams::ParseAddr("10.0.0.5.1.1:851");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NetID, (std::array<uint8_t, 6>{10, 0, 0, 5, 1, 1}));
  EXPECT_EQ(a->Port, 851);
  EXPECT_EQ(a->String(), "10.0.0.5.1.1:851");
  struct {
    const char* text;
    // The whole input is quoted in the message. Port 65536 has the right form but exceeds 16 bits
    // and gets the port error; a trailing "x" breaks the form itself and gets the address error.
    const char* error;
  } bad[] = {
      {"10.0.0.256.1.1:851", "invalid address: 10.0.0.256.1.1:851"},
      {"10.0.0.5.1.1:65536", "invalid port: 10.0.0.5.1.1:65536"},
      {"10.0.0.5.1:851", "invalid address: 10.0.0.5.1:851"},
      {" 10.0.0.5.1.1:851", "invalid address:  10.0.0.5.1.1:851"},
      {"10.0.0.5.1.1:851x", "invalid address: 10.0.0.5.1.1:851x"},
      {"10.0.0.5.1.99999999999999999999:1", "invalid address: 10.0.0.5.1.99999999999999999999:1"},
      {"", "invalid address: "},
  };
  for (const auto& b : bad) {
    auto r = ams::ParseAddr(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().What(), b.error);
  }
}

TEST(AdsMessages, ReadAndWriteRequests) {
  auto o = std::make_shared<Option>();
  o->Target = "192.168.1.100.1.1:851";
  o->Sender = "192.168.1.30.1.1:32905";
  auto h = NewTCPClient("127.0.0.1", 48898, o);
  ASSERT_TRUE(h) << h.error().What();
  // Index group 0x4020, offset 10 and length 10, each as four bytes, low byte first.
  const Bytes read{0x20, 0x40, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
  const Bytes r = (*h)->BuildMessage(kCommandRead, read);
  // Length 44 is the 32-byte AMS header plus 12 bytes of payload; the 6 bytes in front are not
  // counted, hence 50 in all. Ports are low byte first too: 851 is 0x0353, sent as 53 03.
  EXPECT_EQ(r, (Bytes{0, 0, 44, 0, 0, 0,                          // AMS/TCP: reserved, length 44
                      192, 168, 1, 100, 1, 1, 0x53, 0x03,          // target 192.168.1.100.1.1:851
                      192, 168, 1, 30, 1, 1, 0x89, 0x80,           // sender :32905
                      2, 0, 4, 0, 12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // Read, request, 12 bytes, invoke 1
                      0x20, 0x40, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}));
  EXPECT_EQ(r.size(), 50u);
  // The payload is 12 bytes of addressing plus 4 of data, so the lengths are 16, 32+16 = 48 and 54
  // in total.
  const Bytes w = (*h)->BuildMessage(kCommandWrite, Bytes{0x20, 0x40, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4});
  EXPECT_EQ(w.size(), 54u);
  EXPECT_EQ(w[2], 48);   // AMS/TCP length
  EXPECT_EQ(w[22], 3);   // Write
  EXPECT_EQ(w[26], 16);  // data length
  EXPECT_EQ(w[34], 2);   // the second request: invoke ID 2, Read or Write alike

  // Without options there is no target to parse, which leaves two spaces in the message where the
  // address would stand.
  auto none = NewTCPClient("127.0.0.1", 48898, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "parse target address  error: invalid address: ");
  // The target is still valid, so the error now comes from the sender, and it is reported ahead of
  // any trouble with the host "h".
  o->Sender = "x";
  EXPECT_EQ(NewTCPClient("h", 1, o).error().What(), "parse sender address x error: invalid address: x");
}
