// The whole options record with every driver's record kind registered: member order of the stored
// JSON, Value/Scan, documents written by older or foreign writers, checks and secrets.
#include <gtest/gtest.h>

#include "app/drivers.h"
#include "driver/ads/options.h"
#include "driver/bacnet/options.h"
#include "driver/cjt188/options.h"
#include "driver/database/options.h"
#include "driver/dlt645_07/options.h"
#include "driver/external/options.h"
#include "driver/fatek/options.h"
#include "driver/fins/options.h"
#include "driver/hj212/options.h"
#include "driver/hostlink/options.h"
#include "driver/iec104/options.h"
#include "driver/keyence/options.h"
#include "driver/logix/options.h"
#include "driver/melsec/options.h"
#include "driver/mewtocol/options.h"
#include "driver/modbus/options.h"
#include "driver/mqtt/options.h"
#include "driver/mtconnect/options.h"
#include "driver/opcda/options.h"
#include "driver/opcua/options.h"
#include "driver/plugin/options.h"
#include "driver/s7/options.h"
#include "driver/sl651/options.h"
#include "driver/snmp/options.h"
#include "models/channel_options.h"

namespace corvane::driver {
namespace {

using bacnet::BacnetChannel;
using database::DatabaseChannel;
using fins::FinsChannel;
using hj212::HJ212Channel;
using models::ChannelOptions;
using models::JsonIssues;
using modbus::ModbusChannel;
using mqtt::MQTTChannel;
using mtconnect::MTConnectChannel;
using opcua::OpcUaChannel;
using plugin::ExtensionOption;
using s7::S7Channel;

// The record kinds must be registered before options are read or written. SetUp runs before each
// test, so in one process RegisterDrivers is called several times and has to tolerate that.
class ChannelOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { app::RegisterDrivers(); }
};

// One record of each of the 24 kinds, mostly with default fields. A new driver's record belongs
// here as well as in the key list of the order test, or the two no longer agree.
ChannelOptions AllMembers() {
  ChannelOptions o;
  o.Emplace<ModbusChannel>();
  o.Emplace<OpcUaChannel>();
  o.Emplace<opcda::OpcDaChannel>();
  o.Emplace<snmp::SnmpChannel>();
  o.Emplace<FinsChannel>();
  o.Emplace<hostlink::HostLinkChannel>();
  o.Emplace<mewtocol::MewtocolChannel>();
  o.Emplace<ads::AdsChannel>();
  o.Emplace<S7Channel>();
  o.Emplace<dlt645_07::DL645Channel>();
  o.Emplace<cjt188::CJ188Channel>();
  o.Emplace<MQTTChannel>();
  o.Emplace<melsec::MelsecChannel>();
  o.Emplace<keyence::KeyenceChannel>();
  o.Emplace<iec104::IEC104Channel>();
  o.Emplace<external::ExternalChannel>();
  o.Emplace<DatabaseChannel>();
  o.Emplace<logix::CIPChannel>();
  o.Emplace<HJ212Channel>();
  o.Emplace<MTConnectChannel>();
  o.Set(ExtensionOption{"drv", std::nullopt});
  o.Emplace<fatek::FatekChannel>();
  o.Emplace<BacnetChannel>();
  o.Emplace<sl651::SL651Channel>();
  return o;
}

TEST_F(ChannelOptionsTest, MemberOrderAndMtConnectAlwaysWritten) {
  const std::vector<std::string> order = {"modbus", "opcUa",  "opcDa",    "snmp",   "fins",      "hostLink",
                                          "mewtocol", "ads",  "s7",       "dl645",  "cj188",     "mqtt",
                                          "mc",     "keyence", "iec104",  "external", "databaseChannel", "cip",
                                          "hj212",  "mtConnect", "extension", "fatek", "bacnet",  "sl651"};
  // OrderedJson keeps keys in the order they were added, so iterating shows the order in which the
  // writer put them and not an alphabetical one.
  const OrderedJson all = AllMembers().ToJson();
  std::vector<std::string> keys;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);

  // Byte for byte: the records' own JSON in the member order.
  const ChannelOptions all_back = *ChannelOptions::FromJson(all);
  // The expected text is joined by hand from each record's own dump. A comma is added once the
  // text is longer than the opening brace, so none comes before the first member.
  std::string want = "{";
  for (const auto& k : order) {
    if (want.size() > 1) want += ",";
    want += "\"" + k + "\":" + Dump(all[k]);
  }
  want += "}";
  EXPECT_EQ(*AllMembers().Value(), want);
  EXPECT_EQ(all_back, AllMembers());

  ChannelOptions modbus;
  // With one record set, the other kinds are left out of the text altogether, except mtConnect,
  // which is written as null. Within a record every field appears, zero and empty ones included.
  auto& m = modbus.Emplace<ModbusChannel>();
  m.Port = 502;
  m.LinkMode = "net";
  EXPECT_EQ(*modbus.Value(),
            R"({"modbus":{"serialPort":"","baudrate":0,"databit":0,"stopbit":0,"parity":"","port":502,"port2":0,)"
            R"("dtuID":"","loraID":"","linkMode":"net","readTimeout":0,"readTimeoutTimes":0,"deviceIdleTimeout":0,)"
            R"("linkIdleTimeout":0,"frameInterval":0},"mtConnect":null})");
  EXPECT_EQ(*ChannelOptions{}.Value(), R"({"mtConnect":null})");

