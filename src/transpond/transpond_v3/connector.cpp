/*
 * Forwards live points, serial data and channel and device states to an MQTT broker, answers
 * commands, and re-sends stored history after an outage. The forwarder lets bus data through while
 * the link is up, gathers points in a batch writer and passes the rest straight to the current
 * connector, which owns the MQTT client. A ticker records the last moment the link was up; on the
 * next connection the connector reads it to choose the history window. Long work runs in tasks
 * that the forwarder joins before it goes. Connectors must be owned by a shared_ptr, as callbacks
 * and tasks take references to them.
 */
#include "transpond/transpond_v3/connector.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "recovery/recovery.h"
#include "transpond/common/tls.h"

namespace corvane::transpond::transpond_v3 {

using namespace std::chrono_literals;

namespace {

// Spreads the values of one re-send over time: each list waits for its share of the rate, in the
// order the lists come, whichever series (read side by side) they belong to.
class Pacer {
 public:
  explicit Pacer(size_t rate) : rate_(rate) {}
  void Take(size_t values) {
    // A rate of 0 switches the pacing off.
    if (rate_ == 0 || values == 0) return;
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lk(mu_);
      const auto now = std::chrono::steady_clock::now();
      // Time that passed unused is not saved up, so a pause in reading is not followed by a burst.
      if (next_ < now) next_ = now;
      until = next_;
      // Books the time this list takes, which the next one has to wait for. At a rate of 1000
      // values a second, a list of 500 moves next_ on by 500,000,000 ns, half a second.
      // Multiplying before dividing keeps the fraction.
      next_ += std::chrono::nanoseconds(static_cast<int64_t>(values * 1000000000ull / rate_));
    }
    // Sleeps without the lock, so that other series can book their turns meanwhile; the first list
    // goes through at once.
    std::this_thread::sleep_until(until);
  }

 private:
  const size_t rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

// Kept for the whole process: the process-wide forwarding logs from its destructor at exit.
const log::Log& Log() {
  static const log::Log* l = new log::Log(log::Module("trans-mqtt"));
  return *l;
}

// Payload text for a log line, cut to a readable length.
std::string_view Shown(const std::string& payload) {
  constexpr size_t kMax = 2048;
  // The view points into the payload, which has to outlive it.
  return std::string_view(payload).substr(0, kMax);
}

}  // namespace

// ---- Connector --------------------------------------------------------------------------------

Connector::Connector(Forwarder& owner, config::MQTTConfig settings, std::string gateway_id)
    : owner_(owner), settings_(std::move(settings)), gateway_id_(std::move(gateway_id)) {}

Connector::~Connector() {
  if (Client()) Stop();
}

Time Connector::StateChangeTime() const {
  std::lock_guard lk(mu_);
  return state_change_time_;
}

std::shared_ptr<common::MqttClient> Connector::Client() const {
  std::lock_guard lk(mu_);
  // Returned as a shared copy, so the client stays alive for the caller even when Stop clears the
  // member at the same time.
  return client_;
}

void Connector::SetConnected(bool on) {
  std::lock_guard lk(mu_);
  // Keeps the time of the last real change when the same state is reported again.
  if (connected_.load() == on) return;
  connected_.store(on);
  state_change_time_ = owner_.Now();
}

Result<> Connector::Publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  auto c = Client();
  if (!c) {
    Log().Warn("mqtt server not connected");
    return Fail("mqtt server not connected");
  }
  return c->Publish(topic, payload, qos, retained);
}

bool Connector::Subscribe(const std::string& topic, int qos, common::MessageHandler handler) {
  Log().Debug("mqtt subscribe: {}", topic);
  auto c = Client();
  if (!c) return false;
  if (auto r = c->Subscribe(topic, qos, std::move(handler)); !r) {
    Log().WithError(r.error()).Error("mqtt subscribe error, topic:{}", topic);
    return false;
  }
  return true;
}

void Connector::PublishPointData(const std::vector<iot::PointData>& points) {
  auto out = EncodePoints(PointTopic::Real, gateway_id_, points, settings_.CompressionType);
  // The encoder may yield no message, and then nothing is sent.
  if (!out) return;
  if (auto r = Publish(out->topic, out->payload, 1, false); !r) Log().Error("publish mqtt msg error:{}", r.error());
}

