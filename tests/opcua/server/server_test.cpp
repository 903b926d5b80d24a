// The server's address space and services, driven by our own client over loopback: attributes,
// writes with type checks, browse filters and paging, path translation, sampling and publishing,
// and refusals with the status a client gets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "opcua/client/client.h"
#include "opcua/server/server.h"
#include "opcua/test_pki.h"

using namespace corvane;
using namespace corvane::opcua;
using namespace std::chrono_literals;
using MSM = ua::MessageSecurityMode;
namespace asio = boost::asio;
using corvane::testing::Party;

namespace {

// The function-local static makes the RSA key once, on the first call, and every later fixture in
// the process reuses it. The URI matches the ServerIdentity given to Space.
const Party& ServerParty() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:server");
  return p;
}
// Its URI has to match the application_uri that Connect sends. Connect also takes its private key
// from here for every client.
const Party& ClientParty() {
  static Party p = corvane::testing::SelfSigned("urn:corvane:test:client");
  return p;
}

// Without a second argument this addresses the Value attribute; the index range stays empty, so a
// whole value is read.
ua::ReadValueId Attr(const ua::NodeId& n, ua::AttributeId a = ua::AttributeId::Value) {
  return ua::ReadValueId{n, static_cast<uint32_t>(a), "", {}};
}

// Only the node and the value are filled in. The attribute keeps WriteValue's default, and the
// tests count on that being Value.
ua::WriteValue Put(const ua::NodeId& n, ua::Variant v) {
  ua::WriteValue w;
  w.node_id = n;
  w.value.value = std::move(v);
  return w;
}

// An address space with a folder of 30 variables and a few special ones in namespace 2.
std::shared_ptr<server::MemoryAddressSpace> Space(std::atomic<int>& reads, std::vector<std::string>& writes) {
  auto s = std::make_shared<server::MemoryAddressSpace>(
      server::ServerIdentity{"urn:corvane:test:server", ua::BuildInfo{"", "VELMORA", "Corvane OPC UA Server", "0.0.1", "", {}}});
  // The tests spell ids as "ns=2;s=...", so the index is checked here: any other number would make
  // those lookups miss.
  uint16_t ns = s->AddNamespace("urn:points");
  EXPECT_EQ(ns, 2);
  // The folder has to exist before the variables that name it as parent. Its numeric id 85 equals
  // that of the standard Objects folder; only the namespace tells the two apart.
  EXPECT_TRUE(s->AddObject({ua::NodeId(ns, 85), ua::NodeId(0, ua::id::ObjectsFolder), ua::NodeId(0, ua::id::HasComponent),
                            {ns, "Points"}, ua::LocalizedText("Points"), {}, ua::NodeId(0, ua::id::FolderType)}));
  // Rank -1 declares a scalar and 1 a one-dimensional array. The write checks on "rw" and "arr"
  // depend on that difference as much as on the data type.
  auto add = [&](ua::NodeId id, const std::string& name, uint32_t dt, uint8_t access, ua::Variant v,
                 server::ValueSource src = nullptr, int32_t rank = -1) {
    server::VariableSpec spec;
    spec.id = id;
    spec.parent = ua::NodeId(ns, 85);
    spec.browse_name = {ns, name};
    spec.display_name = ua::LocalizedText(name);
    spec.data_type = ua::NodeId(0, dt);
    spec.access_level = access;
    spec.value_rank = rank;
    spec.value.value = std::move(v);
    spec.source = std::move(src);
    EXPECT_TRUE(s->AddVariable(std::move(spec)));
  };
  // Each variable holds its own index, so v3 starts at 3. Clients may only read these, but the
  // server side can still change them through SetValue and SetValues.
  for (int i = 0; i < 30; ++i)
    add(ua::NodeId::String(ns, "v" + std::to_string(i)), "v" + std::to_string(i), ua::id::Int32, server::kAccessRead,
        ua::Variant(int32_t{i}));
  add(ua::NodeId::String(ns, "rw"), "rw", ua::id::Int32, server::kAccessRead | server::kAccessWrite, ua::Variant(int32_t{0}));
  add(ua::NodeId::String(ns, "ro"), "ro", ua::id::Double, server::kAccessRead, ua::Variant(1.5));
  add(ua::NodeId::String(ns, "arr"), "arr", ua::id::Int16, server::kAccessRead | server::kAccessWrite,
      ua::Variant::Array(std::vector<int16_t>{1, 2}), nullptr, 1);
  // Each call yields a new number, starting at 1, so two samples are never equal and a
  // subscription always has a change to report. The counter is captured by reference and has to
  // outlive the space.
  add(ua::NodeId::String(ns, "counter"), "counter", ua::id::UInt32, server::kAccessRead, ua::Variant(uint32_t{0}), [&reads] {
    ua::DataValue d;
    d.value = ua::Variant(static_cast<uint32_t>(++reads));
    return std::optional<ua::DataValue>(d);
  });
  // Records the node of each write the space accepts and stores, in order. Refused writes do not
  // get here, nor do writes taken over by a router.
  s->SetWriteHandler([&writes](const ua::NodeId& n, const ua::DataValue&) { writes.push_back(n.ToString()); });
  return s;
}