  ChannelOptions mt;
  mt.Set(MTConnectChannel{"h:5000", 1000, 50});
  EXPECT_EQ(*mt.Value(), R"({"mtConnect":{"addr":"h:5000","readTimeout":1000,"scanInterval":50}})");

  // Stored text escapes <, > and & as the other JSON writers of the store do.
  ChannelOptions mqtt;
  mqtt.Emplace<MQTTChannel>().ConverterScript = "a<b&&c>d";
  EXPECT_NE(mqtt.Value()->find(R"("converter":"a\u003cb\u0026\u0026c\u003ed")"), std::string::npos);
}

TEST_F(ChannelOptionsTest, ScanTextBytesAndOtherKinds) {
  ChannelOptions written;
  written.Set(S7Channel{"192.168.0.100", 102, "", 0, 0, 1, 1000, 5, 30, 180, 50});
  written.Set(HJ212Channel{"", 10212, "pw"});
  const std::string text = *written.Value();

  // A database may hand the stored document back as text or as bytes; both must give the same
  // record.
  for (const Value& stored : {Value(text), Value::Bytes(text)}) {
    ChannelOptions o;
    ASSERT_TRUE(o.Scan(stored)) << stored.KindName();
    EXPECT_EQ(o, written) << stored.KindName();
  }

  // Members the document holds replace ours; a null member clears one; absent ones stay.
  ChannelOptions o;
  // Sets up two cases for the document below: modbus is there to be cleared by null, and s7 to
  // have its port replaced by 9. bacnet is absent here and gets created by the scan.
  o.Emplace<ModbusChannel>().Port = 1;
  o.Emplace<S7Channel>();
  ASSERT_TRUE(o.Scan(Value(R"({"s7":{"port":9},"mtConnect":null,"modbus":null,"bacnet":{"port":47808}})")));
  EXPECT_FALSE(o.Has<ModbusChannel>());
  ASSERT_TRUE(o.Has<S7Channel>());
  EXPECT_EQ(o.Get<S7Channel>()->Port, 9);
  ASSERT_TRUE(o.Has<BacnetChannel>());
  EXPECT_EQ(*o.Get<BacnetChannel>(), (BacnetChannel{"", 47808}));

  // Kinds other than text and bytes leave the record as it is.
  ChannelOptions keep = written;
  // Scan reports success for these kinds although it reads nothing, so success alone does not mean
  // that the record was filled. The text "null" behaves the same way.
  for (const Value& other : {Value(), Value(int64_t{5}), Value(true)}) {
    ASSERT_TRUE(keep.Scan(other));
    EXPECT_EQ(keep, written);
  }
  ASSERT_TRUE(keep.Scan(Value("null")));
  EXPECT_EQ(keep, written);

  // A damaged document is an error and changes nothing.
  for (const char* bad : {"{\"s7\":", "not json", "[1,2]", "\"text\"", ""}) {
    // A fresh copy per document keeps the cases independent. The first text breaks off after
    // naming s7, and the s7 record must still be intact: nothing is applied until the whole
    // document is accepted. Well-formed JSON that is not an object, such as [1,2], is refused too.
    ChannelOptions d = written;
    EXPECT_FALSE(d.Scan(Value(bad))) << bad;
    EXPECT_EQ(d, written) << bad;
  }
}

