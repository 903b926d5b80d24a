// The whole options record: member order of the stored JSON, Value/Scan, and documents written
// by older or foreign writers.
#include <gtest/gtest.h>

#include "models/channel_options.h"

namespace corvane::models {
namespace {

ChannelOptions AllMembers() {
  ChannelOptions o;
  o.Modbus.emplace();
  o.OpcUa.emplace();
  o.OpcDa.emplace();
  o.Snmp.emplace();
  o.Fins.emplace();
  o.HostLink.emplace();
  o.Mewtocol.emplace();
  o.Ads.emplace();
  o.S7.emplace();
  o.DL645.emplace();
  o.CJ188.emplace();
  o.MQTT.emplace();
  o.MC.emplace();
  o.Keyence.emplace();
  o.IEC104.emplace();
  o.External.emplace();
  o.Database.emplace();
  o.CIP.emplace();
  o.HJ212.emplace();
  o.MTConnect.emplace();
  o.Extension = ExtensionOption{"drv", std::nullopt};
  o.Fatek.emplace();
  o.Bacnet.emplace();
  o.SL651.emplace();
  return o;
}

TEST(ChannelOptions, MemberOrderAndMtConnectAlwaysWritten) {
  const std::vector<std::string> order = {"modbus", "opcUa",  "opcDa",    "snmp",   "fins",      "hostLink",
                                          "mewtocol", "ads",  "s7",       "dl645",  "cj188",     "mqtt",
                                          "mc",     "keyence", "iec104",  "external", "databaseChannel", "cip",
                                          "hj212",  "mtConnect", "extension", "fatek", "bacnet",  "sl651"};
  const OrderedJson all = AllMembers().ToJson();
  std::vector<std::string> keys;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);

  // Byte for byte: the records' own JSON in the member order.
  const ChannelOptions all_back = *ChannelOptions::FromJson(all);
  std::string want = "{";
  for (const auto& k : order) {
    if (want.size() > 1) want += ",";
    want += "\"" + k + "\":" + Dump(all[k]);
  }
  want += "}";
  EXPECT_EQ(*AllMembers().Value(), want);
  EXPECT_EQ(all_back, AllMembers());

  ChannelOptions modbus;
  modbus.Modbus.emplace();
  modbus.Modbus->Port = 502;
  modbus.Modbus->LinkMode = "net";
  EXPECT_EQ(*modbus.Value(),
            R"({"modbus":{"serialPort":"","baudrate":0,"databit":0,"stopbit":0,"parity":"","port":502,"port2":0,)"
            R"("dtuID":"","loraID":"","linkMode":"net","readTimeout":0,"readTimeoutTimes":0,"deviceIdleTimeout":0,)"
            R"("linkIdleTimeout":0,"frameInterval":0},"mtConnect":null})");
  EXPECT_EQ(*ChannelOptions{}.Value(), R"({"mtConnect":null})");

  ChannelOptions mt;
  mt.MTConnect = MTConnectChannel{"h:5000", 1000, 50};
  EXPECT_EQ(*mt.Value(), R"({"mtConnect":{"addr":"h:5000","readTimeout":1000,"scanInterval":50}})");

