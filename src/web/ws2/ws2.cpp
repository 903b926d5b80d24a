/*
 * Serves live-view websockets: clients subscribe to topics, and matching bus events go back to
 * them as JSON batches. Serve makes one wsHandler per socket and blocks in run, which starts a
 * reader and a pump task and waits until one of them ends or the queue overflows. Bus callbacks
 * and the reader put items into the queue through writeData; the pump alone sends batches and
 * pings. Device values pass through DeviceFanout, which shares one bus subscription among all
 * connections. All teardown goes through close, which stops the queue before it ends the
 * subscriptions.
 */
#include "web/ws2/ws2.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cache/cache.h"
#include "driver/channel_logger.h"
#include "eventbus/eventbus.h"
#include "eventbus/logbus.h"
#include "iot/iot.h"
#include "log/log.h"
#include "random/random.h"
#include "recovery/recovery.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::web::ws2 {

namespace {

using Clock = std::chrono::steady_clock;

// A live point value's item text {"topic":"rtdb.<device>.<point>","payload":…}, encoded once for
// every connection that relays it.
struct Encoded {
  std::shared_ptr<const std::string> text;
};

// One item of a batch. Cached point values carry no topic: "rtdb.<device>.<point>" is written when
// the frame is encoded. `cached` marks the values a subscription asked for (see queueCached).
struct Item {
  std::string topic;
  std::variant<eventbus::PointDataPtr, eventbus::ChannelStatePtr, std::string, eventbus::ValuePtr, Encoded> payload;
  bool cached = false;
};

void AppendString(std::string& out, std::string_view s);

void AppendPointItem(std::string& out, const iot::PointData& d) {
  out += R"({"topic":)";
  AppendString(out, "rtdb." + d.DeviceID + "." + d.PointID);
  out += R"(,"payload":)";
  d.AppendJson(out);
  out += '}';
}

class wsHandler;

// is_transparent, together with std::equal_to<>, lets byDevice_ be searched with a string_view
// without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The device subscriptions of every connection behind one subscription of "iot.edge.deviceData"
// (held while there is any): a value costs one look-up of its device, is encoded once, and goes
// only to the connections that asked for its device and point. Publishers call in their own
// tasks; the lists are copied on change, so a delivery holds no lock while it relays.
class DeviceFanout {
 public:
  static DeviceFanout& Get() {
    static auto* f = new DeviceFanout;  // never destroyed: publishers may still deliver at exit
    return *f;
  }
  // point "*" is every point of the device. → the number that removes it.
  uint64_t Add(const std::string& device, std::string point, std::weak_ptr<wsHandler> h);
  void Remove(const std::string& device, uint64_t id);
  std::size_t Count() const {
    std::shared_lock lk(mu_);
    return count_;
  }

 private:
  // The handler is held weakly, so a watch does not keep a finished connection alive; Deliver
  // skips an expired one until Remove drops it.
  struct Watch {
    uint64_t id;
    std::string point;
    std::weak_ptr<wsHandler> handler;
  };
  using Watches = std::vector<Watch>;
  void Deliver(const eventbus::PointDataPtr& d) const;

  // Guards every field below: shared for Deliver and Count, exclusive for Add and Remove.
  mutable std::shared_mutex mu_;
  // A published list is never modified, only replaced, because a delivery may still be walking it
  // without the lock. A device with no watches has no entry.
  std::unordered_map<std::string, std::shared_ptr<const Watches>, TextHash, std::equal_to<>> byDevice_;
  // Last number handed out. Numbers are unique across all devices, and the first is 1.
  uint64_t next_ = 0;
  // Watches over all devices together; sub_ is active exactly while this is above zero.
  std::size_t count_ = 0;
  eventbus::Subscriber sub_;
};

// Anything that ends one subscription of a connection.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void Unsubscribe() = 0;
};

class BusSubscriber final : public Subscriber {
 public:
  explicit BusSubscriber(eventbus::Subscriber s) : sub_(std::move(s)) {}
  void Unsubscribe() override { sub_.Unsubscribe(); }

 private:
  eventbus::Subscriber sub_;
};

