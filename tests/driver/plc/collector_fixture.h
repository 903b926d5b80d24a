// The fixture of the serial-line PLC collector tests: the collector in a task of its own, its
// points given as rows, what it hands on to the cloud bus and what it logs to the channel
// console collected for the test to wait on.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "eventbus/eventbus.h"
#include "iot/iot.h"
#include "models/data_channel.h"

namespace corvane::testing {

using namespace corvane::driver;
using namespace std::chrono_literals;

// Runs a collector on its own thread while the test thread polls for its effects. SetUp installs
// hooks through which the collector loads rows_ and its console lines and published values are
// appended to lists; the wait helpers search those lists under mu_. A test calls Defaults if
// needed, then AddPoint, then Run, and TearDown stops and joins the collector before it removes
// the hooks.
inline constexpr std::string_view kChannelID = "plc-ch";

// Checks at once and then every 20 ms. The last call after the deadline catches a condition met
// during the final sleep and gives a zero timeout one check. No lock is held here, so pred must
// take its own.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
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

// A point row: device, point ID, point type, value type, address, device address, interval; an
// empty device or device address is the fixture's own (Defaults).
struct PointDef {
  std::string device{}, id{}, type = "int", vt = "int16", addr{}, dev_addr{};
  int64_t interval = 100;
  bool is_array = false;
};

// Channel is the option record stored in the row. Timing needs its read time-out fields and Tcp
// its link fields, but only if a test calls them, as unused members of a class template are not
// instantiated.
template <typename Collector, typename Channel>
class PlcCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignores the channel ID and returns a copy of all rows, so the collector never works on rows_
    // itself.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    // Accepts and drops each state change, so no store is needed.
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) published_.push_back(d);
    });
  }
  // The order matters: Stop lets Start return, clearing task_ joins the thread, and only then do
  // the collector and the hooks go, since the hooks capture this and the running thread may still
  // call them.
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }

  // Empty fields take the defaults current at this call, so a later Defaults does not change rows
  // already added.
  void AddPoint(const PointDef& d) {
    models::DevicePoint p;
    p.DeviceID = d.device.empty() ? device_ : d.device;
    p.PointID = d.id;
    p.Name = d.id;
    p.Type = d.type;
    p.ValueType = d.vt;
    p.Addr = d.addr;
    p.DevAddr = d.dev_addr.empty() ? dev_addr_ : d.dev_addr;
    p.UpdateInterval = d.interval;
    p.AccessMode = "rw";
    p.IsArray = d.is_array;
    p.DataChannelID = kChannelID;
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }

  static std::shared_ptr<models::DataChannel> Row(Channel o, std::string_view protocol) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = kChannelID;
    row->Name = "plc test";
    row->Protocol = std::string(protocol);
    row->Options.emplace();
    row->Options->Set(std::move(o));
    return row;
  }
  static Channel Timing(Channel o) {
    o.ReadTimeout = 200;
    o.ReadTimeoutTimes = 3;
    return o;
  }
  static Channel Tcp(int port) {
    Channel o;
    o.LinkMode = "net";
    o.IP = "127.0.0.1";
    o.Port = port;
    return Timing(o);
  }

  // Returns without waiting for Start, so tests must wait for an effect. The thread holds its own
  // reference to the collector. Before a second Run the first collector must be stopped, because
  // assigning task_ joins the old thread.
  std::shared_ptr<Collector> Run(std::shared_ptr<models::DataChannel> row) {
    collector_ = std::make_shared<Collector>(std::move(row));
    auto c = collector_;
    task_ = std::jthread([this, c] {
      auto r = c->Start();
      std::lock_guard lk(mu_);
      start_result_ = r ? "ok" : r.error().What();
    });
    return c;
  }

  bool Logged(const std::string& text) { return CountLogged(text) > 0; }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int CountLogged(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : console_) n += l.find(text) != std::string::npos;
    return n;
  }
  // The console is never cleared, so a line logged before this call also satisfies the wait.
  bool WaitLogged(const std::string& text, std::chrono::milliseconds t = 10s) {
    return WaitUntil([&] { return Logged(text); }, t);
  }
  std::string Console() {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& l : console_) all += l;
    return all;
  }
  // Searches from the newest entry and returns a copy, usable after the lock is released.
  std::optional<iot::PointData> Last(std::string_view device, std::string_view point) {
    std::lock_guard lk(mu_);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->DeviceID == device && it->PointID == point) return *it;
    return std::nullopt;
  }
  // Looks only at the latest value, so one replaced between two polls is missed. The device
  // defaults to "plc1", not to device_, which starts as "plc0".
  bool WaitValue(std::string_view point, const Value& v, uint16_t quality = 0, std::chrono::milliseconds t = 10s,
                 std::string_view device = "plc1") {
    return WaitUntil(
        [&] {
          auto d = Last(device, point);
          return d && d->Value == v && d->Quality == quality;
        },
        t);
  }
  bool WaitQuality(std::string_view point, uint16_t quality, std::string_view device = "plc1") {
    return WaitUntil(
        [&] {
          auto d = Last(device, point);
          return d && d->Quality == quality;
        },
        10s);
  }
  // Empty until Start has returned, then "ok" or the error text.
  std::string StartResult() {
    std::lock_guard lk(mu_);
    return start_result_;
  }

  // The device and device address of points that name none.
  void Defaults(std::string device, std::string dev_addr) {
    device_ = std::move(device);
    dev_addr_ = std::move(dev_addr);
  }

  std::string device_ = "plc0", dev_addr_ = "0";
  // Guards rows_, console_, published_ and start_result_, which the test thread shares with the
  // callbacks and the task.
  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::vector<iot::PointData> published_;
  std::string start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<Collector> collector_;
  // Declared last and so destroyed first: its destructor joins the thread while the members the
  // thread uses still exist.
  std::jthread task_;
};

}  // namespace corvane::testing
