// The OPC DA collector against tarnbridge's service (simulated OPC DA layer) behind our RPC
// server on loopback: item IDs and bits of point addresses, the quality map, values and mapped
// qualities handed on, items re-added until they have a value, update intervals, writes and
// batches, server lists, browsing and one-time reads, the channel re-initialised after the proxy
// restarts, the backup chosen while connecting, and a server that cannot be connected.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/opcda/collector.h"
#include "driver/opcda/descriptor.h"
#include "eventbus/eventbus.h"
#include "support/ports.h"
#include "tarnbridge/server_fixture.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::tarnbridge::testing::ProxyServer;

namespace {

// Runs an opcda::Collector inside the test process against a ProxyServer fixture, after three
// plain tests of address, quality and bit helpers. In the fixture class, Run builds a channel row
// and calls Start on a thread of its own, while hooks set in SetUp feed it rows_ and gather what
// it logs and publishes. Those hooks run on other threads, so the gathered state is shared under
// mu_ and tests poll it with WaitUntil instead of expecting it at once. A test fills rows_ first,
// then calls Run, then waits. WaitUntil tries the condition once more after the deadline, so a
// change during the last sleep still counts.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The device ID and channel ID are fixed; the channel ID equals the one Run gives its channel. The
// two address texts stay separate here, because joining them is part of what opcda::PointAddress
// is tested for.
models::DevicePoint Row(std::string id, std::string type, std::string dev_addr, std::string addr, std::string value_type = "",
                        std::string access = "rw") {
  models::DevicePoint p;
  p.DeviceID = "line";
  p.PointID = id;
  p.Name = id;
  p.Type = std::move(type);
  p.ValueType = std::move(value_type);
  p.DevAddr = std::move(dev_addr);
  p.Addr = std::move(addr);
  p.AccessMode = std::move(access);
  p.DataChannelID = "opcda-test";
  return p;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OpcDaAddress, ItemIdsAndBits) {
  struct Case {
    const char* dev_addr;
    const char* addr;
    const char* type;
    const char* value_type;
    bool is_virtual;
    const char* item;  // nullptr: no record
    int bit;
  };
  const std::vector<Case> cases = {
      {"A.B.", "C", "int", "", false, "A.B.C", 0},          // the two texts run together
      {"D.", "W.3", "bool", "bit", false, "D.W", 3},
      {"D.", "F.x", "bool", "bit", false, "D.F.x", 0},      // no digit after a "."
      {"D.", "A.1.x", "bool", "bit", false, "D.A.1", 0},    // a digit after some "."; the number after the last is none
      {"D.", "W.12", "bool", "bit", false, "D.W", 12},
      {"D.", "W.3", "int", "bit", false, "D.W.3", 0},       // not a bool point: no bit
      {"D.", "W.3", "bool", "", false, "D.W.3", 0},         // not a bit value type
      {"", "", "int", "", false, nullptr, 0},
      {"D.", "a+b", "int", "", true, nullptr, 0},           // virtual: its address is an expression
  };
  for (const auto& c : cases) {
    auto p = Row("p", c.type, c.dev_addr, c.addr, c.value_type);
    p.Virtual = c.is_virtual;
    auto a = opcda::PointAddress(p);
    std::string name = std::string(c.dev_addr) + "|" + c.addr;
    // A null item means that no address may come back, so the loop moves on before the result is
    // dereferenced.
    if (!c.item) {
      EXPECT_FALSE(a) << name;
      continue;
    }
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->Addr, c.item) << name;
    EXPECT_EQ(a->BitOffset, c.bit) << name;
  }
}

TEST(OpcDaQuality, MappedInOrder) {
  // The cases sit on the borders: 64 still gives 0x8000 and 65 gives 0x4000, 88 gives 0x4000 and
  // 89 gives 0. Code 8 lies inside the lowest range but has its own result, so it must be picked
  // out before the range is tested. -32768 shows that the code is compared as a signed number;
  // read as unsigned 32768 it would land above 88 and map to 0.
  const std::vector<std::pair<int16_t, uint16_t>> cases = {
      {8, 0x8031}, {0, 0x8000}, {64, 0x8000}, {-32768, 0x8000}, {24, 0x8000}, {65, 0x4000},
      {84, 0x4000}, {88, 0x4000}, {89, 0}, {192, 0}, {216, 0},
  };
  for (auto [q, want] : cases) EXPECT_EQ(opcda::MapQuality(q), want) << q;
}

