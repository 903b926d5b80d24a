/*
 * Exchanges JSON messages with devices over "/sys/" and "/ext/session/" topics. Subscription
 * callbacks parse a message, queue its values and, where called for, publish a reply; one worker
 * thread empties the queue and updates the points. Writes go the other way: they publish a set
 * command and block until the reply callback completes the token stored under the command's id, or
 * the wait ends. The object must be owned by a shared pointer before OnConnected runs, and Start
 * must run for queued values to reach their points.
 */
#include "driver/mqtt/alink_handler.h"

#include <fmt/format.h>

#include "driver/mqtt/json_member.h"
#include "random/random.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::driver::mqtt {

using namespace std::chrono_literals;

namespace {

// Longest wait for a set reply. The write lock is held meanwhile, so a silent device can delay the
// next write by this long.
constexpr auto kSetWait = 10s;

// The device name of a "/sys/" topic: its fourth part ("", "sys", product key, device name, ...).
std::string DeviceName(std::string_view topic) {
  // Each pass steps over one slash: "/sys/pk/dev1/thing" leaves start at "dev1", which ends at the
  // next slash or the end of the topic. Fewer than three slashes give an empty name.
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto slash = topic.find('/', start);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
  return std::string(topic.substr(start, topic.find('/', start) - start));
}

// A missing member and a null one both pass these checks, and the readers below turn them into
// empty text or 0. Only a wrong type rejects a message; for integers that includes 1.0.
bool IsText(const OrderedJson* m) { return !m || m->is_null() || m->is_string(); }
bool IsInt(const OrderedJson* m) { return !m || m->is_null() || m->is_number_integer(); }
std::string TextOf(const OrderedJson* m) { return m && m->is_string() ? m->get<std::string>() : std::string(); }
int64_t IntOf(const OrderedJson* m) { return m && m->is_number_integer() ? m->get<int64_t>() : 0; }

// The common members of a post: "id", "method", "version" text, "sys"."ack" integer.
bool PostHeader(const OrderedJson& j, int64_t& ack) {
  if (!j.is_object() || !IsText(Member(j, "id")) || !IsText(Member(j, "method")) || !IsText(Member(j, "version"))) {
    return false;
  }
  ack = 0;
  if (auto sys = Member(j, "sys"); sys && !sys->is_null()) {
    if (!sys->is_object() || !IsInt(Member(*sys, "ack"))) return false;
    ack = IntOf(Member(*sys, "ack"));
  }
  return true;
}

// identifier -> {"time", "value"}.
bool Properties(const OrderedJson* props, AlinkValues& out) {
  if (!props || props->is_null()) return true;
  // False makes the callers drop the whole message, including items already placed in out.
  if (!props->is_object()) return false;
  for (auto it = props->begin(); it != props->end(); ++it) {
    // A null item is skipped, but an object without "value" is kept with a default Value. A
    // missing time becomes 0, which apply replaces with the current time.
    if (it->is_null()) continue;
    if (!it->is_object() || !IsInt(Member(*it, "time"))) return false;
    auto v = Member(*it, "value");
    out.Items[it.key()] = {v ? FromJson(*v) : corvane::Value(), IntOf(Member(*it, "time"))};
  }
  return true;
}

// {"value": identifier -> value, "time"}.
bool Event(const OrderedJson* ev, AlinkValues& out) {
  if (!ev || ev->is_null()) return true;
  if (!ev->is_object() || !IsInt(Member(*ev, "time"))) return false;
  // One time covers all values of an event, whereas each property carries its own.
  int64_t t = IntOf(Member(*ev, "time"));
  auto values = Member(*ev, "value");
  if (!values || values->is_null()) return true;
  if (!values->is_object()) return false;
  for (auto it = values->begin(); it != values->end(); ++it) out.Items[it.key()] = {FromJson(*it), t};
  return true;
}

// Echoes the request's id so that the sender can match the answer to its request.
OrderedJson ReplyHead(const OrderedJson& req) {
  OrderedJson r;
  r["id"] = TextOf(Member(req, "id"));
  r["code"] = 200;
  r["message"] = "";
  return r;
}

}  // namespace