// The lines of an inspected channel: ending it ends the bus subscription, then turns the
// channel's inspection off (one switch per channel, shared by every connection).
class gatewayMessageSubscriber final : public Subscriber {
 public:
  gatewayMessageSubscriber(std::string channel_id, eventbus::Subscriber s)
      : channelID(std::move(channel_id)), subscriber(std::move(s)) {}
  void Unsubscribe() override {
    subscriber.Unsubscribe();
    driver::Inspect(channelID, false);
  }

 private:
  std::string channelID;
  eventbus::Subscriber subscriber;
};

class FanoutSubscriber final : public Subscriber {
 public:
  FanoutSubscriber(std::string device, uint64_t id) : device_(std::move(device)), id_(id) {}
  void Unsubscribe() override { DeviceFanout::Get().Remove(device_, id_); }

 private:
  std::string device_;
  uint64_t id_;
};

using Maker = std::function<std::unique_ptr<Subscriber>()>;

// Goes through the JSON writer so that quotes and control characters in topics are escaped.
void AppendString(std::string& out, std::string_view s) { out += Dump(OrderedJson(std::string(s)), true); }

bool PeerClosed(const Error& e) { return e.Is(http::kCodePeerClosed); }

// One client request, such as {"type":"subscribe","topic":"rtdb.dev1.temp"}.
struct clientMessage {
  std::string type;
  std::string topic;
};

Result<clientMessage> DecodeClientMessage(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  clientMessage m;
  // A JSON null, like a missing or null field, leaves the strings empty instead of failing. An
  // empty type matches neither request, so readLoop ignores the message.
  if (j->is_null()) return m;
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into Go value of type ws2.clientMessage", j->type_name());
  for (auto [key, field] : {std::pair{"type", &m.type}, std::pair{"topic", &m.topic}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Failf("json: cannot unmarshal {} into Go struct field clientMessage.{} of type string", it->type_name(), key);
    }
    *field = it->get<std::string>();
  }
  return m;
}

// One connection. It must be owned by a shared_ptr, since subscriptions take weak_from_this. mu_
// guards the outgoing queue, subMu_ the subscriptions and endMu_ the end flag; no method holds two
// of them at once, and bus calls are made with none of them held.
class wsHandler : public std::enable_shared_from_this<wsHandler> {
 public:
  wsHandler(std::unique_ptr<http::WebSocket> conn, const Settings& s, models::User user)
      : id_(random::UUID()),
        conn_(std::move(conn)),
        s_(s),
        log_(log::Module("ws").WithField("id", Value(id_))),
        user_(std::move(user)) {
    conn_->SetReadLimit(s_.max_message);
    conn_->SetReadDeadline(Clock::now() + s_.read_wait);
    http::WebSocket* ws = conn_.get();
    auto wait = s_.read_wait;
    auto log = log_;
    // Each pong pushes the read deadline out by read_wait, and readLoop sets none itself, so
    // ping_period has to stay below read_wait or a quiet client times out. The raw pointer avoids
    // a cycle: the socket owns this handler.
    conn_->SetPongHandler([ws, wait, log](std::string_view) {
      ws->SetReadDeadline(Clock::now() + wait);
      log.Debug("ws ping pong");
    });
  }

  ~wsHandler() = default;

  void run();
  // Drops the connection once run has returned (no task uses it any more).
  void release() { conn_.reset(); }

 private:
  Result<> readLoop();
  Result<> writePump();
  Result<> pumpLoop();
  Result<> flushBuffer(std::vector<Item>& buf);
  void processSubscribe(const std::string& topic);
  void processUnsubscribe(const std::string& topic);
  void addSubscriber(const std::string& topic, const Maker& maker);
  void subscribeDeviceDatas(const std::string& topic);
  void subscribeChannelCommand(const std::string& topic);
  bool waitCachedRoom();
  void queueCached(const eventbus::PointDataPtr& p);
  void writeData(Item item);
  void overflowed();
  void taken(const std::vector<Item>& batch);
  void close();
  void requestEnd();

  // Must stay declared before log_, whose initialiser reads it; members are initialised in
  // declaration order.
  const std::string id_;
  std::unique_ptr<http::WebSocket> conn_;
  const Settings s_;
  const log::Log log_;
  const models::User user_;  // set by the route; not read here