TEST(OpcDaBits, BitsOfDecimalTextsAndNodeLists) {
  struct Case {
    const char* text;
    int bit;
    int want;  // -1: error
  };
  // 11 is 1011 in binary, so bit 2 is clear and bit 3 is set; -1 has all 64 bits set, hence bit
  // 63. A bit number outside 0 to 63 yields false, not an error, while a text that is not a whole
  // decimal number is an error.
  for (auto c : {Case{"11", 0, 1}, Case{"11", 2, 0}, Case{"11", 3, 1}, Case{"-1", 63, 1}, Case{"1", 64, 0},
                 Case{"1", -1, 0}, Case{"x", 0, -1}, Case{"1.0", 0, -1}, Case{"", 0, -1}}) {
    auto r = opcda::BitOf(c.text, c.bit);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want == 1) << c.text << " bit " << c.bit;
    }
  }
  // Empty pieces are kept, so an empty text gives a list with one empty name, never an empty list.
  EXPECT_EQ(opcda::SplitNodes(""), std::vector<std::string>{""});
  EXPECT_EQ(opcda::SplitNodes("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opcda::SplitNodes("a,"), (std::vector<std::string>{"a", ""}));
}

// Holds one collector, the thread that runs it and all that its hooks gather. The hooks are set
// through free functions and capture this, so they have to be cleared before the fixture is
// destroyed.
class OpcDaCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    opcda::Register();
    // The reader ignores the channel it is asked about and returns a copy of rows_, which must
    // therefore be filled before Run.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    // This sink and the console hook below append to the same text, so one event may show up more
    // than once; tests look only for the presence of a channel line, not for its count.
    SetMessageLogSink([this](const iot::CmdMsg& m) {  // every channel line
      std::lock_guard lk(mu_);
      console_ += m.Msg + "\n";
    });
    SetChannelConsole([this](std::string_view line) {  // the lines at info level and above
      std::lock_guard lk(mu_);
      console_ += std::string(line) + "\n";
    });
    // Values are kept as a history per point ID, in the order of arrival. The device ID is not
    // part of the key, which is enough because Row puts every point on one device.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) values_[d.PointID].push_back(d);
    });
  }
  // The order matters. Stop makes Start return; the thread ignores its stop token, so without Stop
  // the join in the next step could wait forever. Only after the join are the collector, the
  // subscription and the hooks that capture this let go.
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetMessageLogSink({});
    SetChannelConsole({});
  }
  // The retry interval is short so that failed connections are tried again within a test's waiting
  // time. Intervals are set before the thread starts.
  void Run(opcda::OpcDaChannel o, std::chrono::milliseconds retry = 100ms) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "opcda-test";
    row->Name = "opcda test";
    row->Protocol = "OPC DA";
    row->Options.emplace();
    row->Options->Set(o);
    collector_ = std::make_shared<opcda::Collector>(row);
    collector_->SetIntervals(retry, 50ms);
    // The thread holds its own shared pointer, so the collector lives at least until Start has
    // returned.
    task_ = std::jthread([this, c = collector_] {
      // Start runs before mu_ is taken. The hooks lock the same mutex, so holding it across this
      // call would deadlock.
      auto r = c->Start();
      std::lock_guard lk(mu_);
      start_result_ = r;
      start_done_ = true;
    });
  }
  // Leaves the backup fields untouched; tests that need a backup fill them in afterwards.
  static opcda::OpcDaChannel Options(const std::string& addr, std::string server = "Corvane.Simulation.1") {
    opcda::OpcDaChannel o;
    o.ProxyAddr = addr;
    o.Server = std::move(server);
    o.Nodes = "localhost";
    return o;
  }
  std::optional<iot::PointData> Last(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = values_.find(id);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  // Value and quality come from one copy taken by Last, so a value from one update can't be
  // matched with the quality of another.
  bool Has(const std::string& id, const Value& v, uint16_t q) {
    auto l = Last(id);
    return l && l->Value == v && l->Quality == q;
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    return console_;
  }
  bool StartDone() {
    std::lock_guard lk(mu_);
    return start_done_;
  }

  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::string console_;
  // The whole history is needed, not just the newest entry, because a passing quality may already
  // be replaced when a test looks for it.
  std::map<std::string, std::vector<iot::PointData>> values_;
  eventbus::Subscriber sub_;
  std::shared_ptr<opcda::Collector> collector_;
  // Written together with start_done_ under mu_; tests read it only after StartDone() has returned
  // true.
  Result<> start_result_;
  bool start_done_ = false;
  // Declared last, so it is destroyed, and thereby joined, before the mutex and results its thread
  // uses.
  std::jthread task_;
};

