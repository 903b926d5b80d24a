/*
 * Translates between the points and two families of JSON topics, V1 and V3. OnConnected subscribes
 * the family's topics; OnReal and OnData decode in the receive task and push entries to queue_,
 * and the single task in run applies them to the points. Presence messages skip the queue and mark
 * the devices offline directly. A write publishes a request and blocks in exchange until OnAck, in
 * the receive task, completes the token stored in tokens_ under the same ID. Writes must therefore
 * never run in the receive task.
 */
#include "driver/mqtt/corvane_handler.h"

#include <cstdio>

#include <fmt/format.h>

#include "driver/mqtt/decompress.h"
#include "driver/mqtt/json_member.h"
#include "random/random.h"
#include "util/json.h"

namespace corvane::driver::mqtt {

using namespace std::chrono_literals;

namespace {
// Counted from the end of the publish, which has its own limit. With the client's default of 10 s,
// a write can hold the channel's write lock for about 20 s.
constexpr auto kWriteWait = 10s;

// The gateway ID at the end of a presence topic, or nullopt when the topic has none.
std::optional<std::string> TopicGateway(std::string_view topic) {
  auto slash = topic.rfind('/');
  // "api/v3/event/lwt/gw7" gives "gw7". A topic without a slash, with its only slash in front, or
  // ending in one gives nullopt.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == topic.size()) return std::nullopt;
  return std::string(topic.substr(slash + 1));
}
}  // namespace

// A JSON null gives a default state, and a missing or null member keeps its default. A member of
// the wrong type fails the whole message, so a half-read state is not acted on.
Result<GatewayState> DecodeGatewayState(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  GatewayState s;
  if (j->is_null()) return s;
  if (!j->is_object()) return Fail("json: cannot unmarshal into GatewayState");
  if (auto m = Member(*j, "gatewayID"); m && !m->is_null()) {
    if (!m->is_string()) return Fail("json: cannot unmarshal into field GatewayState.gatewayID of type string");
    s.GatewayID = m->get<std::string>();
  }
  if (auto m = Member(*j, "state"); m && !m->is_null()) {
    // The number must be an integer in the JSON text too: 0 is accepted, 0.0 is an error.
    if (!m->is_number_integer()) return Fail("json: cannot unmarshal into field GatewayState.state of type int");
    s.State = m->get<int64_t>();
  }
  // The timestamp is checked but not kept; a malformed one still rejects the message.
  if (auto m = Member(*j, "timestamp"); m && !m->is_null()) {
    if (!m->is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
    if (auto t = Time::ParseRfc3339(m->get<std::string>()); !t) return Fail(t.error());
  }
  return s;
}

CorvaneHandler::CorvaneHandler(Collector& c, Family f) : conn_(c), family_(f) {}

CorvaneHandler::~CorvaneHandler() { Close(); }

// Without a configured gateway the single-level wildcard takes its place, so the topics of every
// gateway match.
std::string CorvaneHandler::key() const {
  const auto& gw = conn_.Option().GatewayID;
  return gw.empty() ? std::string("+") : gw;
}

Result<> CorvaneHandler::Start() {
  if (task_.joinable()) return {};
  task_ = std::jthread([this] { run(); });
  return {};
}

// Closing the queue is what ends run, so it has to come before the join. The ID check keeps the
// task from joining itself, which would throw.
void CorvaneHandler::Close() {
  queue_.Close();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

// One task applies all posts, so two messages never update points at the same time. An empty Pop
// ends the loop.
void CorvaneHandler::run() {
  while (auto e = queue_.Pop()) {
    if (!e->devices.empty()) applyDevices(e->devices);
    if (!e->points.empty()) applyPoints(e->points);
  }
}

void CorvaneHandler::OnConnected() {
  // The handlers hold the handler weakly: the router outlives a run's handler.
  std::weak_ptr<CorvaneHandler> weak = weak_from_this();
  // Binds a member function to a weak pointer. The lock both tests that the handler still exists
  // and keeps it alive for the length of the call.
  auto route = [weak](void (CorvaneHandler::*f)(const std::string&, const std::string&)) {
    return [weak, f](const std::string& topic, const std::string& payload) {
      if (auto h = weak.lock()) ((*h).*f)(topic, payload);
    };
  };
  // Unpacks the payload and passes the text to OnReal, so compressed and plain messages share one
  // decoding path. kMaxInflated is handed over as the limit, since a small payload can expand
  // enormously.
  auto inflated = [weak](Result<std::string> (*inflate)(std::string_view, size_t)) {
    return [weak, inflate](const std::string& topic, const std::string& payload) {
      auto h = weak.lock();
      if (!h) return;
      auto text = inflate(payload, kMaxInflated);
      if (!text) return;  // like an undecodable real-time message: dropped
      h->OnReal(topic, *text);
    };
  };
  // With gateway "gw7" the first topic becomes "api/v3/event/real/gw7". The subscriptions run one
  // after another, each waiting for its answer; a refused one is logged by the collector and does
  // not stop the rest.
  const std::string k = key();
  if (family_ == Family::V3) {
    conn_.Subscribe("api/v3/event/real/" + k, 1, route(&CorvaneHandler::OnReal));
    conn_.Subscribe("api/v3/event/real_gz/" + k, 1, inflated(&Gunzip));
    conn_.Subscribe("api/v3/event/real_snappy/" + k, 1, inflated(&SnappyUnframe));
    conn_.Subscribe("api/v3/event/data/" + k, 1, route(&CorvaneHandler::OnData));
    // The two presence topics use "+" even when a gateway is set, so OnLwt and OnGatewayState have
    // to filter by gateway themselves.
    conn_.Subscribe("api/v3/event/lwt/+", 1, route(&CorvaneHandler::OnLwt));
    conn_.Subscribe("api/v3/event/gw_state/+", 1, route(&CorvaneHandler::OnGatewayState));
    // Device state messages are subscribed but discarded by an empty function.
    conn_.Subscribe("api/v3/event/dev_state/" + k + "/+", 1, [](const std::string&, const std::string&) {});
    conn_.Subscribe("api/v3/service/ack/" + k, 1, route(&CorvaneHandler::OnAck));
  } else {
    conn_.Subscribe("api/v1/data/" + k, 1, route(&CorvaneHandler::OnData));
    conn_.Subscribe("api/v1/real/" + k, 1, route(&CorvaneHandler::OnReal));
    conn_.Subscribe("api/v1/dev_state/" + k, 1, [](const std::string&, const std::string&) {});
    conn_.Subscribe("api/v1/ack/" + k, 1, route(&CorvaneHandler::OnAck));
  }
}

// Runs in the receive task, so it decodes and queues without touching a point's lock. Undecodable
// or empty lists are dropped silently, while OnData logs a decoding error.
void CorvaneHandler::OnReal(const std::string& topic, const std::string& payload) {
  conn_.MessageDump(topic, payload);
  auto list = iot::DecodeList<iot::PointData>(payload);
  if (!list || list->empty()) return;
  queue_.Push(Entry{std::move(*list), {}});
}

void CorvaneHandler::OnData(const std::string& topic, const std::string& payload) {
  conn_.MessageDump(topic, payload);
  auto list = iot::DecodeList<iot::DeviceData>(payload);
  if (!list) {
    PackageLog().WithError(list.error()).Error("json unmarshal point data error");
    return;
  }
  if (list->empty()) return;
  // The first member of Entry holds points and the second devices; each message fills just one of
  // them.
  queue_.Push(Entry{{}, std::move(*list)});
}

// A presence message counts only for the gateway the channel reads (any, when none is set), so
// one gateway going away never marks another gateway's values offline.
void CorvaneHandler::OnLwt(const std::string& topic, const std::string& payload) {
  try {
    PackageLog().Debug("lwt message: topic={} payload={}", topic, payload);
    // The match is exact: other text, including different case or a trailing newline, is ignored.
    if (payload != "offline") return;
    auto gw = TopicGateway(topic);
    const auto& mine = conn_.Option().GatewayID;
    if (!mine.empty() && (!gw || *gw != mine)) return;
    conn_.DeviceOffline();
  } catch (const std::exception& e) {
    PackageLog().Error("handle mqtt msg({}) panic: {}", topic, e.what());
  }
}

void CorvaneHandler::OnGatewayState(const std::string& topic, const std::string& payload) {
  try {
    auto gw = TopicGateway(topic);
    // Unlike OnLwt, this needs a gateway in the topic even when the channel reads any gateway. The
    // topic decides whose state it is; the ID inside the payload is not compared.
    if (!gw) {
      PackageLog().Warn("invalid topic, gatewayID not found: {}", topic);
      return;
    }
    PackageLog().Info("gateway status change: {} {}", *gw, payload);
    const auto& mine = conn_.Option().GatewayID;
    if (!mine.empty() && *gw != mine) return;
    auto s = DecodeGatewayState(payload);
    // State 0 means offline. Other states change nothing here: the points recover when new values
    // arrive.
    if (!s || s->State != 0) return;
    conn_.DeviceOffline();
  } catch (const std::exception& e) {
    PackageLog().Error("handle mqtt msg({}) panic: {}", topic, e.what());
  }
}

void CorvaneHandler::OnAck(const std::string& topic, const std::string& payload) {
  try {
    if (family_ == Family::V3) {
      PackageLog().Debug("ack message: topic={} payload={}", topic, payload);
    } else {
      conn_.MessageDump(topic, payload);
    }
    auto r = iot::RPCResponse::Decode(payload);
    if (!r) {
      PackageLog().WithError(r.error()).Error("rpc handler error");
      return;
    }
    std::string id = r->ID;
    // V1 replies may carry the ID under either name, so the message ID is used when the first is
    // empty.
    if (family_ == Family::V1 && id.empty()) id = r->MessageID;
    if (family_ == Family::V1 && id.empty()) {
      conn_.Logger().Info("ack message id is empty");
      return;
    }
    std::shared_ptr<Token> tok;
    {
      std::lock_guard lk(tokens_mu_);
      // The token is copied out and completed after the lock is released. The shared pointer keeps
      // it valid even if the waiting write times out and removes its entry at the same moment.
      if (auto it = tokens_.find(id); it != tokens_.end()) tok = it->second;
    }
    // This happens when a reply comes after its write has given up, or when a wildcard
    // subscription delivers a reply to someone else's request.
    if (!tok) {
      std::printf("message not found: %s\n", id.c_str());
      std::fflush(stdout);
      return;
    }
    tok->Complete(std::move(*r));
  } catch (const std::exception& e) {
    if (family_ == Family::V3) {
      PackageLog().Error("handle mqtt msg({}) panic: {}", topic, e.what());
    } else {
      PackageLog().Error("handle rpc msg panic: {}", e.what());
    }
  }
}

// Stores all known fields of a device first and calls HandleData once afterwards, so the message
// is handled as a whole with its own timestamp. Unknown devices and points are skipped, and a
// value that fails to update does not stop the others.
void CorvaneHandler::applyDevices(std::vector<iot::DeviceData>& list) {
  for (auto& d : list) {
    Time now = Time::Now();
    d.PrepareTimestamp(now);
    auto dev = conn_.GetDevice(d.DeviceID);
    if (!dev) continue;
    for (const auto& [point_id, v] : d.Fields) {
      auto p = dev->PointMap.Find(point_id);
      if (!p) continue;
      // Held for one update only, so this task holds no point lock when HandleData runs.
      std::lock_guard lk(*p);
      (void)p->UpdateValue(v);
    }
    dev->PointMap.HandleData(*dev, d.Timestamp, conn_.Logger());
  }
}

// The list may mix devices, so HandleData runs once for the whole collector after the last update,
// not per device.
void CorvaneHandler::applyPoints(const std::vector<iot::PointData>& list) {
  for (const auto& pd : list) {
    auto p = conn_.GetPoint(pd.DeviceID, pd.PointID);
    if (!p) continue;
    std::lock_guard lk(*p);
    (void)p->UpdateValue(pd.Value);
  }
  conn_.HandleData();
}

// Sends one request and waits for the reply with the same ID. Failures come back as a response
// too, with kCodePublish or kCodeTimeout, so callers have one form of result to check. The ID must
// be unique among waiting writes: a second one with the same ID replaces the token, and the first
// then times out.
iot::RPCResponse CorvaneHandler::exchange(const std::string& topic, int qos, const std::string& payload,
                                          const std::string& id, std::chrono::seconds wait) {
  iot::RPCResponse timeout;
  timeout.ErrCode = kCodeTimeout;
  timeout.ErrMsg = "timeout";
  auto tok = std::make_shared<Token>(timeout);
  {
    std::lock_guard lk(tokens_mu_);
    // Registered before publishing, because the reply can arrive while Publish still waits for the
    // broker's acknowledgement.
    tokens_[id] = tok;
  }
  // Removes the entry on every way out. Comparing the token protects a later exchange that reused
  // the ID: its entry is left in place.
  struct Remove {
    CorvaneHandler* h;
    const std::string& id;
    std::shared_ptr<Token> tok;
    ~Remove() {
      std::lock_guard lk(h->tokens_mu_);
      if (auto it = h->tokens_.find(id); it != h->tokens_.end() && it->second == tok) h->tokens_.erase(it);
    }
  } remove{this, id, tok};
  if (auto r = conn_.Publish(topic, qos, false, payload); !r) {
    iot::RPCResponse e;
    e.ErrCode = kCodePublish;
    e.ErrMsg = r.error().What();
    return e;
  }
  if (family_ == Family::V3) {
    PackageLog().Debug("send rpc message:{}", id);
  } else {
    conn_.Logger().Info("send rpc message:{}", payload);
  }
  return tok->WaitTimeout(wait);
}

namespace {
Result<> AsResult(const iot::RPCResponse& r) {
  // Codes above 0 are errors; 0 and negative codes count as success.
  if (r.ErrCode > 0) return Fail(r.AsError());
  return {};
}

// The v1 forwarding reads a command's ID from "messageID": v1 requests carry it under both names.
template <class T>
std::string WithMessageID(const T& req) {
  OrderedJson j = iot::ToJson(req);
  j["messageID"] = req.ID;
  return Dump(j);
}
}  // namespace

// Success means that the gateway's reply reported no error, not just that the broker took the
// message. The point's stored value is not changed here.
Result<> CorvaneHandler::SetValue(MeasurePoint& point, const std::string& value) {
  iot::SetValueRequest req;
  req.ID = random::UUID();
  req.GatewayID = conn_.Option().GatewayID;
  req.DeviceID = point.DevicePoint.DeviceID;
  req.PointID = point.DevicePoint.PointID;
  req.Value = value;
  std::string payload, topic;
  try {
    if (family_ == Family::V3) {
      payload = req.Encode();
      topic = fmt::format("api/v3/{}/{}", "service/set_value", req.GatewayID);
    } else {
      payload = WithMessageID(req);
      topic = fmt::format("api/v1/{}/{}", "set", req.GatewayID);
    }
  } catch (const std::exception& e) {
    // Encoding can throw, for instance on text that is not valid UTF-8; nothing has been sent or
    // registered by then.
    return Failf("{}", e.what());
  }
  return AsResult(exchange(topic, 1, payload, req.ID, kWriteWait));
}

Result<> CorvaneHandler::BatchSetValue(const iot::BatchSetValueRequest& in) {
  // Copied because V3 overwrites the gateway ID with the channel's own. V1 keeps the one in the
  // request, both in the payload and in the topic.
  iot::BatchSetValueRequest req = in;
  std::string payload, topic;
  int qos = 1;
  try {
    if (family_ == Family::V3) {
      req.GatewayID = conn_.Option().GatewayID;
      payload = req.Encode();
      topic = fmt::format("api/v3/{}/{}", "service/batch_set_value", req.GatewayID);
      // V3 batches go out with QoS 2, so the broker receives them exactly once; V1 batches and
      // single writes use QoS 1, where a repeat is possible.
      qos = 2;
    } else {
      payload = WithMessageID(req);
      topic = fmt::format("api/v1/{}/{}", "batch_set", req.GatewayID);
    }
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  // The reply is matched by the caller's request ID. Collector::BatchSetValue creates a new one
  // per device, so each wait has its own token.
  return AsResult(exchange(topic, qos, payload, req.ID, kWriteWait));
}

}  // namespace corvane::driver::mqtt
