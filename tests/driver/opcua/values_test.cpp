// The OPC UA collector's pure parts: point records, node values into the pipeline, write values,
// value-type names, the JSON of browsed values, endpoint choice and client options.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "driver/opcua/collector.h"
#include "driver/opcua/connect.h"
#include "driver/opcua/descriptor.h"
#include "driver/protocol.h"
#include "driver/opcua/point.h"
#include "driver/opcua/values.h"
#include "opcua/secure/policy.h"
#include "opcua/test_pki.h"
#include "support/temp_dir.h"

using namespace corvane;
using namespace corvane::driver::opcua;
using MSM = ua::MessageSecurityMode;

namespace {

// The defaults describe a plain int32 point, so cases about addresses alone need only the two
// address parts.
models::DevicePoint Row(std::string dev, std::string addr, std::string type = "int", std::string vt = "int32") {
  models::DevicePoint p;
  p.DevAddr = std::move(dev);
  p.Addr = std::move(addr);
  p.Type = std::move(type);
  p.ValueType = std::move(vt);
  return p;
}

// PointValue has three outcomes: an error, a value, or success with nothing to pass on. An error
// is recorded as a test failure here, so a nullopt returned to a passing test means the third one.
std::optional<corvane::Value> Point(const ua::Variant& v, PointShape s) {
  auto r = PointValue(v, s);
  EXPECT_TRUE(r) << r.error().What();
  return r ? *r : std::nullopt;
}

}  // namespace

// The two address parts are joined before the split: "ns=2;s=Line1." and "Status.3" become
// "ns=2;s=Line1.Status.3", which a bit point divides at the last dot into the node
// "ns=2;s=Line1.Status" and bit 3.
TEST(OpcUaPoint, AddressesAndBitPoints) {
  struct Case {
    models::DevicePoint row;
    std::optional<OpcUaPoint> want;
  };
  // Only type bool together with value type bit makes a bit point. The rows below with bool/bool
  // and int/bit keep the whole address as the node, final ".3" included.
  auto bit = [](std::string dev, std::string addr) { return Row(std::move(dev), std::move(addr), "bool", "bit"); };
  // Its address part is filled on purpose: the missing result then comes from the Virtual flag and
  // not from an empty address.
  models::DevicePoint virt = Row("", "a + 1");
  virt.Virtual = true;
  const Case cases[] = {
      {bit("ns=2;s=Line1.", "Status.3"), OpcUaPoint{"ns=2;s=Line1.Status", 3}},
      {bit("", "ns=2;s=A.B.12"), OpcUaPoint{"ns=2;s=A.B", 12}},
      {bit("", "ns=2;s=A.x"), OpcUaPoint{"ns=2;s=A.x", 0}},        // no digit after a dot: the whole address
      {bit("", "ns=2;s=A.3x"), OpcUaPoint{"ns=2;s=A", 0}},          // not a number: bit 0
      {bit("", "ns=2;s=A.1.-4"), OpcUaPoint{"ns=2;s=A.1", 0}},      // split at the last dot
      {Row("ns=2;s=Line1.", "Status.3", "bool", "bool"), OpcUaPoint{"ns=2;s=Line1.Status.3", 0}},
      {Row("ns=2;s=Line1.", "Status.3", "int", "bit"), OpcUaPoint{"ns=2;s=Line1.Status.3", 0}},
      {Row("", "i=2258"), OpcUaPoint{"i=2258", 0}},
      {Row("ns=1;", ""), std::nullopt},
      {virt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePoint(c.row), c.want) << c.row.DevAddr << c.row.Addr;
}

// Points may spell one node in two ways. Both the parsed ids and their text have to agree, so
// either can serve as the key when points are grouped by node; the printed form leaves out
// namespace 0.
TEST(OpcUaPoint, NodeIdFormsGroupToOneNode) {
  auto a = ua::NodeId::Parse("ns=0;i=2258");
  auto b = ua::NodeId::Parse("i=2258");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->ToString(), b->ToString());
  EXPECT_EQ(a->ToString(), "i=2258");
}

