/*
 * Turns v3 records into topic and payload text and turns received payloads back into records.
 * Commands take one path: the public decoder names the record type and its JSON members, and
 * DecodeRecord parses, matches the members and fills the record. Point lists go through
 * EncodePoints, which picks payload form and topic together so that the two agree. Failures come
 * back as Result errors, and the functions share no mutable state, so they need no order of calls.
 */
#include "transpond/transpond_v3/messages.h"

#include <fmt/format.h>

#include "transpond/common/compress.h"
#include "transpond/common/json_members.h"

namespace corvane::transpond::transpond_v3 {

namespace topic {
// The gateway ID goes into every topic as it is. A "/" in it would add a topic level, and "+" or
// "#" is not allowed in an MQTT topic that is published to.
std::string Real(std::string_view gw) { return fmt::format("api/v3/event/real/{}", gw); }
// The payload form shows in the topic alone, so a subscriber has to choose its decoding by topic:
// real, real_gz or real_snappy.
std::string RealGzip(std::string_view gw) { return fmt::format("api/v3/event/real_gz/{}", gw); }
std::string RealSnappy(std::string_view gw) { return fmt::format("api/v3/event/real_snappy/{}", gw); }
std::string His(std::string_view gw) { return fmt::format("api/v3/event/his/{}", gw); }
std::string HisGzip(std::string_view gw) { return fmt::format("api/v3/event/his_gz/{}", gw); }
std::string HisSnappy(std::string_view gw) { return fmt::format("api/v3/event/his_snappy/{}", gw); }
std::string Serial(std::string_view gw) { return fmt::format("api/v3/event/serial/{}", gw); }
// The channel is a level of its own after the gateway, so a subscription ending in "/+" covers all
// channels of one gateway.
std::string ChanState(std::string_view gw, std::string_view ch) {
  return fmt::format("api/v3/event/chan_state/{}/{}", gw, ch);
}
std::string DevState(std::string_view gw, std::string_view dev) {
  return fmt::format("api/v3/event/dev_state/{}/{}", gw, dev);
}
std::string GwState(std::string_view gw) { return fmt::format("api/v3/event/gw_state/{}", gw); }
std::string Register(std::string_view gw) { return fmt::format("api/v3/event/register/{}", gw); }
std::string Ack(std::string_view gw) { return fmt::format("api/v3/service/ack/{}", gw); }
std::string NtpRequest(std::string_view gw) { return fmt::format("api/v3/service/ntp/request/{}", gw); }
std::string MonitorResponse(std::string_view gw) { return fmt::format("api/v3/service/monitor/response/{}", gw); }
std::string SetValue(std::string_view gw) { return fmt::format("api/v3/service/set_value/{}", gw); }
std::string BatchSetValue(std::string_view gw) { return fmt::format("api/v3/service/batch_set_value/{}", gw); }
std::string CallReal(std::string_view gw) { return fmt::format("api/v3/service/call_real/{}", gw); }
std::string CallHis(std::string_view gw) { return fmt::format("api/v3/service/call_his/{}", gw); }
std::string ChanRestart(std::string_view gw) { return fmt::format("api/v3/service/chan_restart/{}", gw); }
std::string Deploy(std::string_view gw) { return fmt::format("api/v3/service/deploy/{}", gw); }
std::string UploadRequest(std::string_view gw) { return fmt::format("api/v3/service/upload/request/{}", gw); }
// The one topic here under api/v4; a subscription to api/v3/# does not match it.
std::string UploadRequestV4(std::string_view gw) { return fmt::format("api/v4/service/upload/request/{}", gw); }
std::string MonitorRequest(std::string_view gw) { return fmt::format("api/v3/service/monitor/request/{}", gw); }
std::string NtpResponse(std::string_view gw) { return fmt::format("api/v3/service/ntp/response/{}", gw); }
}  // namespace topic

namespace {

// T needs a default constructor and an iot::FromJson overload. The first step that fails ends the
// decoding, and its error is returned in place of a partly filled record.
template <typename T>
Result<T> DecodeRecord(std::string_view payload, std::initializer_list<std::string_view> names) {
  auto j = ParseJson(payload);
  if (!j) return Fail(j.error());
  T out;
  if (auto r = iot::FromJson(common::CanonicalMembers(*j, names), out); !r) return Fail(r.error());
  return out;
}

}  // namespace

// State and timestamp are written even at their default values; only the gateway ID can be absent.
std::string GatewayState::Encode() const {
  OrderedJson j = OrderedJson::object();
  if (!GatewayID.empty()) j["gatewayID"] = GatewayID;
  j["state"] = State;
  j["timestamp"] = Timestamp.Rfc3339Nano();
  return Dump(j);
}

// Absent and null members keep their defaults, while a member of the wrong type fails the whole
// decode. For example {"state":1} gives State 1 with an empty GatewayID and a default Timestamp.
Result<GatewayState> GatewayState::Decode(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  OrderedJson j = common::CanonicalMembers(*parsed, {"gatewayID", "state", "timestamp"});
  // Arrays, strings and numbers are refused here, before the member lookups. Null passes, and the
  // check below turns it into a default record, whose State 0 means offline.
  if (!j.is_object() && !j.is_null()) return Fail("json: cannot unmarshal into GatewayState");
  GatewayState s;
  if (j.is_null()) return s;
  if (auto it = j.find("gatewayID"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("json: cannot unmarshal into field GatewayState.gatewayID of type string");
    s.GatewayID = it->get<std::string>();
  }
  if (auto it = j.find("state"); it != j.end() && !it->is_null()) {
    // Only JSON integers pass: 1 is accepted, 1.0 and "1" are refused.
    if (!it->is_number_integer()) return Fail("json: cannot unmarshal into field GatewayState.state of type int");
    s.State = it->get<int64_t>();
  }
  if (auto it = j.find("timestamp"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
    auto t = Time::ParseRfc3339(it->get<std::string>());
    if (!t) return Fail(t.error());
    s.Timestamp = *t;
  }
  return s;
}

// The broker receives a will at connect time and publishes it later, so a timestamp here would
// tell the time of connecting, not of the loss. Unlike in GatewayState::Encode, an empty gateway
// ID is still written.
std::string WillPayload(std::string_view gw) {
  OrderedJson j = OrderedJson::object();
  j["gatewayID"] = std::string(gw);
  j["state"] = 0;
  return Dump(j);
}

// SoftVersion and Version come from the constants in messages.h, while FirmVersion comes from the
// configuration.
GatewayRegisterInfo GatewayRegisterInfo::FromConfig(const config::Config& c) {
  GatewayRegisterInfo r;
  r.ProjectID = c.ProjectID;
  r.GatewayID = c.GatewayID;
  r.Name = c.Name.empty() ? c.GatewayID : c.Name;
  r.SN = c.SN;
  r.Type = c.Type;
  r.FirmVersion = c.FirmVersion;
  r.SoftVersion = std::string(kSoftVersion);
  r.Version = std::string(kFamilyVersion);
  return r;
}

// Empty fields are written as empty strings, so the receiver finds all eight members in each
// registration.
std::string GatewayRegisterInfo::Encode() const {
  OrderedJson j = OrderedJson::object();
  j["projectID"] = ProjectID;
  j["gatewayID"] = GatewayID;
  j["name"] = Name;
  j["sn"] = SN;
  j["type"] = Type;
  j["firmVersion"] = FirmVersion;
  j["softVersion"] = SoftVersion;
  j["version"] = Version;
  return Dump(j);
}

Result<iot::SetValueRequest> DecodeSetValue(std::string_view payload) {
  return DecodeRecord<iot::SetValueRequest>(payload, {"id", "gatewayID", "deviceID", "pointID", "value", "time"});
}
Result<iot::BatchSetValueRequest> DecodeBatchSetValue(std::string_view payload) {
  return DecodeRecord<iot::BatchSetValueRequest>(payload, {"id", "gatewayID", "devices", "time"});
}
Result<iot::DataChannelRestartRequest> DecodeChannelRestart(std::string_view payload) {
  return DecodeRecord<iot::DataChannelRestartRequest>(payload, {"id", "gatewayID", "dataChannelID"});
}
// The name list has no gatewayID, unlike the three commands above, so the gateway is named only by
// the topic.
Result<iot::CallHisRequest> DecodeCallHis(std::string_view payload) {
  return DecodeRecord<iot::CallHisRequest>(payload, {"since", "until"});
}
Result<iot::MonitorInfoRequest> DecodeMonitorRequest(std::string_view payload) {
  return DecodeRecord<iot::MonitorInfoRequest>(payload, {"id"});
}
Result<iot::NTPMessage> DecodeNtp(std::string_view payload) {
  return DecodeRecord<iot::NTPMessage>(payload, {"id", "deviceSendTime", "serverSendTime", "serverRecvTime"});
}

// The number of points is not limited here: 250 points become one message, so callers must split
// by kPointsPerMessage themselves.
Result<Outgoing> EncodePoints(PointTopic kind, std::string_view gw, const std::vector<iot::PointData>& points,
                              std::string_view compression) {
  std::string text = iot::EncodeList(points);
  const bool real = kind == PointTopic::Real;
  // The size is that of the JSON text in bytes, before compression: 200 stays plain, 201 may be
  // compressed. An unknown compression name is no error and falls through to the plain topic.
  if (text.size() > kCompressThreshold) {
    if (compression == "gzip") {
      auto z = common::Gzip(text);
      // A gzip failure fails the call; the plain text is not sent instead.
      if (!z) return Fail(z.error());
      return Outgoing{real ? topic::RealGzip(gw) : topic::HisGzip(gw), std::move(*z)};
    }
    if (compression == "snappy") {
      return Outgoing{real ? topic::RealSnappy(gw) : topic::HisSnappy(gw), common::SnappyFrame(text)};
    }
  }
  return Outgoing{real ? topic::Real(gw) : topic::His(gw), std::move(text)};
}

}  // namespace corvane::transpond::transpond_v3
