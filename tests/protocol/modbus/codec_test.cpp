// Value decoding and encoding: one table of register values, then text, arrays, coils and the
// encoder with its byte orders.
#include <gtest/gtest.h>

#include <deque>

#include "protocol/modbus/codec.h"

using namespace corvane;
using namespace corvane::protocol::modbus;

namespace {

// Hex text becomes register or coil bytes, goes through the Modbus value decoders, and the outcome
// is compared with literal values, shapes and log lines. Info and Reg build the point description
// and its address settings, and a Recorder keeps what a decoder returns in a form that assertions
// can read. The encoder tests run the other way: values become bytes in a given order, are
// compared with literals, and are then fed back to the register decoder. Tables cover the
// single-value cases, while offsets, arrays and coils have hand-built frames.
Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Each pair of digits is one byte, so "41 20" gives 0x41, 0x20. Spaces may stand only between
    // pairs, and std::stoi throws if a pair does not start with a number.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// What a decoder gives for a point, in the shape the assertions read: the single value handed
// on (updates), decoded list elements (items) and the log lines.
struct Recorder {
  Decoded d;
  std::vector<Value> updates;
  std::vector<std::pair<size_t, Value>> items;
  std::vector<std::string> logs;
  // Values, items and logs are appended, so one Recorder can gather several calls, while d holds
  // only the latest result. The move into d comes last because the lines before it still read got.
  void Take(Decoded got) {
    if (got.shape == Decoded::Shape::Value) updates.push_back(got.value);
    items.insert(items.end(), got.items.begin(), got.items.end());
    for (const auto& m : got.messages) logs.push_back(m.Text);
    d = std::move(got);
  }
};

// PointInfo holds views: the texts live here.
struct Texts {
  std::string type, vt;
};

PointInfo Info(std::string type, std::string vt, bool array = false) {
  // A deque leaves existing elements in place when it grows at the end. A vector could move the
  // strings and leave the views in earlier PointInfo objects dangling.
  static std::deque<Texts> texts;  // one per call, alive for the whole test program
  auto& t = texts.emplace_back(Texts{std::move(type), std::move(vt)});
  PointInfo p;
  p.DeviceID = "d1";
  p.PointID = "p1";
  p.Type = t.type;
  p.ValueType = t.vt;
  p.IsArray = array;
  return p;
}

// The function code is 3 so that the point matches kFrame. ArraySize keeps its default here, and
// the array tests set it afterwards.
ModbusPoint Reg(uint16_t addr, int reg_len, std::string order = "", int bit = 0, std::string str_order = "") {
  ModbusPoint mp;
  mp.FC = 3;
  mp.Addr = addr;
  mp.RegLen = reg_len;
  mp.ByteOrder = std::move(order);
  mp.BitOffset = bit;
  mp.StrOrder = std::move(str_order);
  return mp;
}

// Function code 3 and registers 0 to 119, both ends included: 120 registers, or 240 reply bytes.
const FrameRange kFrame{3, 0, 119};

}  // namespace

