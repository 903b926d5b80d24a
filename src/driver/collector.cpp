/*
 * Supplies the answers of collectors that cannot browse a server, and converts on-demand read
 * requests to and from JSON. Both conversions use the same member names, so what ToJson writes can
 * be read back.
 */
#include "driver/collector.h"

namespace corvane::driver {

Result<OrderedJson> Collector::Browse() { return Fail("not supported"); }
Result<std::vector<std::string>> Collector::GetOPCServers() { return std::vector<std::string>{}; }

OrderedJson ToJson(const CallDataRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["channelName"] = r.ChannelName;
  OrderedJson points = OrderedJson::object();
  for (const auto& [device, ids] : r.DevicePoints) points[device] = ids;
  j["devicePoints"] = std::move(points);
  j["frameName"] = r.FrameName;
  return j;
}

Result<CallDataRequest> CallDataRequestFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("callDataRequest: not an object");
  CallDataRequest r;
  // Reads an optional text member: absent or null leaves the target empty, and any other type
  // fails with the member's name.
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("callDataRequest: {} is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto e = text("channelName", r.ChannelName); !e) return Fail(e.error());
  if (auto e = text("frameName", r.FrameName); !e) return Fail(e.error());
  if (auto it = j.find("devicePoints"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("callDataRequest: devicePoints is not an object");
    for (const auto& [device, ids] : it->items()) {
      // The entry is made before the null test, so {"d1": null} keeps device d1 with an empty list
      // instead of dropping it.
      auto& list = r.DevicePoints[device];
      if (ids.is_null()) continue;
      if (!ids.is_array()) return Failf("callDataRequest: devicePoints.{} is not a list", device);
      for (const auto& id : ids) {
        if (!id.is_string()) return Failf("callDataRequest: devicePoints.{} holds a value that is not a string", device);
        list.push_back(id.get<std::string>());
      }
    }
  }
  return r;
}

}  // namespace corvane::driver
