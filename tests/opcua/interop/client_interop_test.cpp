// Our client against a node-opcua server: every security policy and mode with anonymous,
// user-name and certificate logins; the attribute and view services; a subscription that
// survives the server going away and coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/process.h"
#include "opcua/client/client.h"
#include "opcua/node_peer.h"
#include "opcua/test_pki.h"
#include "support/ports.h"

using namespace corvane;
using namespace corvane::opcua;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using MSM = ua::MessageSecurityMode;

namespace {

// Runs the io_context on its own thread so the blocking Sync calls can wait on the test thread.
// Members are built in declaration order, so the context and its work guard exist before the
// thread calls run(); without the guard run() could return at once for lack of work.
struct Io {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~Io() {
    guard.reset();
    io.stop();
    // The join has to come before the members are destroyed, since the thread is still inside
    // io.run() until then.
    t.join();
  }
};


// Made on first use and then shared by every client in the process, so all of them present one
// certificate and key. The URI here has to stay equal to application_uri in Options.
const corvane::testing::Party& App() {
  static corvane::testing::Party i = corvane::testing::SelfSigned("urn:corvane:test:client");
  return i;
}

class NodeServer {
 public:
  explicit NodeServer(const std::string& pki) : pki_(pki) {}
  // Sets the PKI directory in this process's environment before spawning the script. Returns false
  // if the spawn fails or no READY line comes within 60 seconds. It can be called again after
  // Stop, which the restart test does with the same port and PKI directory.
  bool Start(uint16_t port) {
    port_ = port;
    ::setenv("OPCUA_PKI_DIR", pki_.c_str(), 1);
    if (!proc_.Start(corvane::testing::NodeArgs("opcua_server.js", {std::to_string(port)}))) return false;
    return proc_.WaitFor("READY", 60s).has_value();
  }
  void Stop() { proc_.Stop(); }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  std::string Output() const { return proc_.Output(); }

 private:
  std::string pki_;
  uint16_t port_ = 0;
  ChildProcess proc_;
};

// The certificate and key are filled in for every endpoint, also for policy None, so callers vary
// only the endpoint and the identity.
client::ClientOptions Options(const std::string& url, const ua::EndpointDescription& ep, client::Identity id) {
  client::ClientOptions o;
  o.url = url;
  o.endpoint = ep;
  o.identity = std::move(id);
  o.application_uri = "urn:corvane:test:client";
  o.certificate = App().cert;
  o.key = App().key;
  o.request_timeout = 10s;
  // Short enough for many retries within the 20 seconds that the restart test allows for
  // reconnecting.
  o.reconnect_interval = 500ms;
  return o;
}

// The parse result is dereferenced without a check, so callers must pass well-formed node id text.
// A node that is merely unknown to the server is fine and comes back as a status.
ua::ReadValueId ValueOf(const std::string& node) { return ua::ReadValueId{*ua::NodeId::Parse(node), 13, "", {}}; }

ua::WriteValue WriteOf(const std::string& node, ua::Variant v) {
  ua::WriteValue w;
  w.node_id = *ua::NodeId::Parse(node);
  w.value.value = std::move(v);
  return w;
}

// Each test gets a fresh fixture and so its own server process and PKI directory. Members are
// destroyed in reverse order: the io thread is joined first, then the server goes, and the
// directory it works in goes last.
class ClientInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(corvane::testing::NodeOpcuaInstalled()) << "run scripts/install-deps.sh --peers (npm ci in tests/peers-js)";
    ASSERT_FALSE(dir_.Path().empty());
    // A port found free can be taken by a test running beside this one before the server
    // listens on it: then another port.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      server_ = std::make_unique<NodeServer>(dir_.Path() + "/pki");
      up = server_->Start(corvane::testing::FreePort());
      // Only an address clash is worth another try. With any other failure the loop ends at once,
      // and the assertion below prints what the server wrote.
      if (!up && server_->Output().find("EADDRINUSE") == std::string::npos) break;
    }
    ASSERT_TRUE(up) << server_->Output();
  }
  corvane::testing::TempDir dir_;
  std::unique_ptr<NodeServer> server_;
  Io io_;
};

}  // namespace

