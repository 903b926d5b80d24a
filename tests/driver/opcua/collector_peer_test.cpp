// The OPC UA collector against node-opcua's server (tests/peers-js/opcua_collector_server.js):
// values of every kind by subscription and by polling, under None and Basic256Sha256
// SignAndEncrypt with anonymous, user-name and certificate logins; nodes the server does not know;
// writes that reach the server and writes refused before they leave; the object tree and the
// variables of a node; the server going away and coming back; and an impersonating server whose
// secure channel presents another certificate than the one it announced.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "driver/channel_logger.h"
#include "driver/opcua/collector.h"
#include "driver/opcua/descriptor.h"
#include "eventbus/eventbus.h"
#include "node_server.h"
#include "opcua/node_peer.h"
#include "opcua/secure/policy.h"
#include "opcua/server/server.h"
#include "opcua/test_pki.h"
#include "opcua/transport/connection.h"
#include "support/ports.h"
#include "support/temp_dir.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace ua = corvane::opcua::ua;
namespace secure = corvane::opcua::secure;
namespace dua = corvane::driver::opcua;
namespace uasrv = corvane::opcua::server;
namespace uatr = corvane::opcua::transport;

namespace {

// Runs an io_context on its own thread for the whole test. The members must stay in this order:
// the thread starts in the last initializer and uses the context at once, and the work guard keeps
// run() from returning while nothing is queued. The destructor stops the context, which drops
// pending handlers, and joins before the context is destroyed.
struct Io {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~Io() {
    guard.reset();
    io.stop();
    t.join();
  }
};

// Polls the predicate on the calling thread every 20 ms. The extra call after the deadline counts
// a condition that became true during the last sleep, and gives a zero timeout one check. The
// predicate runs without a lock held, so it may use the fixture helpers that take mu_.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

using NodeServer = corvane::testing::NodeOpcuaServer;

// One row of the point table in short form. The node read is dev followed by addr: "ns=1;s=" and
// "Int32" give "ns=1;s=Int32". A row whose addr is already a whole node id, such as "i=2267", sets
// dev to empty. For bit points the number after the dot picks the bit.
struct Def {
  std::string id, type, vt, addr;
  bool is_array = false;
  std::string dev = "ns=1;s=";
  int64_t interval = 300;
};

// Every kind of point on the server's Plant object.
const std::vector<Def> kPoints = {
    {"bool", "bool", "bool", "Bool"},
    {"sbyte", "int", "int8", "SByte"},
    {"byte", "int", "uint8", "Byte"},
    {"i16", "int", "int16", "Int16"},
    {"u16", "int", "uint16", "UInt16"},
    {"i32", "int", "int32", "Int32"},
    {"u32", "int", "uint32", "UInt32"},
    {"i64", "int", "int64", "Int64"},
    {"f32", "float", "float32", "Float"},
    {"f64", "double", "float64", "Double"},
    {"str", "string", "string", "String"},
    {"bit3", "bool", "bit", "Int32.3"},
    {"bit2", "bool", "bit", "Int32.2"},
    {"bit40", "bool", "bit", "Status64.40"},
    {"arr", "int", "int16", "Int16Array", true},
    {"empty", "int", "int32", "EmptyArray", true},
    {"arr_plain", "int", "int16", "Int16Array"},
    {"dt", "string", "string", "DateTime"},
    {"ro", "double", "float64", "ReadOnly"},
    {"counter", "int", "uint32", "Counter"},
    {"missing", "int", "int32", "Nope"},
    {"level_a", "int", "uint8", "i=2267", false, ""},
    {"level_b", "int", "uint8", "ns=0;i=2267", false, ""},
};

// The suite shares one server process and one client certificate, while each test gets its own
// collector, io thread and recorded output. Rows go in with Add before Launch; after that the
// collector's callbacks fill the maps and lists under mu_, and the tests poll them through the
// helpers. Since the server outlives a test, values a test writes have to be put back.
class OpcUaCollectorPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No fatal failure here: gtest would report every test of the suite as skipped. SetUp fails
    // each test instead.
    if (!corvane::testing::NodeOpcuaInstalled()) {
      why_ = "node-opcua missing: scripts/install-deps.sh --peers";
      return;
    }
    dua::Register();  // the record's defaults and the missing-options check come from the table
    dir_ = new corvane::testing::TempDir();
    // The certificate carries the collector's own application URI. The pair is written as cert.pem
    // and key.pem into the folder that Launch passes as cert_dir, so the collector finds an
    // identity there.
    app_ = new corvane::testing::Party(corvane::testing::SelfSigned(std::string(dua::kClientUri)));
    std::filesystem::create_directories(CertDir());
    std::ofstream(CertDir() + "/cert.pem") << app_->cert.Pem();
    std::ofstream(CertDir() + "/key.pem") << app_->key.PemPkcs1();
    // A free port can be taken by a concurrent test before the server binds it: try another.
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
      // Deletes the server of a failed attempt; on the first pass the pointer is null and this
      // does nothing. The server of the last failed attempt is kept, because its output goes into
      // why_.
      delete server_;
      server_ = new NodeServer((std::filesystem::path(dir_->Path()) / "pki").string());
      up_ = server_->Start(static_cast<uint16_t>(corvane::testing::FreePort()));
    }
    if (!up_) why_ = "the node-opcua server did not start: " + server_->Output();
  }
  // The pointers are still null when node-opcua was not installed, and deleting null is harmless.
  static void TearDownTestSuite() {
    delete server_;
    delete app_;
    delete dir_;
  }
  // Dereferences dir_, so it is valid only once SetUpTestSuite has made the folder.
  static std::string CertDir() { return (std::filesystem::path(dir_->Path()) / "client").string(); }

  // Fails here with the suite's reason when the server is not up, before a hook is installed. The
  // hooks and the bus subscription capture this fixture, so TearDown has to remove them before it
  // is destroyed.
  void SetUp() override {
    ASSERT_TRUE(up_) << why_;
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    SetChannelStateWriter([this](std::string_view, bool, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back(connected);
      return {};
    });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    // last_ keeps the newest delivery of a point and count_ the number of deliveries. A point that
    // was read but not handed on appears in neither, which is how the tests tell the two apart.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) {
        last_[d.PointID] = d;
        ++count_[d.PointID];
      }
    });
  }
  // The collector goes first and its thread is joined, so that its Start is no longer running when
  // the hooks are taken away.
  void TearDown() override {
    StopCollector();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }

  // The device "plant" and the channel "ua-ch" are fixed: the channel has to match the row built
  // in Launch, and the device is the one ExpectWrites addresses.
  void Add(const Def& d) {
    models::DevicePoint p;
    p.DeviceID = "plant";
    p.PointID = d.id;
    p.Name = d.id;
    p.Type = d.type;
    p.ValueType = d.vt;
    p.DevAddr = d.dev;
    p.Addr = d.addr;
    p.IsArray = d.is_array;
    p.UpdateInterval = d.interval;
    p.AccessMode = "rw";
    p.DataChannelID = "ua-ch";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }
  void AddAll() {
    for (const auto& d : kPoints) Add(d);
  }

  // Starts a collector and returns without waiting for a connection; callers wait for a value, a
  // state or a log line. An Endpoint already set in the options wins, then url, then the shared
  // server. The ticks and the reconnect wait are set short so that several passes and retries fit
  // into the tests' timeouts.
  std::shared_ptr<dua::Collector> Launch(dua::OpcUaChannel o, std::string url = {}) {
    if (o.Endpoint.empty()) o.Endpoint = url.empty() ? server_->Url() : url;
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "ua-ch";
    row->Name = "ua test";
    row->Protocol = "OPC UA";
    row->Options.emplace();
    row->Options->Set(o);
    dua::Settings s;
    s.io = &io_.io;
    s.cert_dir = CertDir();
    s.tick = 200ms;
    s.long_tick = 1s;
    s.reconnect = 500ms;
    collector_ = std::make_shared<dua::Collector>(row, s);
    // The thread gets its own shared pointer, so it neither reads the member collector_ from
    // another thread nor depends on it staying set.
    auto c = collector_;
    task_ = std::jthread([this, c] {
      auto r = c->Start();
      std::lock_guard lk(mu_);
      start_result_ = r ? "ok" : r.error().What();
    });
    return c;
  }
  // Assigning an empty jthread joins the old one, so this returns after Start has ended and
  // start_result_ is written. Stop must come first or the join would wait for a Start that goes
  // on. Do not call it with mu_ held: the thread takes that lock to store its result. A second
  // call, as from TearDown, finds no collector and does nothing.
  void StopCollector() {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
  }

  // Returns a copy, so the caller can inspect it without the lock; nullopt means that nothing was
  // delivered for the point.
  std::optional<iot::PointData> Last(const std::string& point) {
    std::lock_guard lk(mu_);
    auto it = last_.find(point);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  int Count(const std::string& point) {
    std::lock_guard lk(mu_);
    return count_[point];
  }
  // Numbers compare by value, whatever width the point type stores.
  static bool Same(const corvane::Value& a, const corvane::Value& b) {
    // Lets an expectation written as int64_t{8} match a value stored as a 32-bit integer. Going
    // through double is exact for the integers compared here: even -9000000000 is far within the
    // 2^53 that a double holds without rounding.
    if (a.IsNumeric() && b.IsNumeric()) return a.ToDouble() == b.ToDouble();
    return a == b;
  }
  // Value and quality are taken from one delivery, so a match cannot mix two. A delivery that
  // arrived before the call also counts, and then it returns at once: to see a change, wait for a
  // different value or quality.
  bool WaitValue(const std::string& point, const corvane::Value& v, uint16_t quality = 0, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] {
      auto d = Last(point);
      return d && Same(d->Value, v) && d->Quality == quality;
    }, t);
  }
  // Searches everything logged since the test began, so a hit does not tell when the line came.
  bool Logged(std::string_view text) {
    std::lock_guard lk(mu_);
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that holds the text twice counts once.
  size_t LoggedCount(std::string_view text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : console_) out += l + "\n";
    return out;
  }
  // Copies the connection states in the order they were reported. Callers test for empty before
  // back(); the two calls take separate copies, which is sound because the list only grows.
  std::vector<bool> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  // Empty until Start has returned; then "ok" or the error text.
  std::string StartResult() {
    std::lock_guard lk(mu_);
    return start_result_;
  }

  // The values every kind of point reads from the server's initial contents.
  void ExpectInitialValues() {
    // The first wait has the default 10 s because it includes connecting and the first read. The
    // later ones get 2 s, since their values are expected along with this one.
    EXPECT_TRUE(WaitValue("i32", int64_t{8})) << Console();
    EXPECT_TRUE(WaitValue("bool", true, 0, 2s));
    EXPECT_TRUE(WaitValue("sbyte", int64_t{-5}, 0, 2s));
    EXPECT_TRUE(WaitValue("byte", int64_t{200}, 0, 2s));
    EXPECT_TRUE(WaitValue("i16", int64_t{-300}, 0, 2s));
    // Numbers like these show a wrong width or sign: 60000 is above the int16 maximum of 32767,
    // 4000000000 above the int32 maximum of 2147483647, and -9000000000 below what 32 bits can
    // hold.
    EXPECT_TRUE(WaitValue("u16", int64_t{60000}, 0, 2s));
    EXPECT_TRUE(WaitValue("u32", int64_t{4000000000}, 0, 2s));
    EXPECT_TRUE(WaitValue("i64", int64_t{-9000000000}, 0, 2s));
    EXPECT_TRUE(WaitValue("f32", 1.5f, 0, 2s)) << (Last("f32") ? Last("f32")->Value.ToText() : "none");
    EXPECT_TRUE(WaitValue("f64", 21.5, 0, 2s));
    EXPECT_TRUE(WaitValue("str", "hello", 0, 2s));
    EXPECT_TRUE(WaitValue("bit3", true, 0, 2s)) << "8 has bit 3";
    // 8 is binary 1000, so bit 2 is clear while bit 3 is set; an index off by one would turn both
    // results round.
    EXPECT_TRUE(WaitValue("bit2", false, 0, 2s));
    EXPECT_TRUE(WaitValue("bit40", true, 0, 2s)) << "bit 40 of a 64-bit word";
    EXPECT_TRUE(WaitValue("ro", 1.25, 0, 2s));
    EXPECT_TRUE(WaitUntil([&] { auto d = Last("arr"); return d && d->Value.IsList() && d->Value.AsList().size() == 3; }, 2s));
    // The size is tested again because a failed EXPECT does not end the function, and element 1
    // must not be read from a shorter list.
    if (auto a = Last("arr"); a && a->Value.IsList() && a->Value.AsList().size() == 3) {
      EXPECT_EQ(a->Value.AsList()[1].ToInt64(), -2);
    }
    // An empty array is a value of its own: it has to arrive as an empty list, not be dropped as
    // missing.
    EXPECT_TRUE(WaitUntil([&] { auto d = Last("empty"); return d && d->Value.IsList() && d->Value.AsList().empty(); }, 2s));
    // Both forms of one node id read the same node.
    EXPECT_TRUE(WaitUntil([&] { return Last("level_a") && Last("level_b"); }, 2s));
    if (Last("level_a") && Last("level_b")) {
      EXPECT_EQ(Last("level_a")->Value, Last("level_b")->Value);
    }
    // A node the server does not know: its point gets quality 0x8034 (without a value it is not
    // handed on) and the node is neither subscribed nor read again; the others of its batch
    // have their own values.
    auto missing = collector_->GetPoint("plant", "missing");
    // The bus cannot show this point, as nothing is delivered for it, so its quality is read from
    // the collector's own point object.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Snapshot().Quality, 0x8034);
    // Five of the point's 300 ms intervals, and longer than the 1 s long tick. Reading the unknown
    // node again would add a second log line in that time.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(LoggedCount("read opc ua node(ns=1;s=Nope) error: BadNodeIdUnknown"), 1u) << Console();
    EXPECT_EQ(Count("missing"), 0);
    // An array for a point that takes no lists and a date-time for a text point change nothing.
    EXPECT_FALSE(Last("arr_plain"));
    EXPECT_FALSE(Last("dt"));
    EXPECT_TRUE(Logged("value type not supported , pointID=dt: DateTime")) << Console();
    // The counter keeps changing.
    auto c0 = Last("counter");
    ASSERT_TRUE(c0);
    // Compares with the sample held in c0, not with a fixed number, because the counter's value at
    // this moment is unknown.
    EXPECT_TRUE(WaitUntil([&] { auto d = Last("counter"); return d && d->Value != c0->Value; }, 5s));
  }

  // Sends values as text through SetValue and checks both ends: what the server received, and for
  // some points what the collector then reads back. It needs a connected collector with the whole
  // point table, and finishes by restoring the values it changed so ExpectInitialValues holds for
  // the next test on the shared server.
  void ExpectWrites(dua::Collector& c) {
    auto set = [&](const std::string& point, const std::string& value) {
      iot::SetValueRequest r;
      r.DeviceID = "plant";
      r.PointID = point;
      r.Value = value;
      return c.SetValue(r);
    };
    server_->Drain();
    auto r = set("byte", "100");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(server_->NextWrite("ns=1;s=Byte", 5s), "100") << server_->Output();
    // The written value has to come back by subscription or polling, which closes the loop from
    // write to delivery.
    EXPECT_TRUE(WaitValue("byte", int64_t{100}));
    // A uint8 takes 0 to 255, so 300 fails in the collector. The exact error text shows that the
    // number was neither cut to 44 nor passed to the server.
    r = set("byte", "300");
    ASSERT_FALSE(r) << "300 is not written to a UInt8 node";
    EXPECT_EQ(r.error().What(), "value 300 out of range for uint8");
    r = set("i64", "-42");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(server_->NextWrite("ns=1;s=Int64", 5s), "-42");
    r = set("f64", "-2.5");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(server_->NextWrite("ns=1;s=Double", 5s), "-2.5");
    r = set("str", "written");
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(server_->NextWrite("ns=1;s=String", 5s), "written");
    // The server refuses: its status comes back as the error.
    r = set("ro", "2");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("StatusBad")) << r.error().What();
    r = set("bit3", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "value type not supported: bit");
    // No row has this id, so the lookup fails before a node is involved.
    r = set("nope", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "point not found:nope");
    // One request carries two points of the device. Success is checked by reading both values
    // back.
    iot::BatchSetValueRequest b;
    b.Devices["plant"]["i16"] = "-7";
    b.Devices["plant"]["u16"] = "7";
    r = c.BatchSetValue(b);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_TRUE(WaitValue("i16", int64_t{-7}));
    EXPECT_TRUE(WaitValue("u16", int64_t{7}));
    // Restore what the other tests read.
    for (auto [p, v] : {std::pair{"byte", "200"}, {"i64", "-9000000000"}, {"f64", "21.5"}, {"str", "hello"},
                        {"i16", "-300"}, {"u16", "60000"}})
      ASSERT_TRUE(set(p, v)) << p;
  }

  // Raw pointers, because their lifetime is the suite's and not a test's: made in SetUpTestSuite
  // and deleted in TearDownTestSuite.
  static corvane::testing::TempDir* dir_;
  static corvane::testing::Party* app_;
  static NodeServer* server_;
  static bool up_;
  static std::string why_;

  // Declared first so that it is destroyed last: the collector and its thread, declared below, use
  // the io_context.
  Io io_;
  // Guards the members from rows_ to start_result_, which callbacks or the collector's thread
  // touch as well as the test. sub_, collector_ and task_ are used by the test thread alone and
  // need no lock.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<bool> states_;
  std::vector<std::string> console_;
  std::map<std::string, iot::PointData> last_;
  std::map<std::string, int> count_;
  std::string start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<dua::Collector> collector_;
  std::jthread task_;
};

