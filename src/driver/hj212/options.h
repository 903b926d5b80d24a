// The option record of HJ 212 channels (key "hj212") and its sheet "HJ212": where the gateway
// listens for data loggers, and the access password the loggers send.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::hj212 {

// "ip" and "accessPassword" left out when empty (empty password: PW is not checked). The password
// is a secret: never logged, sent back empty.
struct HJ212Channel {
  std::string IP;
  int64_t Port = 0;
  std::string AccessPassword;

  static constexpr std::string_view kKey = "hj212";
  static constexpr int kOrder = 18;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("ip").OmitEmpty(), r.IP);
    v(Key("port"), r.Port);
    v(Key("accessPassword").OmitEmpty().Secret(), r.AccessPassword);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("IP").Req(), r.IP);
      v(Col("端口").Sample(10212).Gt(0).Required(), r.Port);
      v(Col("访问密码"), r.AccessPassword);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const HJ212Channel&, const HJ212Channel&) = default;
};

}  // namespace corvane::driver::hj212
