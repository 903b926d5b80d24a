// The HJ 212 collector against data loggers on loopback connections: uploads matched by MN and CP
// name and handed on with their DataTime, unknown loggers and names, the access password (checked,
// never logged), writes that only virtual points take, start failures and Stop closing sessions.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/hj212/collector.h"
#include "driver/hj212/descriptor.h"
#include "eventbus/eventbus.h"
#include "protocol/hj212/peer.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::protocol::hj212::testing::Packet;
using corvane::protocol::hj212::testing::Peer;

namespace {

// Polls about every 10 ms and asks once more after the deadline, so a condition that turned true
// during the last sleep still counts. Predicates built on Values or Logged take mu_ themselves, so
// the caller must not hold it.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The MN goes into DevAddr and the CP name into Addr, the pair an upload is matched by. Name and
// PointID are both set to id, so messages that show either read the same.
models::DevicePoint Row(std::string device, std::string id, std::string mn, std::string addr, bool is_virtual = false) {
  models::DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = id;
  p.Name = id;
  p.Type = "float";
  p.ValueType = "float32";
  p.DevAddr = std::move(mn);
  p.Addr = std::move(addr);
  p.Virtual = is_virtual;
  p.AccessMode = "rw";
  p.UpdateInterval = 1000;
  p.DataChannelID = "hj212-test";
  return p;
}

// The parse result is dereferenced unchecked, so text must be a valid date and time.
Time Local(std::string_view text) { return *Time::ParseDateTime(text, true); }

iot::SetValueRequest Write(std::string device, std::string point, std::string value) {
  iot::SetValueRequest r;
  r.DeviceID = std::move(device);
  r.PointID = std::move(point);
  r.Value = std::move(value);
  return r;
}

// Replaces the collector's surroundings with hooks that read rows_ and record into memory. A test
// calls Run, talks to the port as a logger and then polls the recordings, since values and log
// lines arrive from other threads.
class Hj212Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    hj212::Register();
    // Hands out a copy of rows_ as it is at the time of the call, so the rows filled in below are
    // there once a test creates its collector.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    // Log messages are kept apart from the console lines, because the debug traces are looked up
    // here.
    SetMessageLogSink([this](const iot::CmdMsg& m) {
      std::lock_guard lk(mu_);
      all_.push_back(m.Msg);
    });
    // Appends without dropping repeats, so tests can count deliveries and check their order under
    // "device.point".
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) values_[d.DeviceID + "." + d.PointID].push_back(d);
    });
    // w01018-Rtd appears under M1, under M2 and without an MN, so matching by CP name alone would
    // show up as a value on the wrong point.
    rows_ = {Row("site", "cod", "M1", "w01018-Rtd"), Row("site", "ph", "M1", "w01001-Rtd"),
             Row("site", "calc", "M1", "", true), Row("site2", "cod2", "M2", "w01018-Rtd"),
             Row("site", "noaddr", "", "w01018-Rtd")};
  }
  // The order matters. Stop lets Start return, and assigning an empty jthread then joins the old
  // thread; without the Stop that join would wait forever. The hooks are cleared last, before the
  // fixture they capture goes away. Stop may be a second call here, so its result is dropped.
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
    SetMessageLogSink({});
  }
  // With nullopt the options object exists but holds no HJ 212 settings, which is the first case
  // of StartFailures.
  static std::shared_ptr<models::DataChannel> Channel(std::optional<hj212::HJ212Channel> o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "hj212-test";
    row->Name = "hj212 test";
    row->Protocol = "HJ212";
    row->Options.emplace();
    if (o) row->Options->Set(*o);
    return row;
  }
  static hj212::HJ212Channel Options(int port, std::string password = "") {
    hj212::HJ212Channel o;
    o.IP = "127.0.0.1";
    o.Port = port;
    o.AccessPassword = std::move(password);
    return o;
  }
  // Starts on a free port; the collector listens once this returns.
  int Run(std::string password = "") {
    // A port nothing listens on, taken from a short-lived listener.
    auto probe = protocol::hj212::Server::NewServer("127.0.0.1", 0, nullptr);
    EXPECT_TRUE(probe);
    const int port = (*probe)->Port();
    // The probe has to release the port before the collector starts, as listening on a taken port
    // makes Start fail.
    probe->reset();
    collector_ = std::make_shared<hj212::Collector>(Channel(Options(port, std::move(password))));
    // Start blocks until the collector is stopped, so it gets its own thread, which holds its own
    // reference to the collector. start_result_ is written when Start returns and may be read only
    // after task_ is joined.
    task_ = std::jthread([this, c = collector_] { start_result_ = c->Start(); });
    EXPECT_TRUE(WaitUntil([&] { return collector_->ListenPort() == port; }, 3s));
    return port;
  }
  // Returns a copy made under the lock. A point that has received nothing gives an empty vector,
  // so tests can poll before the first upload arrives.
  std::vector<iot::PointData> Values(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::vector<iot::PointData>{} : it->second;
  }
  // Finds text anywhere within a line. By default only the console lines are searched; every_level
  // switches to the messages of the log sink.
  bool Logged(std::string_view text, bool every_level = false) {
    std::lock_guard lk(mu_);
    for (const auto& l : every_level ? all_ : console_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : console_) out += l + "\n";
    return out;
  }

  // Guards rows_, console_, all_ and values_, which the hooks touch from other threads. It does
  // not cover start_result_.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_, all_;
  std::map<std::string, std::vector<iot::PointData>> values_;
  eventbus::Subscriber sub_;
  std::shared_ptr<hj212::Collector> collector_;
  Result<> start_result_;
  // Declared last, so it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread task_;
};

}  // namespace

