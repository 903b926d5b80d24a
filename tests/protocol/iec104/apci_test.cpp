// APCI frames and the link parameters with their ranges.
#include <gtest/gtest.h>

#include "protocol/iec104/cs104/apci.h"
#include "protocol/iec104/cs104/config.h"

namespace corvane::protocol::iec104::cs104 {
namespace {

using B = std::vector<uint8_t>;

TEST(Apci, FramesAndParse) {
  // The count is shifted left by one bit, since bit 0 marks the frame kind: 0x1234 becomes 0x2468
  // and goes out low octet first. The second 0x68 is therefore part of the count, not a start
  // octet.
  auto s = NewSFrame(0x1234 & 0x7FFF);
  EXPECT_EQ(B(s.begin(), s.end()), (B{0x68, 0x04, 0x01, 0x00, 0x68, 0x24}));
  auto u = NewUFrame(UStartDtActive);
  EXPECT_EQ(B(u.begin(), u.end()), (B{0x68, 0x04, 0x07, 0x00, 0x00, 0x00}));
  // The highest send number, 32767, shifts to 0xFFFE and still fits two octets. The length octet 6
  // counts the four control octets plus the two of the ASDU, not the start octet or itself.
  auto i = NewIFrame(32767, 1, B{0x64, 0x01});
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, (B{0x68, 0x06, 0xFE, 0xFF, 0x02, 0x00, 0x64, 0x01}));
  // 250 octets plus four control octets would make a length of 254, above the protocol's limit of
  // 253.
  EXPECT_FALSE(NewIFrame(0, 0, B(250, 0)));

  auto p = Parse(*i);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<IAPCI>(p->apci), (IAPCI{32767, 1}));
  EXPECT_EQ(B(p->asdu.begin(), p->asdu.end()), (B{0x64, 0x01}));
  EXPECT_EQ(String(p->apci), "I[sendNO: 32767, recvNO: 1]");
  EXPECT_EQ(std::get<SAPCI>(Parse(s)->apci).RcvSN, 0x1234);
  EXPECT_EQ(String(Parse(s)->apci), "S[recvNO: 4660]");
  EXPECT_EQ(String(Parse(B{0x68, 4, 0x83, 0, 0, 0})->apci), "U[function: TestFrConfirm]");
  // 0x0F has the two low bits of a U frame but two function bits at once, 0x04 and 0x08. It still
  // parses; only the text form shows that no single function matches.
  EXPECT_EQ(String(Parse(B{0x68, 4, 0x0F, 0, 0, 0})->apci), "U[function: Unknown]");
  EXPECT_FALSE(Parse(B{0x68, 4, 0x01}));

  EXPECT_EQ(SeqNoCount(5, 7), 2);
  // Numbers wrap at 32768, so the step from 32767 to 0 counts as one frame and not as a negative
  // distance.
  EXPECT_EQ(SeqNoCount(32767, 0), 1);
  EXPECT_EQ(SeqNoCount(3, 3), 0);
}

