/*
 * Links the gateway to the platform over one MQTT connection. Run builds a Device, waits for its
 * first connection and then subscribes the bus feeds, whose data is encoded as JSON text and
 * published through Send. Commands travel the other way: the MQTT callback only queues them, and
 * the command task decodes, runs and answers them one by one. mu_ guards the current device, the
 * feeds, the operations and the generation counter, while cmd_mu_ guards the queue and restart_mu_
 * the restart thread. Stop takes the device out under mu_ and marks it dropped, which is how a
 * waiting Run and queued commands learn to give up.
 */
#include "transpond/huawei/huawei.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <system_error>

#include <fmt/format.h>

#include "deploy/deploy.h"
#include "log/log.h"
#include "net/http_client/http_client.h"
#include "random/random.h"
#include "recovery/recovery.h"
#include "service/deploy_package.h"
#include "transpond/common/command_url.h"
#include "transpond/common/services.h"

namespace corvane::transpond::huawei {

namespace http_client = ::corvane::net::http_client;
using namespace std::chrono_literals;

namespace {

// The logger is allocated once and never destroyed, so a thread still running at process exit can
// log through it.
const log::Log& Log() {
  static const log::Log* l = new log::Log(log::Module("huawei"));
  return *l;
}

// Writes the high four bits of each byte first, so 0x4f becomes "4f" and n bytes give 2n
// characters.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

// ---- the device-access layer ------------------------------------------------------------------

std::string HourStamp(const Time& t) {
  // Every field has a fixed width and the minutes are cut off, not rounded: 07:59 UTC on 5 March
  // 2024 gives "2024030507".
  auto c = t.InUtc().Civil();
  return fmt::format("{:04}{:02}{:02}{:02}", c.date.year, c.date.month, c.date.day, c.hour);
}

std::string ClientID(std::string_view device_id, const Time& t) {
  // Device-ID identification (0), timestamp not checked against the platform clock (0).
  return fmt::format("{}_0_0_{}", device_id, HourStamp(t));
}

// The hour text is the HMAC key and the secret is the message, so the two must not be swapped. The
// 32-byte digest becomes 64 hex characters; if HMAC fails the result is an empty string.
std::string Password(std::string_view secret, const Time& t) {
  std::string key = HourStamp(t);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(secret.data()),
            secret.size(), mac, &len)) {
    return {};
  }
  return Hex(mac, len);
}

std::string MessageUpTopic(std::string_view device_id) { return fmt::format("$oc/devices/{}/sys/messages/up", device_id); }

std::string CommandFilter(std::string_view device_id) { return fmt::format("$oc/devices/{}/sys/commands/#", device_id); }

// The subscription filter ends in "#", so it also matches response topics; the prefix test sorts
// those out, because "response/" stands where "request_id=" is expected. For device "gw1",
// "$oc/devices/gw1/sys/commands/request_id=42" gives "42".
std::optional<std::string> CommandRequestID(std::string_view device_id, std::string_view topic) {
  std::string prefix = fmt::format("$oc/devices/{}/sys/commands/request_id=", device_id);
  if (!topic.starts_with(prefix)) return std::nullopt;
  std::string_view id = topic.substr(prefix.size());
  // The ID is later put into the response topic, where a slash would add another topic level.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::string CommandResponseTopic(std::string_view device_id, std::string_view request_id) {
  return fmt::format("$oc/devices/{}/sys/commands/response/request_id={}", device_id, request_id);
}

