/*
 * Checks that a device point survives conversion to JSON and to database column values and back.
 * One filled-in point goes through both conversions and is compared as a whole, so a field lost or
 * changed on the way breaks the equality. Further cases feed in nulls, missing entries and other
 * number kinds that must be accepted, then wrong types that must be refused with an exact message
 * naming the key or column.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "models/device_point.h"
#include "util/json.h"

using namespace corvane;
using namespace corvane::models;

namespace {

// The fields get values that differ from an unset point, since a field left at zero would still
// compare equal after being dropped. A field added to the struct needs such a value here and its
// key in the expected JSON text below.
DevicePoint Full() {
  DevicePoint p;
  p.DeviceID = "dev1";
  p.PointID = "p1";
  p.Name = "温度";
  p.Type = "float";
  p.AccessMode = "RW";
  p.OrderNumber = 3;
  p.Description = "inlet";
  p.Group = "g";
  p.Unit = "℃";
  p.Format = "%.1f";
  p.IsArray = true;
  p.DevAddr = "1";
  p.Edge = true;
  p.Generator = "RAMP(1000, 0, 10, 1)";
  // A limit of 0 is different from no limit, so this catches a conversion that treats zero as
  // absent.
  p.MinValue = 0.0;
  p.MaxValue = 99.5;
  p.Virtual = true;
  p.Addr = "a + b";
  p.ValueType = "float32";
  p.Deadband = 0.5;
  p.Deadtime = 60;
  p.BasicValue = -1;
  p.Factor = 0.1;
  p.UpdateInterval = 1000;
  p.SaveInterval = -1;
  p.Expression = "value * 2";
  p.Not = true;
  p.DataChannelID = "ch1";
  return p;
}

}  // namespace

TEST(DevicePoint, JsonKeysOrderAndOmissions) {
  // Comparing text rather than parsed JSON also fixes the key order and the number format: the
  // limit 0.0 is written as 0.
  EXPECT_EQ(Dump(ToJson(Full())),
            R"j({"deviceID":"dev1","pointID":"p1","name":"温度","type":"float","accessMode":"RW","orderNumber":3,)j"
            R"j("description":"inlet","group":"g","unit":"℃","format":"%.1f","isArray":true,"devAddr":"1","edge":true,)j"
            R"j("generator":"RAMP(1000, 0, 10, 1)","minValue":0,"maxValue":99.5,"virtual":true,"addr":"a + b",)j"
            R"j("valueType":"float32","deadband":0.5,"deadtime":60,"basicValue":-1,"factor":0.1,"updateInterval":1000,)j"
            R"j("saveInterval":-1,"expression":"value * 2","not":true,"dataChannelID":"ch1"})j");
  // Zero values are left out, except the always-present keys; a limit of 0 is a value.
  DevicePoint bare;
  bare.DeviceID = "d";
  bare.PointID = "p";
  EXPECT_EQ(Dump(ToJson(bare)), R"({"deviceID":"d","pointID":"p","name":"","type":"","accessMode":"","orderNumber":0})");
}

TEST(DevicePoint, JsonRoundTripAndTypeErrors) {
  auto back = DevicePointFromJson(ToJson(Full()));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, Full());

  // A null limit or channel must read as not set rather than as 0 or empty text, and the whole
  // number 2 must be accepted for the fractional factor.
  auto j = ParseJson(R"({"deviceID":"d","pointID":"p","minValue":null,"factor":2,"deadtime":30,"dataChannelID":null})");
  ASSERT_TRUE(j);
  auto p = DevicePointFromJson(*j);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->MinValue);
  EXPECT_FALSE(p->DataChannelID);
  EXPECT_EQ(p->Factor, 2);
  EXPECT_EQ(p->Deadtime, 30);

  struct Bad {
    const char* json;
    const char* message;
  };
  // 18446744073709551615 is 2^64 - 1. Forced into a signed 64-bit integer it would become -1,
  // which is a value saveInterval really takes in Full(), so it must be refused instead of
  // wrapped.
  for (const Bad& b : {Bad{R"({"factor":"x"})", "device point: key \"factor\" must be a number"},
                       Bad{R"({"deadtime":1.5})", "device point: key \"deadtime\" must be an integer"},
                       Bad{R"({"virtual":1})", "device point: key \"virtual\" must be a bool"},
                       Bad{R"({"name":5})", "device point: key \"name\" must be a text"},
                       Bad{R"({"saveInterval":18446744073709551615})", "device point: key \"saveInterval\" must be a 64-bit integer"},
                       Bad{R"([1])", "device point: JSON object expected"}}) {
    auto parsed = ParseJson(b.json);
    ASSERT_TRUE(parsed);
    auto r = DevicePointFromJson(*parsed);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().What(), b.message);
  }
}

TEST(DevicePoint, ColumnsRoundTripWithEngineKinds) {
  const DevicePoint full = Full();
  auto values = DevicePointColumnValues(full);
  // Values and column names are matched by position alone, and the loop below indexes both with
  // one counter, so the sizes must agree before it runs.
  ASSERT_EQ(values.size(), kDevicePointColumns.size());
  std::map<std::string, Value, std::less<>> row;
  for (size_t i = 0; i < values.size(); ++i) row[std::string(kDevicePointColumns[i])] = values[i];
  // The lambda refers to row itself, so the edits further down are seen by the next conversion. A
  // column that is not there gives nullptr, which is distinct from a column holding null.
  auto get = [&](std::string_view c) -> const Value* {
    auto it = row.find(c);
    return it == row.end() ? nullptr : &it->second;
  };
  auto back = DevicePointFromColumns(get);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, full);

  // SQLite hands bools back as integers and MySQL DECIMAL-like values as number text.
  row["is_array"] = Value(int64_t{0});
  row["virtual"] = Value(int64_t{1});
  row["factor"] = Value::NumberText("0.25");
  // A double is accepted for an integer column here because it has no fraction: 12.0 reads as 12.
  row["deadtime"] = Value(12.0);
  row["min_value"] = Value();
  row["data_channel_id"] = Value();
  // Unlike the two null columns above, this one is missing altogether, and the description then
  // reads as empty text.
  row.erase("description");
  back = DevicePointFromColumns(get);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_FALSE(back->IsArray);
  EXPECT_TRUE(back->Virtual);
  EXPECT_EQ(back->Factor, 0.25);
  EXPECT_EQ(back->Deadtime, 12);
  EXPECT_FALSE(back->MinValue);
  EXPECT_FALSE(back->DataChannelID);
  EXPECT_EQ(back->Description, "");

  // The other edited columns have just converted without error, so only the list in deadband can
  // cause this refusal.
  row["deadband"] = Value(ValueList{});
  auto bad = DevicePointFromColumns(get);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "column deadband: cannot read []interface {} as a number");
}
