// DL/T 645-1997 requests and replies on bytes, over a scripted link: the golden frames, the 2-byte
// identifier check, follow-up reads without a sequence number, the write without password and the
// trip that needs one.
#include <gtest/gtest.h>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/dlt645_97/dlt645_97.h"

using namespace corvane;
using namespace corvane::protocol::dlt645_97;
namespace dlt645_97 = corvane::protocol::dlt645_97;
using namespace std::chrono_literals;
using corvane::protocol::dlt645_07::buildMessage;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

// Spaces are dropped first, so frames can be written as byte groups. Bad hex is a non-fatal
// failure that names the text, and the test runs on with whatever was decoded.
Bytes H(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  EXPECT_TRUE(net::DecodeHex(digits, out)) << hex;
  return out;
}

// A handler wired to a scripted connection. A request takes the reply at the front of the queue;
// with the queue empty nothing is fed, so the read ends in the 200 ms time-out. The responder
// holds this object's address, so a Meter must not be copied or moved.
struct Meter {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Option> option = std::make_shared<Option>();
  std::unique_ptr<Handler> h;
  std::vector<Bytes> replies;
  Meter() {
    server->Register("d", conn);
    option->DTUServer = server;
    option->ReadTimeout = 200ms;
    option->Address = "112233445566";
    h = dlt645_97::NewDTUClient("d", option);
    conn->SetResponder([this](auto, FakeConn& c) {
      if (replies.empty()) return;
      c.Feed(replies.front());
      replies.erase(replies.begin());
    });
  }
  Bytes Sent() const { return conn->Writes().empty() ? Bytes{} : conn->Writes().back(); }
};

// The address 112233445566 in wire order, lowest byte first.
const corvane::protocol::dlt645_07::Address kMeter{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

}  // namespace

TEST(Dlt645_97Frames, GoldenFrames) {
  Meter m;
  // On the wire 0x33 is added to each data byte: 58 3A 4C 33 stands for 25 07 19 00. The
  // identifier 0x9010 travels low byte first, so 10 90 is sent as 43 C3.
  m.replies = {H("68 66 55 44 33 22 11 68 81 06 43 C3 58 3A 4C 33 D3 16"), H("68 66 55 44 33 22 11 68 81 04 44 E9 53 35 6F 16")};
  auto r = m.h->ReadData(0x9010);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(m.Sent(), H("68 66 55 44 33 22 11 68 01 02 43 C3 3E 16"));
  EXPECT_FALSE(r->more);
  EXPECT_EQ(r->value, H("25 07 19 00"));
  r = m.h->ReadData(0xB611);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->value, H("20 02"));
  // Value bytes are BCD, lowest pair first: 20 02 reads as 0220, thus 220.
  auto v = ParseValue(r->value);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 220);
}

TEST(Dlt645_97Frames, ReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string error;  // empty: accepted
    bool more = false;
  };
  // The message prints identifiers in decimal: 36880 is 0x9010, and the bytes 20 90 give 0x9020,
  // or 36896. The accepted reply code is 0x81; adding 0x20 (0xA1) says more follows and adding
  // 0x40 (0xC1) reports an error.
  const Case cases[] = {
      {"other identifier", buildMessage(kMeter, 0x81, H("20 90 25 07 19 00")),
       "response data ID mismatch: expected 36880, got 36896"},
      {"more follows", buildMessage(kMeter, 0xA1, H("10 90 25 07 19 00")), "", true},
      {"error reply", buildMessage(kMeter, 0xC1, H("02")), "response with error code: 02"},
      {"2007 reply code", buildMessage(kMeter, 0x91, H("10 90 25 07 19 00")), "invalide response control code: 145"},
      {"shorter than the identifier", buildMessage(kMeter, 0x81, H("10")),
       "response data too short: 1 bytes, the identifier takes 2"},
      {"another meter", buildMessage({1, 0, 0, 0, 0, 0}, 0x81, H("10 90 25 07 19 00")),
       "response address mismatch: expected 112233445566, got 000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link per case, so no reply or received byte carries over from the case before.
    Meter m;
    m.replies = {c.reply};
    auto r = m.h->ReadData(0x9010);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(r->more, c.more);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

TEST(Dlt645_97Frames, FollowUpWriteAndTrip) {
  Meter m;
  // A follow-up reply is taken whatever its last byte (no sequence number in this edition).
  m.replies = {buildMessage(kMeter, 0x82, H("10 90 25 07 19 07")), buildMessage(kMeter, 0x84, {}),
               buildMessage(kMeter, 0xC4, H("04")), buildMessage(kMeter, 0x9C, {})};
  auto r = m.h->ReadDataMore(0x9010);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(m.Sent(), buildMessage(kMeter, 0x02, H("10 90")));
  EXPECT_EQ(r->value, H("25 07 19 07"));

  // The write needs no password: identifier and value only.
  const uint8_t value[] = {0x20, 0x02};
  ASSERT_TRUE(m.h->WriteData(0xC030, value));
  EXPECT_EQ(m.Sent(), buildMessage(kMeter, 0x04, H("30 C0 20 02")));
  auto w = m.h->WriteData(0xC030, value);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "response with error code: 04");

  // The trip is the 2007 request and needs the password.
  auto t = m.h->Trip();
  // The refused trip must not use up a reply: the 0x9C one has to be still queued for the trip
  // below.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().What(), "password length is invalid");
  // The handler shares this option object, so the new password applies without building another
  // handler.
  m.option->Password = "000000";
  ASSERT_TRUE(m.h->Trip());
  // Byte 8 follows the two 0x68 marks and the six address bytes: it is the control code, and byte
  // 9 is the data length.
  EXPECT_EQ(m.Sent()[8], 0x1C);
  EXPECT_EQ(m.Sent()[9], 16);
}
