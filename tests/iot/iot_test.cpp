/*
 * Pins down the JSON form of the telemetry, state, write and command records by comparing encoded
 * text literally and by decoding text back. Key order, which empty fields are left out, and which
 * JSON kinds a field accepts are all part of the contract. Timestamps get the closest attention:
 * point values and series items accept text or milliseconds and fall back to the current time,
 * plain time fields take text only, and DeviceData keeps the raw value until PrepareTimestamp
 * settles it. A fixed local zone keeps the expected offsets stable.
 */
#include "iot/iot.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::iot {
namespace {

using namespace std::chrono_literals;

// Timestamps given as numbers become local times, so the 28800 second offsets expected below
// depend on this running before the tests.
const bool kZone = (SetLocalZone("Asia/Shanghai"), true);

// Bad text marks the test as failed but still returns a zero Time, so a typing error in a table
// does not read an empty result.
Time Rfc(std::string_view text) {
  auto t = Time::ParseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time());
}

// ---- PointData encoding ----

TEST(IotPointDataEncode, KeysInOrderNotSaveOnlyWhenTrue) {
  // The fraction of 120000000 ns is written as .12, with trailing zeros dropped. The notSave key
  // is absent while the flag is false and comes last when it is true.
  PointData p{"d1", "p1", Value(12.5), 0, Time::Utc(2024, 1, 2, 3, 4, 5, 120000000), false};
  EXPECT_EQ(p.Encode(),
            R"({"deviceID":"d1","pointID":"p1","value":12.5,"quality":0,"timestamp":"2024-01-02T03:04:05.12Z"})");
  p.NotSave = true;
  p.Quality = kQualityOffline;
  EXPECT_EQ(p.Encode(),
            R"({"deviceID":"d1","pointID":"p1","value":12.5,"quality":32817,"timestamp":"2024-01-02T03:04:05.12Z","notSave":true})");
}

TEST(IotPointDataEncode, ZeroAndLocalTimestampsAreWritten) {
  // A zero time is written out as year 1. Encoding neither drops it nor replaces it with the
  // current time, unlike decoding an absent timestamp.
  PointData p{"d", "p", Value(), 0, Time(), false};
  EXPECT_EQ(p.Encode(), R"({"deviceID":"d","pointID":"p","value":null,"quality":0,"timestamp":"0001-01-01T00:00:00Z"})");
  p.Timestamp = Time::Local(2024, 6, 1, 8, 0, 0);
  EXPECT_EQ(p.Encode(), R"({"deviceID":"d","pointID":"p","value":null,"quality":0,"timestamp":"2024-06-01T08:00:00+08:00"})");
}

