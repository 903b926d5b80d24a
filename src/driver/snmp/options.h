// The option record of SNMP channels (key "snmp") and its sheet "SNMP".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::snmp {

// Every member is written. On the sheet 传输协议 is stored in lower case and 版本 is a label: V1 ->
// 1, V3 -> 3, anything else -> 2 (exported V1, V3, else V2).
struct SnmpChannel {
  std::string Target;
  int64_t Port = 0;
  std::string Transport;  // udp or tcp
  std::string Community;
  int64_t ReadTimeout = 0;  // milliseconds
  int64_t Retries = 0;
  int64_t Version = 0;  // 1, 2 or 3
  int64_t MaxOids = 0;  // object identifiers per request

  static constexpr std::string_view kKey = "snmp";
  static constexpr int kOrder = 3;

  static int64_t VersionOfLabel(std::string_view label) { return label == "V1" ? 1 : label == "V3" ? 3 : 2; }
  static std::string VersionLabel(int64_t v) { return v == 1 ? "V1" : v == 3 ? "V3" : "V2"; }

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("target"), r.Target);
    v(Key("port"), r.Port);
    v(Key("transport"), r.Transport);
    v(Key("community"), r.Community);
    v(Key("readTimeout"), r.ReadTimeout);
    v(Key("retries"), r.Retries);
    v(Key("version"), r.Version);
    v(Key("maxOids"), r.MaxOids);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("目标地址").Sample("255.255.255.255").Req(), r.Target);
      v(Col("端口").Names("目标端口", "端口").Sample(161).Gt(0).Required(), r.Port);
      v(Col("传输协议").Sample("UDP").Req().Lower(), r.Transport);
      v(Col("版本").Sample("V2").List({"V1", "V2", "V3"}).NumberLabels(VersionOfLabel, VersionLabel), r.Version);
      v(Col("Community").Sample("public"), r.Community);
      v(Col("请求超时(ms)").Sample(3000).Gt(100), r.ReadTimeout);
      v(Col("超时前尝试次数").Sample(3).Gt(0), r.Retries);
      v(Col("每次读取条数").Sample(60).Gt(2), r.MaxOids);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const SnmpChannel&, const SnmpChannel&) = default;
};

}  // namespace corvane::driver::snmp