  // Stored text escapes <, > and & as the other JSON writers of the store do.
  ChannelOptions mqtt;
  mqtt.MQTT.emplace();
  mqtt.MQTT->ConverterScript = "a<b&&c>d";
  EXPECT_NE(mqtt.Value()->find(R"("converter":"a\u003cb\u0026\u0026c\u003ed")"), std::string::npos);
}

TEST(ChannelOptions, ScanTextBytesAndOtherKinds) {
  ChannelOptions written;
  written.S7 = S7Channel{"192.168.0.100", 102, "", 0, 0, 1, 1000, 5, 30, 180, 50};
  written.HJ212 = HJ212Channel{"", 10212, "pw"};
  const std::string text = *written.Value();

  for (const Value& stored : {Value(text), Value::Bytes(text)}) {
    ChannelOptions o;
    ASSERT_TRUE(o.Scan(stored)) << stored.KindName();
    EXPECT_EQ(o, written) << stored.KindName();
  }

  // Members the document holds replace ours; a null member clears one; absent ones stay.
  ChannelOptions o;
  o.Modbus.emplace();
  o.Modbus->Port = 1;
  o.S7.emplace();
  ASSERT_TRUE(o.Scan(Value(R"({"s7":{"port":9},"mtConnect":null,"modbus":null,"bacnet":{"port":47808}})")));
  EXPECT_FALSE(o.Modbus);
  ASSERT_TRUE(o.S7);
  EXPECT_EQ(o.S7->Port, 9);
  EXPECT_EQ(o.Bacnet, (BacnetChannel{"", 47808}));

  // Kinds other than text and bytes leave the record as it is.
  ChannelOptions keep = written;
  for (const Value& other : {Value(), Value(int64_t{5}), Value(true)}) {
    ASSERT_TRUE(keep.Scan(other));
    EXPECT_EQ(keep, written);
  }
  ASSERT_TRUE(keep.Scan(Value("null")));
  EXPECT_EQ(keep, written);

  // A damaged document is an error and changes nothing.
  for (const char* bad : {"{\"s7\":", "not json", "[1,2]", "\"text\"", ""}) {
    ChannelOptions d = written;
    EXPECT_FALSE(d.Scan(Value(bad))) << bad;
    EXPECT_EQ(d, written) << bad;
  }
}

TEST(ChannelOptions, ForeignWriterKeepsKnownRecords) {
  // Unknown members, a record of the wrong kind, fields of the wrong type or out of range.
  const std::string doc = R"({
    "modbus": {"ip": "10.0.0.1", "port": "502", "linkMode": "net", "baudrate": 9600.0, "vendorExtra": [1]},
    "s7": 5,
    "newProtocol": {"x": 1},
    "fins": {"remoteIP": "10.0.0.2", "srcNode": 300, "dstNode": 7},
    "mqtt": {"address": "tcp://b:1883", "shareTopic": "yes", "keepAlive": 30},
    "extension": {"id": "drv", "options": {"k": "v"}},
    "databaseChannel": {"type": "mysql", "params": {"a": "1", "b": 2}},
    "mtConnect": null
  })";
  ChannelOptions o;
  JsonIssues issues;
  ASSERT_TRUE(o.Scan(Value(doc), &issues));

  ASSERT_TRUE(o.Modbus);
  EXPECT_EQ(o.Modbus->IP, "10.0.0.1");
  EXPECT_EQ(o.Modbus->Port, 0);
  EXPECT_EQ(o.Modbus->LinkMode, "net");
  EXPECT_EQ(o.Modbus->Baudrate, 9600);
  EXPECT_FALSE(o.S7);
  ASSERT_TRUE(o.Fins);
  EXPECT_EQ(o.Fins->RemoteIP, "10.0.0.2");
  EXPECT_EQ(o.Fins->SrcNode, 0);
  EXPECT_EQ(o.Fins->DstNode, 7);
  ASSERT_TRUE(o.MQTT);
  EXPECT_EQ(o.MQTT->Address, "tcp://b:1883");
  EXPECT_FALSE(o.MQTT->ShareTopic);
  EXPECT_EQ(o.MQTT->KeepAlive, 30);
  ASSERT_TRUE(o.Extension);
  EXPECT_EQ(*o.Extension->Options, Json::parse(R"({"k":"v"})"));
  ASSERT_TRUE(o.Database && o.Database->Params);
  EXPECT_EQ(o.Database->Params->size(), 1u);
  EXPECT_FALSE(o.MTConnect);

  EXPECT_EQ(issues, (JsonIssues{
                        "options.modbus.port: a signed integer in range expected, got string",
                        "options.fins.srcNode: an unsigned integer in range expected, got number",
                        "options.s7: an object expected, got number",
                        "options.mqtt.shareTopic: a bool expected, got string",
                        "options.databaseChannel.params.b: a string expected, got number",
                    }))
      << ::testing::PrintToString(issues);

  // Read again and written back: the known records survive unchanged.
  ChannelOptions again;
  ASSERT_TRUE(again.Scan(Value(*o.Value())));
  EXPECT_EQ(again, o);
}

TEST(ChannelOptions, FromJsonAndValidate) {
  EXPECT_FALSE(ChannelOptions::FromJson(OrderedJson::array()));
  ChannelOptions o;
  EXPECT_TRUE(o.Validate());
  o.Extension = ExtensionOption{"drv_1", Json::object()};
  EXPECT_TRUE(o.Validate());
  for (const char* id : {"", "..", "../../bin/sh", "a/b", "C:\\x", "a..b"}) {
    o.Extension->ID = id;
    EXPECT_FALSE(o.Validate()) << id;
  }
}

}  // namespace
}  // namespace corvane::models
