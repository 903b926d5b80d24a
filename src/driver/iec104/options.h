// The option record of IEC 60870-5-104 channels (key "iec104") and its sheet "IEC104".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::iec104 {

// "ip" left out when empty. Defaults: connectTimeout 3, t1 15, t2 10, t3 20, k 12, w 8. The sheet
// does not carry TimeSyncInterval.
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

  static constexpr std::string_view kKey = "iec104";
  static constexpr int kOrder = 14;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("connectTimeout").Default(3), r.ConnectTimeout);
    v(Key("t1").Default(15), r.T1);
    v(Key("t2").Default(10), r.T2);
    v(Key("t3").Default(20), r.T3);
    v(Key("k").Default(12), r.K);
    v(Key("w").Default(8), r.W);
    v(Key("causeSize"), r.CauseSize);
    v(Key("commonAddress"), r.CommonAddress);
    v(Key("giInterval"), r.GIInterval);
    v(Key("ciInterval"), r.CIInterval);
    v(Key("timeSyncInterval"), r.TimeSyncInterval);
    v(Key("testInterval"), r.TestInterval);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("IP").Req(), r.IP);
      v(Col("端口").Sample(2404).Gt(0).Required(), r.Port);
      v(Col("公共地址").Sample(0).Req(), r.CommonAddress);
      v(Col("传输原因字节数").Sample(2).Req(), r.CauseSize);
      v(Col("T1").Sample(15).Req(), r.T1);
      v(Col("T2").Sample(10).Gt(0).Required(), r.T2);
      v(Col("T3").Sample(20).Gt(0).Required(), r.T3);
      v(Col("K").Sample(12).Gt(0).Required(), r.K);
      v(Col("W").Sample(8).Gt(0).Required(), r.W);
      v(Col("连接超时(s)").Sample(3).Gt(0).Required(), r.ConnectTimeout);
      v(Col("总召唤间隔(s)").Sample(600).Gt(0), r.GIInterval);
      v(Col("电能召唤间隔(s)").Sample(300).Gt(2), r.CIInterval);
      v(Col("测试命令周期(s)").Sample(15).Gt(10), r.TestInterval);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const IEC104Channel&, const IEC104Channel&) = default;
};

}  // namespace corvane::driver::iec104
