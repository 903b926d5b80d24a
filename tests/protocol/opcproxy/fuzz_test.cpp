// Seeded mutations of valid frames through every decoder of bytes that come from a peer: the
// frame reader, call, reply and hello messages and every record. None may crash, hang or leak;
// the run is bounded and repeatable (fixed seed).
#include <gtest/gtest.h>

#include <random>

#include "protocol/opcproxy/records.h"
#include "protocol/opcproxy/wire.h"

using namespace corvane;
using namespace corvane::protocol::opcproxy;

namespace {

// Holds calls, successful replies, an error reply and a hello, so mutations start close to valid
// input. Purely random bytes would seldom pass the length prefix and the JSON parser to reach the
// record decoders.
std::vector<std::vector<uint8_t>> Corpus() {
  NodeTree t{"root", {NodeTree{"a", {}, {NodeLeaf{"x", "a.x"}}}}, {NodeLeaf{"y", "y"}}};
  ReadResponse rr;
  rr.Value = "1.5";
  rr.Time = *Time::ParseRfc3339("2026-12-19T10:00:00.5Z");
  rr.Quality = 192;
  return {
      EncodeFrame(CallMessage({1, "OpcProxy.Init", ToJson(InitRequest{"c", "P", {"n", ""}})})),
      EncodeFrame(CallMessage({2, "OpcProxy.WriteItem", ToJson(WriteRequest{"c", "t", "v"})})),
      EncodeFrame(ReplyMessage({3, true, ToJson(rr), {}})),
      EncodeFrame(ReplyMessage({4, true, ToJson(BrowseResponse{"", true, t}), {}})),
      EncodeFrame(ReplyMessage({5, true, ToJson(GetOPCServersResponse{{"a", "b"}, ""}), {}})),
      EncodeFrame(ReplyMessage({6, false, {}, "channel not inited"})),
      EncodeFrame(HelloMessage("00ff")),
  };
}

// Tries each record type on the same JSON whatever method it names, so decoders also meet members
// meant for other records. Refusals are expected and ignored; only a crash, a hang or a leak
// counts.
void Decode(const Json& j) {
  (void)ParseCall(j);
  (void)ParseHello(j);
  if (auto r = ParseReply(j); r && r->ok) {
    (void)FromJson<ReadResponse>(r->result);
    (void)FromJson<BrowseResponse>(r->result);
    (void)FromJson<GetOPCServersResponse>(r->result);
    (void)FromJson<RpcResponse>(r->result);
  }
  if (auto c = ParseCall(j)) {
    (void)FromJson<InitRequest>(c->params);
    (void)FromJson<ConnectRequest>(c->params);
    (void)FromJson<AddTagRequest>(c->params);
    (void)FromJson<ReadRequest>(c->params);
    (void)FromJson<WriteRequest>(c->params);
    (void)FromJson<GetOPCServersRequest>(c->params);
    (void)FromJson<NodeTree>(c->params);
  }
}

TEST(OpcProxyFuzz, MutatedFramesThroughEveryDecoder) {
  // The standard fixes the output of mt19937, and the code takes remainders instead of library
  // distributions, so a seed gives the same edits with any standard library.
  std::mt19937 rng(20261219);
  auto corpus = Corpus();
  size_t decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    // A copy, so edits do not pile up in the corpus from round to round.
    auto bytes = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Dropping bytes can empty the frame; the check keeps the remainder by bytes.size() from
    // dividing by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<uint8_t>(rng()); break;          // replace
        case 1: bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at)); break;  // drop
        case 2: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        case 3: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;  // flip a bit
      }
    }
    FrameReader r;
    // Fed in two parts, as a socket may deliver them.
    size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
    r.Feed(std::span<const uint8_t>(bytes.data(), cut));
    r.Feed(std::span<const uint8_t>(bytes.data() + cut, bytes.size() - cut));
    for (int i = 0; i < 4; ++i) {
      auto m = r.Next();
      // Stops at a failed stream as well as when no whole message is left.
      if (!m || !*m) break;
      Decode(**m);
      ++decoded;
    }
  }
  // Guards the test itself: if nearly all frames broke at the prefix or in the JSON, the record
  // decoders would go untested unnoticed.
  EXPECT_GT(decoded, 100u) << "mutations kept some frames whole enough to reach the record decoders";
}

}  // namespace
