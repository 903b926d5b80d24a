/*
 * Connects three foreign MQTT payload families, Corvane-V2, Kepware and WinCC, to the collector's
 * points. Subscription callbacks decode a message and queue it, and the task made by Start takes
 * it from the queue and updates the points, so the callbacks do not wait for point processing. V2
 * finds points by device and point ID, the other two by the joined address from PointsByAddress. A
 * V2 write blocks until its acknowledgement or a timeout, a Kepware write ends with its publish,
 * and WinCC refuses writes.
 */
#include "driver/mqtt/family_handlers.h"

#include <fmt/format.h>

#include "driver/mqtt/json_member.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::driver::mqtt {

using namespace std::chrono_literals;

namespace {

// Longest wait for one V2 acknowledgement. A batch waits for each value in turn, so three slow
// answers can hold the caller for almost 60 s.
constexpr auto kV2Wait = 20s;

// Binds a member function to a subscription without keeping the handler alive. A message that
// arrives after the handler is gone is dropped; during a call the locked pointer holds it.
template <class Self, class F>
MessageHandler Route(const std::shared_ptr<Self>& self, F f) {
  std::weak_ptr<Self> weak = self;
  return [weak, f](const std::string& topic, const std::string& payload) {
    if (auto h = weak.lock()) ((*h).*f)(topic, payload);
  };
}

// An absent or null member reads as an empty string, but another type is an error: {"id":5} does
// not become "5". The record name serves only the error text.
Result<std::string> Text(const OrderedJson& j, std::string_view name, std::string_view record) {
  auto m = Member(j, name);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return Failf("json: cannot unmarshal into field {}.{} of type string", record, name);
  return m->get<std::string>();
}

// Same rule as Text, with 0 for absent or null. Fractions, numbers written as 7.0 and quoted
// numbers are errors.
Result<int64_t> Integer(const OrderedJson& j, std::string_view name, std::string_view record) {
  auto m = Member(j, name);
  if (!m || m->is_null()) return int64_t{0};
  if (!m->is_number_integer()) return Failf("json: cannot unmarshal into field {}.{} of type int64", record, name);
  return m->get<int64_t>();
}

}  // namespace

// ---- Corvane-V2 ---------------------------------------------------------------------------------

std::optional<std::string> V2TopicGateway(std::string_view topic) {
  // Splits on every slash and keeps empty parts, since the number of parts decides where the
  // gateway stands.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto slash = topic.find('/', start);
    parts.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "gw1/real" gives gw1 from the first part, and "api/v2/real/gw1" gives it from the last.
  // "api/v2/real/" also has four parts and yields an empty ID, which the callers ignore.
  if (parts.size() == 2) return std::string(parts[0]);
  if (parts.size() == 4) return std::string(parts[3]);
  PackageLog().Warn("invalid MQTT topic:{}", topic);
  return std::nullopt;
}

Result<TNData> DecodeTNData(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  TNData d;
  if (j->is_null()) return d;
  if (!j->is_object()) return Fail("json: cannot unmarshal into TNData");
  // These members are checked but not kept: a wrong type in one of them rejects the whole message.
  for (const char* k : {"type", "sn"}) {
    if (auto r = Text(*j, k, "TNData"); !r) return Fail(r.error());
  }
  auto t = Text(*j, "time", "TNData");
  if (!t) return Fail(t.error());
  d.Time = *t;
  auto data = Member(*j, "data");
  if (data && !data->is_null()) {
    if (!data->is_object()) return Fail("json: cannot unmarshal into field TNData.data");
    for (auto it = data->begin(); it != data->end(); ++it) {
      // The entry is made before the null test, so a device whose list is null stays in the result
      // with no items, and apply still calls HandleData for it.
      auto& items = d.Data[it.key()];
      if (it->is_null()) continue;
      if (!it->is_array()) return Fail("json: cannot unmarshal into field TNData.data of type array");
      for (const auto& item : *it) {
        if (!item.is_object()) return Fail("json: cannot unmarshal into TNData item");
        auto id = Text(item, "id", "TNItem");
        if (!id) return Fail(id.error());
        for (const char* k : {"desc", "quality"}) {
          if (auto r = Text(item, k, "TNItem"); !r) return Fail(r.error());
        }
        // A missing value becomes a default Value, and the item is kept.
        auto v = Member(item, "value");
        items.emplace_back(*id, v ? FromJson(*v) : corvane::Value());
      }
    }
  }
  return d;
}