TEST_F(OpcDaCollector, ValuesQualitiesWritesAndBrowsing) {
  ProxyServer proxy;
  ASSERT_TRUE(proxy.Listening());
  rows_ = {Row("speed", "double", "Line1.", "Speed"),
           Row("count", "int", "Line1.", "Count"),
           Row("running", "bool", "Line1.", "Running"),
           Row("name", "string", "Line1.", "Name"),
           Row("status1", "bool", "Line1.", "Status.1", "bit"),   // 11 = 0b1011
           Row("status2", "bool", "Line1.", "Status.2", "bit"),
           Row("offline", "int", "Line1.Diag.", "Offline"),
           Row("bad", "int", "Line1.Diag.", "Bad"),
           Row("uncertain", "float", "Line1.Diag.", "Uncertain"),
           Row("setpoint", "double", "Line1.", "Setpoint", "", "w"),  // written, never read
           Row("ghost", "int", "Line1.", "Ghost")};
  Run(Options(proxy.Address()));
  // This first wait also covers connecting and adding the items, hence the longer limit and the
  // fatal check; the later points get 2 s each.
  ASSERT_TRUE(WaitUntil([&] { return Has("speed", Value(12.5), 0); }, 5s)) << Console() << proxy.Console();
  EXPECT_TRUE(WaitUntil([&] { return Has("count", Value(int64_t{42}), 0); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("running", Value(true), 0); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("name", Value("mixer"), 0); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("status1", Value(true), 0); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("status2", Value(false), 0); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("offline", Value(int64_t{7}), 0x8031); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("bad", Value(int64_t{3}), 0x8000); }, 2s));
  EXPECT_TRUE(WaitUntil([&] { return Has("uncertain", Value(1.5), 0x4000); }, 2s));
  EXPECT_FALSE(Last("setpoint"));
  EXPECT_EQ(proxy.Console().find("read: Line1.Setpoint"), std::string::npos) << "write-only points are not read";
  EXPECT_TRUE(collector_->IsConnected());
  // The item the server does not know is asked for again, one by one, and stays without a value.
  ASSERT_TRUE(WaitUntil([&] { return Count(proxy.Console(), "add tags: [Line1.Ghost]") >= 2; }, 4s)) << proxy.Console();
  // Nothing is published for the unknown item, yet the collector's own record of the point carries
  // 0x4000.
  EXPECT_FALSE(Last("ghost"));
  EXPECT_EQ(collector_->GetPoint("line", "ghost")->Snapshot().Quality, 0x4000);

  // Writes reach the server as text; a bit point writes the whole item.
  iot::SetValueRequest w;
  w.DeviceID = "line";
  w.PointID = "setpoint";
  w.Value = "61.5";
  ASSERT_TRUE(collector_->SetValue(w));
  // Checked without waiting: SetValue must not return before the write has reached the proxy.
  EXPECT_NE(proxy.Console().find("write: Line1.Setpoint 61.5"), std::string::npos);
  w.PointID = "status1";
  // 4 is 100 in binary. The item goes from 11 to 4, so bit 1 turns false and bit 2 turns true,
  // which shows that the point wrote the item and not its own bit.
  w.Value = "4";
  ASSERT_TRUE(collector_->SetValue(w));
  EXPECT_TRUE(WaitUntil([&] { return Has("status1", Value(false), 0) && Has("status2", Value(true), 0); }, 3s));
  w.PointID = "offline";  // read-only on the server: the server's reason comes back
  auto refused = collector_->SetValue(w);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("OPC_E_BADRIGHTS"), std::string::npos) << refused.error().What();
  w.PointID = "nope";
  EXPECT_EQ(collector_->SetValue(w).error().What(), "point not found:nope");

  // A batch stops at the unknown point: what came before is written, what comes after is not
  // (points of a device are visited by point ID).
  iot::BatchSetValueRequest b;
  // By point ID the order is count, missing, running, so exactly one write comes before the
  // failure and one would come after it.
  b.Devices["line"] = {{"count", "7"}, {"missing", "1"}, {"running", "false"}};
  auto batch = collector_->BatchSetValue(b);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().What(), "无法执行控制输出, 测点不存在:missing");
  EXPECT_TRUE(WaitUntil([&] { return Has("count", Value(int64_t{7}), 0); }, 3s));
  // Points without an interval are read about once a second, so 1.2 s leaves time for a read that
  // would reveal a wrongly written false.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(Has("running", Value(true), 0));

  // Server list, browse tree, one-time reads (quality unmapped, items without a value left out).
  auto servers = collector_->GetOPCServers();
  ASSERT_TRUE(servers) << servers.error().What();
  EXPECT_EQ(*servers, (std::vector<std::string>{"Corvane.Simulation.1", "Corvane.Simulation.2"}));
  auto tree = collector_->Browse();
  ASSERT_TRUE(tree) << tree.error().What();
  EXPECT_EQ((*tree)["name"], "root");
  EXPECT_EQ((*tree)["branches"][0]["name"], "Line1");
  EXPECT_EQ((*tree)["branches"][0]["branches"][0]["name"], "Diag");
  // One unknown item fails the whole call, although the other item can be read.
  auto unknown = collector_->BrowseVars({"Line1.Diag.Limited", "Line1.Ghost"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "Line1.Ghost:OPC_E_UNKNOWNITEMID");
  auto vars = collector_->BrowseVars({"Line1.Diag.Limited", "Line1.Diag.Tiny"});
  ASSERT_TRUE(vars) << vars.error().What();
  ASSERT_EQ(vars->size(), 2u);
  EXPECT_EQ((*vars)["Line1.Diag.Limited"].Value, "5");
  // 64 is the server's own code; the path for published values would have turned it into 0x8000.
  EXPECT_EQ((*vars)["Line1.Diag.Limited"].Quality, 64);
  EXPECT_EQ((*vars)["Line1.Diag.Tiny"].Value, "1e-05");
  EXPECT_GT((*vars)["Line1.Diag.Tiny"].Timestamp, 1700000000000);

  // Stop closes the channel on the proxy.
  ASSERT_TRUE(collector_->Stop());
  ASSERT_TRUE(WaitUntil([&] { return StartDone(); }, 5s));
  // An end asked for through Stop counts as success, unlike the failed connection in the last
  // test.
  EXPECT_TRUE(start_result_);
  EXPECT_NE(proxy.Console().find("close channel: opcda-test"), std::string::npos);
  EXPECT_FALSE(proxy.Service().Entry("opcda-test")->connected);
  EXPECT_FALSE(collector_->GetOPCServers()) << "no current client after the end";
}

