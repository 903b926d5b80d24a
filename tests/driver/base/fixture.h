// Shared pieces of the collector-base tests: a SQLite configuration database of the test's own,
// point rows, a recorder of the bus topics and of history, and a test collector on the base.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/engines.h"
#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/point_map.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "models/models.h"
#include "service/store.h"
#include "util/time.h"

namespace corvane::driver::testing {

using corvane::testing::Engine;
using corvane::testing::Scratch;
using Clock = std::chrono::steady_clock;

inline void UseZone() { SetLocalZone("Asia/Shanghai"); }

// A point row with the fields most tests set.
inline models::DevicePoint Row(std::string device, std::string point, std::string type = "int") {
  models::DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = std::move(point);
  // Copied from the field, because the parameter has already been moved from.
  p.Name = p.PointID;
  p.Type = std::move(type);
  p.AccessMode = "rw";
  // Must equal the channel id that BaseFixture::SetUp inserts and puts in row_, as points are tied
  // to their channel by it.
  p.DataChannelID = "ch1";
  return p;
}

// The formula of a virtual point goes into Addr, such as "a * 2". Expression is a separate field
// that converts the point's own value: with Factor 2 and "value + 1", a cached 12 is restored as
// 25. An interval of 0 is loaded as 1000.
inline models::DevicePoint Virtual(std::string device, std::string point, std::string expr, int64_t interval = 0) {
  auto p = Row(std::move(device), std::move(point), "int");
  p.Virtual = true;
  p.Addr = std::move(expr);
  p.UpdateInterval = interval;
  return p;
}

// The history switch of the configuration.
inline void SetHistory(bool enabled, bool read_only = false) {
  // Changes a copy of the current configuration and publishes it whole, so the other settings keep
  // their values. The switch stays as set until the next call; the fixture does not reset it.
  config::Config c = *config::Get();
  c.TSDB.Enabled = enabled;
  c.TSDB.ReadOnly = read_only;
  config::Publish(std::move(c));
}

// Everything the hand-off and the state debounce send, in arrival order.
class Recorder {
 public:
  // The kind tells which part is filled: state for State, values for the other three.
  struct Event {
    enum Kind { Realtime, Northbound, History, State } kind;
    std::vector<iot::PointData> values;  // Realtime: one value
    iot::ChannelState state;
    Clock::time_point at;
  };

  // The callbacks capture this, so recording starts here and the object must stay at its address
  // until the destructor has detached them.
  Recorder() {
    subs_.push_back(eventbus::SubscribeDeviceData([this](const eventbus::PointDataPtr& d) {
      Add(Event{Event::Realtime, {*d}, {}, Clock::now()});
    }));
    subs_.push_back(eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& l) {
      Add(Event{Event::Northbound, *l, {}, Clock::now()});
    }));
    subs_.push_back(eventbus::SubscribeDataChannelState([this](const eventbus::ChannelStatePtr& s) {
      // The hook runs without mu_ held, so it may block or call Events(). Its state event is added
      // only afterwards, so WaitStates also waits for the hook to finish, and the event's time
      // includes the hook's run time.
      if (on_state) on_state(*s);
      Add(Event{Event::State, {}, *s, Clock::now()});
    }));
    SetHistorySaver([this](const std::vector<iot::PointData>& l) -> Result<> {
      // Recorded before the error is returned, so a failing history call still counts in Calls and
      // Values.
      Add(Event{Event::History, l, {}, Clock::now()});
      if (history_error) return Fail(*history_error);
      return {};
    });
  }
  ~Recorder() {
    for (auto& s : subs_) s.Unsubscribe();
    // Leaves no saver at all; one that was set before this recorder is not put back.
    SetHistorySaver(nullptr);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Returns a copy, so callers can walk the events without the lock while new ones arrive.
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Values of one kind, flattened, optionally of one point.
  std::vector<iot::PointData> Values(Event::Kind kind, std::string_view point = {}) {
    std::vector<iot::PointData> out;
    for (const auto& e : Events()) {
      if (e.kind != kind) continue;
      for (const auto& v : e.values) {
        if (point.empty() || v.PointID == point) out.push_back(v);
      }
    }
    return out;
  }
  // Counts deliveries, not values: one Northbound event with three points is 1 here but gives
  // three entries in Values.
  size_t Calls(Event::Kind kind) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.kind == kind;
    return n;
  }
  // Waits until `n` state events have arrived; false on time-out.
  bool WaitStates(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // Counts all state events since construction or the last Clear, so n is a total: one that
    // arrived before the call already satisfies WaitStates(1).
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e.kind == Event::State;
      return k >= n;
    });
  }

  // Runs in the timer task before the state event is recorded.
  std::function<void(const iot::ChannelState&)> on_state;
  // When set, each history call fails with this text. Set it before the work that saves history,
  // as mu_ does not cover it.
  std::optional<std::string> history_error;

 private:
  void Add(Event e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<eventbus::Subscriber> subs_;
};

