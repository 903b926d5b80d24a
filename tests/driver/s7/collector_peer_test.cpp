// The S7 collector against node-snap7's S7 server: points of every kind polled and published,
// writes reaching the server's areas (a bit write keeps the other bits of its byte), refused
// items that keep the link, and the server going away and coming back.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/s7/collector.h"
#include "driver/s7/descriptor.h"
#include "eventbus/eventbus.h"
#include "protocol/s7/snap7_peer.h"

using namespace corvane;
using namespace corvane::driver;
using namespace std::chrono_literals;
using corvane::testing::Snap7Server;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the collector against a live S7 server and judges it by what it publishes and logs. The
// fixture feeds point rows to the collector through a hook, and other hooks collect channel
// states, console lines and published values. Those records are filled by other threads and read
// by the test, so both sides take the same mutex. A test adds its points, starts the collector,
// then polls the records until the expected value or line turns up, or a timeout passes.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// The defaults describe an int16 word on plc1 with interval 200, so a test names just what
// differs, such as the id and the address.
struct Def {
  std::string id{}, type = "int", vt = "int16", addr{};
  bool is_array = false;
  int64_t interval = 200;
  std::string device = "plc1";
};

// The hooks and the subscription capture this, so they must not outlive the fixture; TearDown
// clears them even when SetUp stopped at a failed assertion.
class S7CollectorPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = corvane::testing::Snap7Missing();
    ASSERT_TRUE(missing.empty()) << missing;
    server_ = std::make_unique<Snap7Server>();
    ASSERT_TRUE(server_->Start()) << server_->Output();
    // Returns a copy made under the lock, so the caller's list is independent of later Add calls.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    // Keeps the connected flag of every report in order; the other flag and the time are ignored.
    SetChannelStateWriter([this](std::string_view, bool, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back(connected);
      return {};
    });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      // The key joins device and point, such as "plc1/i16", and a newer value replaces the older
      // one.
      for (const auto& d : *list) last_[d.DeviceID + "/" + d.PointID] = d;
    });
  }
  void TearDown() override {
    // Stop comes before the join: assigning an empty jthread waits for the old thread, which ends
    // when Start returns. The hooks are cleared last, once that thread can no longer call them.
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }

  void Add(const Def& d) {
    models::DevicePoint p;
    p.DeviceID = d.device;
    p.PointID = d.id;
    p.Name = d.id;
    p.Type = d.type;
    p.ValueType = d.vt;
    p.Addr = d.addr;
    p.IsArray = d.is_array;
    p.UpdateInterval = d.interval;
    p.AccessMode = "rw";
    // Must equal the row ID given to the channel in Run.
    p.DataChannelID = "s7-ch";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }

  // Builds the channel row, then runs Start on a thread of its own so that the test can go on. The
  // result of Start is readable once that thread is joined.
  std::shared_ptr<s7::Collector> Run() {
    s7::Register();  // the defaults step reads the protocol table
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "s7-ch";
    row->Name = "s7 test";
    row->Protocol = "Siemens TCP";
    row->Options.emplace();
    s7::S7Channel o;
    o.IP = "127.0.0.1";
    o.Port = server_->Port();
    o.Rack = 0;
    o.Slot = 1;
    // Short limits keep the loss and the return of the server within the waits of the tests.
    o.ReadTimeout = 500;
    o.DeviceIdleTimeout = 1;
    o.FrameInterval = 5;
    row->Options->Set(o);
    collector_ = std::make_shared<s7::Collector>(row);
    // The thread holds its own reference, so the collector lives until Start has returned.
    auto c = collector_;
    task_ = std::jthread([this, c] {
      auto r = c->Start();
      // Locked only after Start returns; holding the mutex during Start would block the hooks,
      // which take it too.
      std::lock_guard lk(mu_);
      start_result_ = r ? "ok" : r.error().What();
    });
    return c;
  }

  // Gives a copy, or nullopt until the point has been published once.
  std::optional<iot::PointData> Last(const std::string& point, const std::string& device = "plc1") {
    std::lock_guard lk(mu_);
    auto it = last_.find(device + "/" + point);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  // Value and quality must match in the same publication. A value already recorded passes at once,
  // so after a write the expected value has to differ from the earlier one.
  bool WaitValue(const std::string& point, const Value& v, uint16_t quality = 0, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] { auto d = Last(point); return d && d->Value == v && d->Quality == quality; }, t);
  }
  bool WaitQuality(const std::string& point, uint16_t quality, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] { auto d = Last(point); return d && d->Quality == quality; }, t);
  }
  // Searches the lines of the whole test, including those logged before the call.
  bool Logged(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The empty result before the first report equals neither true nor false in the comparisons of
  // the tests.
  std::optional<bool> LastState() {
    std::lock_guard lk(mu_);
    if (states_.empty()) return std::nullopt;
    return states_.back();
  }
  iot::SetValueRequest Req(std::string point, std::string value) {
    iot::SetValueRequest r;
    r.DeviceID = "plc1";
    r.PointID = std::move(point);
    r.Value = std::move(value);
    return r;
  }

  std::unique_ptr<Snap7Server> server_;
  // Guards rows_, console_, last_, states_ and the write of start_result_.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::map<std::string, iot::PointData> last_;
  std::vector<bool> states_;
  std::string start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<s7::Collector> collector_;
  std::jthread task_;
};

}  // namespace