corvane::testing::TempDir* OpcUaCollectorPeer::dir_ = nullptr;
corvane::testing::Party* OpcUaCollectorPeer::app_ = nullptr;
NodeServer* OpcUaCollectorPeer::server_ = nullptr;
bool OpcUaCollectorPeer::up_ = false;
std::string OpcUaCollectorPeer::why_;

}  // namespace

TEST_F(OpcUaCollectorPeer, SubscriptionOverNoneAnonymous) {
  AddAll();
  dua::OpcUaChannel o;
  o.SecurityPolicy = "None";
  o.SecurityMode = "None";
  // Setting an interval is what makes this a subscription run; the polling test leaves it unset.
  o.SubscriptionInterval = 100;
  auto c = Launch(o);
  ExpectInitialValues();
  EXPECT_TRUE(WaitUntil([&] { return !States().empty() && States().back(); }, 5s));
  EXPECT_TRUE(c->IsClientConnected());
  // The values alone would look the same if they had been polled, so the log line is needed to
  // show that the subscription delivered.
  EXPECT_TRUE(Logged("subscriber deliverd: ")) << Console();
  ExpectWrites(*c);
}

TEST_F(OpcUaCollectorPeer, SubscriptionOverSignAndEncryptWithUserName) {
  AddAll();
  dua::OpcUaChannel o;
  o.SecurityPolicy = "Basic256Sha256";
  o.SecurityMode = "SignAndEncrypt";
  o.Username = "gwuser";
  o.Password = "gwpass";
  o.SubscriptionInterval = 100;
  auto c = Launch(o);
  ExpectInitialValues();
  ExpectWrites(*c);
}