Result<std::string> ServerURI(std::string_view addr) {
  std::string_view rest = addr;
  if (auto p = addr.find("://"); p != std::string_view::npos) {
    std::string_view scheme = addr.substr(0, p);
    if (scheme != "tls" && scheme != "ssl" && scheme != "mqtts") {
      return Failf("huawei server address {:?}: only tls:// is supported", addr);
    }
    rest = addr.substr(p + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are gone by now, so a slash that is left means a path, which a broker address
  // cannot have.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return Failf("huawei server address {:?} is invalid", addr);
  bool has_port = false;
  // A bracketed IPv6 address has colons of its own, so only "]:" counts as the start of a port:
  // "[::1]" gets ":8883" added, "[::1]:1884" stays as it is.
  if (rest.front() == '[') {
    has_port = rest.find("]:") != std::string_view::npos;
  } else {
    has_port = rest.find(':') != std::string_view::npos;
  }
  return fmt::format("ssl://{}{}", rest, has_port ? "" : ":8883");
}

std::string DeviceMessage::Encode() const {
  OrderedJson j = OrderedJson::object();
  j["object_device_id"] = ObjectDeviceID;
  j["name"] = Name;
  j["id"] = ID;
  // Content is already JSON text and goes in as a string, not as a nested object, so the receiver
  // has to parse it a second time.
  j["content"] = Content;
  return j.dump();
}

Result<Command> Command::Decode(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("command is not an object");
  Command c;
  // A missing or null field leaves the member empty, while a value of another type fails the whole
  // command.
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("command: {:?} is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text("object_device_id", c.ObjectDeviceID); !r) return Fail(r.error());
  if (auto r = text("service_id", c.ServiceID); !r) return Fail(r.error());
  if (auto r = text("command_name", c.CommandName); !r) return Fail(r.error());
  // Kept in whatever JSON type it arrived, since the commands differ: UploadRequest takes a
  // string, the others an object. Without the key it stays null.
  if (auto it = j->find("paras"); it != j->end()) c.Paras = *it;
  return c;
}

// ---- the forwarding ---------------------------------------------------------------------------

struct Link::Device {
  std::string id;
  std::shared_ptr<common::MqttClient> client;
  // Stays true after a later connection loss; it only releases the Run that waits for the first
  // connection.
  bool connected_once = false;  // guarded by the link's mu_
  // Set by Stop and never cleared, because each Run makes a new Device.
  bool dropped = false;         // guarded by the link's mu_
  bool Connected() const { return client && client->IsConnected(); }
};

// ops_ starts as an empty Ops rather than null, so the command code can test the single functions
// without testing the pointer first.
Link::Link(Options o) : o_(std::move(o)), ops_(std::make_shared<const Ops>()) {
  (void)log::Std();
  (void)Log();
  // Started in the body, when all members exist; cmd_task_ is declared ahead of mu_, ops_ and
  // others, so starting it in the initializer list would be too early.
  cmd_task_ = std::jthread([this](std::stop_token st) { Commands(st); });
}

// Stop goes first because it wakes a Run waiting on the current device in the restart thread,
// which the join then waits for. The command task ends last.
Link::~Link() {
  Stop();
  {
    std::lock_guard lk(restart_mu_);
    if (restart_.joinable()) restart_.join();
  }
  cmd_task_.request_stop();
  cmd_cv_.notify_all();
  if (cmd_task_.joinable()) cmd_task_.join();
}

void Link::Commands(std::stop_token st) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(cmd_mu_);
      // After a stop request this still returns true while jobs remain, so the queue is emptied
      // before the task ends. Those jobs return early in RunCommand when their device was dropped.
      if (!cmd_cv_.wait(lk, st, [&] { return !cmd_queue_.empty(); })) return;
      job = std::move(cmd_queue_.front());
      cmd_queue_.pop_front();
    }
    // Runs with cmd_mu_ released, so new commands can be queued during a slow one.
    recovery::Guard([&] { job(); });
  }
}

// Replaces the whole set at once; a command that already took the old pointer finishes with the
// old functions.
void Link::SetOps(Ops ops) {
  std::lock_guard lk(mu_);
  ops_ = std::make_shared<const Ops>(std::move(ops));
}

// The returned pointer keeps the device alive for the caller even if Stop clears device_ right
// afterwards.
std::shared_ptr<Link::Device> Link::Current() const {
  std::lock_guard lk(mu_);
  return device_;
}

bool Link::Connected() const {
  auto d = Current();
  return d && d->Connected();
}

