// Point addresses, frame grouping, decoding and write encodings of the S7 collector.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "driver/s7/collector.h"
#include "driver/s7/decode.h"
#include "driver/s7/descriptor.h"
#include "driver/s7/frames.h"
#include "driver/s7/point.h"
#include "driver/s7/writes.h"
#include "driver/s7/helpers.h"
#include "protocol/s7/fake_plc.h"

using namespace corvane;
using namespace corvane::driver::s7;
using corvane::driver::MeasurePoint;
using corvane::driver::s7::S7Point;
using namespace corvane::driver::s7::testing;
using corvane::protocol::s7::testing::FakePlc;
using corvane::protocol::s7::testing::H;

namespace {

// A record for the decoders: area, length, address, bit, string order, array size.
S7Point R(std::string reg, int64_t len, int64_t addr = 0, int64_t bit = 0, std::string order = "", int64_t n = 0) {
  // DBIndex and DataType keep their defaults; tests that write to a data block set DBIndex
  // afterwards.
  S7Point p;
  p.RegType = std::move(reg);
  p.ByteLen = len;
  p.Addr = addr;
  p.BitOffset = bit;
  p.StrOrder = std::move(order);
  p.ArraySize = n;
  return p;
}

// Puts the whole record into one string, so a single comparison covers the fields and a failure
// shows them together.
std::string Show(const S7Point& p) {
  return fmt::format("{} db{} '{}' len{} @{} bit{} n{} '{}'", p.RegType, p.DBIndex, p.DataType, p.ByteLen, p.Addr,
                     p.BitOffset, p.ArraySize, p.StrOrder);
}

}  // namespace

