// Option layouts that several protocols share field for field; each protocol's record derives
// from one and adds only its JSON key and stored position (driver/<protocol>/options.h).
#pragma once
#include <cstdint>
#include <string>

#include "models/option_fields.h"
#include "models/options_common.h"

namespace corvane::models {

// A device polled over a serial port, TCP, a DTU modem or a LoRa gateway. JSON members in this
// order: the serial settings, "ip" (left out when empty), "port", "ip2" (left out when empty),
// "port2", "dtuID", "loraID", "linkMode", "connectTimeout" (left out when 0), "readTimeout",
// "readTimeoutTimes", "deviceIdleTimeout", "linkIdleTimeout", "frameInterval".
struct LinkChannel : SerialOption {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;  // backup address
  int64_t Port2 = 0;
  std::string DTUID;
  std::string LoraID;
  std::string LinkMode;            // net, dtu, serial, auto, serial_net (collectors also know tcp, lora)
  int64_t ConnectTimeout = 0;      // seconds
  int64_t ReadTimeout = 0;         // milliseconds
  int64_t ReadTimeoutTimes = 0;    // consecutive time-outs before a device counts as offline
  int64_t DeviceIdleTimeout = 0;   // seconds an offline device rests
  int64_t LinkIdleTimeout = 0;     // seconds without a good exchange before the link counts as dead
  int64_t FrameInterval = 0;       // milliseconds between request frames

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    SerialFields(v, r);
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("ip2").OmitEmpty(), r.IP2);
    v(Key("port2"), r.Port2);
    v(Key("dtuID"), r.DTUID);
    v(Key("loraID"), r.LoraID);
    v(Key("linkMode"), r.LinkMode);
    v(Key("connectTimeout").OmitEmpty(), r.ConnectTimeout);
    v(Key("readTimeout"), r.ReadTimeout);
    v(Key("readTimeoutTimes"), r.ReadTimeoutTimes);
    v(Key("deviceIdleTimeout"), r.DeviceIdleTimeout);
    v(Key("linkIdleTimeout"), r.LinkIdleTimeout);
    v(Key("frameInterval"), r.FrameInterval);
  }

  // The six timing columns both sheets end with.
  template <class V, class Self>
  static void TimingColumns(V& v, Self& r) {
    v(Col("连接超时(s)").Sample(5), r.ConnectTimeout);
    v(Col("读超时(ms)").Names("读超时", "读超时(ms)").Sample(500).Gt(100), r.ReadTimeout);
    v(Col("连续超时次数").Sample(20).Gt(0), r.ReadTimeoutTimes);
    v(Col("恢复采集周期(s)").Names("恢复采集周期", "恢复采集周期(s)").Sample(20).Gt(2), r.DeviceIdleTimeout);
    v(Col("通讯链路超时(s)").Names("通讯链路超时", "通讯链路超时(s)").Sample(180).Gt(10), r.LinkIdleTimeout);
    v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
  }

  // The serial-link sheet: 通讯链路, IP, 端口, DTU (read in every link mode), 串口 and the timing
  // columns. IP2, Port2 and LoraID are not carried. Fails only on a bad serial text.
  struct SerialSheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      v(Col("通讯链路").Sample("串口").List({"串口", "网口", "DTU"}).Required().Labels(LinkModeFromLabel, LinkModeLabel),
        r.LinkMode);
      v(Col("IP").Req(), r.IP);
      v(Col("端口").Gt(0).Required(), r.Port);
      v(Col("DTU").Gt(0).Required(), r.DTUID);
      v(Col("串口").Sample("COM1/9600/8/N/1"), SerialOf(r));
      TimingColumns(v, r);
    }
  };
  // The network sheet: 主IP, 主端口, 副IP, 副端口 and the timing columns. The serial settings,
  // DTUID, LoraID and LinkMode are not carried (an imported record has no link mode). Never fails.
  struct NetworkSheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      v(Col("主IP").Names("主IP", "主ip").Req(), r.IP);
      v(Col("主端口").Gt(0).Required(), r.Port);
      v(Col("副IP").Names("副IP", "副ip").Req(), r.IP2);
      v(Col("副端口").Gt(0).Required(), r.Port2);
      TimingColumns(v, r);
    }
  };

  // The two sheets' row operations on the link fields.
  Result<> ImportRTU(const common::Row& row, const common::ExcelRowReader& header);
  Cells ExportRTU(Cells row) const;
  Result<> ImportTCP(const common::Row& row, const common::ExcelRowReader& header);
  Cells ExportTCP(Cells row) const;

  friend bool operator==(const LinkChannel&, const LinkChannel&) = default;
};

// A serial-line PLC reached over a serial port, TCP or a DTU modem. JSON members in this order:
// the serial settings, "linkMode", "dtuID", "ip" (left out when empty), "port", "connectTimeout",
// "readTimeout", "readTimeoutTimes", "deviceIdleTimeout" (these four left out when 0),
// "linkIdleTimeout", "frameInterval". Defaults: deviceIdleTimeout 20, readTimeoutTimes 3 (0 or
// less).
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

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    SerialFields(v, r);
    v(Key("linkMode"), r.LinkMode);
    v(Key("dtuID"), r.DTUID);
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("connectTimeout").OmitEmpty(), r.ConnectTimeout);
    v(Key("readTimeout").OmitEmpty(), r.ReadTimeout);
    v(Key("readTimeoutTimes").OmitEmpty().DefaultUnlessPositive(3), r.ReadTimeoutTimes);
    v(Key("deviceIdleTimeout").OmitEmpty().Default(20), r.DeviceIdleTimeout);
    v(Key("linkIdleTimeout"), r.LinkIdleTimeout);
    v(Key("frameInterval"), r.FrameInterval);
  }

  // 通讯链路, IP, 端口, DTU (read in link mode dtu only), 串口 and the six timing columns. Fails only
  // on a bad serial text.
  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      v(Col("通讯链路").Sample("串口").List({"串口", "网口", "DTU"}).Required().Labels(LinkModeFromLabel, LinkModeLabel),
        r.LinkMode);
      v(Col("IP").Names("主IP", "IP").Req(), r.IP);
      v(Col("端口").Names("主端口", "端口"), r.Port);
      v(Col("DTU").ReadIf(r.LinkMode == kLinkDTU), r.DTUID);
      v(Col("串口").Sample("COM1/9600/8/N/1"), SerialOf(r));
      v(Col("连接超时(s)").Sample(5), r.ConnectTimeout);
      v(Col("读超时(ms)").Sample(500).Gt(100), r.ReadTimeout);
      v(Col("连续超时次数").Sample(20).Gt(0), r.ReadTimeoutTimes);
      v(Col("恢复采集周期(s)").Names("恢复采集周期", "恢复采集周期(s)").Sample(20).Gt(2), r.DeviceIdleTimeout);
      v(Col("通讯链路超时(s)").Names("通讯链路超时", "通讯链路超时(s)").Sample(180).Gt(10), r.LinkIdleTimeout);
      v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
    }
  };

  Result<> Import(const common::Row& row, const common::ExcelRowReader& header);
  Cells Export(Cells row) const;

  friend bool operator==(const SerialPLCChannel&, const SerialPLCChannel&) = default;
};

}  // namespace corvane::models
