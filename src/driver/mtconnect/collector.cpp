/*
 * Polls an MTConnect agent over HTTP and copies the samples and events of its current document
 * into the channel's points. Start prepares the options and the point index through init, then
 * stays in a timed loop whose passes fetch, parse and apply one document, until Stop ends it.
 * Items are matched to points by data item ID. Writes are accepted for virtual points only and
 * change just the local value.
 */
#include "driver/mtconnect/collector.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "driver/protocol.h"
#include "log/log.h"
#include "net/http_client/http_client.h"

namespace corvane::driver::mtconnect {

namespace {
// Longest time Stop waits for Start to return.
constexpr auto kStopWait = std::chrono::seconds(10);
// Cap on one response body, 32 MiB.
constexpr size_t kMaxDocument = 32 << 20;

const log::Log& PackageLog() {
  static const log::Log l = log::Module("mtconnect");
  return l;
}

// Paths by local names, so a namespaced document (urn:mtconnect.org:MTConnectStreams:x.y)
// matches as well as a plain one.
constexpr const char* kComponentStreams =
    "/*[local-name()='MTConnectStreams']/*[local-name()='Streams']/*[local-name()='DeviceStream']"
    "/*[local-name()='ComponentStream']";
// Relative to one ComponentStream; its other sections, such as Condition, are not read.
constexpr const char* kSamples = "*[local-name()='Samples']/*";
constexpr const char* kEvents = "*[local-name()='Events']/*";
}  // namespace

std::string BaseAddress(std::string_view addr) {
  if (addr.starts_with("http")) return std::string(addr);
  return "http://" + std::string(addr);
}

Result<std::vector<Item>> ReadItems(std::string_view body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Failf("{} at offset {}", parsed.description(), parsed.offset);
  std::vector<Item> out;
  // The queries are compiled once, on the first call, and reused for each later document.
  static const pugi::xpath_query streams(kComponentStreams);
  static const pugi::xpath_query samples(kSamples);
  static const pugi::xpath_query events(kEvents);
  for (const auto& cs : streams.evaluate_node_set(doc)) {
    for (const auto* q : {&samples, &events}) {
      for (const auto& n : q->evaluate_node_set(cs.node())) {
        auto e = n.node();
        // A missing attribute or text yields an empty string, not an error; scanPoints later skips
        // items with an empty value.
        out.push_back({e.attribute("dataItemId").value(), e.child_value(), e.attribute("timestamp").value()});
      }
    }
  }
  return out;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  // When the options cannot be prepared, option_ stays empty and the constructor still succeeds;
  // init then reports the failure.
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<MTConnectChannel>()) {
    option_ = ch->Options->Get<MTConnectChannel>();
  }
}

Collector::~Collector() { (void)Stop(); }

std::string Collector::Address() const { return option_ ? option_->Addr : std::string(); }

Result<> Collector::init() {
  if (!option_) return Fail("option is nil");
  if (option_->Addr.empty()) return Fail("request address is empty");
  // Unset settings get defaults in milliseconds: a read time-out of 0 becomes 5000 and a scan
  // interval below 1 becomes 1000.
  if (option_->ReadTimeout == 0) option_->ReadTimeout = 5000;
  if (option_->ScanInterval < 1) option_->ScanInterval = 1000;
  pointMap_.clear();
  auto r = InitPoints([this](Device&, MeasurePoint& p) -> Result<> {
    if (p.DevicePoint.Virtual) return {};
    // The key has to equal the dataItemId: device address "m1_" and address "x" match the item
    // "m1_x". If two points give the same key, the later one replaces the earlier.
    std::string key = p.DevicePoint.DevAddr + p.DevicePoint.Addr;
    if (!key.empty()) pointMap_[key] = &p;
    return {};
  });
  devices_ = GetDeviceMap();
  if (!r) {
    Logger().Warn("init device error: {}\n", r.error().What());
    return r;
  }
  return {};
}