void Link::Run() {
  auto cfg = o_.config();
  if (!cfg->HuaweiIot || !cfg->HuaweiIot->Enabled) return;
  if (cfg->GatewayID.empty() || cfg->GatewaySecret.empty()) {
    Log().Info("huawei: gatewayID or gatewaySecret is empty");
    return;
  }
  // The settings are checked ahead of the Stop below, so a Run that returns early leaves an
  // existing device untouched.
  auto uri = ServerURI(cfg->HuaweiIot->ServerAddr);
  if (!uri) {
    Log().WithError(uri.error()).Error("device connect huawei iot platform failed");
    return;
  }
  // A device still current from an earlier Run goes first.
  Stop();
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Read after our own Stop, which also counts: if that Stop raised it from 4 to 5, gen is 5,
    // and a 6 seen later means that somebody else called Stop.
    gen = generation_;
  }

  auto dev = std::make_shared<Device>();
  dev->id = cfg->GatewayID;
  // One time serves both client ID and password; two readings could fall on either side of a full
  // hour and give different stamps.
  Time now = o_.now();
  common::ClientOptions co;
  co.server_uri = *uri;
  co.client_id = ClientID(dev->id, now);
  co.username = dev->id;
  co.password = Password(cfg->GatewaySecret, now);
  co.keep_alive = 60s;
  co.connect_timeout = 10s;
  co.first_retry = o_.retry;
  co.tls = true;
  std::error_code ec;
  auto ca = o_.work_dir / "huawei" / "ca.crt";
  // With the error code overload a failed check does not throw but counts as no file, which leaves
  // tls_files unset.
  if (std::filesystem::is_regular_file(ca, ec)) co.tls_files = common::TlsFiles{ca.string(), "", ""};

  // The device owns the client and the client gets the handlers, so a strong pointer in them would
  // form a cycle that keeps both alive.
  std::weak_ptr<Device> weak = dev;
  common::ClientHandlers h;
  h.connect_failed = [](const std::string& error) {
    Log().WithField("error", error).Warn("device connect huawei iot platform failed");
  };
  h.lost = [](const std::string& cause) { Log().WithField("error", cause).Warn("huawei iot platform connection lost"); };
  h.connected = [this, weak] {
    auto d = weak.lock();
    if (!d || !d->client) return;
    // A clean session: the command subscription is made on every connection.
    d->client->Subscribe(CommandFilter(d->id), 1, [this, weak](const std::string& t, const std::string& p) {
      if (auto dd = weak.lock()) OnCommand(dd, t, p);
    });
    {
      // The flag changes under the mutex that Run waits with; otherwise the wakeup could fall
      // between its test and its sleep and be lost.
      std::lock_guard lk(mu_);
      d->connected_once = true;
    }
    cv_.notify_all();
  };
  auto client = common::MqttClient::Create(std::move(co), std::move(h));
  if (!client) {
    Log().WithError(client.error()).Error("device connect huawei iot platform failed");
    return;
  }
  dev->client = std::move(*client);
  {
    std::lock_guard lk(mu_);
    // The check and the assignment share one lock with Stop: a Stop before it changes the
    // generation, a Stop after it finds the device in device_.
    if (gen != generation_) return;  // stopped while the device was being made
    device_ = dev;
  }
  // Started only now, when the handlers can find dev->client and Stop can find the device.
  dev->client->Start();

  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return dev->connected_once || dev->dropped; });
    if (dev->dropped || device_ != dev) return;
  }
  Log().Warn("device connect huawei iot platform success");
  auto& bus = o_.bus ? *o_.bus : eventbus::SystemBus();
  // Collected locally and subscribed without mu_, because the feed callbacks take that lock
  // through Send and Current.
  std::vector<eventbus::Subscriber> subs;
  subs.push_back(eventbus::SubscribeDeviceState(bus, [this](const eventbus::DeviceStatePtr& s) {
    if (s) sendDeviceState(*s);
  }));
  subs.push_back(eventbus::SubscribeDataChannelState(bus, [this](const eventbus::ChannelStatePtr& s) {
    if (s) sendChannelState(*s);
  }));
  subs.push_back(eventbus::SubscribeCloudRealtimeData(bus, [this](const eventbus::PointDataListPtr& l) {
    if (l) sendDeviceData(*l);
  }));
  bool keep = false;
  {
    std::lock_guard lk(mu_);
    // Stop may have run since the last check and has then already emptied subs_. Adding the feeds
    // now would leave them subscribed without a device, so they are cancelled below instead.
    if (device_ == dev && !dev->dropped) {
      for (auto& s : subs) subs_.push_back(std::move(s));
      keep = true;
    }
  }
  if (!keep) {
    for (auto& s : subs) s.Unsubscribe();
  }
}

// Takes everything out under the lock and does the slow part outside it, since callbacks need mu_
// too. A second call finds nothing to close and only raises the generation.
void Link::Stop() {
  std::vector<eventbus::Subscriber> subs;
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lk(mu_);
    subs.swap(subs_);
    ++generation_;
    dev = std::exchange(device_, nullptr);
    if (dev) dev->dropped = true;
  }
  cv_.notify_all();
  for (auto& s : subs) s.Unsubscribe();
  if (dev && dev->client) {
    recovery::Guard([&] {
      dev->client->Disconnect(1000ms);
      dev->client->Stop();
    });
  }
}

void Link::Restart() {
  Stop();
  // Held over join and replacement so that two callers cannot touch the same thread object. Run
  // does not take this lock, so the join does not block it.
  std::lock_guard lk(restart_mu_);
  if (restart_.joinable()) restart_.join();  // a Run still connecting ended with the Stop above
  restart_ = std::jthread([this] { recovery::Guard([&] { Run(); }); });
}

// ---- feeds ------------------------------------------------------------------------------------

