// Runs the fuzz entry over valid messages and thousands of mutations of them (fixed seed), and
// sends mutated and oversized messages to a running server, which must go on serving.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "opcua/client/client.h"
#include "opcua/server/server.h"
#include "opcua/transport/connection.h"

// C linkage must match the definition of the fuzz entry, or the test does not link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace corvane;
using namespace corvane::opcua;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The first four entries are encoded service messages, and ServerSurvivesMalformedMessages picks
// its bodies from exactly those by index. The later ones are bare values, transport messages and
// whole chunks, so a new seed belongs at the end.
std::vector<std::string> Seeds() {
  std::vector<std::string> out;
  ua::ReadRequest r;
  r.nodes_to_read = {{ua::NodeId::String(2, "a"), 13, "", {}}, {ua::NodeId(0, 2258), 13, "", {}}};
  out.push_back(secure::EncodeMessage(r));
  ua::WriteRequest w;
  ua::WriteValue wv;
  wv.node_id = ua::NodeId::FromGuid(1, *ua::Guid::Parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63"));
  wv.value.value = ua::Variant::Array(std::vector<std::string>{"x", "y"});
  // Matches the two elements of the array, which keeps the unmutated seed consistent.
  wv.value.value->dimensions = {2};
  wv.value.source_timestamp = ua::DateTime::Now();
  w.nodes_to_write = {wv};
  out.push_back(secure::EncodeMessage(w));
  ua::ActivateSessionRequest a;
  a.user_identity_token = ua::Pack(ua::UserNameIdentityToken{"p", "u", ua::ByteString("pw"), "alg"});
  out.push_back(secure::EncodeMessage(a));
  ua::PublishResponse p;
  ua::DataChangeNotification dc;
  dc.monitored_items.push_back({1, wv.value});
  p.notification_message.notification_data.push_back(ua::Pack(dc));
  out.push_back(secure::EncodeMessage(p));
  // This value and the DiagnosticInfo below contain their own type, which gives the mutations a
  // start inside the recursive decoders.
  ua::Variant nested = ua::Variant::Array(std::vector<ua::Box<ua::Variant>>{ua::Box<ua::Variant>(ua::Variant(1.5))});
  out.push_back(ua::Encode(nested));
  ua::DiagnosticInfo di;
  di.inner = ua::Box<ua::DiagnosticInfo>(ua::DiagnosticInfo{});
  out.push_back(ua::Encode(ua::Variant(ua::Box<ua::DiagnosticInfo>(di))));
  transport::Hello h;
  h.receive_buffer = h.send_buffer = 65536;
  h.endpoint_url = "opc.tcp://x:1";
  out.push_back(transport::EncodeHello(h));
  out.push_back(transport::EncodeError(0x80AB0000, "reason"));
  secure::ChunkCodec codec;
  out.push_back(*codec.EncodeOpn(1, secure::EncodeMessage(ua::OpenSecureChannelRequest{})));
  secure::Limits lim;
  lim.send_buffer = 8192;
  // A body of 9000 bytes does not fit a send buffer of 8192, so this yields more than one chunk,
  // and each becomes a seed of its own.
  auto chunks = codec.EncodeSymmetric("MSG", 1, {}, 2, std::string(9000, 'm'), lim);
  for (auto& c : *chunks) out.push_back(c);
  return out;
}

void Feed(uint8_t selector, const std::string& s) {
  std::string in(1, static_cast<char>(selector));
  in += s;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

// Applies one to four random edits to its own copy of the message. Truncating or erasing can leave
// it empty, and the loop then stops, since picking a position would divide by zero. The generator
// is shared by reference, so each call continues the seeded sequence.
std::string Mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
      case 1: s.resize(at); break;
      case 2: s.insert(at, 1, static_cast<char>(rng())); break;
      case 3: {  // a length or count field made huge or negative
        const char* v[] = {"\xff\xff\xff\x7f", "\xfe\xff\xff\xff", "\x00\x00\x10\x00"};
        // The explicit length of 4 is needed because one pattern contains zero bytes. Near the end
        // fewer than four bytes are replaced and the message grows: with size 10 and position 8,
        // two bytes go, four come in and the size becomes 12.
        s.replace(at, std::min<size_t>(4, s.size() - at), v[rng() % 3], 4);
        break;
      }
      case 4: s.erase(at, 1 + rng() % 8); break;
      default: s += s.substr(at, 16); break;
    }
  }
  return s;
}

}  // namespace

// Results are ignored here: the test passes by reaching its end, because a crash in a decoder
// would take the whole process down.
TEST(OpcUaFuzz, SeedsAndMutationsDecodeOrFailCleanly) {
  auto seeds = Seeds();
  // Each seed goes through selectors 0 to 5, so it is also fed in under selectors it was not built
  // for.
  for (const auto& s : seeds)
    for (uint8_t sel = 0; sel < 6; ++sel) Feed(sel, s);
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    const auto& s = seeds[rng() % seeds.size()];
    Feed(static_cast<uint8_t>(rng()), Mutate(s, rng));
  }
  // Deep nesting and huge counts from scratch.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "\x98\x01\x00\x00\x00";
  Feed(0, deep);
  Feed(1, std::string("\x01\xff\xff\xff\x7f", 5));
  SUCCEED() << "no input crashed the decoders";
}

