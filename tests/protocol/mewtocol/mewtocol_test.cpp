// MEWTOCOL-COM commands and replies on bytes: the golden frames, station digits, the reply checks
// in their order, the station and code checks, contact words into states, argument errors that
// send nothing and the wrapping of link failures.
#include <gtest/gtest.h>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/mewtocol/mewtocol.h"

using namespace corvane;
using namespace corvane::protocol::mewtocol;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string Framed(std::string_view body) { return std::string(body) + bcc(body) + "\r"; }

// A handler whose link is a scripted connection; one queued reply per frame sent.
struct Plc {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Option> option = std::make_shared<Option>();
  std::unique_ptr<Handler> h;
  std::vector<std::string> replies;
  Plc() {
    server->Register("d", conn);
    option->DTUServer = server;
    option->ReadTimeout = 200ms;
    option->Station = 1;
    h = NewDTUClient("d", option);
    conn->SetResponder([this](auto, FakeConn& c) {
      if (replies.empty()) return;
      c.Feed(B(replies.front()));
      replies.erase(replies.begin());
    });
  }
  std::string Sent() const { return conn->Writes().empty() ? "" : S(conn->Writes().back()); }
};

}  // namespace

TEST(MewtocolFrames, GoldenCommandsAndReplies) {
  Plc p;
  p.replies = {"%01$RD6300000013\r", "%01$WC14\r", Framed("%01$WD"), Framed("%01$RC63000100"), Framed("%01$WC")};
  auto r = p.h->ReadData("D", 100, 2);
  EXPECT_EQ(p.Sent(), "%01#RDD0010000101" "54\r");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, (Bytes{0x63, 0x00, 0x00, 0x00}));
  // One contact: WCS with its word (three digits) and bit (a hex digit).
  ASSERT_TRUE(p.h->WriteStatus("Y", 5, {true}));
  EXPECT_EQ(p.Sent(), Framed("%01#WCSY00051"));
  const uint8_t bytes[] = {0x01, 0x00, 0xFF, 0xFF};
  ASSERT_TRUE(p.h->WriteData("D", 10, bytes));
  EXPECT_EQ(p.Sent(), Framed("%01#WDD0001000011" "0100FFFF"));
  // Contacts X16 to X35 (Panasonic X10 to X23) lie in words 1 and 2.
  auto states = p.h->ReadStatus("X", 16, 20);
  EXPECT_EQ(p.Sent(), Framed("%01#RCCX00010002"));
  ASSERT_TRUE(states) << states.error().What();
  // Word 1 is 0x0063: contacts 16, 17, 21, 22 on; word 2 is 0x0001: contact 32 on.
  std::vector<bool> want(20, false);
  for (int n : {16, 17, 21, 22, 32}) want[static_cast<size_t>(n - 16)] = true;
  EXPECT_EQ(*states, want);
  // Two to eight contacts at once: WCP.
  ASSERT_TRUE(p.h->WriteStatus("R", 30, {true, false, true}));
  EXPECT_EQ(p.Sent(), Framed("%01#WCP3R001E1R001F0R00201"));
}

TEST(MewtocolFrames, StationDigits) {
  struct Case {
    uint8_t station;
    std::string text;
  };
  for (const Case& c : {Case{5, "05"}, Case{0, "00"}, Case{99, "99"}, Case{100, "100"}, Case{254, "254"},
                        Case{255, "FF"}}) {
    EXPECT_EQ(buildMessage(c.station, "#RDD", "0000000000"), Framed("%" + c.text + "#RDD0000000000"));
  }
}

TEST(MewtocolReplies, ChecksInTheirOrder) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  const std::string good = Framed("%01$RD12AB00FF");
  std::string bad = good;
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  const Case cases[] = {
      {"%01$RD1\r", "invalid response length: 8"},
      {"%01!42" "ZZ\r", "response with error code: 42"},  // the BCC of an error is not checked
      {"%01?RD00\r", "invalid response format: %01?RD00\\x0d"},
      {"X01$RD0000\r", "invalid response format: X01$RD0000\\x0d"},
      {bad, "checksum mismatch: expected " + good.substr(good.size() - 3, 2) + ", got " + bad.substr(bad.size() - 3, 2)},
      {Framed("%02$RD12AB00FF"), "invalid station: 02"},
      {Framed("%01$WD12AB00FF"), "invalid response from server: commond error WD"},
      {Framed("%01$RD12AB"), "invalid response data length: expected 8, got 4"},
      {Framed("%01$RD12AB00FG"), "encoding/hex: invalid byte: U+0047 'G'"},
      {good, ""},
  };
  for (const auto& c : cases) {
    Plc p;
    p.replies = {c.reply};
    auto r = p.h->ReadData("D", 0, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, (Bytes{0x12, 0xAB, 0x00, 0xFF}));
    } else {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.reply);
      EXPECT_EQ(r.error().What(), c.error) << ::testing::PrintToString(c.reply);
    }
  }
  // A lower-case BCC does not match (1F is right here); lower-case data digits are read.
  EXPECT_EQ(parseResponse("%01$RD00000009" "1f\r").error().What(), "checksum mismatch: expected 1F, got 1f");
  EXPECT_EQ(parseResponse("%01$RD0000").error().What(), "invalid response format: %01$RD0000");
  auto r = parseResponse("%01$WC14\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->station, "01");
  EXPECT_EQ(r->code, "WC");
  EXPECT_EQ(r->data, "");
  Plc p;
  p.replies = {Framed("%01$RDabcd")};
  auto data = p.h->ReadData("D", 0, 1);
  ASSERT_TRUE(data) << data.error().What();
  EXPECT_EQ(*data, (Bytes{0xAB, 0xCD}));
}

TEST(MewtocolArguments, RefusedBeforeAnythingIsSent) {
  Plc p;
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(p.h->WriteData("D", 0, three).error().What(), "invalid length of values: 3");
  EXPECT_EQ(p.h->ReadData("D", 0, 0).error().What(), "invalid count of words: 0");
  EXPECT_EQ(p.h->ReadStatus("X", 0, 0).error().What(), "invalid count of contacts: 0");
  EXPECT_EQ(p.h->WriteStatus("Y", 0, std::vector<bool>(9, true)).error().What(), "invalid count of contacts: 9");
  EXPECT_EQ(p.h->WriteStatus("Y", 0, {}).error().What(), "invalid count of contacts: 0");
  EXPECT_EQ(p.h->WriteStatus("Y", 16000, {true}).error().What(), "invalid contact number: 16000");
  EXPECT_TRUE(p.conn->Writes().empty());
}

TEST(MewtocolLink, FailuresAreWrappedWithTheirKind) {
  auto server = std::make_shared<FakeDtuServer>();
  auto option = std::make_shared<Option>();
  option->DTUServer = server;
  option->ReadTimeout = 100ms;
  auto h = NewDTUClient("none", option);
  auto r = h->ReadData("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");
  EXPECT_TRUE(r.error().Is(net::kCodeDtuNotConnected));
  auto w = h->WriteStatus("Y", 0, {true});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "failed to send write request: dtu not connected");

  Plc p;
  r = p.h->ReadData("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  EXPECT_FALSE(r.error().What().starts_with("failed to send"));
}
