// Devices and their object maps.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/helpers/helpers.h"
#include "util/json.h"

namespace corvane::protocol::bacnet::btypes {

namespace {

// Maps a value to JSON by its kind, recursing through lists. The kind itself is not recorded, so
// DataFromJson cannot restore all of them: an Enumerated 3 is written as 3 and comes back as
// uint32, and an octet string becomes an array of numbers that comes back as a ValueList.
Json DataJson(const PropertyValue& v) {
  return std::visit(
      [&](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, float> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Enumerated>) {
          return static_cast<uint32_t>(x);
        } else if constexpr (std::is_same_v<T, ObjectID>) {
          return Json{{"type", x.Type}, {"instance", x.Instance}};
        } else if constexpr (std::is_same_v<T, OctetString>) {
          return x.Value;
        } else if constexpr (std::is_same_v<T, std::optional<BitString>>) {
          if (!x) return nullptr;
          return Json{{"bit_used", x->BitUsed}, {"value", x->Value}};
        } else if constexpr (std::is_same_v<T, ValueList>) {
          Json a = Json::array();
          for (const auto& e : x) a.push_back(DataJson(e));
          return a;
        } else {
          return KindName(v);  // dates and times: their kind only
        }
      },
      v.V);
}

// Picks the kind from the JSON form and size of the value: 7 becomes uint32, -7 int32, 5000000000
// and 21.5 double. The unsigned test precedes the signed one because a non-negative integer passes
// both, and uint32 covers values up to 4294967295.
PropertyValue DataFromJson(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(j.get<uint64_t>());
  if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= INT32_MAX)
    return static_cast<int32_t>(j.get<int64_t>());
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  // An object counts as an ObjectID when it has both keys; other objects, such as a written bit
  // string, fall through to the absent value at the end.
  if (j.is_object() && j.contains("type") && j.contains("instance"))
    return ObjectID{j["type"].get<ObjectType>(), j["instance"].get<ObjectInstance>()};
  if (j.is_array()) {
    ValueList l;
    for (const auto& e : j) l.push_back(DataFromJson(e));
    return l;
  }
  return PropertyValue{};
}

Json ObjectJson(const Object& o) {
  Json j{{"Name", o.Name}, {"Description", o.Description}, {"ID", {{"type", o.ID.Type}, {"instance", o.ID.Instance}}}};
  if (!o.Properties.empty()) {
    Json props = Json::array();
    for (const auto& p : o.Properties) {
      // Error is not part of the JSON form, so it is unset after reading back.
      props.push_back({{"Type", p.Type}, {"ArrayIndex", p.ArrayIndex}, {"Data", DataJson(p.Data)}, {"Priority", p.Priority}});
    }
    j["Properties"] = std::move(props);
  }
  return j;
}

// Missing keys take the defaults given here. A Name or Type of the wrong JSON type throws, and
// UnmarshalJSON turns that into an error result.
Object ObjectFromJson(const Json& j) {
  Object o;
  o.Name = j.value("Name", "");
  o.Description = j.value("Description", "");
  if (j.contains("ID") && j["ID"].is_object()) {
    o.ID.Type = j["ID"].value("type", ObjectType{0});
    o.ID.Instance = j["ID"].value("instance", ObjectInstance{0});
  }
  if (j.contains("Properties") && j["Properties"].is_array()) {
    for (const auto& pj : j["Properties"]) {
      Property p;
      p.Type = pj.value("Type", PropertyType{0});
      // Without an index the property stands for the whole, not for element 0, which on an array
      // is its length.
      p.ArrayIndex = pj.value("ArrayIndex", kArrayAll);
      if (pj.contains("Data")) p.Data = DataFromJson(pj["Data"]);
      p.Priority = pj.value("Priority", NPDUPriority{0});
      o.Properties.push_back(std::move(p));
    }
  }
  return o;
}

Json ObjectMapJson(const ObjectMap& m) {
  Json j = Json::object();
  for (const auto& [type, objects] : m.Types) {
    Json inner = Json::object();
    for (const auto& [instance, o] : objects) inner[std::to_string(instance)] = ObjectJson(o);
    j[ObjectTypeString(type)] = std::move(inner);
  }
  return j;
}

}  // namespace

