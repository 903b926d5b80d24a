// ADS point addresses (area letters, numeric index groups, bits, strings, arrays and their
// errors), the little-endian decoders, write bytes and the frames the collector plans.
#include <gtest/gtest.h>

#include "driver/ads/collector.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::ads;

// Each row gives an address with the point's type, value type and array flag, then every field the
// parse must fill in. Numeric groups and offsets may be decimal or hex, so 0x4020.100 and
// 16416.0x64 mean the same place.
TEST(AdsAddress, Table) {
  struct Case {
    const char* addr;
    const char* type;
    const char* vt;
    // Comes from the point's settings, not from the brackets: M100 with this flag set is refused
    // below because it has no size.
    bool array;
    uint32_t group, offset;
    // bytes is the whole length to read and size the element count, 0 for a single value. M100[10]
    // of int16 needs 10 * 2 = 20 bytes, M0.0[20] needs 3 bytes to hold 20 bits, and M100.5D needs
    // 10 bytes because the D order uses two bytes per character.
    int64_t bit, bytes, size;
    const char* order;
    // The type the parse settles on, which may differ from the one asked for: a string becomes
    // char, and a bool with no value type and no bit becomes uint8. An unknown name such as weird
    // passes through with a length of one byte and fails only when decoded.
    const char* valueType;
  } cases[] = {
      {"MX10.3", "bool", "bit", false, 0x4021, 10, 3, 1, 0, "", "bit"},
      {"M10.3", "bool", "bit", false, 0x4020, 10, 3, 1, 0, "", "bit"},
      {"0x4020.100", "int", "int16", false, 16416, 100, 0, 2, 0, "", "int16"},
      {"16416.0x64", "int", "int16", false, 16416, 100, 0, 2, 0, "", "int16"},
      {"Q0.5", "bool", "bit", false, 0xF030, 0, 5, 1, 0, "", "bit"},
      {"I2.0", "bool", "bit", false, 0xF020, 2, 0, 1, 0, "", "bit"},
      {"M100.5L", "string", "", false, 0x4020, 100, 0, 5, 0, "L", "char"},
      {"M100.5D", "string", "", false, 0x4020, 100, 0, 10, 0, "D", "char"},
      {"M100[10]", "int", "int16", true, 0x4020, 100, 0, 20, 10, "", "int16"},
      {"M7", "bool", "uint8", false, 0x4020, 7, 0, 1, 0, "", "uint8"},
      {"M7", "bool", "", false, 0x4020, 7, 0, 1, 0, "", "uint8"},
      {"M0.0[20]", "bool", "bit", true, 0x4020, 0, 0, 3, 20, "", "bit"},
      {"M8", "double", "float64", false, 0x4020, 8, 0, 8, 0, "", "float64"},
      {"M8", "int", "M10000", false, 0x4020, 8, 0, 4, 0, "", "M10000"},
      {"M8", "int", "weird", false, 0x4020, 8, 0, 1, 0, "", "weird"},
      {"M0.0L", "string", "", false, 0x4020, 0, 0, 0, 0, "L", "char"},
  };
  for (const auto& c : cases) {
    auto a = parseAddress({c.addr, c.type, c.vt, c.array});
    ASSERT_TRUE(a) << c.addr << ": " << a.error().What();
    EXPECT_EQ(a->GroupIndex, c.group) << c.addr;
    EXPECT_EQ(a->Addr, c.offset) << c.addr;
    EXPECT_EQ(a->BitOffset, c.bit) << c.addr;
    EXPECT_EQ(a->ByteLen, c.bytes) << c.addr;
    EXPECT_EQ(a->ArraySize, c.size) << c.addr;
    EXPECT_EQ(a->StrOrder, c.order) << c.addr;
    EXPECT_EQ(a->ValueType, c.valueType) << c.addr;
  }
  // Addresses that must be refused, with the exact text. M3000000000 would fit in 32 unsigned bits
  // but is still refused, and 0x1FFFFFFFF does not fit in 32 bits at all. The unsupported type
  // date is the one case whose message quotes only the offset, 100, and not the whole address.
  struct Bad {
    const char* addr;
    const char* type;
    const char* vt;
    bool array;
    const char* error;
  } bad[] = {
      {"M100", "bool", "bit", false, "invalid address: bit index is required: M100"},
      {"M100.5", "string", "", false, "invalid address: string order is required: M100.5"},
      {"M100", "string", "", false, "invalid address: string size is required: M100"},
      {"M100", "int", "int16", true, "invalid address: array size is required: M100"},
      {"M100[0]", "int", "int16", true, "invalid address: array size is invalid: M100[0]"},
      {"D100", "int", "int16", false, "invalid address: D100"},
      {"x.100", "int", "int16", false, "invalid address: x.100"},
      {"M100", "date", "", false, "point type not supported this address: 100"},
      {"M10.8", "bool", "bit", false, "invalid address: M10.8"},  // a bit inside one byte
      {"M3000000000", "int", "int16", false, "invalid address: M3000000000"},
      {"0x1FFFFFFFF.0", "int", "int16", false, "invalid address: 0x1FFFFFFFF.0"},
  };
  for (const auto& b : bad) {
    auto a = parseAddress({b.addr, b.type, b.vt, b.array});
    ASSERT_FALSE(a) << b.addr;
    EXPECT_EQ(a.error().What(), b.error);
  }
}

