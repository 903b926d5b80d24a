/*
 * Collects the points of one OPC UA channel in passes and writes values back to the server. Start
 * runs pass after pass on its caller's thread: a pass parses the points, connects, reads the nodes
 * once, then takes subscription notifications from a queue or polls the nodes grouped by interval.
 * Stop comes from another thread and reaches a blocked pass through a shared cancellation object
 * that wakes its waits and closes its queue and client. Writes and browsing borrow the current
 * client under the collector's mutex, so they work only while a pass holds a connection.
 */
#include "driver/opcua/collector.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "driver/opcua/values.h"
#include "driver/plc/run_state.h"
#include "driver/protocol.h"
#include "log/log.h"
#include "recovery/recovery.h"

namespace corvane::driver::opcua {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const log::Log& Module() {
  static const log::Log l = log::Module("opcua");
  return l;
}

// The fallback for collectors whose settings carry no context of their own. It is not owned, so
// the context must outlive the collectors that use it.
std::atomic<asio::io_context*> g_io{nullptr};

// The top two bits of a status code hold its severity: 00 good, 01 uncertain, 10 bad. A code at or
// above this value is therefore not good.
constexpr uint32_t kUncertain = 0x40000000u;
const ua::NodeId kCurrentTime(0, ua::id::CurrentTime);

bool HasValue(const ua::DataValue& d) { return d.value.has_value() && !d.value->IsNull(); }

// A string is returned as it stands, without the quotes that dumping it as JSON would add.
std::string ValueText(const ua::Variant& v) {
  OrderedJson j = VariantJson(v);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

ua::ReadValueId ValueOf(const ua::NodeId& id) {
  return ua::ReadValueId{id, static_cast<uint32_t>(ua::AttributeId::Value), "", {}};
}

// The failure of a write item, or none when the server took it.
std::optional<Error> WriteStatus(ua::StatusCode s) {
  if (s.IsGood()) return std::nullopt;
  auto name = ua::StatusName(s.code);
  return Error(name.empty() ? s.Name() : "Status" + std::string(name));
}

}  // namespace

void SetIoContext(asio::io_context* io) { g_io = io; }

// The cancellation of one collection pass: Stop ends its waits, closes its notification queue and
// the client it connects or uses.
struct Collector::Pass {
  explicit Pass(asio::io_context* i) : io(i) {}
  asio::io_context* io;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::shared_ptr<uaclient::Client> client;
  std::shared_ptr<uaclient::NotificationQueue> queue;

  // Copies both pointers under the lock and acts on them after releasing it, so closing never runs
  // with mu held. The client's Close is only started here, not waited for; the completion handler
  // holds the client so that it lives until the close has ended, and drops any exception.
  void Cancel() {
    std::shared_ptr<uaclient::Client> c;
    std::shared_ptr<uaclient::NotificationQueue> q;
    {
      std::lock_guard lk(mu);
      cancelled = true;
      c = client;
      q = queue;
    }
    cv.notify_all();
    if (q) q->Close();
    // Requests in flight end with the channel; the pass closes the client again on its way out.
    if (c && io) asio::co_spawn(*io, c->Close(), [c](std::exception_ptr) {});
  }
  bool Cancelled() {
    std::lock_guard lk(mu);
    return cancelled;
  }
  // True when cancelled before the time is up.
  bool WaitUntil(Clock::time_point t) {
    std::unique_lock lk(mu);
    // The predicate ignores spurious wakeups and returns at once when the cancellation came before
    // the wait.
    return cv.wait_until(lk, t, [&] { return cancelled; });
  }
  bool Wait(Clock::duration d) { return WaitUntil(Clock::now() + d); }
  // Holds the client for Stop; false when the pass is already cancelled.
  bool Hold(std::shared_ptr<uaclient::Client> c) {
    // Cancel sets the flag and copies the client under the same mutex. Either it sees this client
    // and closes it, or this call sees the flag and returns false; no client slips between the
    // two.
    std::lock_guard lk(mu);
    client = std::move(c);
    return !cancelled;
  }
  bool HoldQueue(std::shared_ptr<uaclient::NotificationQueue> q) {
    std::lock_guard lk(mu);
    queue = std::move(q);
    return !cancelled;
  }
};

namespace {

// The nodes of a pass: each read once for all of its points.
struct Node {
  ua::NodeId id;
  std::string text;  // canonical
  // The pointers are borrowed from the device map, while the parsed record is a copy.
  std::vector<std::pair<MeasurePoint*, OpcUaPoint>> points;
};

struct NodeMap {
  std::vector<Node> nodes;  // in the order first met
  std::unordered_map<std::string, size_t> index;