TEST_F(OpcDaCollector, UpdateIntervalsSpaceTheReads) {
  ProxyServer proxy;
  rows_ = {Row("fast", "int", "Line1.", "Count"), Row("default", "int", "Line1.", "Status")};
  rows_[0].UpdateInterval = 250;
  Run(Options(proxy.Address()));
  ASSERT_TRUE(WaitUntil([&] { return Last("fast").has_value(); }, 5s)) << Console();
  // Reads made while starting up are in this first count and get subtracted, so only the 3 s
  // window is measured.
  auto c0 = proxy.Console();
  size_t f0 = Count(c0, "read: Line1.Count"), d0 = Count(c0, "read: Line1.Status");
  std::this_thread::sleep_for(3000ms);
  auto c1 = proxy.Console();
  size_t fast = Count(c1, "read: Line1.Count") - f0, slow = Count(c1, "read: Line1.Status") - d0;
  // 250 ms on a 100 ms scan: every third tick (about 10 in 3 s); 0 means about once a second.
  EXPECT_GE(fast, 8u);
  // Rounding 250 ms down to two ticks would give about 15 reads in 3 s and break this limit.
  EXPECT_LE(fast, 12u);
  EXPECT_GE(slow, 2u);
  EXPECT_LE(slow, 4u);
}

