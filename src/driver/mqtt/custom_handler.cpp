/*
 * Runs a channel's two scripts around its MQTT traffic. On the way in, the subscription callback
 * queues raw messages and the task made by Start passes them to `input`, checks the result's shape
 * and stores the values in points found by address. On the way out, SetValue turns the result of
 * `setValue` into one published message on the caller's thread. Both paths share one interpreter
 * under mu_, so a slow script delays the other direction. Start must have succeeded before
 * messages are accepted.
 */
#include "driver/mqtt/custom_handler.h"

#include <fmt/format.h>

#include "driver/mqtt/json_member.h"

namespace corvane::driver::mqtt {

Result<std::vector<CustomValueItem>> CustomValueItems(const std::optional<OrderedJson>& result) {
  std::vector<CustomValueItem> out;
  // A script that returns nothing or null means "no values", which is not an error. For example,
  // [{"addr":"D1T1","value":5}, null] yields one item, while a bare object or a text entry fails
  // the whole result.
  if (!result || result->is_null()) return out;
  if (!result->is_array()) return Fail("result is not an array");
  for (const auto& item : *result) {
    if (item.is_null()) continue;
    if (!item.is_object()) return Fail("result item is not an object");
    CustomValueItem v;
    // An item without "addr" is kept with an empty Addr. It later matches no point, because
    // PointsByAddress leaves empty addresses out.
    if (auto a = Member(item, "addr"); a && !a->is_null()) {
      if (!a->is_string()) return Fail("addr is not a string");
      v.Addr = a->get<std::string>();
    }
    if (auto value = Member(item, "value")) v.Value = FromJson(*value);
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::string> CompactJson(std::string_view text) {
  try {
    // Parsing first lets the loop below assume well-formed text, so tracking quotes and
    // backslashes is enough to tell strings from the rest.
    [[maybe_unused]] auto checked = OrderedJson::parse(text);  // only its error matters
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // The text is copied rather than dumped from the parsed form, so number spelling and repeated
  // keys survive: {"a": 1.0, "b": "x y"} becomes {"a":1.0,"b":"x y"}.
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

CustomHandler::CustomHandler(Collector& c, ScriptHost::Limits limits) : conn_(c), limits_(limits) {
  if (auto devices = conn_.GetDeviceMap()) point_addr_map_ = PointsByAddress(*devices);
}
CustomHandler::~CustomHandler() { Close(); }

// Script errors are logged and Start still returns success. On a first start they leave started_
// false, so the subscription drops what arrives.
Result<> CustomHandler::Start() {
  const auto& o = conn_.Option();
  if (o.ConverterScript.empty()) {
    conn_.Logger().Error("converter script is empty");
    return {};
  }
  std::lock_guard lk(mu_);
  auto vm = ScriptHost::New(limits_);
  if (!vm) {
    conn_.Logger().Error("complie converter script error: {}", vm.error().What());
    return {};
  }
  vm_ = std::move(*vm);
  // The script is only a function body. The newline before the closing brace keeps a last line
  // that is a // comment from swallowing it.
  if (auto r = vm_->Install(fmt::format("\nfunction input(topic, payload) {{\n{}\n}}\n", o.ConverterScript)); !r) {
    conn_.Logger().Error("complie converter script error: {}", r.error().What());
    return {};
  }
  if (!o.SetValueScript.empty()) {
    if (auto r = vm_->Install(fmt::format("\nfunction setValue(deviceAddr, pointAddr, value) {{\n{}\n}}\n",
                                          o.SetValueScript));
        !r) {
      conn_.Logger().Error("complie set value script error: {}", r.error().What());
      return {};
    }
    // Set only once setValue is installed, so SetValue can rely on this flag alone to know that
    // vm_ exists and has the function.
    could_set_value_ = true;
  }
  // A repeated Start must not replace a task that is already draining the buffer.
  if (!task_.joinable()) {
    started_ = true;
    task_ = std::jthread([this] { DrainWithDeadtime(buffer_, conn_, [this](const Message& m) { handle(m); }); });
  }
  return {};
}

void CustomHandler::Close() { CloseTask(buffer_, task_); }

void CustomHandler::OnConnected() {
  const std::string topic = conn_.Option().SubTopic;
  if (topic.empty()) {
    conn_.Logger().Warn("subscribe topic is empty");
    return;
  }
  // The callback holds a weak pointer so that the subscription does not keep the handler alive.
  // shared_from_this needs the handler to be owned by a shared_ptr by now.
  std::weak_ptr<CustomHandler> weak = shared_from_this();
  conn_.Subscribe(topic, 0, [weak](const std::string& t, const std::string& payload) {
    auto h = weak.lock();
    // Without a running task nothing would take the messages: they are dropped, never waited on.
    if (!h || !h->started_) return;
    h->buffer_.Push({t, payload});
  });
}

void CustomHandler::handle(const Message& m) {
  conn_.MessageDump(m.Topic, m.Payload);
  Result<std::optional<OrderedJson>> result;
  {
    // The lock covers the script run only; points are updated after it is released, so writes need
    // not wait for them.
    std::lock_guard lk(mu_);
    const ScriptArg args[] = {{m.Topic, false}, {m.Payload, true}};
    result = vm_->Call("input", args);
  }
  if (!result) {
    conn_.Logger().Error("execute converter error: {}", result.error().What());
    return;
  }
  auto items = CustomValueItems(*result);
  if (!items) {
    conn_.Logger().Error("export to custom point error: {}", items.error().What());
    return;
  }
  bool changed = false;
  for (const auto& item : *items) {
    auto it = point_addr_map_.find(item.Addr);
    if (it == point_addr_map_.end()) continue;
    auto& p = *it->second;
    std::lock_guard lk(p);
    if (auto r = p.UpdateValue(item.Value); !r) {
      conn_.Logger().Error("update value error: {}", r.error().What());
      continue;
    }
    p.Quality = 0;
    // Accumulates over the items: a changed point followed by an unchanged one still leads to
    // HandleData below.
    changed = changed || p.Changed;
  }
  if (changed) conn_.HandleData();
}

Result<> CustomHandler::SetValue(MeasurePoint& point, const std::string& value) {
  Result<std::optional<OrderedJson>> result;
  {
    std::lock_guard lk(mu_);
    if (!could_set_value_) return Fail("set value is not supported");
    const ScriptArg args[] = {{point.DevicePoint.DevAddr, false}, {point.DevicePoint.Addr, false}, {value, false}};
    result = vm_->Call("setValue", args);
  }
  if (!result) {
    conn_.Logger().Error("execute converter error: {}", result.error().What());
    return Fail(result.error());
  }
  // An undefined result fails here. A null result passes the shape check but leaves the topic
  // empty, so it fails further down.
  if (!*result) return Fail("set value converter result is undefined");
  const OrderedJson& r = **result;
  std::string topic;
  std::optional<std::string> payload;
  auto fits = [&]() -> Result<> {
    if (r.is_null()) return {};
    if (!r.is_object()) return Fail("result is not an object");
    if (auto t = Member(r, "topic"); t && !t->is_null()) {
      if (!t->is_string()) return Fail("topic is not a string");
      topic = t->get<std::string>();
    }
    if (auto p = Member(r, "payload"); p && !p->is_null()) {
      if (!p->is_string()) return Fail("payload is not a string");
      payload = p->get<std::string>();
    }
    return {};
  }();
  if (!fits) {
    conn_.Logger().Error("export to custom set value object error: {}", fits.error().What());
    return fits;
  }
  if (topic.empty()) return Fail("set value topic is empty");
  // Payload is optional to tell a missing one from an empty string; the latter gets past this
  // check and fails in CompactJson, since empty text is not JSON.
  if (!payload) return Fail("set value payload is empty");
  auto compact = CompactJson(*payload);
  if (!compact) return Failf("marshal set value payload error: {}", compact.error().What());
  return conn_.Publish(topic, 0, false, *compact);
}

Result<> CustomHandler::BatchSetValue(const iot::BatchSetValueRequest& req) {
  for (const auto& [device_id, values] : req.Devices) {
    for (const auto& [point_id, value] : values) {
      auto p = conn_.GetPoint(device_id, point_id);
      if (!p) return Failf("point not found: {}.{}", device_id, point_id);
      // The first failure ends the batch, and values published before it are not taken back.
      if (auto r = SetValue(*p, value); !r) return r;
    }
  }
  return {};
}

}  // namespace corvane::driver::mqtt