TEST(AdsDecode, ValuesAndWrites) {
  // Callers must pass an address that parses, since the result is dereferenced. ASSERT_TRUE cannot
  // be used here because it returns without a value.
  auto at = [](const char* addr, const char* type, const char* vt, bool array = false) {
    auto a = parseAddress({addr, type, vt, array});
    EXPECT_TRUE(a) << addr;
    return *a;
  };
  // A frame starting at offset 0.
  const Bytes d{0x34, 0x12, 0x05, 0x00, 0x02, 0x00, 0x12, 0x34, 'A', 'B', 'C', 'D', 0x00, 0x00, 0xC0, 0x3F, 0x04};
  struct {
    const char* addr;
    const char* type;
    const char* vt;
    // Empty means the decode succeeded but has no value to give, which differs from an error. The
    // frame holds 17 bytes, so an int16 at 16 would need byte 17 and gets nothing.
    std::optional<Value> want;
  } cases[] = {
      {"M0", "int", "int16", Value(int16_t{0x1234})},
      {"M0", "int", "uint8", Value(uint8_t{0x34})},
      {"M2", "int", "M10000", Value(20005LL)},
      {"M6", "int", "bcd16", Value(1234LL)},  // the bytes as they stand
      {"M2", "int", "uint32", Value(uint32_t{0x00020005})},
      {"M12", "float", "float32", Value(1.5f)},
      {"M16.2", "bool", "bit", Value(int64_t{1})},
      {"M16.3", "bool", "bit", Value(int64_t{0})},
      {"M8.4L", "string", "", Value("ABCD")},
      {"M8.4H", "string", "", Value("DCBA")},
      {"M8.2D", "string", "", Value("BD")},
      {"M8.2E", "string", "", Value("AC")},
      {"M16", "int", "int16", std::nullopt},  // one byte short
  };
  for (const auto& c : cases) {
    // The 0 is the frame's start, so a point's offset is also its index in d. M2 as M10000 reads
    // the words 5 and 2 and gives 5 + 2 * 10000 = 20005. For text, L keeps the byte order and H
    // reverses it, while D and E take the second or the first byte of each pair, so ABCD gives BD
    // or AC.
    auto v = decodePointValue(at(c.addr, c.type, c.vt), 0, d);
    ASSERT_TRUE(v) << c.addr << " " << c.vt << ": " << v.error().What();
    EXPECT_EQ(*v, c.want) << c.addr << " " << c.vt;
  }
  EXPECT_EQ(decodePointValue(at("M8", "int", "weird"), 0, d).error().What(), "ValueType not supported:weird");
  // A string of length zero is no error, but it yields no value either.
  EXPECT_EQ(decodePointValue(at("M0.0L", "string", ""), 0, d).value(), std::nullopt);

  // Elements come back as index and value pairs, here the three little-endian words in bytes 0 to
  // 5.
  auto arr = decodeArray(at("M0[3]", "int", "int16", true), 0, d);
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (std::vector<std::pair<size_t, Value>>{
                      {0, Value(int16_t{0x1234})}, {1, Value(int16_t{5})}, {2, Value(int16_t{2})}}));
  // Byte 16 is 0x04, so only bit 2 is set. Bits of an array come back as uint8, whereas a single
  // bit above comes back as int64.
  auto bits = decodeArray(at("M16.0[3]", "bool", "bit", true), 0, d);
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits, (std::vector<std::pair<size_t, Value>>{
                       {0, Value(uint8_t{0})}, {1, Value(uint8_t{0})}, {2, Value(uint8_t{1})}}));

  // Writes: little-endian; a bit reads its byte and keeps the other bits.
  int reads = 0;
  // Stands in for reading the current byte from the device, and counts its calls so the test can
  // tell when a write needed one. Setting bit 3 of 1000'0001 gives 1000'1001, and clearing bit 0
  // gives 1000'0000.
  auto byte = [&]() -> Result<Bytes> {
    ++reads;
    return Bytes{0b1000'0001};
  };
  EXPECT_EQ(*getValueData("true", at("M10.3", "bool", "bit"), byte), (Bytes{0b1000'1001}));
  EXPECT_EQ(*getValueData("0", at("M10.0", "bool", "bit"), byte), (Bytes{0b1000'0000}));
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(getValueData("on", at("M10.0", "bool", "bit"), byte));
  EXPECT_EQ(reads, 2);  // refused before anything is read
  // Without a bit index a bool is written as a uint8 number, so 1 is accepted but the word true is
  // not.
  EXPECT_EQ(getValueData("true", at("M7", "bool", ""), byte).error().What(),
            "strconv.ParseUint: parsing \"true\": invalid syntax");
  EXPECT_EQ(*getValueData("1", at("M7", "bool", ""), byte), (Bytes{1}));
  EXPECT_EQ(*getValueData("-2", at("M0", "int", "int16"), byte), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(*getValueData("1.5", at("M0", "float", "float32"), byte), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(getValueData("300", at("M0", "int", "uint8"), byte).error().What(),
            "strconv.ParseUint: parsing \"300\": value out of range");
  // Strings and BCD values can be read but not written; both are refused with the same text.
  EXPECT_EQ(getValueData("abc", at("M8.3L", "string", ""), byte).error().What(), "unknown type");
  EXPECT_EQ(getValueData("12", at("M8", "int", "bcd16"), byte).error().What(), "unknown type");
}

namespace {

// Builds a Table from short point descriptions and returns the planned frames in a form that is
// easy to compare. The points sit behind unique_ptr, so their addresses stay fixed while the
// vector grows.
struct Points {
  std::vector<std::unique_ptr<MeasurePoint>> owned;
  Table table;
  void Add(std::string addr, std::string vt = "int16", int64_t interval = 1000, std::string type = "int") {
    models::DevicePoint row;
    row.DeviceID = "d";
    // The running index keeps IDs distinct when a test adds the same address twice.
    row.PointID = addr + std::to_string(owned.size());
    row.Type = type;
    row.ValueType = vt;
    row.Addr = addr;
    row.UpdateInterval = interval;
    auto p = std::make_unique<MeasurePoint>(row);
    p->DevicePoint.Type = type;
    auto a = parseAddress({addr, type, vt, false});
    ASSERT_TRUE(a) << addr;
    table.Add(*p, *a);
    owned.push_back(std::move(p));
  }
  using F = std::tuple<uint32_t, uint32_t, uint32_t, int64_t, size_t>;
  // Each tuple is area, start, end, interval and number of points. Sorting makes the comparison
  // independent of the order in which genFrames returns the frames, and it puts interval 500
  // before 1000 when the range is the same.
  std::vector<F> Frames() {
    plc::SlaverMap slavers;
    std::vector<F> out;
    for (const auto& f : genFrames(table, 3, slavers)) out.emplace_back(f.area, f.Start, f.End, f.Interval, f.points.size());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST(AdsFrames, GroupsAndLimits) {
  using F = Points::F;
  {
    Points p;  // 0, 2 and 238 share 240 bytes; 240 opens a new frame
    p.Add("M0");
    p.Add("M2");
    p.Add("M238");
    p.Add("M240");
    // The end is the last byte read, not one past it: the int16 at 238 fills bytes 238 and 239, so
    // the first frame is exactly 240 bytes long. Adding the one at 240 would stretch it to 242.
    EXPECT_EQ(p.Frames(), (std::vector<F>{{0x4020, 0, 239, 1000, 3}, {0x4020, 240, 241, 1000, 1}}));
  }
  {
    Points p;  // intervals and index groups split; interval 0 becomes 1000; an empty string is not read
    p.Add("M0", "int16", 1000);
    p.Add("M0", "int16", 500);
    p.Add("Q0", "int16", 0);
    p.Add("M4.0L", "", 1000, "string");
    // Only three frames for four points, because the string of length zero is left out. Both M0
    // points cover the same bytes but still get separate frames, as their intervals differ.
    EXPECT_EQ(p.Frames(), (std::vector<F>{{0x4020, 0, 1, 500, 1}, {0x4020, 0, 1, 1000, 1}, {0xF030, 0, 1, 1000, 1}}));
    // The default interval is written back into the point itself, not just used for the frame.
    EXPECT_EQ(p.owned[2]->DevicePoint.UpdateInterval, 1000);
  }
}