  // Keyed by canonical text, so two spellings of one node id share an entry. nodes.size() is the
  // index a new node is about to get; for a known text try_emplace keeps the old index and the
  // point joins that node.
  void Add(const ua::NodeId& id, MeasurePoint* p, const OpcUaPoint& rec) {
    std::string text = id.ToString();
    auto [it, fresh] = index.try_emplace(text, nodes.size());
    if (fresh) nodes.push_back(Node{id, text, {}});
    nodes[it->second].points.emplace_back(p, rec);
  }
  // Expects one flag per node. Indexes shift, so with A, B, C and B gone, C moves from 2 to 1;
  // this has to run before frames or monitored items store node indexes.
  void Remove(const std::vector<bool>& gone) {
    std::vector<Node> kept;
    index.clear();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (gone[i]) continue;
      index[nodes[i].text] = kept.size();
      kept.push_back(std::move(nodes[i]));
    }
    nodes = std::move(kept);
  }
};

// The nodes polled at one interval, sent as a single request. Entry i of the request and entry i
// of nodes belong together.
struct Frame {
  std::chrono::milliseconds interval{};
  Clock::time_point time{};  // of the last read; zero before the first
  std::vector<ua::ReadValueId> request;
  std::vector<size_t> nodes;  // the node of each item
};

}  // namespace

Collector::Collector(std::shared_ptr<models::DataChannel> row, Settings settings)
    : BaseCollector(std::move(row)), settings_(std::move(settings)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options) option_ = ch->Options->Get<OpcUaChannel>();
}

// Stop already ends the state timer; the call after it covers a collector that was not running.
Collector::~Collector() {
  if (running_) (void)Stop();
  StopStateTimer();
}

std::string Collector::Address() const { return GetDataChannel()->Address; }

asio::io_context* Collector::io() const { return settings_.io ? settings_.io : g_io.load(); }

// Hands out a shared pointer, so a caller's client stays alive when the pass resets client_ in the
// middle of a request.
std::shared_ptr<uaclient::Client> Collector::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

// A point that does not parse is no error: it gets no record, and collect passes over points
// without one. The key is the point's address.
Result<> Collector::AddPoint(Device&, MeasurePoint& point) {
  if (auto rec = ParsePoint(point.DevicePoint)) records_[&point] = std::move(*rec);
  return {};
}

// Blocks until Stop clears running_ or a pass fails. It returns at once when running_ is not set
// beforehand.
Result<> Collector::Start() {
  while (running_) {
    if (auto r = pass(); !r) return r;
  }
  return {};
}

Result<> Collector::Stop() {
  Module().Info("stop opc ua collector: {}", Name());
  // The exchange lets only one of several callers cancel the pass. Stop does not wait for the pass
  // to end; that shows when Start returns.
  if (running_.exchange(false)) {
    std::shared_ptr<Pass> p;
    {
      std::lock_guard lk(mu_);
      p = std::move(pass_);
    }
    if (p) p->Cancel();
  }
  StopStateTimer();
  Module().Info("opc ua collector finished: {}", Name());
  return {};
}