TEST_F(OpcDaCollector, ChannelInitialisedAgainAfterTheProxyRestarts) {
  auto proxy = std::make_unique<ProxyServer>();
  // The collector keeps the address it was given, so the second proxy has to listen on the same
  // port.
  const int port = proxy->Port();
  rows_ = {Row("big", "double", "Line1.Diag.", "Big"), Row("ramp", "int", "Line1.", "Ramp")};
  Run(Options(proxy->Address()));
  ASSERT_TRUE(WaitUntil([&] { return Has("big", Value(1234567.0), 0); }, 5s)) << Console();

  proxy.reset();  // the proxy goes away, and its channel table with it
  std::this_thread::sleep_for(1500ms);  // each point is due once a second
  EXPECT_TRUE(collector_->IsConnected()) << "the scan does not change the channel's state";
  EXPECT_NE(Console().find("read point value error"), std::string::npos) << Console();

  proxy = std::make_unique<ProxyServer>("", port);
  ASSERT_TRUE(proxy->Listening());
  // "channel not inited": Init and Connect without items; then each point's item is added again.
  ASSERT_TRUE(WaitUntil([&] { return proxy->Console().find("init opc proxy:Corvane.Simulation.1") != std::string::npos; }, 5s))
      << Console();
  // A value that differs from this one can only come from a fresh read, which the constant "big"
  // could not show.
  const auto before = Last("ramp")->Value;
  EXPECT_TRUE(WaitUntil([&] { auto l = Last("ramp"); return l && l->Value != before && l->Quality == 0; }, 5s)) << proxy->Console();
  EXPECT_NE(proxy->Console().find("add tags: [Line1.Diag.Big]"), std::string::npos) << proxy->Console();
  EXPECT_NE(Console().find("channel not inited"), std::string::npos);
  // Until its item was added again the point was handed on as uncertain.
  bool uncertain = false;
  {
    // The lock is confined to this block, because the Has call further down takes mu_ again and
    // the mutex is not recursive.
    std::lock_guard lk(mu_);
    for (const auto& d : values_["big"]) uncertain = uncertain || d.Quality == 0x4000;
  }
  EXPECT_TRUE(uncertain);
  EXPECT_TRUE(WaitUntil([&] { return Has("big", Value(1234567.0), 0); }, 3s));
}

TEST_F(OpcDaCollector, BackupChosenWhenThePrimaryCannotBeReached) {
  ProxyServer backup;
  rows_ = {Row("count", "int", "Line1.", "Count")};
  // The test starts nothing on this port, so connecting to the primary fails and the choice falls
  // on the backup.
  auto o = Options("127.0.0.1:" + std::to_string(corvane::testing::FreePort()));
  o.ProxyAddr2 = backup.Address();
  o.Server2 = "Corvane.Simulation.2";
  o.Nodes2 = "";
  Run(o);
  ASSERT_TRUE(WaitUntil([&] { return Has("count", Value(int64_t{42}), 0); }, 5s)) << Console();
  EXPECT_NE(Console().find("can not connect to opc da proxy"), std::string::npos) << Console();
  EXPECT_NE(Console().find("切换到备地址"), std::string::npos) << Console();
  EXPECT_NE(backup.Console().find("init opc proxy:Corvane.Simulation.2"), std::string::npos);
  // Matches SplitNodes(""): the empty text arrives as a list with one empty name, not as no nodes
  // at all.
  EXPECT_EQ(backup.Service().Entry("opcda-test")->nodes, std::vector<std::string>{""}) << "an empty nodes text is one empty name";
  EXPECT_TRUE(collector_->IsConnected());
}

TEST_F(OpcDaCollector, NoBackupWithoutItsProgId) {
  ProxyServer backup;
  rows_ = {Row("count", "int", "Line1.", "Count")};
  auto o = Options("127.0.0.1:" + std::to_string(corvane::testing::FreePort()));
  o.ProxyAddr2 = backup.Address();  // Server2 empty: no backup client
  Run(o);
  // Something that must not happen can only be given time: at a retry of 100 ms, 600 ms leaves
  // room for several attempts.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(backup.Console().find("init opc proxy"), std::string::npos) << backup.Console();
  EXPECT_FALSE(Last("count"));
  // The shortened text matches a switch message whichever address it names.
  EXPECT_EQ(Console().find("切换到"), std::string::npos) << Console();
}

TEST_F(OpcDaCollector, UnknownServerEndsTheStart) {
  ProxyServer proxy;
  rows_ = {Row("count", "int", "Line1.", "Count")};
  Run(Options(proxy.Address(), "Vendor.Missing.1"));
  // No Stop is called here. The proxy answers but its server can't be connected, and Start has to
  // end by itself.
  ASSERT_TRUE(WaitUntil([&] { return StartDone(); }, 5s)) << Console();
  ASSERT_FALSE(start_result_);
  EXPECT_EQ(start_result_.error().What(), "TryConnect was not successful: Connection failed\n");
  EXPECT_NE(Console().find("can not connect to opc da server"), std::string::npos) << Console();
  // The channel is closed on the proxy even though connecting failed, so no half-opened entry is
  // left behind.
  EXPECT_NE(proxy.Console().find("close channel: opcda-test"), std::string::npos);
}

}  // namespace
