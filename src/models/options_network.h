// Option records of the device protocols that reach their devices over the network only:
// S7 ("s7"), CIP ("cip"), FINS ("fins"), ADS ("ads"), KEYENCE ("keyence"), IEC 104 ("iec104"),
// BACnet/IP ("bacnet"), HJ 212 ("hj212") and SL651 ("sl651").
//
// Each record writes its JSON members in field order; the members noted "omitted when empty"
// are left out when zero or empty. Every Import sets the whole record; cells that are empty or
// not an integer give 0 unless a field is noted as validated.
#pragma once
#include <cstdint>
#include <string>

#include "models/options_common.h"

namespace corvane::models {

// Sheet "S7": 主IP, 主端口, 副IP, 副端口, 机架号, 槽位号, 读超时(ms), 连续超时次数,
// 恢复采集周期(s), 通讯链路超时(s), 帧间隔ms. "ip", "ip2" omitted when empty.
struct S7Channel {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;
  int64_t Port2 = 0;
  int64_t Rack = 0;
  int64_t Slot = 0;
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;
  int64_t LinkIdleTimeout = 0;
  int64_t FrameInterval = 0;

  OrderedJson ToJson() const;
  static S7Channel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "s7");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const S7Channel&, const S7Channel&) = default;
};

// Sheet "AB_CIP": 主IP, 主端口, 副IP, 副端口, 槽位号, 连接超时(s), 帧间隔ms. "ip", "ip2" omitted when empty.
struct CIPChannel {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;
  int64_t Port2 = 0;
  int64_t Slot = 0;
  int64_t ConnectTimeout = 0;
  int64_t FrameInterval = 0;

  OrderedJson ToJson() const;
  static CIPChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "cip");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const CIPChannel&, const CIPChannel&) = default;
};

// Sheet "Fins" (Port is not carried): 主IP, 主端口, 副IP, 副端口, 源网络地址, 源节点, 目标网络地址,
// 目标节点, 目标单元, 连接超时(s), 读超时(ms), 连续超时次数, 恢复采集周期(s), 帧间隔ms.
// "connectTimeout", "readTimeout", "readTimeoutTimes", "deviceIdleTimeout" omitted when 0.
struct FinsChannel {
  int64_t Port = 0;  // local port
  std::string RemoteIP;
  int64_t RemotePort = 0;
  std::string RemoteIP2;
  int64_t RemotePort2 = 0;
  uint8_t SrcNetwork = 0;
  uint8_t SrcNode = 0;
  uint8_t DstNetwork = 0;
  uint8_t DstNode = 0;
  uint8_t DstUnit = 0;
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;
  int64_t FrameInterval = 0;

  OrderedJson ToJson() const;
  static FinsChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "fins");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const FinsChannel&, const FinsChannel&) = default;
};

// Sheet "ADS": IP, 端口, 源网络地址 (Sender), 目标网络地址 (Target), 连接超时(s), 读超时(ms),
// 连续超时次数, 通讯链路超时(s), 帧间隔ms. "ip", "target", "sender", "connectTimeout",
// "readTimeout", "readTimeoutTimes" omitted when empty.
struct AdsChannel {
  std::string IP;
  int64_t Port = 0;
  std::string Target;  // AMS address "net.id.of.six.numbers:port", e.g. 192.168.1.100.1.1:851
  std::string Sender;  // the gateway's own AMS address
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t LinkIdleTimeout = 0;
  int64_t FrameInterval = 0;

  OrderedJson ToJson() const;
  static AdsChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "ads");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const AdsChannel&, const AdsChannel&) = default;
};

// Sheet "KEYENCE" (ConnectTimeout is not carried): 主IP, 主端口, 副IP, 副端口, 网络号 (validated;
// exported empty when 0), PC号 (validated; 255 when empty), 读超时(ms), 连续超时次数,
// 恢复采集周期(s), 通讯链路超时(s), 帧间隔ms. "ip", "ip2", "connectTimeout" omitted when empty.
struct KeyenceChannel {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;
  int64_t Port2 = 0;
  uint8_t NetworkNum = 0;
  uint8_t PCNum = 0;
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;
  int64_t LinkIdleTimeout = 0;
  int64_t FrameInterval = 0;

  OrderedJson ToJson() const;
  static KeyenceChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "keyence");
  // Fails on a non-integer 网络号 or PC号 (network number first).
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const KeyenceChannel&, const KeyenceChannel&) = default;
};

// Sheet "IEC104" (TimeSyncInterval is not carried): IP, 端口, 公共地址, 传输原因字节数, T1, T2, T3,
// K, W, 连接超时(s), 总召唤间隔(s), 电能召唤间隔(s), 测试命令周期(s). "ip" omitted when empty.
struct IEC104Channel {
  std::string IP;
  int64_t Port = 0;
  uint64_t ConnectTimeout = 0;  // seconds
  uint64_t T1 = 0;              // seconds
  uint64_t T2 = 0;
  uint64_t T3 = 0;
  uint16_t K = 0;  // unacknowledged I-frames allowed
  uint16_t W = 0;  // I-frames after which an acknowledgement is due
  int64_t CauseSize = 0;      // bytes of the cause of transmission
  int16_t CommonAddress = 0;  // common address of the ASDU
  int64_t GIInterval = 0;     // general interrogation, seconds
  int64_t CIInterval = 0;     // counter interrogation, seconds
  int64_t TimeSyncInterval = 0;
  int64_t TestInterval = 0;

  OrderedJson ToJson() const;
  static IEC104Channel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "iec104");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const IEC104Channel&, const IEC104Channel&) = default;
};

// Sheet "BACnet_IP": IP, 端口: the address and UDP port the channel's BACnet/IP client opens.
// "ip" omitted when empty.
struct BacnetChannel {
  std::string IP;
  int64_t Port = 0;

  OrderedJson ToJson() const;
  static BacnetChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "bacnet");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const BacnetChannel&, const BacnetChannel&) = default;
};

// Sheet "HJ212": IP, 端口, 访问密码: where the gateway listens for data loggers, and the access
// password ("accessPassword", omitted when empty; empty: PW is not checked) that the loggers send.
// "ip" omitted when empty. The password is a secret: never log it.
struct HJ212Channel {
  std::string IP;
  int64_t Port = 0;
  std::string AccessPassword;

  OrderedJson ToJson() const;
  static HJ212Channel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "hj212");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const HJ212Channel&, const HJ212Channel&) = default;
};

// Sheet "SL651-2014": IP, 端口, 传输模式, 编码, 读超时(ms), 通讯链路超时(s). "ip" omitted when empty.
struct SL651Channel {
  std::string IP;
  int64_t Port = 0;
  std::string Mode;   // transfer mode, e.g. M1
  std::string Codec;  // ASCII or HEX
  int64_t ReadTimeout = 0;
  int64_t LinkIdleTimeout = 0;

  OrderedJson ToJson() const;
  static SL651Channel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "sl651");
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;
  friend bool operator==(const SL651Channel&, const SL651Channel&) = default;
};

}  // namespace corvane::models