TEST(Hj212DataTime, FourteenDigitsInTheLocalZone) {
  // The digits split as 2024 01 02 03 04 05: year, month, day, hour, minute, second.
  EXPECT_EQ(hj212::ParseDataTime("20240102030405"), Local("2024-01-02 03:04:05"));
  // In turn: empty, 13 digits, 15 digits, month 13, a letter in the last place, and a time with
  // separators.
  for (std::string_view bad : {"", "2024010203040", "202401020304050", "20241302030405", "2024010203040x", "2024-01-02 03:04"})
    EXPECT_EQ(hj212::ParseDataTime(bad), std::nullopt) << bad;
}

TEST(Hj212Secret, EqualOnlyForTheSameText) {
  EXPECT_TRUE(hj212::SecretEqual("abc123", "abc123"));
  // Covers a shorter and a longer text, a difference in the last character only, and one in letter
  // case only.
  for (std::string_view other : {"", "abc12", "abc1234", "abc124", "Abc123"}) EXPECT_FALSE(hj212::SecretEqual(other, "abc123")) << other;
  EXPECT_TRUE(hj212::SecretEqual("", ""));
}

TEST_F(Hj212Collector, UploadsAreHandedOnWithTheLoggersDataTime) {
  Peer logger(Run());
  ASSERT_TRUE(logger.Connected());
  logger.Send(Packet("QN=Q1;ST=22;CN=2011;PW=;MN=M1;Flag=1;CP=&&DataTime=20240102030405;w01018-Rtd=1.5,w01018-Flag=N;"
                     "w01001-Rtd=7.25;w99999-Rtd=3&&"));
  // 0044 is the length of the data part: the characters from "QN=" up to and including the last
  // "&". The four characters after it are the checksum.
  EXPECT_EQ(logger.Line(), "##0044QN=Q1;ST=91;CN=9014;PW=;MN=M1;Flag=0;CP=&&&&FD81\r\n");
  // The acknowledgement does not show that the values have been delivered, so both points are
  // waited for before cod[0] is read.
  ASSERT_TRUE(WaitUntil([&] { return !Values("site.cod").empty() && !Values("site.ph").empty(); }, 3s)) << Console();
  auto cod = Values("site.cod");
  EXPECT_EQ(cod[0].Value, Value(1.5));
  EXPECT_EQ(cod[0].Quality, 0);
  EXPECT_EQ(cod[0].Timestamp, Local("2024-01-02 03:04:05"));
  EXPECT_EQ(Values("site.ph")[0].Value, Value(7.25));
  // The other logger's point with the same CP name and the point without MN are untouched.
  EXPECT_TRUE(Values("site2.cod2").empty());
  EXPECT_TRUE(Values("site.noaddr").empty());

  // The same value again is handed on again; a DataTime that does not parse gives the time of
  // receipt; 2021 uploads count too.
  const Time before = Time::Now();
  // Flag=0 asks for no acknowledgement, so the test waits for the second value instead of a reply.
  // The packet carries no w01001-Rtd, which is why ph must still have one value below.
  logger.Send(Packet("QN=Q2;ST=22;CN=2021;PW=;MN=M1;Flag=0;CP=&&DataTime=2024010203xx05;w01018-Rtd=1.5&&"));
  ASSERT_TRUE(WaitUntil([&] { return Values("site.cod").size() == 2; }, 3s)) << Console();
  cod = Values("site.cod");
  EXPECT_EQ(cod[1].Value, Value(1.5));
  // The stamp must lie between sending and now, with a second of slack on both sides. The 2024
  // date in the broken DataTime would fall far outside.
  EXPECT_GE(cod[1].Timestamp.UnixMilli(), before.UnixMilli() - 1000);
  EXPECT_LE(cod[1].Timestamp.UnixMilli(), Time::Now().UnixMilli() + 1000);
  EXPECT_EQ(Values("site.ph").size(), 1u);

  // Minute data (2051) is acknowledged by the library and does not reach the points.
  logger.Send(Packet("QN=Q3;ST=22;CN=2051;PW=;MN=M1;Flag=1;CP=&&DataTime=20240102030500;w01018-Avg=9&&"));
  ASSERT_TRUE(logger.Line());
  // An unknown logger changes nothing.
  logger.Send(Packet("QN=Q4;ST=22;CN=2011;PW=;MN=M9;Flag=0;CP=&&w01018-Rtd=4&&"));
  ASSERT_TRUE(WaitUntil([&] { return Logged("meter not found: M9"); }, 3s)) << Console();
  // The wait is longer than the rows' UpdateInterval of 1000, giving a wrongly matched value time
  // to arrive before the counts are checked.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Values("site.cod").size(), 2u);
  EXPECT_TRUE(Values("site2.cod2").empty());
}