TEST(ModbusDecode, RegisterValues) {
  struct Case {
    const char* type;
    const char* vt;
    const char* bytes;
    std::string order;
    // The type of the expected value matters as well as its number: a bool point read from a
    // register gives 1L or 0L, and a single int8 gives an int16_t.
    Value want;     // null: nothing handed on
    const char* warning;
    // Bit 0 is the lowest bit of the register with its high byte first. Bytes 10 00 are 0x1000, so
    // bit 12 is set, and 00 10 is 0x0010, so bit 4 is set.
    int bit = 0;
    // The default of two registers suits the 32-bit rows. 16-bit rows give 1, 64-bit rows 4, and
    // the six-byte bcd rows 3.
    int reg_len = 2;
  };
  // X swaps the bytes within each register, Z swaps the registers, and XZ does both. For example,
  // 00 00 20 41 under XZ becomes 41 20 00 00, which is 10.0. M10000 takes the low part first: 01
  // 2C is 300 and 00 02 is 2, so the result is 2 x 10000 + 300 = 20300. Warnings quote the bytes
  // as received, before any reordering, as the NaN row with XZ shows.
  const Case cases[] = {
      // 10.0 as each order stores it.
      {"float", "float32", "41 20 00 00", "", Value(10.0f), ""},
      {"float", "float32", "41 20 00 00", "ABCD", Value(10.0f), ""},
      {"float", "float32", "00 00 41 20", "CDAB", Value(10.0f), ""},
      {"float", "float32", "00 00 41 20", "Z", Value(10.0f), ""},
      {"float", "float32", "20 41 00 00", "X", Value(10.0f), ""},
      {"float", "float32", "20 41 00 00", "BADC", Value(10.0f), ""},
      {"float", "float32", "00 00 20 41", "XZ", Value(10.0f), ""},
      {"float", "float32", "00 00 20 41", "DCBA", Value(10.0f), ""},
      {"double", "float64", "40 24 00 00 00 00 00 00", "", Value(10.0), "", 0, 4},
      {"double", "float64", "00 00 00 00 00 00 24 40", "HGFEDCBA", Value(10.0), "", 0, 4},
      {"double", "float64", "00 00 00 00 00 00 40 24", "GHEFCDAB", Value(10.0), "", 0, 4},
      {"double", "float64", "24 40 00 00 00 00 00 00", "BADCFEHG", Value(10.0), "", 0, 4},
      {"double", "float64", "00 00 00 00 00 00 24 40", "XZ", Value(10.0), "", 0, 4},
      // 16-bit values.
      {"int", "int16", "12 34", "", Value(int16_t{4660}), "", 0, 1},
      {"int", "int16", "12 34", "BA", Value(int16_t{13330}), "", 0, 1},
      {"int", "int16", "12 34", "AB", Value(int16_t{4660}), "", 0, 1},
      {"int", "int16", "12 34", "X", Value(int16_t{13330}), "", 0, 1},
      {"int", "int16", "ff ff", "", Value(int16_t{-1}), "", 0, 1},
      {"int", "uint16", "ff ff", "", Value(uint16_t{65535}), "", 0, 1},
      {"int", "int8", "ff 80", "", Value(int16_t{-128}), "", 0, 1},  // a single int8 reads the register
      {"int", "uint8", "01 02", "", Value(uint16_t{258}), "", 0, 1},
      // 32- and 64-bit values.
      {"int", "int32", "ff ff ff fe", "", Value(int32_t{-2}), ""},
      {"int", "uint32", "ff ff ff fe", "", Value(uint32_t{4294967294u}), ""},
      {"int", "uint32", "ff fe ff ff", "CDAB", Value(uint32_t{4294967294u}), ""},
      {"int", "int64", "ff ff ff ff ff ff ff fd", "", Value(-3LL), "", 0, 4},
      {"int", "uint64", "80 00 00 00 00 00 00 01", "", Value(0x8000000000000001ULL), "", 0, 4},
      // BCD and M10000.
      {"int", "bcd16", "12 34", "", Value(1234LL), "", 0, 1},
      {"int", "bcd16", "1A 34", "", Value(), "parse bcd16 error, raw value is 1A34, point id: p1", 0, 1},
      {"int", "bcd32", "12 34 56 78", "", Value(12345678LL), ""},
      {"int", "bcd32", "56 78 12 34", "CDAB", Value(12345678LL), ""},
      {"int", "bcd", "00 12 34 56 78 90", "", Value(1234567890LL), "", 0, 3},
      {"int", "bcd", "00 12 34 5F 78 90", "", Value(), "parse bcd48 error, raw value is 0012345F7890, point id: p1", 0, 3},
      {"int", "bcd", "", "", Value(), "parse bcd48 error, raw value is , point id: p1", 0, 0},
      {"int", "M10000", "01 2C 00 02", "", Value(20300LL), ""},
      // NaN and infinity are refused.
      {"float", "float32", "7F C0 00 00", "", Value(), "decode float32 error, value is NaN, raw value is 7FC00000 point id: p1"},
      {"float", "float32", "00 00 C0 7F", "XZ", Value(), "decode float32 error, value is NaN, raw value is 0000C07F point id: p1"},
      {"float", "float32", "7F 80 00 00", "", Value(), "decode float32 error, value is +Inf, raw value is 7F800000 point id: p1"},
      {"double", "float64", "7F F8 00 00 00 00 00 00", "", Value(),
       "decode float64 error, value is NaN, raw value is 7FF8000000000000 point id: p1", 0, 4},
      // Bits of a register.
      {"bool", "bool", "10 00", "", Value(1L), "", 12, 1},
      {"bool", "bool", "00 10", "", Value(1L), "", 4, 1},
      {"bool", "bool", "10 00", "", Value(0L), "", 0, 1},
      {"bool", "bit", "80 00", "", Value(1L), "", 15, 1},
  };
  for (const auto& c : cases) {
    PointInfo info = Info(c.type, c.vt);
    ModbusPoint mp = Reg(0, c.reg_len, c.order, c.bit);
    Recorder rec;
    Bytes data = H(c.bytes);
    rec.Take(decodePointValueFromNumber(kFrame, info, mp, data));
    std::string label = std::string(c.vt) + " " + c.bytes + " " + c.order;
    if (c.want.IsNull()) {
      EXPECT_TRUE(rec.updates.empty()) << label;
    } else {
      // The size must be asserted before element 0 is read. A failed ASSERT leaves the whole test,
      // so later rows do not run.
      ASSERT_EQ(rec.updates.size(), 1u) << label;
      EXPECT_EQ(rec.updates[0], c.want) << label << " got " << rec.updates[0].ToText();
      // The kind is compared separately, so the right number in the wrong type fails here whatever
      // == makes of it.
      EXPECT_EQ(rec.updates[0].kind(), c.want.kind()) << label;
    }
    // An empty warning text means that the row must log nothing at all.
    if (*c.warning) {
      ASSERT_EQ(rec.logs.size(), 1u) << label;
      EXPECT_EQ(rec.logs[0], c.warning);
    } else {
      EXPECT_TRUE(rec.logs.empty()) << label;
    }
  }
}

