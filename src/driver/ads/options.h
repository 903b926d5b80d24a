// The option record of ADS channels (key "ads") and its sheet "ADS".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::ads {

// "ip", "target", "sender", "connectTimeout", "readTimeout", "readTimeoutTimes" left out when
// empty. Default: readTimeoutTimes 3 (0 or less).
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

  static constexpr std::string_view kKey = "ads";
  static constexpr int kOrder = 7;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("target").OmitEmpty(), r.Target);
    v(Key("sender").OmitEmpty(), r.Sender);
    v(Key("connectTimeout").OmitEmpty(), r.ConnectTimeout);
    v(Key("readTimeout").OmitEmpty(), r.ReadTimeout);
    v(Key("readTimeoutTimes").OmitEmpty().DefaultUnlessPositive(3), r.ReadTimeoutTimes);
    v(Key("linkIdleTimeout"), r.LinkIdleTimeout);
    v(Key("frameInterval"), r.FrameInterval);
  }

  // 源网络地址 is the Sender, 目标网络地址 the Target.
  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("IP").Req(), r.IP);
      v(Col("端口").Sample(48898).Gt(0).Required(), r.Port);
      v(Col("源网络地址").Sample("192.168.1.30.1.1:851").Req(), r.Sender);
      v(Col("目标网络地址").Sample("192.168.1.100.1.1:851").Req(), r.Target);
      v(Col("连接超时(s)").Sample(3).Gt(0).Required(), r.ConnectTimeout);
      v(Col("读超时(ms)").Sample(500).Gt(100), r.ReadTimeout);
      v(Col("连续超时次数").Sample(20).Gt(0), r.ReadTimeoutTimes);
      v(Col("通讯链路超时(s)").Names("通讯链路超时", "通讯链路超时(s)").Sample(20).Gt(2), r.LinkIdleTimeout);
      v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const AdsChannel&, const AdsChannel&) = default;
};

}  // namespace corvane::driver::ads