// Opens 33 sessions one after another: 11 policy and mode pairs, each with three identities. Each
// session connects, writes, reads back and closes before the next one starts.
TEST_F(ClientInterop, EveryPolicyModeAndIdentity) {
  auto eps = client::GetEndpointsSync(io_.io, server_->Url());
  ASSERT_TRUE(eps) << eps.error().What();
  auto servers = client::FindServersSync(io_.io, server_->Url());
  ASSERT_TRUE(servers) << servers.error().What();
  ASSERT_FALSE(servers->empty());

  struct Case {
    const char* policy;
    MSM mode;
  };
  // None is only paired with mode None; the five other policies times two modes add ten more
  // cases.
  std::vector<Case> cases = {{"None", MSM::None}};
  for (const char* p : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
    for (MSM m : {MSM::Sign, MSM::SignAndEncrypt}) cases.push_back({p, m});
  auto user = corvane::testing::SelfSigned("urn:corvane:test:user");
  // Raised before each write, so the sessions write 101 up to 133. Because no value repeats, a
  // read cannot pass on what an earlier session left in the node.
  int written = 100;
  for (const auto& c : cases) {
    auto ep = client::SelectEndpoint(*eps, c.policy, c.mode);
    ASSERT_TRUE(ep) << c.policy << ": " << ep.error().What();
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::string(c.policy) + " mode " + std::to_string(static_cast<int>(c.mode)) + " identity " +
                   std::to_string(kind));
      client::Identity id = kind == 0   ? client::Identity::Anonymous()
                            : kind == 1 ? client::Identity::UserName("gwuser", "gwpass")
                                        : client::Identity::X509(user.cert, user.key);
      auto cl = client::Client::Create(io_.io, Options(server_->Url(), *ep, id));
      auto r = cl->ConnectSync();
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(cl->State(), client::ConnectionState::Connected);
      // Only a secured channel has a server certificate to compare. It must be the one the
      // endpoint description announced.
      if (std::string(c.policy) != "None") {
        EXPECT_EQ(cl->ServerCertificate(), *secure::Certificate::FromDer(ep->server_certificate));
      }
      // The explicit int32_t matters: the server refuses a value of another type for this node, as
      // the next test shows with a string.
      auto w = cl->WriteSync({WriteOf("ns=1;s=Counter", ua::Variant(int32_t{++written}))});
      ASSERT_TRUE(w) << w.error().What();
      EXPECT_TRUE((*w)[0].IsGood()) << (*w)[0].Name();
      auto v = cl->ReadSync({ValueOf("ns=1;s=Temperature"), ValueOf("ns=1;s=Counter"), ValueOf("i=2258")});
      ASSERT_TRUE(v) << v.error().What();
      ASSERT_EQ(v->size(), 3u);
      // The -1 stands in when the variant holds another type, so a wrong type shows up as a failed
      // comparison and not as a dereference of nothing.
      EXPECT_EQ((*v)[0].value->Get<double>() ? *(*v)[0].value->Get<double>() : -1, 21.5);
      EXPECT_EQ((*v)[1].value->Get<int32_t>() ? *(*v)[1].value->Get<int32_t>() : -1, written);
      // The third node is checked for its type only, as no fixed value is expected of it.
      EXPECT_TRUE((*v)[2].value->Get<ua::DateTime>());
      cl->CloseSync();
      EXPECT_EQ(cl->State(), client::ConnectionState::Closed);
    }
  }
  // A wrong password is refused by the server with its status.
  auto ep = client::SelectEndpoint(*eps, "Basic256Sha256", MSM::SignAndEncrypt);
  // Everything except the password matches a login that succeeded in the loop above, so the
  // failure can only come from the credentials.
  auto bad = client::Client::Create(io_.io, Options(server_->Url(), *ep, client::Identity::UserName("gwuser", "nope")));
  auto r = bad->ConnectSync();
  ASSERT_FALSE(r);
  EXPECT_EQ(secure::StatusOf(r.error()), ua::status::BadUserAccessDenied) << r.error().What();
  // An endpoint whose certificate is not the server's: the server cannot open the channel.
  auto forged = *ep;
  // The URL still leads to the real server, but the client now encrypts its OPN for a key that
  // server does not hold. Only the failure is asserted, not a particular status.
  forged.server_certificate = ua::ByteString(corvane::testing::SelfSigned("urn:other").cert.Der());
  auto wrong = client::Client::Create(io_.io, Options(server_->Url(), forged, client::Identity::Anonymous()));
  EXPECT_FALSE(wrong->ConnectSync());
}