void Connector::PublishHistoryData(const std::vector<iot::PointData>& points) {
  Log().Info("publishHistoryData");
  auto out = EncodePoints(PointTopic::His, gateway_id_, points, settings_.CompressionType);
  if (!out) return;
  (void)Publish(out->topic, out->payload, 1, false);
}

void Connector::PublishSerialData(const std::vector<iot::SerialData>& series) {
  (void)Publish(topic::Serial(gateway_id_), iot::EncodeList(series), 1, false);
}

void Connector::PublishChannelState(const iot::ChannelState& state) {
  // States are retained, so the last one sent is what the broker keeps. The lock puts single
  // states in line with PublishAllChannelState, so that a newer state cannot be overtaken by a row
  // read earlier.
  std::lock_guard lk(state_mu_);
  (void)Publish(topic::ChanState(gateway_id_, state.ChannelID), state.Encode(), 1, true);
}

void Connector::PublishAllChannelState() {
  // Taken before the rows are read and held until the last is sent; a state change that comes in
  // meanwhile waits and goes out after them.
  std::lock_guard lk(state_mu_);
  auto services = owner_.Services();
  auto rows = common::CallListChannels(*services);
  if (!rows) {
    Log().WithError(rows.error()).Error("find data channels error");
    return;
  }
  for (const auto& row : *rows) {
    // A channel that never changed state has no time to report and is skipped, as are disabled
    // ones.
    if (row.Disabled || !row.StateChangeTime) continue;
    iot::ChannelState s;
    s.GatewayID = gateway_id_;
    s.ChannelID = row.ID;
    s.Running = row.Running;
    s.Connected = row.Connected;
    s.Timestamp = *row.StateChangeTime;
    (void)Publish(topic::ChanState(gateway_id_, s.ChannelID), s.Encode(), 1, true);
  }
}

void Connector::PublishDeviceState(const iot::DeviceState& state) {
  std::lock_guard lk(state_mu_);
  (void)Publish(topic::DevState(gateway_id_, state.DeviceID), state.Encode(), 1, true);
}

void Connector::PublishGatewayState(const GatewayState& state) {
  Log().Info("publish Gateway State");
  (void)Publish(topic::GwState(gateway_id_), state.Encode(), 1, true);
}

void Connector::PublishRPCResponse(const iot::RPCResponse& resp) {
  Log().Info("publish rpc response");
  if (auto r = Publish(topic::Ack(gateway_id_), resp.Encode(), 1, false); !r) {
    Log().Error("mqtt publish error: {}", r.error());
  }
  Log().Info("publish rpc response finished");
}

void Connector::Start() {
  Log().Info("init MQTT address:{} clientID:{}", settings_.Address, gateway_id_);
  common::ClientOptions o;
  o.server_uri = fmt::format("{}://{}:{}", settings_.TLS ? "ssl" : "tcp", settings_.Host, settings_.Port);
  // The gateway ID stands in when no client ID is set.
  o.client_id = settings_.ClientID.empty() ? gateway_id_ : settings_.ClientID;
  if (!settings_.Username.empty()) o.username = settings_.Username;
  if (!settings_.Password.empty()) o.password = settings_.Password;
  o.keep_alive = std::chrono::seconds(std::max<int64_t>(settings_.KeepAlive, 0));
  o.connect_timeout = 30s;
  o.max_reconnect = 600s;
  o.first_retry = owner_.Options().first_retry;
  o.tls = settings_.TLS;
  if (settings_.TLS) {
    if (auto files = common::NewTLSConfig(owner_.Options().work_dir)) {
      o.tls_files = *files;
    } else {
      // Still over TLS, verified against the system's trusted roots.
      Log().Error("init mqtt tls error:{}", files.error());
    }
  }
  // Covers the loss of the link without a clean disconnect: the broker then replaces the retained
  // gateway state on the same topic that PublishGatewayState uses.
  o.will = common::WillMessage{topic::GwState(gateway_id_), WillPayload(gateway_id_), 1, true};

  // Held weakly because the connector owns the client and the client owns the callbacks; strong
  // references would keep both alive for good. This needs a connector made by make_shared, as in
  // Forwarder::Run.
  std::weak_ptr<Connector> weak = weak_from_this();
  common::ClientHandlers h;
  h.connected = [weak] {
    if (auto self = weak.lock()) self->OnConnected();
  };
  h.lost = [weak](const std::string& cause) {
    if (auto self = weak.lock()) self->OnConnectionLost(cause);
  };
  h.connect_failed = [](const std::string& error) {
    Log().WithField("error", error).Error("could not connect to mqtt broker, will retry");
  };
  auto client = common::MqttClient::Create(std::move(o), std::move(h));
  if (!client) {
    Log().WithError(client.error()).Error("create mqtt client error");
    return;
  }
  std::shared_ptr<common::MqttClient> c = std::move(*client);
  {
    std::lock_guard lk(mu_);
    // In place before the client starts, as OnConnected publishes and subscribes through it.
    client_ = c;
  }
  c->Start();
}