// Server and clients share one io_context, run by a single background thread, while the test body
// blocks on its own thread. Blocking helpers such as Wait and the Sync calls must therefore not be
// used from a handler on io_, which would wait for itself.
class ServerTest : public ::testing::Test {
 protected:
  // The server is not started here: the address space test needs none, and the other tests choose
  // their own limits and security.
  void SetUp() override {
    space_ = Space(reads_, writes_);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. Clients close while the loop still runs and the server can answer, then the
  // server stops, and only then is the loop ended and its thread joined. Joining before the guard
  // is released and the loop stopped would wait forever. server_ is null when a test started none
  // or has reset it.
  void TearDown() override {
    for (auto& c : clients_) c->CloseSync();
    if (server_) server_->Stop();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  void StartServer(server::ServerLimits limits = {}, bool with_none = true) {
    server::ServerOptions o;
    o.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // read back through Port() for url_.
    o.port = 0;
    o.certificate = ServerParty().cert;
    o.key = ServerParty().key;
    o.security = {{secure::FindPolicy("Basic256Sha256"), MSM::SignAndEncrypt}};
    // None goes to the front of the list, ahead of Basic256Sha256. With with_none false, the
    // encrypted policy is the only one offered.
    if (with_none) o.security.insert(o.security.begin(), {&secure::PolicyNone(), MSM::None});
    // This order is also the order of the tokens in an endpoint: a test finds UserName at index 1.
    o.token_types = {ua::UserTokenType::Anonymous, ua::UserTokenType::UserName};
    o.check_user = [](std::string_view u, std::string_view p) { return u == "op" && p == "secret"; };
    o.limits = limits;
    // Warnings may arrive on the io thread while the test reads the list, so both sides take mu_.
    o.warn = [this](std::string_view w) {
      std::lock_guard l(mu_);
      warnings_.emplace_back(w);
    };
    auto s = server::Server::Start(io_, o, space_);
    ASSERT_TRUE(s) << s.error().What();
    server_ = *s;
    url_ = "opc.tcp://127.0.0.1:" + std::to_string(server_->Port());
  }
  // Fetches the endpoints, picks one and connects. A refused connection gives nullptr and leaves
  // the reason in last_error_, which refusal tests then inspect. If fetching the endpoints fails,
  // the test is marked failed and last_error_ keeps its earlier content.
  std::shared_ptr<client::Client> Connect(const char* policy, MSM mode, client::Identity id = client::Identity::Anonymous(),
                                          const Party* app = &ClientParty()) {
    auto eps = client::GetEndpointsSync(io_, url_);
    EXPECT_TRUE(eps) << (eps ? "" : eps.error().What());
    if (!eps) return nullptr;
    client::ClientOptions o;
    o.url = url_;
    // The result is dereferenced unchecked, so callers may ask only for a policy and mode that
    // StartServer put on offer.
    o.endpoint = *client::SelectEndpoint(*eps, policy, mode);
    o.identity = std::move(id);
    o.application_uri = "urn:corvane:test:client";
    o.certificate = app->cert;
    o.key = ClientParty().key;  // the key of the test client, whatever certificate is shown
    auto c = client::Client::Create(io_, o);
    last_error_ = c->ConnectSync();
    if (!last_error_) return nullptr;
    // Only connected clients are kept, so TearDown has no failed ones to close.
    clients_.push_back(c);
    return c;
  }
  // Runs a coroutine on io_ and blocks until it is done; an exception thrown inside it is rethrown
  // here by get().
  template <typename T>
  T Wait(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  // Declared first and so destroyed last, after the server and clients that were built on it.
  asio::io_context io_;
  // Keeps run() from returning while there is no work yet, as between SetUp and StartServer. It is
  // initialised from io_ and must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::atomic<int> reads_{0};
  std::vector<std::string> writes_;
  std::shared_ptr<server::MemoryAddressSpace> space_;
  std::shared_ptr<server::Server> server_;
  std::vector<std::shared_ptr<client::Client>> clients_;
  std::string url_;
  // Outcome of the latest ConnectSync made through Connect, success included.
  Result<> last_error_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

}  // namespace

// Calls the space directly, with no server or client, so a failure here points to the space and
// not to the transport.
TEST_F(ServerTest, AddressSpaceAttributesWritesAndBrowse) {
  using A = ua::AttributeId;
  struct ReadCase {
    const char* node;
    A attr;
    uint32_t status;
  };
  // Status 0 is Good. The pairs show that an attribute must fit the node class: InverseName exists
  // on the reference type i=47 but not on the object i=85, which has no Value either. An unknown
  // node gives a different status from an unknown attribute.
  const ReadCase reads[] = {
      {"i=85", A::NodeClass, 0},           {"i=2258", A::DataType, 0},       {"i=2258", A::Value, 0},
      {"i=85", A::Value, ua::status::BadAttributeIdInvalid},                 {"ns=2;s=nope", A::Value, ua::status::BadNodeIdUnknown},
      {"i=47", A::InverseName, 0},         {"i=85", A::InverseName, ua::status::BadAttributeIdInvalid},
      {"ns=2;s=rw", A::AccessLevel, 0},    {"i=2253", A::EventNotifier, 0},  {"i=85", static_cast<A>(99), ua::status::BadAttributeIdInvalid},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(std::string(c.node) + " " + std::to_string(static_cast<int>(c.attr)));
    auto v = space_->Read(Attr(*ua::NodeId::Parse(c.node), c.attr));
    EXPECT_EQ(v.status.code, c.status);
    // A value is present exactly when the status is Good, so a refused read carries no stale data.
    EXPECT_EQ(v.value.has_value(), c.status == 0);
  }
  // A node class travels as an Int32, where 1 stands for Object.
  EXPECT_EQ(*space_->Read(Attr(ua::NodeId(0, 85), A::NodeClass)).value->Get<int32_t>(), 1);
  EXPECT_EQ(*space_->Read(Attr(ua::NodeId(0, 2258), A::DataType)).value->Get<ua::NodeId>(), ua::NodeId(0, ua::id::UtcTime));
  EXPECT_TRUE(space_->Read(Attr(ua::NodeId(0, 2258))).value->Get<ua::DateTime>());
  EXPECT_EQ(*space_->Read(Attr(ua::NodeId(0, ua::id::ProductName))).value->Get<std::string>(), "Corvane OPC UA Server");

  struct WriteCase {
    const char* node;
    ua::Variant v;
    uint32_t status;
  };
  // Each refusal has one cause. The double written to "ro" has the right type, so only the access
  // level can refuse it; the scalar written to "arr" has the right element type but the wrong
  // rank. A longer array is accepted, as the length is not fixed.
  const WriteCase writes[] = {
      {"ns=2;s=rw", ua::Variant(int32_t{5}), 0},
      {"ns=2;s=rw", ua::Variant(5.0), ua::status::BadTypeMismatch},
      {"ns=2;s=rw", ua::Variant::Array(std::vector<int32_t>{1}), ua::status::BadTypeMismatch},
      {"ns=2;s=arr", ua::Variant(int16_t{1}), ua::status::BadTypeMismatch},
      {"ns=2;s=arr", ua::Variant::Array(std::vector<int16_t>{3, 4, 5}), 0},
      {"ns=2;s=ro", ua::Variant(2.0), ua::status::BadNotWritable},
      {"i=85", ua::Variant(2.0), ua::status::BadNotWritable},
      {"ns=2;s=nope", ua::Variant(2.0), ua::status::BadNodeIdUnknown},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(space_->Write(Put(*ua::NodeId::Parse(c.node), c.v)).code, c.status);
  }
  // The two refused writes to "rw" came after the 5 and left it untouched. The handler saw just
  // the two accepted writes.
  EXPECT_EQ(*space_->Read(Attr(ua::NodeId::String(2, "rw"))).value->Get<int32_t>(), 5);
  EXPECT_EQ((std::vector<std::string>{"ns=2;s=rw", "ns=2;s=arr"}), writes_);
  // Many values under one lock: nodes that are no variables are reported by index.
  ua::DataValue nine;
  nine.value = ua::Variant(int32_t{9});
  std::vector<std::pair<ua::NodeId, ua::DataValue>> many = {
      {ua::NodeId::String(2, "v1"), nine}, {ua::NodeId::String(2, "nope"), nine}, {ua::NodeId(2, 85), nine}};
  // Index 1 is an unknown node and index 2 the folder, which is no variable. The failures do not
  // hold back index 0: v1 goes from 1 to 9 although clients may not write it.
  EXPECT_EQ(space_->SetValues(many), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(*space_->Read(Attr(ua::NodeId::String(2, "v1"))).value->Get<int32_t>(), 9);
  EXPECT_TRUE(many[1].second.value) << "a value that was not set stays with the caller";

  // Returns the browse names in the order the space gives them. A mask of 0 applies no node class
  // filter.
  auto browse = [&](ua::NodeId n, uint32_t ref, bool subtypes, ua::BrowseDirection dir, uint32_t mask = 0) {
    ua::BrowseDescription d;
    d.node_id = n;
    d.reference_type_id = ua::NodeId(0, ref);
    d.include_subtypes = subtypes;
    d.browse_direction = dir;
    d.node_class_mask = mask;
    std::vector<ua::ReferenceDescription> out;
    EXPECT_TRUE(space_->Browse(d, out).IsGood());
    std::vector<std::string> names;
    for (const auto& r : out) names.push_back(r.browse_name.name);
    return names;
  };
  using BD = ua::BrowseDirection;
  EXPECT_EQ(browse(ua::NodeId(0, 85), ua::id::HierarchicalReferences, true, BD::Forward),
            (std::vector<std::string>{"Server", "Points"}));
  // Without subtypes only exact HasComponent references match. Server hangs on Objects by another
  // reference type and drops out.
  EXPECT_EQ(browse(ua::NodeId(0, 85), ua::id::HasComponent, false, BD::Forward), (std::vector<std::string>{"Points"}));
  // The references here are all of subtypes, none of HierarchicalReferences itself, so an exact
  // match finds nothing.
  EXPECT_EQ(browse(ua::NodeId(0, 85), ua::id::HierarchicalReferences, false, BD::Forward), std::vector<std::string>{});
  EXPECT_EQ(browse(ua::NodeId(0, 2253), ua::id::HierarchicalReferences, true, BD::Inverse), (std::vector<std::string>{"Objects"}));
  // Mask 1 lets only objects through, and the children of Server in this space are not objects.
  EXPECT_EQ(browse(ua::NodeId(0, 2253), ua::id::HierarchicalReferences, true, BD::Forward, 1), std::vector<std::string>{});
  EXPECT_EQ(browse(ua::NodeId(0, 2253), ua::id::HasProperty, true, BD::Forward).size(), 3u);
  EXPECT_TRUE(space_->IsSubtype(ua::NodeId(0, ua::id::HasProperty), ua::NodeId(0, ua::id::HierarchicalReferences)));
  // HasTypeDefinition is not hierarchical, so a browse down the tree does not return a node's
  // type.
  EXPECT_FALSE(space_->IsSubtype(ua::NodeId(0, ua::id::HasTypeDefinition), ua::NodeId(0, ua::id::HierarchicalReferences)));
  ua::BrowseDescription bad;
  bad.node_id = ua::NodeId(0, 85);
  // Node 2258 exists but is a variable, so it cannot serve as a reference type.
  bad.reference_type_id = ua::NodeId(0, 2258);
  std::vector<ua::ReferenceDescription> out;
  EXPECT_EQ(space_->Browse(bad, out).code, ua::status::BadReferenceTypeIdInvalid);
}

TEST_F(ServerTest, ServicesThroughOurClient) {
  server::ServerLimits lim;
  lim.max_operations = 100;
  StartServer(lim);
  auto c = Connect("None", MSM::None);
  ASSERT_TRUE(c) << last_error_.error().What();
  // Connect has also fetched the endpoints by now; that exchange leaves no session behind.
  EXPECT_EQ(server_->Sessions(), 1u);

  auto v = c->ReadSync({Attr(ua::NodeId(0, 2258)), Attr(ua::NodeId(0, ua::id::ServerStatus))});
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_TRUE((*v)[0].value->Get<ua::DateTime>());
  EXPECT_TRUE((*v)[0].server_timestamp);
  auto status = ua::Unpack<ua::ServerStatusDataType>(*(*v)[1].value->Get<ua::ExtensionObject>());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->build_info.product_name, "Corvane OPC UA Server");
  auto ttr = c->ReadSync({Attr(ua::NodeId::String(2, "ro"))}, 0, ua::TimestampsToReturn::Neither);
  EXPECT_FALSE((*ttr)[0].server_timestamp);

  // One more than max_operations allows. The same node repeated still counts each time, and the
  // whole call fails instead of single items.
  std::vector<ua::ReadValueId> many(101, Attr(ua::NodeId(0, 2258)));
  auto too_many = c->ReadSync(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(secure::StatusOf(too_many.error()), ua::status::BadTooManyOperations);

  // 32 children of the folder in pages of 10.
  ua::BrowseDescription d;
  d.node_id = ua::NodeId(2, 85);
  d.reference_type_id = ua::NodeId(0, ua::id::HasComponent);
  auto b = c->BrowseSync({d}, 10);
  ASSERT_TRUE(b) << b.error().What();
  size_t total = (*b)[0].references.size();
  EXPECT_EQ(total, 10u);
  auto cp = (*b)[0].continuation_point;
  // An empty continuation point marks the last page. The folder holds v0 to v29 plus rw, ro, arr
  // and counter, 34 in all, which come as 10, 10, 10 and 4.
  while (!cp.empty()) {
    auto n = c->BrowseNextSync({cp}, false);
    ASSERT_TRUE(n);
    total += (*n)[0].references.size();
    cp = (*n)[0].continuation_point;
  }
  EXPECT_EQ(total, 34u);
  b = c->BrowseSync({d}, 10);
  // Passing true releases the point without fetching more. Using it again is reported in that
  // item's status, while the call itself succeeds.
  auto rel = c->BrowseNextSync({(*b)[0].continuation_point}, true);
  ASSERT_TRUE(rel);
  auto gone = c->BrowseNextSync({(*b)[0].continuation_point}, false);
  EXPECT_EQ((*gone)[0].status_code, ua::StatusCode(ua::status::BadContinuationPointInvalid));

  ua::BrowsePath path;
  path.starting_node = ua::NodeId(0, ua::id::ObjectsFolder);
  // Each element holds the reference type, the inverse flag, the subtype flag and the target name.
  // The second path differs only in its last name, so it fails after the first hop has matched,
  // and without spoiling its neighbour.
  path.relative_path.elements = {{ua::NodeId(0, ua::id::HierarchicalReferences), false, true, {2, "Points"}},
                                 {ua::NodeId(0, ua::id::HasComponent), false, true, {2, "v7"}}};
  ua::BrowsePath missing = path;
  missing.relative_path.elements[1].target_name.name = "nope";
  auto t = Wait(c->TranslateBrowsePaths({path, missing}));
  ASSERT_TRUE(t) << t.error().What();
  ASSERT_EQ((*t)[0].targets.size(), 1u);
  EXPECT_EQ((*t)[0].targets[0].target_id.node, ua::NodeId::String(2, "v7"));
  EXPECT_EQ((*t)[1].status_code, ua::StatusCode(ua::status::BadNoMatch));
  auto reg = Wait(c->RegisterNodes({ua::NodeId::String(2, "v1")}));
  ASSERT_TRUE(reg);
  // Registering hands back the same id, not an alias.
  EXPECT_EQ((*reg)[0], ua::NodeId::String(2, "v1"));

  // A service this server does not offer, and a request under an unknown session.
  auto call = Wait(c->RawCall([](const ua::RequestHeader& h) {
    std::string out;
    ua::Encoder e(out);
    e.Write(ua::NodeId(0, 712));  // CallRequest
    e.Write(h);
    // An empty array: no methods to call.
    e.Write(int32_t{0});
    return out;
  }));
  ASSERT_TRUE(call);
  EXPECT_EQ(secure::StatusOf(client::DecodeResponse<ua::ReadResponse>(*call).error()), ua::status::BadServiceUnsupported);
  auto stranger = Wait(c->RawCall([](const ua::RequestHeader& h) {
    ua::ReadRequest r;
    // The header is a copy of the client's own with just the token replaced, so the refusal can
    // only come from the token.
    r.request_header = h;
    r.request_header.authentication_token = ua::NodeId::Opaque(0, "forged");
    r.nodes_to_read = {Attr(ua::NodeId(0, 2258))};
    return secure::EncodeMessage(r);
  }));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(secure::StatusOf(client::DecodeResponse<ua::ReadResponse>(*stranger).error()), ua::status::BadSessionIdInvalid);
  // With no subscription in the session, Publish is refused at once and not held open.
  auto no_sub = Wait(c->Call<ua::PublishResponse>(ua::PublishRequest{}));
  ASSERT_FALSE(no_sub);
  EXPECT_EQ(secure::StatusOf(no_sub.error()), ua::status::BadNoSubscription);

  auto w = c->WriteSync({Put(ua::NodeId::String(2, "rw"), ua::Variant(int32_t{9})), Put(ua::NodeId::String(2, "ro"), ua::Variant(1.0))});
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)[0].IsGood());
  EXPECT_EQ((*w)[1], ua::StatusCode(ua::status::BadNotWritable));
  c->CloseSync();
  // The server may drop the session a moment after CloseSync returns, so the count is polled for
  // up to 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->Sessions() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Sessions(), 0u);
}

TEST_F(ServerTest, RoutedWritesAnswerWithTheRoutersOutcome) {
  // Outcomes come from another thread after the request's handler returned; nodes of one request
  // keep their order, and a node the checks refuse never reaches the router.
  std::mutex mu;
  std::vector<std::string> routed;
  std::vector<std::thread> workers;
  // Reading the Int32 unchecked works because the type check comes first: a double for "rw" is
  // refused before routing. A negative number makes the worker report a failure.
  space_->SetWriteRouter([&](const ua::NodeId& n, const ua::DataValue& v, server::WriteCompletion done) {
    std::lock_guard l(mu);
    routed.push_back(n.ToString());
    bool refuse = *v.value->Get<int32_t>() < 0;
    workers.emplace_back([done = std::move(done), refuse, this, n, v] {
      std::this_thread::sleep_for(50ms);
      // The value is stored before done is called, so a client that has its answer can already
      // read the new value.
      if (!refuse) (void)space_->SetValue(n, v);
      done(refuse ? ua::StatusCode(ua::status::BadCommunicationError) : ua::StatusCode(ua::status::Good));
    });
  });
  StartServer();
  auto c = Connect("None", MSM::None);
  ASSERT_TRUE(c) << last_error_.error().What();
  // The 7 is routed and stored, "ro" is refused by access, -1 is routed and fails, and 2.0 is
  // refused by type. Two results are known at once and two about 50 ms later, yet the answers keep
  // the order of the request.
  auto w = c->WriteSync({Put(ua::NodeId::String(2, "rw"), ua::Variant(int32_t{7})),
                         Put(ua::NodeId::String(2, "ro"), ua::Variant(1.0)),
                         Put(ua::NodeId::String(2, "rw"), ua::Variant(int32_t{-1})),
                         Put(ua::NodeId::String(2, "rw"), ua::Variant(2.0))});
  ASSERT_TRUE(w) << w.error().What();
  ASSERT_EQ(w->size(), 4u);
  EXPECT_TRUE((*w)[0].IsGood());
  EXPECT_EQ((*w)[1], ua::StatusCode(ua::status::BadNotWritable));
  EXPECT_EQ((*w)[2], ua::StatusCode(ua::status::BadCommunicationError));
  EXPECT_EQ((*w)[3], ua::StatusCode(ua::status::BadTypeMismatch));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(routed, (std::vector<std::string>{"ns=2;s=rw", "ns=2;s=rw"}));
  }
  EXPECT_EQ(*space_->Read(Attr(ua::NodeId::String(2, "rw"))).value->Get<int32_t>(), 7);
  EXPECT_TRUE(writes_.empty()) << "a routed write is not stored by the space itself";
  // A std::thread destroyed while still joinable ends the process, so each worker is joined before
  // the vector goes.
  for (auto& t : workers) t.join();
}

TEST_F(ServerTest, SubscriptionsSampleAndPublish) {
  StartServer();
  auto c = Connect("Basic256Sha256", MSM::SignAndEncrypt, client::Identity::UserName("op", "secret"));
  ASSERT_TRUE(c) << last_error_.error().What();
  client::NotificationQueue q(1000);
  client::SubscriptionSettings set;
  set.publishing_interval_ms = 100;
  auto sub = c->CreateSubscriptionSync(set, q.Handler());
  ASSERT_TRUE(sub);
  client::MonitoredItemRequest counter{Attr(ua::NodeId::String(2, "counter")), 100, 10};
  // The interval of 1000000 ms means no second timed sample falls within the test, so a later
  // report must have another cause.
  client::MonitoredItemRequest fixed{Attr(ua::NodeId::String(2, "v3")), 1000000, 1};
  // The unknown node "x" is refused on its own; the other two items are created, and only they are
  // counted.
  auto items = c->AddMonitoredItemsSync(*sub, {counter, fixed, client::MonitoredItemRequest{Attr(ua::NodeId::String(2, "x"))}});
  ASSERT_TRUE(items) << items.error().What();
  EXPECT_TRUE((*items)[0].status.IsGood());
  EXPECT_TRUE((*items)[1].status.IsGood());
  EXPECT_EQ((*items)[2].status, ua::StatusCode(ua::status::BadNodeIdUnknown));
  EXPECT_EQ(server_->MonitoredItems(), 2u);

  // The counter changes on every sample; the fixed variable reports once, then again when set.
  std::vector<uint32_t> counts;
  int fixed_seen = 0;
  auto until = std::chrono::steady_clock::now() + 3s;
  // At 100 ms a sample, five counts take about half a second; the 3 s limit leaves room for a slow
  // machine.
  while ((counts.size() < 5 || fixed_seen < 1) && std::chrono::steady_clock::now() < until) {
    auto n = q.Pop(100ms);
    if (!n || !n->value.value) continue;
    if (n->client_handle == (*items)[0].client_handle) counts.push_back(*n->value.value->Get<uint32_t>());
    if (n->client_handle == (*items)[1].client_handle) ++fixed_seen;
  }
  ASSERT_GE(counts.size(), 5u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(fixed_seen, 1);
  ua::DataValue nv;
  nv.value = ua::Variant(int32_t{-7});
  ASSERT_TRUE(space_->SetValue(ua::NodeId::String(2, "v3"), nv));
  // The value has to be set before this call: the other way round, the old 3 would be sampled and
  // -7 would wait for the timer.
  server_->NotifyChanged(ua::NodeId::String(2, "v3"));  // sampled now, not in 1000 s
  bool changed = false;
  until = std::chrono::steady_clock::now() + 3s;
  while (!changed && std::chrono::steady_clock::now() < until) {
    auto n = q.Pop(100ms);
    // Counter notifications still arrive in the same queue. The handle is compared before the
    // Int32 is read, because the counter carries a UInt32.
    changed = n && n->client_handle == (*items)[1].client_handle && n->value.value &&
              *n->value.value->Get<int32_t>() == -7;
  }
  EXPECT_TRUE(changed);

  // Acknowledged messages are gone; unknown ones were never there.
  auto again = Wait(c->Republish(*sub, 999999));
  ASSERT_FALSE(again);
  EXPECT_EQ(secure::StatusOf(again.error()), ua::status::BadMessageNotAvailable);
  set.publishing_interval_ms = 200;
  EXPECT_TRUE(Wait(c->ModifySubscription(*sub, set)));
  // Items are removed by client handle, taking the count from 2 to 1. Deleting the subscription
  // then takes the remaining item with it.
  EXPECT_TRUE(Wait(c->RemoveMonitoredItems(*sub, {(*items)[0].client_handle})));
  EXPECT_EQ(server_->MonitoredItems(), 1u);
  EXPECT_TRUE(c->DeleteSubscriptionSync(*sub));
  EXPECT_EQ(server_->MonitoredItems(), 0u);
}

TEST_F(ServerTest, RefusalsCarryTheirStatus) {
  StartServer();
  // A certificate whose key the client does not hold: its OPN signature cannot verify.
  Party other = corvane::testing::SelfSigned("urn:corvane:test:client");
  // The other certificate bears the same URI as the client's, so the mismatched key is what gets
  // it refused.
  EXPECT_FALSE(Connect("Basic256Sha256", MSM::SignAndEncrypt, client::Identity::Anonymous(), &other));
  EXPECT_EQ(secure::StatusOf(last_error_.error()), ua::status::BadSecurityChecksFailed) << last_error_.error().What();
  EXPECT_FALSE(Connect("Basic256Sha256", MSM::SignAndEncrypt, client::Identity::UserName("op", "wrong")));
  EXPECT_EQ(secure::StatusOf(last_error_.error()), ua::status::BadUserAccessDenied);
  // Over None the password is still encrypted with the server's key (token policy Basic256Sha256).
  auto c = Connect("None", MSM::None, client::Identity::UserName("op", "secret"));
  ASSERT_TRUE(c) << last_error_.error().What();
  // Index 1 is the UserName token, since StartServer lists Anonymous first.
  EXPECT_EQ(c->Options().endpoint.user_identity_tokens[1].security_policy_uri,
            "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  {
    std::lock_guard l(mu_);
    for (const auto& w : warnings_) EXPECT_EQ(w.find("without encryption"), std::string::npos) << w;
  }
  // The server stopping ends the client's channel.
  server_->Stop();
  // With server_ null, TearDown does not stop the server a second time.
  server_.reset();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (c->State() == client::ConnectionState::Connected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // Which state follows is left open; the client only has to notice that the connection is gone.
  EXPECT_NE(c->State(), client::ConnectionState::Connected);
}

TEST_F(ServerTest, NoneChannelsServeDiscoveryOnlyWhenNoneIsNotOffered) {
  StartServer({}, false);
  auto eps = client::GetEndpointsSync(io_, url_);
  ASSERT_TRUE(eps) << eps.error().What();
  // Only the encrypted endpoint is advertised, and discovery still works.
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0].security_mode, MSM::SignAndEncrypt);
  EXPECT_TRUE(client::FindServersSync(io_, url_));
  // A session over a None channel is refused; over the offered policy it is made.
  auto forged = (*eps)[0];
  // Connect picks from the advertised endpoints and could not ask for None here, so the test
  // alters a copy and builds the client itself.
  forged.security_policy_uri = std::string(secure::PolicyNone().uri);
  forged.security_mode = MSM::None;
  client::ClientOptions o;
  o.url = url_;
  o.endpoint = forged;
  auto c = client::Client::Create(io_, o);
  auto r = c->ConnectSync();
  ASSERT_FALSE(r);
  EXPECT_EQ(secure::StatusOf(r.error()), ua::status::BadSecurityPolicyRejected) << r.error().What();
  // The same server still accepts a session over the offered policy after the refusal.
  EXPECT_TRUE(Connect("Basic256Sha256", MSM::SignAndEncrypt)) << last_error_.error().What();
}