TEST_F(ClientInterop, AttributeAndViewServices) {
  auto eps = client::GetEndpointsSync(io_.io, server_->Url());
  ASSERT_TRUE(eps);
  auto cl = client::Client::Create(io_.io, Options(server_->Url(), *client::SelectEndpoint(*eps, "None", std::nullopt),
                                                   client::Identity::Anonymous()));
  ASSERT_TRUE(cl->ConnectSync());

  // Values of several built-in types, an array, an unknown node and the read-only node.
  auto v = cl->ReadSync({ValueOf("ns=1;s=Small"), ValueOf("ns=1;s=Signed"), ValueOf("ns=1;s=Word"), ValueOf("ns=1;s=Ratio"),
                         ValueOf("ns=1;s=Label"), ValueOf("ns=1;s=Array"), ValueOf("ns=1;s=Nope"), ValueOf("ns=1;s=Running")});
  // The call as a whole succeeds although one node is unknown. Results come back in request order,
  // each with its own status, so index 6 is the missing node and its neighbours still carry
  // values.
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(*(*v)[0].value->Get<uint8_t>(), 7);
  EXPECT_EQ(*(*v)[1].value->Get<int8_t>(), -3);
  EXPECT_EQ(*(*v)[2].value->Get<uint16_t>(), 65535);
  EXPECT_EQ(*(*v)[3].value->Get<float>(), 0.5f);
  EXPECT_EQ(*(*v)[4].value->Get<std::string>(), "hello");
  ASSERT_TRUE((*v)[5].value->is_array);
  EXPECT_EQ((*v)[5].value->array_type, ua::BuiltinType::Int16);
  // std::get throws if the element is not an int16_t and at() throws past the end, so this line
  // checks the element type and a minimum length along with the value.
  EXPECT_EQ(std::get<int16_t>((*v)[5].value->array.at(1)), -2);
  EXPECT_EQ((*v)[6].status, ua::StatusCode(ua::status::BadNodeIdUnknown));
  EXPECT_EQ(*(*v)[7].value->Get<bool>(), true);

  auto w = cl->WriteSync({WriteOf("ns=1;s=Counter", ua::Variant(std::string("text"))),
                          WriteOf("ns=1;s=ReadOnly", ua::Variant(2.0)), WriteOf("ns=1;s=Label", ua::Variant("x"))});
  // The write is not all or nothing: two items are refused for different reasons while the third
  // still goes through.
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)[0], ua::StatusCode(ua::status::BadTypeMismatch));
  EXPECT_EQ((*w)[1], ua::StatusCode(ua::status::BadNotWritable));
  EXPECT_TRUE((*w)[2].IsGood());

  // A browse limited to 10 references per node continues with BrowseNext until all 25 are seen.
  ua::BrowseDescription bd;
  bd.node_id = *ua::NodeId::Parse("ns=1;s=Many");
  bd.reference_type_id = ua::NodeId(0, ua::id::HasComponent);
  auto b = cl->BrowseSync({bd}, 10);
  ASSERT_TRUE(b) << b.error().What();
  std::vector<std::string> names;
  auto res = (*b)[0];
  // With 25 references and a limit of 10, pages of 10, 10 and 5 need three passes. The bound of
  // ten passes keeps a server that never stops returning continuation points from hanging the
  // test.
  for (int guard = 0; guard < 10; ++guard) {
    for (const auto& ref : res.references) names.push_back(ref.browse_name.name);
    if (res.continuation_point.empty()) break;
    // Passing false asks for the next page; true would release the continuation point instead.
    auto next = cl->BrowseNextSync({res.continuation_point}, false);
    ASSERT_TRUE(next) << next.error().What();
    res = (*next)[0];
  }
  EXPECT_EQ(names.size(), 25u);

  ua::BrowsePath path;
  path.starting_node = ua::NodeId(0, ua::id::ObjectsFolder);
  // Two hops from the Objects folder: TestDevice, then Counter, both names in namespace 1. In each
  // element false means follow forward references, and true admits subtypes, without which the
  // abstract HierarchicalReferences type would match no actual reference.
  path.relative_path.elements = {{ua::NodeId(0, ua::id::HierarchicalReferences), false, true, {1, "TestDevice"}},
                                 {ua::NodeId(0, ua::id::HierarchicalReferences), false, true, {1, "Counter"}}};
  // The coroutine runs on the io thread while get() blocks the test thread. Waiting like this on
  // the io thread itself would deadlock.
  auto t = boost::asio::co_spawn(io_.io, cl->TranslateBrowsePaths({path}), boost::asio::use_future).get();
  ASSERT_TRUE(t) << t.error().What();
  ASSERT_EQ((*t)[0].targets.size(), 1u);
  EXPECT_EQ((*t)[0].targets[0].target_id.node.ToString(), "ns=1;s=Counter");

  auto reg = boost::asio::co_spawn(io_.io, cl->RegisterNodes({*ua::NodeId::Parse("ns=1;s=Counter")}),
                                   boost::asio::use_future).get();
  ASSERT_TRUE(reg) << reg.error().What();
  ASSERT_EQ(reg->size(), 1u);
  // A server may hand out other ids than the ones registered, so the returned list is what gets
  // unregistered.
  EXPECT_TRUE(boost::asio::co_spawn(io_.io, cl->UnregisterNodes(*reg), boost::asio::use_future).get());
  cl->CloseSync();
}

