// The option record of SL651 channels (key "sl651") and its template sheet "SL651-2014".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::sl651 {

// "ip" left out when empty.
struct SL651Channel {
  std::string IP;
  int64_t Port = 0;
  std::string Mode;   // transfer mode, e.g. M1
  std::string Codec;  // ASCII or HEX
  // In milliseconds, unlike LinkIdleTimeout, which is in seconds; the sheet's column titles carry
  // the units.
  int64_t ReadTimeout = 0;
  int64_t LinkIdleTimeout = 0;

  static constexpr std::string_view kKey = "sl651";
  static constexpr int kOrder = 23;

  // Self can be const or not, so one field list serves visitors that read the record and visitors
  // that fill it.
  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("mode"), r.Mode);
    v(Key("codec"), r.Codec);
    v(Key("readTimeout"), r.ReadTimeout);
    v(Key("linkIdleTimeout"), r.LinkIdleTimeout);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("IP").Req(), r.IP);
      v(Col("端口").Sample(8898).Gt(0).Required(), r.Port);
      v(Col("传输模式").Sample("M1"), r.Mode);
      v(Col("编码").Sample("HEX").List({"ASCII", "HEX"}), r.Codec);
      // Names lists the title with and without its unit; the same holds for the next column.
      v(Col("读超时(ms)").Names("读超时", "读超时(ms)").Sample(5000).Gt(100), r.ReadTimeout);
      v(Col("通讯链路超时(s)").Names("通讯链路超时", "通讯链路超时(s)").Sample(180).Gt(10), r.LinkIdleTimeout);
    }
  };
  // Import and Export both go through Sheet::Columns, so a column changed there changes in both
  // directions.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  // Compares all fields, so a newly added one takes part without a change here.
  friend bool operator==(const SL651Channel&, const SL651Channel&) = default;
};

}  // namespace corvane::driver::sl651
