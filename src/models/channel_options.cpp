#include "models/channel_options.h"

namespace corvane::models {

namespace {

// Visits every record member with its JSON key, in the stored member order.
template <typename Self, typename F>
void Members(Self& o, F&& f) {
  f("modbus", o.Modbus);
  f("opcUa", o.OpcUa);
  f("opcDa", o.OpcDa);
  f("snmp", o.Snmp);
  f("fins", o.Fins);
  f("hostLink", o.HostLink);
  f("mewtocol", o.Mewtocol);
  f("ads", o.Ads);
  f("s7", o.S7);
  f("dl645", o.DL645);
  f("cj188", o.CJ188);
  f("mqtt", o.MQTT);
  f("mc", o.MC);
  f("keyence", o.Keyence);
  f("iec104", o.IEC104);
  f("external", o.External);
  f("databaseChannel", o.Database);
  f("cip", o.CIP);
  f("hj212", o.HJ212);
  f("mtConnect", o.MTConnect);
  f("extension", o.Extension);
  f("fatek", o.Fatek);
  f("bacnet", o.Bacnet);
  f("sl651", o.SL651);
}

constexpr const char* kPath = "options";

}  // namespace

OrderedJson ChannelOptions::ToJson() const {
  OrderedJson j = OrderedJson::object();
  Members(*this, [&](const char* key, const auto& member) {
    if (member) j[key] = member->ToJson();
    else if (std::string_view(key) == "mtConnect") j[key] = nullptr;
  });
  return j;
}

namespace {

// Applies the members the object holds onto o: a record object replaces the record, a null
// clears it, any other kind is noted and keeps it.
void ReadMembers(const OrderedJson& j, ChannelOptions& o, JsonIssues* issues) {
  Members(o, [&](const char* key, auto& member) {
    using Record = typename std::remove_cvref_t<decltype(member)>::value_type;
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_null()) {
      member.reset();
      return;
    }
    if (!it->is_object()) {
      if (issues) issues->push_back(fmt::format("{}.{}: an object expected, got {}", kPath, key, it->type_name()));
      return;
    }
    member = Record::FromJson(*it, issues, std::string(kPath) + "." + key);
  });
}

}  // namespace

Result<ChannelOptions> ChannelOptions::FromJson(const OrderedJson& j, JsonIssues* issues) {
  if (!j.is_object()) return Failf("channel options: a JSON object expected, got {}", j.type_name());
  ChannelOptions o;
  ReadMembers(j, o, issues);
  return o;
}

Result<std::string> ChannelOptions::Value() const {
  try {
    return Dump(ToJson(), true);
  } catch (const std::exception& e) {
    return Failf("channel options: {}", e.what());
  }
}

Result<> ChannelOptions::Scan(const ::corvane::Value& stored, JsonIssues* issues) {
  if (!stored.IsBytes() && !stored.IsString()) return {};
  auto parsed = ParseJson(stored.AsString());
  if (!parsed) return Wrap("channel options", parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return Failf("channel options: a JSON object expected, got {}", parsed->type_name());
  ReadMembers(*parsed, *this, issues);
  return {};
}

Result<> ChannelOptions::Validate() const {
  if (Extension) return CheckExtensionID(Extension->ID);
  return {};
}

}  // namespace corvane::models
