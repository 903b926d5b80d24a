// The OPC UA server of all points through our own client: the address space built from running
// points, bus events, writes to the write router, authentication modes, security entries and
// endpoints, deploy resets and the restart through the forwarding entry.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <set>

#include "fixture.h"
#include "log/log.h"
#include "opcua/secure/cert_files.h"
#include "transpond/transpond.h"

namespace corvane::opcuaserver_test {
namespace {

namespace st = ua::status;

// Lines written to the process logger while it lives.
class LogCapture {
 public:
  // Takes over the output of the process-wide logger, so lines from every part of the process land
  // here. They may come from server threads, hence the lock.
  LogCapture() {
    log::Std().SetOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      text_.append(line);
    });
  }
  // Removes the handler, which holds a pointer to this object and must not be called after it is
  // gone.
  ~LogCapture() { log::Std().SetOutput({}); }
  // Searches all text since construction. A line logged in an earlier step of the test is found
  // too.
  bool Has(std::string_view s) {
    std::lock_guard l(mu_);
    return text_.find(s) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Sorts the names, so the expected lists do not depend on the order in which the server returns
// its references. A failed browse gives an empty list, which then fails the comparison.
std::vector<std::string> BrowseNames(client::Client& c, const ua::NodeId& n) {
  ua::BrowseDescription d;
  d.node_id = n;
  d.reference_type_id = ua::NodeId(0, ua::id::HierarchicalReferences);
  auto b = c.BrowseSync({d});
  std::vector<std::string> names;
  if (!b) return names;
  for (const auto& r : (*b)[0].references) names.push_back(r.browse_name.name);
  std::sort(names.begin(), names.end());
  return names;
}

// A failed service call is turned into a value that carries its status, so a test compares one
// status whether the call or the single node failed.
ua::DataValue ReadOne(client::Client& c, const ua::NodeId& n, ua::AttributeId a = ua::AttributeId::Value) {
  auto v = c.ReadSync({Attr(n, a)});
  if (!v) {
    ua::DataValue bad;
    bad.status = secure::StatusOf(v.error());
    return bad;
  }
  return (*v)[0];
}

// Two levels of failure end in one code: the first return is for the whole call, the second is the
// server's answer for this node.
ua::StatusCode WriteOne(client::Client& c, const ua::NodeId& n, ua::Variant v) {
  auto w = c.WriteSync({Put(n, std::move(v))});
  if (!w) return secure::StatusOf(w.error());
  return (*w)[0];
}

// The client certificate and key of a CreateClientCert archive.
std::pair<secure::Certificate, secure::PrivateKey> IssuedClient(const std::string& dir) {
  // Needs the certificates that GenerateServerCert has put into dir. This archive entry is read as
  // PEM, while the interop test takes the DER form of the certificate.
  auto e = ArchiveEntries(dir);
  return {*secure::Certificate::FromPem(e["cert.cer"]), *secure::PrivateKey::FromPem(e["cert.key"])};
}

// Starts the server over one collector with a point for each kind of type, access and quality,
// then checks which become variables and what their attributes say.
TEST(OpcUaServer, AddressSpaceOfTheRunningPoints) {
  ServerEnv env;
  auto col = env.AddCollector();
  auto temp = col->Add("dev", "temp", "double", "r", Value(21.5));
  temp->LastUpdate = Time::FromUnixMilli(1700000000000);
  // The 16-bit quality becomes the upper half of the 32-bit status: 0x8031 is read as 0x80310000.
  // The value 5 is still delivered beside the bad status.
  col->Add("dev", "off", "int", "rw", Value(5LL), 0x8031);
  col->Add("dev", "uncertain", "bool", "rw", Value(true), 0x4000);
  // Has no value yet, so the read below expects BadWaitingForInitialData and no value, though its
  // data type and access are already known.
  col->Add("dev", "fresh", "int", "rw");
  col->Add("dev", "list", "int", "r", Value(ValueList{Value(1LL)}), 0, true);
  col->Add("dev", "wonly", "int", "w", Value(1LL));
  // A device id may contain a dot. Its node text is "plant.a.level", and a write later has to find
  // the device part again.
  col->Add("plant.a", "level", "string", "rw", Value("high"));
  env.Manager().Run();
  ASSERT_TRUE(env.Manager().Running());
  EXPECT_TRUE(std::filesystem::exists(env.Dir() + "/cert.pem")) << "a missing server certificate is made at start";
  auto c = env.Connect("None", MSM::None);
  ASSERT_TRUE(c) << c.error().What();
  auto& cl = **c;

  EXPECT_EQ(BrowseNames(cl, ua::NodeId(0, ua::id::ObjectsFolder)), (std::vector<std::string>{"DevicePoints", "Server"}));
  // The folder node is in namespace 2 and has the same number, 85, as the standard Objects folder
  // in namespace 0, so the namespace index is what tells them apart.
  EXPECT_EQ(BrowseNames(cl, ua::NodeId(2, 85)),
            (std::vector<std::string>{"dev.fresh", "dev.off", "dev.temp", "dev.uncertain", "plant.a.level"}))
      << "array points and write-only points have no live variable";
  // Var() has index 2 built in, so this checks that the third entry of the array is the namespace
  // of the points.
  auto ns = ReadOne(cl, ua::NodeId(0, ua::id::NamespaceArray));
  ASSERT_TRUE(ns.value && ns.value->array.size() == 3);
  EXPECT_EQ(std::get<std::string>(ns.value->array[2]), "DevicePoints");

  struct Case {
    const char* node;
    std::optional<ua::Variant> value;
    uint32_t status;
    uint32_t data_type;
    uint8_t access;
  };
  // The access level is a bit mask of 1 for reading and 2 for writing, so an "r" point has 1 and
  // an "rw" point has 3. Points of type "int" are served as Int64.
  const Case cases[] = {
      {"dev.temp", ua::Variant(21.5), st::Good, ua::id::Double, 1},
      {"dev.off", ua::Variant(int64_t{5}), 0x80310000, ua::id::Int64, 3},
      {"dev.uncertain", ua::Variant(true), 0x40000000, ua::id::Boolean, 3},
      {"dev.fresh", std::nullopt, st::BadWaitingForInitialData, ua::id::Int64, 3},
      {"plant.a.level", ua::Variant(std::string("high")), st::Good, ua::id::String, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.node);
    auto v = ReadOne(cl, Var(k.node));
    EXPECT_EQ(v.status.code, k.status);
    EXPECT_EQ(v.value, k.value);
    EXPECT_EQ(*ReadOne(cl, Var(k.node), ua::AttributeId::DataType).value->Get<ua::NodeId>(), ua::NodeId(0, k.data_type));
    EXPECT_EQ(*ReadOne(cl, Var(k.node), ua::AttributeId::AccessLevel).value->Get<uint8_t>(), k.access);
  }
  // The source time comes from the point, not from the moment of the read, while the server adds
  // its own time separately.
  auto v = ReadOne(cl, Var("dev.temp"));
  ASSERT_TRUE(v.source_timestamp);
  EXPECT_EQ(v.source_timestamp->UnixMilli(), 1700000000000) << "the point's last update";
  EXPECT_TRUE(v.server_timestamp);

  // Every read reads the point.
  {
    std::lock_guard l(*temp);
    temp->Value = Value(22.25);
    temp->Quality = 0x8000;
  }
  v = ReadOne(cl, Var("dev.temp"));
  EXPECT_EQ(v.value, ua::Variant(22.25));
  // Quality 0x8000 shows as status 0x80000000, again with the new value beside it.
  EXPECT_EQ(v.status.code, 0x80000000u);

  // The server identity.
  EXPECT_EQ(ReadOne(cl, ua::NodeId(0, ua::id::ProductName)).value, ua::Variant(std::string("Corvane OPC UA Server")));
  EXPECT_EQ(ReadOne(cl, ua::NodeId(0, ua::id::ManufacturerName)).value, ua::Variant(std::string("VELMORA")));
  EXPECT_EQ(ReadOne(cl, ua::NodeId(0, ua::id::SoftwareVersion)).value, ua::Variant(std::string("0.0.1")));
  auto eps = env.Manager().Endpoints();
  ASSERT_FALSE(eps.empty());
  EXPECT_EQ(eps[0].server.application_name.text, "Corvane");
  EXPECT_EQ(eps[0].server.application_uri, "urn:velmora:Corvane:UaServer");
}

// Covers the second way values arrive: an event on the bus changes the variable of a known point
// and creates one for a point no collector has. It ends by checking that a stopped server ignores
// events.
TEST(OpcUaServer, BusEventsReplaceAndCreateVariables) {
  ServerEnv env;
  auto col = env.AddCollector();
  auto temp = col->Add("dev", "temp", "double", "r", Value(21.5));
  env.Manager().Run();
  auto c = env.Connect("None", MSM::None);
  ASSERT_TRUE(c) << c.error().What();
  auto& cl = **c;

  client::NotificationQueue q(100);
  auto sub = cl.CreateSubscriptionSync({100, 60, 10, 0, 0}, q.Handler());
  ASSERT_TRUE(sub);
  client::MonitoredItemRequest item;
  item.item = Attr(Var("dev.temp"));
  item.sampling_interval_ms = 5000;  // a slow sampler: only the change notice makes it sample now
  ASSERT_TRUE(cl.AddMonitoredItemsSync(*sub, {item}));
  // Takes the first notification off the queue, so that the next Pop can only return the change
  // made by the event.
  ASSERT_TRUE(q.Pop(3s)) << "the initial value";

  auto t1 = Time::FromUnixMilli(1700000001000);
  // Only "dev.temp" has a point in a collector. The "other" entries make the server derive the
  // data type from the value, as there is no point to ask.
  std::vector<iot::PointData> list = {
      {"dev", "temp", Value(30.0), 0, t1, false},
      {"other", "count", Value(7LL), 0x4000, t1, false},
      {"other", "map", Value(ValueMap{{"a", Value(1LL)}}), 0, t1, false},  // no variant: skipped
      {"other", "list", Value(ValueList{Value(1LL), Value(2LL)}), 0, t1, false},
  };
  env.Bus().Publish(eventbus::CloudRealtimeDataEvent(list));
  // Waits 2 s, less than the sampling interval of 5 s, so a server that only sampled on its timer
  // would normally fail here.
  auto n = q.Pop(2s);
  ASSERT_TRUE(n) << "a data change well within the 5 s sampling interval";
  EXPECT_EQ(n->value.value, ua::Variant(30.0));

  auto v = ReadOne(cl, Var("dev.temp"));
  EXPECT_EQ(v.value, ua::Variant(30.0));
  EXPECT_EQ(v.source_timestamp->UnixMilli(), 1700000001000);
  {
    // The point changes without an event. Before the first event such a change was visible at the
    // next read; now the variable holds the event's value 30 and no longer follows the point.
    std::lock_guard l(*temp);
    temp->Value = Value(99.0);
  }
  EXPECT_EQ(ReadOne(cl, Var("dev.temp")).value, ua::Variant(30.0)) << "after an event the latest event shows";

  v = ReadOne(cl, Var("other.count"));
  EXPECT_EQ(v.value, ua::Variant(int64_t{7}));
  EXPECT_EQ(v.status.code, 0x40000000u);
  EXPECT_EQ(*ReadOne(cl, Var("other.count"), ua::AttributeId::DataType).value->Get<ua::NodeId>(), ua::NodeId(0, ua::id::Int64));
  EXPECT_EQ(ReadOne(cl, Var("other.list")).value, ua::Variant::Array(std::vector<int64_t>{1, 2}));
  // A value rank of 1 means an array with one dimension, which the server took from the list in
  // the event.
  EXPECT_EQ(*ReadOne(cl, Var("other.list"), ua::AttributeId::ValueRank).value->Get<int32_t>(), 1);
  EXPECT_EQ(ReadOne(cl, Var("other.map")).status.code, st::BadNodeIdUnknown);
  // Counts dev.temp, other.count and other.list; the skipped map has left no variable behind.
  EXPECT_EQ(env.Manager().Variables(), 3u);

  // A later event changes the created variable; one node text never gets two variables.
  env.Bus().Publish(eventbus::CloudRealtimeDataEvent(std::vector<iot::PointData>{{"other", "count", Value(8LL), 0, t1, false}}));
  // Reads straight after Publish without waiting, so the test relies on the server having handled
  // the event when Publish returns.
  EXPECT_EQ(ReadOne(cl, Var("other.count")).value, ua::Variant(int64_t{8}));
  EXPECT_EQ(BrowseNames(cl, ua::NodeId(2, 85)), (std::vector<std::string>{"dev.temp", "other.count", "other.list"}));

  // After Stop the events reach no server.
  env.Manager().Stop();
  EXPECT_FALSE(env.Manager().Running());
  env.Bus().Publish(eventbus::CloudRealtimeDataEvent(std::vector<iot::PointData>{{"late", "x", Value(1LL), 0, t1, false}}));
  // Stop has emptied the address space, and the event published after it has not created a new
  // variable.
  EXPECT_EQ(env.Manager().Variables(), 0u);
}

// Follows a client's write through the server: the type and access checks, the split of the node
// text into device and point, the value as text, and the router's answer on its way back.
TEST(OpcUaServer, ClientWritesGoToTheWriteRouter) {
  // Declared before the environment and so destroyed after it: the server is gone before the log
  // handler is removed.
  LogCapture logs;
  ServerEnv env;
  auto col = env.AddCollector();
  col->Add("boiler", "temp", "double", "rw", Value(20.0));
  col->Add("boiler", "ro", "double", "r", Value(1.0));
  col->Add("boiler", "on", "bool", "rw", Value(false));
  col->Add("boiler", "count", "int", "rw", Value(0LL));
  col->Add("plant.a", "level", "string", "rw", Value("low"));
  col->Add("dev", "x.y", "int", "rw", Value(0LL));
  env.Manager().Run();
  // A channel started after the server: its read-only point reaches the server as an event.
  auto late = env.AddCollector();
  // The collector did not exist when Run() read the points, so the variable comes from the event
  // below. The write to it must still be refused.
  late->Add("late", "ro", "int", "r", Value(3LL));
  env.Bus().Publish(eventbus::CloudRealtimeDataEvent(std::vector<iot::PointData>{{"late", "ro", Value(3LL), 0, Time::Now(), false}}));
  auto c = env.Connect("None", MSM::None);
  ASSERT_TRUE(c) << c.error().What();
  auto& cl = **c;

  struct Case {
    const char* node;
    ua::Variant v;
    uint32_t status;
    std::optional<Write> routed;
  };
  // The node text is split at its last dot, so "plant.a.level" gives device "plant.a" and point
  // "level". With "dev.x.y" the same split would name device "dev.x", which does not exist. The
  // value text has to match exactly: "21.5", "true", "-42".
  const Case cases[] = {
      {"boiler.temp", ua::Variant(21.5), st::Good, Write{"boiler", "temp", "21.5"}},
      {"boiler.on", ua::Variant(true), st::Good, Write{"boiler", "on", "true"}},
      {"boiler.count", ua::Variant(int64_t{-42}), st::Good, Write{"boiler", "count", "-42"}},
      {"plant.a.level", ua::Variant(std::string("high")), st::Good, Write{"plant.a", "level", "high"}},
      {"boiler.count", ua::Variant(1.5), st::BadTypeMismatch, std::nullopt},
      {"boiler.ro", ua::Variant(2.0), st::BadNotWritable, std::nullopt},
      {"late.ro", ua::Variant(int64_t{4}), st::BadNotWritable, std::nullopt},
      {"dev.x.y", ua::Variant(int64_t{1}), st::BadNotWritable, std::nullopt},  // would split as dev.x / y
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.node);
    // The count before the write shows whether the router was called. For a wrong type or a
    // read-only point the server must refuse by itself, and the count stays the same.
    size_t before = env.Writes().size();
    EXPECT_EQ(WriteOne(cl, Var(k.node), k.v).code, k.status);
    auto writes = env.Writes();
    if (k.routed) {
      ASSERT_EQ(writes.size(), before + 1);
      EXPECT_EQ(writes.back(), *k.routed);
      // The router of this environment records the write and leaves the collector's point as it
      // was, so the value read here can only come from the variable.
      EXPECT_EQ(ReadOne(cl, Var(k.node)).value, k.v) << "the variable keeps the written value";
    } else {
      EXPECT_EQ(writes.size(), before);
    }
  }
  EXPECT_TRUE(logs.Has("ns=2;s=boiler.temp changed to 21.5")) << logs.Text();

  // The router's refusal is the client's answer; the variable keeps its value.
  const std::pair<const char*, uint32_t> failures[] = {{"data channel not start", st::BadCommunicationError},
                                                       {"point is read only: temp", st::BadNotWritable}};
  for (auto [error, status] : failures) {
    // The status is chosen from the router's error text: a channel that does not run becomes a
    // communication error, a read-only point becomes BadNotWritable.
    env.FailWrites(error);
    EXPECT_EQ(WriteOne(cl, Var("boiler.temp"), ua::Variant(50.0)).code, status) << error;
    // 21.5 is what the first case above wrote. The 50.0 must not show, since the router refused
    // it.
    EXPECT_EQ(ReadOne(cl, Var("boiler.temp")).value, ua::Variant(21.5));
  }
  EXPECT_TRUE(logs.Has("error updating point value by opc ua server")) << logs.Text();
  EXPECT_TRUE(logs.Has("data channel not start"));
}

// Restarts the server for each setting of mode, user and password, checks which single token type
// the endpoints offer, then tries right and wrong identities over a plain and an encrypted
// channel.
TEST(OpcUaServer, AuthenticationModes) {
  ServerEnv env;
  env.AddCollector()->Add("dev", "temp", "double", "r", Value(21.5));
  env.Settings([](config::OPCUAConfig& o) {
    o.Security = std::vector<config::OPCUASecurity>{{"None", {}}, {"Basic256Sha256", std::vector<std::string>{"SE"}}};
  });
  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24 * 3650), env.Dir()));
  // The issued certificate comes from the server's own folder and the stranger's from a separate
  // one. Both are well formed, so the difference in the result is due to who issued them.
  auto issued = IssuedClient(env.Dir());
  corvane::testing::TempDir other;
  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24), other.Path()));
  auto stranger = IssuedClient(other.Path());

  using TT = ua::UserTokenType;
  // Identities the endpoints do not offer are refused by our client already (BadIdentityTokenInvalid).
  struct Attempt {
    client::Identity id;
    uint32_t status;  // Good, or the refusal
  };
  struct Case {
    const char* mode;
    const char* user;
    const char* password;
    TT offered;
    std::vector<Attempt> attempts;
  };
  // The wrong attempts differ from "op" and "secret" in one letter's case, which shows that both
  // are compared exactly. Username mode with an empty password and an empty mode both end in
  // certificate logins, so a missing password does not open the server to a login without one.
  const Case cases[] = {
      {"anonymous", "", "", TT::Anonymous,
       {{client::Identity::Anonymous(), st::Good}, {client::Identity::UserName("op", "secret"), st::BadIdentityTokenInvalid}}},
      {"username", "op", "secret", TT::UserName,
       {{client::Identity::UserName("op", "secret"), st::Good},
        {client::Identity::UserName("op", "secreT"), st::BadUserAccessDenied},
        {client::Identity::UserName("Op", "secret"), st::BadUserAccessDenied},
        {client::Identity::Anonymous(), st::BadIdentityTokenInvalid}}},
      {"username", "op", "", TT::Certificate,  // without a password: certificate logins
       {{client::Identity::X509(issued.first, issued.second), st::Good},
        {client::Identity::UserName("op", ""), st::BadIdentityTokenInvalid}}},
      {"", "", "", TT::Certificate,
       {{client::Identity::X509(issued.first, issued.second), st::Good},
        {client::Identity::X509(stranger.first, stranger.second), st::BadIdentityTokenRejected},
        {client::Identity::Anonymous(), st::BadIdentityTokenInvalid}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.mode) + "/" + k.user + "/" + k.password);
    env.Settings([&](config::OPCUAConfig& o) {
      o.AuthMode = k.mode;
      o.Username = k.user;
      o.Password = k.password;
    });
    env.Manager().Reset();
    ASSERT_TRUE(env.Manager().Running());
    for (const auto& e : env.Manager().Endpoints()) {
      // One token type per endpoint: a mode replaces the others and does not add to them.
      ASSERT_EQ(e.user_identity_tokens.size(), 1u);
      EXPECT_EQ(e.user_identity_tokens[0].token_type, k.offered);
    }
    // The result of each identity must be the same on both channels, so a plain channel does not
    // relax the login.
    for (const char* policy : {"None", "Basic256Sha256"}) {
      MSM mode = std::string_view(policy) == "None" ? MSM::None : MSM::SignAndEncrypt;
      for (const auto& a : k.attempts) {
        SCOPED_TRACE(std::string(policy) + " identity " + std::to_string(static_cast<int>(a.id.type)));
        auto c = env.Connect(policy, mode, a.id);
        if (a.status == st::Good) {
          // A session alone is not enough: the read that follows shows that the accepted identity
          // can also use the point.
          ASSERT_TRUE(c) << c.error().What();
          EXPECT_EQ(ReadOne(**c, Var("dev.temp")).value, ua::Variant(21.5));
        } else {
          ASSERT_FALSE(c);
          EXPECT_EQ(secure::StatusOf(c.error()), a.status) << c.error().What();
        }
      }
    }
    // The sessions end while their server still runs, before the next case resets it.
    env.CloseClients();
  }
}