// The fast encoder must write exactly what the JSON library writes for the same record.
TEST(IotPointDataEncode, FastPathMatchesLibraryEncoding) {
  // Values on which a hand-written encoder could differ from the library: integer limits, negative
  // zero, exponent forms, non-finite numbers, floats, control characters and invalid UTF-8. The
  // literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is stored as
  // 9007199254740992.
  const std::vector<Value> values = {
      Value(),
      Value(true),
      Value(false),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(int16_t{-7}),
      Value(uint8_t{200}),
      Value(0.1),
      Value(-0.0),
      Value(1e20),
      Value(1.5e-7),
      Value(123456789.125),
      Value(9007199254740993.0),
      Value(std::nan("")),
      Value(std::numeric_limits<double>::infinity()),
      Value(1.1f),
      Value(3.0f),
      Value(std::numeric_limits<float>::infinity()),
      Value("plain"),
      Value(""),
      Value("quote\" back\\slash"),
      Value("ctl\x01\n\t"),
      Value("中文 ünïcode"),
      Value(std::string("bad\xff\xfeutf8")),
      Value("<tag>&amp;"),
      Value(ValueList{Value(1L), Value("a"), Value(ValueList{})}),
      Value(ValueMap{{"b", Value(2L)}, {"a", Value(1.5)}}),
      Value(Time::Utc(2020, 2, 29, 23, 59, 59, 1)),
      Value::NumberText("12.50"),
      Value::Bytes("\x01\x02\x03"),
  };
  // Times at calendar edges, including instants before 1970 and leap days. Several offsets push
  // the UTC date across a boundary: year 1 at +14:00 is still year 0 in UTC, 1 March at +00:01 is
  // 29 February, and the last second of 9999 at -01:00 falls in year 10000.
  const std::vector<Time> times = {
      Time(),
      Time::Utc(1970, 1, 1),
      Time::Utc(1969, 12, 31, 23, 59, 59, 999999999),
      Time::Utc(2024, 2, 29, 12, 0, 0, 100),
      Time::Local(2024, 12, 31, 23, 59, 59, 500000000),
      Time::Utc(9999, 12, 31, 23, 59, 59, 999999999),
      Rfc("2024-01-02T03:04:05.000123-05:30"),
      Rfc("0001-01-01T00:00:00+14:00"),
      Rfc("0000-02-29T23:59:59.5Z"),
      Rfc("0000-03-01T00:00:00Z"),
      Rfc("0000-03-01T00:00:00+00:01"),
      Rfc("9999-12-31T23:59:59-01:00"),
  };
  for (const auto& v : values) {
    for (const auto& t : times) {
      // 30 values, 12 times and both flag states give 720 records, so a shortcut that is wrong for
      // just one combination is still caught.
      for (bool ns : {false, true}) {
        // The quote and the non-ASCII text put the ids through escaping as well, and 65535 is the
        // largest quality that fits 16 bits.
        PointData p{"dev \"1\"", "点位", v, 65535, t, ns};
        EXPECT_EQ(p.Encode(), Dump(ToJson(p))) << v.ToText() << " @ " << t.Rfc3339Nano();
      }
    }
  }
}

TEST(IotPointDataEncode, ListIsAnArrayOfRecords) {
  // The second record sets NotSave, so the list mixes records with and without the optional key.
  std::vector<PointData> list{{"d", "a", Value(1L), 0, Time(), false}, {"d", "b", Value("x"), 1, Time(), true}};
  EXPECT_EQ(EncodeList(list), Dump(OrderedJson::array({ToJson(list[0]), ToJson(list[1])})));
  // An empty list must be an empty array, not null.
  EXPECT_EQ(EncodeList(std::vector<PointData>{}), "[]");
  auto back = DecodeList<PointData>(EncodeList(list));
  ASSERT_TRUE(back) << back.error().What();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].PointID, "b");
  EXPECT_TRUE((*back)[1].NotSave);
}

// ---- PointData decoding ----

TEST(IotPointDataDecode, AbsentOrNullTimestampIsNow) {
  for (const char* text : {R"({"deviceID":"d","pointID":"p","value":1})",
                           R"({"deviceID":"d","pointID":"p","value":1,"timestamp":null})"}) {
    // The clock is read on both sides of the call because the exact fallback time cannot be known;
    // it must lie between the two readings.
    Time before = Time::Now();
    auto p = PointData::Decode(text);
    Time after = Time::Now();
    ASSERT_TRUE(p) << text << ": " << p.error().What();
    EXPECT_GE(p->Timestamp, before) << text;
    EXPECT_LE(p->Timestamp, after) << text;
  }
}