TEST(ModbusDecode, OffsetsAndSkips) {
  // The point's bytes begin at 2 x (Addr - Start).
  Bytes data = H("00 00 00 00 12 34");
  Recorder rec;
  // The frame starts at register 10, so register 12 begins at byte 2 x (12 - 10) = 4, where 12 34
  // is 4660.
  rec.Take(decodePointValueFromNumber({3, 10, 12}, Info("int", "int16"), Reg(12, 1), data));
  ASSERT_EQ(rec.updates.size(), 1u);
  EXPECT_EQ(rec.updates[0], Value(int16_t{4660}));

  // Bytes beyond the reply: nothing.
  Recorder short_reply;
  // The frame range reaches register 20, but an int32 at byte 4 needs 8 bytes and the reply has 6.
  // The length of the data has to be checked as well as the range.
  short_reply.Take(decodePointValueFromNumber({3, 10, 20}, Info("int", "int32"), Reg(12, 2), data));
  EXPECT_TRUE(short_reply.updates.empty());

  // Virtual points, other function codes and points before the frame are skipped.
  PointInfo virt = Info("int", "int16");
  virt.Virtual = true;
  Recorder skipped;
  // One Recorder takes all three skipped calls, so the two assertions at the end cover each of
  // them.
  skipped.Take(decodePointValueFromNumber(kFrame, virt, Reg(0, 1), data));
  ModbusPoint input = Reg(0, 1);
  input.FC = 4;
  skipped.Take(decodePointValueFromNumber(kFrame, Info("int", "int16"), input, data));
  // Register 2 lies before the frame start of 5, so the offset formula would give -6.
  skipped.Take(decodePointValueFromNumber({3, 5, 10}, Info("int", "int16"), Reg(2, 1), data));
  EXPECT_TRUE(skipped.updates.empty());
  EXPECT_TRUE(skipped.logs.empty());

  Recorder logs;
  // The value type int16 is valid here, so the message must come from the point type. The next
  // call reverses this, with a valid type and an unknown value type.
  logs.Take(decodePointValueFromNumber(kFrame, Info("date", "int16"), Reg(0, 1), data));
  logs.Take(decodePointValueFromNumber(kFrame, Info("int", "int128"), Reg(0, 1), data));
  EXPECT_EQ(logs.logs, (std::vector<std::string>{"point type not supported:date",
                                                 "ValueType not supported:int128, deviceID:d1, pointID:p1"}));
  EXPECT_TRUE(logs.updates.empty());
}