V2Handler::V2Handler(Collector& c) : conn_(c) {}
V2Handler::~V2Handler() { Close(); }

Result<> V2Handler::Start() {
  if (!task_.joinable()) {
    // The loop ends when Pop returns nothing. The task uses a raw this, which is why the
    // destructor calls Close.
    task_ = std::jthread([this] {
      while (auto d = queue_.Pop()) apply(*d);
    });
  }
  return {};
}

void V2Handler::Close() {
  CloseTask(queue_, task_);
}

void V2Handler::OnConnected() {
  const std::string& gw = conn_.Option().GatewayID;
  auto self = shared_from_this();
  // The real and change topics carry the same record, so both go to onData and share one queue,
  // which keeps their order of arrival.
  conn_.Subscribe("api/v2/real/" + gw, 1, Route(self, &V2Handler::onData));
  conn_.Subscribe("api/v2/change/" + gw, 1, Route(self, &V2Handler::onData));
  conn_.Subscribe("api/v2/setack/" + gw, 1, Route(self, &V2Handler::onAck));
}

void V2Handler::onData(const std::string& topic, const std::string& payload) {
  // The catch keeps an exception from one bad message inside this callback instead of letting it
  // reach the MQTT client code that called it.
  try {
    auto gw = V2TopicGateway(topic);
    if (!gw || gw->empty()) return;
    conn_.MessageDump(topic, payload);
    auto d = DecodeTNData(payload);
    if (!d) {
      PackageLog().WithError(d.error()).Error("json unmarshal point data error");
      return;
    }
    queue_.Push(std::move(*d));
  } catch (const std::exception& e) {
    PackageLog().Error("handle mqtt msg({}) panic: {}", topic, e.what());
  }
}

void V2Handler::onAck(const std::string& topic, const std::string& payload) {
  try {
    auto gw = V2TopicGateway(topic);
    if (!gw || gw->empty()) return;
    conn_.MessageDump(topic, payload);
    auto j = ParseJson(payload);
    Result<std::string> result = j ? Text(*j, "result", "SetAck") : Result<std::string>(Fail(j.error()));
    // Valid JSON that is neither an object nor null, such as a list, is turned into an error here.
    // A null payload passes as an empty result.
    if (j && !j->is_object() && !j->is_null()) result = Fail("json: cannot unmarshal into SetAck");
    if (!result) {
      PackageLog().WithError(result.error()).Error("json unmarshal point data error");
      return;
    }
    std::shared_ptr<ReplyToken<SetAck>> tok;
    {
      // The token is copied under the lock and completed after it is released, so the waiting
      // writer can take acks_mu_ in its clean-up. An acknowledgement for which no write is waiting
      // finds no token and is ignored.
      std::lock_guard lk(acks_mu_);
      if (auto it = acks_.find(*gw); it != acks_.end()) tok = it->second;
    }
    if (tok) tok->Complete(SetAck{*result});
  } catch (const std::exception& e) {
    PackageLog().Error("handle mqtt ack msg({}) panic: {}", topic, e.what());
  }
}

void V2Handler::apply(const TNData& d) {
  Time t = Time::Now();
  // Without a time the values count as of now. A time that does not parse drops the whole message
  // rather than storing values under a wrong time.
  if (!d.Time.empty()) {
    auto parsed = Time::ParseDateTime(d.Time, true);
    if (!parsed) {
      PackageLog().WithError(parsed.error()).Warn("parse time error");
      conn_.Logger().Info("{}", parsed.error().What());
      return;
    }
    t = *parsed;
  }
  for (const auto& [device_id, items] : d.Data) {
    auto dev = conn_.GetDevice(device_id);
    if (!dev) continue;
    for (const auto& [id, v] : items) {
      auto p = dev->PointMap.Find(id);
      if (!p) continue;
      // Held for one point's update only, so no point is locked by this loop when HandleData runs
      // below.
      std::lock_guard lk(*p);
      (void)p->UpdateValue(v);
    }
    dev->PointMap.HandleData(*dev, t, conn_.Logger());
  }
}

