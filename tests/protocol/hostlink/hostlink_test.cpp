// Host Link commands and responses on bytes: the golden frames, the digits of unit and word
// numbers, the response checks in their order, the unit, header and end-code checks, responses in
// several frames, argument errors that send nothing and the wrapping of link failures.
#include <gtest/gtest.h>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/hostlink/hostlink.h"

using namespace corvane;
using namespace corvane::protocol::hostlink;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// A last (or only) frame: its FCS, "*" and CR.
std::string Framed(std::string_view body) { return std::string(body) + fcs(body) + "*\r"; }
// A frame that another follows: its FCS and CR only.
std::string Delimited(std::string_view body) { return std::string(body) + fcs(body) + "\r"; }

// A handler whose link is a scripted connection; one queued response per frame sent.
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
    h = NewDTUClient("d", option);
    conn->SetResponder([this](auto, FakeConn& c) {
      if (replies.empty()) return;
      c.Feed(B(replies.front()));
      replies.erase(replies.begin());
    });
  }
  std::string Sent() const { return conn->Writes().empty() ? "" : S(conn->Writes().back()); }
  std::vector<std::string> AllSent() const {
    std::vector<std::string> out;
    for (const auto& w : conn->Writes()) out.push_back(S(w));
    return out;
  }
};

}  // namespace

TEST(HostLinkFrames, GoldenCommandsAndResponse) {
  Plc p;
  p.replies = {"@00RD000001000255*\r", Framed("@01WD00")};
  auto r = p.h->Read("D", 100, 2);
  EXPECT_EQ(p.Sent(), "@00RD0100000255*\r");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, (Bytes{0x00, 0x01, 0x00, 0x02}));
  p.option->Station = 1;
  const uint8_t bytes[] = {0x12, 0x34};
  ASSERT_TRUE(p.h->Write("D", 5, bytes));
  EXPECT_EQ(p.Sent(), "@01WD0005123453*\r");
}

TEST(HostLinkFrames, NumbersTakeMoreDigitsBeyondTheirWidth) {
  struct Case {
    uint8_t unit;
    std::string area;
    uint16_t first, count;
    std::string body;  // before the FCS
  };
  const Case cases[] = {
      {0, "R", 0, 1, "@00RR00000001"},          {7, "H", 99, 10, "@07RH00990010"},
      {12, "D", 10000, 1, "@12RD100000001"},     {100, "D", 0, 1, "@100RD00000001"},
      {255, "J", 65535, 121, "@255RJ655350121"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildMessage(c.unit, "R" + c.area, fmt::format("{:04d}{:04d}", c.first, c.count)), Framed(c.body));
    Plc p;
    p.option->Station = c.unit;
    (void)p.h->Read(c.area, c.first, c.count);
    EXPECT_EQ(p.Sent(), Framed(c.body));
  }
}

TEST(HostLinkResponses, ChecksInTheirOrder) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  const std::string good = Framed("@00RD0012AB00FF");
  // FCS 5C, written in lower case.
  const std::string lower = "@00RD00000000935c*\r";
  std::string bad_fcs = good;
  bad_fcs[bad_fcs.size() - 3] = bad_fcs[bad_fcs.size() - 3] == '0' ? '1' : '0';
  const Case cases[] = {
      {"@00RD00*\r", "invalid response length: 9"},
      {"@00RD00A*\r", "invalid response length: 10"},
      {"X00RD00" + fcs("X00RD00") + "*\r", "invalid response format: X00RD00" + fcs("X00RD00") + "*\\x0d"},
      {bad_fcs, "checksum mismatch: expected 0x" + good.substr(good.size() - 4, 2) + ", got 0x" +
                    bad_fcs.substr(bad_fcs.size() - 4, 2)},
      {lower, "checksum mismatch: expected 0x5C, got 0x5c"},
      {Framed("@01RD00"), "invalid station: 01"},
      {Framed("@00RR000000"), "invalid response from server: commond error RR"},
      {Framed("@00RD15"), "response with error code: 15"},
      {Framed("@00IC"), "invalid response length: 9"},  // an unknown command: no end code
      {good, ""},
  };
  for (const auto& c : cases) {
    Plc p;
    p.replies = {c.reply};
    auto r = p.h->Read("D", 0, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, (Bytes{0x12, 0xAB, 0x00, 0xFF}));
    } else {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.reply);
      EXPECT_EQ(r.error().What(), c.error) << ::testing::PrintToString(c.reply);
    }
  }
  // Without "*" before the CR a frame is the first of several, so only the parser meets these.
  EXPECT_EQ(parseResponse("@00RD000000A\r").error().What(), "invalid response format: @00RD000000A\\x0d");
  EXPECT_EQ(parseResponse("@00RD000000A*").error().What(), "invalid response format: @00RD000000A*");
  auto r = parseResponse(Framed("@00WD13"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unit, "00");
  EXPECT_EQ(r->header, "WD");
  EXPECT_EQ(r->end_code, "13");
  EXPECT_EQ(r->data, "");
}