TEST(IotPointDataDecode, TimestampForms) {
  struct Case {
    const char* ts;
    int64_t unix_nano;
    int32_t offset;
  };
  // Numbers are milliseconds, so 1700000000123 becomes 1700000000123000000 ns, and -1.5 becomes -1
  // ms, not -2. Text is shifted by its own offset: 03:04:05 at +05:30 is 21:34:05 UTC on the day
  // before.
  const Case cases[] = {
      {"1700000000123", 1700000000123000000, 28800},
      {"1700000000123.9", 1700000000123000000, 28800},  // fraction dropped
      {"-1.5", -1000000, 28800},                        // towards zero
      {"0", 0, 28800},
      {R"("2024-01-02T03:04:05.123456789+05:30")", 1704144845123456789, 19800},
      {R"("2024-01-02T03:04:05Z")", 1704164645000000000, 0},
      {R"("2024-01-02T03:04:05.5-08:00")", 1704193445500000000, -28800},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"deviceID":"d","pointID":"p","value":1,"quality":3,"timestamp":)") + c.ts + "}";
    auto p = PointData::Decode(text);
    ASSERT_TRUE(p) << c.ts << ": " << p.error().What();
    EXPECT_EQ(p->Timestamp.UnixNano(), c.unix_nano) << c.ts;
    // Text keeps the offset it was written with, while numbers take the local one.
    EXPECT_EQ(p->Timestamp.Offset(), c.offset) << c.ts;
    EXPECT_EQ(p->Quality, 3);
  }
  // Text with an offset and a fraction comes back as the same text.
  auto p = PointData::Decode(R"({"timestamp":"2024-01-02T03:04:05.123456789+05:30"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Timestamp.Rfc3339Nano(), "2024-01-02T03:04:05.123456789+05:30");
}

TEST(IotPointDataDecode, BadTimestampsFail) {
  struct Case {
    const char* ts;
    std::string error;
  };
  // The message shows the rejected value in its decoded form, so an object prints as map[a:1] and
  // a list without commas. 1e300 is a number, but its milliseconds do not fit 64 bits. For text,
  // the parser's own error is passed on, so the table asks the parser instead of repeating its
  // wording.
  const Case cases[] = {
      {"true", "invalid timestamp: true"},
      {"false", "invalid timestamp: false"},
      {R"({"a":1})", "invalid timestamp: map[a:1]"},
      {"[1,2]", "invalid timestamp: [1 2]"},
      {"1e300", "invalid timestamp: 1e+300"},
      {R"("2024-01-02 03:04:05Z")", Time::ParseRfc3339("2024-01-02 03:04:05Z").error().What()},
      {R"("yesterday")", Time::ParseRfc3339("yesterday").error().What()},
  };
  for (const auto& c : cases) {
    auto p = PointData::Decode(std::string(R"({"deviceID":"d","timestamp":)") + c.ts + "}");
    ASSERT_FALSE(p) << c.ts;
    EXPECT_EQ(p.error().What(), c.error) << c.ts;
  }
}

TEST(IotPointDataDecode, FieldKindsAreChecked) {
  const char* bad[] = {
      "{",                                  // JSON reader
      "[1]",                                // not an object
      R"({"deviceID":5})",                  // text field holding a number
      R"({"quality":"1"})",                 //
      R"({"quality":65536})",               // beyond 16 bits
      R"({"quality":-1})",                  //
      R"({"quality":1.5})",                 //
      R"({"notSave":"yes"})",               //
  };
  for (const char* text : bad) EXPECT_FALSE(PointData::Decode(text)) << text;
  // Null in a text field reads as empty, an unknown key is ignored, and 65535 is the last quality
  // accepted.
  auto p = PointData::Decode(R"({"deviceID":null,"quality":65535,"notSave":true,"extra":[1]})");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->DeviceID, "");
  EXPECT_EQ(p->Quality, 65535);
  EXPECT_TRUE(p->NotSave);
}