Result<> V2Handler::set(const std::string& device_id, const std::string& point_id, const std::string& value) {
  const std::string& gw = conn_.Option().GatewayID;
  OrderedJson j;
  j["type"] = "SetValue";
  j["sn"] = gw;
  j["time"] = Time::Now().Format("%Y%m%d%H%M%S");
  j["meterid"] = device_id;
  j["tagid"] = point_id;
  j["value"] = value;
  // The token starts out holding a timeout marker. Its leading \x01 byte keeps it distinct from a
  // gateway that answers with the plain word "timeout".
  auto tok = std::make_shared<ReplyToken<SetAck>>(SetAck{"\x01timeout"});
  {
    std::lock_guard lk(acks_mu_);
    // Registered before the publish, because the acknowledgement may arrive before Publish returns
    // and onAck would then find nothing. The key is the gateway alone, so there is one entry per
    // gateway.
    acks_[gw] = tok;
  }
  // Scope guard that withdraws the token on each return below, including a failed publish. It
  // compares pointers because a later write may have put its own token under the same gateway, and
  // that one must stay.
  struct Remove {
    V2Handler* h;
    const std::string& gw;
    std::shared_ptr<ReplyToken<SetAck>> tok;
    ~Remove() {
      std::lock_guard lk(h->acks_mu_);
      if (auto it = h->acks_.find(gw); it != h->acks_.end() && it->second == tok) h->acks_.erase(it);
    }
  } remove{this, gw, tok};
  if (auto r = conn_.Publish(fmt::format("api/v2/{}/{}", "SetValue", gw), 1, false, Dump(j)); !r) return r;
  auto ack = tok->WaitTimeout(kV2Wait);
  if (ack.Result == "\x01timeout") return Fail("timeout");
  // Only the exact text "fail" counts as a refusal; other results, an empty one included, count as
  // done.
  if (ack.Result == "fail") return Fail("fail");
  return {};
}

Result<> V2Handler::SetValue(MeasurePoint& point, const std::string& value) {
  return set(point.DevicePoint.DeviceID, point.DevicePoint.PointID, value);
}

// The family has no batch command: each value goes as its own set command, in turn.
Result<> V2Handler::BatchSetValue(const iot::BatchSetValueRequest& req) {
  for (const auto& [device_id, values] : req.Devices) {
    for (const auto& [point_id, value] : values) {
      // Stops at the first failure or timeout; values already sent stay in effect.
      if (auto r = set(device_id, point_id, value); !r) return r;
    }
  }
  return {};
}

// ---- points by address --------------------------------------------------------------------------

AddressMap PointsByAddress(const DeviceMap& devices) {
  AddressMap out;
  for (const auto& [id, dev] : devices) {
    for (const auto& [pid, p] : dev->PointMap) {
      // The two parts are joined without a separator: "D1" and "T1" give "D1T1", which is the name
      // incoming messages must use. Points with no address at all are left out, and if two give
      // the same text the later one in the iteration takes the entry.
      std::string addr = p->DevicePoint.DevAddr + p->DevicePoint.Addr;
      if (!addr.empty()) out[addr] = p;
    }
  }
  return out;
}

// ---- Kepware ------------------------------------------------------------------------------------

Result<KepwareData> DecodeKepwareData(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  KepwareData d;
  if (j->is_null()) return d;
  if (!j->is_object()) return Fail("json: cannot unmarshal into KepwareData");
  auto ts = Integer(*j, "timestamp", "KepwareData");
  if (!ts) return Fail(ts.error());
  d.Timestamp = *ts;
  auto values = Member(*j, "values");
  if (values && !values->is_null()) {
    if (!values->is_array()) return Fail("json: cannot unmarshal into field KepwareData.values");
    for (const auto& item : *values) {
      if (!item.is_object()) return Fail("json: cannot unmarshal into KepwareValue");
      auto id = Text(item, "id", "KepwareValue");
      if (!id) return Fail(id.error());
      // The item's own time is checked for its type and then dropped; apply uses the message's
      // timestamp for all values.
      if (auto t = Integer(item, "t", "KepwareValue"); !t) return Fail(t.error());
      auto v = Member(item, "v");
      d.Values.emplace_back(*id, v ? FromJson(*v) : corvane::Value());
    }
  }
  return d;
}