TEST(HostLinkResponses, DataMustBeTheWordsAskedFor) {
  // What a late response to another read looks like: well formed, same unit and header.
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {Framed("@00RD00123"), "invalid response data length: expected 8, got 3"},
      {Framed("@00RD00123456789ABC"), "invalid response data length: expected 8, got 12"},
      {Framed("@00RD0012G45678"), "encoding/hex: invalid byte: U+0047 'G'"},
  };
  for (const auto& c : cases) {
    Plc p;
    p.replies = {c.reply};
    auto r = p.h->Read("D", 0, 2);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().What(), c.error);
  }
  // Lower-case digits in the data are read.
  Plc p;
  p.replies = {Framed("@00RD00abcd")};
  auto r = p.h->Read("D", 0, 1);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, (Bytes{0xAB, 0xCD}));
}

TEST(HostLinkResponses, SeveralFramesAreJoined) {
  // 40 words: 30 in the first frame, 10 in the last; the next frame is asked for with a CR.
  std::string words;
  for (int i = 0; i < 40; ++i) words += fmt::format("{:04X}", i);
  Plc p;
  p.replies = {Delimited("@00RD00" + words.substr(0, 120)), Framed(words.substr(120))};
  auto r = p.h->Read("D", 0, 40);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), 80u);
  EXPECT_EQ((*r)[79], 39);
  EXPECT_EQ((*r)[60], 0);
  EXPECT_EQ((*r)[61], 30);
  auto sent = p.AllSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "\r");

  // Three frames; a broken FCS in the middle one fails the read.
  Plc q;
  std::string w70;
  for (int i = 0; i < 70; ++i) w70 += fmt::format("{:04X}", i);
  std::string middle = Delimited(w70.substr(120, 124));
  middle[middle.size() - 2] = middle[middle.size() - 2] == '0' ? '1' : '0';
  q.replies = {Delimited("@00RD00" + w70.substr(0, 120)), middle, Framed(w70.substr(244))};
  auto bad = q.h->Read("D", 0, 70);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("checksum mismatch: expected 0x")) << bad.error().What();

  Plc ok3;
  ok3.replies = {Delimited("@00RD00" + w70.substr(0, 120)), Delimited(w70.substr(120, 124)), Framed(w70.substr(244))};
  auto all = ok3.h->Read("D", 0, 70);
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ((*all)[139], 69);
}

TEST(HostLinkArguments, OddWritesAreRefusedBeforeAnythingIsSent) {
  Plc p;
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(p.h->Write("D", 0, three).error().What(), "invalid length of values: 3");
  EXPECT_TRUE(p.conn->Writes().empty());
  // The area code is the caller's: it stands in the header as given.
  p.replies = {Framed("@00WX00")};
  const uint8_t two[] = {0xAB, 0x01};
  ASSERT_TRUE(p.h->Write("X", 3, two));
  EXPECT_EQ(p.Sent(), Framed("@00WX0003AB01"));
}

TEST(HostLinkLink, FailuresAreWrappedWithTheirKind) {
  auto server = std::make_shared<FakeDtuServer>();
  auto option = std::make_shared<Option>();
  option->DTUServer = server;
  option->ReadTimeout = 100ms;
  auto h = NewDTUClient("none", option);
  auto r = h->Read("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");
  EXPECT_TRUE(r.error().Is(net::kCodeDtuNotConnected));
  const uint8_t two[] = {0, 1};
  auto w = h->Write("D", 0, two);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "failed to send write request: dtu not connected");

  // A silent unit: the response's time-out comes back unchanged, a time-out.
  Plc p;
  r = p.h->Read("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  EXPECT_FALSE(r.error().What().starts_with("failed to send"));
}