// Turns configured security entries into offered endpoints, including unknown names, missing
// lists, the default port and a damaged key, and checks what is logged when an entry is dropped.
TEST(OpcUaServer, SecurityEntriesEndpointsAndTheDefaultPort) {
  LogCapture logs;
  ServerEnv env;
  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24 * 3650), env.Dir()));
  using Sec = std::vector<config::OPCUASecurity>;
  using Opt = std::vector<std::string>;
  struct Case {
    // An absent list and an empty list are separate inputs, and both must lead to a single None
    // endpoint and a log line.
    std::optional<Sec> security;
    std::set<std::pair<std::string, MSM>> offered;
    std::vector<const char*> logged;
  };
  // In the third case "Rot13" is dropped as a whole, while the unknown option "X" costs just
  // itself: "Basic256" stays with SE, and with the last entry two endpoints remain. An option on
  // "None" has no effect.
  const Case cases[] = {
      {Sec{{"None", Opt{"S"}}}, {{"None", MSM::None}}, {}},
      {Sec{{"Basic256Sha256", Opt{"S", "SE"}}}, {{"Basic256Sha256", MSM::Sign}, {"Basic256Sha256", MSM::SignAndEncrypt}}, {}},
      {Sec{{"Rot13", Opt{"S"}}, {"Basic256", Opt{"X", "SE"}}, {"Aes256_Sha256_RsaPss", Opt{"S"}}},
       {{"Basic256", MSM::SignAndEncrypt}, {"Aes256_Sha256_RsaPss", MSM::Sign}},
       {"opc ua server: unknown policy: Rot13", "opc ua server: unknown security mode: X"}},
      {std::nullopt, {{"None", MSM::None}}, {"no security entry is configured"}},
      {Sec{}, {{"None", MSM::None}}, {"no security entry is configured"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.offered.size());
    env.Settings([&](config::OPCUAConfig& o) { o.Security = k.security; });
    env.Manager().Reset();
    ASSERT_TRUE(env.Manager().Running());
    std::set<std::pair<std::string, MSM>> offered;
    for (const auto& e : env.Manager().Endpoints()) {
      // The server repeats its security choices for each address it announces. Looking at the
      // first address alone checks that this one has the full set, which a mix of all addresses
      // could hide.
      if (e.endpoint_url != env.Manager().Endpoints()[0].endpoint_url) continue;
      offered.insert({std::string(secure::FindPolicy(e.security_policy_uri)->name), e.security_mode});
    }
    EXPECT_EQ(offered, k.offered);
    for (const char* line : k.logged) EXPECT_TRUE(logs.Has(line)) << line;
  }

  // Port 0 is 4848, announced for 0.0.0.0, localhost and each host address.
  env.Settings([](config::OPCUAConfig& o) {
    // One None entry gives one endpoint per address, so the list below has exactly three URLs. The
    // comparison also fixes their order.
    o.Port = 0;
    o.Security = Sec{{"None", {}}};
  });
  env.Manager().Reset();
  ASSERT_EQ(env.Manager().Port(), 4848);
  std::vector<std::string> urls;
  for (const auto& e : env.Manager().Endpoints()) urls.push_back(e.endpoint_url);
  EXPECT_EQ(urls, (std::vector<std::string>{"opc.tcp://0.0.0.0:4848", "opc.tcp://localhost:4848", "opc.tcp://127.0.0.1:4848"}));
  auto hosts = ous::HostIPv4Addresses();
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.1"), hosts.end()) << "loopback is a host address";

  // Settings that cannot be served: an unknown-only entry list starts nothing rather than None.
  env.Settings([](config::OPCUAConfig& o) { o.Security = Sec{{"Rot13", Opt{"SE"}}}; });
  env.Manager().Reset();
  // An empty list falls back to None, but a list whose entries are all unknown does not: a
  // mistyped policy must not turn into an open endpoint.
  EXPECT_FALSE(env.Manager().Running());
  EXPECT_TRUE(logs.Has("Error starting server, exiting: no security policy can be offered"));
  // A broken key pair: the secured entries go, None stays.
  env.Settings([](config::OPCUAConfig& o) { o.Security = Sec{{"None", {}}, {"Basic256", Opt{"SE"}}}; });
  // The statement truncates the key file and closes it at its end, so the Reset below already
  // reads the damaged text. The certificate file stays as it was.
  std::ofstream(env.Dir() + "/key.pem") << "broken";
  env.Manager().Reset();
  ASSERT_TRUE(env.Manager().Running());
  EXPECT_TRUE(logs.Has("opc ua server: failed to load certificate"));
  // Basic256 needs the key and is left out, so the server runs on with the None endpoint.
  for (const auto& e : env.Manager().Endpoints()) EXPECT_EQ(e.security_mode, MSM::None);
  // Disabled settings start nothing.
  env.Settings([](config::OPCUAConfig& o) { o.Enabled = false; });
  env.Manager().Reset();
  // Without a running server the port is 0, even though the manager exists.
  EXPECT_EQ(env.Manager().Port(), 0);
}