// Needs option_ to be set, which init checks first. Asks the server for its endpoints, picks one
// by policy and mode, then connects; null means that error holds the reason.
std::shared_ptr<uaclient::Client> Collector::initClient(Pass& p, const std::string& url, Error& error) {
  auto* ctx = io();
  if (!ctx) {
    error = Error("no I/O context for OPC UA clients");
    return nullptr;
  }
  const auto timeout = std::chrono::seconds(option_->RequestTimeout);
  auto eps = uaclient::GetEndpointsSync(*ctx, url, timeout);
  if (!eps) {
    error = eps.error();
    return nullptr;
  }
  auto ep = ChooseEndpoint(*eps, option_->SecurityPolicy, option_->SecurityMode);
  if (!ep) {
    error = ep.error();
    return nullptr;
  }
  // The callback below captures a copy of the logger, so it does not depend on this call's
  // reference.
  const log::Log& logger = Logger();
  auto o = MakeClientOptions(*option_, url, *ep, settings_.cert_dir, [logger](std::string_view w) { logger.Warn("{}", w); });
  if (!o) {
    error = o.error();
    return nullptr;
  }
  o->reconnect_interval = settings_.reconnect;
  auto c = uaclient::Client::Create(*ctx, std::move(*o));
  // The client is registered before it connects, so that Stop can close it during a connect that
  // hangs.
  if (!p.Hold(c)) {
    error = Error("stopped");
    return nullptr;
  }
  if (auto r = c->ConnectSync(); !r) {
    c->CloseSync();
    error = r.error();
    return nullptr;
  }
  return c;
}

std::shared_ptr<uaclient::Client> Collector::init(Pass& p, Error& error) {
  if (!option_) {
    error = Error("opc ua option is empty");
    return nullptr;
  }
  if (option_->Endpoint.empty()) {
    error = Error("opc ua endpoint is empty");
    return nullptr;
  }
  auto c = initClient(p, option_->Endpoint, error);
  if (c) return c;
  Logger().Warn("connect to opc server ({}) error: {}", option_->Endpoint, error.What());
  // After a stop the second endpoint is not tried. When both fail, error holds the reason of the
  // second.
  if (option_->Endpoint2.empty() || p.Cancelled()) return nullptr;
  c = initClient(p, option_->Endpoint2, error);
  if (!c) Logger().Warn("connect to opc server ({}) error: {}", option_->Endpoint2, error.What());
  return c;
}

bool Collector::connect(Pass& p) {
  if (connected_) return true;
  // One try over both endpoints. The failure is not logged after a stop, since the stop itself may
  // have caused it.
  auto attempt = [&] {
    Error e;
    auto c = init(p, e);
    if (!c) {
      if (!p.Cancelled()) Logger().Info("failed to connect to opc ua server({}): {}", Address(), e.What());
      return false;
    }
    {
      std::lock_guard lk(mu_);
      client_ = std::move(c);
    }
    connected_ = true;
    Connected();
    return true;
  };
  if (attempt()) return true;
  Disconnected();
  // Wait returns true on cancellation, so a stop ends the retries at once instead of after the
  // rest of the long tick.
  while (running_ && !p.Wait(settings_.long_tick))
    if (attempt()) return true;
  return false;
}

Result<> Collector::pass() {
  const log::Log& logger = Logger();
  if (!option_) {
    logger.Error("channel communication option not set");
    return Fail("channel communication option not set");
  }
  records_.clear();
  // A failure here is logged only; the pass goes on with the points that did get a record.
  if (auto r = InitPoints([this](Device& d, MeasurePoint& pt) { return AddPoint(d, pt); }); !r) {
    Module().Warn("init device error: {}", r.error().What());
    logger.Info("{}", r.error().What());
  }
  Module().Info("init opcua client");
  connected_ = false;
  auto p = std::make_shared<Pass>(io());
  {
    std::lock_guard lk(mu_);
    // Registered before running_ is tested: Stop clears running_ first and takes pass_ second, so
    // whichever way the two interleave, one side cancels this pass.
    pass_ = p;
  }
  if (!running_) p->Cancel();  // Stop came before the pass was registered
  connect(*p);
  auto c = client();
  if (!running_ || !c) {
    if (c) c->CloseSync();
    std::lock_guard lk(mu_);
    client_.reset();
    return {};
  }

  Result<> result;
  // Filled in by collect through a reference, so the subscription is known here even when collect
  // throws.
  uint32_t sub = 0;
  try {
    result = collect(*p, *c, sub);
  } catch (...) {
    // An exception counts as a finished pass, not a failed one: Start begins another pass, whereas
    // an error result would end it.
    logger.Error("panic: {}", recovery::FaultText(std::current_exception()));
    result = {};
  }
  // After a cancellation the client is already being closed, so the subscription is not deleted
  // separately.
  if (sub && !p->Cancelled())
    if (auto d = c->DeleteSubscriptionSync(sub); !d) logger.Error("unsubscribe error: {}", d.error().What());
  c->CloseSync();
  {
    std::lock_guard lk(mu_);
    client_.reset();
    // Stop may already have taken pass_, so it is cleared only while it still points to this pass.
    if (pass_ == p) pass_.reset();
  }
  connected_ = false;
  logger.Error("client disconnected");
  // A pass that failed at once is not begun again in a tight loop.
  if (result && running_) p->Wait(settings_.tick);
  return result;
}

