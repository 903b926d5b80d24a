// Secure channels between our client and server roles over loopback TCP: every policy and mode,
// messages over several chunks, token renewal, an expired token, a wrong server certificate and
// a HEL with buffers below the minimum, each refused with its status.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "opcua/channel/secure_channel.h"
#include "opcua/test_pki.h"

using namespace corvane;
using namespace corvane::opcua;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using corvane::testing::Party;
using MSM = ua::MessageSecurityMode;

namespace {


// The static is built on first use and kept, so every caller gets the same certificate and key.
// ServerParty works the same way, and the tests depend on it: the certificate ClientOptions
// expects must be the very one ServerOptions presents.
const Party& ClientParty() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:client");
  return p;
}
const Party& ServerParty() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:server");
  return p;
}

// A server that echoes every message, on its own io_context thread.
class EchoServer {
 public:
  // The thread starts last, once the listener exists, the echo callback is set and the accept loop
  // is queued, so nothing here races with the running context. Port 0 lets the system pick a free
  // port, which Url() then reports. The echo reuses the request id, which ties the reply to its
  // request.
  explicit EchoServer(channel::ServerChannelOptions o) : opts_(std::move(o)) {
    listener_ = std::move(*transport::Listener::Listen(io_.get_executor(), "127.0.0.1", 0));
    opts_.on_request = [](const std::shared_ptr<channel::SecureChannel>& ch, uint32_t id, std::string m) {
      ch->Send(id, std::move(m));
    };
    asio::co_spawn(io_, Accept(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    asio::post(io_, [this] { listener_->Close(); });
    // Makes run() return so that the join can finish. The join must come before the members are
    // destroyed, because the thread works on them.
    io_.stop();
    thread_.join();
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(listener_->Port()); }

 private:
  // Gives each connection its own strand, shared by its socket and its Serve coroutine, so the
  // handlers of one channel do not run at the same time. Channel ids count up from 1, and the loop
  // ends at the first failed accept.
  asio::awaitable<void> Accept() {
    uint32_t id = 1;
    for (;;) {
      auto strand = asio::make_strand(io_);
      auto c = co_await listener_->Accept(strand);
      if (!c) co_return;
      asio::co_spawn(strand, channel::SecureChannel::Serve(*c, strand, opts_, id++), [](std::exception_ptr) {});
    }
  }
  // Declared first and so destroyed last, after the listener that was created on its executor.
  asio::io_context io_;
  channel::ServerChannelOptions opts_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread thread_;
};

// The order of the security list matters: None is at index 0, then each policy follows with Sign
// and SignAndEncrypt, 11 entries in all. WrongCertificatesAndPoliciesAreRefused cuts this list by
// position.
channel::ServerChannelOptions ServerOptions() {
  channel::ServerChannelOptions o;
  o.certificate = ServerParty().cert;
  o.key = ServerParty().key;
  o.security.push_back({&secure::PolicyNone(), MSM::None});
  for (const char* n : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
    for (MSM m : {MSM::Sign, MSM::SignAndEncrypt}) o.security.push_back({secure::FindPolicy(n), m});
  // Below the 1000 ms that the renewal test requests, so the server can grant that lifetime
  // unchanged.
  o.min_lifetime_ms = 300;
  o.timeout = 3s;
  return o;
}

channel::ClientChannelOptions ClientOptions(const char* policy, MSM mode) {
  channel::ClientChannelOptions o;
  o.security.policy = secure::FindPolicy(policy);
  o.security.mode = mode;
  o.security.local_cert = ClientParty().cert;
  o.security.local_key = ClientParty().key;
  o.security.remote_cert = ServerParty().cert;
  o.timeout = 3s;
  return o;
}

// A client-side io_context thread and helpers that run coroutines there and wait.
class ClientSide {
 public:
  ClientSide() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientSide() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Blocks the calling thread on the future until the coroutine on the I/O thread ends. It must
  // not be called from that I/O thread, which would then wait for itself.
  Result<std::shared_ptr<channel::SecureChannel>> Open(const std::string& url, channel::ClientChannelOptions o) {
    auto strand = asio::make_strand(io_);
    return asio::co_spawn(strand, channel::SecureChannel::Open(strand, url, std::move(o)), asio::use_future).get();
  }
  // Runs on the channel's own executor, so the request does not touch the channel's state
  // alongside its other work there.
  Result<std::string> Request(const std::shared_ptr<channel::SecureChannel>& ch, std::string m) {
    return asio::co_spawn(ch->Executor(), ch->Request(std::move(m), 3s), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  // Sits between io_ and thread_ because members are initialised in this order: without the guard
  // in place first, run() could find no work and return before the first Open.
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The size grows with n: for 20000 nodes the names node0 to node19999 alone take 168890 bytes.
std::string Message(size_t n) {
  ua::ReadRequest r;
  r.nodes_to_read.resize(n);
  for (size_t i = 0; i < n; ++i) r.nodes_to_read[i].node_id = ua::NodeId::String(2, "node" + std::to_string(i));
  return secure::EncodeMessage(r);
}

}  // namespace

TEST(OpcUaChannel, EveryPolicyAndModeCarriesMessages) {
  EchoServer server(ServerOptions());
  ClientSide client;
  struct Case {
    const char* policy;
    MSM mode;
  };
  std::vector<Case> cases = {{"None", MSM::None}};
  for (const char* n : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
    for (MSM m : {MSM::Sign, MSM::SignAndEncrypt}) cases.push_back({n, m});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(static_cast<int>(c.mode)));
    auto ch = client.Open(server.Url(), ClientOptions(c.policy, c.mode));
    ASSERT_TRUE(ch) << ch.error().What();
    // ClientOptions passes a server certificate for every policy, yet a None channel must report
    // none.
    EXPECT_EQ((*ch)->Security().remote_cert.Empty(), std::string(c.policy) == "None");
    for (size_t n : {size_t{1}, size_t{20000}}) {  // the second needs several chunks each way
      std::string m = Message(n);
      auto r = client.Request(*ch, m);
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, m);
    }
    (*ch)->Close();
  }
}

TEST(OpcUaChannel, TokensRenewAndAnExpiredTokenIsRefused) {
  EchoServer server(ServerOptions());
  ClientSide client;
  for (const char* policy : {"None", "Basic256Sha256"}) {
    SCOPED_TRACE(policy);
    auto o = ClientOptions(policy, MSM::SignAndEncrypt);
    // Renewal at 75 % of the lifetime leaves 500 ms before the server refuses the token (125 %),
    // enough for a loaded machine running the sanitizer build.
    o.requested_lifetime_ms = 1000;
    auto ch = client.Open(server.Url(), o);
    ASSERT_TRUE(ch) << ch.error().What();
    uint32_t first = (*ch)->TokenId();
    EXPECT_EQ((*ch)->RevisedLifetime(), 1000u);
    for (int i = 0; i < 8; ++i) {  // 2.4 s: past two lifetimes, so the token must have renewed
      std::this_thread::sleep_for(300ms);
      auto r = client.Request(*ch, Message(1));
      ASSERT_TRUE(r) << r.error().What();
    }
    // The first token would be refused from 1250 ms on, so without renewal the fifth request, at
    // about 1500 ms, would already have failed. The higher id confirms that a new token was
    // issued.
    EXPECT_GT((*ch)->TokenId(), first);

    // The same options with renewal off: the channel opens normally, then its only token runs out
    // while it sits idle, and the refusal has to reach the caller as a status.
    o.renew = false;
    auto stale = client.Open(server.Url(), o);
    ASSERT_TRUE(stale);
    std::this_thread::sleep_for(1400ms);  // past 125 % of the lifetime
    auto r = client.Request(*stale, Message(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(secure::StatusOf(r.error()), ua::status::BadSecureChannelTokenUnknown) << r.error().What();
  }
}

TEST(OpcUaChannel, WrongCertificatesAndPoliciesAreRefused) {
  auto so = ServerOptions();
  // Keeps indexes 0 to 4. Basic256 stays, so the first case below gets past the policy check and
  // fails on the certificate, while Basic256Sha256 is gone and fails as a policy.
  so.security.resize(1 + 2 * 2);  // None and Basic128Rsa15/Basic256 only
  EchoServer server(so);
  ClientSide client;
  // The client expects another server certificate: the server cannot decrypt the OPN.
  auto o = ClientOptions("Basic256", MSM::Sign);
  o.security.remote_cert = ClientParty().cert;
  auto ch = client.Open(server.Url(), o);
  ASSERT_FALSE(ch);
  EXPECT_EQ(secure::StatusOf(ch.error()), ua::status::BadCertificateInvalid) << ch.error().What();

  ch = client.Open(server.Url(), ClientOptions("Basic256Sha256", MSM::Sign));
  ASSERT_FALSE(ch);
  EXPECT_EQ(secure::StatusOf(ch.error()), ua::status::BadSecurityPolicyRejected) << ch.error().What();

  // A server that refuses the client's application certificate.
  auto so2 = ServerOptions();
  // The policy and the certificates match here, so only this callback can refuse the client, and
  // its status must arrive there unchanged.
  so2.validate_client = [](const secure::Certificate&) -> Result<> {
    return Fail(secure::UaError(ua::status::BadCertificateUntrusted, "not trusted"));
  };
  EchoServer strict(so2);
  ch = client.Open(strict.Url(), ClientOptions("Basic256Sha256", MSM::SignAndEncrypt));
  ASSERT_FALSE(ch);
  EXPECT_EQ(secure::StatusOf(ch.error()), ua::status::BadCertificateUntrusted) << ch.error().What();
}

TEST(OpcUaChannel, MalformedHandshakesGetAnError) {
  EchoServer server(ServerOptions());
  // Never run: the socket calls below are synchronous and need the context only to exist.
  asio::io_context io;
  auto send = [&](const std::string& bytes) {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(server.Url().substr(20)))});
    asio::write(s, asio::buffer(bytes));
    std::string head(8, '\0');
    boost::system::error_code ec;
    asio::read(s, asio::buffer(head), ec);
    if (ec) return std::string("closed");
    uint32_t n = 0;
    // Bytes 4 to 7 hold the message size, low byte first, and it includes the 8-byte header: 20 00
    // 00 00 means 32 bytes, of which 24 are still to be read.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(head[4 + i])) << (8 * i);
    std::string body(n - 8, '\0');
    asio::read(s, asio::buffer(body), ec);
    return head.substr(0, 3) + ":" + transport::DecodeError(head + body).Code();
  };
  transport::Hello h;
  h.receive_buffer = h.send_buffer = 1024;
  h.endpoint_url = "opc.tcp://x";
  EXPECT_EQ(send(transport::EncodeHello(h)), "ERR:BadTcpInternalError");
  EXPECT_EQ(send(std::string("GET / HTTP/1.1\r\n\r\n")), "closed");  // a size of 0x2f20 over the limit: dropped
  std::string huge = transport::EncodeHello(h);
  // Sets the low three size bytes, so the header claims 16777215 bytes. The server must hang up
  // instead of waiting for them, and unlike the first HEL this one gets no ERR.
  huge[4] = '\xff';
  huge[5] = '\xff';
  huge[6] = '\xff';
  EXPECT_EQ(send(huge), "closed");
}