// Indexes the points by device address and point address joined with a dot, such as "dev1.temp",
// the form apply builds from a message. The index is filled before the worker starts and only read
// afterwards, so it needs no lock. If two points share a key, the later one replaces the earlier.
AlinkHandler::AlinkHandler(Collector& c) : conn_(c), product_key_(c.Option().ProductKey) {
  if (auto devices = conn_.GetDeviceMap()) {
    for (const auto& [id, dev] : *devices) {
      for (const auto& [pid, p] : dev->PointMap) by_key_[p->DevicePoint.DevAddr + "." + p->DevicePoint.Addr] = p;
    }
  }
}
AlinkHandler::~AlinkHandler() { Close(); }

Result<> AlinkHandler::Start() {
  // A repeated call while the worker exists must not start another, since assigning a new thread
  // would stop and join the running one.
  if (!task_.joinable()) {
    task_ = std::jthread([this] {
      while (auto v = queue_.Pop()) apply(*v);
    });
  }
  return {};
}

void AlinkHandler::Close() {
  queue_.Close();
  // Closing the queue comes first, so that the worker's loop can end and the join return. The id
  // test covers a call from the worker itself, as a thread cannot join itself.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void AlinkHandler::OnConnected() {
  if (product_key_.empty()) {
    conn_.Logger().Error("product key is required");
    return;
  }
  // Callbacks hold only a weak pointer, so subscriptions do not keep the handler alive. The lock
  // keeps it alive for the length of one call, and a message arriving after its end is ignored.
  std::weak_ptr<AlinkHandler> weak = shared_from_this();
  auto route = [weak](void (AlinkHandler::*f)(const std::string&, const std::string&)) {
    return [weak, f](const std::string& topic, const std::string& payload) {
      if (auto h = weak.lock()) ((*h).*f)(topic, payload);
    };
  };
  const std::string session = "/ext/session/" + product_key_ + "/+/combine/";
  conn_.Subscribe(session + "login", 1, route(&AlinkHandler::OnSession));
  conn_.Subscribe(session + "batch_login", 1, route(&AlinkHandler::OnSession));
  conn_.Subscribe(session + "logout", 1, route(&AlinkHandler::OnSession));
  conn_.Subscribe(session + "batch_logout", 1, route(&AlinkHandler::OnSession));
  // The "+" matches exactly one topic level, so "property/post" and event posts arrive here, while
  // "property/pack/post" has one level more and needs its own subscription below.
  conn_.Subscribe("/sys/" + product_key_ + "/+/thing/event/+/post", 1, route(&AlinkHandler::OnPost));
  conn_.Subscribe("/sys/+/+/thing/service/property/set_reply", 1, route(&AlinkHandler::OnSetReply));
  conn_.Subscribe("/sys/" + product_key_ + "/+/thing/event/property/pack/post", 1, route(&AlinkHandler::OnPack));
}

void AlinkHandler::reply(const std::string& topic, const OrderedJson& body) {
  (void)conn_.Publish(topic + "_reply", 0, false, Dump(body));
}

void AlinkHandler::OnSession(const std::string& topic, const std::string& payload) {
  conn_.MessageDump(topic, payload);
  // The leading slash matters in these tests: "/combine/batch_logout" does not end with "/logout",
  // so batch and single requests stay apart.
  if (topic.ends_with("/batch_login")) return;  // logged only
  auto j = ParseJson(payload);
  if (!j || !j->is_object() || !IsText(Member(*j, "id"))) return;
  auto params = Member(*j, "params");
  OrderedJson r = ReplyHead(*j);
  if (topic.ends_with("/batch_logout")) {
    if (params && !params->is_null() && !params->is_object()) return;
    auto list = params && params->is_object() ? Member(*params, "deviceList") : nullptr;
    if (list && !list->is_null() && !list->is_array()) return;
    // The device list goes back as received; a missing or null list is answered with an empty
    // array.
    r["data"] = list && list->is_array() ? *list : OrderedJson::array();
    reply(topic, r);
    return;
  }
  if (params && !params->is_null() && !params->is_object()) return;
  OrderedJson device = OrderedJson::object();
  if (params && params->is_object()) {
    if (!IsText(Member(*params, "productKey")) || !IsText(Member(*params, "deviceName"))) return;
    // The product key is echoed only when it is not empty, while the device name is present even
    // when empty.
    if (auto pk = TextOf(Member(*params, "productKey")); !pk.empty()) device["productKey"] = pk;
    device["deviceName"] = TextOf(Member(*params, "deviceName"));
  } else {
    device["deviceName"] = "";
  }
  r["data"] = device;
  if (topic.ends_with("/logout")) {
    if (auto p = conn_.Publish(topic + "_reply", 0, false, Dump(r)); !p) {
      conn_.Logger().Error("publish reply error: {}", p.error().What());
    }
    return;
  }
  reply(topic, r);
}

