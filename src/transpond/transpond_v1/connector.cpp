/*
 * Forwards point values and device states from the event bus to an MQTT broker and answers set
 * commands that come back. The forwarder owns the bus subscriptions and the current connector; a
 * connector owns one MQTT client and works from the settings it was built with. Outgoing data
 * passes from a bus callback through the forwarder to the connector and its client, while commands
 * are decoded, run through the shared services and acknowledged. Run replaces the current
 * connector, and Stop ends the feeds before it closes the link. Callbacks hold the connector
 * weakly, so it must be owned by a shared_ptr.
 */
#include "transpond/transpond_v1/connector.h"

#include <fmt/format.h>

#include "log/log.h"
#include "recovery/recovery.h"
#include "transpond/common/json_members.h"
#include "transpond/common/tls.h"
#include "util/json.h"

namespace corvane::transpond::transpond_v1 {

using namespace std::chrono_literals;

namespace {

// Kept for the whole process: the process-wide forwarding logs from its destructor at exit.
const log::Log& Log() {
  static const log::Log* l = new log::Log(log::Module("transpand_v1"));
  return *l;
}

// Cuts a payload to 2048 bytes for the log; a shorter one is shown whole. The result is a view
// into the argument, so the payload has to outlive it.
std::string_view Shown(const std::string& payload) { return std::string_view(payload).substr(0, 2048); }

// Copies the listed members of a v1 command into the shape of the shared record it is read as, so
// that the record's decoder checks the member types; `renames` maps v1 names to record names.
OrderedJson Reshape(const OrderedJson& j, std::initializer_list<std::pair<std::string_view, std::string_view>> renames) {
  // A payload that is not an object goes on unchanged, which leaves the verdict to the record's
  // decoder.
  if (!j.is_object()) return j;
  OrderedJson out = OrderedJson::object();
  for (const auto& [from, to] : renames) {
    // Absent members are left out rather than filled in, so the decoder sees that they are
    // missing. With the set command's list, {"messageID":"7","value":"1"} becomes
    // {"id":"7","value":"1"}.
    if (auto it = j.find(from); it != j.end()) out[std::string(to)] = *it;
  }
  return out;
}

}  // namespace

namespace topic {
std::string Real(std::string_view gw) { return fmt::format("api/v1/real/{}", gw); }
std::string Ack(std::string_view gw) { return fmt::format("api/v1/ack/{}", gw); }
// Used for both the will and PublishLWT: they have to share one topic, so that the broker's
// "offline" replaces the retained "online".
std::string Lwt(std::string_view gw) { return fmt::format("api/v1/lwt/{}", gw); }
std::string Set(std::string_view gw) { return fmt::format("api/v1/set/{}", gw); }
std::string BatchSet(std::string_view gw) { return fmt::format("api/v1/batch_set/{}", gw); }
}  // namespace topic

// Reads the command through the shared set value record, then copies the fields back under their
// v1 names. A parse or type error is returned and no partly filled message gets out.
Result<RemoteControlMessage> RemoteControlMessage::Decode(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  OrderedJson c = common::CanonicalMembers(*j, {"messageID", "gatewayID", "deviceID", "pointID", "value"});
  iot::SetValueRequest r;
  if (auto ok = iot::FromJson(Reshape(c, {{"messageID", "id"}, {"gatewayID", "gatewayID"}, {"deviceID", "deviceID"},
                                          {"pointID", "pointID"}, {"value", "value"}}),
                              r);
      !ok) {
    return Fail(ok.error());
  }
  return RemoteControlMessage{r.ID, r.GatewayID, r.DeviceID, r.PointID, r.Value};
}

Result<BatchRemoteControlMessage> BatchRemoteControlMessage::Decode(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  OrderedJson c = common::CanonicalMembers(*j, {"messageID", "gatewayID", "devices"});
  iot::BatchSetValueRequest r;
  if (auto ok = iot::FromJson(Reshape(c, {{"messageID", "id"}, {"gatewayID", "gatewayID"}, {"devices", "devices"}}), r);
      !ok) {
    return Fail(ok.error());
  }
  return BatchRemoteControlMessage{r.ID, r.GatewayID, std::move(r.Devices)};
}

// Members come out in the order they are set here. A success for message "7" gives
// {"messageID":"7","payload":""}; a failure adds "errCode":500 and "errMsg" between the two.
std::string RPCResponse::Encode() const {
  OrderedJson j = OrderedJson::object();
  j["messageID"] = MessageID;
  if (ErrCode != 0) j["errCode"] = ErrCode;
  if (!ErrMsg.empty()) j["errMsg"] = ErrMsg;
  j["payload"] = Payload;
  return Dump(j);
}

// Lets a device state travel in the ordinary point list on the real-time topic. A state of 2, for
// example, gives "Online" = true, stamped with the time of the state and not of the sending.
iot::PointData DeviceStatePoint(const iot::DeviceState& state) {
  iot::PointData p;
  p.DeviceID = state.DeviceID;
  p.PointID = "Online";
  p.Value = Value(state.State != 0);
  p.Quality = 0;
  p.Timestamp = state.Timestamp;
  return p;
}

// ---- Connector --------------------------------------------------------------------------------

Connector::Connector(Forwarder& owner, config::MQTTConfig settings, std::string gateway_id)
    : owner_(owner), settings_(std::move(settings)), gateway_id_(std::move(gateway_id)) {}

// A connector that was already stopped has no client left and is not stopped twice. By now the
// weak pointers in the client's callbacks no longer lock, so a late callback does nothing.
Connector::~Connector() {
  if (Client()) Stop();
}

Time Connector::StateChangeTime() const {
  std::lock_guard lk(mu_);
  return state_change_time_;
}

// Hands out a shared copy, so a caller can go on using the client after Stop has cleared the
// member, and without holding mu_.
std::shared_ptr<common::MqttClient> Connector::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void Connector::SetConnected(bool on) {
  std::lock_guard lk(mu_);
  // A repeated report of the same state keeps the old time, so state_change_time_ marks real
  // changes of the link.
  if (connected_.load() == on) return;
  connected_.store(on);
  state_change_time_ = owner_.Now();
}

Result<> Connector::Publish(const std::string& t, std::string_view payload, int qos, bool retained) {
  auto c = Client();
  // Tests for a client, not for a live link: the client exists from Start on, before the first
  // connection is made.
  if (!c) {
    Log().Warn("mqtt server not connected");
    return Fail("mqtt server not connected");
  }
  return c->Publish(t, payload, qos, retained);
}

void Connector::PublishPointData(const std::vector<iot::PointData>& points) {
  (void)Publish(topic::Real(gateway_id_), iot::EncodeList(points), 1, false);
}

void Connector::PublishDeviceState(const iot::DeviceState& state) {
  PublishPointData({DeviceStatePoint(state)});
}

void Connector::PublishLWT(bool online) {
  Log().Info("publish LWT");
  (void)Publish(topic::Lwt(gateway_id_), online ? "online" : "offline", 1, true);
}

void Connector::PublishRPCResponse(const RPCResponse& resp) {
  Log().Info("publish rpc response");
  (void)Publish(topic::Ack(gateway_id_), resp.Encode(), 0, false);
}

bool Connector::ForThisGateway(const std::string& gateway_id) const {
  // A command without a gateway ID is accepted, since the topic it came in on already carries this
  // gateway's ID.
  if (gateway_id.empty() || gateway_id == gateway_id_) return true;
  Log().Warn("command for gateway {} ignored", gateway_id);
  return false;
}

void Connector::SetValueHandler(const std::string& t, const std::string& payload) {
  Log().Info("mqtt DO/AO CMD received; topic:{} payload:{}", t, Shown(payload));
  auto msg = RemoteControlMessage::Decode(payload);
  // A payload that cannot be decoded is logged and gets no reply, as there is no message ID to
  // answer to.
  if (!msg) {
    Log().Error("{}", msg.error());
    return;
  }
  if (!ForThisGateway(msg->GatewayID)) return;
  RPCResponse resp;
  resp.MessageID = msg->MessageID;
  // The temporary shared_ptr keeps this set of services alive through the call, even if
  // SetServices swaps in another meanwhile.
  if (auto r = common::CallSetValue(*owner_.Services(), msg->DeviceID, msg->PointID, msg->Value); !r) {
    resp.ErrCode = 500;
    resp.ErrMsg = r.error().What();
  }
  PublishRPCResponse(resp);
}

void Connector::BatchSetValueHandler(const std::string& t, const std::string& payload) {
  Log().Info("mqtt batch DO/AO CMD received; topic:{} payload:{}", t, Shown(payload));
  auto msg = BatchRemoteControlMessage::Decode(payload);
  if (!msg) {
    Log().Error("{}", msg.error());
    return;
  }
  if (!ForThisGateway(msg->GatewayID)) return;
  iot::BatchSetValueRequest req;
  req.ID = msg->MessageID;
  req.Devices = msg->Devices;
  RPCResponse resp;
  resp.MessageID = msg->MessageID;
  // A failed batch is told through errMsg alone; ErrCode stays 0 and is therefore left out of the
  // reply.
  if (auto r = common::CallBatchSetValue(*owner_.Services(), req); !r) resp.ErrMsg = r.error().What();
  PublishRPCResponse(resp);
}

void Connector::Start() {
  Log().Info("init MQTT address:{} clientID:{}", settings_.Address, gateway_id_);
  common::ClientOptions o;
  o.server_uri = fmt::format("{}://{}:{}", settings_.TLS ? "ssl" : "tcp", settings_.Host, settings_.Port);
  o.client_id = gateway_id_;
  // The password is passed on together with a user name and is ignored without one.
  if (!settings_.Username.empty()) {
    o.username = settings_.Username;
    o.password = settings_.Password;
  }
  // A negative setting is raised to 0, which in MQTT means no keep-alive.
  o.keep_alive = std::chrono::seconds(std::max<int64_t>(settings_.KeepAlive, 0));
  o.connect_timeout = 30s;
  o.max_reconnect = 600s;
  o.first_retry = owner_.Options().first_retry;
  o.tls = settings_.TLS;
  if (settings_.TLS) {
    // When the files cannot be loaded, the error is logged and the client is still created with
    // TLS on, just without them.
    if (auto files = common::NewTLSConfig(owner_.Options().work_dir)) {
      o.tls_files = *files;
    } else {
      Log().Error("init mqtt tls error:{}", files.error());
    }
  }
  // The broker sends this by itself when the link breaks without a clean disconnect. Being
  // retained, it also reaches clients that subscribe later.
  o.will = common::WillMessage{topic::Lwt(gateway_id_), "offline", 1, true};

  // The connector owns the client and the client owns these callbacks; a shared pointer in them
  // would close the circle and neither would ever be freed.
  std::weak_ptr<Connector> weak = weak_from_this();
  common::ClientHandlers h;
  h.connected = [weak] {
    if (auto self = weak.lock()) self->OnConnected();
  };
  h.lost = [weak](const std::string& cause) {
    if (auto self = weak.lock()) self->OnConnectionLost(cause);
  };
  h.connect_failed = [](const std::string& error) {
    Log().WithField("error", error).Error("could not connect to mqtt broker, will retry after 10s");
  };
  auto client = common::MqttClient::Create(std::move(o), std::move(h));
  if (!client) {
    Log().WithError(client.error()).Error("create mqtt client error");
    return;
  }
  std::shared_ptr<common::MqttClient> c = std::move(*client);
  {
    std::lock_guard lk(mu_);
    // Stored before the client starts, because OnConnected fetches it through Client() to publish
    // and to subscribe.
    client_ = c;
  }
  c->Start();
}

void Connector::OnConnected() {
  // The first connection of this connector logs one extra line; exchange makes sure that later
  // reconnects do not repeat it.
  if (!announced_.exchange(true)) Log().Info("connect to MQTT Server...");
  Log().Info("mqtt connected");
  PublishLWT(true);
  SetConnected(true);
  std::weak_ptr<Connector> weak = weak_from_this();
  if (auto c = Client()) {
    // Subscriptions are made anew on each connection. If one fails it is logged and the other is
    // still tried.
    auto sub = [&](const std::string& t, void (Connector::*fn)(const std::string&, const std::string&)) {
      auto r = c->Subscribe(t, 0, [weak, fn](const std::string& tt, const std::string& p) {
        if (auto self = weak.lock()) ((*self).*fn)(tt, p);
      });
      if (!r) Log().WithError(r.error()).Error("mqtt subscribe error, topic:{}", t);
    };
    sub(topic::Set(gateway_id_), &Connector::SetValueHandler);
    sub(topic::BatchSet(gateway_id_), &Connector::BatchSetValueHandler);
  }
}

void Connector::OnConnectionLost(const std::string& cause) {
  Log().WithField("error", cause).Warn("mqtt connection lost");
  SetConnected(false);
}

void Connector::Stop() {
  recovery::Guard([&] {
    auto c = Client();
    if (!c) return;
    // A clean disconnect keeps the broker from sending the will, so "offline" has to be published
    // here, while the client is still in place.
    PublishLWT(false);
    c->Disconnect(1000ms);
    // Called without mu_, since callbacks still running in the client may need that lock in
    // SetConnected or Client().
    c->Stop();
    {
      std::lock_guard lk(mu_);
      client_.reset();
    }
    std::lock_guard lk(mu_);
    connected_.store(false);
    state_change_time_ = owner_.Now();
  });
}

// ---- Forwarder --------------------------------------------------------------------------------

Forwarder::Forwarder(ForwarderOptions opts)
    : opts_(std::move(opts)), services_(std::make_shared<const common::Services>(opts_.services)) {
  (void)log::Std();
  (void)Log();
}

// Stop leaves the connector in current_, so it is let go here, after its client has been closed.
// It refers back to this forwarder and must not be used beyond this point.
Forwarder::~Forwarder() {
  Stop();
  std::lock_guard lk(mu_);
  current_.reset();
}

eventbus::Bus& Forwarder::BusRef() const { return opts_.bus ? *opts_.bus : eventbus::SystemBus(); }

Result<> Forwarder::Run() {
  Log().Info("MQTT Run");
  auto cfg = Config();
  // Switched off or set to another version counts as success, with nothing started.
  if (!cfg->MQTT.Enabled || cfg->MQTT.Version != "CorvaneV1") return {};
  {
    std::lock_guard lk(mu_);
    subs_.push_back(eventbus::SubscribeDeviceState(BusRef(), [this](const eventbus::DeviceStatePtr& s) {
      if (s) PublishDeviceState(*s);
    }));
    subs_.push_back(eventbus::SubscribeCloudRealtimeData(BusRef(), [this](const eventbus::PointDataListPtr& l) {
      if (l) PublishPointData(*l);
    }));
  }
  // The ID serves as MQTT client ID and as the last level of the topics, so no connector is made
  // without it.
  if (cfg->GatewayID.empty()) return Fail("config gateway id is empty");
  auto c = std::make_shared<Connector>(*this, cfg->MQTT, cfg->GatewayID);
  std::shared_ptr<Connector> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(current_, c);
  }
  // The old connector stops before the new one starts. Both use the same client ID, which a broker
  // allows on one link at a time, and the old one's retained "offline" would otherwise overwrite
  // the new "online".
  if (old) old->Stop();
  c->Start();
  return {};
}