// Channel lines as the message-log sink receives them.
class LineRecorder {
 public:
  LineRecorder() {
    SetMessageLogSink([this](const iot::CmdMsg& m) {
      std::lock_guard lk(mu_);
      lines_.push_back(m);
    });
  }
  ~LineRecorder() { SetMessageLogSink(nullptr); }
  std::vector<iot::CmdMsg> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The level must match exactly; the text may stand anywhere in the message.
  bool Has(std::string_view level, std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.Level == level && l.Msg.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<iot::CmdMsg> lines_;
};

// A collector on the base that polls nothing: tests drive its points and passes.
class TestCollector final : public BaseCollector {
 public:
  explicit TestCollector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {}

  Result<> BatchSetValue(const iot::BatchSetValueRequest&) override { return Fail("not supported"); }
  bool IsRunning() const override { return running_; }
  // Puts the request's value straight into the point, with no device in between; an unknown point
  // is an error.
  Result<> SetValue(const iot::SetValueRequest& req) override {
    auto p = GetPoint(req.DeviceID, req.PointID);
    if (!p) return Failf("point not found:{}", req.PointID);
    return p->UpdateValue(Value(req.Value));
  }
  Result<> Start() override {
    running_ = true;
    return InitPoints([this](Device& d, MeasurePoint& p) -> Result<> {
      // Noted before the address check, so a point refused below is listed too. A second Start
      // appends to the list again.
      added.push_back(d.ID + "." + p.DevicePoint.PointID);
      if (p.DevicePoint.Addr == "bad-address") return Fail("parse address error: bad-address");
      return {};
    });
  }
  Result<> Stop() override {
    running_ = false;
    // Waits for a state change that is already running and keeps later ones from being armed, so
    // nothing is published once Stop has returned.
    StopStateTimer();
    return {};
  }

  std::vector<std::string> added;

 private:
  std::atomic<bool> running_{false};
};

// A configuration database with one channel row and the given point rows.
class BaseFixture : public ::testing::Test {
 protected:
  // The scratch database must be ready before the service opens it, and the service must run
  // before models::DB() is used.
  void SetUp() override {
    UseZone();
    std::string why;
    ASSERT_TRUE(scratch_.Prepare(&why)) << why;
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = scratch_.dir();
    o.DataBaseName = scratch_.name();
    o.DefaultAdminPassword = "test-admin";
    o.DefaultUserPassword = "test-user";
    ASSERT_OK(service::Start(o));
    ASSERT_OK(models::DB()->Exec(
        "INSERT INTO `data_channels` (`id`, `name`, `protocol`, `running`, `connected`, `disabled`, `simulate`) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {std::string("ch1"), std::string("line-1"), std::string("Test"), true, true, false, false}));
    // Repeats the inserted row by hand, so keep the two in step. Connected starts true, which
    // makes a first Disconnected() a real change, while a first Connected() arms nothing.
    row_ = std::make_shared<models::DataChannel>();
    row_->ID = "ch1";
    row_->Name = "line-1";
    row_->Protocol = "Test";
    row_->Running = true;
    row_->Connected = true;
  }
  void TearDown() override { service::Stop(); }

  // Writes straight to the table, so even rows without a device or type get in. Call it before
  // Start, which is when points are loaded.
  void AddRows(const std::vector<models::DevicePoint>& rows) {
    std::vector<std::vector<Value>> values;
    for (const auto& r : rows) values.push_back(models::DevicePointColumnValues(r));
    db::InsertSpec spec;
    spec.table = std::string(models::kDevicePointTable);
    for (auto c : models::kDevicePointColumns) spec.columns.emplace_back(c);
    ASSERT_OK(db::InsertRows(*models::DB(), spec, values));
  }

  // The stored state of the channel row.
  struct Stored {
    bool running = false;
    bool connected = false;
    // Empty while no state change has been stored for the channel.
    std::optional<Time> changed;
  };
  Stored StoredState() {
    Stored s;
    auto r = models::DB()->QueryRow("SELECT `running`, `connected`, `state_change_time` FROM `data_channels` WHERE `id`=?",
                                    {std::string("ch1")});
    // The result fails on a query error and holds nothing when the row is missing; either fails
    // the test and returns the defaults.
    EXPECT_TRUE(r && *r);
    if (r && *r) {
      s.running = (*r)->Bool("running");
      s.connected = (*r)->Bool("connected");
      s.changed = (*r)->OptTime("state_change_time");
    }
    return s;
  }

  std::shared_ptr<TestCollector> Started() {
    auto c = std::make_shared<TestCollector>(row_);
    auto r = c->Start();
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; the
    // collector is returned even when Start failed.
    EXPECT_TRUE(r) << r.error().What();
    return c;
  }

  Scratch scratch_{Engine::SQLite};
  std::shared_ptr<models::DataChannel> row_;
};

}  // namespace corvane::driver::testing
