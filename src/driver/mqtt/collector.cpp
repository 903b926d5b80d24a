/*
 * Runs one broker channel from start to stop. Start builds the payload handler and the client from
 * the channel's options, publishes both under mu_, connects, and then stays in a one-second loop
 * until Stop fires stop_. Incoming messages pass from the client through onMessage and router_ to
 * the functions the handler registered; writes go the other way, from SetValue or BatchSetValue
 * through the handler to Publish. running_ starts true and is never set again once Stop clears it,
 * so a stopped collector is not reused. connected_ makes a lost link count once.
 */
#include "driver/mqtt/collector.h"

#include <fmt/format.h>

#include "driver/protocol.h"
#include "random/random.h"
#include "util/time.h"

namespace corvane::driver::mqtt {

const log::Log& PackageLog() {
  static const log::Log l = log::Module("mqtt-coll");
  return l;
}

// option_ is a plain pointer that is never freed here. Start writes defaults through it, and
// Option() dereferences it unchecked, so handlers may use it only because Start refuses to create
// them without options.
Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (ch->Options && ch->Options->Has<MQTTChannel>()) {
    option_ = ch->Options->Get<MQTTChannel>();
  } else {
    Logger().Error("{}", kNoChannelOptions);  // the collector is made all the same; Start fails
  }
}

// Both pointers are moved out under mu_ but closed after it is released. Client::Stop waits for a
// running callback, and callbacks take mu_ themselves, so holding it here could deadlock.
Collector::~Collector() {
  (void)Stop();
  std::shared_ptr<Client> c;
  std::shared_ptr<IHandler> h;
  {
    std::lock_guard lk(mu_);
    c = std::move(client_);
    h = std::move(handler_);
  }
  if (h) h->Close();
  if (c) c->Stop();
}

// The returned copy keeps the client alive for the caller even if Start or the destructor drops
// client_ meanwhile.
std::shared_ptr<Client> Collector::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

std::shared_ptr<IHandler> Collector::handler() const {
  std::lock_guard lk(mu_);
  return handler_;
}

// Blocks for the life of the channel: it returns an error when setup fails and success after Stop.
// The teardown at the end runs here, in the channel's task, not in Stop.
Result<> Collector::Start() {
  if (!option_) {
    Logger().Error("channel communication option not set");
    return Fail("channel communication option not set");
  }
  Logger().Info("channel start");
  std::stop_token st;
  {
    std::lock_guard lk(mu_);
    st = stop_.get_token();
  }
  auto& o = *option_;
  // The generated ID is stored in the options, so it stays the same for as long as they live.
  if (o.ClientID.empty()) o.ClientID = random::UUID();
  // A failure here is only logged; the channel still starts.
  if (auto r = InitPoints([](Device&, MeasurePoint&) -> Result<> { return {}; }); !r) {
    Logger().Warn("init device error: {}", r.error().What());
  }

  auto fail = [&](const Error& e) -> Result<> {
    PackageLog().WithError(e).Error("failed to start mqtt collector:{}", Name());
    return Fail(e);
  };
  auto h = NewHandler(o.DataSpec, *this);
  if (!h) return fail(h.error());
  auto addr = ParseBrokerAddress(o.Address);
  if (!addr) return fail(addr.error());
  if (o.KeepAlive == 0) o.KeepAlive = 60;

  ClientOptions copts;
  copts.server_uri = addr->uri;
  copts.tls = addr->tls;
  copts.client_id = o.ClientID;
  copts.username = o.Username;
  copts.password = o.Password;
  copts.keep_alive = std::chrono::seconds(o.KeepAlive);
  ClientCallbacks cbs;
  // The callbacks capture `this`, so the client must be stopped before the collector goes; the
  // destructor and the exits below see to that.
  cbs.connected = [this] { onConnected(); };
  cbs.connect_failed = [this](const std::string& e) { Logger().Error("error whilst attempting connection: {}", e); };
  cbs.server_disconnect = [this](const std::string& text) {
    Logger().Warn("{}", text);
    // One broken link can raise both this callback and `lost`. The exchange lets only the first of
    // them call Disconnected(), and running_ keeps a deliberate stop from being reported.
    if (running_ && connected_.exchange(false)) Disconnected();
  };
  // A broken network connection marks the channel disconnected too; the next connection
  // reports it connected again.
  cbs.lost = [this](const std::string& cause) {
    Logger().Warn("mqtt client error: {}", cause);
    if (running_ && connected_.exchange(false)) Disconnected();
  };
  cbs.message = [this](const std::string& topic, const std::string& payload) { onMessage(topic, payload); };
  auto made = Client::Create(std::move(copts), std::move(cbs));
  if (!made) return fail(made.error());
  std::shared_ptr<Client> c = std::move(*made);
  {
    // Both must be in place before the client starts, because the first connection calls
    // OnConnected through handler_ and subscribes through client_.
    std::lock_guard lk(mu_);
    client_ = c;
    handler_ = *h;
  }

  // Stop may have come during setup. That is a normal end, so the result is success and nothing
  // connects.
  if (!running_) {
    c->Stop();
    std::lock_guard lk(mu_);
    client_.reset();
    handler_.reset();
    return {};
  }
  if (auto r = (*h)->Start(); !r) {
    c->Stop();
    std::lock_guard lk(mu_);
    client_.reset();
    handler_.reset();
    return fail(r.error());
  }
  // Connecting comes after the handler's Start, so its task is already there to take what the
  // first messages queue.
  c->Start();
  PackageLog().Info("data channel {} device count: {}", Name(), DeviceCount());
  while (!Wait(st, std::chrono::seconds(1))) HandleDeadtime();
  (*h)->Close();
  c->Stop();
  {
    // handler_ stays until the destructor. Writes are turned away by running_ before they reach
    // it, and Publish fails once client_ is empty.
    std::lock_guard lk(mu_);
    client_.reset();
  }
  return {};
}

