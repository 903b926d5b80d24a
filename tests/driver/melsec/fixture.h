// A recording fixture for the MC and Keyence collectors against the MC simulator of tests/sim:
// point rows, the channel's console lines, published values and channel states.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/melsec/collector.h"
#include "driver/keyence/collector.h"
#include "driver/keyence/descriptor.h"
#include "driver/melsec/descriptor.h"
#include "eventbus/eventbus.h"
#include "support/process.h"

namespace corvane::driver::melsec::testing {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

inline const std::string kSource = CORVANE_SOURCE_DIR;

// Polls every 20 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts, and a zero timeout still gets one check. Do not hold mu_ when
// calling it: most predicates take that lock themselves.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline iot::SetValueRequest Req(std::string device, std::string point, std::string value) {
  iot::SetValueRequest r;
  r.DeviceID = std::move(device);
  r.PointID = std::move(point);
  r.Value = std::move(value);
  return r;
}

// Tests fill this by field name, and C++ requires those names in the order of declaration, so
// reordering the fields breaks the callers. With base and factor at 0 the tests expect values
// unscaled.
struct PointDef2 {
  std::string device{}, id{}, type = "int", vt = "int16", addr{}, dev_addr = "";
  int64_t interval = 200;
  std::string access = "rw";
  double base = 0, factor = 0;
};

// Point rows, console lines, published values and channel states of one test.
class CollectorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The defaults step and the missing-record message come from the protocol table.
    Register();
    keyence::Register();
    // Hands out a copy of the rows whatever channel is asked for. Points have to be added before
    // Run, or the collector may load its rows without them.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    // Stores the time of arrival on the steady clock rather than the time passed in, so states and
    // published values can be compared with each other.
    SetChannelStateWriter([this](std::string_view, bool running, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back({running, connected, Clock::now()});
      return {};
    });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    // Appends in order of arrival; Last depends on this when it searches from the end.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) published_.push_back({d, Clock::now()});
    });
  }
  // The order matters: Stop lets Start return, emptying the task then joins its thread, and after
  // that the hooks are removed. They capture this fixture, so none may stay installed once it is
  // destroyed.
  void TearDown() override {
    // The collector is null in a test that never called Run, and may already be stopped if the
    // test used StopTimed.
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }

  void AddPoint(const PointDef2& d) {
    models::DevicePoint p;
    p.DeviceID = d.device;
    p.PointID = d.id;
    p.Name = d.id;
    p.Type = d.type;
    p.ValueType = d.vt;
    p.Addr = d.addr;
    p.DevAddr = d.dev_addr;
    p.UpdateInterval = d.interval;
    p.AccessMode = d.access;
    p.BasicValue = d.base;
    p.Factor = d.factor;
    // Must match the ID that both Row overloads give the channel.
    p.DataChannelID = "mc-ch";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }

  // The overload taken sets the protocol name, and Run picks the MC or the Keyence factory by that
  // name.
  std::shared_ptr<models::DataChannel> Row(MelsecChannel o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "mc-ch";
    row->Name = "mc test";
    row->Protocol = "MC";
    row->Options.emplace();
    row->Options->Set(std::move(o));
    return row;
  }
  std::shared_ptr<models::DataChannel> Row(keyence::KeyenceChannel o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "mc-ch";
    row->Name = "keyence test";
    row->Protocol = "KEYENCE";
    row->Options.emplace();
    row->Options->Set(std::move(o));
    return row;
  }

  static MelsecChannel Net(int port) {
    MelsecChannel o;
    o.LinkMode = "net";
    o.IP = "127.0.0.1";
    o.Port = port;
    o.PCNum = 0xFF;
    // With these two values a station goes offline on its fourth time-out, 3 + 1.
    o.ReadTimeout = 200;
    o.ReadTimeoutTimes = 3;
    return o;
  }

  // Makes the collector and runs Start in a task of its own.
  std::shared_ptr<Collector> Run(std::shared_ptr<models::DataChannel> row) {
    // Both factories are expected to yield this Collector type, which lets the tests use the same
    // calls for MC and Keyence.
    collector_ = std::dynamic_pointer_cast<Collector>(row->Protocol == "KEYENCE" ? keyence::NewCollector(row)
                                                                                 : NewCollector(row));
    // The task holds its own reference, so the collector outlives Start even if the fixture's
    // pointer is replaced meanwhile.
    auto c = collector_;
    task_ = std::jthread([this, c] {
      // Start runs without mu_ held. The hooks take that lock, so holding it here would block the
      // collector on its first log line or row load.
      auto r = c->Start();
      std::lock_guard lk(mu_);
      // An empty result therefore means that Start has not returned yet; success is stored as
      // "ok".
      start_result_ = r ? "ok" : r.error().What();
    });
    return c;
  }

  // Stops the collector; the time Stop took.
  std::chrono::milliseconds StopTimed() {
    auto t0 = Clock::now();
    (void)collector_->Stop();
    // Taken before the join, so the figure covers Stop alone and not the end of Start's thread.
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    // After the join StartResult is final. The check allows a second call, when the thread is
    // already joined.
    if (task_.joinable()) task_.join();
    return d;
  }

  bool Logged(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int CountLogged(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // All lines in order in one string, so the position of a text tells which of two events was
  // logged first.
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : console_) all += l;
    return all;
  }
  // Looks at the whole log of the test, so a line written before the call satisfies it at once.
  // Use CountLogged to tell a repeat from the first occurrence.
  bool WaitLogged(const std::string& text, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] { return Logged(text); }, t);
  }

  // The last value published for the point (null when none), and its quality.
  std::optional<iot::PointData> Last(std::string_view device, std::string_view point) {
    std::lock_guard lk(mu_);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->first.DeviceID == device && it->first.PointID == point) return it->first;
    return std::nullopt;
  }
  // Compares just the latest publication of the point: an earlier match that has been overtaken
  // does not count, and one already there passes at once. Quality 0 is good; the offline tests
  // pass 0x8031.
  bool WaitValue(std::string_view device, std::string_view point, const Value& v, uint16_t quality = 0,
                 std::chrono::milliseconds t = 10s) {
    return WaitUntil(
        [&] {
          auto d = Last(device, point);
          return d && d->Value == v && d->Quality == quality;
        },
        t);
  }
  // Call it before WaitValue when the value must be published anew and not merely be left over.
  void ClearPublished() {
    std::lock_guard lk(mu_);
    published_.clear();
  }
  struct State {
    bool running, connected;
    Clock::time_point at;
  };
  std::vector<State> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  std::string StartResult() {
    std::lock_guard lk(mu_);
    return start_result_;
  }

  // Guards the rows, console lines, published values, states and start result, which the
  // collector's threads and the test share. The collector pointer and the task are not covered;
  // the test's own thread handles them.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::vector<std::pair<iot::PointData, Clock::time_point>> published_;
  std::vector<State> states_;
  std::string start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<Collector> collector_;
  // Declared last so that it is destroyed first: the thread is joined while the mutex and the
  // result it writes still exist.
  std::jthread task_;
};

}  // namespace corvane::driver::melsec::testing