TEST(IotPointDataDecode, ValueKindsFollowNumberMode) {
  // A whole number stays an integer by default; only the Float64 mode turns 5 into a
  // floating-point value.
  auto p = PointData::Decode(R"({"value":5,"timestamp":0})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Value.kind(), Kind::Int64);
  p = PointData::Decode(R"({"value":5,"timestamp":0})", NumberMode::Float64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Value.kind(), Kind::Float64);
  p = PointData::Decode(R"({"value":[true,"a",2.5],"timestamp":0})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Value, Value(ValueList{Value(true), Value("a"), Value(2.5)}));
}

TEST(IotPointDataDecode, RoundTrip) {
  // The fraction of 8 ns would be lost by any step that went through milliseconds or microseconds.
  PointData p{"d1", "p1", Value(ValueList{Value(1L), Value(2L)}), 7, Rfc("2024-03-04T05:06:07.000000008+08:00"), true};
  auto back = PointData::Decode(p.Encode());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->DeviceID, p.DeviceID);
  EXPECT_EQ(back->PointID, p.PointID);
  EXPECT_EQ(back->Value, p.Value);
  EXPECT_EQ(back->Quality, p.Quality);
  EXPECT_EQ(back->Timestamp, p.Timestamp);
  EXPECT_EQ(back->Timestamp.Offset(), p.Timestamp.Offset());
  EXPECT_EQ(back->NotSave, p.NotSave);
}

TEST(IotPointData, PrepareTimestampFillsOnlyZero) {
  Time t = Time::Utc(2024, 1, 1);
  PointData p;
  p.PrepareTimestamp(t);
  EXPECT_EQ(p.Timestamp, t);
  // The time is already set, so the second call must leave the first value in place.
  p.PrepareTimestamp(Time::Utc(2025, 1, 1));
  EXPECT_EQ(p.Timestamp, t);
}

// ---- series ----

TEST(IotSerialData, ItemsUseTheTimestampRule) {
  // Series items follow the same rule as single points: the half millisecond is dropped.
  auto it = SerialDataItem::Decode(R"({"value":1,"quality":2,"timestamp":1700000000123.5})");
  ASSERT_TRUE(it) << it.error().What();
  EXPECT_EQ(it->Timestamp.UnixMilli(), 1700000000123);
  auto bad = SerialDataItem::Decode(R"({"value":1,"timestamp":true})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid timestamp: true");
  Time before = Time::Now();
  auto now = SerialDataItem::Decode(R"({"value":1})");
  ASSERT_TRUE(now);
  EXPECT_GE(now->Timestamp, before);

  // The first item has a real time and the second a zero one, so both forms are covered in one
  // record.
  SerialData s{"d", "p", {{Value(1L), 0, Time::Utc(2024, 1, 1)}, {Value("x"), 5, Time()}}, "", "prj", "gw"};
  EXPECT_EQ(s.Encode(),
            R"({"deviceID":"d","pointID":"p","items":[{"value":1,"quality":0,"timestamp":"2024-01-01T00:00:00Z"},)"
            R"({"value":"x","quality":5,"timestamp":"0001-01-01T00:00:00Z"}],"deviceTypeID":"","projectID":"prj","gatewayID":"gw"})");
  auto back = SerialData::Decode(s.Encode());
  ASSERT_TRUE(back) << back.error().What();
  ASSERT_EQ(back->Items.size(), 2u);
  EXPECT_EQ(back->Items[0].Timestamp, s.Items[0].Timestamp);
  // The key was present with the year 1 text, so it decodes to zero again; the current time is
  // used only when the key is absent or null.
  EXPECT_TRUE(back->Items[1].Timestamp.IsZero());
  EXPECT_EQ(back->GatewayID, "gw");
  // One bad item makes the whole series fail, rather than being skipped.
  EXPECT_FALSE(SerialData::Decode(R"({"items":[{"timestamp":[]}]})"));
}

// ---- DeviceData ----

TEST(IotDeviceData, EncodingLeavesOutEmptyFieldsAndDeviceInfo) {
  // Type, name and point details are set but must not appear in the output. The fields object is
  // written even when empty, while the empty id, quality and timestamp are left out.
  DeviceData d;
  d.DeviceTypeID = "type";
  d.DeviceName = "name";
  d.DevicePoint["a"]["b"] = "c";
  EXPECT_EQ(d.Encode(), R"({"fields":{}})");
  d.DeviceID = "dev";
  d.Fields = {{"t", Value(21.5)}, {"on", Value(true)}};
  d.Quality = {{"t", 0}};
  d.TimestampRaw = Value(1700000000123L);
  // Keys inside fields come out sorted, so "on" precedes "t" although it was added second.
  EXPECT_EQ(d.Encode(), R"({"deviceID":"dev","fields":{"on":true,"t":21.5},"quality":{"t":0},"timestamp":1700000000123})");
  auto back = DeviceData::Decode(d.Encode());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Fields, d.Fields);
  EXPECT_EQ(back->Quality, d.Quality);
  EXPECT_EQ(back->TimestampRaw, Value(1700000000123L));
  // Decoding fills only the raw value; the usable time stays zero until PrepareTimestamp is
  // called.
  EXPECT_TRUE(back->Timestamp.IsZero());
  EXPECT_FALSE(DeviceData::Decode(R"({"quality":{"t":"good"}})"));
  EXPECT_FALSE(DeviceData::Decode(R"({"fields":[1]})"));
}