  // The outgoing queue: whole batches waiting for the pump, then the batch being built.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Item>> sealed_;
  std::vector<Item> writeBuf_;
  // Counts sealed_ and writeBuf_ together. A batch the pump has taken no longer counts, even while
  // it is still being written.
  std::size_t pending_ = 0;        // every item waiting
  std::size_t cachedPending_ = 0;  // the cached ones among them
  std::condition_variable roomCv_;  // the pump took items
  bool queueClosed_ = false;

  std::mutex subMu_;
  std::map<std::string, std::unique_ptr<Subscriber>> subscriberMap_;
  // Set by close, so that a subscription being made at that moment is undone by addSubscriber
  // rather than stored.
  bool subsClosed_ = false;

  // run can reach close several times, through Closer, the catch block and its last line; only the
  // first call does the work.
  std::once_flag doClose_;
  // False from the start of close; writeData then drops items without logging.
  std::atomic<bool> running_{true};
  // Set by the reader when the peer closed the connection, so later items are dropped before close
  // runs.
  std::atomic<bool> closed_{false};
  // Makes overflowed warn and signal once, however many publishers hit the full queue.
  std::atomic<bool> overflow_{false};

  std::mutex endMu_;
  std::condition_variable endCv_;
  bool end_ = false;

  friend class DeviceFanout;
};

// Only signals. Publishers and the two tasks call this instead of close, so the teardown and the
// joins stay on the thread in run. The flag is set under endMu_ so that the wait there cannot miss
// it.
void wsHandler::requestEnd() {
  {
    std::lock_guard lk(endMu_);
    end_ = true;
  }
  endCv_.notify_all();
}

void wsHandler::run() {
  std::mutex errMu;
  std::optional<Error> first;
  // Keeps only the first error: closing the connection makes the other task fail too, and that
  // later error would hide the cause.
  auto record = [&](const Result<>& r) {
    if (r) return;
    std::lock_guard lk(errMu);
    if (!first) first = r.error();
  };
  try {
    std::jthread reader, pump;
    // Declared after the tasks, so a fault below closes the connection before they are joined.
    struct Closer {
      wsHandler* h;
      ~Closer() { h->close(); }
    } closer{this};
    reader = std::jthread([this, &record] {
      record(readLoop());
      requestEnd();
    });
    pump = std::jthread([this, &record] {
      record(writePump());
      requestEnd();
    });
    // lk is declared after closer, so it is released before close runs. That matters because close
    // calls requestEnd, which locks endMu_ again on this same thread.
    std::unique_lock lk(endMu_);
    endCv_.wait(lk, [this] { return end_; });
  } catch (...) {
    log_.Error("ws unknown error: {}", recovery::FaultText(std::current_exception()));
    close();
  }
  // Both tasks have been joined by now, so first is read without errMu.
  if (first) log_.Error("{}", first->What());
  close();
}

Result<> wsHandler::readLoop() {
  try {
    for (;;) {
      auto m = conn_->Read();
      if (!m) {
        if (PeerClosed(m.error())) {
          log_.Info("ws closed");
          closed_.store(true);
        }
        return Failf("ws read error: {}", m.error().What());
      }
      auto msg = DecodeClientMessage(*m);
      // Malformed JSON or a field of the wrong type ends the connection, while an unknown type is
      // skipped and reading goes on.
      if (!msg) return Failf("ws read error: {}", msg.error().What());
      if (msg->type == "subscribe") {
        processSubscribe(msg->topic);
      } else if (msg->type == "unsubscribe") {
        processUnsubscribe(msg->topic);
      }
    }
  } catch (...) {
    return Failf("ws read pump unknown error: {}", recovery::FaultText(std::current_exception()));
  }
}

// Turns an exception from pumpLoop into an error result; one that left the thread function would
// end the process through std::terminate.
Result<> wsHandler::writePump() {
  Result<> r;
  try {
    r = pumpLoop();
  } catch (...) {
    r = Failf("writePump, ws unknown error: {}", recovery::FaultText(std::current_exception()));
  }
  log_.Info("ws writePump end");
  return r;
}

