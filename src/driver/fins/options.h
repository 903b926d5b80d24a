// The option record of FINS channels (key "fins") and its sheet "Fins".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::fins {

// "connectTimeout", "readTimeout", "readTimeoutTimes", "deviceIdleTimeout" left out when 0.
// Defaults: connectTimeout 3, deviceIdleTimeout 20, readTimeout 1000 (0 or less),
// readTimeoutTimes 3 (0 or less). The sheet does not carry Port.
struct FinsChannel {
  int64_t Port = 0;  // local port
  std::string RemoteIP;
  int64_t RemotePort = 0;
  std::string RemoteIP2;
  int64_t RemotePort2 = 0;
  // The five FINS address parts are one byte each, so they hold 0 to 255.
  uint8_t SrcNetwork = 0;
  uint8_t SrcNode = 0;
  uint8_t DstNetwork = 0;
  uint8_t DstNode = 0;
  uint8_t DstUnit = 0;
  // Seconds, like DeviceIdleTimeout; ReadTimeout and FrameInterval are in milliseconds, and
  // ReadTimeoutTimes is a count.
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t ReadTimeoutTimes = 0;
  int64_t DeviceIdleTimeout = 0;
  int64_t FrameInterval = 0;

  static constexpr std::string_view kKey = "fins";
  static constexpr int kOrder = 4;

  // One field list for every visitor: V decides what is done with a key, and Self can be const or
  // not, so reading and writing share the same names.
  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("port"), r.Port);
    v(Key("remoteIP"), r.RemoteIP);
    v(Key("remotePort"), r.RemotePort);
    v(Key("remoteIP2"), r.RemoteIP2);
    v(Key("remotePort2"), r.RemotePort2);
    v(Key("srcNetwork"), r.SrcNetwork);
    v(Key("srcNode"), r.SrcNode);
    v(Key("dstNetwork"), r.DstNetwork);
    v(Key("dstNode"), r.DstNode);
    v(Key("dstUnit"), r.DstUnit);
    v(Key("connectTimeout").OmitEmpty().Default(3), r.ConnectTimeout);
    v(Key("readTimeout").OmitEmpty().DefaultUnlessPositive(1000), r.ReadTimeout);
    v(Key("readTimeoutTimes").OmitEmpty().DefaultUnlessPositive(3), r.ReadTimeoutTimes);
    v(Key("deviceIdleTimeout").OmitEmpty().Default(20), r.DeviceIdleTimeout);
    // No default and no omission here, unlike the four fields above: a 0 is written out and stays
    // 0.
    v(Key("frameInterval"), r.FrameInterval);
  }

  // The limits below belong to the sheet alone. A read timeout of 50 breaks the sheet's rule of
  // more than 100, while Fields states no such limit and only replaces values of 0 or less.
  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("主IP").Req(), r.RemoteIP);
      v(Col("主端口").Sample(9600).Gt(0).Required(), r.RemotePort);
      v(Col("副IP").Req(), r.RemoteIP2);
      v(Col("副端口").Sample(9600).Gt(0).Required(), r.RemotePort2);
      v(Col("源网络地址").Sample(0).Req(), r.SrcNetwork);
      v(Col("源节点").Sample(0).Ge(0).Required(), r.SrcNode);
      v(Col("目标网络地址").Sample(0).Req(), r.DstNetwork);
      v(Col("目标节点").Sample(0).Ge(0).Required(), r.DstNode);
      v(Col("目标单元").Ge(0).Required(), r.DstUnit);
      v(Col("连接超时(s)").Sample(3).Gt(0).Required(), r.ConnectTimeout);
      v(Col("读超时(ms)").Sample(500).Gt(100), r.ReadTimeout);
      v(Col("连续超时次数").Sample(20).Gt(0), r.ReadTimeoutTimes);
      v(Col("恢复采集周期(s)").Names("恢复采集周期", "恢复采集周期(s)").Sample(20).Gt(2), r.DeviceIdleTimeout);
      v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
    }
  };
  // Fills this record in place. Columns never names Port, so a port has to come from the record's
  // keys.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  // Takes the row by value and moves it on, so a caller that moves its cells in avoids a copy.
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  // Compares every member, Port included, so two records with equal sheet rows can still differ.
  friend bool operator==(const FinsChannel&, const FinsChannel&) = default;
};

}  // namespace corvane::driver::fins