TEST(IotDeviceData, PrepareTimestamp) {
  const Time received = Time::Utc(2024, 5, 6, 7, 8, 9);
  const Time preset = Time::Utc(2023, 1, 1);
  const Time now = Time::Now();
  // raw is the timestamp as it came in, before is what Timestamp holds ahead of the call, and want
  // is what it must hold afterwards.
  struct Case {
    const char* name;
    Value raw;
    Time before;
    Time want;
  };
  // Without a raw value, the existing time is kept unless it is zero or too far ahead: 23 hours
  // passes, two days is replaced by the receive time. That limit does not apply to raw text, where
  // two days ahead is accepted. Unparsable text resets the time to zero, whereas kinds that cannot
  // hold a time, and number text that is not an integer, leave the earlier time alone.
  const Case cases[] = {
      {"absent, zero", Value(), Time(), received},
      {"absent, two days ahead", Value(), now.Add(48h), received},
      {"absent, an hour ago", Value(), now.Add(-1h), now.Add(-1h)},
      {"absent, 23 hours ahead", Value(), now.Add(23h), now.Add(23h)},
      {"unparsable text", Value("not a time"), preset, Time()},
      {"RFC 3339 text", Value("2024-01-02T03:04:05.5+08:00"), preset, Rfc("2024-01-02T03:04:05.5+08:00")},
      {"text two days ahead", Value(now.Add(48h).Rfc3339Nano()), preset, now.Add(48h)},
      {"number text", Value::NumberText("1700000000123"), preset, Time::FromUnixMilli(1700000000123)},
      {"number text, not an integer", Value::NumberText("1.7e12"), preset, preset},
      {"float", Value(1700000000123.7), preset, Time::FromUnixMilli(1700000000123)},
      {"integer", Value(1700000000123L), preset, Time::FromUnixMilli(1700000000123)},
      {"time", Value(Time::Utc(2022, 2, 2)), preset, Time::Utc(2022, 2, 2)},
      {"bool", Value(true), preset, preset},
      {"map", Value(ValueMap{{"a", Value(1L)}}), preset, preset},
  };
  for (const auto& c : cases) {
    DeviceData d;
    d.TimestampRaw = c.raw;
    d.Timestamp = c.before;
    d.PrepareTimestamp(received);
    EXPECT_EQ(d.Timestamp, c.want) << c.name;
    // Whatever the outcome, the raw value is overwritten with the settled time, so a later Encode
    // writes that one.
    EXPECT_EQ(d.TimestampRaw, Value(d.Timestamp)) << c.name;
  }
  // Numbers give local times, and the settled time is written back as RFC 3339 text.
  auto d = DeviceData::Decode(R"({"deviceID":"x","fields":{"a":1},"timestamp":1700000000123})", NumberMode::Text);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_TRUE(d->TimestampRaw.IsNumberText());
  d->PrepareTimestamp(received);
  EXPECT_EQ(d->Timestamp.Offset(), 28800);
  // 1700000000123 ms is 22:13:20.123 UTC on 14 November 2023, which is 06:13:20.123 the next day
  // at +08:00.
  EXPECT_EQ(d->Encode(), R"({"deviceID":"x","fields":{"a":1},"timestamp":"2023-11-15T06:13:20.123+08:00"})");
}

