/*
 * Polls an OPC DA server through a proxy and takes writes for its points. Start loads the points
 * into scan_, lets connectProxy retry until a proxy accepts Init, connects with the readable tags
 * and then calls scan in a loop until Stop; on the way out it closes the client and clears
 * current_. Writes, server lists and browsing run in other tasks and reach the proxy through
 * current(), so they fail with "opc server not connected" until a client is chosen and again once
 * Start has cleared it. running_ and stop_ end the loops, done_ tells Stop that Start is over.
 */
#include "driver/opcda/collector.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "log/log.h"

namespace corvane::driver::opcda {

namespace {

constexpr uint16_t kUncertain = 0x4000;
// write compares this with the whole error text, so it matches the bare text of a proxy reply, not
// an error with other text around it.
constexpr std::string_view kNoWritePerformed = "No Write performed";

const log::Log& PackageLog() {
  static const log::Log l = log::Module("opcda");
  return l;
}

// Decides both which tags Connect gets and which points scan reads; the two must agree, or scan
// would ask for items that were not handed over at connect.
bool Readable(const PointRow& p) { return !p.Virtual && p.AccessMode != "w"; }

// Rethrows the exception to learn its type; e must hold one, as rethrowing a null pointer is
// undefined.
std::string FaultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

// The order of the tests matters: 8 also lies below 64 and has to be caught first. Examples: 0 and
// 64 give 0x8000, 80 gives uncertain, 192 gives 0.
uint16_t MapQuality(int16_t q) {
  if (q == 8) return kOfflineQuality;
  if (q <= 64) return 0x8000;
  if (q <= 88) return kUncertain;
  return 0;
}

bool IsBitPoint(const PointRow& p) { return p.ValueType == "bit" && p.Type == "bool"; }

// For a bit point the text after the last dot is the bit number, provided some dot is followed by
// a digit. With DevAddr "PLC." and Addr "Word4.3" the item is "PLC.Word4" and the bit 3;
// "Word4.Run" has no such dot and stays whole with bit 0.
std::optional<OpcDaPoint> PointAddress(const PointRow& p) {
  if (p.Addr.empty() || p.Virtual) return std::nullopt;
  OpcDaPoint a;
  a.Addr = p.DevAddr + p.Addr;
  if (IsBitPoint(p)) {
    bool dot_digit = false;
    for (size_t i = 0; i + 1 < p.Addr.size(); ++i) {
      if (p.Addr[i] == '.' && p.Addr[i + 1] >= '0' && p.Addr[i + 1] <= '9') dot_digit = true;
    }
    if (dot_digit) {
      auto last = p.Addr.rfind('.');
      a.Addr = p.DevAddr + p.Addr.substr(0, last);
      std::string_view n = std::string_view(p.Addr).substr(last + 1);
      int bit = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bit);
      a.BitOffset = ec == std::errc() && end == n.data() + n.size() ? bit : 0;
    }
  }
  return a;
}

Result<bool> BitOf(std::string_view text, int bit) {
  std::string_view t = text;
  // std::from_chars takes a leading minus but no plus.
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  if (bit < 0 || bit > 63) return false;
  // The shift works on the unsigned form, so negative numbers show their two's complement bits:
  // "-1" has every bit set, while "5" has bits 0 and 2 set and bit 1 clear.
  return ((static_cast<uint64_t>(v) >> bit) & 1u) != 0;
}

// Names are neither trimmed nor dropped when empty: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty name, so the list has at least one entry.
std::vector<std::string> SplitNodes(std::string_view nodes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto comma = nodes.find(',', start);
    out.emplace_back(nodes.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Without usable options no client is made and option_ stays null, which Start reports as an
// error. The backup client exists only when both its address and its server are set; chooseClient
// takes a null client2_ as "no backup".
Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<OpcDaChannel>()) {
    option_ = ch->Options->Get<OpcDaChannel>();
  }
  if (!option_) return;
  client1_ = std::make_shared<ProxyClient>(option_->ProxyAddr, ch->ID, option_->Server, SplitNodes(option_->Nodes),
                                           option_->ProxyKey, Logger());
  if (!option_->ProxyAddr2.empty() && !option_->Server2.empty()) {
    client2_ = std::make_shared<ProxyClient>(option_->ProxyAddr2, ch->ID, option_->Server2, SplitNodes(option_->Nodes2),
                                             option_->ProxyKey, Logger());
  }
}

Collector::~Collector() { (void)Stop(); }

std::string Collector::Address() const {
  if (!option_) return {};
  return option_->ProxyAddr.empty() ? std::string(kDefaultProxyAddr) : option_->ProxyAddr;
}

// The two fields have no lock, so set them before Start or BrowseVars can be reading them.
void Collector::SetIntervals(std::chrono::milliseconds retry, std::chrono::milliseconds browse_wait) {
  retry_ = retry;
  browse_wait_ = browse_wait;
}

// Hands out a shared pointer, so a caller's client stays alive even if Start's task replaces or
// clears current_ during the call.
std::shared_ptr<ProxyClient> Collector::current() const {
  std::lock_guard lk(current_mu_);
  return current_;
}

void Collector::setCurrent(std::shared_ptr<ProxyClient> c) {
  std::lock_guard lk(current_mu_);
  current_ = std::move(c);
}

// Picks the client for the next Init attempt. A client that has not met a network error counts as
// healthy, so the primary comes first. If both addresses are unreachable the attempts alternate:
// primary, backup (still healthy), primary (backup is unhealthy and current), backup (no longer
// current), and so on.
std::shared_ptr<ProxyClient> Collector::chooseClient() {
  std::shared_ptr<ProxyClient> c;
  if (!client2_) {
    c = client1_;
  } else if (client1_->Healthy()) {
    Logger().Info("切换到主地址");
    c = client1_;
  } else if (client2_->Healthy() || current() != client2_) {
    Logger().Info("切换到备地址");
    c = client2_;
  } else {
    Logger().Info("切换到主地址");
    c = client1_;
  }
  // Published before Init is tried, so other tasks can already get this client while Start is
  // still connecting.
  setCurrent(c);
  return c;
}

// Returns with connected_ set after a successful Init, or without it when stopped. An error text
// in the proxy's reply is retried just like a failed connection. The client is not chosen again
// after success: later breaks are left to ProxyClient, which dials its own address anew.
void Collector::connectProxy(std::stop_token st) {
  if (connected_) return;
  auto r = chooseClient()->Init();
  if (r) {
    connected_ = true;
    Connected();
    return;
  }
  Logger().Info("can not connect to opc da proxy: {}", r.error().What());
  Disconnected();
  while (running_ && !st.stop_requested()) {
    if (Wait(st, retry_)) return;
    if (!running_) return;
    r = chooseClient()->Init();
    if (r) {
      connected_ = true;
      Connected();
      return;
    }
    Logger().Info("can not connect to opc da proxy: {}", r.error().What());
  }
}

Result<> Collector::Start() {
  {
    std::lock_guard lk(done_mu_);
    started_ = true;
  }
  // Every return of Start goes through here. done_ is set under done_mu_, so Stop cannot miss the
  // change between testing it and going to sleep.
  auto finish = [this](Result<> r) {
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return r;
  };
  Result<> result;
  try {
    if (!option_) {
      Logger().Error("channel communication option not set");
      return finish(Fail("channel communication option not set"));
    }
    Logger().Info("channel start, device count: {}", DeviceCount());
    scan_.clear();
    // Device ID, point ID and address of each point, resolved in the published map afterwards.
    std::vector<std::tuple<std::string, std::string, OpcDaPoint>> found;
    auto loaded = InitPoints([&found](Device& d, MeasurePoint& p) -> Result<> {
      // A dead time of 0 means unset here and becomes 60.
      if (p.DevicePoint.Deadtime == 0) p.DevicePoint.Deadtime = 60;
      if (auto a = PointAddress(p.DevicePoint)) found.emplace_back(d.ID, p.DevicePoint.PointID, std::move(*a));
      return {};
    });
    // Not fatal: the points gathered so far are still scanned.
    if (!loaded) Logger().Warn("init device error: {}", loaded.error().What());
    for (auto& [dev_id, point_id, addr] : found) {
      if (auto mp = GetPoint(dev_id, point_id)) scan_[dev_id].push_back({std::move(mp), std::move(addr)});
    }
    if (running_) {
      auto st = stop_.get_token();
      connectProxy(st);
      std::vector<std::string> tags;
      for (const auto& [dev_id, points] : scan_) {
        for (const auto& sp : points) {
          if (Readable(sp.point->DevicePoint) && !sp.addr.Addr.empty()) tags.push_back(sp.addr.Addr);
        }
      }
      auto client = current();
      if (!running_ || st.stop_requested() || !client) {
        // stopped while connecting
      } else if (tags.empty()) {
        // With nothing to read, Start stays in this loop instead of returning, so the channel's
        // client remains available for writes and browsing until Stop.
        while (running_ && !st.stop_requested()) {
          Logger().Info("no device available or no points available");
          if (Wait(st, retry_)) break;
        }
      } else if (auto c = client->Connect(tags); !c) {
        Logger().Info("can not connect to opc da server: {}", c.error().What());
        result = c;
      } else {
        auto next = std::chrono::steady_clock::now();
        while (running_ && !st.stop_requested()) {
          // Keeps a steady 100 ms beat: after a scan of 30 ms the wait is 70 ms. After one of 250
          // ms the due time is already past and moves to now, so the next scan follows at once and
          // the missed beats are not made up.
          next += kScanInterval;
          auto now = std::chrono::steady_clock::now();
          if (next < now) next = now;
          if (Wait(st, next - now)) break;
          // A failed pass is only logged; the next beat tries again.
          if (auto s = scan(); !s) Logger().Info("{}", s.error().What());
        }
      }
      if (auto c = current()) {
        if (auto r = c->Close(); !r) Logger().Info("can not close opc da proxy connection: {}", r.error().What());
        setCurrent(nullptr);
      }
    }
  } catch (...) {
    Logger().Error("panic: {}", FaultText(std::current_exception()));
  }
  return finish(result);
}

// One pass over all devices. The first read that fails ends the pass, and the device at hand is
// not passed to HandleData in it. running_ is tested before each point, so Stop waits for one
// request at most rather than the whole pass.
Result<> Collector::scan() {
  auto client = current();
  if (!client) return Fail("opc server not connected");
  const bool primary = client == client1_;
  for (auto& [dev_id, points] : scan_) {
    if (!running_) return {};
    auto device = GetDevice(dev_id);
    if (!device) continue;
    const Time pass = Time::Now();
    for (auto& sp : points) {
      if (!running_) return {};
      MeasurePoint& p = *sp.point;
      if (!Readable(p.DevicePoint) || sp.addr.Addr.empty()) continue;
      auto interval = std::chrono::milliseconds(p.DevicePoint.UpdateInterval > 0 ? p.DevicePoint.UpdateInterval : 1000);
      // Points are read on the first beat at or after their interval: with 250 ms and passes at 0,
      // 100, 200 and 300 ms, the reads fall at 0 and 300.
      if (!sp.addr.LastReadTime.IsZero() && pass.Sub(sp.addr.LastReadTime) < interval) continue;
      // Stamped before the read, so a failing tag is not due again until its interval is over, and
      // later passes get to the points behind it.
      sp.addr.LastReadTime = pass;
      auto r = client->ReadItem(sp.addr.Addr);
      if (!r) {
        Logger().Info("read point value error: {}", r.error().What());
        return std::unexpected(r.error());
      }
      if (!r->Time.IsZero() && !r->Value.empty()) {
        Logger().Debug("{} [read] tag={} value={} ts={} quality={}", primary ? "主地址" : "备地址", sp.addr.Addr, r->Value,
                       r->Time.Rfc3339Nano(), r->Quality);
        // A new quality alone is news too: a point back from uncertain with an unchanged value
        // would otherwise keep showing uncertain until its dead time.
        {
          std::lock_guard lk(p);
          const uint16_t q = MapQuality(r->Quality);
          if (p.Quality != q) {
            p.Quality = q;
            p.Changed = true;
          }
        }
        // Bit points store one bit of the number: text "5" with offset 2 gives true. A text that
        // is no integer leaves the old value, though the quality above is already set.
        if (IsBitPoint(p.DevicePoint)) {
          auto bit = BitOf(r->Value, sp.addr.BitOffset);
          if (!bit) {
            Logger().Warn("parse point bit value ({}) error: {}", r->Value, bit.error().What());
          } else if (auto u = p.UpdateValue(Value(*bit)); !u) {
            Logger().Warn("update point value error: {}", u.error().What());
          }
        } else if (auto u = p.UpdateValue(Value(r->Value)); !u) {
          Logger().Warn("update point value error: {}", u.error().What());
        }
      } else {
        if (auto a = client->AddTags({sp.addr.Addr}); !a) Logger().Warn("add tag error: {}", a.error().What());
        std::lock_guard lk(p);
        // Only the change to uncertain marks the point as changed; while it stays uncertain,
        // CheckDeadtime is called instead, so missing values are not news on each read.
        if (p.Quality == kUncertain) {
          (void)p.CheckDeadtime();
        } else {
          p.Quality = kUncertain;
          p.Changed = true;
        }
      }
    }
    Device* d = device.get();
    HandleData(std::span<Device* const>(&d, 1));
  }
  return {};
}

// May be called repeatedly, also by the destructor: only the call that turns running_ off requests
// the stop and waits. If Start was never entered there is nothing to wait for, and a later Start
// sees running_ false and ends without connecting.
Result<> Collector::Stop() {
  PackageLog().Info("stop opc da collector: {}", Name());
  if (running_.exchange(false)) {
    stop_.request_stop();
    std::unique_lock lk(done_mu_);
    if (started_) done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
    PackageLog().Info("opc da collector finished: {}", Name());
  }
  StopStateTimer();
  return {};
}

// The caller holds mu_. Virtual points are updated in memory and need no proxy.
Result<> Collector::write(const std::string& device_id, const std::string& point_id, const std::string& value) {
  auto p = GetPoint(device_id, point_id);
  if (!p) return Failf("point not found:{}", point_id);
  if (p->DevicePoint.Virtual) return p->UpdateValue(Value(value));
  auto addr = PointAddress(p->DevicePoint);
  if (!addr || addr->Addr.empty()) return Failf("tag is empty:{}", point_id);
  auto client = current();
  if (!client) return Fail("opc server not connected");
  auto r = client->WriteItem(addr->Addr, value);
  if (!r && r.error().What() == kNoWritePerformed) {
    // Items of write-only points are never read, so never added: add this one and write again.
    if (auto a = client->AddTags({addr->Addr}); !a) return a;
    r = client->WriteItem(addr->Addr, value);
  }
  return r;
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  auto run = [&]() -> Result<> {
    if (!running_) return Failf("opc da collector not running: {}", Address());
    std::lock_guard lk(mu_);
    return write(req.DeviceID, req.PointID, req.Value);
  };
  // Run as a lambda so that each kind of failure passes the one log line below.
  auto r = run();
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Holds the lock for the whole batch, so no single write gets in between. The first failure ends
// it; values written before that stay written.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("opc da collector not running: {}", Address());
  std::lock_guard lk(mu_);
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      if (!GetPoint(device_id, point_id)) {
        std::printf("point not found: %s\n", point_id.c_str());
        std::fflush(stdout);
        return Failf("无法执行控制输出, 测点不存在:{}", point_id);
      }
      if (auto r = write(device_id, point_id, value); !r) return r;
    }
  }
  return {};
}

