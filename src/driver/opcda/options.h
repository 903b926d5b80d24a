// The option record of OPC DA channels (key "opcDa") and its sheet "OPC DA".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::opcda {

// Every member is written. The sheet does not carry the backup proxy.
struct OpcDaChannel {
  int64_t ConnectTimeout = 0;
  std::string ProxyAddr;  // host:port of the OPC DA proxy program
  std::string Server;     // ProgID
  std::string Nodes;      // comma-separated host names
  std::string ProxyAddr2;
  std::string Server2;
  std::string Nodes2;
  // The shared key of the proxies (both), when they ask for one; empty: none. Never shown.
  std::string ProxyKey;

  static constexpr std::string_view kKey = "opcDa";
  static constexpr int kOrder = 2;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("connectTimeout"), r.ConnectTimeout);
    v(Key("proxyAddr"), r.ProxyAddr);
    v(Key("server"), r.Server);
    v(Key("nodes"), r.Nodes);
    v(Key("proxyAddr2"), r.ProxyAddr2);
    v(Key("server2"), r.Server2);
    v(Key("nodes2"), r.Nodes2);
    v(Key("proxyKey").OmitEmpty().Secret(), r.ProxyKey);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("代理服务器地址").Sample("localhost:5000").Req(), r.ProxyAddr);
      v(Col("ProgID").Sample("Kepware.KEPServerEX.V6").Req(), r.Server);
      v(Col("Nodes").Sample("localhost").Req(), r.Nodes);
      v(Col("连接超时(s)").Names("连接超时", "连接超时(s)").Sample(10).Ge(10), r.ConnectTimeout);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const OpcDaChannel&, const OpcDaChannel&) = default;
};

}  // namespace corvane::driver::opcda