// ---- states ----

TEST(IotStates, EncodeAndDecode) {
  // The empty gateway id is written here, whereas the device state below leaves out an empty
  // device id.
  ChannelState c{"", "ch1", true, false, Time()};
  EXPECT_EQ(c.Encode(),
            R"({"gatewayID":"","channelID":"ch1","running":true,"connected":false,"timestamp":"0001-01-01T00:00:00Z"})");
  c.Timestamp = Rfc("2024-01-02T03:04:05.25+08:00");
  auto cb = ChannelState::Decode(c.Encode());
  ASSERT_TRUE(cb) << cb.error().What();
  EXPECT_EQ(cb->ChannelID, "ch1");
  EXPECT_TRUE(cb->Running);
  EXPECT_EQ(cb->Timestamp, c.Timestamp);
  EXPECT_FALSE(ChannelState::Decode(R"({"timestamp":1700000000000})"));  // plain time fields take text only

  DeviceState s;
  // Set only to show that the encoder ignores it; isGateway, in contrast, is written even when
  // false.
  s.DeviceName = "never written";
  s.State = 1;
  s.Timestamp = Time::Utc(2024, 1, 1);
  EXPECT_EQ(s.Encode(), R"({"state":1,"timestamp":"2024-01-01T00:00:00Z","isGateway":false})");
  s.DeviceID = "d";
  s.IsGateway = true;
  EXPECT_EQ(s.Encode(), R"({"deviceID":"d","state":1,"timestamp":"2024-01-01T00:00:00Z","isGateway":true})");
  auto sb = DeviceState::Decode(s.Encode());
  ASSERT_TRUE(sb) << sb.error().What();
  EXPECT_EQ(sb->DeviceID, "d");
  EXPECT_EQ(sb->State, 1);
  EXPECT_TRUE(sb->IsGateway);
}

// ---- writes ----

TEST(IotWrites, SetValueRequest) {
  // The first two members are the request id and the gateway id. Both are left out while empty,
  // but the time is written even when zero.
  SetValueRequest r{"", "", "d", "p", "1.5", Time()};
  EXPECT_EQ(r.Encode(), R"({"deviceID":"d","pointID":"p","value":"1.5","time":"0001-01-01T00:00:00Z"})");
  r.ID = "id-1";
  r.GatewayID = "gw";
  r.Time = Time::Utc(2024, 1, 1, 0, 0, 1);
  EXPECT_EQ(r.Encode(),
            R"({"id":"id-1","gatewayID":"gw","deviceID":"d","pointID":"p","value":"1.5","time":"2024-01-01T00:00:01Z"})");
  auto back = SetValueRequest::Decode(r.Encode());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->ID, "id-1");
  EXPECT_EQ(back->Value, "1.5");
  EXPECT_EQ(back->Time, r.Time);
  // The value travels as text; a JSON number is refused.
  EXPECT_FALSE(SetValueRequest::Decode(R"({"deviceID":"d","pointID":"p","value":5})"));
}

TEST(IotWrites, BatchSetValueRequest) {
  BatchSetValueRequest b;
  // Devices and points are added out of order to show that both levels are written sorted by key.
  b.Devices["d2"]["p"] = "1";
  b.Devices["d1"]["b"] = "x";
  b.Devices["d1"]["a"] = "y";
  EXPECT_EQ(b.Encode(), R"({"devices":{"d1":{"a":"y","b":"x"},"d2":{"p":"1"}},"time":"0001-01-01T00:00:00Z"})");
  b.ID = "i";
  auto back = BatchSetValueRequest::Decode(b.Encode());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Devices, b.Devices);
  EXPECT_EQ(back->ID, "i");
  // The text-only rule for values also holds inside the nested maps.
  EXPECT_FALSE(BatchSetValueRequest::Decode(R"({"devices":{"d":{"p":1}}})"));
}

// ---- replies and commands ----