void AlinkHandler::OnPost(const std::string& topic, const std::string& payload) {
  conn_.MessageDump(topic, payload);
  auto j = ParseJson(payload);
  int64_t ack = 0;
  if (!j || !PostHeader(*j, ack)) return;
  AlinkValues v;
  v.DeviceName = DeviceName(topic);
  auto params = Member(*j, "params");
  // Only the property topic has a time for each item; other posts that reach this method are read
  // as events.
  bool ok = topic.ends_with("/property/post") ? Properties(params, v) : Event(params, v);
  if (!ok) return;
  // Queued before the reply goes out, so the acknowledgement says that the message was accepted,
  // not that the points are updated.
  queue_.Push(std::move(v));
  if (ack == 1) {
    OrderedJson r = ReplyHead(*j);
    r["method"] = TextOf(Member(*j, "method"));
    r["version"] = TextOf(Member(*j, "version"));
    r["data"] = OrderedJson::object();
    reply(topic, r);
  }
}

void AlinkHandler::OnPack(const std::string& topic, const std::string& payload) {
  conn_.MessageDump(topic, payload);
  auto j = ParseJson(payload);
  int64_t ack = 0;
  if (!j || !PostHeader(*j, ack)) return;
  const std::string device = DeviceName(topic);
  // Everything is collected here first and queued only after the whole pack has parsed, so one
  // malformed sub-device discards the pack and no part of it is applied.
  std::vector<AlinkValues> out;
  // One device's "properties" and "events".
  auto take = [&](const OrderedJson& part, const std::string& name) {
    AlinkValues props;
    props.DeviceName = name;
    if (!Properties(Member(part, "properties"), props)) return false;
    // Empty properties are left out, whereas an event is queued even without values.
    if (!props.Items.empty()) out.push_back(std::move(props));
    auto events = Member(part, "events");
    if (events && !events->is_null()) {
      if (!events->is_object()) return false;
      for (auto it = events->begin(); it != events->end(); ++it) {
        AlinkValues ev;
        ev.DeviceName = name;
        if (!Event(&*it, ev)) return false;
        out.push_back(std::move(ev));
      }
    }
    return true;
  };
  auto params = Member(*j, "params");
  if (params && !params->is_null()) {
    if (!params->is_object() || !take(*params, device)) return;
    if (auto subs = Member(*params, "subDevices"); subs && !subs->is_null()) {
      if (!subs->is_array()) return;
      for (const auto& sub : *subs) {
        if (!sub.is_object()) return;
        std::string name;
        if (auto id = Member(sub, "identity"); id && !id->is_null()) {
          if (!id->is_object() || !IsText(Member(*id, "deviceName")) || !IsText(Member(*id, "productKey"))) return;
          name = TextOf(Member(*id, "deviceName"));
        }
        // A sub-device without a name is booked under the device of the topic: in a pack from
        // "dev1", a part with no identity updates the points of "dev1".
        if (!take(sub, name.empty() ? device : name)) return;
      }
    }
  }
  for (auto& v : out) queue_.Push(std::move(v));
  if (ack == 1) {
    OrderedJson r = ReplyHead(*j);
    r["method"] = TextOf(Member(*j, "method"));
    r["version"] = TextOf(Member(*j, "version"));
    r["data"] = OrderedJson::object();
    reply(topic, r);
  }
}