void Link::Send(std::string_view name, std::string content, std::string_view what) {
  auto dev = Current();
  // Messages are not stored while the link is down; this one is dropped with a warning.
  if (!dev || !dev->Connected()) {
    Log().Warn("huawei send {} error: {}", what, "not connected");
    return;
  }
  DeviceMessage m{dev->id, std::string(name), random::UUID(), std::move(content)};
  (void)dev->client->Publish(MessageUpTopic(dev->id), m.Encode(), 1, false);
}

void Link::sendDeviceData(const std::vector<iot::PointData>& points) {
  std::string text;
  try {
    // The batch becomes a single message, so one value that cannot be encoded loses all of it. The
    // catch keeps the exception away from the bus that called the feed.
    text = iot::EncodeList(points);
  } catch (const std::exception& e) {
    Log().Warn("huawei send device data error: {}", e.what());
    return;
  }
  Send(kMessageReal, std::move(text), "device data");
}

void Link::sendDeviceState(const iot::DeviceState& state) {
  std::string text;
  try {
    text = state.Encode();
  } catch (const std::exception& e) {
    Log().Warn("huawei send device state error: {}", e.what());
    return;
  }
  Send(kMessageDevState, std::move(text), "device state");
}

void Link::sendChannelState(const iot::ChannelState& state) {
  std::string text;
  try {
    text = state.Encode();
  } catch (const std::exception& e) {
    Log().Warn("huawei send chan state error: {}", e.what());
    return;
  }
  Send(kMessageChanState, std::move(text), "channel state");
}

// ---- commands ---------------------------------------------------------------------------------

void Link::OnCommand(const std::shared_ptr<Device>& dev, const std::string& topic, const std::string& payload) {
  auto request_id = CommandRequestID(dev->id, topic);
  if (!request_id) return;  // our own responses come back on the same filter
  std::lock_guard lk(cmd_mu_);
  // A command being executed has already left the queue and does not count. With the default
  // limit, 100 can wait and the next is dropped without an answer.
  if (cmd_queue_.size() >= o_.max_queued_commands) {
    Log().Warn("huawei command dropped: {} commands are waiting", cmd_queue_.size());
    return;
  }
  // The job owns copies of the ID and payload, whose originals end with the callback, and holds
  // the device so that its client still exists for the answer.
  cmd_queue_.push_back([this, dev, id = *request_id, payload] { RunCommand(dev, id, payload); });
  cmd_cv_.notify_one();
}

void Link::RunCommand(const std::shared_ptr<Device>& dev, const std::string& request_id, const std::string& payload) {
  {
    std::lock_guard lk(mu_);
    if (dev->dropped) return;  // stopped while the command waited
  }
  auto cmd = Command::Decode(payload);
  if (cmd) {
    Log().Info("huawei command received: {}", cmd->CommandName);
    recovery::Guard([&] { commandHandler(*cmd); });
  } else {
    Log().WithError(cmd.error()).Warn("huawei command dropped");
  }
  // Sent once the handler has returned, and with the same content when the payload could not be
  // decoded. Only a dropped device gets no answer.
  OrderedJson resp = OrderedJson::object();
  resp["result_code"] = 0;
  resp["response_name"] = "COMMAND_RESPONSE";
  resp["paras"] = OrderedJson{{"result", "success"}};
  (void)dev->client->Publish(CommandResponseTopic(dev->id, request_id), resp.dump(), 1, false);
}