void Forwarder::Stop() {
  std::vector<eventbus::Subscriber> subs;
  std::shared_ptr<Connector> c;
  {
    std::lock_guard lk(mu_);
    subs.swap(subs_);
    // current_ is kept, so a second Stop reaches the same connector, which finds no client and
    // returns.
    c = current_;
  }
  for (auto& s : subs) s.Unsubscribe();
  if (!c) return;
  Log().Info("MQTT Stop");
  c->Stop();
}

Result<> Forwarder::Reset() {
  Log().Info("MQTT Reset");
  // A connector keeps the settings it was built with, so changed ones take effect through this
  // stop and a new Run.
  Stop();
  auto cfg = Config();
  if (cfg->MQTT.Enabled && cfg->MQTT.Version == "CorvaneV1") return Run();
  return {};
}

void Forwarder::PublishPointData(const std::vector<iot::PointData>& points) {
  if (!Config()->MQTT.Enabled) return;
  // The link state is not checked here. After a Stop the connector is still current but has no
  // client, and its Publish then warns and drops the data.
  if (auto c = Current()) c->PublishPointData(points);
}

void Forwarder::PublishDeviceState(const iot::DeviceState& state) {
  if (!Config()->MQTT.Enabled) return;
  if (auto c = Current()) c->PublishDeviceState(state);
}

std::shared_ptr<Connector> Forwarder::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

bool Forwarder::Connected() const {
  auto c = Current();
  return c && c->Connected();
}

void Forwarder::SetServices(common::Services s) {
  // Built before the lock is taken and then swapped in whole; a command already running finishes
  // with the services it picked up.
  auto p = std::make_shared<const common::Services>(std::move(s));
  std::lock_guard lk(mu_);
  services_ = std::move(p);
}

std::shared_ptr<const common::Services> Forwarder::Services() const {
  std::lock_guard lk(mu_);
  return services_;
}

// ---- the process-wide forwarding --------------------------------------------------------------

Forwarder& Default() {
  static Forwarder f;
  return f;
}

Result<> Run() {
  auto r = Default().Run();
  if (!r) Log().Fatal("{}", r.error());
  return {};
}

void Stop() { Default().Stop(); }

Result<> Reset() {
  auto r = Default().Reset();
  if (!r) Log().Fatal("{}", r.error());
  return {};
}

bool Connected() { return Default().Connected(); }

}  // namespace corvane::transpond::transpond_v1