// ParseAddress also rewrites the value type it is given: a bool point ends up as "bit", even when
// it came in as int16, as with M10.0. The other types pass through unchanged.
TEST(S7Address, EveryForm) {
  // The lengths are in bytes. Ten wchar characters take 20, a wstring adds 4 for its header and
  // gives 24, while a string of 20 stays 20. Twelve bits need 2 bytes, and ten int16 items need
  // 20. An address starting with V lands in data block 1.
  struct Case {
    const char* addr;
    const char* type;
    const char* vt;
    // Arrays carry their size in square brackets, which ends up in n; for single values n stays 0.
    bool array;
    const char* want;
    const char* vt_after;
  } cases[] = {
      {"DB1,20", "int", "int16", false, "V db1 '' len2 @20 bit0 n0 ''", "int16"},
      {"DB10,DT4", "int", "DT", false, "V db10 'DT' len8 @4 bit0 n0 ''", "DT"},
      {"DB1,DTL0", "int", "DTL", false, "V db1 'DTL' len12 @0 bit0 n0 ''", "DTL"},
      {"DB1,DT0", "int", "DT", false, "V db1 'DT' len8 @0 bit0 n0 ''", "DT"},
      {"DB1,DATE6", "int", "DATE", false, "V db1 'DATE' len2 @6 bit0 n0 ''", "DATE"},
      {"DB1,TOD8", "int", "TOD", false, "V db1 'TOD' len4 @8 bit0 n0 ''", "TOD"},
      {"DB1,LDT8", "int", "LDT", false, "V db1 'LDT' len8 @8 bit0 n0 ''", "LDT"},
      {"DB1,LTOD8", "int", "LTOD", false, "V db1 'LTOD' len8 @8 bit0 n0 ''", "LTOD"},
      {"DB1,12.3", "bool", "bool", false, "V db1 '' len1 @12 bit3 n0 ''", "bit"},
      {"DB2,100.20H", "string", "string", false, "V db2 '' len20 @100 bit0 n0 'H'", "string"},
      {"DB3,50.10L", "string", "wchar", false, "V db3 '' len20 @50 bit0 n0 'L'", "wchar"},
      {"DB3,50.10L", "string", "wstring", false, "V db3 '' len24 @50 bit0 n0 'L'", "wstring"},
      {"V100", "float", "float32", false, "V db1 '' len4 @100 bit0 n0 ''", "float32"},
      {"M10.0", "bool", "int16", false, "M db0 '' len1 @10 bit0 n0 ''", "bit"},
      {"M0.8", "bool", "bool", false, "M db0 '' len1 @0 bit8 n0 ''", "bit"},
      {"I0.7", "bool", "bool", false, "I db0 '' len1 @0 bit7 n0 ''", "bit"},
      {"Q4", "int", "uint8", false, "Q db0 '' len1 @4 bit0 n0 ''", "uint8"},
      {"T5", "int", "uint8", false, "T db0 '' len1 @5 bit0 n0 ''", "uint8"},
      {"C3", "double", "float64", false, "C db0 '' len8 @3 bit0 n0 ''", "float64"},
      {"DB1,0[10]", "int", "int16", true, "V db1 '' len20 @0 bit0 n10 ''", "int16"},
      {"M0.0[12]", "bool", "bool", true, "M db0 '' len2 @0 bit0 n12 ''", "bit"},
      {"DB1,+4", "int", "int32", false, "V db1 '' len4 @4 bit0 n0 ''", "int32"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, because the parser changes it in place.
    std::string vt = c.vt;
    auto p = ParseAddress(c.addr, c.type, vt, c.array);
    // Fatal, as the record is dereferenced on the next line.
    ASSERT_TRUE(p) << c.addr << ": " << p.error().What();
    EXPECT_EQ(Show(*p), c.want) << c.addr << " " << c.vt;
    EXPECT_EQ(vt, c.vt_after) << c.addr;
  }
}

// Errors quote the full address, apart from the two about an unsupported type, which give just the
// parsed offset 0.
TEST(S7Address, ErrorsNameTheAddress) {
  // A missing part and a bad one read differently: "[0]" is an invalid array size, while "[x]"
  // counts as no size at all. Bits need a bit number even in an array, so M0[12] fails where
  // M0.0[12] is accepted. Data block numbers start at 1.
  struct Case {
    const char* addr;
    const char* type;
    bool array;
    const char* want;
  } cases[] = {
      {"DB0,10", "int", false, "invalid db offset: DB0,10"},
      {"DB1;10", "int", false, "invalid address: DB1;10"},
      {"DBx,10", "int", false, "invalid address: DBx,10: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"X10", "int", false, "invalid address: X10"},
      {"", "int", false, "invalid address: "},
      {"DB1,1x", "int", false, "invalid address: DB1,1x"},
      {"M0[12]", "bool", true, "invalid address: bit index is required: M0[12]"},
      {"M0", "bool", false, "invalid address: bit index is required: M0"},
      {"M0.a", "bool", false, "invalid address: M0.a"},
      {"DB1,0", "int", true, "invalid address: array size is required: DB1,0"},
      {"DB1,0[0]", "int", true, "invalid address: array size is invalid: DB1,0[0]"},
      {"DB1,0[x]", "int", true, "invalid address: array size is required: DB1,0[x]"},
      {"DB1,0", "string", false, "invalid address: string size is required: DB1,0"},
      {"DB1,0.10", "string", false, "invalid address: string order is required: DB1,0.10"},
      {"DB1,0.0L", "string", false, "value type not supported, address: 0"},
      {"DB1,0.xL", "string", false, "invalid address: DB1,0.xL"},
      {"DB1,0", "date", false, "point type not supported this address: 0"},
  };
  for (const auto& c : cases) {
    // The value type is the same for each case, so the differences come from the address, the type
    // and the array flag.
    std::string vt = "int16";
    auto p = ParseAddress(c.addr, c.type, vt, c.array);
    ASSERT_FALSE(p) << c.addr;
    EXPECT_EQ(p.error().What(), c.want) << c.addr;
  }
}

// The descriptor starts "Siemens TCP" channels with the S7 collector and checks point addresses
// with the collector's own parser.
TEST(S7Descriptor, FactoryAndAddressCheckThroughTheTable) {
  // Fills the protocol table, without which the lookups below would have nothing to find.
  Register();
  models::DataChannel ch;
  ch.ID = "s7-d";
  ch.Protocol = std::string(kProtocol);
  ch.Options.emplace();
  ch.Options->Set(S7Channel{});
  auto make = driver::FindCollectorFactory(kProtocol);
  // Checked before the call, since calling an empty factory would throw.
  ASSERT_TRUE(make);
  // The cast succeeds only for the S7 collector, so a factory of another protocol would give null
  // here.
  EXPECT_NE(std::dynamic_pointer_cast<Collector>(make(std::make_shared<models::DataChannel>(ch))), nullptr);

  models::DevicePoint p;
  p.Type = "int";
  p.ValueType = "int16";
  p.Addr = "DB1,2";
  EXPECT_TRUE(driver::ParsePointAddress(ch, p));
  p.Addr = "DB0,10";
  // The error is the parser's own text, passed on unchanged through the table.
  auto bad = driver::ParsePointAddress(ch, p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid db offset: DB0,10");
  p.Virtual = true;  // a virtual point has no address to read
  EXPECT_TRUE(driver::ParsePointAddress(ch, p));
}

namespace {

// Keeps the measure points alive for the frame plan, which refers to them by plain pointer. They
// are held through unique_ptr, so those pointers stay valid while the vector grows. An instance
// must outlive the plans made from it.
struct Points {
  std::vector<std::unique_ptr<MeasurePoint>> owned;
  std::vector<FramePoint> list;
  void Add(const PointDef& d) {
    owned.push_back(MakePoint(d));
    auto r = parseS7Address(*owned.back());
    // A failed assertion leaves Add but not the calling test; the point then stays out of list.
    ASSERT_TRUE(r) << d.addr << ": " << r.error().What();
    list.push_back({owned.back().get(), *r});
  }
};

// Renders a frame as area and block, first and last byte, interval and point ids, for example "V1
// 0-239 1000ms [a,b]". The last byte is included, so 0-239 is 240 bytes.
std::vector<std::string> Shape(const FramePlan& plan) {
  std::vector<std::string> out;
  for (const auto& f : plan.frames) {
    std::string ids;
    for (const auto& fp : f.points) ids += (ids.empty() ? "" : ",") + fp.point->DevicePoint.PointID;
    out.push_back(fmt::format("{}{} {}-{} {}ms [{}]", f.RegType, f.DBIndex, f.Start, f.End, f.Interval, ids));
  }
  return out;
}

using V = std::vector<std::string>;

}  // namespace

// A frame spans at most 240 bytes. An int32 at 236 ends at byte 239 and still fits with one at 0;
// at 237 it would end at 240, making 241 bytes, so it opens its own frame. Unused bytes between
// points are read along, as with M0.3 and M10. An array of 120 int16 values takes the whole 240.
TEST(S7Frames, GroupingEdges) {
  struct Case {
    const char* name;
    std::vector<PointDef> points;
    // The order of the frames and of the points inside them is compared too: block 1 comes before
    // block 2, and 500 ms before 1000 ms, whatever order the points were added in.
    V want;
  } cases[] = {
      {"offsets 0 and 236 share 240 bytes",
       {{.id = "a", .vt = "int32", .addr = "DB1,0"}, {.id = "b", .vt = "int32", .addr = "DB1,236"}},
       {"V1 0-239 1000ms [a,b]"}},
      {"offset 237 opens a second frame",
       {{.id = "a", .vt = "int32", .addr = "DB1,0"}, {.id = "b", .vt = "int32", .addr = "DB1,237"}},
       {"V1 0-3 1000ms [a]", "V1 237-240 1000ms [b]"}},
      {"data blocks never share",
       {{.id = "a", .addr = "DB2,0"}, {.id = "b", .addr = "DB1,2"}},
       {"V1 2-3 1000ms [b]", "V2 0-1 1000ms [a]"}},
      {"a merker bit and word share 12 bytes",
       {{.id = "bit", .type = "bool", .vt = "bool", .addr = "M0.3"}, {.id = "w", .addr = "M10"}},
       {"M0 0-11 1000ms [bit,w]"}},
      {"intervals are frames of their own; interval 0 is 1000",
       {{.id = "a", .addr = "DB1,0", .interval = 0}, {.id = "b", .addr = "DB1,2", .interval = 500},
        {.id = "c", .addr = "DB1,4", .interval = 1000}},
       {"V1 2-3 500ms [b]", "V1 0-5 1000ms [a,c]"}},
      {"write-only and virtual points are never polled",
       {{.id = "w", .addr = "DB1,0", .access = "w"}, {.id = "v", .addr = "DB1,2", .is_virtual = true},
        {.id = "r", .addr = "Q1"}},
       {"Q0 1-2 1000ms [r]"}},
      {"areas apart, timers by element",
       {{.id = "t", .vt = "uint8", .addr = "T5"}, {.id = "t2", .vt = "uint8", .addr = "T9"},
        {.id = "i", .vt = "uint8", .addr = "I3"}, {.id = "c", .vt = "uint8", .addr = "C0"}},
       {"I0 3-3 1000ms [i]", "C0 0-0 1000ms [c]", "T0 5-9 1000ms [t,t2]"}},
      {"an array fills its frame",
       {{.id = "arr", .vt = "int16", .addr = "DB1,0[120]", .is_array = true}, {.id = "x", .addr = "DB1,240"}},
       {"V1 0-239 1000ms [arr]", "V1 240-241 1000ms [x]"}},
  };
  for (auto& c : cases) {
    // Built anew for each case, because grouping may write an interval back into the points.
    Points pts;
    for (const auto& d : c.points) pts.Add(d);
    auto plan = initFrames(pts.list);
    EXPECT_EQ(Shape(plan), c.want) << c.name;
    // None of these cases has a point longer than a frame, so nothing may be turned away.
    EXPECT_TRUE(plan.refused.empty()) << c.name;
  }
  // The interval written back into the point.
  Points pts;
  pts.Add({.id = "a", .addr = "DB1,0", .interval = 0});
  (void)initFrames(pts.list);
  // The change is visible here because the frame list points at the same object.
  EXPECT_EQ(pts.owned[0]->DevicePoint.UpdateInterval, 1000);
}

// Size alone decides: the string takes 254 bytes and the array 61 times 4, or 244, both above 240.
// The remaining point is still planned.
TEST(S7Frames, PointsLongerThanAFrameAreRefused) {
  Points pts;
  pts.Add({.id = "long", .type = "string", .vt = "string", .addr = "DB1,0.254L"});
  pts.Add({.id = "arr", .vt = "int32", .addr = "DB1,0[61]", .is_array = true});
  pts.Add({.id = "ok", .addr = "DB1,300"});
  auto plan = initFrames(pts.list);
  // The frame starts at byte 300, so the refused points at byte 0 do not widen it.
  EXPECT_EQ(Shape(plan), V{"V1 300-301 1000ms [ok]"});
  // Fatal, because the entries are indexed next; they keep the order in which the points were
  // added.
  ASSERT_EQ(plan.refused.size(), 2u);
  EXPECT_EQ(plan.refused[0].point->DevicePoint.PointID, "long");
  EXPECT_EQ(plan.refused[1].point->DevicePoint.PointID, "arr");
}

// Two outcomes are kept apart: an unknown value type is unsupported, while a known type whose
// bytes are short or malformed is supported but has no value.
TEST(S7Decode, ValuesOfEveryType) {
  // Bit 3 of 0x08 is 1 and of 0xF7 is 0; bit numbers outside the byte, such as 8 or -1, give 0.
  // The BCD word 12 3A has no value because A is not a decimal digit. M10000 counts its second
  // word in ten-thousands: 00 05 00 02 is 2 * 10000 + 5 = 20005.
  struct Case {
    // A string begins with two bytes, capacity and current length, and a wstring with two words of
    // the same meaning. A current length beyond the remaining bytes gives no value: 9 does not fit
    // in the 8 after the header. The char and ascii types have no header, so a zero byte inside is
    // kept.
    const char* vt;
    // Numbers are stored high byte first. Text of order H is reversed by character, not by byte:
    // 00 41 00 42 as wchar gives "BA". D8 3D DE 00 is a surrogate pair for one character, and a
    // lone D8 3D becomes U+FFFD.
    const char* bytes;  // the frame, starting at byte 0
    // For T and datetime the width comes from the type, not from the record: both are given length
    // 1 here and still take 4 and 8 bytes. With three bytes, T has no value.
    S7Point p;
    // DATE counts days from 1990: 0x3082 is 12418, which is 2024-01-01. TOD counts milliseconds
    // from midnight: 0x02932E00 is 43200000, or 12 hours. DT is BCD, with 12 36 holding 123 ms and
    // the weekday 6. DTL holds the year as a word and ends in nanoseconds, here 7.
    std::optional<Value> want;
  } cases[] = {
      {"bit", "08", R("V", 1, 0, 3), Value(int64_t{1})},
      {"bit", "F7", R("V", 1, 0, 3), Value(int64_t{0})},
      {"bit", "FF", R("V", 1, 0, 8), Value(int64_t{0})},
      {"bit", "FF", R("V", 1, 0, -1), Value(int64_t{0})},
      {"int8", "00 FE", R("V", 1, 1), Value(int8_t{-2})},
      {"uint8", "FE", R("V", 1), Value(uint8_t{254})},
      {"int16", "FB 2E", R("V", 2), Value(int16_t{-1234})},
      {"uint16", "FB 2E", R("V", 2), Value(uint16_t{64302})},
      {"int32", "FF FF FF FE", R("V", 4), Value(int32_t{-2})},
      {"uint32", "B2 D0 5E 00", R("V", 4), Value(uint32_t{3000000000u})},
      {"int64", "FF FF FF FF FF FF FF FD", R("V", 8), Value(int64_t{-3})},
      {"uint64", "FF FF FF FF FF FF FF FD", R("V", 8), Value(uint64_t{0xFFFFFFFFFFFFFFFDull})},
      {"float32", "40 60 00 00", R("V", 4), Value(3.5f)},
      {"float64", "40 0C 00 00 00 00 00 00", R("V", 8), Value(3.5)},
      {"bcd16", "12 34", R("V", 2), Value(int64_t{1234})},
      {"bcd16", "12 3A", R("V", 2), std::nullopt},
      {"bcd32", "00 12 34 56", R("V", 4), Value(int64_t{123456})},
      {"M10000", "00 05 00 02", R("V", 4), Value(int64_t{20005})},
      {"string", "0A 04 41 42 43 44 00 00 00 00", R("V", 10, 0, 0, "L"), Value("ABCD")},
      {"string", "0A 04 41 42 43 44 00 00 00 00", R("V", 10, 0, 0, "H"), Value("DCBA")},
      {"string", "0A 09 41 42 43 44 00 00 00 00", R("V", 10, 0, 0, "L"), std::nullopt},
      {"char", "41 00 42", R("V", 3, 0, 0, "L"), Value(std::string("A\0B", 3))},
      {"ascii", "41 42 43", R("V", 3, 0, 0, "H"), Value("CBA")},
      {"wchar", "00 41 4E 2D D8 3D DE 00", R("V", 8, 0, 0, "L"), Value("A\u4e2d\U0001F600")},
      {"wchar", "00 41 00 42", R("V", 4, 0, 0, "H"), Value("BA")},
      {"wchar", "D8 3D 00 41", R("V", 4, 0, 0, "L"), Value("\uFFFDA")},
      {"wchar", "00 41 00", R("V", 3, 0, 0, "L"), std::nullopt},
      {"wstring", "00 05 00 02 00 48 00 69 00 00", R("V", 10, 0, 0, "L"), Value("Hi")},
      {"wstring", "00 05 00 09 00 48 00 69 00 00", R("V", 10, 0, 0, "L"), std::nullopt},
      {"DATE", "30 82", R("V", 2), Value(Time::Utc(2024, 1, 1))},
      {"TOD", "02 93 2E 00", R("V", 4), Value(Time::Utc(1970, 1, 1, 12))},
      {"T", "02 93 2E 00", R("T", 1), Value(Time::Utc(1970, 1, 1, 12))},
      {"T", "02 93 2E", R("T", 1), std::nullopt},
      {"DT", "24 03 15 10 30 45 12 36", R("V", 8), Value(Time::Utc(2024, 3, 15, 10, 30, 45, 123000000))},
      {"datetime", "89 12 31 23 59 59 99 97", R("V", 1), Value(Time::Utc(2089, 12, 31, 23, 59, 59, 999000000))},
      {"DTL", "07 E8 03 0F 06 0A 1E 2D 00 00 00 07", R("V", 12), Value(Time::Utc(2024, 3, 15, 10, 30, 45, 7))},
      {"int16", "01", R("V", 2), std::nullopt},  // does not fit the frame
  };
  for (const auto& c : cases) {
    auto d = DecodeValue(c.p, c.vt, H(c.bytes), 0);
    // Checked apart from the value, so that an empty value cannot be mistaken for an unknown type.
    EXPECT_TRUE(d.supported) << c.vt << " " << c.bytes;
    EXPECT_EQ(d.value, c.want) << c.vt << " " << c.bytes;
  }
  EXPECT_FALSE(DecodeValue(R("V", 1), "int24", H("01"), 0).supported);
  // The frame's start: byte 50 of the area is frame byte 0.
  EXPECT_EQ(DecodeValue(R("V", 2, 51), "int16", H("00 01 02"), 50).value,
            Value(int16_t{0x0102}));
  // Byte 49 lies before the frame's first byte 50, so the value is missing even though one of its
  // bytes was read.
  EXPECT_FALSE(DecodeValue(R("V", 2, 49), "int16", H("00 01 02"), 50).value);
}

TEST(S7Decode, ArrayItems) {
  // DB1,0[10] int16: ten items, the last one included.
  Bytes ten;
  // Big-endian words 1 to 10, so item i holds i + 1.
  for (int i = 0; i < 10; ++i) ten.insert(ten.end(), {0, static_cast<uint8_t>(i + 1)});
  auto items = DecodeArrayItems(R("V", 20, 0, 0, "", 10), "int16", ten, 0);
  ASSERT_EQ(items.items.size(), 10u);
  // An item is a pair of its index in the array and its value.
  EXPECT_EQ(items.items[9].first, 9u);
  EXPECT_EQ(items.items[9].second, Value(int16_t{10}));
  // Bits: item 9 is bit 1 of byte 1; items beyond the array size are not taken.
  auto bits = DecodeArrayItems(R("M", 2, 0, 0, "", 12), "bit", H("00 02"), 0);
  // Two bytes hold 16 bits, and the last 4 are left out.
  ASSERT_EQ(bits.items.size(), 12u);
  EXPECT_EQ(bits.items[9].second, Value(int64_t{1}));
  EXPECT_EQ(bits.items[8].second, Value(int64_t{0}));
  // An array beginning before the frame: items numbered from the array's start.
  auto part = DecodeArrayItems(R("V", 8, 96, 0, "", 4), "int16", H("00 03 00 04"), 100);
  // The array starts at 96 and the frame at 100, so items 0 and 1 lie before it. The first item
  // found is (100 - 96) / 2 = 2, and the next one, item 3, holds 4.
  ASSERT_EQ(part.items.size(), 2u);
  EXPECT_EQ(part.items[0].first, 2u);
  EXPECT_EQ(part.items[1].second, Value(int16_t{4}));
  EXPECT_FALSE(DecodeArrayItems(R("V", 16, 0, 0, "", 2), "uint64", Bytes(16), 0).supported);
  // Bit arrays must come as "bit", the name ParseAddress gives them; "bool" is not recognised
  // here.
  EXPECT_FALSE(DecodeArrayItems(R("V", 2, 0, 0, "", 2), "bool", Bytes(2), 0).supported);
}

// Takes the whole way of a polled value: the address is parsed, the frame decoded into the point,
// and the result read back from its snapshot.
TEST(S7Decode, IntoThePointPipeline) {
  // The point's type shapes the result. The same eight DT bytes become Unix milliseconds in an int
  // point and a timestamp text in a string point. A string at "2.10L" starts at byte 2 of the
  // frame, and bit 8 is false even for 0xFF.
  struct Case {
    PointDef def;
    const char* frame;  // the area from byte 0
    Value want;
  } cases[] = {
      {{.id = "s", .type = "string", .vt = "string", .addr = "DB3,2.10L"}, "00 00 0A 04 41 42 43 44 00 00 00 00", Value("ABCD")},
      {{.id = "sh", .type = "string", .vt = "string", .addr = "DB3,2.10H"}, "00 00 0A 04 41 42 43 44 00 00 00 00", Value("DCBA")},
      {{.id = "b", .type = "bool", .vt = "bool", .addr = "DB3,1.2"}, "00 04", Value(true)},
      {{.id = "m8", .type = "bool", .vt = "bool", .addr = "DB3,0.8"}, "FF", Value(false)},
      {{.id = "f", .type = "float", .vt = "float32", .addr = "DB3,0"}, "40 60 00 00", Value(3.5)},
      {{.id = "dt", .type = "int", .vt = "DT", .addr = "DB3,DT0"}, "24 03 15 10 30 45 12 36",
       Value(Time::Utc(2024, 3, 15, 10, 30, 45, 123000000).UnixMilli())},
      {{.id = "dts", .type = "string", .vt = "DT", .addr = "DB3,DT0.8L"}, "24 03 15 10 30 45 12 36",
       Value("2024-03-15T10:30:45.123Z")},
  };
  for (const auto& c : cases) {
    auto p = MakePoint(c.def);
    auto rec = parseS7Address(*p);
    ASSERT_TRUE(rec) << c.def.addr;
    // The arguments name the area, block and first byte of the frame. Nothing is returned; the
    // value lands in the point.
    decodePointValue("V", 3, 0, H(c.frame), *p, *rec);
    EXPECT_EQ(p->Snapshot().Value, c.want) << c.def.id << " " << p->Snapshot().Value.ToText();
    // A frame of another data block leaves the point alone.
    auto q = MakePoint(c.def);
    // The record says block 3 and the frame comes from block 4, so a new point must stay null.
    decodePointValue("V", 4, 0, H(c.frame), *q, *rec);
    EXPECT_TRUE(q->Snapshot().Value.IsNull()) << c.def.id;
  }
  // An array point: every item from the frame.
  auto arr = MakePoint({.id = "arr", .type = "int", .vt = "int16", .addr = "DB3,0[3]", .is_array = true});
  auto rec = parseS7Address(*arr);
  ASSERT_TRUE(rec);
  // The words are 0x0007, 0xFFFF and 0x0009; as int16 the middle one is -1.
  decodePointValue("V", 3, 0, H("00 07 FF FF 00 09"), *arr, *rec);
  EXPECT_EQ(arr->Snapshot().Value, Value(ValueList{Value(int64_t{7}), Value(int64_t{-1}), Value(int64_t{9})}));
}

// The steps build on each other: later expectations include the bytes left by earlier writes.
TEST(S7Writes, EncodingsAndBitReadModifyWrite) {
  FakePlc plc;
  auto h = plc.Handler();
  ASSERT_TRUE(h->Connect());
  auto client = protocol::s7::NewClient(h);
  plc.Area(0x83) = H("00 00 00 00");
  // 0x81 has bits 7 and 0 set, so clearing one shows whether the other survives.
  plc.Area(0x84, 1) = H("81 00 00 00 00 00 00 00");

  // "true" to M2.1 reads MB2 (0x00) and writes 0x02.
  auto bit = [&](const char* addr) {
    // Dereferences the result unchecked, so it may be given just addresses that parse.
    std::string vt = "bool";
    return *ParseAddress(addr, "bool", vt, false);
  };
  ASSERT_TRUE(writePoint(*client, bit("M2.1"), "bit", "true"));
  EXPECT_EQ(plc.Area(0x83), H("00 00 02 00"));
  // Clearing a bit leaves the others of the byte.
  ASSERT_TRUE(writePoint(*client, bit("DB1,0.7"), "bit", "0"));
  // 0x81 without bit 7 is 0x01.
  EXPECT_EQ(plc.Area(0x84, 1)[0], 0x01);
  // Bit 8 leaves the byte unchanged; a negative bit number fails before anything is written.
  plc.ClearLog();
  // The write still reports success; it is not an error to name a bit above 7.
  ASSERT_TRUE(writePoint(*client, bit("M2.8"), "bit", "1"));
  EXPECT_EQ(plc.Area(0x83), H("00 00 02 00"));
  // The address parser accepts the negative number, so it is the write that has to refuse it.
  auto neg = writePoint(*client, bit("M2.-1"), "bit", "1");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().What(), "invalid bit offset: -1");

  // The last column is either the encoded bytes in hex or the error text. Out of range and bad
  // syntax are told apart: int8 ends at 127, so 300 is out of range, while "-1" for an unsigned
  // type is bad syntax. A plus sign is accepted for int32, 1e39 exceeds the largest float32, and
  // NaN is refused. The types bcd16 and string have no write encoding.
  struct Case {
    const char* vt;
    const char* text;
    const char* want;  // bytes, or the error
  } cases[] = {
      {"int8", "-2", "FE"},
      {"int8", "300", "strconv.ParseInt: parsing \"300\": value out of range"},
      {"int8", "-129", "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"uint8", "255", "FF"},
      {"uint8", "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"int16", "-1234", "FB2E"},
      {"uint16", "65536", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"int32", "+7", "00000007"},
      {"uint32", "3000000000", "B2D05E00"},
      {"int64", "-3", "FFFFFFFFFFFFFFFD"},
      {"uint64", "18446744073709551615", "FFFFFFFFFFFFFFFF"},
      {"float32", "3.5", "40600000"},
      {"float32", "1e39", "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"float64", "-0.25", "BFD0000000000000"},
      {"float64", "NaN", "strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {"int16", "1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"bcd16", "12", "unknown type"},
      {"string", "x", "unknown type"},
  };
  // The record says 2 bytes for each case, yet int64 gives 8: the encoding takes its width from
  // the value type.
  S7Point dbw = R("V", 2);
  dbw.DBIndex = 1;
  for (const auto& c : cases) {
    auto r = getValueData(*client, c.text, dbw, c.vt);
    // Folds bytes and error into one string, so both kinds of case share the comparison.
    std::string got = r ? net::HexUpper(*r) : r.error().What();
    EXPECT_EQ(got, c.want) << c.vt << " " << c.text;
  }
  auto yes = writePoint(*client, bit("M2.1"), "bit", "yes");
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().What(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  // The text "1" is valid for uint8, so the error comes from the area: timers can be read but not
  // written.
  auto timer = writePoint(*client, R("T", 1, 5), "uint8", "1");
  ASSERT_FALSE(timer);
  EXPECT_EQ(timer.error().What(), "reg type not supported:T");
  // The words are written where they belong, with byte access.
  plc.ClearLog();
  // Four bytes at address 4, the second half of the block.
  S7Point real = R("V", 4, 4);
  real.DBIndex = 1;
  ASSERT_TRUE(writePoint(*client, real, "float32", "3.5"));
  // 3.5 is 0x40600000 in bytes 4 to 7; the leading 01 is what the earlier bit write left.
  EXPECT_EQ(plc.Area(0x84, 1), H("01 00 00 00 40 60 00 00"));
  // The log was cleared just before, so entry 0 belongs to this write.
  EXPECT_EQ(plc.Jobs()[0].wordLen, 0x02);
}
