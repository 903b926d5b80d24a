// The collector against the station simulator: interrogated and spontaneous values with their
// qualities reach the hand-off, writes reach the station (select before execute), a dropped link
// is taken up again and interrogated at once, and a station that goes away is reported
// disconnected with its points offline.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "driver/channel_logger.h"
#include "driver/iec104/collector.h"
#include "driver/iec104/descriptor.h"
#include "driver/protocol.h"
#include "eventbus/eventbus.h"
#include "protocol/iec104/station.h"

namespace corvane::driver::iec104 {
namespace {

using namespace std::chrono_literals;

iot::SetValueRequest Req(std::string device, std::string point, std::string value) {
  iot::SetValueRequest r;
  r.DeviceID = std::move(device);
  r.PointID = std::move(point);
  r.Value = std::move(value);
  return r;
}

// Fixture that runs a collector against hooks it installs itself: point rows come from rows_,
// channel states go to states_ and published values to last_. The collector works on other
// threads, so last_ and states_ are touched only under mu_. rows_ has no lock, which is why a test
// adds its points before calling Run.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();  // the defaults step reads the protocol table
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> { return rows_; });
    SetChannelStateWriter([this](std::string_view, bool, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back(connected);
      return {};
    });
    SetChannelConsole([](std::string_view) {});
    // Only the newest value is kept, keyed by PointID without the device, so point IDs have to be
    // unique within a test.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) last_[d.PointID] = d;
    });
  }
  // The order matters. Stop comes first so that Start can return, and the hooks and subscription
  // are dropped last because their lambdas capture this fixture and must stay valid while the
  // collector can still call them.
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    // Assigning an empty jthread joins the old one, so this line waits until Start has returned.
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void Point(std::string id, std::string type, std::string addr) {
    models::DevicePoint p;
    p.DeviceID = "rtu1";
    p.PointID = id;
    p.Name = id;
    p.Type = std::move(type);
    p.Addr = std::move(addr);
    p.AccessMode = "rw";
    rows_.push_back(p);
  }
  // Start gets its own thread and its result is discarded, so a failed start shows up only as a
  // wait that times out. The lambda holds its own shared_ptr, which keeps the collector alive as
  // long as the thread runs.
  void Run(IEC104Channel o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "ch-iec104";
    row->Name = "iec104";
    row->Protocol = "IEC-60870-5-104";
    row->Options.emplace();
    row->Options->Set(o);
    collector_ = std::make_shared<Collector>(row);
    task_ = std::jthread([c = collector_] { (void)c->Start(); });
  }
  // Polls the latest value every 20 ms and returns a copy, or nullopt on time-out. A value already
  // stored satisfies it at once, and one overwritten between two polls goes unseen. The predicate
  // runs with mu_ held, so it must not lock mu_ itself.
  std::optional<iot::PointData> Wait(const std::string& id, std::function<bool(const iot::PointData&)> ok,
                                     std::chrono::milliseconds t = 8s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        auto it = last_.find(id);
        if (it != last_.end() && ok(it->second)) return it->second;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Looks at the last reported state only. A false result means the time ran out, also when no
  // state was ever reported; it does not mean "disconnected".
  bool WaitState(bool connected, std::chrono::milliseconds t = 8s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (!states_.empty() && states_.back() == connected) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<models::DevicePoint> rows_;
  std::mutex mu_;
  std::map<std::string, iot::PointData> last_;
  std::vector<bool> states_;
  eventbus::Subscriber sub_;
  std::shared_ptr<Collector> collector_;
  std::jthread task_;
};

TEST_F(CollectorTest, ValuesWritesAndStationRestart) {
  corvane::testing::Station st;
  // Each entry is type, object address, value and quality. The normalized 16384 at address 102 has
  // to arrive as 16384 / 32768 = 0.5, and quality 129 at 105 is 0x80 (IV) plus 0x01 (OV).
  const std::string points =
      "[[1,100,1,0],[3,101,2,0],[9,102,16384,0],[11,103,-7,0],[13,104,2.5,0],[13,105,1.0,129],[15,300,42,0],[15,301,9,128]]";
  ASSERT_TRUE(st.Start({"--points", points}));
  const int port = st.Port();
  Point("sp", "bool", "M_SP.100.X");
  Point("dp", "int", "M_DP.101.X");
  Point("nv", "double", "M_ME_NV.102.X");
  Point("sv", "int", "M_ME_SV.103.X");
  Point("fv", "float", "M_ME_FV.104.X");
  Point("bad", "float", "M_ME_FV.105.X");
  Point("it", "int", "M_IT.300.X");
  Point("itbad", "int", "M_IT.301.X");
  Point("cmd", "bool", "C_SC.24577.SELECT.SHORTPULSE");
  Point("sp_exec", "bool", "C_SC.24577.DIRECTVALUE.SHORTPULSE");
  Point("setf", "float", "C_SE_FV.16385.DIRECTVALUE");
  // This address is refused as an unsupported type; the checks below show that such a row does not
  // keep the other points from working.
  Point("oops", "bool", "C_XX.1.X");
  IEC104Channel o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.CauseSize = 2;
  o.CommonAddress = 1;
  o.GIInterval = 60;
  o.CIInterval = 60;
  o.T1 = 2;
  o.T3 = 5;
  Run(o);
  // Nothing waits for Start here, so the defaults must already be in the options once the
  // collector is constructed.
  EXPECT_EQ(collector_->GetDataChannel()->Options->Get<IEC104Channel>()->T2, 10u);  // defaults written back
  EXPECT_EQ(collector_->GetDataChannel()->Options->Get<IEC104Channel>()->K, 12);

  ASSERT_TRUE(st.WaitFor("gi ", 8s));
  ASSERT_TRUE(st.WaitFor("ci ", 8s));
  ASSERT_TRUE(WaitState(true));
  auto is = [](Value v) { return [v](const iot::PointData& d) { return d.Value == v; }; };
  EXPECT_TRUE(Wait("sp", is(Value(true))));
  // The kind is checked along with the number: a double point has to stay an integer 2 and not
  // collapse to a bool.
  EXPECT_TRUE(Wait("dp", [](const iot::PointData& d) { return d.Value.kind() == Kind::Int64 && d.Value.AsInt() == 2; }));
  EXPECT_TRUE(Wait("nv", [](const iot::PointData& d) { return d.Value.IsFloat() && d.Value.AsDouble() == 0.5; }));
  EXPECT_TRUE(Wait("sv", [](const iot::PointData& d) { return d.Value.kind() == Kind::Int64 && d.Value.AsInt() == -7; }));
  auto fv = Wait("fv", [](const iot::PointData& d) { return d.Value.IsFloat() && d.Value.AsDouble() == 2.5; });
  ASSERT_TRUE(fv);
  EXPECT_EQ(fv->Quality, 0);
  // Waits for any non-zero quality and compares the code afterwards, so a wrong mapping fails with
  // the actual value instead of a time-out.
  auto bad = Wait("bad", [](const iot::PointData& d) { return d.Quality != 0; });
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Quality, 0x8000);  // IV with OV set
  auto it = Wait("it", [](const iot::PointData& d) { return d.Value.kind() == Kind::Int64 && d.Value.AsInt() == 42; });
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Quality, 0);
  auto itbad = Wait("itbad", [](const iot::PointData& d) { return d.Quality == 0x8000; });
  ASSERT_TRUE(itbad);

  // Spontaneous float.
  ASSERT_EQ(st.Control(R"({"cmd":"spont","type":13,"objects":[[104,-3.25,0]]})"), "ok");
  EXPECT_TRUE(Wait("fv", [](const iot::PointData& d) { return d.Value.IsFloat() && d.Value.AsDouble() == -3.25; }));

  // Writes: select, then execute; a float set-point.
  iot::SetValueRequest w;
  w.DeviceID = "rtu1";
  w.PointID = "cmd";
  w.Value = "1";
  ASSERT_TRUE(collector_->SetValue(w));
  auto line = st.WaitFor("cmd ", 5s);
  ASSERT_TRUE(line);
  // SELECT in the point's address shows up as select=1 and SHORTPULSE as qu=1. The sp_exec point
  // has the same object address but DIRECTVALUE, so its line must say select=0.
  EXPECT_EQ(*line, "type=45 ioa=24577 value=1 select=1 qu=1 cot=6");
  ASSERT_TRUE(collector_->SetValue(Req("rtu1", "sp_exec", "1")));
  line = st.WaitFor("cmd ", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "type=45 ioa=24577 value=1 select=0 qu=1 cot=6");
  iot::BatchSetValueRequest b;
  b.Devices["rtu1"]["setf"] = "12.5";
  ASSERT_TRUE(collector_->BatchSetValue(b));
  line = st.WaitFor("cmd ", 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "type=50 ioa=16385 value=12.5 select=0 qu=0 cot=6");
  auto e = collector_->SetValue(Req("rtu1", "cmd", "yes"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "parse bool value error: parse \"yes\": invalid syntax");
  EXPECT_EQ(collector_->SetValue(Req("rtu1", "none", "1")).error().What(), "point not found:none");
  iot::BatchSetValueRequest nb;
  // The same missing point gives a different message here than through SetValue; both texts are
  // pinned.
  nb.Devices["rtu1"]["none"] = "1";
  EXPECT_EQ(collector_->BatchSetValue(nb).error().What(), "无法执行控制输出, 测点不存在:none");

  // The station drops the link: the client is back within a second and interrogates at once,
  // though the interrogation interval (60 s) has not run out.
  ASSERT_EQ(st.Control(R"({"cmd":"set","type":13,"ioa":104,"value":7.5,"qds":0})"), "ok");
  ASSERT_EQ(st.Control(R"({"cmd":"drop"})"), "ok");
  ASSERT_TRUE(st.WaitFor("accepted ", 5s));
  ASSERT_TRUE(st.WaitFor("gi ", 5s));
  EXPECT_TRUE(Wait("fv", [](const iot::PointData& d) { return d.Value.IsFloat() && d.Value.AsDouble() == 7.5 && d.Quality == 0; }));

  // The station goes away: disconnected, points offline.
  st.Stop();
  ASSERT_TRUE(WaitState(false));
  EXPECT_TRUE(Wait("fv", [](const iot::PointData& d) { return d.Quality == 0x8031; }));

  // TearDown calls Stop a second time on this collector and ignores the result.
  ASSERT_TRUE(collector_->Stop());
  EXPECT_FALSE(collector_->IsRunning());
  EXPECT_EQ(collector_->SetValue(w).error().What(), "iec104 collector not running: iec104");
}

