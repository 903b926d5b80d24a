// The option record of MTConnect channels (key "mtConnect") and its sheet "MTConnect".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::mtconnect {

// Every member is written; the options always carry the member, as null without a record.
struct MTConnectChannel {
  std::string Addr;          // agent host:port
  int64_t ReadTimeout = 0;   // milliseconds
  int64_t ScanInterval = 0;  // milliseconds

  static constexpr std::string_view kKey = "mtConnect";
  static constexpr int kOrder = 19;
  static constexpr bool kAlwaysWritten = true;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("addr"), r.Addr);
    v(Key("readTimeout"), r.ReadTimeout);
    v(Key("scanInterval"), r.ScanInterval);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("请求地址").Names("请求地址", "地址").Sample("192.168.0.100:5000").Req(), r.Addr);
      v(Col("读超时(ms)").Names("读超时", "读超时(ms)").Sample(1000).Gt(100), r.ReadTimeout);
      v(Col("扫描间隔ms").Names("扫描间隔", "扫描间隔ms").Sample(50).Gt(10), r.ScanInterval);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const MTConnectChannel&, const MTConnectChannel&) = default;
};

}  // namespace corvane::driver::mtconnect
