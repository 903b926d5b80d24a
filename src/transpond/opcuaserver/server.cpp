/*
 * Publishes point values as OPC UA variables and carries client writes back to the points. A
 * Manager holds at most one UaServer, built fresh for each run, and the free functions at the end
 * forward to one process-wide Manager that Configure must create first. Values take two ways out:
 * a live variable reads its point's snapshot when asked, while cloud data from the event bus is
 * stored in the address space and announced as changed. Writes go the other way, through a bounded
 * queue to a single writer thread that passes them on as text. Shutdown runs in a fixed order, so
 * that queued writes are answered before the stack server is stopped.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "log/log.h"
#include "opcua/secure/cert_files.h"
#include "opcua/server/server.h"
#include "transpond/opcuaserver/opcuaserver.h"

namespace corvane::transpond::opcuaserver {

namespace server = corvane::opcua::server;
namespace secure = corvane::opcua::secure;
namespace st = ua::status;
using MSM = ua::MessageSecurityMode;

namespace {

// Kept for the whole process: the process-wide server logs while the process ends.
const log::Log& Log() {
  static const log::Log* l = new log::Log(log::Module("opcua-server"));
  return *l;
}

// 87600 hours, that is ten years of 365 days; used when Start has to create the certificate
// itself.
constexpr auto kServerCertValidity = std::chrono::hours(24 * 3650);

ua::DataValue Stamped(ua::Variant v, uint16_t quality, const std::optional<Time>& source) {
  ua::DataValue d;
  d.value = std::move(v);
  d.status = StatusOfQuality(quality);
  // Without a source time the moment of this call is used, so two reads of such a point carry
  // different source timestamps.
  d.source_timestamp = source ? ua::DateTime::FromSys(source->Sys()) : ua::DateTime::Now();
  return d;
}

// The data type a point's values have in the pipeline.
ua::NodeId DataTypeOf(driver::PointType t) {
  using P = driver::PointType;
  // Dates and times are declared as Int64, like integers. Unsupported, or a number outside the
  // enum, leaves the switch and gets BaseDataType, which admits a value of any type.
  switch (t) {
    case P::Int:
    case P::Date:
    case P::Time:
    case P::DateTime: return ua::NodeId(0, ua::id::Int64);
    case P::Bool: return ua::NodeId(0, ua::id::Boolean);
    case P::Float:
    case P::Double: return ua::NodeId(0, ua::id::Double);
    case P::String: return ua::NodeId(0, ua::id::String);
    case P::Unsupported: break;
  }
  return ua::NodeId(0, ua::id::BaseDataType);
}

ua::NodeId DataTypeOf(const ua::Variant& v) {
  auto t = static_cast<uint32_t>(v.Type());
  // In namespace 0 the built-in types 1 to 21 have data type nodes of the same number, for example
  // 11 for Double, so the number serves as the node id. An empty variant (0) or an array of
  // variants (24) is described by BaseDataType instead.
  if (t >= 1 && t <= 21) return ua::NodeId(0, t);
  return ua::NodeId(0, ua::id::BaseDataType);
}

// Writes reach the router only for node texts that split into the point's own IDs.
bool Routable(std::string_view device_id, std::string_view point_id) {
  // SplitNodeText cuts at the last dot. Device "a" with point "b.c" gives "a.b.c", which would
  // come back as "a.b" and "c", a different point. Dots in the device ID do no harm, and an empty
  // device ID gives a text that does not split at all.
  return !device_id.empty() && point_id.find('.') == std::string_view::npos;
}

// A client write waiting for the writer thread. Whoever takes it off the queue, WriteLoop or Stop,
// has to call done, or the client's request stays unanswered.
struct QueuedWrite {
  ua::NodeId node;
  ua::DataValue value;
  server::WriteCompletion done;
};

}  // namespace

// ---- one running server -----------------------------------------------------------------------

class UaServer : public std::enable_shared_from_this<UaServer> {
 public:
  // The object must be owned by a shared_ptr before Subscribe or Start is called, because both
  // hand out weak_from_this. It serves one run: write_stop_ is not reset after Stop, so a restart
  // needs a new object.
  explicit UaServer(const Sources& s) : src_(s) {}

  void Subscribe() {
    std::weak_ptr<UaServer> weak = weak_from_this();
    auto& bus = src_.bus ? *src_.bus : eventbus::SystemBus();
    sub_ = eventbus::SubscribeCloudRealtimeData(bus, [weak](const eventbus::PointDataListPtr& l) {
      // The lock keeps the server alive for the length of the callback. Values that arrive before
      // Start has finished are dropped by the running_ check in PublishPointData.
      if (auto s = weak.lock(); s && l) s->PublishPointData(*l);
    });
  }

  void Start(const config::OPCUAConfig& cfg);
  void Stop();

  bool Running() const { return running_; }
  uint16_t Port() const {
    auto s = Serv();
    return s ? s->Port() : 0;
  }
  std::vector<ua::EndpointDescription> Endpoints() const {
    auto s = Serv();
    return s ? s->Endpoints() : std::vector<ua::EndpointDescription>{};
  }
  size_t Variables() const { return variables_; }

 private:
  server::ServerOptions Options(const config::OPCUAConfig& cfg, uint16_t port);
  void AddSecurity(server::ServerOptions& o, const config::OPCUAConfig& cfg);
  void AddIdentity(server::ServerOptions& o, const config::OPCUAConfig& cfg);
  void AddLiveVariable(const std::string& device_id, const std::shared_ptr<driver::MeasurePoint>& p);
  // Adds a variable under the root object; false when its node exists already.
  bool AddVariable(const std::string& text, const std::string& device_id, const std::string& point_id, bool writable,
                   ua::NodeId data_type, int32_t rank, server::ValueSource source, ua::DataValue value);
  std::shared_ptr<driver::MeasurePoint> FindPoint(std::string_view device_id, std::string_view point_id) const;
  void PublishPointData(const std::vector<iot::PointData>& list);
  // A variable made from a cloud value; false when its node exists already.
  bool AddEventVariable(const iot::PointData& item, const std::string& text, const ua::DataValue& d);
  void Enqueue(const ua::NodeId& node, const ua::DataValue& value, server::WriteCompletion done);
  void WriteLoop();
  ua::StatusCode Route(const QueuedWrite& w);

  const Sources src_;  // a copy: a bus callback in flight may outlive the manager
  // Set near the end of Start and cleared first in Stop. Bus callbacks test it before they touch
  // space_ and ns_, which are assigned earlier in Start, so the flag also tells them those members
  // are ready.
  std::atomic<bool> running_{false};
  eventbus::Subscriber sub_;
  // Hands out a shared copy, so callers can use the stack server without holding the lock while
  // Stop takes it away.
  std::shared_ptr<server::Server> Serv() const {
    std::lock_guard l(serv_mu_);
    return serv_;
  }

  // Left in place by Stop: a bus callback that has already passed the running_ check may still be
  // writing to it.
  std::shared_ptr<server::MemoryAddressSpace> space_;
  // Calls on the stack server from bus callbacks never overlap its Stop: Stop takes it out first.
  mutable std::mutex serv_mu_;
  std::shared_ptr<server::Server> serv_;
  uint16_t ns_ = 0;
  ua::NodeId root_;
  // Empty when the key pair could not be loaded. Otherwise it supplies the application URI and
  // acts as the issuer that client certificates are checked against.
  secure::Certificate cert_;

  // Atomic because both Start and bus callbacks add variables.
  std::atomic<size_t> variables_{0};

  // Guards writes_ and write_stop_. Completions are called after it is released, so a completion
  // that leads to another Enqueue cannot deadlock.
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  std::deque<QueuedWrite> writes_;
  bool write_stop_ = false;
  std::thread writer_;
};

server::ServerOptions UaServer::Options(const config::OPCUAConfig& cfg, uint16_t port) {
  server::ServerOptions o;
  o.listen_host = src_.listen_host;
  o.port = port;
  std::vector<std::string> hosts = {"0.0.0.0", "localhost"};
  hosts.insert(hosts.end(), src_.hosts.begin(), src_.hosts.end());
  for (const auto& h : hosts) o.endpoint_urls.push_back(fmt::format("opc.tcp://{}:{}", h, port));
  o.application_name = "Corvane";
  o.warn = [](std::string_view w) { Log().Warn("{}", w); };

  // The key pair; without it only the None policy can be offered.
  secure::CertificateFiles files{src_.dir};
  // Gathers the failures of loading and matching into one result. Any of them leaves the options
  // without certificate and key, and the start goes on with what None allows.
  auto pair = [&]() -> Result<std::pair<secure::Certificate, secure::PrivateKey>> {
    auto cert = secure::Certificate::Load(files.Pem());
    if (!cert) return Fail(cert.error());
    auto key = secure::PrivateKey::Load(files.Key());
    if (!key) return Fail(key.error());
    if (!key->Matches(*cert)) return Fail("private key does not match certificate");
    return std::pair{std::move(*cert), std::move(*key)};
  }();
  if (!pair) {
    Log().WithError(pair.error()).Error("opc ua server: failed to load certificate");
  } else if (!pair->second.IsRsa()) {
    Log().Error("opc ua server: invalid private key");
  } else {
    // Copied before the original is moved into the options. AddIdentity captures cert_ below, so
    // this has to happen before that call.
    cert_ = pair->first;
    o.certificate = std::move(pair->first);
    o.key = std::move(pair->second);
  }
  AddSecurity(o, cfg);
  AddIdentity(o, cfg);
  return o;
}

void UaServer::AddSecurity(server::ServerOptions& o, const config::OPCUAConfig& cfg) {
  // Skips a policy and mode pair that is already present, so repeated config entries do not yield
  // duplicate endpoints.
  auto add = [&](const secure::SecurityPolicy* p, MSM m) {
    server::SecurityOption s{p, m};
    for (const auto& e : o.security)
      if (e.policy == s.policy && e.mode == s.mode) return;
    o.security.push_back(s);
  };
  bool configured = cfg.Security && !cfg.Security->empty();
  if (configured) {
    for (const auto& e : *cfg.Security) {
      // None has no signing or encryption to choose, so the entry's Mode list is ignored.
      if (e.Policy == "None") {
        add(&secure::PolicyNone(), MSM::None);
        continue;
      }
      const secure::SecurityPolicy* p = nullptr;
      // Only these five names are looked up; any other text leaves p null and the entry is skipped
      // with an error.
      for (std::string_view known : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
        if (e.Policy == known) p = secure::FindPolicy(known);
      if (!p) {
        Log().Error("opc ua server: unknown policy: {}", e.Policy);
        continue;
      }
      // Each mode becomes its own option: Basic256Sha256 with "S" and "SE" gives two. An entry
      // without modes adds nothing.
      for (const auto& m : e.Mode.value_or(std::vector<std::string>{})) {
        if (m == "S") {
          add(p, MSM::Sign);
        } else if (m == "SE") {
          add(p, MSM::SignAndEncrypt);
        } else {
          Log().Error("opc ua server: unknown security mode: {}", m);
        }
      }
    }
  }
  // Secured endpoints need the key pair; the stack refuses them without it.
  if (o.certificate.Empty()) {
    std::erase_if(o.security, [](const server::SecurityOption& s) {
      if (s.policy->none) return false;
      Log().Error("opc ua server: policy {} needs the server certificate, skipped", s.policy->name);
      return true;
    });
  }
  // Tests the configuration, not the resulting list. If secured policies were configured but all
  // were dropped for lack of a certificate, the list stays empty and Start gives up rather than
  // falling back to None.
  if (!configured) {
    Log().Warn("opc ua server: no security entry is configured, offering security policy None");
    add(&secure::PolicyNone(), MSM::None);
  }
}

void UaServer::AddIdentity(server::ServerOptions& o, const config::OPCUAConfig& cfg) {
  if (cfg.AuthMode == "username" && !cfg.Username.empty() && !cfg.Password.empty()) {
    o.token_types = {ua::UserTokenType::UserName};
    // Name and password are captured by value, since the check runs on later logins when cfg may
    // be gone.
    o.check_user = [user = cfg.Username, password = cfg.Password](std::string_view u, std::string_view p) {
      // Both compared in full, each in constant time.
      bool user_ok = secure::ConstantTimeEquals(u, user);
      bool password_ok = secure::ConstantTimeEquals(p, password);
      return user_ok && password_ok;
    };
  } else if (cfg.AuthMode == "anonymous") {
    o.token_types = {ua::UserTokenType::Anonymous};
  } else {
    // Reached for every other mode, and also for "username" with an empty name or password. A
    // client certificate must be signed by the server's own certificate and be within its validity
    // period; with no server certificate loaded, every client is refused.
    o.token_types = {ua::UserTokenType::Certificate};
    o.check_user_certificate = [issuer = cert_](const secure::Certificate& c) {
      return !issuer.Empty() && c.SignedBy(issuer) && c.ValidAt(std::chrono::system_clock::now());
    };
  }
}

// Brings the server up step by step. A failed step logs and returns with running_ still false, and
// the owner can call Stop on the half-started object.
void UaServer::Start(const config::OPCUAConfig& cfg) {
  secure::CertificateFiles files{src_.dir};
  // An existing certificate is kept. If creation fails the start still continues, and Options then
  // finds no key pair.
  if (!common::PathExists(files.Pem())) {
    if (auto r = GenerateServerCert(2048, kServerCertValidity, src_.dir); !r) Log().Error("problem creating cert: {}", r.error());
  }
  int port = cfg.Port == 0 ? kDefaultPort : cfg.Port;
  // Checked while still an int: 65536 cast to uint16_t would wrap to 0.
  if (port < 0 || port > 65535) {
    Log().Error("Error starting server, exiting: invalid port {}", cfg.Port);
    return;
  }
  if (!src_.io) {
    Log().Error("Error starting server, exiting: no I/O context");
    return;
  }
  auto o = Options(cfg, static_cast<uint16_t>(port));
  if (o.security.empty()) {
    Log().Error("Error starting server, exiting: no security policy can be offered");
    return;
  }

  server::ServerIdentity identity;
  // OPC UA clients compare the server's application URI with the one in its certificate, so the
  // certificate's URI is preferred. The fixed URI covers both a missing certificate and one that
  // carries no URI.
  identity.application_uri = cert_.Empty() ? std::string(kServerUri) : cert_.ApplicationUri();
  if (identity.application_uri.empty()) identity.application_uri = std::string(kServerUri);
  identity.build_info.product_uri = o.product_uri;
  identity.build_info.product_name = "Corvane OPC UA Server";
  identity.build_info.manufacturer_name = "VELMORA";
  identity.build_info.software_version = "0.0.1";
  identity.build_info.build_date = ua::DateTime::Now();
  space_ = std::make_shared<server::MemoryAddressSpace>(identity);
  ns_ = space_->AddNamespace(std::string(kNamespace));
  // Reuses the number of the standard Objects folder but in this server's own namespace, so it is
  // a separate node and the parent of all point variables.
  root_ = ua::NodeId(ns_, ua::id::ObjectsFolder);
  server::ObjectSpec root;
  root.id = root_;
  root.reference = ua::NodeId(0, ua::id::HasComponent);
  root.browse_name = {ns_, std::string(kNamespace)};
  root.display_name = ua::LocalizedText(std::string(kNamespace));
  root.type_definition = ua::NodeId(0, ua::id::FolderType);
  if (auto r = space_->AddObject(root); !r) {
    Log().Error("Error starting server, exiting: {}", r.error());
    return;
  }
  // This object owns the space and the space keeps the router, so a shared pointer in the lambda
  // would form a cycle and neither would be freed.
  std::weak_ptr<UaServer> weak = weak_from_this();
  space_->SetWriteRouter([weak](const ua::NodeId& n, const ua::DataValue& v, server::WriteCompletion done) {
    auto s = weak.lock();
    if (!s) return done(st::BadShutdown);
    s->Enqueue(n, v, std::move(done));
  });

  // The router is installed before this call, so no client write can reach the space without one.
  auto serv = server::Server::Start(*src_.io, std::move(o), space_);
  if (!serv) {
    Log().Error("Error starting server, exiting: {}", serv.error());
    return;
  }
  {
    std::lock_guard l(serv_mu_);
    serv_ = *serv;
  }

  if (src_.RangeCollector) {
    src_.RangeCollector([&](const CollectorPtr& c) {
      if (!c) return;
      auto devices = c->GetDeviceMap();
      if (!devices) return;
      for (const auto& [device_id, device] : *devices) {
        if (!device) continue;
        for (const auto& [point_id, point] : device->PointMap) {
          // Array points get their variable later, from the first cloud value that
          // PublishPointData receives for them.
          if (!point || point->IsArray || point->DevicePoint.AccessMode == "w") continue;
          AddLiveVariable(device_id, point);
        }
      }
    });
  }
  // Must come before the thread starts, because WriteLoop answers BadShutdown to a write it takes
  // while running_ is false.
  running_ = true;
  writer_ = std::thread([this] { WriteLoop(); });
  Log().Info("opc ua server started on port {} with {} variables", Port(), Variables());
}

// Can be called again, or after a failed Start: a missing thread, an empty queue and a null server
// are each passed over.
void UaServer::Stop() {
  running_ = false;
  sub_.Unsubscribe();
  {
    std::lock_guard l(write_mu_);
    write_stop_ = true;
  }
  write_cv_.notify_all();
  // Waits for the write in progress to finish. Afterwards nothing takes from the queue, and
  // write_stop_ keeps Enqueue from adding to it, so the swap below gets all that is left.
  if (writer_.joinable()) writer_.join();
  std::deque<QueuedWrite> left;
  {
    std::lock_guard l(write_mu_);
    left.swap(writes_);
  }
  // Answered before the stack server is stopped, so clients can still be sent a status for their
  // pending writes.
  for (auto& w : left) w.done(st::BadShutdown);
  variables_ = 0;
  std::shared_ptr<server::Server> serv;
  {
    std::lock_guard l(serv_mu_);
    serv.swap(serv_);
  }
  // Called outside serv_mu_, so Port and Endpoints do not have to wait for the stack to shut down.
  if (serv) serv->Stop();
}

bool UaServer::AddVariable(const std::string& text, const std::string& device_id, const std::string& point_id,
                           bool writable, ua::NodeId data_type, int32_t rank, server::ValueSource source,
                           ua::DataValue value) {
  server::VariableSpec v;
  v.id = ua::NodeId::String(ns_, text);
  v.parent = root_;
  v.reference = ua::NodeId(0, ua::id::HasComponent);
  v.browse_name = {ns_, text};
  v.display_name = ua::LocalizedText(text);
  v.data_type = std::move(data_type);
  v.value_rank = rank;
  v.access_level = server::kAccessRead;
  // Write access needs an ID pair that survives the trip through the node text; otherwise the
  // variable is read-only, whatever the point allows.
  if (writable && Routable(device_id, point_id)) v.access_level |= server::kAccessWrite;
  v.source = std::move(source);
  v.value = std::move(value);
  // Fails when the node exists, and the count then stays as it was. Start and the bus callbacks
  // can both try to create the same point.
  if (!space_->AddVariable(std::move(v))) return false;
  ++variables_;
  return true;
}

void UaServer::AddLiveVariable(const std::string& device_id, const std::shared_ptr<driver::MeasurePoint>& p) {
  const std::string point_id = p->DevicePoint.PointID;
  std::string text = NodeText(device_id, point_id);
  // Evaluated when the variable is read, so it shows the point's current state without a push. The
  // captured pointer keeps the point alive even after its device map has dropped it.
  server::ValueSource live = [p]() -> std::optional<ua::DataValue> {
    auto s = p->Snapshot();
    if (s.Value.IsNull()) {
      // A point not read yet has no value to show.
      ua::DataValue d;
      // A nonzero quality explains the missing value and is passed on; quality 0 is reported as
      // still waiting for the first reading.
      d.status = s.Quality ? StatusOfQuality(s.Quality) : ua::StatusCode(st::BadWaitingForInitialData);
      d.server_timestamp = ua::DateTime::Now();
      return d;
    }
    auto v = ToVariant(s.Value);
    if (!v) {
      Log().Error("recover from create node data value {}", v.error());
      return std::nullopt;
    }
    ua::DataValue d = Stamped(std::move(*v), s.Quality, s.LastUpdate);
    d.server_timestamp = ua::DateTime::Now();
    return d;
  };
  (void)AddVariable(text, device_id, point_id, p->DevicePoint.AccessMode != "r", DataTypeOf(p->PointKind()), -1, std::move(live), {});
}

std::shared_ptr<driver::MeasurePoint> UaServer::FindPoint(std::string_view device_id, std::string_view point_id) const {
  std::shared_ptr<driver::MeasurePoint> found;
  if (!src_.RangeCollector) return found;
  src_.RangeCollector([&](const CollectorPtr& c) {
    // The visitor cannot end the iteration, so later collectors are skipped once a point is found:
    // the first match wins. A collector that has the device but not the point does not end the
    // search.
    if (found || !c) return;
    auto devices = c->GetDeviceMap();
    if (!devices) return;
    auto d = devices->find(device_id);
    if (d == devices->end() || !d->second) return;
    found = d->second->PointMap.Find(point_id);
  });
  return found;
}

// Runs in three steps: convert the list, store it or create the missing nodes, then announce the
// changed ids. Exceptions are caught here so they do not escape into the event bus.
void UaServer::PublishPointData(const std::vector<iot::PointData>& list) {
  try {
    if (!running_) return;
    // values and items run in parallel: index i in both means the same point, which is why they
    // are filled together below.
    std::vector<std::pair<ua::NodeId, ua::DataValue>> values;
    std::vector<const iot::PointData*> items;
    values.reserve(list.size());
    items.reserve(list.size());
    for (const auto& item : list) {
      auto v = ToVariant(item.Value);
      // A value with no variant form, such as null or a map, is left out without stopping the rest
      // of the list.
      if (!v) continue;
      ua::DataValue d;
      d.value = std::move(*v);
      d.status = StatusOfQuality(item.Quality);
      d.source_timestamp = ua::DateTime::FromSys(item.Timestamp.Sys());
      values.emplace_back(ua::NodeId::String(ns_, NodeText(item.DeviceID, item.PointID)), std::move(d));
      // Points into the caller's list, which outlives this call.
      items.push_back(&item);
    }
    // Tested again because Stop may have begun during the conversion.
    if (values.empty() || !running_) return;
    // One lock for the whole list; the nodes it does not have yet are created (the space refuses a
    // second variable of one node text, so a concurrent creation falls back to setting the value).
    for (size_t i : space_->SetValues(values)) {
      auto& [id, d] = values[i];
      // AddEventVariable takes d by const reference, so it is still intact for the fallback; only
      // then is it moved.
      if (!AddEventVariable(*items[i], id.text, d)) (void)space_->SetValue(id, std::move(d));
    }
    std::vector<ua::NodeId> changed;
    changed.reserve(values.size());
    // The ids are moved out last, as storing and creating above still need them.
    for (auto& [id, d] : values) changed.push_back(std::move(id));
    std::lock_guard l(serv_mu_);
    if (serv_) serv_->NotifyChanged(std::move(changed));
  } catch (const std::exception& e) {
    Log().Error("opc ua server recovered from publish point data {}", e.what());
  }
}

bool UaServer::AddEventVariable(const iot::PointData& item, const std::string& text, const ua::DataValue& d) {
  // Points of channels started after the server, array points, points outside any device map.
  auto p = FindPoint(item.DeviceID, item.PointID);
  // A point that is not found counts as writable; whether a write succeeds is then decided by
  // SetValue in Route.
  bool writable = !p || p->DevicePoint.AccessMode != "r";
  // Reads d.value unchecked, so the caller must have set it. The declared type of a known scalar
  // point is preferred; arrays and unknown points take the type of this first value.
  ua::NodeId type = p && !p->IsArray ? DataTypeOf(p->PointKind()) : DataTypeOf(*d.value);
  // In OPC UA, rank -1 means a scalar and 1 an array of one dimension.
  int32_t rank = d.value->is_array ? 1 : -1;
  // The null source makes this a stored variable: it shows what SetValues or SetValue last put
  // there, unlike the ones from AddLiveVariable.
  return AddVariable(text, item.DeviceID, item.PointID, writable, std::move(type), rank, nullptr, d);
}

// Does not wait for room. With a limit of 100, a write that finds 100 waiting is refused at once;
// the one the writer is working on no longer counts.
void UaServer::Enqueue(const ua::NodeId& node, const ua::DataValue& value, server::WriteCompletion done) {
  ua::StatusCode refused = st::Good;
  {
    std::lock_guard l(write_mu_);
    if (write_stop_) {
      refused = st::BadShutdown;
    } else if (writes_.size() >= src_.write_queue) {
      refused = st::BadResourceUnavailable;
    } else {
      writes_.push_back({node, value, std::move(done)});
    }
  }
  // done has been moved away only when the write was queued, so it is still valid here.
  if (!refused.IsGood()) return done(refused);
  write_cv_.notify_one();
}

// Handles one write at a time in order of arrival, so two writes to the same point cannot overtake
// each other.
void UaServer::WriteLoop() {
  for (;;) {
    QueuedWrite w;
    {
      std::unique_lock l(write_mu_);
      write_cv_.wait(l, [&] { return write_stop_ || !writes_.empty(); });
      // Checked before the queue: after a stop the remaining writes are not carried out but left
      // for Stop to answer.
      if (write_stop_) return;
      w = std::move(writes_.front());
      writes_.pop_front();
    }
    ua::StatusCode code = st::BadShutdown;
    if (running_) {
      // An exception that leaves a std::thread function ends the process, so it is turned into a
      // status for this one write.
      try {
        code = Route(w);
      } catch (const std::exception& e) {
        Log().Error("opc ua server recovered from update node value panic: {}", e.what());
        code = st::BadInternalError;
      }
    }
    w.done(code);
  }
}

// Turns the value into text, the node text into IDs, and calls SetValue. The returned status is
// what the client sees.
ua::StatusCode UaServer::Route(const QueuedWrite& w) {
  if (!w.value.value) return st::BadTypeMismatch;
  auto text = WriteText(*w.value.value);
  if (!text) {
    Log().WithError(text.error()).Error("error updating point value by opc ua server");
    return st::BadTypeMismatch;
  }
  Log().Info("{} changed to {}", w.node.ToString(), *text);
  auto ids = SplitNodeText(w.node.text);
  if (!ids || !Routable(ids->first, ids->second) || !src_.SetValue) return st::BadNotWritable;
  if (auto r = src_.SetValue(ids->first, ids->second, *text); !r) {
    Log().WithError(r.error()).Error("error updating point value by opc ua server");
    // The status depends on the wording of the error: rewording that message at its source would
    // turn BadNotWritable into BadCommunicationError.
    return r.error().What().starts_with("point is read only") ? st::BadNotWritable : st::BadCommunicationError;
  }
  // Stored only after SetValue succeeded, so a refused write leaves the address space unchanged. A
  // client that sent no source time gets the current one.
  ua::DataValue stored = w.value;
  if (!stored.source_timestamp) stored.source_timestamp = ua::DateTime::Now();
  (void)space_->SetValue(w.node, std::move(stored));
  return st::Good;
}

// ---- the package state ------------------------------------------------------------------------

Manager::Manager(Sources sources) : src_(std::move(sources)) {
  auto& bus = src_.bus ? *src_.bus : eventbus::SystemBus();
  deploy_ = eventbus::SubscribeDeploy(bus, [this] {
    auto cfg = src_.Config();
    if (cfg && cfg->OPCUA && cfg->OPCUA->Enabled) Reset();
  });
}

Manager::~Manager() {
  // Comes before Stop, since a deploy event after it could start a new server on an object being
  // destroyed.
  deploy_.Unsubscribe();
  Stop();
}

void Manager::Run() {
  std::lock_guard l(mu_);
  RunLocked();
}

// The caller holds mu_. A disabled or absent config ends here without creating a server.
void Manager::RunLocked() {
  auto cfg = src_.Config();
  if (!cfg || !cfg->OPCUA || !cfg->OPCUA->Enabled) return;
  // A second Run without Stop would leave the first server holding the port.
  StopLocked();
  current_ = std::make_shared<UaServer>(src_);
  // Subscribed before Start, so there is no gap between the server running and its first bus data.
  current_->Subscribe();
  try {
    current_->Start(*cfg->OPCUA);
  } catch (const std::exception& e) {
    // current_ is kept after an exception, so the next Stop can still release whatever Start had
    // set up.
    Log().Error("run opc ua server panic: {}", e.what());
  }
}

void Manager::Stop() {
  std::lock_guard l(mu_);
  StopLocked();
}

void Manager::StopLocked() {
  if (!current_) return;
  current_->Stop();
  current_.reset();
}

// Stop and Run lock separately, so another Run may slip in between; RunLocked copes by stopping
// that server first.
void Manager::Reset() {
  Stop();
  Run();
}

bool Manager::Running() const {
  std::lock_guard l(mu_);
  return current_ && current_->Running();
}

uint16_t Manager::Port() const {
  std::lock_guard l(mu_);
  return current_ ? current_->Port() : 0;
}

std::vector<ua::EndpointDescription> Manager::Endpoints() const {
  std::lock_guard l(mu_);
  return current_ ? current_->Endpoints() : std::vector<ua::EndpointDescription>{};
}

size_t Manager::Variables() const {
  std::lock_guard l(mu_);
  return current_ ? current_->Variables() : 0;
}

// ---- host addresses ---------------------------------------------------------------------------

std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    Log().Error("获取网卡接口错误: {}", std::strerror(errno));
    return out;
  }
  char buf[INET_ADDRSTRLEN];
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!a->ifa_addr) continue;
    const in_addr* v4 = nullptr;
    // Declared outside the branch because v4 may point to it until inet_ntop below.
    in_addr mapped{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&six)) continue;
      std::memcpy(&mapped, six.s6_addr + 12, 4);
      v4 = &mapped;
    }
    if (v4 && ::inet_ntop(AF_INET, v4, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// ---- the process-wide server ------------------------------------------------------------------

namespace {

std::mutex g_mu;
Manager* g_manager = nullptr;  // never destroyed: stop sequences of the process may still call it

// The lock covers only the read of the pointer. Using it afterwards is fine because the Manager is
// not destroyed, and a slow Run does not hold up other callers here.
Manager* Current() {
  std::lock_guard l(g_mu);
  return g_manager;
}

}  // namespace

void Configure(Sources sources) {
  std::error_code ec;
  std::filesystem::create_directories(sources.dir, ec);
  if (ec) Log().WithError(Error(ec.message())).Error("failed to create ./opcua/server directory");
  if (sources.hosts.empty()) sources.hosts = HostIPv4Addresses();
  std::lock_guard l(g_mu);
  // The first call decides; sources passed by a later call are dropped.
  if (!g_manager) g_manager = new Manager(std::move(sources));
}

void Run() {
  // Does nothing before Configure, as do Stop and Reset below.
  if (auto m = Current()) m->Run();
}

void Stop() {
  if (auto m = Current()) m->Stop();
}

void Reset() {
  if (auto m = Current()) m->Reset();
}

}  // namespace corvane::transpond::opcuaserver