KepwareHandler::KepwareHandler(Collector& c) : conn_(c) {
  auto devices = conn_.GetDeviceMap();
  if (!devices) return;
  by_addr_ = PointsByAddress(*devices);
  // The reverse map for writes, for example "dev1.p1" to "D1T1". It is built from by_addr_, so a
  // point without an entry there has none here, and writing it fails.
  for (const auto& [addr, p] : by_addr_) by_id_[p->DevicePoint.DeviceID + "." + p->DevicePoint.PointID] = addr;
}
KepwareHandler::~KepwareHandler() { Close(); }

// Returns a copy, since OnConnected may replace the name while a write is under way. It takes mu_
// itself, so the write methods call it after their own locked block has ended.
std::string KepwareHandler::agent() const {
  std::lock_guard lk(mu_);
  return agent_;
}

Result<> KepwareHandler::Start() {
  if (!task_.joinable()) {
    task_ = std::jthread([this] { DrainWithDeadtime(queue_, conn_, [this](const KepwareData& d) { apply(d); }); });
  }
  return {};
}

void KepwareHandler::Close() {
  CloseTask(queue_, task_);
}

void KepwareHandler::OnConnected() {
  const std::string a = conn_.Option().Agent;
  // Without an agent name there is no topic to build, so nothing is subscribed and the handler
  // stays idle.
  if (a.empty()) {
    conn_.Logger().Info("KEPServer agent name is empty");
    return;
  }
  {
    std::lock_guard lk(mu_);
    agent_ = a;
  }
  std::weak_ptr<KepwareHandler> weak = shared_from_this();
  conn_.Subscribe("kep/v1/real/" + a, 1, [weak](const std::string& topic, const std::string& payload) {
    auto h = weak.lock();
    if (!h) return;
    h->conn_.MessageDump(topic, payload);
    auto d = DecodeKepwareData(payload);
    // Only a payload that decodes is queued; the dump above has already seen it in raw form.
    if (d) h->queue_.Push(std::move(*d));
  });
  conn_.Subscribe("kep/v1/lwt/" + a, 1, [weak](const std::string& topic, const std::string& payload) {
    auto h = weak.lock();
    if (!h) return;
    try {
      PackageLog().Debug("lwt message: topic={} payload={}", topic, payload);
      // Acts directly in the callback and not through the queue, so the devices can go offline
      // while earlier values are still waiting to be applied. Payloads other than the exact word
      // "offline" have no effect beyond the debug log.
      if (payload == "offline") h->conn_.DeviceOffline();
    } catch (const std::exception& e) {
      PackageLog().Error("handle lwt msg panic: {}", e.what());
    }
  });
}

void KepwareHandler::apply(const KepwareData& d) {
  // The timestamp is in milliseconds: 1500 means 1.5 s after the Unix epoch. Zero, which is also
  // what a missing member decodes to, and negative numbers fall back to the current time.
  Time t = d.Timestamp > 0 ? Time::FromUnixMilli(d.Timestamp) : Time::Now();
  for (const auto& [id, v] : d.Values) {
    auto it = by_addr_.find(id);
    if (it == by_addr_.end()) continue;
    auto& p = *it->second;
    std::lock_guard lk(p);
    if (auto r = p.UpdateValue(v); !r) conn_.Logger().Error("update value error: {}", r.error().What());
    p.LastUpdate = t;
  }
  // Called once after the whole message, so values that arrived together are handled together.
  conn_.HandleData();
}

Result<> KepwareHandler::SetValue(MeasurePoint& point, const std::string& value) {
  std::string addr;
  {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(point.DevicePoint.DeviceID + "." + point.DevicePoint.PointID);
    if (it == by_id_.end()) {
      return Failf("point address(tag) is empty {}.{}", point.DevicePoint.DeviceID, point.DevicePoint.PointID);
    }
    addr = it->second;
  }
  OrderedJson items = OrderedJson::array();
  // Uses the same list form as a batch, with one element: [{"id":"D1T1","v":"5"}]. The value goes
  // out as text, as it was given.
  items.push_back(OrderedJson{{"id", addr}, {"v", value}});
  return conn_.Publish(fmt::format("kep/v1/write/{}", agent()), 0, false, Dump(items));
}

