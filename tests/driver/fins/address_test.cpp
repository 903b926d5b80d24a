// FINS point addresses (area prefixes, bits, strings, arrays and their errors), device
// addresses, the word decoders, write bytes and the frames the collector plans.
#include <gtest/gtest.h>

#include "driver/fins/collector.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::fins;

TEST(FinsAddress, Table) {
  struct Case {
    const char* addr;
    const char* type;
    const char* vt;
    // The area code follows the prefix, and a bit in CIO or DM keeps the code its words have. T4
    // is 0x89 while TS5.0 is 0x09 and TK3.0 is 0x46, so the short prefix T must not win over the
    // longer ones.
    uint8_t area;
    uint32_t word;
    // bytes is the size of the whole point: DM300[4] as int32 is 4 * 4 = 16. Order D uses one byte
    // of each word, so five characters span 10 bytes. Twenty bits are rounded up to 3 bytes.
    int64_t bit, bytes, array;
    const char* order;
    // The type after parsing: a bool point becomes "bit" and a string point "char", even when the
    // configured value type is empty.
    const char* valueType;
  } cases[] = {
      {"DM100", "int", "int16", 0x82, 100, 0, 2, 0, "", "int16"},
      {"D100", "int", "int16", 0x82, 100, 0, 2, 0, "", "int16"},
      {"CIO10.5", "bool", "", 0xB0, 10, 5, 1, 0, "", "bit"},
      {"DM200.10H", "string", "", 0x82, 200, 0, 10, 0, "H", "char"},
      {"DM200.5D", "string", "", 0x82, 200, 0, 10, 0, "D", "char"},
      {"DM300[4]", "int", "int32", 0x82, 300, 0, 16, 4, "", "int32"},
      {"TS5.0", "bool", "", 0x09, 5, 0, 1, 0, "", "bit"},
      {"TK3.0", "bool", "", 0x46, 3, 0, 1, 0, "", "bit"},
      {"AR7", "int", "uint16", 0xB3, 7, 0, 2, 0, "", "uint16"},
      {"A7", "int", "uint16", 0xB3, 7, 0, 2, 0, "", "uint16"},
      {"HR1", "float", "float32", 0xB2, 1, 0, 4, 0, "", "float32"},
      {"H1", "double", "float64", 0xB2, 1, 0, 8, 0, "", "float64"},
      {"WR2", "int", "M10000", 0xB1, 2, 0, 4, 0, "", "M10000"},
      {"W2", "int", "bcd16", 0xB1, 2, 0, 2, 0, "", "bcd16"},
      {"EM9", "int", "int16", 0xA0, 9, 0, 2, 0, "", "int16"},
      {"E9", "int", "int8", 0xA0, 9, 0, 1, 0, "", "int8"},
      {"TC4", "int", "uint16", 0x89, 4, 0, 2, 0, "", "uint16"},
      {"T4", "int", "uint16", 0x89, 4, 0, 2, 0, "", "uint16"},
      {"IR0", "int", "uint32", 0xDC, 0, 0, 4, 0, "", "uint32"},
      {"D50.3[20]", "bool", "", 0x82, 50, 3, 3, 20, "", "bit"},
  };
  for (const auto& c : cases) {
    auto a = parseAddress({c.addr, c.type, c.vt, "p1"});
    ASSERT_TRUE(a) << c.addr << ": " << a.error().What();
    EXPECT_EQ(a->MemoryArea, c.area) << c.addr;
    EXPECT_EQ(a->Addr, c.word) << c.addr;
    EXPECT_EQ(a->BitOffset, c.bit) << c.addr;
    EXPECT_EQ(a->ByteLen, c.bytes) << c.addr;
    EXPECT_EQ(a->ArraySize, c.array) << c.addr;
    EXPECT_EQ(a->StrOrder, c.order) << c.addr;
    EXPECT_EQ(a->ValueType, c.valueType) << c.addr;
  }
  // A bool needs a bit index, a string needs a size and an order, and an array needs at least one
  // item; each has its own message. DM70000 fails because a word address ends at 65535.
  struct Bad {
    const char* addr;
    const char* type;
    const char* error;
  } bad[] = {
      {"CIO10", "bool", "invalid address: bit index is required: CIO10"},
      {"DM200.10", "string", "invalid address: string order is required: DM200.10"},
      {"DM200", "string", "invalid address: string size is required: DM200"},
      {"DM300[0]", "int", "invalid address: array size is invalid: DM300[0]"},
      {"X100", "int", "invalid address: X100"},
      {"DMx", "int", "invalid address: DMx"},
      {"DM70000", "int", "invalid address: DM70000"},
      {"CIO1.x", "bool", "invalid address: CIO1.x"},
      {"DM1.xH", "string", "invalid address: DM1.xH"},
      {"DM1", "date", "point type not supported this address: 1"},
      {"", "int", "address is empty, pointID=p1"},
  };
  for (const auto& b : bad) {
    auto a = parseAddress({b.addr, b.type, "int16", "p1"});
    ASSERT_FALSE(a) << b.addr;
    EXPECT_EQ(a.error().What(), b.error);
  }
  // The parts are network, node and unit. Missing trailing parts are 0 and outer spaces are
  // dropped, so an empty text is 0:0:0. An empty part between colons, a part above 255 and a
  // non-number are errors.
  EXPECT_EQ(*parseDeviceAddress(""), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(*parseDeviceAddress(" 0:2:0 "), (std::array<uint8_t, 3>{0, 2, 0}));
  EXPECT_EQ(*parseDeviceAddress("1:2"), (std::array<uint8_t, 3>{1, 2, 0}));
  for (const char* d : {"a:1", "0:256:0", "1::2"})
    EXPECT_TRUE(parseDeviceAddress(d).error().What().starts_with("parse device address error")) << d;
}

TEST(FinsDecode, WordsBitsStringsAndWrites) {
  // Builds the address with the real parser, so the decode cases run on the same offsets, lengths
  // and types that configured points get.
  auto at = [](const char* addr, const char* type, const char* vt) {
    auto a = parseAddress({addr, type, vt, "p"});
    EXPECT_TRUE(a) << addr;
    return *a;
  };
  // Nine words, DM100 to DM108. DM109 would start at byte (109 - 100) * 2 = 18, which is the size
  // of the data. DM101 and DM102 hold 5 and 2: as M10000 that is 2 * 10000 + 5 = 20005, as int32
  // it is 0x00050002.
  const Bytes d{0x12, 0x34, 0x00, 0x05, 0x00, 0x02, 0x12, 0x3A, 'A', 'B', 'C', 'D', 0xFF, 0xFE, 0x3F, 0xC0, 0x00, 0x00};
  // Frame starting at DM100: word i at bytes 2i.
  struct {
    const char* addr;
    const char* type;
    const char* vt;
    // nullopt is a successful decode without a value, for a point outside the data or with a bad
    // BCD digit. An unsupported value type is an error instead, which is why the loop checks the
    // result first and the optional after it.
    std::optional<Value> want;
  } cases[] = {
      {"DM100", "int", "bcd16", Value(1234LL)},
      {"DM103", "int", "bcd16", std::nullopt},  // 0x12 0x3A: a digit above 9
      {"DM101", "int", "M10000", Value(20005LL)},
      {"DM100", "int", "int16", Value(int16_t{0x1234})},
      {"DM106", "int", "int16", Value(int16_t{-2})},
      {"DM106", "int", "uint16", Value(uint16_t{0xFFFE})},
      {"DM100", "int", "int8", Value(int8_t{0x12})},  // the word's first byte
      {"DM101", "int", "int32", Value(int32_t{0x00050002})},
      {"DM107", "float", "float32", Value(1.5f)},
      {"DM100.9", "bool", "", Value(int64_t{1})},  // bit 1 of the first byte 0x12
      {"DM100.3", "bool", "", Value(int64_t{0})},  // bit 3 of the second byte 0x34
      {"DM100.4", "bool", "", Value(int64_t{1})},
      {"DM104.4L", "string", "", Value("ABCD")},
      {"DM104.4H", "string", "", Value("DCBA")},
      {"DM104.2D", "string", "", Value("BD")},
      {"DM104.2E", "string", "", Value("AC")},
      {"DM108", "int", "int16", Value(int16_t{0})},
      {"DM109", "int", "int16", std::nullopt},  // beyond the data
  };
  for (const auto& c : cases) {
    auto v = decodePointValue(at(c.addr, c.type, c.vt), 100, d);
    ASSERT_TRUE(v) << c.addr << " " << c.vt << ": " << v.error().What();
    EXPECT_EQ(*v, c.want) << c.addr << " " << c.vt;
  }
  EXPECT_EQ(decodePointValue(at("DM100", "int", "int16"), 101, d).value(), std::nullopt);  // before the frame
  EXPECT_EQ(decodePointValue(at("DM100", "int", "blob"), 100, d).error().What(), "ValueType not supported:blob");

  // Each item is paired with its index. DM106 holds 0xFFFE, which is -2, and DM107 holds 0x3FC0.
  auto arr = decodeArray(at("DM106[2]", "int", "int16"), 100, d);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (std::vector<std::pair<size_t, Value>>{{0, Value(int16_t{-2})}, {1, Value(int16_t{0x3FC0})}}));
  // An array counts bits from the first byte on, so item 1 is bit 1 of 0x12. The single point
  // DM100.1 would be bit 1 of the second byte, 0x34.
  auto bits = decodeArray(at("DM100.0[10]", "bool", ""), 100, d);
  ASSERT_TRUE(bits);
  ASSERT_EQ(bits->size(), 10u);
  EXPECT_EQ((*bits)[1].second, Value(int64_t{1}));  // 0x12: bit 1 of the first byte
  EXPECT_EQ((*bits)[9].second, Value(int64_t{0}));  // 0x34: bit 1 of the second byte
  // Item 2 is bit 2 of 0x12, which is clear. The same bit is set in 0x34, so this check fails if
  // the two bytes are taken in the wrong order.
  EXPECT_EQ((*bits)[10 - 8].second, Value(int64_t{0}));
  EXPECT_FALSE(decodeArray(at("DM100[2]", "int", "bcd16"), 100, d));

  EXPECT_EQ(*getValueData("-2", "int16"), (Bytes{0xFF, 0xFE}));
  EXPECT_EQ(*getValueData("70000", "int32"), (Bytes{0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(*getValueData("1.5", "float32"), (Bytes{0x3F, 0xC0, 0x00, 0x00}));
  // A bit is encoded as a single byte of 0 or 1, without the register contents that the FATEK
  // function of the same name asks for.
  EXPECT_EQ(*getValueData("true", "bit"), (Bytes{0x01}));
  EXPECT_FALSE(getValueData("yes", "bool"));  // unknown bool text refused
  EXPECT_EQ(getValueData("70000", "int16").error().What(), "strconv.ParseInt: parsing \"70000\": value out of range");
  // An unsigned parse does not accept a sign, so -1 is a syntax error and not a range error.
  EXPECT_EQ(getValueData("-1", "uint16").error().What(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(getValueData("x", "char").error().What(), "unknown type");
}

namespace {

// Holds the points together with the table that groups them. The unique_ptrs keep each
// MeasurePoint at one address while the vector grows, and table, declared after owned, is
// destroyed first.
struct Points {
  std::vector<std::unique_ptr<MeasurePoint>> owned;
  Table table;
  void Add(std::string addr, std::string vt = "int16", int64_t interval = 1000, std::array<uint8_t, 3> node = {0, 1, 0},
           std::string type = "int") {
    models::DevicePoint row;
    row.DeviceID = "d";
    // The running index keeps the PointID unique even when two points have the same address.
    row.PointID = addr + std::to_string(owned.size());
    row.Type = type;
    row.ValueType = vt;
    row.Addr = addr;
    row.UpdateInterval = interval;
    auto p = std::make_unique<MeasurePoint>(row);
    p->DevicePoint.Type = type;
    auto a = parseAddress({addr, type, vt, row.PointID});
    // ASSERT_TRUE leaves only Add, not the calling test; a point with a bad address is then
    // missing from the table and the frame comparison fails as well.
    ASSERT_TRUE(a) << addr;
    // The text of a point address says nothing about the device, so the node is filled in here,
    // before the table receives the address.
    a->Network = node[0];
    a->Node = node[1];
    a->Unit = node[2];
    table.Add(*p, *a);
    owned.push_back(std::move(p));
  }
  using F = std::tuple<int64_t, uint8_t, uint32_t, uint32_t, int64_t, size_t>;
  std::vector<F> Frames() {
    plc::SlaverMap slavers;
    std::vector<F> out;
    for (const auto& f : genFrames(table, 3, slavers)) out.emplace_back(f.Station, f.area, f.Start, f.End, f.Interval, f.points.size());
    // Sorting by station, area and start lets the tests list the frames in a fixed order, whatever
    // order genFrames returns them in.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST(FinsFrames, GroupsAndLimits) {
  using F = Points::F;
  const int64_t n1 = NodeKey(0, 1, 0), n2 = NodeKey(0, 2, 0);
  {
    Points p;  // DM100 and DM103 in one frame; DM400 a second; int32 covers two words
    p.Add("DM100");
    p.Add("DM103", "int32");
    p.Add("DM400");
    // End is the last word read, inclusive: the int32 at DM103 reaches 104. Taking DM400 in as
    // well would need 400 - 100 + 1 = 301 words, more than one frame holds.
    EXPECT_EQ(p.Frames(), (std::vector<F>{{n1, 0x82, 100, 104, 1000, 2}, {n1, 0x82, 400, 400, 1000, 1}}));
  }
  {
    Points p;  // intervals, nodes and areas split; interval 0 becomes 1000
    p.Add("DM0", "int16", 1000);
    p.Add("DM1", "int16", 2000);
    p.Add("DM2", "int16", 0);
    p.Add("DM3", "int16", 1000, {0, 2, 0});
    p.Add("CIO3");
    p.Add("TS5.0", "", 1000, {0, 1, 0}, "bool");
    p.Add("TS9.0", "", 1000, {0, 1, 0}, "bool");
    // DM0 and DM2 share a frame across DM1, which has another interval and so gets its own frame
    // although the first one covers its word.
    EXPECT_EQ(p.Frames(), (std::vector<F>{{n1, 0x09, 5, 9, 1000, 2},
                                          {n1, 0x82, 0, 2, 1000, 2},
                                          {n1, 0x82, 1, 1, 2000, 1},
                                          {n1, 0xB0, 3, 3, 1000, 1},
                                          {n2, 0x82, 3, 3, 1000, 1}}));
    // The default interval is also stored in the point itself, not just in the frame.
    EXPECT_EQ(p.owned[2]->DevicePoint.UpdateInterval, 1000);
  }
  {
    Points p;  // 256 words per frame
    p.Add("DM0");
    p.Add("DM255");
    p.Add("DM256");
    p.Add("DM1000[300]");  // longer than a frame: a frame of its own
    // DM0 to DM255 is exactly 256 words, and DM256 would be the 257th. The array of 300 words is
    // kept whole in one frame, 1000 to 1299, and is not split.
    EXPECT_EQ(p.Frames(), (std::vector<F>{{n1, 0x82, 0, 255, 1000, 2}, {n1, 0x82, 256, 256, 1000, 1},
                                          {n1, 0x82, 1000, 1299, 1000, 1}}));
  }
}
