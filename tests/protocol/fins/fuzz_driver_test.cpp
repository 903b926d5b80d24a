// Runs the FINS reply fuzz entry over malformed frames and seeded mutations of good ones, and
// feeds mutated FINS/TCP streams (handshake reply, header, frame) to the transporter through a
// loopback server (the compiler here has no libFuzzer; a clang build also gets the fuzzer).
#include <gtest/gtest.h>

#include "protocol/fins/fins.h"
#include "support/fuzz.h"
#include "support/stream_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace corvane;
using namespace corvane::protocol::fins;

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A response frame to SID 1 with end code and data.
Bytes Frame(uint16_t code, uint16_t end, const Bytes& data) {
  Header h;
  h.messageType = 1;
  h.responseRequired = false;
  h.src = {0, 1, 0};
  h.dst = {0, 2, 0};
  h.serviceID = 1;
  Bytes f = encodeHeader(h);
  for (uint16_t v : {code, end}) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
  }
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The handshake reply: header (length 16, command 1, no error), client node 2, server node 1.
Bytes HandshakeReply() {
  Bytes b = encodeTcpHeader(8, 1);
  for (uint32_t node : {2u, 1u})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(node >> s));
  return b;
}

}  // namespace

TEST(FinsFuzz, MalformedFrames) {
  const std::vector<std::string> cases = {
      "",
      std::string(1, '\x05'),
      std::string(1, '\x85') + Str(Frame(0x0101, 0, {})).substr(0, 13),  // one byte short of a frame
      std::string(1, '\x85') + Str(Frame(0x0101, 0, {0x12})),            // fewer data bytes than words
      std::string(1, '\x85') + Str(Frame(0x0101, 0x0401, {})),           // end code set
      std::string(1, '\x80') + Str(Frame(0x0701, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),  // a clock of bad BCD
      std::string(1, '\x80') + Str(Frame(0x0701, 0, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99})),
      std::string(1, '\xBF') + std::string(3000, '\x01'),
      std::string(1, '\x01') + std::string(12, '\x9F'),                  // BCD with an end nibble, then more
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(FinsFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      std::string(1, '\x82') + Str(Frame(0x0101, 0, {0x00, 0x01, 0x12, 0x34})),
      std::string(1, '\x85') + Str(Frame(0x0101, 0, {0x41, 0x42, 0x43, 0x00, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49})),
      std::string(1, '\x83') + Str(Frame(0x0101, 0, {0x01, 0x00, 0x01})),
      std::string(1, '\x80') + Str(Frame(0x0102, 0, {})),
      std::string(1, '\x80') + Str(Frame(0x0701, 0, {0x24, 0x03, 0x15, 0x10, 0x30, 0x45, 0x05})),
  };
  corvane::testing::FuzzSeeds(seeds, 6000, 20261228, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}

TEST(FinsFuzz, TcpStreams) {
  corvane::testing::StreamServer server;
  ASSERT_NE(server.Port(), 0);
  auto stream = [](const Bytes& frame) {
    Bytes s = HandshakeReply();
    Bytes head = encodeTcpHeader(frame.size());
    s.insert(s.end(), head.begin(), head.end());
    s.insert(s.end(), frame.begin(), frame.end());
    return Str(s);
  };
  std::string error_head = Str(encodeTcpHeader(0));
  error_head[15] = 0x03;  // FINS/TCP error code 3
  const std::vector<std::string> seeds = {
      stream(Frame(0x0101, 0, {0x00, 0x01, 0x12, 0x34})),
      stream(Frame(0x0701, 0, {0x24, 0x03, 0x15, 0x10, 0x30, 0x45, 0x05})),
      Str(HandshakeReply()) + error_head,
      Str(HandshakeReply()).substr(0, 15) + std::string(1, '\x21') + Str(HandshakeReply()).substr(16),
  };
  const std::string frame = Str(Frame(0x0101, 0, {}));
  corvane::testing::FuzzSeeds(seeds, 1000, 20261229, [&](const std::string& in) {
    // The handshake is answered with the first 24 bytes of the stream, the command with the rest.
    server.Next([in](size_t turn, std::string_view) -> std::optional<corvane::testing::StreamServer::Turn> {
      if (turn == 0) return corvane::testing::StreamServer::Turn{in.substr(0, 24), in.size() <= 24};
      return corvane::testing::StreamServer::Turn{in.substr(24), true};
    });
    TcpTransporter t(server.Address(), {0, 2, 0}, std::chrono::seconds(1),
                     std::chrono::seconds(1), Duration::zero());
    auto r = t.Send(1, std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    if (r) {
      // A reply is a frame of the announced body, whole, with the command's SID.
      ASSERT_EQ(r->header.serviceID, 1);
      ASSERT_LE(r->data.size() + 14, kMaxBody);
      ASSERT_LE(r->data.size() + 14 + kTcpHeader + 24, in.size());
    }
    t.Close();
  });
}