Result<> KepwareHandler::BatchSetValue(const iot::BatchSetValueRequest& req) {
  OrderedJson items = OrderedJson::array();
  {
    std::lock_guard lk(mu_);
    for (const auto& [device_id, values] : req.Devices) {
      for (const auto& [point_id, value] : values) {
        std::string key = device_id + "." + point_id;
        auto it = by_id_.find(key);
        // All addresses are looked up before anything is published, so one unknown point means
        // that none of the batch is sent. This differs from V2, where earlier values have already
        // gone out.
        if (it == by_id_.end()) return Failf("point address(tag) is empty {}", key);
        items.push_back(OrderedJson{{"id", it->second}, {"v", value}});
      }
    }
  }
  return conn_.Publish(fmt::format("kep/v1/write/{}", agent()), 0, false, Dump(items));
}

// ---- WinCC --------------------------------------------------------------------------------------

Result<WinccValueItem> DecodeWinccValue(std::string_view payload) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  WinccValueItem w;
  if (j->is_null()) return w;
  if (!j->is_object()) return Fail("json: cannot unmarshal into WinccValueItem");
  if (auto m = Member(*j, "time"); m && !m->is_null()) {
    if (!m->is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
    // The time is only validated. A text that is not RFC 3339 rejects the message, but a valid
    // time is not passed on.
    if (auto t = Time::ParseRfc3339(m->get<std::string>()); !t) return Fail(t.error());
  }
  auto name = Text(*j, "name", "WinccValueItem");
  if (!name) return Fail(name.error());
  w.Name = *name;
  if (auto q = Integer(*j, "qualityCode", "WinccValueItem"); !q) return Fail(q.error());
  if (auto v = Member(*j, "value")) w.Value = FromJson(*v);
  return w;
}

WinCCHandler::WinCCHandler(Collector& c) : conn_(c) {
  // Built once here and only read by the task afterwards, so the lookup needs no lock of its own.
  if (auto devices = conn_.GetDeviceMap()) by_addr_ = PointsByAddress(*devices);
}
WinCCHandler::~WinCCHandler() { Close(); }

Result<> WinCCHandler::Start() {
  if (!task_.joinable()) {
    task_ = std::jthread([this] {
      // One WinCC message carries one value, and its name must equal a joined point address. The
      // point's lock ends with the if block, before HandleData is called.
      DrainWithDeadtime(queue_, conn_, [this](const WinccValueItem& w) {
        if (auto it = by_addr_.find(w.Name); it != by_addr_.end()) {
          auto& p = *it->second;
          std::lock_guard lk(p);
          if (auto r = p.UpdateValue(w.Value); !r) conn_.Logger().Info("update point value error: {}", r.error().What());
        }
        conn_.HandleData();
      });
    });
  }
  return {};
}

void WinCCHandler::Close() {
  CloseTask(queue_, task_);
}

void WinCCHandler::OnConnected() {
  // The topic is taken from the channel's options as it stands, unlike the other two families,
  // whose topics have a fixed prefix.
  const std::string topic = conn_.Option().SubTopic;
  if (topic.empty()) {
    conn_.Logger().Info("WinCC subscribe topic is empty");
    return;
  }
  std::weak_ptr<WinCCHandler> weak = shared_from_this();
  conn_.Subscribe(topic, 1, [weak](const std::string& t, const std::string& payload) {
    auto h = weak.lock();
    if (!h) return;
    h->conn_.MessageDump(t, payload);
    auto w = DecodeWinccValue(payload);
    if (w) h->queue_.Push(std::move(*w));
  });
}

// WinCC has no write path here: a write that reaches no device is never reported as done.
Result<> WinCCHandler::SetValue(MeasurePoint&, const std::string&) { return Fail("not supported"); }
Result<> WinCCHandler::BatchSetValue(const iot::BatchSetValueRequest&) { return Fail("not supported"); }

}  // namespace corvane::driver::mqtt