Result<> wsHandler::pumpLoop() {
  auto advance = [](Clock::time_point& t, Clock::duration period) {
    t += period;
    auto now = Clock::now();
    // With a period of 10, a tick due at 100 and handled at 135 first moves to 110, which is
    // already past, so the next one is set to 145 and no burst follows.
    if (t <= now) t = now + period;  // a ticker drops the ticks it missed
  };
  auto nextPing = Clock::now() + s_.ping_period;
  auto nextFlush = Clock::now() + s_.flush_period;
  std::unique_lock lk(mu_);
  for (;;) {
    // Wakes for a sealed batch, for closing, or at the earlier of the two ticks. The lock is
    // dropped around each write, so the state is checked afresh on every pass.
    cv_.wait_until(lk, std::min(nextPing, nextFlush), [this] { return queueClosed_ || !sealed_.empty(); });
    // Closing is not an error. Whatever was still queued is not sent.
    if (queueClosed_) return {};
    // Sealed batches go before writeBuf_, which holds newer items, so a client receives items in
    // the order they were queued.
    if (!sealed_.empty()) {
      std::vector<Item> batch = std::move(sealed_.front());
      sealed_.pop_front();
      taken(batch);
      lk.unlock();
      roomCv_.notify_all();
      auto r = flushBuffer(batch);
      lk.lock();
      if (!r) return Failf("ws write msg error: {}", r.error().What());
      continue;
    }
    auto now = Clock::now();
    if (now >= nextPing) {
      advance(nextPing, s_.ping_period);
      lk.unlock();
      conn_->SetWriteDeadline(Clock::now() + s_.write_wait);
      auto r = conn_->Ping();
      lk.lock();
      if (!r) return Failf("ws ping error: {}", r.error().What());
      continue;
    }
    // Sends a batch that did not fill up, so that a slow trickle of items waits about one
    // flush_period at most while the pump is idle.
    if (now >= nextFlush) {
      advance(nextFlush, s_.flush_period);
      std::vector<Item> batch = std::move(writeBuf_);
      writeBuf_ = {};
      taken(batch);
      lk.unlock();
      roomCv_.notify_all();
      auto r = flushBuffer(batch);
      lk.lock();
      if (!r) return Failf("ws write msg error: {}", r.error().What());
    }
  }
}

Result<> wsHandler::flushBuffer(std::vector<Item>& buf) {
  // Flush ticks on a quiet connection end here, so no empty batch is sent.
  if (buf.empty()) return {};
  std::string out;
  out.reserve(64 + buf.size() * 160);
  out += R"({"type":"batch","payload":[)";
  bool firstItem = true;
  for (const auto& it : buf) {
    if (!firstItem) out += ',';
    firstItem = false;
    // The shared text is already a complete item with its topic, so it is copied in as it stands.
    if (const auto* e = std::get_if<Encoded>(&it.payload)) {
      out += *e->text;
    } else if (const auto* p = std::get_if<eventbus::PointDataPtr>(&it.payload)) {
      AppendPointItem(out, **p);
    } else {
      out += '{';
      bool topic = !it.topic.empty();
      if (topic) {
        out += R"("topic":)";
        AppendString(out, it.topic);
      }
      std::string payload;
      if (const auto* cs = std::get_if<eventbus::ChannelStatePtr>(&it.payload)) {
        payload = Dump(iot::ToJson(**cs), true);
      } else if (const auto* line = std::get_if<std::string>(&it.payload)) {
        payload = Dump(OrderedJson(*line), true);
      } else if (const auto* v = std::get_if<eventbus::ValuePtr>(&it.payload); v && *v && !(*v)->IsNull()) {
        payload = Dump(ToJson(**v), true);
      }
      // Empty only for a null value, which gives an item with a topic and no "payload" key. An
      // empty log line is dumped as two quotes and keeps its payload.
      if (!payload.empty()) {
        if (topic) out += ',';
        out += R"("payload":)";
        out += payload;
      }
      out += '}';
    }
  }
  out += "]}";
  // The frame now holds the text, so the items are let go before a write that may last until the
  // deadline.
  buf.clear();
  conn_->SetWriteDeadline(Clock::now() + s_.write_wait);
  return conn_->Write(out);
}

