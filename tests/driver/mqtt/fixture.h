// The MQTT collector against a broker: a channel of test points, the collector in its own task,
// the values and states it hands on, and a plain MQTT client that plays the other side.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "driver/channel_logger.h"
#include "driver/mqtt/collector.h"
#include "driver/mqtt/descriptor.h"
#include "driver/protocol.h"
#include "eventbus/eventbus.h"
#include "random/random.h"

namespace corvane::driver::mqtt::test {

using namespace std::chrono_literals;

// An unset variable and an empty one look the same to callers. The null check is needed because a
// std::string must not be built from a null pointer.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Calls the condition every 20 ms and once more after the deadline, so it runs at least once even
// with a zero timeout. The condition runs many times and has to take whatever locks it needs.
template <class F>
bool Eventually(F ok, std::chrono::milliseconds t = 8s) {
  auto until = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// The other side of the broker: publishes and records what arrives on its subscriptions.
class Peer {
 public:
  // The random client id matters: a broker drops an existing connection when another client
  // connects with the same id. The callback is set before connecting so that no message is missed.
  explicit Peer(const std::string& addr) : cli_("tcp://" + addr, "peer-" + random::UUID()) {
    cli_.set_message_callback([this](::mqtt::const_message_ptr m) {
      std::function<void(const std::string&, const std::string&)> answer;
      {
        // The handler is copied under the lock and called after it is released; a handler calling
        // Count would otherwise lock mu_ twice. Recording comes first, so whoever sees the effect
        // of an answer can already count the message.
        std::lock_guard lk(mu_);
        msgs_.push_back({m->get_topic(), m->get_payload_str()});
        answer = answer_;
      }
      if (answer) answer(m->get_topic(), m->get_payload_str());
    });
    auto opts = ::mqtt::connect_options_builder().clean_session(true).finalize();
    ok_ = cli_.connect(opts)->wait_for(5s);
  }
  // Disconnects while the list and mutex used by the callback still exist: cli_ is declared first
  // and so is destroyed last. Exceptions are swallowed because a destructor must not throw.
  ~Peer() {
    try {
      if (cli_.is_connected()) cli_.disconnect()->wait_for(2s);
    } catch (...) {
    }
  }
  bool Ok() const { return ok_; }
  // Waits for the broker's confirmation, so messages published after this returns are delivered
  // here.
  void Subscribe(const std::string& filter) { cli_.subscribe(filter, 1)->wait_for(5s); }
  // Waits for delivery and so must not be called inside OnMessage, where it would block the
  // client's own task.
  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    cli_.publish(topic, payload.data(), payload.size(), 1, retain)->wait_for(5s);
  }
  // Hands the message over without waiting: usable inside OnMessage.
  void PublishAsync(const std::string& topic, const std::string& payload) {
    cli_.publish(topic, payload.data(), payload.size(), 1, false);
  }
  // Runs in the client's task for every message that arrives.
  void OnMessage(std::function<void(const std::string&, const std::string&)> f) {
    std::lock_guard lk(mu_);
    answer_ = std::move(f);
  }
  // Returns the first recorded match, even one that arrived before the call. Messages are never
  // removed, so a second wait on a topic gives the same message again; use Count to detect later
  // ones.
  std::optional<std::pair<std::string, std::string>> WaitMessage(const std::string& topic, std::chrono::milliseconds t = 8s) {
    std::optional<std::pair<std::string, std::string>> found;
    Eventually(
        [&] {
          std::lock_guard lk(mu_);
          for (const auto& m : msgs_) {
            if (m.first == topic) {
              found = m;
              return true;
            }
          }
          return false;
        },
        t);
    return found;
  }
  size_t Count(const std::string& topic) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& m : msgs_) n += m.first == topic;
    return n;
  }

 private:
  ::mqtt::async_client cli_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> msgs_;
  std::function<void(const std::string&, const std::string&)> answer_;
};

class MqttChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    // Hands out rows_ whatever channel is asked for, and without a lock, so points must be added
    // before Run.
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> { return rows_; });
    SetChannelStateWriter([this](std::string_view, bool, bool connected, const Time&) -> Result<> {
      std::lock_guard lk(mu_);
      states_.push_back(connected);
      return {};
    });
    SetChannelConsole([](std::string_view) {});
    // Keeps only the newest value under "device/point"; earlier ones are overwritten and can be
    // missed by a slow poll.
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) {
        last_[d.DeviceID + "/" + d.PointID] = d;
        ++published_;
      }
    });
  }
  void TearDown() override {
    // The collector stops first, because the hooks cleared below capture this fixture and may be
    // called while it runs.
    StopCollector();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void Point(std::string device, std::string id, std::string type, bool is_virtual = false) {
    models::DevicePoint p;
    p.DeviceID = std::move(device);
    p.PointID = id;
    p.Name = id;
    p.Type = std::move(type);
    p.AccessMode = "rw";
    p.Virtual = is_virtual;
    rows_.push_back(p);
  }
  std::shared_ptr<models::DataChannel> Row(MQTTChannel o) {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "ch-mqtt-" + random::UUID().substr(0, 8);
    row->Name = "mqtt";
    row->Protocol = "MQTT";
    // Deliberately not a broker address: the one to connect to is in the options.
    row->Address = "mqtt-row-address";
    row->Options.emplace();
    row->Options->Set(std::move(o));
    return row;
  }
  void Run(MQTTChannel o) {
    collector_ = std::make_shared<Collector>(Row(std::move(o)));
    // The task holds its own reference, so the collector outlives Start. The lock is taken only
    // once Start has returned; held during it, the state and value callbacks would block.
    task_ = std::jthread([this, c = collector_] {
      auto r = c->Start();
      std::lock_guard lk(mu_);
      start_result_ = r;
    });
  }
  void StopCollector() {
    // Stop has to come before join, which waits for Start to return. Without a running collector
    // this does nothing, so a second call is harmless.
    if (collector_) (void)collector_->Stop();
    if (task_.joinable()) task_.join();
    collector_.reset();
  }
  std::optional<iot::PointData> Last(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = last_.find(key);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<iot::PointData> WaitValue(const std::string& key, std::function<bool(const iot::PointData&)> ok,
                                          std::chrono::milliseconds t = 8s) {
    std::optional<iot::PointData> got;
    Eventually(
        [&] {
          got = Last(key);
          return got && ok(*got);
        },
        t);
    return got && ok(*got) ? got : std::nullopt;
  }
  bool WaitState(bool connected, std::chrono::milliseconds t = 10s) {
    return Eventually(
        [&] {
          std::lock_guard lk(mu_);
          // Only the latest state counts, and with no state reported yet the answer is false for
          // either value.
          return !states_.empty() && states_.back() == connected;
        },
        t);
  }
  std::vector<models::DevicePoint> rows_;
  std::mutex mu_;
  std::map<std::string, iot::PointData> last_;
  size_t published_ = 0;
  std::vector<bool> states_;
  std::optional<Result<>> start_result_;
  eventbus::Subscriber sub_;
  std::shared_ptr<Collector> collector_;
  std::jthread task_;
};

}  // namespace corvane::driver::mqtt::test