// Neither a user name nor a subscription interval is set. The checks are the same as in the
// subscription tests, so both ways of reading must give the same results.
TEST_F(OpcUaCollectorPeer, PollingOverSignAndEncryptWithCertificateLogin) {
  AddAll();
  dua::OpcUaChannel o;
  o.SecurityPolicy = "Basic256Sha256";
  o.SecurityMode = "SignAndEncrypt";
  auto c = Launch(o);
  ExpectInitialValues();
  ExpectWrites(*c);
}

TEST_F(OpcUaCollectorPeer, WrongPasswordNeverConnectsAndSecondEndpointIsTried) {
  AddAll();
  dua::OpcUaChannel o;
  o.SecurityPolicy = "None";
  o.SecurityMode = "None";
  o.Username = "gwuser";
  o.Password = "wrong";
  // The first endpoint is a port that was free when asked for, so it fails at connecting. The
  // second reaches the real server and fails at the login. Both errors must show up in the log.
  o.Endpoint = "opc.tcp://127.0.0.1:" + std::to_string(corvane::testing::FreePort());
  o.Endpoint2 = server_->Url();
  auto c = Launch(o);
  // Two failures mean that the collector waited and tried again instead of giving up after one
  // round.
  EXPECT_TRUE(WaitUntil([&] { return LoggedCount("failed to connect to opc ua server(") >= 2; }, 10s)) << Console();
  EXPECT_TRUE(Logged("connect to opc server (" + o.Endpoint + ") error: ")) << Console();
  EXPECT_TRUE(Logged("connect to opc server (" + o.Endpoint2 + ") error: ")) << Console();
  EXPECT_FALSE(Logged("user-name password sent without encryption")) << "node-opcua encrypts user tokens on None";
  EXPECT_FALSE(c->IsClientConnected());
  EXPECT_FALSE(Last("i32"));
  // Stop during the connection wait: Start returns at once.
  auto t0 = Clock::now();
  StopCollector();
  EXPECT_LT(Clock::now() - t0, 2s);
  // A requested stop is a normal end and not an error. The result can be read without waiting
  // because StopCollector has joined the thread.
  EXPECT_EQ(StartResult(), "ok");
}