void wsHandler::writeData(Item item) {
  if (!running_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) return;
  std::unique_lock lk(mu_);
  if (queueClosed_) {
    lk.unlock();
    log_.Error("ws write to chan error: {}", "queue closed");
    return;
  }
  // Live items have a limit of their own, and cached ones do not use it up. With queue_limit 8, 12
  // items waiting and 5 of them cached, 7 are live and one more fits; the next live item ends the
  // connection.
  if (!item.cached && pending_ - cachedPending_ >= s_.queue_limit) {
    // The client does not keep up: the publisher never waits for it, the connection goes.
    lk.unlock();
    overflowed();
    return;
  }
  if (item.cached) ++cachedPending_;
  writeBuf_.push_back(std::move(item));
  ++pending_;
  // A full batch is sealed and wakes the pump; a partial one waits for the flush tick.
  if (writeBuf_.size() >= s_.batch_size) {
    sealed_.push_back(std::move(writeBuf_));
    writeBuf_ = {};
    lk.unlock();
    cv_.notify_one();
  }
}

void wsHandler::overflowed() {
  if (!overflow_.exchange(true)) {
    log_.Warn("maybe blocked in ws write channel");
    requestEnd();
  }
}

// Must be called with mu_ held, once for each batch removed from the queue; otherwise the limits
// drift away from what is really waiting.
void wsHandler::taken(const std::vector<Item>& batch) {
  pending_ -= batch.size();
  cachedPending_ -= static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(), [](const Item& i) { return i.cached; }));
}

// The cached values of a subscription come from the client's own request, so its reader waits
// for room before it reads the next request (publishers never wait): at most about queue_limit
// cached values wait to be written, and the live values keep a limit of their own. A client that
// takes none of them for a write deadline does not read: it is closed like a full queue.
bool wsHandler::waitCachedRoom() {
  std::unique_lock lk(mu_);
  // Room is checked once per request, not per value: with a limit of 10 and 9 cached values
  // waiting, a device of 50 points is still queued whole and makes 59. The predicate also holds on
  // closing, which must return false.
  if (roomCv_.wait_for(lk, s_.write_wait, [this] { return queueClosed_ || cachedPending_ < s_.queue_limit; }))
    return !queueClosed_;
  lk.unlock();
  overflowed();
  return false;
}

void wsHandler::queueCached(const eventbus::PointDataPtr& p) {
  if (!p) return;
  // A value without a time is stamped on a copy, because the cached object is shared with other
  // readers.
  if (p->Timestamp.IsZero()) {
    auto copy = std::make_shared<iot::PointData>(*p);
    copy->Timestamp = Time::Now();
    writeData(Item{{}, eventbus::PointDataPtr(std::move(copy)), true});
    return;
  }
  writeData(Item{{}, p, true});
}

// Keyed by the full topic text, so a repeated subscribe adds nothing. The maker runs without
// subMu_ because it calls into the bus or the fanout; the topic and subsClosed_ are therefore
// checked again before storing.
void wsHandler::addSubscriber(const std::string& topic, const Maker& maker) {
  {
    std::lock_guard lk(subMu_);
    if (subsClosed_ || subscriberMap_.contains(topic)) return;
  }
  std::unique_ptr<Subscriber> sub = maker();
  if (!sub) return;
  {
    std::lock_guard lk(subMu_);
    if (!subsClosed_ && !subscriberMap_.contains(topic)) {
      subscriberMap_.emplace(topic, std::move(sub));
      return;
    }
  }
  sub->Unsubscribe();  // lost the race, or the connection closed meanwhile
}

void wsHandler::processSubscribe(const std::string& topic) {
  log_.Debug("websocket subscribe: {}", topic);
  // Callbacks hold the connection weakly: a subscription that outlives it finds nothing to lock
  // and drops the event.
  std::weak_ptr<wsHandler> weak = weak_from_this();
  // The first matching prefix decides, so the specific topics have to stay above the last branch,
  // which takes any other text as a custom message topic.
  if (topic.starts_with("rtdb.")) {
    subscribeDeviceDatas(topic);
  } else if (topic.starts_with("deviceState.")) {
  } else if (topic.starts_with("datachannel.state")) {
    addSubscriber(topic, [weak, topic]() -> std::unique_ptr<Subscriber> {
      return std::make_unique<BusSubscriber>(eventbus::SubscribeDataChannelState([weak, topic](const eventbus::ChannelStatePtr& s) {
        if (auto h = weak.lock()) h->writeData(Item{topic, s});
      }));
    });
  } else if (topic.starts_with("channelCommand")) {
    subscribeChannelCommand(topic);
  } else if (topic.starts_with("alert")) {
  } else if (topic.starts_with("log")) {
    addSubscriber(topic, [weak, topic]() -> std::unique_ptr<Subscriber> {
      return std::make_unique<BusSubscriber>(eventbus::logbus::SubscribeSystemLog([weak, topic](const std::string& line) {
        if (auto h = weak.lock()) h->writeData(Item{topic, line});
      }));
    });
  } else {
    addSubscriber(topic, [weak, topic]() -> std::unique_ptr<Subscriber> {
      return std::make_unique<BusSubscriber>(eventbus::SubscribeCustomMsg(topic, [weak, topic](const eventbus::ValuePtr& v) {
        if (auto h = weak.lock()) h->writeData(Item{topic, v});
      }));
    });
  }
}

