// The option record of MELSEC MC channels (key "mc") and its sheet "MC".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"
#include "models/options_common.h"

namespace corvane::driver::melsec {

// JSON members in this order: the serial settings, "linkMode", "dtuID", "ip" (left out when
// empty), "port", "ip2" (left out when empty), "port2", "networkNum", "pcNum", "series" (left out
// when empty), "form", "connectTimeout" (left out when 0), "readTimeout", "readTimeoutTimes",
// "deviceIdleTimeout", "linkIdleTimeout", "frameInterval". Defaults: deviceIdleTimeout 20,
// readTimeoutTimes 3 (0 or less).
struct MelsecChannel : models::SerialOption {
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

  static constexpr std::string_view kKey = "mc";
  static constexpr int kOrder = 12;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    models::SerialFields(v, r);
    v(Key("linkMode"), r.LinkMode);
    v(Key("dtuID"), r.DTUID);
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("ip2").OmitEmpty(), r.IP2);
    v(Key("port2"), r.Port2);
    v(Key("networkNum"), r.NetworkNum);
    v(Key("pcNum"), r.PCNum);
    v(Key("series").OmitEmpty(), r.Series);
    v(Key("form"), r.Form);
    v(Key("connectTimeout").OmitEmpty(), r.ConnectTimeout);
    v(Key("readTimeout"), r.ReadTimeout);
    v(Key("readTimeoutTimes").DefaultUnlessPositive(3), r.ReadTimeoutTimes);
    v(Key("deviceIdleTimeout").Default(20), r.DeviceIdleTimeout);
    v(Key("linkIdleTimeout"), r.LinkIdleTimeout);
    v(Key("frameInterval"), r.FrameInterval);
  }

  // 网络号 and PC号 are validated (PC号 255 when empty); ConnectTimeout is not carried; DTU is read
  // in link mode dtu only. Fails on a non-integer 网络号 or PC号 (in that order), then on a bad
  // serial text.
  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("通讯链路")
            .Sample("串口")
            .List({"串口", "网口", "透传", "DTU"})
            .Required()
            .Labels(models::LinkModeFromLabel, models::LinkModeLabel),
        r.LinkMode);
      v(Col("主IP").Names("主IP", "IP").Req(), r.IP);
      v(Col("主端口").Names("主端口", "端口"), r.Port);
      v(Col("副IP").Names("副IP", "副ip"), r.IP2);
      v(Col("副端口"), r.Port2);
      v(Col("DTU").ReadIf(r.LinkMode == models::kLinkDTU), r.DTUID);
      v(Col("串口").Sample("COM1/9600/8/N/1"), models::SerialOf(r));
      v(Col("网络号").Validated(), r.NetworkNum);
      v(Col("PC号").Sample(255).Validated(255), r.PCNum);
      v(Col("型号")
            .Names("系列", "型号")
            .Sample("Q")
            .List({"A", "Q", "QnA", "R", "L", "AnA", "AnU", "FX", "FX5U"}),
        r.Series);
      v(Col("报文格式").Sample(1).Gt(0), r.Form);
      v(Col("读超时(ms)").Names("读超时", "读超时(ms)").Sample(500).Gt(100), r.ReadTimeout);
      v(Col("连续超时次数").Sample(20).Gt(0), r.ReadTimeoutTimes);
      v(Col("恢复采集周期(s)").Names("恢复采集周期", "恢复采集周期(s)").Sample(20).Gt(2), r.DeviceIdleTimeout);
      v(Col("通讯链路超时(s)").Names("通讯链路超时", "通讯链路超时(s)").Sample(180).Gt(10), r.LinkIdleTimeout);
      v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const MelsecChannel&, const MelsecChannel&) = default;
};

}  // namespace corvane::driver::melsec