// Checks the notifications before an outage, takes the server down and up on the same port, then
// expects the same client and subscription to deliver again without any new call from the test.
TEST_F(ClientInterop, SubscriptionSurvivesAServerRestart) {
  auto eps = client::GetEndpointsSync(io_.io, server_->Url());
  ASSERT_TRUE(eps);
  auto cl = client::Client::Create(
      io_.io, Options(server_->Url(), *client::SelectEndpoint(*eps, "Basic256Sha256", MSM::SignAndEncrypt),
                      client::Identity::Anonymous()));
  ASSERT_TRUE(cl->ConnectSync());
  client::NotificationQueue q(1000);
  client::SubscriptionSettings set;
  set.publishing_interval_ms = 100;
  auto sub = cl->CreateSubscriptionSync(set, q.Handler());
  ASSERT_TRUE(sub) << sub.error().What();
  client::MonitoredItemRequest item;
  item.item = ValueOf("ns=1;s=Ticker");
  item.sampling_interval_ms = 100;
  // A bad item does not spoil the request: each item gets its own status and the subscription goes
  // on with the good one.
  auto items = cl->AddMonitoredItemsSync(*sub, {item, client::MonitoredItemRequest{ValueOf("ns=1;s=Nope")}});
  ASSERT_TRUE(items) << items.error().What();
  EXPECT_TRUE((*items)[0].status.IsGood());
  EXPECT_EQ((*items)[1].status, ua::StatusCode(ua::status::BadNodeIdUnknown));

  // Counts Ticker notifications that carry a value until enough have come or the time is up, and
  // skips all others. Pop waits at most 100 ms, so the deadline is overrun by about one such wait
  // at most.
  auto count_until = [&](size_t want, std::chrono::milliseconds limit) {
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (got < want && std::chrono::steady_clock::now() < until)
      if (auto n = q.Pop(100ms); n && n->value.value && n->node == *ua::NodeId::Parse("ns=1;s=Ticker")) ++got;
    return got;
  };
  EXPECT_GE(count_until(5, 5s), 5u);

  uint16_t port = static_cast<uint16_t>(std::stoi(server_->Url().substr(20)));
  server_->Stop();
  // Wait until the client has noticed the loss. Otherwise the later wait for Connected could end
  // at once on the old state, before any reconnect took place.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (cl->State() == client::ConnectionState::Connected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(cl->State(), client::ConnectionState::Connected);
  ASSERT_TRUE(server_->Start(port)) << server_->Output();  // same PKI: the same server certificate
  until = std::chrono::steady_clock::now() + 20s;
  while (cl->State() != client::ConnectionState::Connected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(cl->State(), client::ConnectionState::Connected);
  // One outage counts once, however many attempts were made while the server was down.
  EXPECT_EQ(cl->Reconnects(), 1u);
  // Empties the queue of values delivered before the restart, which could otherwise satisfy the
  // count below on their own.
  while (q.Pop(0ms)) {
  }
  EXPECT_GE(count_until(5, 5s), 5u) << "the subscription was made again on the new session";
  // The id obtained before the restart must still work for the caller, even though the server
  // behind it is a new process.
  EXPECT_TRUE(cl->DeleteSubscriptionSync(*sub));
  cl->CloseSync();
}