namespace {

// One pass's reading: the node map, the frames or the subscription's items, and the handling of
// each node's result.
class Reader {
 public:
  Reader(BaseCollector& base, uaclient::Client& c) : base_(base), c_(c) {}

  NodeMap map;

  // The point value pipeline for one data value of one node.
  void Apply(Node& n, const ua::DataValue& dv, bool sub) {
    const log::Log& logger = base_.Logger();
    if (dv.status.code >= kUncertain) {
      logger.Error("read opc ua node({}) error: {}", n.text, dv.status.Name());
      // The upper half of the code becomes the quality: 0x80340000 gives 0x8034. Changed is set so
      // that the new quality is handed on although the value stayed the same.
      const auto q = static_cast<uint16_t>(dv.status.code >> 16);
      for (auto& [p, rec] : n.points) {
        std::lock_guard lk(*p);
        p->Quality = q;
        p->Changed = true;
      }
      return;
    }
    // A good status without a value leaves the points as they were, quality included.
    if (!HasValue(dv)) {
      if (sub) logger.Info("[sub] {} = nil", n.text);
      return;
    }
    if (logger.Enabled(log::Level::Debug)) logger.Debug("[{}] {} = {}", sub ? "sub" : "read", n.text, ValueText(*dv.value));
    for (auto& [p, rec] : n.points) {
      // Converted per point, because the points of one node can differ in type, array shape and
      // bit offset. An error or an empty result skips that point only.
      auto v = PointValue(*dv.value, PointShape{p->DevicePoint.Type == "bool", p->IsArray, rec.BitOffset});
      if (!v) {
        logger.Info("value type not supported , pointID={}: {} ", p->DevicePoint.PointID, v.error().What());
        continue;
      }
      if (!*v) continue;
      {
        // A point that was bad or offline is handed on again with its first good value.
        std::lock_guard lk(*p);
        if (p->Quality != 0) {
          p->Quality = 0;
          if (!p->Value.IsNull()) p->Changed = true;
        }
      }
      if (auto r = p->UpdateValue(**v); !r) logger.Info("{}", r.error().What());
    }
  }

  // The first read: batches of kFirstReadBatch; nodes the server does not know leave the map.
  void FirstRead(Collector::Pass& pass) {
    // Unknown nodes are only flagged during the loop; removing them here would shift the indexes
    // that the batches run on.
    std::vector<bool> gone(map.nodes.size(), false);
    bool any_gone = false;
    for (size_t off = 0; off < map.nodes.size(); off += Collector::kFirstReadBatch) {
      if (pass.Cancelled()) return;
      const size_t end = std::min(map.nodes.size(), off + Collector::kFirstReadBatch);
      std::vector<ua::ReadValueId> items;
      for (size_t i = off; i < end; ++i) items.push_back(ValueOf(map.nodes[i].id));
      auto r = c_.ReadSync(std::move(items), 10000, ua::TimestampsToReturn::Both);
      if (!r) {
        base_.Logger().Error("read error: {}", r.error().What());
        // The nodes of a failed batch stay in the map and are still subscribed or polled later.
        continue;
      }
      for (size_t i = off; i < end; ++i) {
        const auto& dv = (*r)[i - off];
        Apply(map.nodes[i], dv, false);
        // Only an unknown node id removes a node; one with another bad status may recover. Apply
        // has run already, so the points of a removed node carry the bad quality.
        if (dv.status.code == ua::status::BadNodeIdUnknown) gone[i] = any_gone = true;
      }
    }
    if (any_gone) map.Remove(gone);
  }

  // The request is passed without a move because the frame sends it again on its next turn. A
  // failed read leaves values and qualities alone.
  void ReadFrame(Frame& f) {
    auto r = c_.ReadSync(f.request, 10000, ua::TimestampsToReturn::Both);
    if (!r) {
      base_.Logger().Error("read error: {}", r.error().What());
      return;
    }
    for (size_t i = 0; i < f.nodes.size(); ++i) Apply(map.nodes[f.nodes[i]], (*r)[i], false);
  }