TEST(OpcUaValues, BitsOfIntegerNodes) {
  // The members are the bool flag, the list flag and the bit number. 8 is binary 1000 and has bit
  // 3 set; 7 is 0111 and has not.
  const PointShape bit3{true, false, 3};
  EXPECT_EQ(Point(ua::Variant(int32_t{8}), bit3), corvane::Value(true));
  EXPECT_EQ(Point(ua::Variant(int32_t{7}), bit3), corvane::Value(false));
  struct Case {
    ua::Variant v;
    int64_t bit;
    bool want;
  };
  // Width rules differ by type. An int8 of -1 is widened with its sign, so bit 10 is set, but bit
  // 64 lies beyond any word. An int16 of -1 ends at bit 15 and an int32 at bit 31. A node that is
  // already a bool gives its own value whatever the bit number, here 5.
  const Case cases[] = {
      {int64_t{1} << 40, 40, true},  // 64-bit words are read over all their bits
      {int64_t{1} << 40, 8, false},
      {uint64_t{1} << 63, 63, true},
      {int8_t{-1}, 10, true},  // an SByte is sign-extended
      {int8_t{-1}, 64, false},
      {int16_t{-1}, 15, true},
      {int16_t{-1}, 16, false},  // past the width
      {uint8_t{0x80}, 7, true},
      {uint16_t{0x8000}, 15, true},
      {uint32_t{0x80000000u}, 31, true},
      {int32_t{-1}, 32, false},
      {true, 5, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Point(c.v, PointShape{true, false, c.bit}), corvane::Value(c.want)) << ua::BuiltinTypeName(c.v.Type()) << " bit " << c.bit;
  // A float for a bool point goes on as it is; the pipeline converts it.
  EXPECT_EQ(Point(ua::Variant(2.5f), PointShape{true, false, 0}), corvane::Value(2.5f));
}

TEST(OpcUaValues, ScalarsAndArraysIntoThePipeline) {
  // The shapes differ only in the second flag, which says whether the point takes lists. Signed
  // integers arrive as int64 and unsigned ones as uint64; 18000000000000000000 is above the int64
  // maximum of 9223372036854775807, so the unsigned kind must survive.
  const PointShape plain{}, list{false, true, 0};
  EXPECT_EQ(Point(ua::Variant(int8_t{-5}), plain), corvane::Value(int64_t{-5}));
  EXPECT_EQ(Point(ua::Variant(uint16_t{60000}), plain), corvane::Value(uint64_t{60000}));
  EXPECT_EQ(Point(ua::Variant(uint64_t{18000000000000000000ull}), plain), corvane::Value(uint64_t{18000000000000000000ull}));
  EXPECT_EQ(Point(ua::Variant(1.5f), plain), corvane::Value(1.5f));
  EXPECT_EQ(Point(ua::Variant(21.5), plain), corvane::Value(21.5));
  EXPECT_EQ(Point(ua::Variant("hello"), plain), corvane::Value("hello"));
  EXPECT_EQ(Point(ua::Variant(ua::ByteString("abc")), plain), corvane::Value::Bytes("abc"));
  // A scalar goes to an array point too.
  EXPECT_EQ(Point(ua::Variant(int32_t{4}), list), corvane::Value(int64_t{4}));

  // An array has several outcomes. A list point takes the numbers, and an empty array becomes an
  // empty list. A plain point gets nothing, and so does a list point offered strings; neither case
  // is an error.
  auto ints = ua::Variant::Array(std::vector<int16_t>{1, -2, 3});
  EXPECT_EQ(Point(ints, list), corvane::Value(ValueList{int16_t{1}, int16_t{-2}, int16_t{3}}));
  EXPECT_EQ(Point(ints, plain), std::nullopt) << "an array changes nothing on a point that takes no lists";
  EXPECT_EQ(Point(ua::Variant::Array(std::vector<int32_t>{}), list), corvane::Value(ValueList{}));
  EXPECT_EQ(Point(ua::Variant::Array(std::vector<std::string>{"a"}), list), std::nullopt);

  // These types are errors, unlike the skipped arrays above, and the error text is just the type's
  // name. The list shape is used so that the DateTime array fails for its element type and not for
  // being an array.
  for (const ua::Variant& v : {ua::Variant(ua::DateTime::Now()), ua::Variant(ua::Guid{}),
                               ua::Variant::Array(std::vector<ua::DateTime>{ua::DateTime{}})}) {
    auto r = PointValue(v, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), ua::BuiltinTypeName(v.Type()));
  }
}