TEST_F(ChannelOptionsTest, ForeignWriterKeepsKnownRecords) {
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
  // Scan still succeeds when single fields are wrong. Each bad field is skipped and noted in
  // issues, and the fields around it are kept.
  ASSERT_TRUE(o.Scan(Value(doc), &issues));

  const auto* m = o.Get<ModbusChannel>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IP, "10.0.0.1");
  // The text "502" is not converted to a number; the port keeps its 0 while its neighbours ip and
  // linkMode are read.
  EXPECT_EQ(m->Port, 0);
  EXPECT_EQ(m->LinkMode, "net");
  // 9600.0 is written as a fraction but is a whole number, so it is accepted for an integer field.
  EXPECT_EQ(m->Baudrate, 9600);
  // A member that is not an object creates no record at all, not an empty one.
  EXPECT_FALSE(o.Has<S7Channel>());
  const auto* f = o.Get<FinsChannel>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->RemoteIP, "10.0.0.2");
  // 300 is out of range for this field, so it stays 0 and is neither cut nor clamped.
  EXPECT_EQ(f->SrcNode, 0);
  EXPECT_EQ(f->DstNode, 7);
  const auto* q = o.Get<MQTTChannel>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Address, "tcp://b:1883");
  EXPECT_FALSE(q->ShareTopic);
  EXPECT_EQ(q->KeepAlive, 30);
  ASSERT_TRUE(o.Has<ExtensionOption>());
  EXPECT_EQ(*o.Get<ExtensionOption>()->Options, Json::parse(R"({"k":"v"})"));
  const auto* d = o.Get<DatabaseChannel>();
  ASSERT_TRUE(d && d->Params);
  // The check goes down to single map entries: "b" is dropped for being a number and "a" stays.
  EXPECT_EQ(d->Params->size(), 1u);
  EXPECT_FALSE(o.Has<MTConnectChannel>());

  // Each entry gives the path and what was expected there. The order is that of the members, not
  // of the document: fins comes before s7 although the document has s7 first. Members nobody
  // knows, vendorExtra and newProtocol, raise no issue.
  EXPECT_EQ(issues, (JsonIssues{
                        "options.modbus.port: a signed integer in range expected, got string",
                        "options.fins.srcNode: an unsigned integer in range expected, got number",
                        "options.s7: an object expected, got number",
                        "options.mqtt.shareTopic: a bool expected, got string",
                        "options.databaseChannel.params.b: a string expected, got number",
                    }))
      << ::testing::PrintToString(issues);

  // Read again and written back: the known records survive unchanged, and so does the record of
  // the key no driver reads, as it was written, after the known ones.
  ChannelOptions again;
  // The rewritten text is scanned into an empty record, so whatever equals the first one must have
  // come through the text.
  ASSERT_TRUE(again.Scan(Value(*o.Value())));
  EXPECT_EQ(again, o);
  const std::string text = *again.Value();
  EXPECT_NE(text.find(R"("mtConnect":null,"extension":{"id":"drv","options":{"k":"v"}},"newProtocol":{"x":1}})"),
            std::string::npos)
      << text;
}

TEST_F(ChannelOptionsTest, FromJsonAndValidate) {
  // The top level has to be an object, as it is for Scan.
  EXPECT_FALSE(ChannelOptions::FromJson(OrderedJson::array()));
  ChannelOptions o;
  EXPECT_TRUE(o.Validate());
  // Set returns a reference to the stored record, so changing ext.ID in the loop changes what
  // o.Validate() sees.
  auto& ext = o.Set(ExtensionOption{"drv_1", Json::object()});
  EXPECT_TRUE(o.Validate());
  // Refused are an empty id, slashes of either direction and ".." anywhere, even inside a name as
  // in "a..b". Letters, digits and an underscore pass, as "drv_1" shows.
  for (const char* id : {"", "..", "../../bin/sh", "a/b", "C:\\x", "a..b"}) {
    ext.ID = id;
    EXPECT_FALSE(o.Validate()) << id;
  }
  // The same check holds for options read from JSON.
  auto read = ChannelOptions::FromJson(*ParseJson(R"({"extension":{"id":"../x"}})"));
  // Reading accepts the bad id and only Validate refuses it, so code that takes options from
  // outside has to call both.
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->Validate());
}

TEST_F(ChannelOptionsTest, SecretsHiddenAndKept) {
  // The fields the records mark secret: the MQTT, OPC UA and database passwords, the HJ 212 access
  // password. Other texts are never touched.
  ChannelOptions stored;
  stored.Emplace<MQTTChannel>().Password = "mq";
  stored.Get<MQTTChannel>()->Username = "user";
  stored.Emplace<OpcUaChannel>().Password = "ua";
  stored.Emplace<DatabaseChannel>().Password = "db";
  stored.Set(HJ212Channel{"", 10212, "hj"});
  // Its community text serves as the counterpart to the passwords: it must come through
  // HideSecrets unchanged.
  stored.Set(snmp::SnmpChannel{"t", 161, "udp", "community", 0, 0, 2, 0});

  // Hiding works on a copy, because the stored record with its passwords is needed again for
  // KeepSecrets.
  ChannelOptions shown = stored;
  shown.HideSecrets();
  EXPECT_EQ(shown.Get<MQTTChannel>()->Password, "");
  EXPECT_EQ(shown.Get<MQTTChannel>()->Username, "user");
  EXPECT_EQ(shown.Get<OpcUaChannel>()->Password, "");
  EXPECT_EQ(shown.Get<DatabaseChannel>()->Password, "");
  EXPECT_EQ(shown.Get<HJ212Channel>()->AccessPassword, "");
  EXPECT_EQ(shown.Get<snmp::SnmpChannel>()->Community, "community");

  // Sent back empty: the stored password stays; sent with a value: the new one is taken.
  ChannelOptions update = shown;
  // The update covers three cases at once: the MQTT and HJ 212 passwords stay empty and are filled
  // from the stored record, the OPC UA one has a new value that wins, and the database record is
  // removed and must not come back with its old password.
  update.Get<OpcUaChannel>()->Password = "ua-new";
  update.Erase(DatabaseChannel::kKey);
  update.KeepSecrets(stored);
  EXPECT_EQ(update.Get<MQTTChannel>()->Password, "mq");
  EXPECT_EQ(update.Get<OpcUaChannel>()->Password, "ua-new");
  EXPECT_EQ(update.Get<HJ212Channel>()->AccessPassword, "hj");
  EXPECT_FALSE(update.Has<DatabaseChannel>());
}

}  // namespace
}  // namespace corvane::driver