// Works in two stages, fetch then update. A failed fetch or parse leaves items empty, yet
// HandleData still runs; a stop during the request or an exception while updating returns before
// it.
void Collector::scanPoints(const std::string& base, std::stop_token st) {
  std::vector<Item> items;
  try {
    net::http_client::Request req;
    req.url = base + "/current";
    req.timeout = std::chrono::milliseconds(std::max<int64_t>(option_->ReadTimeout, 1));
    // Connecting may not take longer than the whole request is allowed.
    req.connect_timeout = std::min(req.connect_timeout, req.timeout);
    req.max_response = kMaxDocument;
    // Lets Stop abort a request in progress instead of waiting for its time-out.
    req.cancelled = [&st] { return st.stop_requested(); };
    auto resp = net::http_client::Perform(req);
    if (!resp) {
      if (st.stop_requested()) return;
      Logger().Warn("mt-connect read error: {}\n", resp.error().What());
    } else if (auto read = ReadItems(resp->body); !read) {
      // Parsed whatever the status: an error page in XML form simply holds no streams.
      Logger().Warn("parse mt-connect response error: {}\n", read.error().What());
    } else {
      items = std::move(*read);
    }
  } catch (const std::exception& e) {
    Logger().Error("read current panic: {}", e.what());
  }
  try {
    for (const auto& item : items) {
      Logger().Debug("dataItemId={} timestamp={} value={}", item.id, item.timestamp, item.value);
      // The point keeps its last value when the agent has none to report.
      if (item.value.empty() || item.value == "UNAVAILABLE") continue;
      auto it = pointMap_.find(item.id);
      if (it == pointMap_.end()) continue;
      // A refused value is logged and the remaining items are still applied.
      if (auto r = it->second->UpdateValue(Value(item.value)); !r) {
        Logger().Warn("update point value error: {}", r.error().What());
      }
    }
  } catch (const std::exception& e) {
    Logger().Error("read current panic: {}", e.what());
    return;
  }
  HandleData();
}

Result<> Collector::Start() {
  {
    std::lock_guard lk(done_mu_);
    // Tells Stop that there is a run to wait for.
    started_ = true;
  }
  // Each return below goes through here, failed init included, so a waiting Stop is woken. The
  // flag is set under the lock so that the wake-up cannot fall between Stop's check and its wait.
  auto finish = [this](Result<> r) {
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return r;
  };
  Logger().Info("channel start");
  if (auto r = init(); !r) {
    Logger().Error("init failed: {}", r.error().What());
    return finish(r);
  }
  try {
    // Stop may have come before this point; the loop is then never entered.
    if (running_) {
      Connected();
      const std::string base = BaseAddress(option_->Addr);
      const auto interval = std::chrono::milliseconds(option_->ScanInterval);
      auto st = stop_.get_token();
      auto next = std::chrono::steady_clock::now() + interval;
      while (running_ && !st.stop_requested()) {
        auto now = std::chrono::steady_clock::now();
        if (next > now && Wait(st, next - now)) break;
        next += interval;
        // A late pass restarts the schedule instead of catching up. With an interval of 1000 ms, a
        // pass running from 1000 to 3500 is followed by one at once, and the next is due at 4500.
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval;
        scanPoints(base, st);
      }
    }
  } catch (const std::exception& e) {
    Logger().Info("panic when channel start: {}", e.what());
  }
  return finish({});
}

Result<> Collector::Stop() {
  PackageLog().Info("stop mtconnect collector: {}", Name());
  // Only the call that flips the flag requests the stop and waits, so the destructor may call Stop
  // again after an explicit one.
  if (running_.exchange(false)) {
    stop_.request_stop();
    std::unique_lock lk(done_mu_);
    // If Start never ran, done_ would never be set and the wait would last its full 10 s.
    if (started_) done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
  }
  StopStateTimer();
  PackageLog().Info("mtconnect collector finished: {}", Name());
  return {};
}

Result<> Collector::write(const std::string& device_id, const std::string& point_id, const std::string& value) {
  auto p = GetPoint(device_id, point_id);
  if (!p) return Failf("point not found:{}", point_id);
  // The agent is only read: a write that would not reach it is refused.
  if (!p->DevicePoint.Virtual) return Failf("not supported: MTConnect points are read only: {}", point_id);
  return p->UpdateValue(Value(value));
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  auto run = [&]() -> Result<> {
    if (!running_) return Failf("mtconnect collector of channel {} is not running", Name());
    // Shared with BatchSetValue, so a single write cannot fall in the middle of a batch.
    std::lock_guard lk(mu_);
    return write(req.DeviceID, req.PointID, req.Value);
  };
  auto r = run();
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("mtconnect collector of channel {} is not running", Name());
  std::lock_guard lk(mu_);
  // Points are checked as they are reached, not up front: the first failure ends the batch, and
  // values written before it stay.
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      if (!GetPoint(device_id, point_id)) {
        std::printf("point not found:%s\n", point_id.c_str());
        return Failf("无法执行控制输出, 测点不存在:{}", point_id);
      }
      if (auto r = write(device_id, point_id, value); !r) return r;
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::mtconnect