// Our own stack's server takes user-name tokens under the channel's policy: over None the password
// travels in clear, which the collector warns about, and the login still works.
TEST_F(OpcUaCollectorPeer, PasswordInClearOverNoneWarns) {
  uasrv::ServerOptions so;
  so.listen_host = "127.0.0.1";
  // Port 0 lets the system choose a free port; Port() tells which one after the start.
  so.port = 0;
  so.token_types = {ua::UserTokenType::UserName};
  so.check_user = [](std::string_view u, std::string_view p) { return u == "gwuser" && p == "gwpass"; };
  auto srv = uasrv::Server::Start(io_.io, so, std::make_shared<uasrv::MemoryAddressSpace>());
  ASSERT_TRUE(srv) << srv.error().What();
  Add({"time", "string", "string", "i=2261", false, ""});  // ProductName
  dua::OpcUaChannel o;
  o.SecurityPolicy = "None";
  o.SecurityMode = "None";
  o.Username = "gwuser";
  o.Password = "gwpass";
  auto c = Launch(o, "opc.tcp://127.0.0.1:" + std::to_string((*srv)->Port()));
  EXPECT_TRUE(WaitUntil([&] { return c->IsClientConnected(); }, 5s)) << Console();
  EXPECT_TRUE(Logged("user-name password sent without encryption")) << Console();
  // The collector stops before its server, so the end of the test is not handled as a lost
  // connection.
  StopCollector();
  (*srv)->Stop();
}

