// Option records of Modbus (key "modbus"), DL/T 645 ("dl645") and CJ/T 188 ("cj188") channels:
// one layout for the three, over a serial port, TCP, a DTU modem or a LoRa gateway.
#pragma once
#include <cstdint>
#include <string>

#include "models/options_common.h"

namespace corvane::models {

// JSON members in this order: the serial settings, "ip" (left out when empty), "port", "ip2"
// (left out when empty), "port2", "dtuID", "loraID", "linkMode", "connectTimeout" (left out
// when 0), "readTimeout", "readTimeoutTimes", "deviceIdleTimeout", "linkIdleTimeout",
// "frameInterval".
struct ModbusChannel : SerialOption {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;  // backup address
  int64_t Port2 = 0;
  std::string DTUID;
  std::string LoraID;
  std::string LinkMode;            // net, dtu, serial, auto, serial_net (the collector also knows tcp, lora)
  int64_t ConnectTimeout = 0;      // seconds
  int64_t ReadTimeout = 0;         // milliseconds
  int64_t ReadTimeoutTimes = 0;    // consecutive time-outs before a device counts as offline
  int64_t DeviceIdleTimeout = 0;   // seconds an offline device rests
  int64_t LinkIdleTimeout = 0;     // seconds without a good exchange before the link counts as dead
  int64_t FrameInterval = 0;       // milliseconds between request frames

  OrderedJson ToJson() const;
  static ModbusChannel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "modbus");

  // Modbus RTU sheet (also DLT645-1997, DLT645-2007, CJT188-2004, CJT188-2018): 通讯链路, IP,
  // 端口, DTU, 串口, 连接超时(s), 读超时(ms), 连续超时次数, 恢复采集周期(s), 通讯链路超时(s), 帧间隔ms.
  // Fails only on a bad serial text.
  Result<> ImportRTU(const common::Row& row, const common::ExcelRowReader& header);
  Cells ExportRTU(Cells row) const;
  // Modbus TCP sheet: 主IP, 主端口, 副IP, 副端口 and the six timing columns. Never fails.
  Result<> ImportTCP(const common::Row& row, const common::ExcelRowReader& header);
  Cells ExportTCP(Cells row) const;

  friend bool operator==(const ModbusChannel&, const ModbusChannel&) = default;
};

// Same fields, JSON and sheet as ModbusChannel; the sheets use ImportRTU and ExportRTU.
struct DL645Channel : ModbusChannel {
  static DL645Channel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "dl645");
  friend bool operator==(const DL645Channel&, const DL645Channel&) = default;
};

struct CJ188Channel : ModbusChannel {
  static CJ188Channel FromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = "cj188");
  friend bool operator==(const CJ188Channel&, const CJ188Channel&) = default;
};

}  // namespace corvane::models