// Asks the first configured node only: with "hostA,hostB" the list is that of hostA.
Result<std::vector<std::string>> Collector::GetOPCServers() {
  auto c = current();
  if (!c) return Fail("opc server not connected");
  const auto& nodes = c->Nodes();
  return c->GetOPCServers(nodes.empty() ? std::string("localhost") : nodes.front());
}

Result<OrderedJson> Collector::Browse() {
  auto c = current();
  if (!c) return Fail("opc server not connected");
  auto t = c->Browser();
  if (!t) return std::unexpected(t.error());
  return protocol::opcproxy::WebTree(*t);
}

// Blocks the calling task for the wait, which Stop does not cut short. One failing read discards
// the values already gathered.
Result<std::map<std::string, TagItemValue>> Collector::BrowseVars(const std::vector<std::string>& tags) {
  auto c = current();
  if (!c) return Fail("opc server not connected");
  if (auto a = c->AddTags(tags); !a) return std::unexpected(a.error());
  std::this_thread::sleep_for(browse_wait_);
  std::map<std::string, TagItemValue> out;
  for (const auto& tag : tags) {
    auto r = c->ReadItem(tag);
    if (!r) return std::unexpected(r.error());
    if (r->Value.empty()) continue;
    out[tag] = {r->Value, r->Quality, r->Time.UnixMilli()};
  }
  return out;
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::opcda