size_t ObjectMap::Len() const {
  size_t n = 0;
  for (const auto& [type, objects] : Types) n += objects.size();
  return n;
}

std::string ObjectMap::MarshalJSON() const { return ObjectMapJson(*this).dump(); }

// Works straight on Types, so on an error the entries merged before it stay in the map. An object
// already present under the same type and instance is replaced whole, not combined field by field.
Result<> ObjectMap::UnmarshalJSON(std::string_view json) {
  Json j;
  try {
    j = Json::parse(json);
    if (!j.is_object()) return Fail("json: cannot unmarshal into an object map");
    for (const auto& [key, inner] : j.items()) {
      if (!inner.is_object()) return Failf("json: cannot unmarshal {} into an object map", inner.type_name());
      auto& objects = Types[GetType(key)];
      for (const auto& [instance, oj] : inner.items()) {
        ObjectInstance id = 0;
        auto [ptr, ec] = std::from_chars(instance.data(), instance.data() + instance.size(), id);
        // The whole key must be a decimal number that fits: "12" passes, while "12a", "-1" and an
        // empty key are refused.
        if (ec != std::errc() || ptr != instance.data() + instance.size())
          return Failf("json: invalid object instance {}", instance);
        objects[id] = ObjectFromJson(oj);
      }
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return {};
}

Result<> Device::CheckADPU() const {
  // Client::ReadMultiProperty calls this before encoding, as a limit of 0 would refuse any request
  // on its size.
  if (MaxApdu != 0) return {};
  return Failf("{} {}", "device.CheckADPU() incorrect ADPU size:", 0);
}

std::vector<Object> Device::ObjectSlice() const {
  std::vector<Object> out;
  for (const auto& [type, objects] : Objects.Types)
    for (const auto& [instance, o] : objects) out.push_back(o);
  return out;
}

std::string Device::MarshalJSON() const {
  Json addr{{"Net", Addr.Net}, {"Len", Addr.Len}, {"MacLen", Addr.MacLen}, {"Mac", Addr.Mac}, {"Adr", Addr.Adr}};
  Json j{{"device_id", DeviceID},         {"ip", Ip},
         {"port", Port},                  {"network_number", NetworkNumber},
         {"mac_mstp", MacMSTP},           {"max_apdu", MaxApdu},
         {"segmentation", static_cast<uint32_t>(Segmentation)},
         {"vendor", Vendor},              {"address", addr},
         {"supports_rpm", SupportsRPM},   {"supports_wpm", SupportsWPM},
         {"device_name", DeviceName},     {"vendor_name", VendorName}};
  return j.dump();
}

Result<Device> NewDevice(Device d) {
  namespace v = helpers::validation;
  // Port 0 is replaced before the range check, so it counts as unset and not as invalid.
  if (d.Port == 0) d.Port = 47808;
  if (!v::ValidPort(d.Port)) return Failf("invalid device port: {}", d.Port);
  in_addr v4{};
  in6_addr v6{};
  const std::string ip = v::NormaliseIPAddr(d.Ip);
  const bool ipv4 = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1 ||
                    (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6));
  if (!ipv4) return Failf("invalid device ip: {}", d.Ip);
  auto mac = helpers::ipbytes::New(ip, static_cast<uint16_t>(d.Port));
  if (!mac) return Fail(Error("fail ip2bytes", mac.error()));
  d.ID.Type = kDeviceType;
  d.Addr = Address{};
  d.Addr.Net = static_cast<uint16_t>(d.NetworkNumber);
  d.Addr.Len = 0;
  // MacLen 0 makes IsBroadcast() true, yet Client::Send still chooses unicast because Adr below
  // holds one octet. Client::ReadProperty raises Len to 1 through SetLength() before sending.
  d.Addr.MacLen = 0;
  d.Addr.Mac = std::move(*mac);
  d.Addr.Adr = {static_cast<uint8_t>(d.MacMSTP)};
  return d;
}

}  // namespace corvane::protocol::bacnet::btypes