TEST(ModbusDecode, Text) {
  struct Case {
    const char* vt;
    const char* bytes;
    int reg_len;
    // str_order sets the direction of the text and order the bytes within registers. Reg takes
    // them the other way round, with the bit offset between them.
    std::string str_order, order;
    Value want;
  };
  // With L the characters are reversed, not the bytes: 00 61 00 62 gives "ba". For wstring the
  // second register is the character count: 3 leaves the trailing 00 00 out, while 5 would need 4
  // + 10 = 14 bytes of the 12 present. The pair d8 3d de 00 joins into one code point, 0x10000 +
  // 0x3d x 0x400 + 0x200 = 0x1F600. A high surrogate without its partner becomes U+FFFD, and the
  // character after it is kept.
  const Case cases[] = {
      {"ascii", "41 42 43 44", 2, "H", "", Value("ABCD")},
      {"ascii", "41 42 43 44", 2, "L", "", Value("DCBA")},
      {"char", "41 00 43 44", 2, "H", "", Value(std::string("A\0CD", 4))},  // nothing trimmed
      {"wchar", "00 61 00 62", 2, "H", "", Value("ab")},
      {"wchar", "61 00 62 00", 2, "H", "X", Value("ab")},
      {"wchar", "00 61 00 62", 2, "L", "", Value("ba")},
      {"wchar", "4e 2d 65 87", 2, "H", "", Value("\u4e2d\u6587")},
      {"wchar", "d8 3d de 00", 2, "H", "", Value("\U0001F600")},
      {"wchar", "d8 00 00 61", 2, "H", "", Value("\uFFFDa")},
      {"wstring", "00 0a 00 03 00 61 00 62 00 63 00 00", 6, "H", "", Value("abc")},
      {"wstring", "00 0a 00 03 00 61 00 62 00 63 00 00", 6, "L", "", Value("cba")},
      {"wstring", "00 0a 00 05 00 61 00 62 00 63 00 00", 6, "H", "", Value()},  // actual length beyond the extent
      {"wstring", "00 0a 00 00", 2, "H", "", Value()},                          // not more than 5 bytes
      {"ascii", "41 42", 0, "H", "", Value()},                                  // no extent
      {"ascii", "41 42", 2, "H", "", Value()},                                  // reply too short
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.Take(decodePointValueFromNumber(kFrame, Info("string", c.vt), Reg(0, c.reg_len, c.order, 0, c.str_order), H(c.bytes)));
    std::string label = std::string(c.vt) + " " + c.bytes + " " + c.str_order;
    if (c.want.IsNull()) {
      EXPECT_TRUE(rec.updates.empty()) << label;
    } else {
      ASSERT_EQ(rec.updates.size(), 1u) << label;
      EXPECT_EQ(rec.updates[0], c.want) << label << " got " << rec.updates[0].ToText();
    }
  }
}