// Signals and returns without waiting for Start to finish its teardown. Repeated calls are
// harmless: the exchange lets only the first one fire stop_.
Result<> Collector::Stop() {
  Logger().Info("channel stop");
  if (running_.exchange(false)) {
    std::lock_guard lk(mu_);
    stop_.request_stop();
  }
  StopStateTimer();
  Logger().Info("channel stoped");
  return {};
}

void Collector::onConnected() {
  Logger().Info("mqtt connected");
  connected_ = true;
  BaseCollector::Connected();
  if (auto h = handler()) h->OnConnected();
}

void Collector::onMessage(const std::string& topic, const std::string& payload) {
  // A message proves that the link is up, and it can arrive before the client's own task has run
  // onConnected.
  if (running_ && !connected_.exchange(true)) BaseCollector::Connected();
  for (const auto& h : router_.Match(topic)) h(topic, payload);
}

bool Collector::Subscribe(const std::string& filter, int qos, MessageHandler handler) {
  auto c = client();
  if (!c) {
    PackageLog().Warn("mqtt server not connected");
    return false;
  }
  // The route is added before the request is sent, so a retained message that follows at once
  // finds its handler. It uses the plain filter, since the broker delivers shared messages under
  // their ordinary topic; the share prefix appears only in the request.
  router_.Add(filter, std::move(handler));
  std::string sent = option_->ShareTopic ? "$share/velmora/" + filter : filter;
  std::stop_token st;
  {
    std::lock_guard lk(mu_);
    st = stop_.get_token();
  }
  if (auto r = c->Subscribe(sent, qos, st); !r) {
    PackageLog().WithError(r.error()).Error("mqtt subscribe error, topic:{}", sent);
    return false;
  }
  return true;
}

Result<> Collector::Publish(const std::string& topic, int qos, bool retain, std::string_view payload) {
  auto c = client();
  if (!c) {
    PackageLog().Warn("mqtt server not connected");
    return Fail("mqtt server not connected");
  }
  // The token lets Stop end a wait for the broker. mu_ is released before that wait, so callbacks
  // can still reach client_ and handler_.
  std::stop_token st;
  {
    std::lock_guard lk(mu_);
    st = stop_.get_token();
  }
  return c->Publish(topic, qos, retain, payload, st);
}

void Collector::MessageDump(std::string_view topic, std::string_view payload) const {
  const auto& l = Logger();
  // Tested first so that large payloads are not formatted when debug logging is off.
  if (!l.Enabled(log::Level::Debug)) return;
  l.Debug("// [{}] {}\n{}", Time::Now().Format("%Y-%m-%d %H:%M:%S"), topic, payload);
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  // The lambda gathers every early return, so each failure passes the one log line below.
  auto r = [&]() -> Result<> {
    if (!running_) return Failf("mqtt collector not running: {}", GetDataChannel()->Address);
    std::lock_guard lk(write_mu_);
    auto p = GetPoint(req.DeviceID, req.PointID);
    if (!p) return Failf("point not found:{}", req.PointID);
    // A virtual point has nothing behind the broker: its value is changed in place under the
    // point's own lock, and no handler is needed.
    if (p->DevicePoint.Virtual) {
      std::lock_guard pl(*p);
      return p->UpdateValue(corvane::Value(req.Value));
    }
    auto h = handler();
    if (!h) return Fail("mqtt server not connected");
    return h->SetValue(*p, req.Value);
  }();
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Splits the request into one per known device, each with a fresh ID for its own reply. The first
// failure ends the loop without undoing anything: if the second of three devices fails, the first
// stays written and the third is not sent. Unknown devices are skipped, so a request naming only
// those succeeds even without a handler.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("mqtt collector not running: {}", GetDataChannel()->Address);
  std::lock_guard lk(write_mu_);
  auto h = handler();
  for (const auto& [device_id, values] : req.Devices) {
    if (!GetDevice(device_id)) continue;
    if (!h) return Fail("mqtt server not connected");
    iot::BatchSetValueRequest one;
    one.ID = random::UUID();
    one.GatewayID = option_->GatewayID;
    one.Devices[device_id] = values;
    if (auto r = h->BatchSetValue(one); !r) return r;
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::mqtt
