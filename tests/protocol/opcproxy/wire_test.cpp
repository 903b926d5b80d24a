// The OpcProxy wire on bytes: frames split anywhere and joined, the size limit and broken
// bodies (the stream stays failed), call and reply messages, the records' JSON (member names on
// the wire, wrong types refused, absent members zero), the browse tree for the web, the MAC.
#include <gtest/gtest.h>

#include "protocol/opcproxy/records.h"
#include "protocol/opcproxy/wire.h"

using namespace corvane;
using namespace corvane::protocol::opcproxy;

namespace {

TEST(Frames, SplitAnywhereAndJoined) {
  auto a = EncodeFrame(CallMessage({7, "OpcProxy.ReadItem", {{"ChannelID", "c"}, {"Tag", "t"}}}));
  auto b = EncodeFrame(ReplyMessage({7, false, {}, "channel not inited"}));
  ASSERT_EQ(a[0], 0);
  // The prefix is four bytes, most significant first, and is not counted in its own value. These
  // small bodies fit in the last two bytes: a body of 60 bytes would give 0 0 0 60 and a frame of
  // 64.
  EXPECT_EQ((size_t(a[2]) << 8 | a[3]) + 4, a.size()) << "big-endian length of the body";
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  // Covers cuts inside either prefix, inside a body and exactly between the frames, and at both
  // ends, where one part is empty.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    FrameReader r;
    std::vector<Json> got;
    for (auto part : {std::span<const uint8_t>(all.data(), cut), std::span<const uint8_t>(all.data() + cut, all.size() - cut)}) {
      r.Feed(part);
      for (;;) {
        auto m = r.Next();
        ASSERT_TRUE(m) << m.error().What();
        // Success without a message means that more bytes are needed. The reader must keep the
        // partial frame until the second part is fed, and must not report it as an error.
        if (!*m) break;
        got.push_back(**m);
      }
    }
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    auto call = ParseCall(got[0]);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->method, "OpcProxy.ReadItem");
    EXPECT_EQ(call->params["Tag"], "t");
    auto reply = ParseReply(got[1]);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, "channel not inited");
  }
}

TEST(Frames, OversizeAndBrokenBodiesFailTheStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> huge = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  std::vector<uint8_t> not_json = {0, 0, 0, 3, 'a', 'b', 'c'};
  std::vector<uint8_t> array = {0, 0, 0, 2, '[', ']'};
  // The three cases fail at different steps: the size check, the JSON parser, and the rule that a
  // body must be an object, which the valid JSON [] breaks.
  for (const auto& c : {Case{"oversize", huge}, Case{"not json", not_json}, Case{"not an object", array}}) {
    FrameReader r;
    r.Feed(c.bytes);
    // For the oversize case only the four prefix bytes were fed, so the size is refused before any
    // body arrives.
    EXPECT_FALSE(r.Next()) << c.name;
    auto good = EncodeFrame(Json{{"id", 1}, {"result", Json::object()}});
    r.Feed(good);
    EXPECT_FALSE(r.Next()) << c.name << ": a lost stream stays lost";
  }
  FrameReader ok;
  std::vector<uint8_t> limit = {0x01, 0x00, 0x00, 0x00};  // exactly 16 MiB: waits for the body
  ok.Feed(limit);
  auto m = ok.Next();
  ASSERT_TRUE(m);
  // No error and no message: the limit itself is allowed, and one byte more is not.
  EXPECT_FALSE(*m);
}