TEST(ModbusDecode, RegisterArrays) {
  // int8 elements: 1, -1, -128.
  Recorder i8;
  ModbusPoint mp = Reg(0, 2);
  mp.ArraySize = 3;
  // Elements are packed two to a register with the high byte first, so three of them use three of
  // the four bytes. Unlike a single int8, each element keeps the type int8_t.
  i8.Take(decodePointValueFromNumber(kFrame, Info("int", "int8", true), mp, H("01 FF 80 00")));
  EXPECT_EQ(i8.items, (std::vector<std::pair<size_t, Value>>{{0, Value(int8_t{1})}, {1, Value(int8_t{-1})}, {2, Value(int8_t{-128})}}));
  // Elements of a list of three, which the collector hands on whole after every read.
  EXPECT_EQ(i8.d.shape, Decoded::Shape::Items);
  EXPECT_EQ(i8.d.count, 3u);

  // float32 elements with a byte order; a NaN element is skipped and logged.
  Recorder f;
  mp = Reg(0, 6, "CDAB");
  mp.ArraySize = 3;
  f.Take(decodePointValueFromNumber(kFrame, Info("float", "float32", true), mp, H("00 00 41 20 00 00 7F C0 00 00 3F 80")));
  // The NaN in the middle, 7F C0 00 00 after reordering, leaves a gap: the last element keeps
  // index 2 instead of moving up to 1.
  EXPECT_EQ(f.items, (std::vector<std::pair<size_t, Value>>{{0, Value(10.0f)}, {2, Value(1.0f)}}));
  EXPECT_EQ(f.logs.size(), 1u);

  // bcd16 elements as 32-bit integers; an invalid element is skipped.
  Recorder b;
  mp = Reg(0, 2);
  mp.ArraySize = 2;
  b.Take(decodePointValueFromNumber(kFrame, Info("int", "bcd16", true), mp, H("12 34 1A 00")));
  EXPECT_EQ(b.items, (std::vector<std::pair<size_t, Value>>{{0, Value(int32_t{1234})}}));

  // Bits: bit k of byte k / 8 in wire order.
  Recorder bits;
  mp = Reg(0, 1);
  mp.ArraySize = 10;
  // 05 sets bits 0 and 2 of the first byte, and 02 sets bit 1 of the second, which is element 8 +
  // 1 = 9. This differs from a single bit point, where bit 0 sits in the second byte of the
  // register.
  bits.Take(decodePointValueFromNumber(kFrame, Info("bool", "bool", true), mp, H("05 02")));
  ASSERT_EQ(bits.items.size(), 10u);
  EXPECT_EQ(bits.items[0].second, Value(uint8_t{1}));
  EXPECT_EQ(bits.items[1].second, Value(uint8_t{0}));
  EXPECT_EQ(bits.items[2].second, Value(uint8_t{1}));
  EXPECT_EQ(bits.items[9].second, Value(uint8_t{1}));

  // The extent must lie inside the frame.
  Recorder outside;
  mp = Reg(118, 4);
  mp.ArraySize = 2;
  // Four registers from 118 end at 121, past the frame end of 119. The whole array is refused,
  // although the first element would fit in the 240 bytes.
  outside.Take(decodePointValueFromNumber(kFrame, Info("int", "int32", true), mp, Bytes(240, 0)));
  EXPECT_EQ(outside.d.shape, Decoded::Shape::None);

  // Elements stop where the reply ends.
  Recorder cut;
  mp = Reg(0, 3);
  mp.ArraySize = 3;
  cut.Take(decodePointValueFromNumber(kFrame, Info("int", "uint16", true), mp, H("00 01 00 02")));
  // An array that is cut short still gives its complete elements, here two of three, whereas a
  // single value that is cut short gives nothing.
  EXPECT_EQ(cut.items.size(), 2u);
}

TEST(ModbusDecode, CoilsAndInputs) {
  // Coils 0..15: bytes 0x20 0x7c -> coil 5, 10..14 on.
  Bytes bits = H("20 7c");
  FrameRange frame{1, 0, 15};
  ModbusPoint mp;
  mp.FC = 1;
  mp.Addr = 5;
  mp.RegLen = 1;
  Recorder single;
  single.Take(decodeStatePoint(frame, Info("bool", "bool"), mp, bits));
  ASSERT_EQ(single.updates.size(), 1u);
  EXPECT_EQ(single.updates[0], Value(true));

  // An array of 10 at coil 5: element k is bit 5 + k, the whole list at once.
  mp.ArraySize = 10;
  mp.RegLen = 10;
  Recorder arr;
  arr.Take(decodeStatePoint(frame, Info("bool", "bool", true), mp, bits));
  ASSERT_EQ(arr.d.shape, Decoded::Shape::States);
  // 0x20 sets coil 5, which is element 0. 0x7c sets bits 2 to 6 of the second byte, coils 10 to
  // 14, which are elements 5 to 9.
  ValueList want = {Value(true), Value(false), Value(false), Value(false), Value(false),
                    Value(true), Value(true),  Value(true),  Value(true),  Value(true)};
  EXPECT_EQ(arr.d.value.AsList(), want);
  // The list arrives in d.value under the shape States, and Take copies only the shape Value into
  // updates.
  EXPECT_TRUE(arr.updates.empty());

  // Outside the frame: nothing. A bit beyond the reply reads as false.
  Recorder none;
  mp.Addr = 10;
  // Ten coils from 10 end at 19, beyond the last coil 15, so no partial list is given.
  none.Take(decodeStatePoint(frame, Info("bool", "bool", true), mp, bits));
  EXPECT_EQ(none.d.shape, Decoded::Shape::None);
  Recorder beyond;
  ModbusPoint late;
  late.FC = 1;
  late.Addr = 40;
  // Coil 40 is inside the frame but would be in byte 5 of a two-byte reply. Here the result is
  // false rather than nothing, unlike a register value beyond the reply.
  beyond.Take(decodeStatePoint({1, 0, 50}, Info("bool", "bool"), late, bits));
  ASSERT_EQ(beyond.updates.size(), 1u);
  EXPECT_EQ(beyond.updates[0], Value(false));

  Recorder other;
  // Coil 40 is also outside this frame, yet the message is expected, so the type check must come
  // before the range check.
  other.Take(decodeStatePoint(frame, Info("int", "int16"), late, bits));
  EXPECT_EQ(other.logs, (std::vector<std::string>{"point type not supported:int(device_id=d1, point_id=p1)"}));
}

