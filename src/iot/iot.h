// Message records shared between collectors, processor, cache, buses, history and the northbound side,
// with their JSON wire form (key order as written here, empty fields left out where marked).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::iot {

// Good quality; a value of a device that went offline.
inline constexpr uint16_t kQualityGood = 0;
inline constexpr uint16_t kQualityOffline = 0x8031;

// Declares the text helpers of a record: Encode() writes compact JSON, Decode(text) reads it.
#define CORVANE_IOT_TEXT_HELPERS(T)                                                  \
  std::string Encode() const;                                                        \
  static ::corvane::Result<T> Decode(std::string_view text,                          \
                                     ::corvane::NumberMode mode = ::corvane::NumberMode::Native)

// One value of one point.
// JSON: "deviceID", "pointID", "value", "quality", "timestamp", "notSave" (only when true).
// Decoding "timestamp": absent or null -> now; a number -> Unix ms (fraction dropped, local zone);
// text -> RFC 3339; anything else fails with "invalid timestamp: %v".
struct PointData {
  std::string DeviceID;
  std::string PointID;
  corvane::Value Value;
  uint16_t Quality = 0;
  corvane::Time Timestamp;
  bool NotSave = false;

  // A zero Timestamp becomes t.
  void PrepareTimestamp(corvane::Time t);
  // Appends the JSON object to out (the fast path of Encode).
  void AppendJson(std::string& out) const;
  CORVANE_IOT_TEXT_HELPERS(PointData);
};

// One timestamped value of a series. JSON: "value", "quality", "timestamp" (decoded as in PointData).
struct SerialDataItem {
  corvane::Value Value;
  uint16_t Quality = 0;
  corvane::Time Timestamp;
  CORVANE_IOT_TEXT_HELPERS(SerialDataItem);
};

// A series of values of one point.
// JSON: "deviceID", "pointID", "items", "deviceTypeID", "projectID", "gatewayID" (all always written).
struct SerialData {
  std::string DeviceID;
  std::string PointID;
  std::vector<SerialDataItem> Items;
  std::string DeviceTypeID;
  std::string ProjectID;
  std::string GatewayID;
  CORVANE_IOT_TEXT_HELPERS(SerialData);
};

// Device description; never part of JSON.
struct DeviceInfo {
  std::string DeviceTypeID;
  std::string DeviceName;
  std::string DeviceTypeName;
  std::map<std::string, std::map<std::string, std::string>> DevicePoint;
};

// The field values of one device as a device or another gateway sends them.
// JSON: "deviceID" (left out when empty), "fields", "quality" (left out when empty),
// "timestamp" (the raw timestamp, left out when null).
struct DeviceData : DeviceInfo {
  std::string DeviceID;
  ValueMap Fields;
  std::map<std::string, int64_t> Quality;
  corvane::Value TimestampRaw;  // as decoded: text, number or time; null = absent
  corvane::Time Timestamp;      // settled by PrepareTimestamp; not in JSON

  // Settles Timestamp from TimestampRaw (received = time of reception), then sets TimestampRaw to
  // that time. Without a raw timestamp, a zero Timestamp or one more than 24 h ahead of the clock
  // becomes `received`. Raw text that is not RFC 3339 gives the zero time; number text that is not
  // an integer, and kinds that are not times, leave Timestamp as it is.
  void PrepareTimestamp(corvane::Time received);
  CORVANE_IOT_TEXT_HELPERS(DeviceData);
};

// Online state of a device.
// JSON: "deviceID" (left out when empty), "state", "timestamp", "isGateway".
struct DeviceState : DeviceInfo {
  std::string DeviceID;
  int64_t State = 0;
  corvane::Time Timestamp;
  bool IsGateway = false;
  CORVANE_IOT_TEXT_HELPERS(DeviceState);
};

// Running and connected state of a data channel.
// JSON: "gatewayID", "channelID", "running", "connected", "timestamp" (all always written).
struct ChannelState {
  std::string GatewayID;
  std::string ChannelID;
  bool Running = false;
  bool Connected = false;
  corvane::Time Timestamp;
  CORVANE_IOT_TEXT_HELPERS(ChannelState);
};

// A write of one value. JSON: "id" and "gatewayID" (left out when empty), "deviceID", "pointID",
// "value" (text), "time". The web form uses the same keys.
struct SetValueRequest {
  std::string ID;
  std::string GatewayID;
  std::string DeviceID;
  std::string PointID;
  std::string Value;
  corvane::Time Time;
  CORVANE_IOT_TEXT_HELPERS(SetValueRequest);
};

// Device ID -> point ID -> value text.
using DeviceValues = std::map<std::string, std::map<std::string, std::string>>;

// A write of many values. JSON: "id" and "gatewayID" (left out when empty), "devices", "time".
struct BatchSetValueRequest {
  std::string ID;
  std::string GatewayID;
  DeviceValues Devices;
  corvane::Time Time;
  CORVANE_IOT_TEXT_HELPERS(BatchSetValueRequest);
};