TEST_F(Hj212Collector, AccessPasswordIsCheckedAndNeverLogged) {
  Peer logger(Run("s3cret-pw"));
  logger.Send(Packet("QN=Q1;ST=22;CN=2011;PW=wrong-pw;MN=M1;Flag=1;CP=&&w01018-Rtd=2&&"));
  ASSERT_TRUE(logger.Line());  // acknowledged all the same: the library does not know the password
  ASSERT_TRUE(WaitUntil([&] { return Logged("wrong access password"); }, 3s)) << Console();
  EXPECT_TRUE(Logged("M1"));
  logger.Send(Packet("QN=Q2;ST=22;CN=2011;PW=s3cret-pw;MN=M1;Flag=1;CP=&&w01018-Rtd=3&&"));
  ASSERT_TRUE(logger.Line());
  ASSERT_TRUE(WaitUntil([&] { return !Values("site.cod").empty(); }, 3s)) << Console();
  // Values are kept in order of arrival, so an accepted first upload would show here as a 2 ahead
  // of the 3.
  EXPECT_EQ(Values("site.cod").size(), 1u);
  EXPECT_EQ(Values("site.cod")[0].Value, Value(3.0));
  // The traces at debug level are there, without either password.
  EXPECT_TRUE(Logged("recv ##", true));
  EXPECT_TRUE(Logged("PW=******", true));
  // Searches the sink's messages, debug traces included, since a look at the console lines alone
  // would miss a password in a packet trace. The rejected password must stay out as well.
  EXPECT_FALSE(Logged("s3cret-pw", true));
  EXPECT_FALSE(Logged("wrong-pw", true));
}