TEST(Messages, CallsAndRepliesNeedTheirMembers) {
  EXPECT_FALSE(ParseCall(Json{{"method", "x"}}));
  // An id must not be negative, and a method must be a string.
  EXPECT_FALSE(ParseCall(Json{{"id", -1}, {"method", "x"}}));
  EXPECT_FALSE(ParseCall(Json{{"id", 1}, {"method", 5}}));
  // A reply needs a result or an error, and the error must be text.
  EXPECT_FALSE(ParseReply(Json{{"id", 1}}));
  EXPECT_FALSE(ParseReply(Json{{"id", 1}, {"error", 3}}));
  // The Err member belongs to the record inside the result. It does not decide whether the reply
  // itself succeeded, which is why ok is true.
  auto ok = ParseReply(ReplyMessage({9, true, Json{{"Err", ""}}, {}}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->result["Err"], "");
  auto hello = ParseHello(HelloMessage("abcd"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, "abcd");
  EXPECT_FALSE(ParseHello(Json{{"id", 1}}));
}

TEST(Records, WireNamesAndTypes) {
  // Parsed values are compared, not text, so the order of members does not matter but their exact
  // spelling does.
  EXPECT_EQ(ToJson(InitRequest{"c", "P.1", {"a", "b"}}), Json::parse(R"({"ChannelID":"c","Server":"P.1","Nodes":["a","b"]})"));
  EXPECT_EQ(ToJson(WriteRequest{"c", "t", "1"}), Json::parse(R"({"ChannelID":"c","Tag":"t","Value":"1"})"));
  EXPECT_EQ(ToJson(GetOPCServersRequest{"n"}), Json::parse(R"({"Node":"n"})"));

  ReadResponse rr;
  rr.Value = "12.5";
  rr.Time = *Time::ParseRfc3339("2026-12-19T10:00:00.123456789+08:00");
  // The lowest 16-bit signed value must survive the round trip; 40000, above the highest value
  // 32767, is refused further down.
  rr.Quality = -32768;
  auto back = FromJson<ReadResponse>(ToJson(rr));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Value, "12.5");
  EXPECT_EQ(back->Time, rr.Time) << "nanoseconds kept";
  EXPECT_EQ(back->Quality, -32768);
  // An unset time must come back as unset, not as an error or some real date.
  auto zero = FromJson<ReadResponse>(ToJson(ReadResponse{}));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->Time.IsZero());

  struct Bad {
    const char* json;
    const char* member;
  };
  for (const auto& b : {Bad{R"({"ChannelID":1})", "ChannelID"}, Bad{R"({"Nodes":"a"})", "Nodes"},
                        Bad{R"({"Nodes":[1]})", "Nodes"}}) {
    auto r = FromJson<InitRequest>(Json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    // The error has to name the offending member, also when the wrong type is inside the array.
    EXPECT_NE(r.error().What().find(b.member), std::string::npos) << r.error().What();
  }
  EXPECT_FALSE(FromJson<ReadResponse>(Json::parse(R"({"Quality":40000})")));
  EXPECT_FALSE(FromJson<ReadResponse>(Json::parse(R"({"Time":"yesterday"})")));
  // A null member is treated like an absent one and leaves the field at its default.
  auto empty = FromJson<ConnectRequest>(Json::parse(R"({"ChannelID":null})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Tags.empty());
}

TEST(Records, BrowseTreeOnTheWireAndForTheWeb) {
  // The branch named Empty has neither branches nor leaves, to check how empty lists are handled
  // in both forms.
  NodeTree t{"root", {NodeTree{"Line1", {NodeTree{"Empty", {}, {}}}, {NodeLeaf{"Speed", "Line1.Speed"}}}}, {}};
  auto back = FromJson<BrowseResponse>(ToJson(BrowseResponse{"", true, t}));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->HasRoot);
  EXPECT_EQ(back->Root, t);
  // A response without a tree has to stay distinguishable from one with an empty tree, which is
  // what HasRoot is for.
  auto absent = FromJson<BrowseResponse>(ToJson(BrowseResponse{}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->HasRoot);
  // The web form uses lowercase names and leaves out empty lists, so Empty appears with its name
  // alone. The text is compared exactly, so member order counts here.
  EXPECT_EQ(Dump(WebTree(t)),
            R"({"name":"root","branches":[{"name":"Line1","branches":[{"name":"Empty"}],"leaves":[{"name":"Speed","tag":"Line1.Speed"}]}]})");
  // A tree nested deeper than any server's is refused, not followed down the stack.
  Json deep = Json::object();
  // Each pass wraps the previous object as the only branch of a new one, giving 100 levels of
  // nesting.
  for (int i = 0; i < 100; ++i) deep = Json{{"Name", "n"}, {"Branches", Json::array({deep})}};
  EXPECT_FALSE(FromJson<NodeTree>(deep));
}

TEST(SharedKey, MacOfTheNonce) {
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog"), RFC 4231 style vector.
  EXPECT_EQ(Mac("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  std::string n = NewNonce();
  // The nonce is text of 32 characters, and two calls must not return the same one.
  EXPECT_EQ(n.size(), 32u);
  EXPECT_NE(n, NewNonce());
  EXPECT_TRUE(MacMatches("k", n, Mac("k", n)));
  // The same nonce under another key must not match, and neither must an empty MAC.
  EXPECT_FALSE(MacMatches("k", n, Mac("k2", n)));
  EXPECT_FALSE(MacMatches("k", n, ""));
}

}  // namespace