  // Reads the server's clock just to cause traffic and log the answer; a failure here does not
  // change the connection state.
  void KeepAlive() {
    auto r = c_.ReadSync({ValueOf(kCurrentTime)}, 2000, ua::TimestampsToReturn::Both);
    const log::Log& logger = base_.Logger();
    if (!r) {
      logger.WithError(r.error()).Info("read i=2258 error");
    } else if (!r->empty() && HasValue(r->front())) {
      logger.Info("i=2258 {}", ValueText(*r->front().value));
    }
  }

 private:
  BaseCollector& base_;
  uaclient::Client& c_;
};

}  // namespace

Result<> Collector::collect(Pass& p, uaclient::Client& c, uint32_t& sub) {
  const log::Log& logger = Logger();
  std::shared_ptr<uaclient::NotificationQueue> queue;
  // A positive interval selects the subscription; otherwise the points' own update intervals drive
  // polling.
  if (option_->SubscriptionInterval > 0) {
    queue = std::make_shared<uaclient::NotificationQueue>(kQueueSize);
    if (!p.HoldQueue(queue)) return {};
    uaclient::SubscriptionSettings s;
    s.publishing_interval_ms = static_cast<double>(option_->SubscriptionInterval);
    // The handler only queues: values are applied on the pass's thread after Pop. It shares
    // ownership of the queue, so a late batch still finds it alive.
    auto id = c.CreateSubscriptionSync(
        s, uaclient::NotificationBatchHandler([queue](std::vector<uaclient::Notification>&& b) { queue->PushBatch(std::move(b)); }));
    if (!id) {
      // A stop closes the client and can make this request fail; that is a normal end, not an
      // error.
      if (p.Cancelled()) return {};
      logger.Error("subscribe error: {}", id.error().What());
      return Fail(id.error());
    }
    sub = *id;
  }

  Reader rd(*this, c);
  if (auto devices = GetDeviceMap()) {
    for (const auto& [device_id, dev] : *devices) {
      for (const auto& [point_id, point] : dev->PointMap) {
        if (!running_) return {};
        // Virtual points have no node to read, and points with access mode "w" are only written.
        if (point->DevicePoint.Virtual || point->DevicePoint.AccessMode == "w") continue;
        auto rec = records_.find(point.get());
        if (rec == records_.end()) continue;
        if (rec->second.Addr.empty()) {
          logger.Warn("node id is empty: {}.{}", device_id, point_id);
          continue;
        }
        if (point->DevicePoint.ValueType.empty()) {
          logger.Warn("value type is empty: {}.{}", device_id, point_id);
          continue;
        }
        logger.Info("parse node id: {}", rec->second.Addr);
        auto id = ua::NodeId::Parse(rec->second.Addr);
        if (!id) {
          logger.Warn("opc ua parse nodeID({}) error: {}", rec->second.Addr, id.error().What());
          continue;
        }
        rd.map.Add(*id, point.get(), rec->second);
      }
    }
  }
  // Gives the points a value at once and drops unknown nodes. It runs before the tables below are
  // built, since they store indexes into the final map.
  if (!rd.map.nodes.empty()) rd.FirstRead(p);
  if (!running_) return {};

  std::unordered_map<uint32_t, size_t> by_handle;  // monitored item -> node
  std::map<int64_t, Frame> frames;
  if (sub) {
    if (!rd.map.nodes.empty()) {
      std::vector<uaclient::MonitoredItemRequest> items;
      items.reserve(rd.map.nodes.size());
      for (const auto& n : rd.map.nodes) items.push_back(uaclient::MonitoredItemRequest{ValueOf(n.id)});
      auto r = c.AddMonitoredItemsSync(sub, std::move(items));
      if (!r) {
        logger.Error("subscribe add nodes error: {}", r.error().What());
      } else {
        // Result i belongs to node i of the request. Notifications carry the client handle, so
        // that is the key; refused items get none.
        for (size_t i = 0; i < r->size(); ++i) {
          const auto& m = (*r)[i];
          if (m.status.IsGood()) by_handle.emplace(m.client_handle, i);
          else logger.Error("subscribe add nodes error: {}: {}", rd.map.nodes[i].text, m.status.Name());
        }
      }
    }
  } else {
    for (size_t i = 0; i < rd.map.nodes.size(); ++i) {
      for (const auto& [point, rec] : rd.map.nodes[i].points) {
        const int64_t interval = point->DevicePoint.UpdateInterval;
        if (interval <= 0) continue;
        Frame& f = frames[interval];
        f.interval = std::chrono::milliseconds(interval);
        // Nodes are visited in order, so a repeat can only be the last entry. A node with points
        // at 1000, 1000 and 5000 ms goes once into each of two frames, and each read feeds all
        // three points.
        if (!f.nodes.empty() && f.nodes.back() == i) continue;  // one item per node
        f.request.push_back(ValueOf(rd.map.nodes[i].id));
        f.nodes.push_back(i);
      }
    }
  }

  // With nothing to collect, the pass still holds the connection until it is stopped, so writes
  // and browsing keep working.
  if (by_handle.empty() && frames.empty()) {
    logger.Info("no device available or no points available");
    while (running_ && !p.Wait(settings_.long_tick)) rd.KeepAlive();
    return {};
  }

  auto on_notification = [&](const uaclient::Notification& n) {
    // A status change concerns the subscription, not an item; it is logged and no point is
    // touched.
    if (n.status_change) {
      if (n.status_change->IsGood()) return;
      Module().Error("opcua [channel ] error={}", n.status_change->Name());
      logger.Info("{}", n.status_change->Name());
      return;
    }
    auto it = by_handle.find(n.client_handle);
    if (it != by_handle.end()) rd.Apply(rd.map.nodes[it->second], n.value, true);
  };
  auto on_tick = [&](Clock::time_point now) {
    for (auto& [interval, f] : frames) {
      // A frame not yet read is due on the first tick. Later reads fall on ticks: with a tick of 1
      // s, an interval of 1500 ms is read about every 2 s.
      if (f.time != Clock::time_point{} && f.time + f.interval > now) continue;
      f.time = now;
      rd.ReadFrame(f);
      if (!running_) return;
    }
    HandleData();
    HandleDeadtime();
  };
  auto on_long_tick = [&] {
    const auto state = c.State();
    switch (state) {
      case uaclient::ConnectionState::Disconnected:
      case uaclient::ConnectionState::Reconnecting:
        // Reconnecting counts as lost too: the stack may be in an attempt when the tick looks.
        if (state == uaclient::ConnectionState::Disconnected) logger.Info("connection disconnected");
        else logger.Info("connection reconnecting");
        // The exchange makes the offline steps run once per loss, however many long ticks find the
        // link down; the Connected case does the same for the recovery.
        if (connected_.exchange(false)) {
          DeviceOffline();
          // Offline until their next good value, which hands them on again even when unchanged.
          plc::MarkPointsOffline(*this);
          Disconnected();
        }
        break;
      case uaclient::ConnectionState::Closed: logger.Info("connection closed"); break;
      case uaclient::ConnectionState::Connected:
        if (!connected_.exchange(true)) Connected();
        break;
      case uaclient::ConnectionState::Connecting: break;
    }
    if (queue) {
      logger.Info("subscriber deliverd: {}", queue->Delivered());
      logger.Info("subscriber dropped: {}", queue->Dropped());
      Module().Info("subscriber deliverd: {}", queue->Delivered());
      Module().Info("subscriber dropped: {}", queue->Dropped());
    }
    rd.KeepAlive();
  };

  auto next_tick = Clock::now() + settings_.tick;
  auto next_long = Clock::now() + settings_.long_tick;
  while (running_ && !p.Cancelled()) {
    auto now = Clock::now();
    if (now >= next_tick) {
      on_tick(now);
      // Counted from the planned time, so small delays do not add up: with a tick of 1 s due at
      // 10.0 and taken at 10.2, the next is 11.0. Taken at 11.3, it is 12.3.
      next_tick += settings_.tick;
      if (next_tick <= now) next_tick = now + settings_.tick;  // ticks missed while busy are dropped
      continue;
    }
    if (now >= next_long) {
      on_long_tick();
      next_long += settings_.long_tick;
      if (next_long <= now) next_long = now + settings_.long_tick;
      continue;
    }
    const auto until = std::min(next_tick, next_long);
    if (queue) {
      // The cast cuts fractions, so 0.6 ms left would become a wait of 0 and the loop would spin;
      // the extra millisecond prevents that. One notification is taken per round, so a full queue
      // cannot hold back the ticks.
      if (auto n = queue->Pop(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms)) on_notification(*n);
    } else {
      p.WaitUntil(until);
    }
  }
  return {};
}