TEST_F(Hj212Collector, OnlyVirtualPointsTakeWrites) {
  Run();
  const auto real = Write("site", "cod", "5");
  auto r = collector_->SetValue(real);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "not supported: point cod is read from its data logger, only virtual points take writes");
  // No logger has uploaded in this test, so a null value shows that the refused write stored
  // nothing.
  EXPECT_TRUE(collector_->GetPoint("site", "cod")->Snapshot().Value.IsNull());
  const auto virt = Write("site", "calc", "6.5");
  ASSERT_TRUE(collector_->SetValue(virt));
  // The request carries the text "6.5", and the point's float type makes it a number. 6.5 is exact
  // in binary, so comparing for equality works.
  EXPECT_EQ(collector_->GetPoint("site", "calc")->Snapshot().Value, Value(6.5));
  auto missing = collector_->SetValue(Write("site", "nope", "1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "point not found:nope");
  EXPECT_TRUE(Logged("set value error: point not found:nope"));

  iot::BatchSetValueRequest batch;
  batch.Devices["elsewhere"]["x"] = "1";  // a device the channel lacks is skipped
  batch.Devices["site"]["calc"] = "7";
  ASSERT_TRUE(collector_->BatchSetValue(batch));
  EXPECT_EQ(collector_->GetPoint("site", "calc")->Snapshot().Value, Value(7.0));
  // The batch still holds "elsewhere" and calc. An unknown device is passed over, but an unknown
  // point on a device of this channel fails the request.
  batch.Devices["site"]["gone"] = "1";
  auto b = collector_->BatchSetValue(batch);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "无法执行控制输出, 测点不存在:gone");
  iot::BatchSetValueRequest to_real;
  to_real.Devices["site"]["ph"] = "1";
  auto br = collector_->BatchSetValue(to_real);
  ASSERT_FALSE(br);
  EXPECT_NE(br.error().What().find("not supported"), std::string::npos);

  // The writes after Stop show that the running state is checked first: virt names a good point
  // and batch still contains the missing one, yet both get a not-running error.
  ASSERT_TRUE(collector_->Stop());
  auto stopped = collector_->SetValue(virt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().What(), "channel not running");
  auto bstopped = collector_->BatchSetValue(batch);
  ASSERT_FALSE(bstopped);
  EXPECT_EQ(bstopped.error().What(), "hj212 collector not running: hj212 test");
}

TEST_F(Hj212Collector, StopClosesOpenSessionsAndStartReturns) {
  const int port = Run();
  // b never sends anything, so Stop is tested on an idle session as well as on one that has
  // uploaded.
  Peer a(port), b(port);
  a.Send(Packet("QN=Q1;ST=22;CN=2011;PW=;MN=M1;Flag=1;CP=&&w01018-Rtd=1&&"));
  ASSERT_TRUE(a.Line());
  EXPECT_TRUE(collector_->IsRunning());
  ASSERT_TRUE(collector_->Stop());
  EXPECT_FALSE(collector_->IsRunning());
  EXPECT_TRUE(a.ClosedWithin(2s));
  EXPECT_TRUE(b.ClosedWithin(2s));
  // Joining first makes start_result_ readable, and also proves that Start has returned. Being
  // stopped counts as success, not as an error.
  task_.join();
  EXPECT_TRUE(start_result_);
  EXPECT_FALSE(Peer(port).Connected());
  EXPECT_TRUE(Logged("stop hj212 collector: 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(Logged("hj212 collector finished: 127.0.0.1:" + std::to_string(port)));
}

TEST_F(Hj212Collector, StartFailures) {
  {
    auto c = std::make_shared<hj212::Collector>(Channel(std::nullopt));
    // The message is already there before Start is called, so it comes from constructing the
    // collector.
    EXPECT_TRUE(Logged("未设置通道通讯参数！"));
    auto r = c->Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "channel communication option not set");
  }
  {
    // Port 0 is refused here, although the server class itself takes it as a request for any free
    // port, as the probe in Run does.
    auto c = std::make_shared<hj212::Collector>(Channel(Options(0)));
    EXPECT_TRUE(Logged("未设置服务端口！"));
    auto r = c->Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "invalid server port: 0");
    EXPECT_TRUE(Logged("failed to start: invalid server port: 0"));
    EXPECT_EQ(c->ListenPort(), 0);
  }
  {
    // The port is taken: the listen error is returned and the channel stays disconnected.
    auto taken = protocol::hj212::Server::NewServer("127.0.0.1", 0, nullptr);
    ASSERT_TRUE(taken);
    // taken stays open to the end of the block, which keeps the port occupied while Start tries to
    // listen on it.
    auto c = std::make_shared<hj212::Collector>(Channel(Options((*taken)->Port())));
    auto r = c->Start();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("listen tcp 127.0.0.1:"), std::string::npos) << r.error().What();
    EXPECT_TRUE(Logged("failed to start: listen tcp"));
    EXPECT_FALSE(c->IsConnected());
  }
}