// Checks that a deploy event makes the server read the collectors again, and that it leaves the
// server alone once the settings have disabled it.
TEST(OpcUaServer, DeployRebuildsFromTheRunningCollectors) {
  ServerEnv env;
  env.AddCollector()->Add("a", "p", "int", "r", Value(1LL));
  env.Manager().Run();
  // One variable for the one point; the collector added after this is not seen until something
  // rebuilds the address space.
  EXPECT_EQ(env.Manager().Variables(), 1u);
  env.AddCollector()->Add("b", "q", "int", "r", Value(2LL));
  env.Bus().Publish(eventbus::DeployEvent());
  EXPECT_EQ(env.Manager().Variables(), 2u) << "the deploy event rebuilt the address space";
  auto c = env.Connect("None", MSM::None);
  ASSERT_TRUE(c) << c.error().What();
  // The client connects after the deploy and reads a point from the collector that did not exist
  // at the first start.
  EXPECT_EQ(ReadOne(**c, Var("b.q")).value, ua::Variant(int64_t{2}));
  env.CloseClients();

  env.Settings([](config::OPCUAConfig& o) { o.Enabled = false; });
  env.Bus().Publish(eventbus::DeployEvent());
  // Differs from a direct Reset(), which stops a disabled server, as the endpoint test shows.
  EXPECT_TRUE(env.Manager().Running()) << "a disabled server is not reset by a deploy";
}

