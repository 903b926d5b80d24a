// The v3 message family: topics, the records this family adds, the decoding of commands and the
// encoding (and compression) of point messages.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "iot/iot.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::transpond::transpond_v3 {

inline constexpr std::string_view kSoftVersion = "5.3.6";
inline constexpr std::string_view kFamilyVersion = "Corvane-V3";
// Point messages whose JSON text is longer than this may be compressed.
inline constexpr size_t kCompressThreshold = 200;
// Values per real-time or history message.
inline constexpr size_t kPointsPerMessage = 100;

// ---- topics -----------------------------------------------------------------------------------
namespace topic {
// Published.
std::string Real(std::string_view gw);          // api/v3/event/real/GW
std::string RealGzip(std::string_view gw);      // api/v3/event/real_gz/GW
std::string RealSnappy(std::string_view gw);    // api/v3/event/real_snappy/GW
std::string His(std::string_view gw);           // api/v3/event/his/GW
std::string HisGzip(std::string_view gw);       // api/v3/event/his_gz/GW
std::string HisSnappy(std::string_view gw);     // api/v3/event/his_snappy/GW
std::string Serial(std::string_view gw);        // api/v3/event/serial/GW
std::string ChanState(std::string_view gw, std::string_view channel_id);  // api/v3/event/chan_state/GW/CH
std::string DevState(std::string_view gw, std::string_view device_id);    // api/v3/event/dev_state/GW/DEV
std::string GwState(std::string_view gw);       // api/v3/event/gw_state/GW (also the will)
std::string Register(std::string_view gw);      // api/v3/event/register/GW
std::string Ack(std::string_view gw);           // api/v3/service/ack/GW
std::string NtpRequest(std::string_view gw);    // api/v3/service/ntp/request/GW
std::string MonitorResponse(std::string_view gw);  // api/v3/service/monitor/response/GW
// Subscribed.
std::string SetValue(std::string_view gw);       // api/v3/service/set_value/GW
std::string BatchSetValue(std::string_view gw);  // api/v3/service/batch_set_value/GW
std::string CallReal(std::string_view gw);       // api/v3/service/call_real/GW
std::string CallHis(std::string_view gw);        // api/v3/service/call_his/GW
std::string ChanRestart(std::string_view gw);    // api/v3/service/chan_restart/GW
std::string Deploy(std::string_view gw);         // api/v3/service/deploy/GW
std::string UploadRequest(std::string_view gw);  // api/v3/service/upload/request/GW
std::string UploadRequestV4(std::string_view gw);  // api/v4/service/upload/request/GW
std::string MonitorRequest(std::string_view gw);   // api/v3/service/monitor/request/GW
std::string NtpResponse(std::string_view gw);      // api/v3/service/ntp/response/GW
}  // namespace topic

// ---- records ----------------------------------------------------------------------------------

// Gateway on-line state: "gatewayID" (left out when empty), "state" (1 online, 0 offline), "timestamp".
struct GatewayState {
  std::string GatewayID;
  int64_t State = 0;
  Time Timestamp;
  std::string Encode() const;
  static Result<GatewayState> Decode(std::string_view text);
};

// The will: exactly {"gatewayID":GW,"state":0}, no timestamp.
std::string WillPayload(std::string_view gw);

// "projectID", "gatewayID", "name", "sn", "type", "firmVersion", "softVersion", "version".
struct GatewayRegisterInfo {
  std::string ProjectID;
  std::string GatewayID;
  std::string Name;
  std::string SN;
  std::string Type;
  std::string FirmVersion;
  std::string SoftVersion;
  std::string Version;
  // Filled from the configuration; the name falls back to the gateway ID.
  static GatewayRegisterInfo FromConfig(const config::Config& c);
  std::string Encode() const;
};

// ---- reading commands -------------------------------------------------------------------------

Result<iot::SetValueRequest> DecodeSetValue(std::string_view payload);
Result<iot::BatchSetValueRequest> DecodeBatchSetValue(std::string_view payload);
Result<iot::DataChannelRestartRequest> DecodeChannelRestart(std::string_view payload);
Result<iot::CallHisRequest> DecodeCallHis(std::string_view payload);
Result<iot::MonitorInfoRequest> DecodeMonitorRequest(std::string_view payload);
Result<iot::NTPMessage> DecodeNtp(std::string_view payload);

// ---- point messages ---------------------------------------------------------------------------

enum class PointTopic { Real, His };

struct Outgoing {
  std::string topic;
  std::string payload;
};

// The JSON array of the values on the plain topic, or, when the text is longer than 200 bytes and
// compression is exactly "gzip" or "snappy", the compressed text on the "_gz" or "_snappy" topic.
Result<Outgoing> EncodePoints(PointTopic kind, std::string_view gw, const std::vector<iot::PointData>& points,
                              std::string_view compression);

}  // namespace corvane::transpond::transpond_v3