void Connector::Stop() {
  recovery::Guard([&] {
    // The local copy outlives the locks below, so if it is the last reference the client is
    // destroyed after mu_ is released.
    auto c = Client();
    if (!c) return;
    GatewayState off{gateway_id_, 0, owner_.Now()};
    // Sent while the client is still set and connected, since a clean disconnect makes the broker
    // discard the will.
    PublishGatewayState(off);
    c->Disconnect(1000ms);
    // Must run without mu_, which those handlers may take themselves.
    c->Stop();  // waits for handlers still running
    {
      std::lock_guard lk(mu_);
      client_.reset();
    }
    std::lock_guard lk(mu_);
    connected_.store(false);
    state_change_time_ = owner_.Now();
  });
}

void Connector::OnConnected() {
  Log().Info("mqtt connected");
  PublishGatewayState(GatewayState{gateway_id_, 1, owner_.Now()});
  // Has to be read before SetConnected(true): from then on the ticker may write the current time
  // as last active time, and the start of the gap would be lost.
  const auto resend = HistoryToResend();
  SetConnected(true);
  // Started once the link is up: the re-send task drops values while it is not.
  if (resend) FetchHistoryData(resend->start, resend->end, resend->delay);

  std::weak_ptr<Connector> weak = weak_from_this();
  // Wraps a member function as a message handler that does nothing once the connector is gone.
  auto bind = [weak](void (Connector::*fn)(const std::string&, const std::string&)) {
    return [weak, fn](const std::string& t, const std::string& p) {
      if (auto self = weak.lock()) ((*self).*fn)(t, p);
    };
  };
  Subscribe(topic::SetValue(gateway_id_), 0, bind(&Connector::SetValueHandler));
  Subscribe(topic::BatchSetValue(gateway_id_), 0, bind(&Connector::BatchSetValueHandler));
  Subscribe(topic::CallReal(gateway_id_), 0, [weak, this](const std::string&, const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    // Reading and sending the points may take long, so it is moved out of the message handler. The
    // task holds self, which keeps the connector alive until it is done.
    owner_.Go([self] { self->CallRealHandler(); });
  });
  Subscribe(topic::CallHis(gateway_id_), 0, bind(&Connector::CallHisHandler));
  Subscribe(topic::ChanRestart(gateway_id_), 0, bind(&Connector::RestartDataChannelHandler));

  if (auto hook = owner_.OnConnectedHook()) recovery::Guard([&] { hook(*this); });
  // State changes during an outage were dropped by the forwarder's link check, so the retained
  // channel states are brought up to date on each connection.
  PublishAllChannelState();
}

void Connector::OnConnectionLost(const std::string& cause) {
  Log().WithField("error", cause).Warn("mqtt connection lost");
  // Set for a broken link and not by Stop, so that HistoryToResend can tell an outage from a fresh
  // start.
  lost_.store(true);
  SetConnected(false);
}

bool Connector::ForThisGateway(const std::string& gateway_id, std::string_view command) const {
  // An empty ID is taken as meant for this gateway, because the topic already names it.
  if (gateway_id.empty() || gateway_id == gateway_id_) return true;
  Log().Warn("{} for gateway {} ignored", command, gateway_id);
  return false;
}

// ---- command handlers -------------------------------------------------------------------------

void Connector::SetValueHandler(const std::string& t, const std::string& payload) {
  Log().Info("mqtt set value: topic:{} payload:{}", t, Shown(payload));
  auto req = DecodeSetValue(payload);
  if (!req) {
    Log().Error("{}", req.error());
    return;
  }
  if (!ForThisGateway(req->GatewayID, "set value")) return;
  iot::RPCResponse resp;
  resp.ID = req->ID;
  // The request has been decoded, so from here on a reply goes out either way; a failure travels
  // in it as code 500 with the error text.
  if (auto r = common::CallSetValue(*owner_.Services(), req->DeviceID, req->PointID, req->Value); !r) {
    resp.ErrCode = 500;
    resp.ErrMsg = r.error().What();
  }
  PublishRPCResponse(resp);
}