// Drives the manager through the forwarding entry as the program would: start, serve a client,
// stop, and the same again with the same objects.
TEST(OpcUaServer, RestartsThroughTheForwardingEntry) {
  ServerEnv env;
  env.AddCollector()->Add("dev", "temp", "double", "r", Value(21.5));
  // Copies the environment's configuration on each call and adds the two ids, so the entry and
  // both forwarders see the current settings.
  auto cfg = [&] {
    auto c = std::make_shared<config::Config>(*env.Sources().Config());
    c->SN = "SN";
    c->GatewayID = "gw";
    return std::shared_ptr<const config::Config>(c);
  };
  transpond::transpond_v3::ForwarderOptions o3;
  o3.config = cfg;
  transpond::transpond_v1::ForwarderOptions o1;
  o1.config = cfg;
  o1.bus = &env.Bus();
  // The entry is given both forwarders and the bus, so they are declared before it and outlive it.
  transpond::transpond_v3::Forwarder v3(o3);
  transpond::transpond_v1::Forwarder v1(o1);
  transpond::Entry entry(v3, v1, cfg, &env.Bus());
  auto& m = env.Manager();
  // Run() reports nothing, so the start function always returns success. Whether the server came
  // up is checked separately through Running() in the loop.
  entry.SetOpcUaServer({[&]() -> Result<> {
                          m.Run();
                          return {};
                        },
                        [&] { m.Stop(); }});

  // The second round would fail if Stop left the port taken or the entry in a state it cannot
  // start from.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(entry.Run()) << "MQTT is disabled: only the OPC UA server starts";
    ASSERT_TRUE(m.Running());
    EXPECT_FALSE(entry.V3Subscribed());
    // Taken while the server runs, because the probe after Stop needs the number the server had
    // listened on.
    uint16_t port = m.Port();
    auto c = env.Connect("None", MSM::None);
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(ReadOne(**c, Var("dev.temp")).value, ua::Variant(21.5));
    env.CloseClients();
    entry.Stop();
    EXPECT_FALSE(m.Running());
    // Asks for endpoints over the client context with a limit of 2 s, which needs no session. A
    // failure is the expected result, as nobody should answer on this port.
    EXPECT_FALSE(client::GetEndpointsSync(env.Io(), "opc.tcp://127.0.0.1:" + std::to_string(port), 2s))
        << "the port is closed after Stop";
  }
}

}  // namespace
}  // namespace corvane::opcuaserver_test
