// The option record of Logix channels (key "cip") and its sheet "AB_CIP".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::logix {

// "ip", "ip2" left out when empty.
struct CIPChannel {
  std::string IP;
  int64_t Port = 0;
  std::string IP2;
  int64_t Port2 = 0;
  int64_t Slot = 0;
  // Seconds, going by the sheet heading; FrameInterval below is in milliseconds.
  int64_t ConnectTimeout = 0;
  int64_t FrameInterval = 0;

  static constexpr std::string_view kKey = "cip";
  static constexpr int kOrder = 17;

  // Self also binds to a const record, so one list can serve code that fills a record and code
  // that only reads it.
  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("ip2").OmitEmpty(), r.IP2);
    v(Key("port2"), r.Port2);
    v(Key("slot"), r.Slot);
    v(Key("connectTimeout"), r.ConnectTimeout);
    v(Key("frameInterval"), r.FrameInterval);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("主IP").Names("主IP", "主ip").Sample("192.168.0.100").Req(), r.IP);
      v(Col("主端口").Sample(44818).Gt(0).Required(), r.Port);
      v(Col("副IP").Names("副IP", "副ip").Req(), r.IP2);
      v(Col("副端口").Gt(0).Required(), r.Port2);
      v(Col("槽位号").Sample(1).Gt(0).Required(), r.Slot);
      // This column and the frame interval carry no Required(), unlike the ports and the slot.
      v(Col("连接超时(s)").Names("连接超时", "连接超时(s)").Sample(10).Gt(0), r.ConnectTimeout);
      v(Col("帧间隔ms").Names("帧间隔", "帧间隔ms").Sample(50).Gt(10), r.FrameInterval);
    }
  };
  // Fills this record in place, so the caller reads the result from the object it called.
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  // Works on its own copy of the cells; the caller has to use the returned ones.
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  // A new field joins the comparison by itself, but has to be added to Fields and Columns by hand.
  friend bool operator==(const CIPChannel&, const CIPChannel&) = default;
};

}  // namespace corvane::driver::logix