TEST(OpcUaFuzz, ServerSurvivesMalformedMessages) {
  asio::io_context io;
  // Keeps run() from returning while the context has no work, for instance before the server
  // starts.
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  server::ServerOptions o;
  o.listen_host = "127.0.0.1";
  o.port = 0;
  // Small limits, so that the 200000-byte body sent below exceeds both of them.
  o.transport.receive_buffer = 16384;
  o.transport.max_message = 65536;
  auto s = server::Server::Start(io, o, std::make_shared<server::MemoryAddressSpace>());
  ASSERT_TRUE(s) << s.error().What();
  uint16_t port = (*s)->Port();
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);

  // A raw connection that opened a None channel, then sends what it likes.
  auto open_raw = [&](asio::ip::tcp::socket& sock, secure::ChunkCodec& codec) -> uint32_t {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    transport::Hello h;
    h.receive_buffer = h.send_buffer = 65536;
    h.endpoint_url = url;
    asio::write(sock, asio::buffer(transport::EncodeHello(h)));
    std::string head(8, '\0');
    asio::read(sock, asio::buffer(head));
    // The two low size bytes are enough for these short replies. An ACK of 28 bytes leaves 20
    // after the header, and they must be read in full, or the OPN reply would be parsed from the
    // wrong position.
    uint32_t n = static_cast<uint8_t>(head[4]) | (static_cast<uint8_t>(head[5]) << 8);
    std::string rest(n - 8, '\0');
    asio::read(sock, asio::buffer(rest));
    ua::OpenSecureChannelRequest req;
    req.requested_lifetime = 60000;
    asio::write(sock, asio::buffer(*codec.EncodeOpn(1, secure::EncodeMessage(req))));
    asio::read(sock, asio::buffer(head));
    n = static_cast<uint8_t>(head[4]) | (static_cast<uint8_t>(head[5]) << 8);
    rest.assign(n - 8, '\0');
    asio::read(sock, asio::buffer(rest));
    auto reply = codec.DecodeOpn(head + rest);
    if (!reply) {
      ADD_FAILURE() << reply.error().What();
      return 0u;
    }
    ua::Decoder d(reply->body);
    // The body starts with the NodeId of its type, which has to be read off before the response
    // fields line up.
    ua::NodeId type;
    d.Read(type);
    ua::OpenSecureChannelResponse resp;
    d.Read(resp);
    // Later chunks must carry the channel id and token the server issued, so that they belong to
    // the open channel and the mutated bodies get a chance to be decoded.
    codec.channel_id = resp.security_token.channel_id;
    return resp.security_token.token_id;
  };

  auto seeds = Seeds();
  std::mt19937 rng(99);
  secure::Limits lim;
  lim.send_buffer = 65536;
  for (int conn = 0; conn < 20; ++conn) {
    asio::ip::tcp::socket sock(io);
    secure::ChunkCodec codec;
    uint32_t token = open_raw(sock, codec);
    for (int i = 0; i < 25; ++i) {
      std::string body = Mutate(seeds[rng() % 4], rng);
      if (i == 24 && conn % 2 == 0) body.assign(200000, 'z');  // more than the server's message limit
      // Request ids run from 2 to 26, because the OPN already used 1.
      auto chunks = codec.EncodeSymmetric("MSG", token, {}, static_cast<uint32_t>(i + 2), body, lim);
      if (!chunks) continue;
      boost::system::error_code ec;
      // The server may have closed the connection over an earlier message. The error code keeps
      // that from throwing, and the test goes on with the next connection.
      for (const auto& c : *chunks) asio::write(sock, asio::buffer(c), ec);
      if (ec) break;
    }
    boost::system::error_code ec;
    sock.close(ec);
  }
  // After all that, an ordinary client is served.
  auto eps = client::GetEndpointsSync(io, url);
  ASSERT_TRUE(eps) << eps.error().What();
  client::ClientOptions co;
  co.url = url;
  co.endpoint = *client::SelectEndpoint(*eps, "None", std::nullopt);
  auto c = client::Client::Create(io, co);
  ASSERT_TRUE(c->ConnectSync());
  auto v = c->ReadSync({{ua::NodeId(0, 2258), 13, "", {}}});
  ASSERT_TRUE(v);
  // A correctly typed value shows that the server still answers requests, not merely that it
  // accepts connections.
  EXPECT_TRUE((*v)[0].value->Get<ua::DateTime>());
  c->CloseSync();
  (*s)->Stop();
  // The context must outlive the thread inside run(), so the guard is released, the context
  // stopped and the thread joined before either goes out of scope; destroying a joinable
  // std::thread would end the process.
  guard.reset();
  io.stop();
  t.join();
}