// The reply to a remote command; also an error value whose text is ErrMsg.
// JSON: "id", "messageID" (left out when empty), "errCode" (left out when 0), "errMsg" (left out
// when empty), "payload" (always).
struct RPCResponse {
  std::string ID;
  std::string MessageID;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string Payload;

  const std::string& ErrorText() const { return ErrMsg; }
  corvane::Error AsError() const { return corvane::Error(ErrMsg); }
  CORVANE_IOT_TEXT_HELPERS(RPCResponse);
};

// Remote-command records.
struct MonitorInfoRequest {  // "id"
  std::string ID;
  CORVANE_IOT_TEXT_HELPERS(MonitorInfoRequest);
};

struct MonitorInfoResponse {  // "id", "info", "errCode" (left out when 0), "errMsg" (left out when empty)
  std::string ID;
  ValueMap Info;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  CORVANE_IOT_TEXT_HELPERS(MonitorInfoResponse);
};

struct CallHisRequest {  // "since", "until"
  int64_t Since = 0;
  int64_t Until = 0;
  CORVANE_IOT_TEXT_HELPERS(CallHisRequest);
};

struct DataChannelRestartRequest {  // "id" (left out when empty), "gatewayID", "dataChannelID"
  std::string ID;
  std::string GatewayID;
  std::string DataChannelID;
  CORVANE_IOT_TEXT_HELPERS(DataChannelRestartRequest);
};

struct GatewayDeployRequest {  // "id" (left out when empty), "gatewayID", "fileUrl"
  std::string ID;
  std::string GatewayID;
  std::string FileUrl;
  CORVANE_IOT_TEXT_HELPERS(GatewayDeployRequest);
};

struct NTPMessage {  // "id" (left out when empty), "deviceSendTime", "serverSendTime", "serverRecvTime"
  std::string ID;
  int64_t DeviceSendTime = 0;
  int64_t ServerSendTime = 0;
  int64_t ServerRecvTime = 0;
  CORVANE_IOT_TEXT_HELPERS(NTPMessage);
};

// "id" (left out when empty), "gatewayID", "deviceID", "pointID" (ChannelID), "funcCode",
// "value" (Direction), "speed".
struct PTZRequest {
  std::string ID;
  std::string GatewayID;
  std::string DeviceID;
  std::string ChannelID;
  std::string FuncCode;
  std::string Direction;
  std::string Speed;
  CORVANE_IOT_TEXT_HELPERS(PTZRequest);
};

// One log line of a data channel (no JSON form).
struct CmdMsg {
  std::string ID;     // channel ID
  std::string Msg;
  std::string Level;  // level name
  corvane::Time Time;
};

#undef CORVANE_IOT_TEXT_HELPERS

// JSON objects of the records. to_json is the nlohmann hook (OrderedJson j = record).
#define CORVANE_IOT_JSON(T)                                                                     \
  void to_json(OrderedJson& j, const T& v);                                                     \
  Result<> FromJson(const OrderedJson& j, T& out, NumberMode mode = NumberMode::Native)
CORVANE_IOT_JSON(PointData);
CORVANE_IOT_JSON(SerialDataItem);
CORVANE_IOT_JSON(SerialData);
CORVANE_IOT_JSON(DeviceData);
CORVANE_IOT_JSON(DeviceState);
CORVANE_IOT_JSON(ChannelState);
CORVANE_IOT_JSON(SetValueRequest);
CORVANE_IOT_JSON(BatchSetValueRequest);
CORVANE_IOT_JSON(RPCResponse);
CORVANE_IOT_JSON(MonitorInfoRequest);
CORVANE_IOT_JSON(MonitorInfoResponse);
CORVANE_IOT_JSON(CallHisRequest);
CORVANE_IOT_JSON(DataChannelRestartRequest);
CORVANE_IOT_JSON(GatewayDeployRequest);
CORVANE_IOT_JSON(NTPMessage);
CORVANE_IOT_JSON(PTZRequest);
#undef CORVANE_IOT_JSON

template <typename T>
OrderedJson ToJson(const T& v) {
  OrderedJson j;
  to_json(j, v);
  return j;
}

// A JSON array of records (for example the real-time messages: a list of PointData).
std::string EncodeList(const std::vector<PointData>& list);
template <typename T>
std::string EncodeList(const std::vector<T>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& v : list) a.push_back(ToJson(v));
  return Dump(a);
}

// Decodes a JSON array of records; the first element that fails ends the decoding.
template <typename T>
Result<std::vector<T>> DecodeList(std::string_view text, NumberMode mode = NumberMode::Native) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return std::vector<T>{};
  if (!j->is_array()) return Fail("json: cannot unmarshal non-array into a list");
  std::vector<T> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    T v;
    if (auto r = FromJson(e, v, mode); !r) return Fail(r.error());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace corvane::iot