TEST_F(OpcUaCollectorPeer, NothingDueAfterTheFirstReadOnlyKeepsAlive) {
  // The last field is an update interval of 0, so the point is not due again after the first read.
  Add({"i32", "int", "int32", "Int32", false, "ns=1;s=", 0});
  dua::OpcUaChannel o;
  o.SecurityPolicy = "None";
  o.SecurityMode = "None";
  Launch(o);
  // i=2258 is the standard node for the server's current time. Its read in the log shows that the
  // connection is kept in use although no point is due.
  EXPECT_TRUE(WaitUntil([&] { return Logged("i=2258 "); }, 5s)) << Console();
  EXPECT_TRUE(Logged("no device available or no points available"));
  EXPECT_FALSE(Last("i32")) << "the first read's values are not handed on";
}

// Builds the collector directly, since Launch would fill in the options. The options object exists
// but has no OPC UA record in it. The log line is expected from the constructor, before Start is
// called.
TEST_F(OpcUaCollectorPeer, MissingOptionsEndStart) {
  auto row = std::make_shared<models::DataChannel>();
  row->ID = "ua-none";
  row->Name = "no options";
  row->Protocol = "OPC UA";
  row->Options.emplace();
  dua::Collector c(row, dua::Settings{&io_.io});
  EXPECT_TRUE(Logged("未设置通道通讯参数！")) << Console();
  auto r = c.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "channel communication option not set");
  EXPECT_FALSE(c.Browse());
}

