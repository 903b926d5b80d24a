// The option record of MQTT channels (key "mqtt") and its sheet "MQTT".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::mqtt {

// Every member is written. The password is a secret (sent back empty); the sheet keeps it, as the
// import of the same sheet relies on it. The sheet does not carry ShareTopic, GatewayID, ProductKey.
struct MQTTChannel {
  std::string Address;  // broker with scheme, host and port: tcp://localhost:1883
  std::string ClientID;
  std::string Username;
  std::string Password;
  uint16_t KeepAlive = 0;  // seconds
  bool ShareTopic = false;
  std::string DataSpec;   // payload format name of the MQTT collector
  std::string GatewayID;  // upstream gateway whose topics are read
  std::string Agent;
  std::string ProductKey;
  std::string SubTopic;
  std::string ConverterScript;  // "converter"
  std::string SetValueScript;   // "publishConverter"

  static constexpr std::string_view kKey = "mqtt";
  static constexpr int kOrder = 11;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("address"), r.Address);
    v(Key("clientID"), r.ClientID);
    v(Key("username"), r.Username);
    v(Key("password").Secret(), r.Password);
    v(Key("keepAlive"), r.KeepAlive);
    v(Key("shareTopic"), r.ShareTopic);
    v(Key("dataSpec"), r.DataSpec);
    v(Key("gatewayID"), r.GatewayID);
    v(Key("agent"), r.Agent);
    v(Key("productKey"), r.ProductKey);
    v(Key("subTopic"), r.SubTopic);
    v(Key("converter"), r.ConverterScript);
    v(Key("publishConverter"), r.SetValueScript);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("地址").Sample("tcp://localhost:1883").Req(), r.Address);
      v(Col("用户名").Req(), r.Username);
      v(Col("密码").Req(), r.Password);
      v(Col("ClientID").Req(), r.ClientID);
      v(Col("心跳间隔(s)").Names("心跳间隔", "心跳间隔(s)").Sample(60).Gt(0).Required(), r.KeepAlive);
      v(Col("数据格式")
            .List({"Alink", "WinCC", "Custom", "Kepware", "KEPServer", "TopServer", "Corvane-V1", "Corvane-V2",
                   "Corvane-V3"})
            .Required(),
        r.DataSpec);
      v(Col("Agent"), r.Agent);
      v(Col("Topic"), r.SubTopic);
      v(Col("Converter"), r.ConverterScript);
      v(Col("PublishConverter"), r.SetValueScript);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const MQTTChannel&, const MQTTChannel&) = default;
};

}  // namespace corvane::driver::mqtt