void wsHandler::subscribeDeviceDatas(const std::string& topic) {
  // Skips "rtdb." and splits at the first dot only: "rtdb.dev1.temp.a" means device "dev1" and
  // point "temp.a". A topic without a second dot is ignored.
  std::string_view rest = std::string_view(topic).substr(5);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return;
  std::string device(rest.substr(0, dot));
  std::string point(rest.substr(dot + 1));
  if (device == "*") {
    log_.Warn("不支持订阅所有设备实时数据");
    return;
  }
  // False means the connection is on its way out, so nothing more is queued or subscribed.
  if (!waitCachedRoom()) return;
  if (point == "*") {
    auto list = cache::GetPointDatas(device);
    // A failed cache read costs only the initial values; the live subscription below is still
    // made. A repeated subscribe sends the cached values again, although addSubscriber then adds
    // nothing.
    if (!list) {
      log_.Warn("find real time points error: {}", list.error().What());
    } else {
      for (const auto& p : *list) queueCached(p);
    }
  } else if (auto p = cache::GetPointData(device, point)) {
    queueCached(*p);
  }
  std::weak_ptr<wsHandler> weak = weak_from_this();
  addSubscriber(topic, [weak, device, point]() -> std::unique_ptr<Subscriber> {
    return std::make_unique<FanoutSubscriber>(device, DeviceFanout::Get().Add(device, point, weak));
  });
}