TEST_F(OpcUaCollectorPeer, ObjectTreeAndVariables) {
  Add({"i32", "int", "int32", "Int32"});
  dua::OpcUaChannel o;
  o.SecurityPolicy = "None";
  o.SecurityMode = "None";
  o.SubscriptionInterval = 500;
  auto c = Launch(o);
  ASSERT_TRUE(WaitValue("i32", int64_t{8})) << Console();
  // A delivered value does not mean that the object tree is ready, so the test waits for Browse to
  // succeed as well.
  ASSERT_TRUE(WaitUntil([&] { return c->Browse().has_value(); }, 5s));

  auto tree = c->Browse();
  ASSERT_TRUE(tree) << tree.error().What();
  ASSERT_TRUE(tree->is_array());
  ASSERT_EQ(tree->size(), 1u);
  const auto& objects = (*tree)[0];
  EXPECT_EQ(objects["nodeID"], "i=85");
  // Node class 1 is an object and 2, checked further down, is a variable, as OPC UA numbers them.
  EXPECT_EQ(objects["nodeClass"], 1);
  // Returns null when the node has no children or none of that name. The pointer leads into the
  // tree, so the tree must outlive it.
  auto child = [](const OrderedJson& n, std::string_view name) -> const OrderedJson* {
    if (!n["children"].is_array()) return nullptr;
    for (const auto& c : n["children"])
      if (c["name"] == name) return &c;
    return nullptr;
  };
  const OrderedJson* plant = child(objects, "Plant");
  ASSERT_TRUE(plant) << objects.dump();
  EXPECT_EQ((*plant)["nodeID"], "ns=1;s=Plant");
  EXPECT_EQ((*plant)["description"], "the test plant");
  EXPECT_TRUE(child(objects, "Server")) << "the server object is an object too";
  EXPECT_FALSE(child(*plant, "_Hidden")) << "hidden with its subtree";
  EXPECT_FALSE(child(*plant, "Serial")) << "properties are variables";
  EXPECT_FALSE(child(*plant, "Int32"));
  // Objects is depth 0, Plant 1, Deep 2: L8 is at depth 10 and is the last one listed.
  const OrderedJson* n = child(*plant, "Deep");
  // Walks L1 at depth 3 down to L8 at depth 10 and stops at the first missing level, so that a
  // null pointer is not followed.
  for (int i = 1; n && i <= 8; ++i) n = child(*n, "L" + std::to_string(i));
  ASSERT_TRUE(n) << plant->dump();
  EXPECT_TRUE((*n)["children"].is_null()) << n->dump();
  // The cycle ends where a node is already on the path.
  const OrderedJson* a = child(*plant, "LoopA");
  ASSERT_TRUE(a);
  const OrderedJson* b = child(*a, "LoopB");
  ASSERT_TRUE(b);
  // The path is Objects, Plant, LoopA, LoopB. The next step would be LoopA again, so LoopB ends
  // without children.
  EXPECT_TRUE((*b)["children"].is_null()) << b->dump();

  auto vars = c->BrowseVars("ns=1;s=Plant");
  ASSERT_TRUE(vars) << vars.error().What();
  std::map<std::string, OrderedJson> by_name;
  for (const auto& v : *vars) by_name[v["name"].get<std::string>()] = v;
  // Stops the test here because operator[] on the map adds an empty entry for a missing name. For
  // the same reason the absence checks below use count.
  ASSERT_TRUE(by_name.count("Int32")) << vars->dump();
  EXPECT_EQ(by_name["Int32"]["dataType"], "int32");
  EXPECT_EQ(by_name["Int32"]["value"], 8);
  EXPECT_EQ(by_name["Int32"]["nodeID"], "ns=1;s=Int32");
  EXPECT_EQ(by_name["Int32"]["nodeClass"], 2);
  EXPECT_EQ(by_name["Int32"]["writable"], false);
  EXPECT_EQ(by_name["Int64"]["value"], -9000000000);
  // 18000000000000000000 is above the int64 maximum of about 9.22e18, so it survives only if the
  // value stays unsigned up to the JSON.
  EXPECT_EQ(by_name["UInt64"]["value"], 18000000000000000000ull);
  EXPECT_EQ(by_name["UInt64"]["dataType"], "uint64");
  EXPECT_EQ(by_name["DateTime"]["dataType"], "time");
  EXPECT_EQ(by_name["DateTime"]["value"].get<std::string>().substr(0, 4), "2024");
  EXPECT_EQ(by_name["ByteString"]["value"], "YWJj");
  EXPECT_EQ(by_name["ByteString"]["dataType"], "");
  EXPECT_EQ(by_name["Int16Array"]["value"], OrderedJson::array({1, -2, 3}));
  EXPECT_EQ(by_name["LocalizedText"]["value"], "hi");
  EXPECT_EQ(by_name["Serial"]["value"], "SN-1") << "properties are listed";
  EXPECT_FALSE(by_name.count("_Secret"));
  EXPECT_FALSE(by_name.count("Deep")) << "objects are not variables";

  // Two different failures: this text does not parse as a node id, while the next one is well
  // formed but names no node, so the error comes from following its references.
  auto bad = c->BrowseVars("ns=x;s=");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("invalid node id: ")) << bad.error().What();
  auto none = c->BrowseVars("ns=1;s=NoSuchNode");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().What().starts_with("References: 47: ")) << none.error().What();
}