TEST(OpcUaValues, WriteValuesAreRangeChecked) {
  struct Case {
    const char* vt;
    const char* text;
    std::optional<ua::Variant> want;  // none: refused
  };
  // Each integer type is tried at or just past a limit: 255 fits uint8, 32768 is one too many for
  // int16. The whole text must be a number of the type, so "4.5" and a leading space are refused
  // for int32 while a plus sign is allowed. 1e39 is finite but above the float32 maximum of about
  // 3.4e38; NaN and infinity are refused as well.
  const Case cases[] = {
      {"bool", "True", ua::Variant(true)},
      {"bool", "0", ua::Variant(false)},
      {"bool", "yes", std::nullopt},
      {"uint8", "255", ua::Variant(uint8_t{255})},
      {"uint8", "300", std::nullopt},  // refused, not cut to 44
      {"uint8", "-1", std::nullopt},
      {"byte", "-128", ua::Variant(int8_t{-128})},  // byte writes an SByte
      {"byte", "200", std::nullopt},
      {"int8", "127", ua::Variant(int8_t{127})},
      {"int16", "-32768", ua::Variant(int16_t{-32768})},
      {"int16", "32768", std::nullopt},
      {"uint16", "65535", ua::Variant(uint16_t{65535})},
      {"int32", "+42", ua::Variant(int32_t{42})},
      {"int32", "4.5", std::nullopt},
      {"int32", " 1", std::nullopt},
      {"uint32", "4294967295", ua::Variant(uint32_t{4294967295u})},
      {"int64", "-9223372036854775808", ua::Variant(std::numeric_limits<int64_t>::min())},
      {"int64", "9223372036854775808", std::nullopt},
      {"uint64", "18446744073709551615", ua::Variant(std::numeric_limits<uint64_t>::max())},
      {"uint64", "18446744073709551616", std::nullopt},
      {"float32", "1.5", ua::Variant(1.5f)},
      {"float32", "1e39", std::nullopt},
      {"float32", "NaN", std::nullopt},
      {"float64", "-2.25e3", ua::Variant(-2250.0)},
      {"float64", "inf", std::nullopt},
      {"float64", "", std::nullopt},
      {"string", "a b", ua::Variant("a b")},
  };
  // The error is printed only when a wanted value is missing; for refused texts any error will do,
  // and the exact wording is checked after the loop.
  for (const auto& c : cases) {
    auto r = WriteVariant(c.vt, c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.vt << " " << c.text << ": " << r.error().What();
      EXPECT_EQ(*r, *c.want) << c.vt << " " << c.text;
    } else {
      EXPECT_FALSE(r) << c.vt << " " << c.text;
    }
  }
  // The program test looks for this same range message in the reply of setValue, so changing the
  // wording breaks both. A bit can be read from a node but has no write form of its own here.
  EXPECT_EQ(WriteVariant("uint8", "300").error().What(), "value 300 out of range for uint8");
  EXPECT_EQ(WriteVariant("bit", "1").error().What(), "value type not supported: bit");
}

