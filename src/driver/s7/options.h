// The option record of S7 channels (key "s7") and its sheet "S7".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::s7 {

// "ip", "ip2" left out when empty. Defaults: deviceIdleTimeout 20, readTimeoutTimes 3 (0 or less).
struct S7Channel {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;
  int64_t Port2 = 0;
  int64_t Rack = 0;
  int64_t Slot = 0;
  // Milliseconds, like FrameInterval; the two idle timeouts are in seconds, as the sheet headings
  // show.
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;
  int64_t LinkIdleTimeout = 0;
  int64_t FrameInterval = 0;

  static constexpr std::string_view kKey = "s7";
  static constexpr int kOrder = 8;

  // One list serves each use of the record: the visitor V decides what to do with a key and its
  // member, and Self lets the record be const or not. A new option needs a line here and, if it
  // belongs in the sheet, one in Columns.
  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("ip2").OmitEmpty(), r.IP2);
    v(Key("port2"), r.Port2);
    v(Key("rack"), r.Rack);
    v(Key("slot"), r.Slot);
    v(Key("readTimeout"), r.ReadTimeout);
    v(Key("readTimeoutTimes").DefaultUnlessPositive(3), r.ReadTimeoutTimes);
    v(Key("deviceIdleTimeout").Default(20), r.DeviceIdleTimeout);
    v(Key("linkIdleTimeout"), r.LinkIdleTimeout);
    v(Key("frameInterval"), r.FrameInterval);
  }

  // The bounds and samples here belong to the sheet. Fields sets no such limits, and its defaults
  // differ from the samples: 3 timeouts there, 5 as the sample here.
  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("主IP").Names("主IP", "主ip").Sample("192.168.0.100").Req(), r.IP);
      v(Col("主端口").Sample(102).Gt(0).Required(), r.Port);
      v(Col("副IP").Names("副IP", "副ip").Req(), r.IP2);
      v(Col("副端口").Gt(0).Required(), r.Port2);
      v(Col("机架号").Sample(0).Req(), r.Rack);
      v(Col("槽位号").Sample(1).Gt(0).Required(), r.Slot);
      v(Col("读超时(ms)").Names("读超时", "读超时(ms)").Sample(1000).Gt(100), r.ReadTimeout);
      v(Col("连续超时次数").Sample(5).Gt(0), r.ReadTimeoutTimes);
      v(Col("恢复采集周期(s)").Names("恢复采集周期", "恢复采集周期(s)").Sample(30).Gt(2), r.DeviceIdleTimeout);
      v(Col("通讯链路超时(s)").Names("通讯链路超时", "通讯链路超时(s)").Sample(180).Gt(10), r.LinkIdleTimeout);
      v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
    }
  };
  // Fills this record from a sheet row by the rules in Columns.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  // The row is taken by value and moved on, so the caller uses the returned one.
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  // Compares all members, so a new option is included without further work.
  friend bool operator==(const S7Channel&, const S7Channel&) = default;
};

}  // namespace corvane::driver::s7