TEST_F(OpcUaCollectorPeer, ServerLossAndRecoveryKeepTheSubscription) {
  // A server of its own, because stopping the shared one would break the other tests. Its separate
  // PKI folder keeps the two apart.
  NodeServer own((std::filesystem::path(dir_->Path()) / "pki-own").string());
  ASSERT_TRUE(own.Start(static_cast<uint16_t>(corvane::testing::FreePort()))) << own.Output();
  Add({"i32", "int", "int32", "Int32"});
  Add({"counter", "int", "uint32", "Counter"});
  dua::OpcUaChannel o;
  o.SecurityPolicy = "Basic256Sha256";
  o.SecurityMode = "SignAndEncrypt";
  o.SubscriptionInterval = 100;
  auto c = Launch(o, own.Url());
  ASSERT_TRUE(WaitValue("i32", int64_t{8})) << Console();
  ASSERT_TRUE(WaitUntil([&] { return !States().empty() && States().back(); }, 5s));

  own.Stop();
  // The loss is reported as the last value, still 8, with the offline quality; the quality is what
  // tells this delivery from the earlier one.
  EXPECT_TRUE(WaitValue("i32", int64_t{8}, kOfflineQuality, 10s)) << Console();
  EXPECT_TRUE(WaitUntil([&] { return !States().empty() && !States().back(); }, 5s));
  EXPECT_FALSE(c->IsClientConnected());
  EXPECT_FALSE(c->Browse()) << "no tree while disconnected";

  // The old port is used again, since the collector goes on trying the URL it was launched with.
  ASSERT_TRUE(own.Start(own.Port())) << own.Output();  // same PKI: the same server certificate
  // The same value again, good: handed on although it did not change.
  EXPECT_TRUE(WaitValue("i32", int64_t{8}, 0, 20s)) << Console();
  EXPECT_TRUE(WaitUntil([&] { return !States().empty() && States().back(); }, 5s));
  auto c0 = Last("counter");
  ASSERT_TRUE(c0);
  // Both conditions count: the value has to move on from c0, and the quality has to be good, so a
  // delivery that marks the point offline does not pass.
  EXPECT_TRUE(WaitUntil([&] { auto d = Last("counter"); return d && d->Value != c0->Value && d->Quality == 0; }, 5s))
      << "the subscription delivers again";
  EXPECT_EQ(LoggedCount("client disconnected"), 0u) << "the pass went on: " << Console();
}