TEST(ModbusEncode, GetBytesAndRoundTrips) {
  EXPECT_EQ(*getBytes(Value(int16_t{4660}), "BA"), H("34 12"));
  EXPECT_EQ(*getBytes(Value(int16_t{4660}), "CDAB"), H("12 34"));  // an order for another size: unchanged
  EXPECT_EQ(*getBytes(Value(int16_t{4660}), "X"), H("34 12"));
  EXPECT_EQ(*getBytes(Value(int16_t{4660}), "Z"), H("12 34"));
  EXPECT_EQ(*getBytes(Value(10.0f), "CDAB"), H("00 00 41 20"));
  EXPECT_EQ(*getBytes(Value(10.0f), ""), H("41 20 00 00"));
  EXPECT_EQ(*getBytes(Value(int32_t{-2}), "DCBA"), H("fe ff ff ff"));
  EXPECT_EQ(*getBytes(Value(10.0), "GHEFCDAB"), H("00 00 00 00 00 00 40 24"));
  EXPECT_EQ(*getBytes(Value(uint64_t{1}), "BADCFEHG"), H("00 00 00 00 00 00 01 00"));
  // Text and booleans have no register form here, so the result is empty and must not be
  // dereferenced.
  EXPECT_FALSE(getBytes(Value("text"), ""));
  EXPECT_FALSE(getBytes(Value(true), ""));

  // Writing with an order and reading back with the same order gives the value.
  struct Typed { Value v; const char* vt; int reg_len; };
  const Typed values[] = {{Value(int16_t{-12345}), "int16", 1}, {Value(uint16_t{54321}), "uint16", 1},
                          {Value(int32_t{-123456789}), "int32", 2}, {Value(uint32_t{3000000000u}), "uint32", 2},
                          {Value(-1234567890123LL), "int64", 4},    {Value(9876543210ULL), "uint64", 4},
                          {Value(3.25f), "float32", 2},              {Value(-2.5e10), "float64", 4}};
  const char* orders[] = {"", "X", "Z", "XZ", "BA", "BADC", "CDAB", "DCBA", "BADCFEHG", "GHEFCDAB", "HGFEDCBA"};
  // Each of the 8 values is tried with 11 orders. Orders meant for another size must be ignored
  // alike on both sides. A mistake shared by encoder and decoder would go unnoticed here, which is
  // why the literal bytes above are needed.
  for (const auto& t : values) {
    for (const char* o : orders) {
      auto bytes = getBytes(t.v, o);
      ASSERT_TRUE(bytes);
      Recorder rec;
      // The type is "int" even for the float32 and float64 rows, so the value type alone has to
      // select the decoding.
      rec.Take(decodePointValueFromNumber(kFrame, Info("int", t.vt), Reg(0, t.reg_len, o), *bytes));
      ASSERT_EQ(rec.updates.size(), 1u) << t.vt << " " << o;
      EXPECT_EQ(rec.updates[0], t.v) << t.vt << " " << o;
    }
  }
}

TEST(ModbusEncode, BcdAndUtf16Helpers) {
  EXPECT_EQ(*decodeBCD(H("12 34")), 1234);
  EXPECT_EQ(*decodeBCD(H("00 00 00 09")), 9);
  EXPECT_FALSE(decodeBCD({}));
  EXPECT_FALSE(decodeBCD(H("a0")));
  // Nine bytes hold 18 digits, and any 18-digit number fits in a signed 64-bit integer.
  EXPECT_EQ(*decodeBCD(H("99 99 99 99 99 99 99 99 99")), 999999999999999999LL);
  // These digits spell 10 to the power 18, which would still fit in 64 bits, so the refusal
  // depends on the number of digits and not on the value.
  EXPECT_FALSE(decodeBCD(H("01 00 00 00 00 00 00 00 00 00")));  // more digits than fit
  const uint16_t lone[] = {0xdc00, 0x0041};
  EXPECT_EQ(utf16ToUtf8(lone), "\uFFFDA");
}
