/*
 * Connects the gateway to platform commands: each new connection gets its topic subscriptions, a
 * register message if a project is set, and a time request. GatewayServices fills the operation
 * table once and shares it, read-only, with the three handlers. Deploy and upload commands are
 * moved to forwarder tasks, which report through the forwarder's current connector, while monitor
 * requests are answered inside the message handler. Time requests form chains kept in a queue that
 * one timer thread serves; that queue, the last request and the estimate are shared under one
 * mutex. Subscriptions come before the time request, so its response has a handler.
 */
#include "transpond/transpond_v3/services.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "deploy/deploy.h"
#include "log/log.h"
#include "net/http_client/http_client.h"
#include "perf/perf.h"
#include "random/random.h"
#include "recovery/recovery.h"
#include "service/deploy_package.h"
#include "service/info.h"
#include "transpond/common/command_url.h"

namespace corvane::transpond::transpond_v3 {

namespace http_client = ::corvane::net::http_client;
using namespace std::chrono_literals;

namespace {

const log::Log& Log() {
  // Allocated once and never deleted, so logging still works while static objects are being
  // destroyed.
  static const log::Log* l = new log::Log(log::Module("trans-mqtt"));
  return *l;
}

// Minimum gap between two "time local:" lines; see handleServerResponse.
constexpr auto kAcceptedFresh = std::chrono::hours(6);

// Fills only the members left empty, so a caller can replace one operation and keep the rest. The
// result is const and shared because forwarder tasks and the timer thread read it without a lock.
std::shared_ptr<const GatewayOps> WithDefaults(GatewayOps o) {
  if (!o.DownloadDeployFile) o.DownloadDeployFile = [](const std::string& url) { return deploy::DownloadDeployFile(url); };
  if (!o.ExportPackage) o.ExportPackage = [](const PackageSink& sink) { return service::ExportPackage(sink); };
  if (!o.GetInfo) o.GetInfo = [] { return service::GetInfo(); };
  if (!o.HostMetrics) o.HostMetrics = HostMetricSeries;
  if (!o.Print) {
    o.Print = [](const std::string& line) {
      // The newline is joined first so that the line goes out in a single call, and the flush
      // makes it appear at once even when output is piped.
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    };
  }
  if (!o.Now) o.Now = [] { return Time::Now(); };
  return std::make_shared<const GatewayOps>(std::move(o));
}

// Binds a handler method to the connector (held weakly: a message after Stop does nothing).
template <typename H>
common::MessageHandler Bind(Connector& conn, H* self,
                            void (H::*fn)(Connector&, const std::string&, const std::string&)) {
  // The connector is weak but self is a raw pointer, so the handler object must outlive every
  // message delivered through this callback.
  std::weak_ptr<Connector> weak = conn.weak_from_this();
  return [weak, self, fn](const std::string& t, const std::string& p) {
    if (auto c = weak.lock()) (self->*fn)(*c, t, p);
  };
}

std::string ZoneName() {
  // With TZ set to "Europe/Berlin" the printed line is "time local: Europe/Berlin"; an unset or
  // empty TZ gives "Local".
  const char* tz = std::getenv("TZ");
  return tz && *tz ? std::string(tz) : std::string("Local");
}

}  // namespace

Result<WebResponse> WebResponse::Decode(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("web response is not an object");
  WebResponse w;
  // An absent or null member leaves the field empty, while any other non-string fails the whole
  // decode: {"code": 5} is an error, {"code": null} is not.
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("web response: {:?} is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text("code", w.Code); !r) return Fail(r.error());
  if (auto r = text("msg", w.Msg); !r) return Fail(r.error());
  return w;
}

ValueMap HostMetricSeries() {
  auto& m = perf::Host();
  // A series without samples becomes an empty list, so its key is still present in the reply.
  auto items = [](const std::vector<perf::DataItem>& v) {
    ValueList l;
    l.reserve(v.size());
    for (const auto& d : v) l.emplace_back(ValueMap{{"time", Value(d.Time)}, {"value", Value(d.Value)}});
    return Value(std::move(l));
  };
  auto disks = [](const std::vector<perf::DiskItem>& v) {
    ValueList l;
    l.reserve(v.size());
    for (const auto& d : v) {
      l.emplace_back(ValueMap{{"time", Value(d.Time)}, {"write", Value(d.Write)}, {"read", Value(d.Read)}});
    }
    return Value(std::move(l));
  };
  ValueList net;
  for (const auto& n : m.Net()) {
    net.emplace_back(ValueMap{{"time", Value(n.Time)}, {"send", Value(n.Send)}, {"recv", Value(n.Recv)}});
  }
  return ValueMap{{"cpuPerf", items(m.Cpu())},
                  {"memPerf", items(m.Mem())},
                  {"netPerf", Value(std::move(net))},
                  {"diskIoBytesPerf", disks(m.DiskBytes())},
                  {"diskIoCountPerf", disks(m.DiskCount())}};
}

// ---- DeployHandler ----------------------------------------------------------------------------

void DeployHandler::onConnected(Connector& conn) {
  const std::string& gw = conn.GatewayID();
  conn.Subscribe(topic::Deploy(gw), 0, Bind(conn, this, &DeployHandler::deployHandler));
  conn.Subscribe(topic::UploadRequest(gw), 0, Bind(conn, this, &DeployHandler::handleFetchRequest));
  conn.Subscribe(topic::UploadRequestV4(gw), 0, Bind(conn, this, &DeployHandler::handleFetchRequestV4));
  auto cfg = conn.Owner().Config();
  // Registration needs a project ID; without one the subscriptions above still stand and commands
  // are served.
  if (cfg->ProjectID.empty()) return;
  auto info = GatewayRegisterInfo::FromConfig(*cfg);
  if (auto r = conn.Publish(topic::Register(gw), info.Encode(), 0, false); !r) {
    Log().Error("mqtt publish error: {}", r.error());
  }
}

void DeployHandler::deployHandler(Connector& conn, const std::string& t, const std::string& payload) {
  Log().Info("mqtt received iot config:{}", t);
  Forwarder& owner = conn.Owner();
  // The task takes its own reference to the operations and does not capture this. The forwarder is
  // captured by reference, so it has to outlive its tasks.
  auto ops = ops_;
  owner.Go([&owner, ops, payload] {
    // Asked for inside the task rather than taken from conn, because the link may have been
    // replaced by the time the task runs. It may be null, in which case no answer is sent.
    auto reply_to = owner.Current();
    iot::RPCResponse resp;
    // The command's own text serves as the ID, which lets the receiver match the answer to the
    // command.
    resp.ID = payload;
    recovery::Guard([&] {
      std::string base = owner.Config()->IoTServerBaseUrl;
      // The payload is appended as it stands; the result must stay on the platform.
      Result<> r = [&]() -> Result<> {
        // Checked after joining, because text appended to a base without a trailing slash can
        // still alter the host or port.
        auto url = common::CheckCommandUrl(base, base + payload);
        if (!url) return Fail(url.error());
        return ops->DownloadDeployFile(*url);
      }();
      if (!r) {
        resp.ErrCode = 500;
        resp.ErrMsg = r.error().What();
        Log().WithError(r.error()).Warn("解压配置数据出错");
      }
    });
    if (reply_to) reply_to->PublishRPCResponse(resp);
  });
}

void DeployHandler::handleFetchRequest(Connector& conn, const std::string&, const std::string& payload) {
  auto cfg = conn.Owner().Config();
  // Both settings are tested before a task exists, so a request refused here is logged but gets no
  // answer on the ack topic.
  if (cfg->IoTServerBaseUrl.empty()) {
    Log().Warn("can not upload package: iot_server_base_url not set");
    return;
  }
  if (cfg->GatewayID.empty()) {
    Log().Warn("can not upload package: gatewayID not set");
    return;
  }
  Log().Warn("package upload requested");
  // The token serves twice: percent-encoded as the last part of the target, and unchanged as the
  // ID of the answer.
  std::string target = common::JoinEncoded(cfg->IoTServerBaseUrl + "/iot/api/v1/gateway/upload", {cfg->GatewayID, payload});
  Upload(conn, payload, std::move(target), false);
}

// Here the payload is already a path and is appended without encoding. The gateway ID is still
// required although the target does not contain it.
void DeployHandler::handleFetchRequestV4(Connector& conn, const std::string&, const std::string& payload) {
  auto cfg = conn.Owner().Config();
  if (cfg->IoTServerBaseUrl.empty()) {
    Log().Warn("can not upload package: iot_server_base_url not set");
    return;
  }
  if (cfg->GatewayID.empty()) {
    Log().Warn("can not upload package: gatewayID not set");
    return;
  }
  Log().Warn("upload package, url:{}", payload);
  Upload(conn, payload, cfg->IoTServerBaseUrl + payload, true);
}

void DeployHandler::Upload(Connector& conn, std::string id, std::string target, bool show_target) {
  Forwarder& owner = conn.Owner();
  auto ops = ops_;
  // Runs in order: check the target, export the package into memory, post it, judge the reply.
  // Each failing step fills resp and returns from the guarded lambda only, so the answer after it
  // is still sent.
  owner.Go([&owner, ops, show_target, id = std::move(id), target = std::move(target)] {
    auto reply_to = owner.Current();
    iot::RPCResponse resp;
    resp.ID = id;
    auto fail = [&](std::string msg) {
      resp.ErrCode = 500;
      resp.ErrMsg = std::move(msg);
    };
    recovery::Guard([&] {
      auto url = common::CheckCommandUrl(owner.Config()->IoTServerBaseUrl, target);
      if (!url) {
        Log().Error("upload package to iot server error: {}", url.error());
        fail(fmt::format("upload package to iot server error: {}", url.error().What()));
        return;
      }
      // The v3 target carries the upload token: it is not logged.
      if (show_target) Log().Info("upload package to iot server: {}", http_client::Redact(*url));
      else Log().Info("upload package to iot server start");
      std::string package;
      auto exported = ops->ExportPackage([&](std::string_view bytes) -> Result<> {
        // Tested before appending, so the buffer never exceeds the cap. With a cap of 100 and 60
        // bytes held, a piece of 40 is taken and one of 41 stops the export.
        if (package.size() + bytes.size() > deploy::kMaxPackageBytes) {
          return Failf("deploy package larger than {} bytes", deploy::kMaxPackageBytes);
        }
        package.append(bytes);
        return {};
      });
      if (!exported) {
        Log().Error("create upload package error:{}", exported.error());
        fail(fmt::format("create upload package error:{}", exported.error().What()));
        return;
      }
      http_client::Request req;
      req.method = "POST";
      req.url = *url;
      req.headers = {"Content-Type: application/octet-stream"};
      req.body = std::move(package);
      req.timeout = ops->upload_timeout;
      // Connecting gets at most 30 seconds of the total: the default of 3 minutes gives 30 s, an
      // upload timeout of 10 s gives 10 s.
      req.connect_timeout = std::min<std::chrono::milliseconds>(ops->upload_timeout, 30s);
      req.max_response = ops->max_upload_reply;
      auto r = http_client::Perform(req);
      if (!r) {
        Log().Error("upload package to iot server error: {}", r.error());
        fail(fmt::format("upload package to iot server error: {}", r.error().What()));
        return;
      }
      if (r->status == 200) {
        Log().Info("upload package to iot server complete: {}", r->body);
        // Status 200 alone does not settle it: a non-empty code turns the answer into an error
        // carrying the platform's message. {"code":"E1","msg":"full"} is answered with 500 and
        // "full". A body that does not decode leaves the answer unchanged.
        if (auto w = WebResponse::Decode(r->body); w && !w->Code.empty()) fail(w->Msg);
        return;
      }
      Log().Error("upload package to iot server failure: status code={}, {}", r->status, r->body);
      fail(fmt::format("upload package to iot server failure, http status code={}", r->status));
    });
    if (reply_to) reply_to->PublishRPCResponse(resp);
  });
}

// ---- MonitorHandler ---------------------------------------------------------------------------

void MonitorHandler::onConnected(Connector& conn) {
  conn.Subscribe(topic::MonitorRequest(conn.GatewayID()), 0, Bind(conn, this, &MonitorHandler::handleMonitorRequest));
}

void MonitorHandler::handleMonitorRequest(Connector& conn, const std::string&, const std::string& payload) {
  Log().Info("handleMonitorRequest");
  auto req = DecodeMonitorRequest(payload);
  // A request that cannot be decoded has no usable ID to answer with, so it is dropped.
  if (!req) return;
  iot::MonitorInfoResponse resp;
  resp.ID = req->ID;
  resp.Info = ops_->GetInfo();
  // Metrics are merged second, so a series replaces any gateway information stored under the same
  // key.
  for (auto& [k, v] : ops_->HostMetrics()) resp.Info[k] = std::move(v);
  std::string text;
  // Encoding may throw; the request then goes unanswered instead of the exception reaching the
  // message callback.
  try {
    text = resp.Encode();
  } catch (const std::exception&) {
    return;
  }
  Log().Info("publish monitorRequest");
  if (auto r = conn.Publish(topic::MonitorResponse(conn.GatewayID()), text, 1, false); !r) {
    Log().Error("mqtt publish error: {}", r.error());
  }
}

// ---- NTPHandler -------------------------------------------------------------------------------

NTPHandler::NTPHandler(std::shared_ptr<const GatewayOps> ops)
    : ops_(std::move(ops)), timers_([this](std::stop_token st) { Timers(st); }) {}

NTPHandler::~NTPHandler() {
  // The stop request ends both waits in Timers. The thread is joined by its own destructor, which
  // runs first because timers_ is declared last, so the mutex, queue and operations are still
  // alive until it has ended.
  timers_.request_stop();
  cv_.notify_all();
}

void NTPHandler::onConnected(Connector& conn) {
  std::weak_ptr<Connector> weak = conn.weak_from_this();
  conn.Subscribe(topic::NtpResponse(conn.GatewayID()), 0, [this, weak](const std::string& t, const std::string& p) {
    // The connector is needed only as a sign of life: once it is gone, a late response is ignored.
    if (weak.lock()) handleServerResponse(t, p);
  });
  publishNTP(conn);
}

void NTPHandler::publishNTP(Connector& conn) {
  iot::NTPMessage m;
  m.ID = random::UUID();
  m.DeviceSendTime = ops_->Now().UnixMilli();
  std::string text;
  try {
    text = m.Encode();
  } catch (const std::exception&) {
    // An empty text marks a failed encoding: nothing is sent and request_ keeps its earlier value,
    // but the next attempt is still armed below.
    text.clear();
  }
  if (!text.empty()) {
    {
      // Stored before publishing, since the response may arrive on another thread before Publish
      // returns. The lock is released first so it is not held during the send.
      std::lock_guard lk(mu_);
      request_ = m;
    }
    if (auto r = conn.Publish(topic::NtpRequest(conn.GatewayID()), text, 0, false); !r) {
      Log().Error("mqtt publish error: {}", r.error());
    }
  }
  {
    std::lock_guard lk(mu_);
    // Armed whether or not the publish succeeded, so one failed send does not end the chain. The
    // steady clock keeps the interval unaffected by changes to the system time.
    due_.emplace(std::chrono::steady_clock::now() + ops_->ntp_interval, conn.weak_from_this());
  }
  // Wakes the timer thread, which may be waiting on an empty queue or for a later entry.
  cv_.notify_all();
}

void NTPHandler::Timers(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lk, st, [&] { return !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      // Returns early if an entry due before next is added, and the loop then reads the new front.
      // Otherwise it sleeps until next or a stop request.
      cv_.wait_until(lk, st, next, [&] { return due_.empty() || due_.begin()->first < next; });
      continue;
    }
    auto conn = due_.begin()->second.lock();
    // Removed before publishing because publishNTP adds the chain's next entry; each chain thus
    // has at most one entry queued.
    due_.erase(due_.begin());
    // A chain ends when its connector is gone or not connected when the timer fires.
    if (!conn || !conn->Connected()) continue;
    // publishNTP locks mu_ itself, so holding it here would deadlock.
    lk.unlock();
    recovery::Guard([&] { publishNTP(*conn); });
    lk.lock();
  }
}

void NTPHandler::handleServerResponse(const std::string&, const std::string& payload) {
  std::optional<iot::NTPMessage> sent;
  {
    std::lock_guard lk(mu_);
    sent = request_;
  }
  if (!sent) return;
  // Taken before decoding so that parsing time does not count as network delay.
  Time received = ops_->Now();
  auto m = DecodeNtp(payload);
  if (!m) return;
  // Both fields must match the latest request, so an answer to an earlier one is dropped, as is
  // one with a zero timestamp below.
  if (m->ID != sent->ID || m->DeviceSendTime != sent->DeviceSendTime) return;
  if (m->DeviceSendTime == 0 || m->ServerSendTime == 0 || m->ServerRecvTime == 0) return;
  bool print = false;
  {
    std::lock_guard lk(mu_);
    // Server time at the moment of receipt, assuming equal delay both ways. Sent at 1000, server
    // receives at 5010 and sends at 5020, received at 1030: (5010 + 5020 + 1030 - 1000) / 2 =
    // 5030.
    estimate_ = (m->ServerRecvTime + m->ServerSendTime + received.UnixMilli() - m->DeviceSendTime) / 2;
    // The estimate follows every valid response, but last_accepted_ moves only when a line is
    // printed. After one at 0 h, a response at 5 h prints nothing and one at 7 h prints again.
    if (last_accepted_.IsZero() || received.Sub(last_accepted_) > kAcceptedFresh) {
      last_accepted_ = received;
      print = true;
    }
  }
  // Printed after the lock is released, so slow output cannot hold up the timer thread.
  if (print) ops_->Print("time local: " + ZoneName());
}

std::optional<iot::NTPMessage> NTPHandler::LastRequest() const {
  std::lock_guard lk(mu_);
  return request_;
}

Time NTPHandler::LastAccepted() const {
  std::lock_guard lk(mu_);
  return last_accepted_;
}

int64_t NTPHandler::ServerTimeEstimate() const {
  std::lock_guard lk(mu_);
  return estimate_;
}

// ---- GatewayServices --------------------------------------------------------------------------

GatewayServices::GatewayServices(GatewayOps ops)
    : ops_(WithDefaults(std::move(ops))), deploy_(ops_), monitor_(ops_), ntp_(ops_) {}

void GatewayServices::OnConnected(Connector& conn) {
  deploy_.onConnected(conn);
  monitor_.onConnected(conn);
  ntp_.onConnected(conn);
}

}  // namespace corvane::transpond::transpond_v3