// A server that answers discovery as itself (a proxy to the real server) but whose secure channel
// presents another certificate with the same key.
TEST_F(OpcUaCollectorPeer, ChannelCertificateOtherThanAnnouncedIsRefused) {
  auto real = corvane::testing::SelfSigned("urn:corvane:test:real");
  secure::CertificateRequest req;
  req.subject = {{"CN", "impostor"}};
  req.application_uri = "urn:corvane:test:real";
  // The real key serves as both the certificate's key and the signing key. The result is another
  // certificate for the same key pair, so signatures still verify and only comparing the
  // certificates can reveal the difference.
  auto impostor = secure::CreateCertificate(req, real.key, real.key);
  ASSERT_TRUE(impostor) << impostor.error().What();

  uasrv::ServerOptions so;
  so.listen_host = "127.0.0.1";
  so.port = 0;
  so.certificate = real.cert;
  so.key = real.key;
  so.security = {{secure::FindPolicy("Basic256Sha256"), ua::MessageSecurityMode::SignAndEncrypt}};
  auto space = std::make_shared<uasrv::MemoryAddressSpace>();
  auto srv = uasrv::Server::Start(io_.io, so, space);
  ASSERT_TRUE(srv) << srv.error().What();
  const std::string target = "opc.tcp://127.0.0.1:" + std::to_string((*srv)->Port());

  auto strand = asio::make_strand(io_.io);
  auto listener = uatr::Listener::Listen(strand, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string((*listener)->Port());
  std::atomic<int> connections{0};
  std::atomic<bool> presented{false};
  auto* l = listener->get();
  // Copies one direction, so a proxied connection needs two of these. When either side fails or
  // stays silent for 10 s, both connections are closed, which also ends the relay of the other
  // direction.
  auto relay = [](std::shared_ptr<uatr::Connection> from,
                  std::shared_ptr<uatr::Connection> to) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await from->Read(10s);
      if (!m || !co_await to->Write(std::move(*m), 10s)) break;
    }
    from->Close();
    to->Close();
  };
  // Plays the server up to the secure channel's opening: it accepts the hello, decodes the open
  // request with the real key, and answers with the other certificate. A failing step ends the
  // coroutine without an answer, and presented stays false.
  auto impersonate = [&](std::shared_ptr<uatr::Connection> conn) -> asio::awaitable<void> {
    if (!co_await conn->AcceptHello({}, 5s)) co_return;
    auto m = co_await conn->Read(5s);
    if (!m) co_return;
    secure::ChunkCodec codec;
    codec.sec.policy = secure::FindPolicy("Basic256Sha256");
    codec.sec.mode = ua::MessageSecurityMode::SignAndEncrypt;
    codec.sec.local_cert = real.cert;
    codec.sec.local_key = real.key;
    auto in = codec.DecodeOpn(*m);
    if (!in) co_return;
    ua::OpenSecureChannelResponse resp;
    resp.security_token.channel_id = 7;
    resp.security_token.token_id = 1;
    resp.security_token.created_at = ua::DateTime::Now();
    resp.security_token.revised_lifetime = 600000;
    // 32 bytes is the nonce length that Basic256Sha256 asks for, so the nonce gives the client no
    // reason of its own to refuse.
    resp.server_nonce = ua::ByteString(secure::RandomBytes(32));
    // The swap has to come after DecodeOpn, which needs the announced certificate that the client
    // addressed its request to.
    codec.sec.local_cert = *impostor;  // signed with the announced certificate's key
    auto out = codec.EncodeOpn(in->request_id, secure::EncodeMessage(resp));
    if (!out) co_return;
    // Set before the write, so it is already true when the client can log its refusal, and the
    // check in the test body cannot run ahead of it.
    presented = true;
    (void)co_await conn->Write(std::move(*out), 5s);
    (void)co_await conn->Read(2s);  // the client hangs up
    conn->Close();
  };
  // Accepts connections until the listener is closed at the end of the test. The relays and
  // impersonations are spawned detached, so the loop can take the next connection while they run.
  asio::co_spawn(strand, [&, l]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await l->Accept(strand);
      if (!conn) co_return;
      // Each connection attempt is discovery first, then the session's channel.
      if (connections++ % 2 == 0) {
        // The hello is answered here and a second one is made with the target by Connect. The
        // relays therefore carry only what follows the two handshakes.
        if (!co_await (*conn)->AcceptHello({}, 5s)) continue;
        auto up = co_await uatr::Connection::Connect(strand, target, {}, 5s);
        if (!up) continue;
        asio::co_spawn(strand, relay(*conn, *up), asio::detached);
        asio::co_spawn(strand, relay(*up, *conn), asio::detached);
      } else {
        asio::co_spawn(strand, impersonate(*conn), asio::detached);
      }
    }
  }, asio::detached);

  dua::OpcUaChannel o;
  o.SecurityPolicy = "Basic256Sha256";
  o.SecurityMode = "SignAndEncrypt";
  auto c = Launch(o, url);
  EXPECT_TRUE(WaitUntil([&] { return Logged("sender certificate differs from the channel's"); }, 10s)) << Console();
  // Shows that the refusal came after the other certificate was prepared for sending, not from an
  // earlier failure.
  EXPECT_TRUE(presented);
  EXPECT_FALSE(c->IsClientConnected());
  // The collector goes first so that it makes no new attempts; closing the listener then ends the
  // accept loop.
  StopCollector();
  l->Close();
  (*srv)->Stop();
}
