// The option record of OPC UA client channels (key "opcUa") and its sheet "OPC UA".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::opcua {

// Every member is written. The password is a secret (sent back empty). The sheet does not carry
// SubscriptionInterval. Defaults of the collector (0 or less): session time-out 20 minutes, request
// and connect time-outs 10 seconds.
struct OpcUaChannel {
  int64_t SubscriptionInterval = 0;
  int64_t ConnectTimeout = 0;  // seconds
  int64_t SessionTimeout = 0;  // minutes
  int64_t RequestTimeout = 0;  // seconds
  std::string Endpoint;
  std::string Endpoint2;
  std::string SecurityPolicy;
  std::string SecurityMode;
  std::string Username;  // empty: anonymous
  std::string Password;

  static constexpr std::string_view kKey = "opcUa";
  static constexpr int kOrder = 1;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("subscriptionInterval"), r.SubscriptionInterval);
    v(Key("connectTimeout").DefaultUnlessPositive(10), r.ConnectTimeout);
    v(Key("sessionTimeout").DefaultUnlessPositive(20), r.SessionTimeout);
    v(Key("requestTimeout").DefaultUnlessPositive(10), r.RequestTimeout);
    v(Key("endpoint"), r.Endpoint);
    v(Key("endpoint2"), r.Endpoint2);
    v(Key("securityPolicy"), r.SecurityPolicy);
    v(Key("securityMode"), r.SecurityMode);
    v(Key("username"), r.Username);
    v(Key("password").Secret(), r.Password);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("Endpoint1").Names("Endpoint", "Endpoint1").Req(), r.Endpoint);
      v(Col("Endpoint2").Req(), r.Endpoint2);
      v(Col("安全策略")
            .Sample("None")
            .List({"None", "Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128Sha256RsaOaep"})
            .Required(),
        r.SecurityPolicy);
      v(Col("安全模式").Sample("None").List({"Invalid", "None", "Sign", "SignAndEncrypt"}).Required(), r.SecurityMode);
      v(Col("用户名").Req(), r.Username);
      v(Col("密码").Req(), r.Password);
      v(Col("会话超时(s)").Names("会话超时", "会话超时(s)").Sample(20).Gt(0).Required(), r.SessionTimeout);
      v(Col("请求超时(s)").Names("请求超时", "请求超时(s)").Sample(5).Gt(0).Required(), r.RequestTimeout);
      v(Col("连接超时(s)").Names("连接超时", "连接超时(s)").Sample(10).Ge(10), r.ConnectTimeout);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const OpcUaChannel&, const OpcUaChannel&) = default;
};

}  // namespace corvane::driver::opcua
