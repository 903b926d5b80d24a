// Option records of the PLC protocols that run over a serial line, TCP or a DTU modem: FATEK
// ("fatek"), Host Link ("hostLink"), MEWTOCOL ("mewtocol") and MELSEC MC ("mc").
#pragma once
#include <cstdint>
#include <string>

#include "models/options_common.h"

namespace corvane::models {

// The layout FATEK, Host Link and MEWTOCOL share. JSON members in this order: the serial
// settings, "linkMode", "dtuID", "ip" (left out when empty), "port", "connectTimeout",
// "readTimeout", "readTimeoutTimes", "deviceIdleTimeout" (these four left out when 0),
// "linkIdleTimeout", "frameInterval".
struct SerialPLCChannel : SerialOption {
  std::string LinkMode;
  std::string DTUID;
  std::string IP;
  int64_t Port = 0;
  int64_t ConnectTimeout = 0;     // seconds
  int64_t ReadTimeout = 0;        // milliseconds
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;  // seconds
  int64_t LinkIdleTimeout = 0;    // seconds
  int64_t FrameInterval = 0;      // milliseconds

  OrderedJson ToJson() const;
  // Sheets "HostLink", "MEWTOCOL", "FATEK": 通讯链路, IP, 端口, DTU (read in link mode dtu only),
  // 串口 and the six timing columns. Fails only on a bad serial text.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;

  friend bool operator==(const SerialPLCChannel&, const SerialPLCChannel&) = default;

 protected:
  void ReadJson(const detail::JsonReader& r);
};

struct FatekChannel : SerialPLCChannel {
  static FatekChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "fatek");
  friend bool operator==(const FatekChannel&, const FatekChannel&) = default;
};

struct HostLinkChannel : SerialPLCChannel {
  static HostLinkChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "hostLink");
  friend bool operator==(const HostLinkChannel&, const HostLinkChannel&) = default;
};

struct MewtocolChannel : SerialPLCChannel {
  static MewtocolChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "mewtocol");
  friend bool operator==(const MewtocolChannel&, const MewtocolChannel&) = default;
};

// MELSEC MC. JSON members in this order: the serial settings, "linkMode", "dtuID", "ip" (left
// out when empty), "port", "ip2" (left out when empty), "port2", "networkNum", "pcNum", "series"
// (left out when empty), "form", "connectTimeout" (left out when 0), "readTimeout",
// "readTimeoutTimes", "deviceIdleTimeout", "linkIdleTimeout", "frameInterval".
struct MelsecChannel : SerialOption {
  std::string LinkMode;
  std::string DTUID;
  std::string IP;
  int64_t Port = 0;
  std::string IP2;
  int64_t Port2 = 0;
  uint8_t NetworkNum = 0;
  uint8_t PCNum = 0;
  std::string Series;  // A, Q, QnA, R, L, AnA, AnU, FX, FX5U
  int64_t Form = 0;    // message format number
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;
  int64_t LinkIdleTimeout = 0;
  int64_t FrameInterval = 0;

  OrderedJson ToJson() const;
  static MelsecChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "mc");
  // Sheet "MC". 网络号 and PC号 are validated (PC号 255 when empty); ConnectTimeout is not carried.
  // Fails on a non-integer 网络号 or PC号 (in that order), then on a bad serial text.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;

  friend bool operator==(const MelsecChannel&, const MelsecChannel&) = default;
};

}  // namespace corvane::models