void Connector::BatchSetValueHandler(const std::string& t, const std::string& payload) {
  Log().Info("mqtt batch DO/AO CMD received; topic:{} payload:{}", t, Shown(payload));
  auto req = DecodeBatchSetValue(payload);
  if (!req) {
    Log().Error("{}", req.error());
    return;
  }
  if (!ForThisGateway(req->GatewayID, "batch set value")) return;
  iot::RPCResponse resp;
  resp.ID = req->ID;
  // Batch failures are reported in ErrMsg while ErrCode is left as it was.
  if (auto r = common::CallBatchSetValue(*owner_.Services(), *req); !r) resp.ErrMsg = r.error().What();
  PublishRPCResponse(resp);
}

void Connector::RestartDataChannelHandler(const std::string&, const std::string& payload) {
  Log().Info("restartDataChannelHandler:{}", Shown(payload));
  auto req = DecodeChannelRestart(payload);
  if (!req) {
    Log().WithError(req.error()).Warn("json.Unmarshal request payload error");
    return;
  }
  if (!ForThisGateway(req->GatewayID, "channel restart")) return;
  iot::RPCResponse resp;
  resp.ID = req->ID;
  // A missing channel ID is answered with 400 and the restart is not tried, whereas a restart that
  // fails gives 500.
  if (req->DataChannelID.empty()) {
    resp.ErrCode = 400;
    resp.ErrMsg = "datachannel id is required";
  } else if (auto r = common::CallRestart(*owner_.Services(), req->DataChannelID); !r) {
    resp.ErrCode = 500;
    resp.ErrMsg = r.error().What();
  }
  PublishRPCResponse(resp);
}