namespace {

// The parameters as the record (JSON text decoded into it); none when they do not fit.
template <typename T>
std::optional<T> Convert(const OrderedJson& paras) {
  if (!paras.is_object()) return std::nullopt;
  // The record types decode from text, so the parsed parameters are written out again first.
  auto r = T::Decode(paras.dump());
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool HasString(const OrderedJson& paras, const char* key) {
  auto it = paras.find(key);
  return it != paras.end() && it->is_string();
}

}  // namespace

void Link::commandHandler(const Command& cmd) {
  std::shared_ptr<const Ops> ops;
  {
    std::lock_guard lk(mu_);
    // Only the pointer is copied under the lock; the operation runs without it, as it may take
    // long and Send and Stop need mu_.
    ops = ops_;
  }
  const std::string& name = cmd.CommandName;
  if (name == "SetValue") {
    // The value must already be text: {"value":"5"} goes on, {"value":5} is ignored without a log
    // line.
    if (!cmd.Paras.is_object() || !HasString(cmd.Paras, "value")) return;
    auto req = Convert<iot::SetValueRequest>(cmd.Paras);
    if (!req) return;
    Result<> r = ops->SetValue ? ops->SetValue(req->DeviceID, req->PointID, req->Value) : Fail(common::NotSupported());
    if (!r) Log().Warn("{}", r.error().What());
  } else if (name == "BatchSetValue") {
    auto req = Convert<iot::BatchSetValueRequest>(cmd.Paras);
    if (!req) return;
    Result<> r = ops->BatchSetValue ? ops->BatchSetValue(*req) : Fail(common::NotSupported());
    if (!r) Log().Warn("{}", r.error().What());
  } else if (name == "GatewayDeploy") {
    auto req = Convert<iot::GatewayDeployRequest>(cmd.Paras);
    if (!req) return;
    // The address is used as given, but it must point to the configured platform.
    auto url = common::CheckCommandUrl(o_.config()->IoTServerBaseUrl, req->FileUrl);
    // A refused address never reaches a download. Unlike the commands around it, this one falls
    // back to the built-in download when no function is set.
    Result<> r = !url                       ? Result<>(Fail(url.error()))
                 : ops->DownloadDeployFile ? ops->DownloadDeployFile(*url)
                                            : deploy::DownloadDeployFile(*url);
    if (!r) Log().Warn("{}", r.error().What());
  } else if (name == "DataChannelRestart") {
    auto req = Convert<iot::DataChannelRestartRequest>(cmd.Paras);
    if (!req) return;
    Result<> r = ops->RestartDataChannel ? ops->RestartDataChannel(req->DataChannelID) : Fail(common::NotSupported());
    if (!r) Log().Warn("{}", r.error().What());
  } else if (name == "PTZRequest") {
    if (!Convert<iot::PTZRequest>(cmd.Paras)) return;
    Log().Warn("not supported");
  } else if (name == "UploadRequest") {
    Upload(cmd.Paras);
  }
}

void Link::Upload(const OrderedJson& paras) {
  // Here the parameters are not an object but a bare string, the token that becomes part of the
  // upload address.
  if (!paras.is_string()) {
    Log().Error("can not send upload to iot server: paras is empty");
    return;
  }
  auto cfg = o_.config();
  if (cfg->IoTServerBaseUrl.empty()) return;
  std::string token = paras.get<std::string>();
  std::string target = common::JoinEncoded(cfg->IoTServerBaseUrl + "/api/v1/gateway/upload", {cfg->GatewayID, token});
  auto url = common::CheckCommandUrl(cfg->IoTServerBaseUrl, target);
  if (!url) {
    Log().Error("upload package to iot server error: {}", url.error());
    return;
  }
  std::shared_ptr<const Ops> ops;
  {
    std::lock_guard lk(mu_);
    ops = ops_;
  }
  std::string package;
  auto sink = [&](std::string_view bytes) -> Result<> {
    // Tested before appending, so the buffer never grows past the limit; a package of exactly that
    // size still passes.
    if (package.size() + bytes.size() > deploy::kMaxPackageBytes) {
      return Failf("deploy package larger than {} bytes", deploy::kMaxPackageBytes);
    }
    package.append(bytes);
    return {};
  };
  auto exported = ops->ExportPackage ? ops->ExportPackage(sink) : service::ExportPackage(sink);
  if (!exported) {
    Log().Error("create upload package error:{}", exported.error());
    return;
  }
  http_client::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers = {"Content-Type: application/octet-stream"};
  req.body = std::move(package);
  req.timeout = o_.upload_timeout;
  // Connecting may not outlast the whole request: the default of 3 minutes gives 30 s here, an
  // upload timeout of 10 s gives 10 s.
  req.connect_timeout = std::min<std::chrono::milliseconds>(o_.upload_timeout, 30s);
  req.max_response = 1 << 20;
  // Blocks the command task, so later commands and the answer to this one wait until the upload
  // ends.
  auto r = http_client::Perform(req);
  if (!r) {
    Log().Error("upload package to iot server error: {}", r.error());
    return;
  }
  // Any other status counts as a failure, including other 2xx codes.
  if (r->status != 200) {
    Log().Error("upload package to iot server failure: status code={}, {}", r->status, r->body);
    return;
  }
  Log().Info("upload package to iot server complete: {}", r->body);
}

// ---- the process-wide link --------------------------------------------------------------------

Link& Default() {
  static Link* l = new Link();  // kept for the whole process: tasks may still use it at exit
  return *l;
}

// Whichever of these functions is called first creates the link and starts its command task, even
// if forwarding is disabled.
void Run() { Default().Run(); }
void Stop() { Default().Stop(); }
void Restart() { Default().Restart(); }
bool Connected() { return Default().Connected(); }
void SetOps(Ops ops) { Default().SetOps(std::move(ops)); }

}  // namespace corvane::transpond::huawei