// Builds its own collector because Run always sets options. Start is called on the test's thread,
// so it has to return with the error rather than block.
TEST_F(CollectorTest, WithoutOptionsStartFails) {
  auto row = std::make_shared<models::DataChannel>();
  row->Protocol = "IEC-60870-5-104";
  Collector c(row);
  EXPECT_EQ(c.Start().error().What(), "channel communication option not set");
}

// Uses no fixture, so it has to register the protocol itself before the factory can be found.
TEST(Iec104Descriptor, FactoryAndAddressCheck) {
  Register();
  auto factory = FindCollectorFactory(kProtocol);
  ASSERT_TRUE(factory);
  auto row = std::make_shared<models::DataChannel>();
  row->Protocol = std::string(kProtocol);
  row->Options.emplace().Emplace<IEC104Channel>();
  auto c = factory(row);
  ASSERT_TRUE(std::dynamic_pointer_cast<Collector>(c));
  // Start is never called here: creating the collector through the factory is enough to put the
  // default T1 into the caller's row.
  EXPECT_EQ(row->Options->Get<IEC104Channel>()->T1, 15u);

  models::DevicePoint p;
  p.Type = "bool";
  p.Addr = "M_SP.100.X";
  EXPECT_TRUE(ParsePointAddress(*row, p));
  p.Addr = "C_XX.1.X";
  auto e = ParsePointAddress(*row, p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "typeID not supported: C_XX");
  // The address is still the refused C_XX.1.X; only the flag changes the outcome.
  p.Virtual = true;  // virtual points have no address to check
  EXPECT_TRUE(ParsePointAddress(*row, p));
}

}  // namespace
}  // namespace corvane::driver::iec104