TEST_F(S7CollectorPeer, PointsOfEveryKindAndWrites) {
  // The DB1 points lie close together: bits in byte 0, words from 2, the string in 12-23, the date
  // in 24-31, the array in 32-39 and a bit in 40. They share one interval, so one frame can carry
  // them.
  Add({.id = "b0", .type = "bool", .vt = "bool", .addr = "DB1,0.0"});
  Add({.id = "b1", .type = "bool", .vt = "bool", .addr = "DB1,0.1"});
  Add({.id = "i16", .addr = "DB1,2"});
  Add({.id = "u32", .vt = "uint32", .addr = "DB1,4"});
  Add({.id = "f32", .type = "float", .vt = "float32", .addr = "DB1,8"});
  Add({.id = "str", .type = "string", .vt = "string", .addr = "DB1,12.12L"});
  Add({.id = "dt", .vt = "DT", .addr = "DB1,DT24"});
  Add({.id = "arr", .addr = "DB1,32[4]", .is_array = true});
  Add({.id = "bit40", .type = "bool", .vt = "bool", .addr = "DB1,40.1"});
  Add({.id = "mw", .vt = "uint16", .addr = "M10"});
  Add({.id = "m0", .type = "bool", .vt = "bool", .addr = "M0.0"});
  Add({.id = "i07", .type = "bool", .vt = "bool", .addr = "I0.7"});
  Add({.id = "q4", .vt = "uint8", .addr = "Q4"});
  auto c = Run();

  EXPECT_TRUE(WaitValue("b0", Value(true)));
  EXPECT_TRUE(WaitValue("b1", Value(false)));
  EXPECT_TRUE(WaitValue("i16", Value(int64_t{-1234})));
  // 3000000000 is above the int32 maximum of 2147483647, so a signed decode would show as a
  // negative number.
  EXPECT_TRUE(WaitValue("u32", Value(int64_t{3000000000})));
  EXPECT_TRUE(WaitValue("f32", Value(3.5)));
  EXPECT_TRUE(WaitValue("str", Value("ABCD")));
  // A date in a point of type int is published as Unix milliseconds, which keeps the 123 ms
  // fraction.
  EXPECT_TRUE(WaitValue("dt", Value(Time::Utc(2024, 3, 15, 10, 30, 45, 123000000).UnixMilli())));
  EXPECT_TRUE(WaitValue("arr", Value(ValueList{Value(int64_t{1}), Value(int64_t{2}), Value(int64_t{3}), Value(int64_t{4})})));
  EXPECT_TRUE(WaitValue("mw", Value(int64_t{258})));
  EXPECT_TRUE(WaitValue("m0", Value(true)));
  EXPECT_TRUE(WaitValue("i07", Value(true)));
  EXPECT_TRUE(WaitValue("q4", Value(int64_t{60})));
  EXPECT_TRUE(WaitUntil([&] { return c->PlcOnline(); }, 2s));
  // One frame per area: DB1 bytes 0-40, M 0-11, I 0, Q 4.
  auto frames = c->Frames();
  // Fatal on a mismatch, because the next lines index the list.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].RegType, "M");
  EXPECT_EQ(frames[0].End, 11);
  EXPECT_EQ(frames[1].RegType, "V");
  EXPECT_EQ(frames[1].End, 40);

  // A bit write reads its byte and keeps the other bits.
  ASSERT_TRUE(c->SetValue(Req("bit40", "true")));
  auto db1 = server_->NextWriteData(0x84, 1);
  ASSERT_TRUE(db1);
  // The area comes as hex text, two digits a byte, so byte 40 is at 80. 0x83 has the written bit 1
  // set, and bits 0 and 7 besides.
  EXPECT_EQ(db1->substr(80, 2), "83");
  EXPECT_TRUE(WaitValue("bit40", Value(true)));
  ASSERT_TRUE(c->SetValue(Req("i16", "4321")));
  db1 = server_->NextWriteData(0x84, 1);
  ASSERT_TRUE(db1);
  // 4321 is 0x10E1, high byte first, at byte 2.
  EXPECT_EQ(db1->substr(4, 4), "10e1");
  EXPECT_TRUE(WaitValue("i16", Value(int64_t{4321})));
  ASSERT_TRUE(c->SetValue(Req("m0", "0")));
  auto mk = server_->NextWriteData(0x83, 0);
  ASSERT_TRUE(mk);
  // 0x54 has bit 0 cleared while bits 2, 4 and 6 stay set.
  EXPECT_EQ(mk->substr(0, 2), "54");
  ASSERT_TRUE(c->SetValue(Req("q4", "7")));
  EXPECT_TRUE(server_->NextWriteData(0x82, 0).has_value());
  EXPECT_TRUE(WaitValue("q4", Value(int64_t{7})));

  auto yes = c->SetValue(Req("b0", "yes"));
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().What(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(c->SetValue(Req("nope", "1")).error().What(), "无法执行控制输出, 测点不存在:nope");
  // A minus sign is a syntax error for an unsigned type, not a range error.
  EXPECT_EQ(c->SetValue(Req("u32", "-1")).error().What(), "strconv.ParseUint: parsing \"-1\": invalid syntax");

  // A batch stops at its first failure; the writes before it stay.
  iot::BatchSetValueRequest batch;
  // mw comes before u32 both as listed and in key order, so its write is done when "x" fails.
  batch.Devices["plc1"] = {{"mw", "4660"}, {"u32", "x"}};
  EXPECT_FALSE(c->BatchSetValue(batch));
  EXPECT_TRUE(WaitValue("mw", Value(int64_t{4660})));
}

TEST_F(S7CollectorPeer, RefusedItemKeepsTheLink) {
  // Three data blocks give three frames, so a refusal of one leaves the others to be read.
  Add({.id = "ok", .addr = "DB2,0"});
  Add({.id = "beyond", .addr = "DB1,100"});
  Add({.id = "nodb", .addr = "DB99,0"});
  auto c = Run();
  EXPECT_TRUE(WaitValue("ok", Value(int64_t{1234})));
  EXPECT_TRUE(WaitUntil([&] { return Logged("read data error: CPU : Address out of range"); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Logged("read data error: CPU : Item not available"); }, 5s));
  // Leaves time for further polls at interval 200, so a link dropped late would show in the checks
  // below.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c->LinkConnected());
  EXPECT_TRUE(c->PlcOnline());
  EXPECT_FALSE(Logged("close connection error"));
}

TEST_F(S7CollectorPeer, ServerGoneAndBack) {
  Add({.id = "w", .addr = "DB2,0"});
  Add({.id = "m", .type = "bool", .vt = "bool", .addr = "M0.0"});
  auto c = Run();
  ASSERT_TRUE(WaitValue("w", Value(int64_t{1234})));
  ASSERT_TRUE(WaitUntil([&] { return LastState() == true; }, 5s));

  server_->Stop();
  // The last value is kept while the quality changes, for points of both areas.
  EXPECT_TRUE(WaitValue("w", Value(int64_t{1234}), 0x8031, 5s));
  EXPECT_TRUE(WaitValue("m", Value(true), 0x8031, 5s));
  EXPECT_TRUE(WaitUntil([&] { return LastState() == false; }, 6s));
  EXPECT_FALSE(c->PlcOnline());
  EXPECT_TRUE(WaitUntil([&] { return Logged("failed to connect to plc: "); }, 5s));

  ASSERT_TRUE(server_->Start()) << server_->Output();
  EXPECT_TRUE(WaitValue("w", Value(int64_t{1234}), 0, 15s));
  EXPECT_TRUE(WaitValue("m", Value(true), 0, 5s));
  EXPECT_TRUE(WaitUntil([&] { return LastState() == true; }, 6s));

  auto t0 = Clock::now();
  (void)c->Stop();
  // Stop must return promptly; the join that follows makes start_result_ readable without the
  // lock.
  EXPECT_LT(Clock::now() - t0, 2s);
  task_ = {};
  EXPECT_EQ(start_result_, "ok");
}