// A virtual point is updated locally without the server. For others the record is parsed afresh,
// which keeps this path off records_, as the pass clears and refills that on its own thread.
Result<> Collector::setValue(MeasurePoint& point, std::string_view text) {
  if (point.DevicePoint.Virtual) return point.UpdateValue(corvane::Value(std::string(text)));
  auto rec = ParsePoint(point.DevicePoint);
  if (!rec || rec->Addr.empty()) return Failf("set value error, node id is empty:{}", point.DevicePoint.PointID);
  auto id = ua::NodeId::Parse(rec->Addr);
  if (!id) {
    Module().Info("set value error, invalid node id: {}", id.error().What());
    return std::unexpected(id.error());
  }
  // The text is converted before the client is fetched, so a value that does not fit the type
  // fails without any traffic.
  auto v = WriteVariant(point.DevicePoint.ValueType, text);
  if (!v) return std::unexpected(v.error());
  auto c = client();
  if (!c) return Fail("opc server not connected");
  ua::WriteValue w;
  w.node_id = *id;
  w.attribute_id = static_cast<uint32_t>(ua::AttributeId::Value);
  w.value.value = *v;
  Logger().Info("execute write value {}={}", rec->Addr, ValueText(*v));
  auto r = c->WriteSync({std::move(w)});
  if (!r) {
    Module().Error("Write failed: {}", r.error().What());
    return std::unexpected(r.error());
  }
  if (r->empty()) return Fail("write result missing");
  // A status the stack cannot name is a failure too: the write did not reach the node.
  if (auto e = WriteStatus(r->front())) return std::unexpected(*e);
  return {};
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  Result<> r;
  // Exceptions become error results, so a fault in one write does not reach the caller as a throw;
  // failures of each kind are logged once at the end.
  try {
    if (!running_) {
      Logger().Info("collector not running");
      r = Failf("opc ua collector not running: {}", Name());
    } else if (auto p = GetPoint(req.DeviceID, req.PointID); !p) {
      r = Failf("point not found:{}", req.PointID);
    } else {
      r = setValue(*p, req.Value);
    }
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + recovery::FaultText(std::current_exception()));
  }
  if (!r) Logger().Info("{}", r.error().What());
  return r;
}