TEST(IotCommands, RPCResponse) {
  RPCResponse r;
  r.Payload = "ok";
  EXPECT_EQ(r.Encode(), R"({"payload":"ok"})");
  // The payload is the one key written even when empty; the ids, error code and message appear
  // only when set.
  EXPECT_EQ(RPCResponse{}.Encode(), R"({"payload":""})");
  RPCResponse full{"1", "m", 500, "device offline", ""};
  EXPECT_EQ(full.Encode(), R"({"id":"1","messageID":"m","errCode":500,"errMsg":"device offline","payload":""})");
  EXPECT_EQ(full.ErrorText(), "device offline");
  EXPECT_EQ(full.AsError().What(), "device offline");
  auto back = RPCResponse::Decode(full.Encode());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->ErrCode, 500);
  EXPECT_EQ(back->MessageID, "m");
}

// Compares text on both legs, so the record types need no equality operator. It decodes the
// expected text, not the output just produced. A failed ASSERT leaves only this helper, and the
// calling test goes on with its next record.
template <typename T>
void ExpectRoundTrip(const T& v, const std::string& want) {
  EXPECT_EQ(v.Encode(), want);
  auto back = T::Decode(want);
  ASSERT_TRUE(back) << want << ": " << back.error().What();
  EXPECT_EQ(back->Encode(), want);
}

TEST(IotCommands, RemoteCommandRecords) {
  ExpectRoundTrip(MonitorInfoRequest{""}, R"({"id":""})");
  // The info object is written even when empty, while a zero error code and an empty message are
  // dropped.
  ExpectRoundTrip(MonitorInfoResponse{"7", {}, 0, ""}, R"({"id":"7","info":{}})");
  ExpectRoundTrip(MonitorInfoResponse{"7", {{"cpu", Value(12.5)}, {"sn", Value("X")}}, 3, "bad"},
                  R"({"id":"7","info":{"cpu":12.5,"sn":"X"},"errCode":3,"errMsg":"bad"})");
  ExpectRoundTrip(CallHisRequest{1700000000000, -1}, R"({"since":1700000000000,"until":-1})");
  ExpectRoundTrip(DataChannelRestartRequest{"", "gw", "ch"}, R"({"gatewayID":"gw","dataChannelID":"ch"})");
  ExpectRoundTrip(DataChannelRestartRequest{"r", "gw", "ch"}, R"({"id":"r","gatewayID":"gw","dataChannelID":"ch"})");
  ExpectRoundTrip(GatewayDeployRequest{"", "gw", "http://h/p.zip"}, R"({"gatewayID":"gw","fileUrl":"http://h/p.zip"})");
  ExpectRoundTrip(NTPMessage{"", 1, 2, 3}, R"({"deviceSendTime":1,"serverSendTime":2,"serverRecvTime":3})");
  // Zero times are real values here and stay in the output; only the id is optional.
  ExpectRoundTrip(NTPMessage{"n", 0, 0, 0}, R"({"id":"n","deviceSendTime":0,"serverSendTime":0,"serverRecvTime":0})");
  // Two keys differ from the member names: the channel travels as pointID and the direction as
  // value. The decode below checks this through the members themselves.
  ExpectRoundTrip(PTZRequest{"", "gw", "cam", "ch3", "move", "left", "5"},
                  R"({"gatewayID":"gw","deviceID":"cam","pointID":"ch3","funcCode":"move","value":"left","speed":"5"})");
  auto ptz = PTZRequest::Decode(R"({"id":"q","pointID":"ch9","value":"up"})");
  ASSERT_TRUE(ptz);
  EXPECT_EQ(ptz->ChannelID, "ch9");
  EXPECT_EQ(ptz->Direction, "up");
  // Millisecond fields take whole JSON numbers only, so a fraction is refused here and a number
  // given as text in the next check.
  EXPECT_FALSE(CallHisRequest::Decode(R"({"since":1.5})"));
  EXPECT_FALSE(NTPMessage::Decode(R"({"deviceSendTime":"1"})"));
}

}  // namespace
}  // namespace corvane::iot