// Set replies are matched to their write by "id": a late reply never answers the next write.
void AlinkHandler::OnSetReply(const std::string& topic, const std::string& payload) {
  conn_.MessageDump(topic, payload);
  auto j = ParseJson(payload);
  if (!j || !j->is_object() || !IsText(Member(*j, "id")) || !IsInt(Member(*j, "code")) ||
      !IsText(Member(*j, "message"))) {
    return;
  }
  AlinkReply r{TextOf(Member(*j, "id")), IntOf(Member(*j, "code")), TextOf(Member(*j, "message"))};
  // The shared pointer is copied under the lock and completed outside it, so the token outlives
  // its removal by set, and the waiting writer can take the lock to remove it.
  std::shared_ptr<ReplyToken<AlinkReply>> tok;
  {
    std::lock_guard lk(tokens_mu_);
    if (auto it = tokens_.find(r.ID); it != tokens_.end()) tok = it->second;
  }
  if (tok) tok->Complete(std::move(r));
}

void AlinkHandler::apply(const AlinkValues& v) {
  // Taken once, so all items of a message without a time of their own get the same update time.
  const Time now = Time::Now();
  for (const auto& [id, item] : v.Items) {
    auto it = by_key_.find(v.DeviceName + "." + id);
    // Identifiers with no configured point are passed over, and the rest of the message still
    // applies.
    if (it == by_key_.end()) continue;
    auto& p = *it->second;
    // Held for one point at a time, so value and update time change together for others that take
    // the same lock.
    std::lock_guard lk(p);
    if (auto r = p.UpdateValue(item.Value); !r) conn_.Logger().Error("update value error: {}", r.error().What());
    // Times in messages count milliseconds since the Unix epoch; zero or less means none was
    // given.
    p.LastUpdate = item.Time > 0 ? Time::FromUnixMilli(item.Time) : now;
  }
  // Called once per message, after its last point and with no point lock held.
  conn_.HandleData();
}

// Sends one command and waits for its answer. The write lock covers both, so commands go out one
// at a time. A code other than 200 becomes an error carrying the reply's message.
Result<> AlinkHandler::set(const std::string& device_name, const std::string& id, const OrderedJson& params) {
  OrderedJson cmd;
  cmd["id"] = id;
  cmd["method"] = "thing.service.property.set";
  cmd["version"] = "1.0";
  if (!params.empty()) cmd["params"] = params;
  std::lock_guard lk(write_mu_);
  // Registered before publishing, because the reply may arrive on another thread before Publish
  // returns and would find no token. The initial reply has code 500, which the test below counts
  // as a failure.
  auto tok = std::make_shared<ReplyToken<AlinkReply>>(AlinkReply{id, 500, "timeout"});
  {
    std::lock_guard tl(tokens_mu_);
    tokens_[id] = tok;
  }
  // Removes the token on each way out, a failed publish included, so a late reply finds nothing.
  // It is destroyed before the write lock is released, so the entry is gone before the next
  // command starts.
  struct Remove {
    AlinkHandler* h;
    const std::string& id;
    ~Remove() {
      std::lock_guard tl(h->tokens_mu_);
      h->tokens_.erase(id);
    }
  } remove{this, id};
  if (auto r = conn_.Publish(fmt::format("/sys/{}/{}/thing/service/property/set", product_key_, device_name), 0, false,
                             Dump(cmd));
      !r) {
    return r;
  }
  auto reply = tok->WaitTimeout(kSetWait);
  if (reply.Code != 200) return Fail(reply.Message);
  return {};
}

Result<> AlinkHandler::SetValue(MeasurePoint& point, const std::string& value) {
  if (product_key_.empty()) return Fail("product key is required");
  OrderedJson params;
  params[point.DevicePoint.Addr] = value;
  // A fresh UUID for each write keeps replies to earlier writes from matching this one.
  return set(point.DevicePoint.DevAddr, random::UUID(), params);
}

Result<> AlinkHandler::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (product_key_.empty()) return Fail("product key is required");
  OrderedJson params = OrderedJson::object();
  std::string device_name;
  for (const auto& [device_id, values] : req.Devices) {
    for (const auto& [point_id, value] : values) {
      auto p = conn_.GetPoint(device_id, point_id);
      // An unknown point ends the call before anything is published, so no part of the request is
      // sent.
      if (!p) return Failf("point not found: {}.{}", device_id, point_id);
      params[p->DevicePoint.Addr] = value;
      device_name = p->DevicePoint.DevAddr;
    }
  }
  // The request's own ID serves as the command id, so the reply is matched by it.
  return set(device_name, req.ID, params);
}

}  // namespace corvane::driver::mqtt