// Writes one point after another and stops at the first failure. Earlier writes stay in effect,
// and the points after the failed one are not tried.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("opc ua collector not running: {}", Name());
  try {
    for (const auto& [device_id, values] : req.Devices) {
      auto dev = GetDevice(device_id);
      for (const auto& [point_id, text] : values) {
        // An unknown device is reported the same way as an unknown point.
        auto p = dev ? dev->PointMap.Find(point_id) : nullptr;
        if (!p) {
          std::printf("point not found:%s\n", point_id.c_str());
          std::fflush(stdout);
          return Failf("无法执行控制输出, 测点不存在:{}", point_id);
        }
        if (auto r = setValue(*p, text); !r) return r;
      }
    }
  } catch (...) {
    return Fail("[Recovery] panic recovered: " + recovery::FaultText(std::current_exception()));
  }
  return {};
}

Result<OrderedJson> Collector::Browse() {
  auto c = client();
  // Unlike BrowseVars, this refuses while the client is reconnecting, so a tree walk of many
  // requests is not begun on a lost link.
  if (!c || c->State() != uaclient::ConnectionState::Connected) return Fail("opc server not connected");
  auto tree = BrowseTree(*c);
  if (!tree) return std::unexpected(tree.error());
  return ToJson(*tree);
}

Result<OrderedJson> Collector::BrowseVars(std::string_view node_id) {
  auto c = client();
  if (!c) return Fail("opc server not connected");
  auto vars = BrowseVariables(*c, node_id);
  if (!vars) return std::unexpected(vars.error());
  return ToJson(*vars);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::opcua
