// The option record of BACnet/IP channels (key "bacnet") and its sheet "BACnet_IP": the address and
// UDP port the channel's BACnet/IP client opens.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::bacnet {

// "ip" left out when empty.
struct BacnetChannel {
  std::string IP;
  int64_t Port = 0;

  static constexpr std::string_view kKey = "bacnet";
  static constexpr int kOrder = 22;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("IP").Sample("192.168.10.100").Req(), r.IP);
      v(Col("端口").Sample(47808).Gt(0).Required(), r.Port);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const BacnetChannel&, const BacnetChannel&) = default;
};

}  // namespace corvane::driver::bacnet