TEST(Config, RangeTable) {
  using namespace std::chrono_literals;
  // Zero means "use the default", so each failing row sets one bad value and leaves the other
  // fields unable to fail. 500ms is refused because only an exact zero is replaced.
  struct Case {
    Config in;
    std::string err;  // empty: valid
  } cases[] = {
      {{}, ""},
      {{1s, 1, 1s, 1, 1s, 1s}, ""},
      {{255s, 32767, 255s, 32767, 255s, 48h}, ""},
      {{256s, 0, 0s, 0, 0s, 0s}, "ConnectTimeout0 \"t₀\" not in [1, 255]s"},
      {{500ms, 0, 0s, 0, 0s, 0s}, "ConnectTimeout0 \"t₀\" not in [1, 255]s"},
      {{0s, 32768, 0s, 0, 0s, 0s}, "SendUnAckLimitK \"k\" not in [1, 32767]"},
      {{0s, 0, 256s, 0, 0s, 0s}, "SendUnAckTimeout1 \"t₁\" not in [1, 255]s"},
      {{0s, 0, 0s, 40000, 0s, 0s}, "RecvUnAckLimitW \"w\" not in [1, 32767]"},
      {{0s, 0, 0s, 0, 300s, 0s}, "RecvUnAckTimeout2 \"t₂\" not in [1, 255]s"},
      {{0s, 0, 0s, 0, 0s, 48h + 1s}, "IdleTimeout3 \"t₃\" not in [1 second, 48 hours]"},
      {{0s, 0, 0s, 0, 0s, -1s}, "IdleTimeout3 \"t₃\" not in [1 second, 48 hours]"},
  };
  // Each row is copied because Valid() writes defaults into the config it checks.
  for (auto c : cases) {
    auto r = c.in.Valid();
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
  // Zero fields become defaults; fields before a bad one are filled already.
  Config z{};
  ASSERT_TRUE(z.Valid());
  EXPECT_EQ(z, DefaultConfig());
  EXPECT_EQ(DefaultConfig(), (Config{30s, 12, 15s, 8, 10s, 20s}));
  // Fields are checked and filled in order, so the bad t₂ stops the pass: t₀ and w already hold
  // defaults while t₃ is still zero.
  Config part{0s, 0, 0s, 0, 300s, 0s};
  EXPECT_FALSE(part.Valid());
  EXPECT_EQ(part.ConnectTimeout0, 30s);
  EXPECT_EQ(part.RecvUnAckLimitW, 8);
  EXPECT_EQ(part.IdleTimeout3, 0s);
  EXPECT_EQ(Valid(nullptr).error().What(), "invalid pointer");
}

TEST(Config, ClientOption) {
  using namespace std::chrono_literals;
  auto o = ClientOption::NewOption();
  EXPECT_EQ(o.config, DefaultConfig());
  EXPECT_EQ(o.params, asdu::WideParams);
  EXPECT_TRUE(o.autoReconnect);
  EXPECT_EQ(o.reconnectInterval, std::chrono::minutes(1));
  EXPECT_FALSE(o.server);
  EXPECT_FALSE(o.TLSConfig);

  // One field out of range: all six defaults, t0 included.
  o.SetConfig(Config{3s, 12, 300s, 8, 10s, 20s});
  EXPECT_EQ(o.config, DefaultConfig());
  o.SetConfig(Config{3s, 0, 2s, 0, 1s, 0s});
  EXPECT_EQ(o.config, (Config{3s, 12, 2s, 8, 1s, 20s}));

  o.SetParams(asdu::Params{3, 0, 1, 1, asdu::Zone::Utc()});
  EXPECT_EQ(o.params, asdu::WideParams);
  o.SetParams(asdu::NarrowParams);
  EXPECT_EQ(o.params, asdu::NarrowParams);

  // Zero and negative intervals are ignored, leaving the one-minute default in place.
  o.SetReconnectInterval(0s).SetReconnectInterval(-1s);
  EXPECT_EQ(o.reconnectInterval, std::chrono::minutes(1));
  o.SetReconnectInterval(2s);
  EXPECT_EQ(o.reconnectInterval, 2s);

  // A missing scheme becomes tcp and an empty host becomes the loopback address.
  ASSERT_TRUE(o.AddRemoteServer(":2404"));
  EXPECT_EQ(o.server->Scheme, "tcp");
  EXPECT_EQ(o.server->Host, "127.0.0.1");
  EXPECT_EQ(o.server->Port, "2404");
  ASSERT_TRUE(o.AddRemoteServer("10.0.0.5:2405"));
  EXPECT_EQ(o.server->Text, "tcp://10.0.0.5:2405");
  ASSERT_TRUE(o.AddRemoteServer("tls://station.example:19998"));
  EXPECT_EQ(o.server->Scheme, "tls");
  EXPECT_EQ(o.server->Host, "station.example");
  // Brackets keep the colons of an IPv6 address apart from the port separator and are stripped
  // from Host.
  ASSERT_TRUE(o.AddRemoteServer("tcp://[::1]:2404"));
  EXPECT_EQ(o.server->Host, "::1");
  EXPECT_EQ(o.server->Port, "2404");
  ASSERT_TRUE(o.AddRemoteServer("tcps://user@10.0.0.7:19998/x"));
  EXPECT_EQ(o.server->Host, "10.0.0.7");
  EXPECT_EQ(o.server->Port, "19998");
  // In turn: a space in the host, a letter in the port, an unclosed bracket, a scheme starting
  // with a digit, and text between bracket and port.
  for (const char* bad : {"tcp://bad host:1", "tcp://h:24x4", "tcp://[::1:2404", "1tcp://h:1", "tcp://[::1]x:1"})
    EXPECT_FALSE(o.AddRemoteServer(bad)) << bad;
  EXPECT_EQ(o.server->Host, "10.0.0.7");  // kept
}

}  // namespace
}  // namespace corvane::protocol::iec104::cs104