void Connector::CallRealHandler() {
  auto services = owner_.Services();
  auto rows = common::CallListForwardedPoints(*services);
  if (!rows) {
    Log().WithError(rows.error()).Error("query points error");
    return;
  }
  std::vector<iot::PointData> batch;
  batch.reserve(kPointsPerMessage);
  for (const auto& row : *rows) {
    // One unreadable row is logged and skipped; the others are still sent.
    if (!row) {
      Log().WithError(row.error()).Error("scan point error");
      continue;
    }
    if (row->Edge) continue;
    auto pd = common::CallGetPointData(*services, row->DeviceID, row->PointID);
    // A point without a stored value is left out of the answer without a log line.
    if (!pd) continue;
    iot::PointData copy = *pd;
    // A value without a time of its own is stamped with the time of the call.
    if (copy.Timestamp.IsZero()) copy.Timestamp = owner_.Now();
    batch.push_back(std::move(copy));
    if (batch.size() >= kPointsPerMessage) {
      // Sent directly through the connector and not through the forwarder's batch writer, so the
      // answer does not wait for its interval. If the limit were 100, 250 points would leave as
      // 100, 100 and, after the loop, 50.
      PublishPointData(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) PublishPointData(batch);
}

void Connector::CallHisHandler(const std::string&, const std::string& payload) {
  auto req = DecodeCallHis(payload);
  // Undecodable requests, times of 0 or less and empty or reversed ranges are dropped without a
  // reply.
  if (!req) return;
  if (req->Since <= 0 || req->Until <= 0) return;
  Time since = Time::FromUnixMilli(req->Since);
  Time until = Time::FromUnixMilli(req->Until);
  if (!(until > since)) return;
  FetchHistoryData(since, until);
}

// After a start, values since the last active time are re-sent when it is a minute old. After a
// link lost while running they always are: every value handed on while the link was down (and
// those in flight when it broke) was dropped, however short the outage.
std::optional<Connector::Resend> Connector::HistoryToResend() {
  Time now = owner_.Now();
  Time last = common::CallGetLastActiveTime(*owner_.Services());
  // Read and cleared before the returns below, so one outage is counted for one connection.
  const bool lost = lost_.exchange(false);
  // No recorded activity means there is no known start for a window.
  if (last.IsZero()) return std::nullopt;
  // With a last active time of 10:00:00 and a connection at 10:01:15, the 75 s gap is re-sent at
  // once, whether or not the link was lost.
  if (now.Sub(last) >= 60s) return Resend{last, now};
  // Values of the last seconds are still on their way to the store, and those handed on before
  // the link counts as up again are dropped: the window reaches 2 s past now and is read 3 s later.
  if (lost && now > last) return Resend{last, now.Add(2s), 3s};
  // Reached by a start less than a minute after the last activity, or when the clock is not past
  // the recorded time. A restart after 40 s therefore re-sends nothing.
  return std::nullopt;
}

void Connector::FetchHistoryData(Time start, Time end, std::chrono::milliseconds delay) {
  auto cfg = owner_.Config();
  if (!cfg->TSDB.Enabled) {
    Log().Warn("不支持历史数据断点续传，TSDB 未启用");
    return;
  }
  if (cfg->TSDB.ReadOnly) {
    Log().Warn("不支持历史数据断点续传，TSDB 为只读");
    return;
  }
  Log().Info("推送历史数据: {} ~ {}", start.Format("%m-%d %H:%M:%S"), end.Format("%m-%d %H:%M:%S"));
  auto self = shared_from_this();
  // Each re-send has its own writer, which keeps old values apart from live ones and sends them to
  // the history topic. Its callback holds the connector, so that the last batch can still be
  // published.
  auto writer = std::make_shared<batch::BatchWriter<iot::PointData>>(
      static_cast<int64_t>(kPointsPerMessage), owner_.Options().history_interval,
      [self](std::vector<iot::PointData> points) { self->PublishHistoryData(points); });
  // A plain pointer is enough inside the task, because the forwarder's destructor joins its tasks
  // before the members go.
  Forwarder* owner = &owner_;
  bool started = owner_.Go([owner, writer, start, end, delay] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto services = owner->Services();
    auto pacer = std::make_shared<Pacer>(owner->Options().history_rate);
    common::HistoryRowsFunc rows = [owner, writer, pacer](std::vector<iot::PointData> values) {
      // The turn is taken before the link is checked, so the check is made right before the values
      // are handed on; lists that come while the link is down are dropped.
      pacer->Take(values.size());
      auto cur = owner->Current();
      if (!cur || !cur->Connected()) return;
      for (auto& v : values) writer->AppendData(std::move(v));
    };
    // Closing the writer ends the re-send. The reader does it through this callback, and the two
    // failure paths below do it themselves, so the writer is not left open when the read never
    // starts.
    common::HistoryDoneFunc done = [writer] { writer->Close(); };
    if (auto r = common::CallFetchHistory(*services, start, end, std::move(rows), std::move(done)); !r) {
      writer->Close();
    }
  });
  if (!started) writer->Close();
}

// ---- Forwarder --------------------------------------------------------------------------------

Forwarder::Forwarder(ForwarderOptions opts)
    : opts_(std::move(opts)),
      services_(std::make_shared<const common::Services>(opts_.services)),
      on_connected_(opts_.on_connected) {
  // The logger outlives a process-wide forwarder that is destroyed at exit.
  (void)log::Std();
  (void)Log();
  // Writer and ticker are made in the constructor body, when the members their callbacks use
  // already exist.
  writer_ = std::make_unique<batch::BatchWriter<iot::PointData>>(
      static_cast<int64_t>(kPointsPerMessage), opts_.point_interval, [this](std::vector<iot::PointData> points) {
        std::shared_ptr<Connector> c;
        // The link is checked again at sending time, as it may have dropped since the points were
        // collected.
        if (LinkUp(&c)) c->PublishPointData(points);
      });
  ticker_ = std::jthread([this](std::stop_token st) { Tick(st); });
}

Forwarder::~Forwarder() {
  // The order matters: the connector goes first, then the ticker and the writer, whose callbacks
  // use this object. A batch flushed by Close finds no current connector and is dropped.
  StopAll();
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  writer_->Close();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    // Set under the same lock that Go takes, so no task can be added after the list has been
    // taken. The joins run without the lock, because a task still running may call Go itself.
    closing_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

Result<> Forwarder::Run() {
  Log().Info("MQTT Run");
  auto cfg = Config();
  if (cfg->SN.empty()) return Fail("config SN is empty");
  auto c = std::make_shared<Connector>(*this, cfg->MQTT, cfg->GatewayID);
  std::shared_ptr<Connector> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(current_, c);
  }
  // The old connector publishes its retained "off" state and leaves the broker before the new one
  // connects; the other way round, that state would overwrite the new one's.
  if (old) old->Stop();
  c->Start();
  return {};
}

void Forwarder::StopAll() {
  std::shared_ptr<Connector> c;
  {
    std::lock_guard lk(mu_);
    // Cleared before the connector stops, so LinkUp turns false at once and bus data is no longer
    // let through during the shutdown.
    c = std::exchange(current_, nullptr);
  }
  if (!c) return;
  Log().Info("MQTT Stop");
  c->Stop();
}

std::shared_ptr<Connector> Forwarder::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

bool Forwarder::Connected() const {
  auto c = Current();
  return c && c->Connected();
}

// True when MQTT is enabled and the current connector has its link; *out is then set to that
// connector, and otherwise left untouched. The answer is a snapshot, and the link may drop right
// after it.
bool Forwarder::LinkUp(std::shared_ptr<Connector>* out) const {
  if (!Config()->MQTT.Enabled) return false;
  auto c = Current();
  if (!c || !c->Connected()) return false;
  if (out) *out = std::move(c);
  return true;
}

void Forwarder::PublishPointData(const std::vector<iot::PointData>& points) {
  // Points that come in while the link is down are not queued. They can reach the broker later
  // through the history re-send, if the store has them.
  if (!LinkUp()) return;
  for (const auto& p : points) writer_->AppendData(p);
}

void Forwarder::PublishSerialData(const std::vector<iot::SerialData>& series) {
  std::shared_ptr<Connector> c;
  if (LinkUp(&c)) c->PublishSerialData(series);
}

void Forwarder::PublishChannelState(const iot::ChannelState& state) {
  std::shared_ptr<Connector> c;
  if (LinkUp(&c)) c->PublishChannelState(state);
}

void Forwarder::PublishDeviceState(const iot::DeviceState& state) {
  std::shared_ptr<Connector> c;
  if (LinkUp(&c)) c->PublishDeviceState(state);
}

void Forwarder::SetServices(common::Services s) {
  auto p = std::make_shared<const common::Services>(std::move(s));
  std::lock_guard lk(mu_);
  services_ = std::move(p);
}

void Forwarder::SetOnConnected(std::function<void(Connector&)> hook) {
  std::lock_guard lk(mu_);
  on_connected_ = std::move(hook);
}

std::shared_ptr<const common::Services> Forwarder::Services() const {
  std::lock_guard lk(mu_);
  return services_;
}

std::function<void(Connector&)> Forwarder::OnConnectedHook() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the hook runs without mu_ and may call back into the forwarder.
  return on_connected_;
}