void wsHandler::subscribeChannelCommand(const std::string& topic) {
  std::vector<std::string_view> parts;
  std::string_view t = topic;
  for (;;) {
    auto dot = t.find('.');
    // At the last part dot is npos and substr takes the rest. "channelCommand.ch1.x" gives three
    // parts, of which only "ch1" is used: items carry "channelCommand.ch1", while the subscription
    // stays stored under the full topic.
    parts.push_back(t.substr(0, dot));
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  // Covers both "channelCommand", which has one part, and "channelCommand.", whose second part is
  // empty.
  if (parts.size() < 2 || parts[1].empty()) return;
  std::string channel(parts[1]);
  std::weak_ptr<wsHandler> weak = weak_from_this();
  addSubscriber(topic, [weak, channel]() -> std::unique_ptr<Subscriber> {
    driver::Inspect(channel, true);
    std::string itemTopic = "channelCommand." + channel;
    auto sub = eventbus::SubscribeChannelCmd(channel, [weak, itemTopic](const std::string& line) {
      if (auto h = weak.lock()) h->writeData(Item{itemTopic, line});
    });
    return std::make_unique<gatewayMessageSubscriber>(channel, std::move(sub));
  });
}

// Needs the same topic text that was subscribed; an unknown one is ignored. The entry is taken out
// under subMu_ and ended outside it, and items already queued are still sent.
void wsHandler::processUnsubscribe(const std::string& topic) {
  std::unique_ptr<Subscriber> sub;
  {
    std::lock_guard lk(subMu_);
    auto it = subscriberMap_.find(topic);
    if (it == subscriberMap_.end()) return;
    sub = std::move(it->second);
    subscriberMap_.erase(it);
  }
  sub->Unsubscribe();
}

void wsHandler::close() {
  std::call_once(doClose_, [this] {
    try {
      log_.Info("ws disconnected");
      running_.store(false, std::memory_order_release);
      {
        // Marking the queue closed and emptying it under one lock leaves no moment at which a
        // publisher could add to a queue nobody drains.
        std::lock_guard lk(mu_);
        queueClosed_ = true;  // closes the queue and stops the pump
        sealed_.clear();
        writeBuf_.clear();
        pending_ = 0;
        cachedPending_ = 0;
      }
      cv_.notify_all();
      roomCv_.notify_all();
      // run joins the reader after this, so it relies on Close to end a Read that is still
      // waiting.
      conn_->Close();
      std::map<std::string, std::unique_ptr<Subscriber>> subs;
      {
        std::lock_guard lk(subMu_);
        subsClosed_ = true;
        subs.swap(subscriberMap_);
      }
      // The map was swapped out, so the bus calls run without subMu_.
      for (auto& [topic, sub] : subs) sub->Unsubscribe();
    } catch (...) {
      recovery::Recovery();
    }
    requestEnd();
  });
}

// Copies the device's list, appends and swaps the copy in, so deliveries that hold the old list
// are not disturbed. The returned number is what FanoutSubscriber later gives to Remove.
uint64_t DeviceFanout::Add(const std::string& device, std::string point, std::weak_ptr<wsHandler> h) {
  std::unique_lock lk(mu_);
  auto& slot = byDevice_[device];
  auto list = slot ? std::make_shared<Watches>(*slot) : std::make_shared<Watches>();
  const uint64_t id = ++next_;
  list->push_back(Watch{id, std::move(point), std::move(h)});
  slot = std::move(list);
  // Only the step from 0 to 1 watch subscribes to the bus; a second watch, on any device, reuses
  // that subscription.
  if (count_++ == 0) sub_ = eventbus::SubscribeDeviceData([this](const eventbus::PointDataPtr& d) { Deliver(d); });
  return id;
}

// A delivery that took the old list before the swap may still relay one value to the removed
// watch.
void DeviceFanout::Remove(const std::string& device, uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = byDevice_.find(device);
  if (it == byDevice_.end()) return;
  auto list = std::make_shared<Watches>();
  for (const auto& w : *it->second)
    if (w.id != id) list->push_back(w);
  // No watch had this number, so count_ must stay as it is; this also makes a second Remove have
  // no effect.
  if (list->size() == it->second->size()) return;
  if (list->empty()) {
    byDevice_.erase(it);
  } else {
    it->second = std::move(list);
  }
  if (--count_ == 0) {
    sub_.Unsubscribe();
    sub_ = {};
  }
}

// Runs on the publisher's thread. The lock covers only the look-up; the copied pointer keeps the
// list alive during the relay.
void DeviceFanout::Deliver(const eventbus::PointDataPtr& d) const {
  if (!d) return;
  std::shared_ptr<const Watches> watches;
  {
    std::shared_lock lk(mu_);
    auto it = byDevice_.find(d->DeviceID);
    if (it == byDevice_.end()) return;
    watches = it->second;
  }
  std::shared_ptr<const std::string> text;
  for (const auto& w : *watches) {
    // A connection subscribed to both "rtdb.dev1.*" and "rtdb.dev1.temp" has two watches and gets
    // a "temp" value twice.
    if (w.point != "*" && w.point != d->PointID) continue;
    auto h = w.handler.lock();
    if (!h) continue;
    // Encoded at the first live match and shared by the rest, so a value nobody asked for costs no
    // encoding.
    if (!text) {
      auto t = std::make_shared<std::string>();
      t->reserve(96 + d->DeviceID.size() * 2 + d->PointID.size() * 2);
      AppendPointItem(*t, *d);
      text = std::move(t);
    }
    h->writeData(Item{{}, Encoded{text}});
  }
}

}  // namespace

// Counts watches, not devices: two connections on the same point count as 2.
std::size_t DeviceSubscriptionCount() { return DeviceFanout::Get().Count(); }

// Blocks the caller until the connection has ended; a null socket returns at once.
void Serve(http::Context&, std::unique_ptr<http::WebSocket> ws, const models::User& user, const Settings& s) {
  if (!ws) return;
  auto h = std::make_shared<wsHandler>(std::move(ws), s, user);
  h->run();
  h->release();  // subscriptions may still hold the handler for a moment; the socket goes now
}

// The settings are copied into the returned function, so each connection it serves starts from the
// same values.
Service NewService(Settings s) {
  return [s](http::Context& c, std::unique_ptr<http::WebSocket> ws, const models::User& user) {
    Serve(c, std::move(ws), user, s);
  };
}

}  // namespace corvane::web::ws2