TEST(OpcUaValues, DataTypeNames) {
  // The lookup goes by the numeric identifier alone. A string identifier "6" is not taken for the
  // number 6, and ids without a name, such as 15, give an empty string. 13 and 294 both map to
  // "time".
  const std::pair<ua::NodeId, const char*> cases[] = {
      {ua::NodeId(0, 1), "bool"},    {ua::NodeId(0, 2), "int8"},     {ua::NodeId(0, 3), "uint8"},
      {ua::NodeId(0, 6), "int32"},   {ua::NodeId(3, 6), "int32"},    // the namespace is not looked at
      {ua::NodeId(0, 9), "uint64"},  {ua::NodeId(0, 10), "float32"}, {ua::NodeId(0, 11), "float64"},
      {ua::NodeId(0, 12), "string"}, {ua::NodeId(0, 13), "time"},    {ua::NodeId(0, 294), "time"},
      {ua::NodeId(0, 15), ""},       {ua::NodeId::String(1, "6"), ""}, {ua::NodeId::FromGuid(1, ua::Guid{}), ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(DataTypeName(id), want) << id.ToString();
}

TEST(OpcUaValues, JsonOfBrowsedValues) {
  EXPECT_EQ(VariantJson(ua::Variant(int64_t{-9000000000})), -9000000000);
  // Above the int64 range, so the number must be written as an unsigned integer; a detour through
  // double would not keep every such value exact.
  EXPECT_EQ(VariantJson(ua::Variant(uint64_t{18000000000000000000ull})), 18000000000000000000ull);
  EXPECT_EQ(VariantJson(ua::Variant(true)), true);
  EXPECT_EQ(VariantJson(ua::Variant(1.5f)), 1.5);
  // JSON has no NaN, hence null, the same as for an empty Variant.
  EXPECT_EQ(VariantJson(ua::Variant(std::nan(""))), nullptr);
  EXPECT_EQ(VariantJson(ua::Variant("x")), "x");
  // Bytes are written as base64: "abc" becomes "YWJj".
  EXPECT_EQ(VariantJson(ua::Variant(ua::ByteString("abc"))), "YWJj");
  EXPECT_EQ(VariantJson(ua::Variant::Array(std::vector<int16_t>{1, -2})), OrderedJson::array({1, -2}));
  // Only the text is kept; the locale "en" is dropped.
  EXPECT_EQ(VariantJson(ua::Variant(ua::LocalizedText("en", "hi"))), "hi");
  EXPECT_EQ(VariantJson(ua::Variant(ua::NodeId::String(1, "Plant"))), "ns=1;s=Plant");
  EXPECT_EQ(VariantJson(ua::Variant(ua::StatusCode(0x80340000u))), 0x80340000u);
  EXPECT_EQ(VariantJson(ua::Variant()), nullptr);
  // The string is parsed back and compared as milliseconds, which checks the instant, including
  // its 123 ms, without fixing the zone or the number of decimals in the text.
  auto t = VariantJson(ua::Variant(ua::DateTime::FromUnixMilli(Time::Utc(2024, 3, 15, 10, 30, 45, 123000000).UnixMilli())));
  ASSERT_TRUE(t.is_string());
  auto back = Time::ParseRfc3339(t.get<std::string>());
  ASSERT_TRUE(back) << t.dump();
  EXPECT_EQ(back->UnixMilli(), Time::Utc(2024, 3, 15, 10, 30, 45, 123000000).UnixMilli());
}

TEST(OpcUaConnect, EndpointChoice) {
  // The URL is built from policy and mode, which makes it different for every endpoint in the
  // list, so comparing URLs is enough to tell which one was chosen.
  auto ep = [](std::string policy, MSM mode, uint8_t level) {
    ua::EndpointDescription e;
    e.endpoint_url = "opc.tcp://h:4840/" + policy + std::to_string(static_cast<int>(mode));
    e.security_policy_uri = std::string(opcua::secure::kPolicyPrefix) + policy;
    e.security_mode = mode;
    e.security_level = level;
    return e;
  };
  // The levels are all different and the best one is neither first nor last, so picking by
  // position would fail. With no conditions, level 20 at index 2 wins over 15 and 10.
  const std::vector<ua::EndpointDescription> eps = {
      ep("None", MSM::None, 0),
      ep("Basic256Sha256", MSM::Sign, 10),
      ep("Basic256Sha256", MSM::SignAndEncrypt, 20),
      ep("Aes128_Sha256_RsaOaep", MSM::SignAndEncrypt, 15),
  };
  struct Case {
    std::string policy, mode;
    int want;  // index into eps, -1: refused
  };
  // Policy and mode each narrow the list, then the highest level wins. Basic256Sha256 alone leaves
  // levels 10 and 20 and gives index 2; adding Sign leaves index 1. The policy may be the short
  // name or the full URI. An unknown policy refuses everything, whereas an unknown mode is
  // ignored. None with SignAndEncrypt fails because no single endpoint offers both.
  const Case cases[] = {
      {"", "", 2},
      {"None", "None", 0},
      {"Basic256Sha256", "", 2},
      {"Basic256Sha256", "Sign", 1},
      {std::string(opcua::secure::kPolicyPrefix) + "Basic256Sha256", "SignAndEncrypt", 2},
      {"", "Sign", 1},
      {"", "SignAndEncrypt", 2},
      {"", "Bogus", 2},  // a mode that does not parse sets no condition
      {"Aes128_Sha256_RsaOaep", "", 3},
      {"Basic128Rsa15", "", -1},
      {"None", "SignAndEncrypt", -1},
      {"NoSuchPolicy", "", -1},
  };
  for (const auto& c : cases) {
    auto r = ChooseEndpoint(eps, c.policy, c.mode);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.policy << "/" << c.mode;
    } else {
      ASSERT_TRUE(r) << c.policy << "/" << c.mode << ": " << r.error().What();
      EXPECT_EQ(r->endpoint_url, eps[static_cast<size_t>(c.want)].endpoint_url) << c.policy << "/" << c.mode;
    }
  }
  EXPECT_FALSE(ChooseEndpoint({}, "", ""));
}

TEST(OpcUaConnect, ClientOptionsByPolicyAndLogin) {
  corvane::testing::TempDir dir;
  const std::string certs = dir.path().string();
  const std::string url = "opc.tcp://127.0.0.1:4840";
  ua::EndpointDescription ep;
  OpcUaChannel o;
  // A negative timeout is treated like an unset one: -3 turns into the default 10.
  o.RequestTimeout = -3;
  models::FillDefaults(o);
  EXPECT_EQ(o.SessionTimeout, 20);
  EXPECT_EQ(o.RequestTimeout, 10);
  EXPECT_EQ(o.ConnectTimeout, 10);

  o.SecurityPolicy = "None";
  o.Username = "gwuser";
  o.Password = "gwpass";
  // The folder holds no certificate files yet, so success here shows that policy None does not
  // need them.
  auto none_user = MakeClientOptions(o, url, ep, certs);
  ASSERT_TRUE(none_user) << none_user.error().What();
  EXPECT_EQ(none_user->identity.type, ua::UserTokenType::UserName);
  EXPECT_TRUE(none_user->certificate.Empty());
  // SessionTimeout counts minutes, so 20 becomes 1,200,000 ms; the request timeout counts seconds.
  EXPECT_EQ(none_user->session_timeout_ms, 20 * 60 * 1000.0);
  EXPECT_EQ(none_user->request_timeout, std::chrono::seconds(10));
  EXPECT_TRUE(none_user->auto_reconnect);
  o.Password.clear();
  auto none_anon = MakeClientOptions(o, url, ep, certs);
  ASSERT_TRUE(none_anon);
  EXPECT_EQ(none_anon->identity.type, ua::UserTokenType::Anonymous) << "a user name without password is anonymous";

  // Any other policy needs the client certificate files.
  o.SecurityPolicy = "Basic256Sha256";
  auto missing = MakeClientOptions(o, url, ep, certs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("opcua LoadX509KeyPair err: ")) << missing.error().What();

  // The certificate carries the client's application URI. Each unnamed ofstream below is destroyed
  // at the end of its statement, which flushes and closes the file before MakeClientOptions reads
  // it.
  auto app = corvane::testing::SelfSigned(std::string(kClientUri));
  std::ofstream(certs + "/cert.pem") << app.cert.Pem();
  std::ofstream(certs + "/key.pem") << app.key.PemPkcs1();
  // The password is still empty from the step above, so the user logs in with the certificate too:
  // one certificate serves both the secure channel and the identity.
  auto x509 = MakeClientOptions(o, url, ep, certs);
  ASSERT_TRUE(x509) << x509.error().What();
  EXPECT_EQ(x509->identity.type, ua::UserTokenType::Certificate);
  EXPECT_EQ(x509->identity.certificate, app.cert);
  EXPECT_EQ(x509->certificate, app.cert);
  EXPECT_EQ(x509->application_uri, kClientUri);
  EXPECT_EQ(x509->application_name, kClientName);
  // Setting a password changes only the login. The channel keeps its certificate, since the policy
  // still asks for one.
  o.Password = "gwpass";
  auto secured_user = MakeClientOptions(o, url, ep, certs);
  ASSERT_TRUE(secured_user);
  EXPECT_EQ(secured_user->identity.type, ua::UserTokenType::UserName);
  EXPECT_EQ(secured_user->certificate, app.cert);

  // A key that is not the certificate's is refused.
  auto other = corvane::testing::SelfSigned("urn:other");
  // Replaces the key alone; cert.pem stays the first certificate, so both files are readable and
  // only the pair does not match.
  std::ofstream(certs + "/key.pem") << other.key.PemPkcs1();
  EXPECT_FALSE(MakeClientOptions(o, url, ep, certs));
}

TEST(OpcUaDescriptor, TheTableBuildsTheCollectorWithItsDefaults) {
  // Has to run before NewCollector, which builds the collector from the registered protocol.
  Register();
  auto row = std::make_shared<models::DataChannel>();
  row->ID = "ua";
  row->Protocol = std::string(kProtocol);
  // Options is empty in a new row and must be created before Set can be called through it.
  row->Options.emplace();
  OpcUaChannel o;
  o.Endpoint = "opc.tcp://127.0.0.1:4840";
  // One timeout is given and two are left out, so the checks below see both a kept value (5) and
  // filled defaults (10).
  o.SessionTimeout = 5;
  row->Options->Set(o);
  auto c = driver::NewCollector(row);
  ASSERT_TRUE(c);
  EXPECT_TRUE(dynamic_cast<Collector*>(c.get()));
  EXPECT_TRUE(c->IsRunning()) << "running from the moment it is made";
  const auto* kept = c->GetDataChannel()->Options->Get<OpcUaChannel>();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->SessionTimeout, 5);
  EXPECT_EQ(kept->RequestTimeout, 10) << "defaults are written into the channel's own record";
  EXPECT_EQ(kept->ConnectTimeout, 10);
  (void)c->Stop();
  // Stop ends the running state that construction began.
  EXPECT_FALSE(c->IsRunning());
}