void Forwarder::Reap() {
  // Called with tasks_mu_ held: joins the tasks that have finished.
  std::erase_if(tasks_, [](Task& t) {
    // The flag is the last thing a task sets, so the join below waits just for its thread to wind
    // up, although tasks_mu_ is held.
    if (!t.done->load()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
}

bool Forwarder::Go(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  // The caller learns that the task will not run and has to clean up itself, as FetchHistoryData
  // does by closing its writer.
  if (closing_) return false;
  Reap();
  // Shared between the list entry and the thread, so it stays valid for both while entries move
  // about in the vector.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                          recovery::Guard(fn);
                          done->store(true);
                        })});
  return true;
}

void Forwarder::Tick(std::stop_token st) {
  // Both are local because no other thread notifies them; they just make the wait interruptible.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!st.stop_requested()) {
    // The predicate is always false, so the wait ends after a full interval or as soon as a stop
    // is requested, which keeps the destructor from waiting out the interval.
    cv.wait_for(lk, st, opts_.active_interval, [] { return false; });
    if (st.stop_requested()) break;
    recovery::Guard([&] {
      // Written while the link is up and left alone otherwise, so after an outage it still holds
      // the last good moment, to within one interval. HistoryToResend starts its window there.
      if (LinkUp()) common::CallUpdateActiveTime(*Services(), Now());
    });
  }
}

// ---- the process-wide forwarding --------------------------------------------------------------

Forwarder& Default() {
  static Forwarder f;
  return f;
}

Result<> Run() {
  auto r = Default().Run();
  // A failed start ends the process here, so the return below is reached on success.
  if (!r) Log().Fatal("{}", r.error());
  return {};
}

void StopAll() { Default().StopAll(); }
void PublishPointData(const std::vector<iot::PointData>& points) { Default().PublishPointData(points); }
void PublishSerialData(const std::vector<iot::SerialData>& series) { Default().PublishSerialData(series); }
void PublishChannelState(const iot::ChannelState& state) { Default().PublishChannelState(state); }
void PublishDeviceState(const iot::DeviceState& state) { Default().PublishDeviceState(state); }
bool Connected() { return Default().Connected(); }

}  // namespace corvane::transpond::transpond_v3
