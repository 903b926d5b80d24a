// Writes: value conversions, the requests of every single-write path, coil and register runs of
// a batch, and every refused write.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/modbus/writes.h"
#include "helpers.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::modbus;
using namespace corvane::driver::modbus::testing;

using V = std::vector<std::string>;

// What counts as "on" depends on the function code in the point's record: the coil form yields
// 0xFF00, the value a single-coil request carries, while a bit inside a holding register yields a
// plain 1 to be merged into the word.
TEST(ModbusWriteValues, DoValue) {
  auto coil = MakePoint({.id = "c", .type = "bool", .vt = "bool", .addr = "00005"});
  auto bit = MakePoint({.id = "b", .type = "bool", .addr = "40010.3"});
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(getDoValue(coil->Rec()->FC, on).value(), 0xFF00) << on;
    EXPECT_EQ(getDoValue(bit->Rec()->FC, on).value(), 1) << on;
  }
  // Off is 0, so only the on value has a coil form of its own.
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(getDoValue(coil->Rec()->FC, off).value(), 0) << off;
  EXPECT_EQ(getDoValue(coil->Rec()->FC, "").error().What(), "无法执行控制输出，输出值为空");
  // Matching goes by exact spelling, not by ignoring case: "True" and "TRUE" pass above, "tRUE"
  // does not, and a number other than 0 or 1 is no boolean.
  for (const char* bad : {"abc", "2", "yes", "on", "tRUE"})
    EXPECT_EQ(getDoValue(coil->Rec()->FC, bad).error().What(), std::string("invalid boolean value: ") + bad);
}

// getAoValue turns the text a user enters back into the raw device number as (value - base) /
// factor, so 12.5 with base 0.5 and factor 2 gives 6. A factor of 0 means no division: "+4" with
// base 1 gives 3. The words "true" and "false" bypass scaling; with base 5 and factor 10, "true"
// would otherwise come out as -0.4.
TEST(ModbusWriteValues, AoValueUndoesScalingExactly) {
  struct Case {
    const char* text;
    double base, factor;
    double want;
  } cases[] = {
      {"12.5", 0.5, 2, 6.0},
      {"0.3", 0.1, 0, 0.2},  // binary arithmetic gives 0.19999999999999998
      {"1", 0, 3, 0.3333333333333333},
      {"2", 0, 3, 0.6666666666666667},  // rounded to 16 places
      {"-7.25", 0.25, -0.5, 15.0},
      {"1e3", 0, 0.1, 10000.0},
      {"+4", 1, 0, 3.0},
      {"true", 5, 10, 1.0},
      {"false", 5, 10, 0.0},
  };
  for (const auto& c : cases) {
    auto p = MakePoint({.id = "p", .type = "float", .vt = "float32", .addr = "40001", .base = c.base, .factor = c.factor});
    auto v = getAoValue(*p, c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().What();
    // Compared for equality and not for nearness, so a result that is off in its last binary
    // digit, as plain double arithmetic gives for 0.3 - 0.1, fails here.
    EXPECT_EQ(*v, c.want) << c.text;
  }
  auto p = MakePoint({.id = "p", .addr = "40001"});
  EXPECT_EQ(getAoValue(*p, "").error().What(), "无法执行控制输出，输出值为空");
  // The boolean words are narrower here than in getDoValue: "True" is refused although "true" is
  // accepted. Hexadecimal is no number either, and 1e999 is well formed but larger than a double
  // can hold.
  for (const char* bad : {"True", "abc", "1.2.3", "1e", "--1", ".", "0x10", "1e999"}) EXPECT_FALSE(getAoValue(*p, bad)) << bad;
}

// The fraction is dropped before the range is checked: 32767.9 becomes 32767 and fits int16, and
// -0.5 becomes 0 and fits uint16. The 64-bit rows sit on the edges a double can express:
// 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, while 2^63 for int64 and
// 2^64 for uint64 are the first values too large.
TEST(ModbusWriteValues, RegisterValueRanges) {
  struct Case {
    const char* vt;
    double x;
    bool ok;
  } cases[] = {
      {"int16", -32768, true},  {"int16", 32767.9, true},   {"int16", 32768, false}, {"int16", 70000, false},
      {"uint16", 65535, true},  {"uint16", -1, false},      {"uint16", -0.5, true},  {"int32", 2147483648.0, false},
      {"uint32", 4294967295.0, true}, {"uint32", 4294967296.0, false}, {"int64", 9223372036854775808.0, false},
      {"uint64", 18446744073709549568.0, true}, {"uint64", 18446744073709551616.0, false},
      {"float32", 3.0e38, true}, {"float32", 1e39, false}, {"float64", 1e300, true},
  };
  for (const auto& c : cases) EXPECT_EQ(registerValue(c.vt, c.x).has_value(), c.ok) << c.vt << " " << c.x;
  EXPECT_EQ(registerValue("bcd16", 1).error().What(), "value type not supported:bcd16");
  // The message prints the number without a decimal point or exponent, and the write tests below
  // compare this text whole.
  EXPECT_EQ(registerValue("int16", 70000).error().What(), "value out of range: 70000 for int16");
}

namespace {

// One row of the single-write table. The expected requests are matched against the complete log of
// the link, so an empty list is a claim of its own: nothing was sent.
struct SingleCase {
  const char* name;
  PointDef point;
  std::string text;
  // Keyed by the zero-based address on the wire, so the register written as 40010 in a point is
  // key 9 here.
  std::map<uint16_t, uint16_t> holding;
  V want;           // requests
  std::string err;  // empty: success
};

}  // namespace

// Point addresses count from one and requests from zero: 00005 is sent as 4, 40010 as 9. A
// register bit needs a read first, since only whole registers can be written: with 0x8100 in the
// device, setting bit 3 writes 0x8108 and leaves the other bits alone. For the floats, 12.5 is
// unscaled to 6.0, which is 40 c0 00 00, and CDAB swaps its two words to 00 00 40 c0.
TEST(ModbusWrites, SinglePaths) {
  const SingleCase cases[] = {
      {"coil on", {.id = "p", .type = "bool", .vt = "bool", .addr = "00005"}, "1", {}, {"wsc 4 ff00"}, ""},
      {"coil off", {.id = "p", .type = "bool", .vt = "bool", .addr = "00005"}, "false", {}, {"wsc 4 0000"}, ""},
      {"write-only coil", {.id = "p", .type = "bool", .vt = "bool", .addr = "00005", .access = "w"}, "0", {}, {"wsc 4 0000"}, ""},
      {"register bit set keeps the others", {.id = "p", .type = "bool", .addr = "40010.3"}, "true", {{9, 0x8100}},
       {"rhr 9 1", "wsr 9 8108"}, ""},
      {"register bit cleared", {.id = "p", .type = "bool", .addr = "40010.15"}, "0", {{9, 0x8101}}, {"rhr 9 1", "wsr 9 0101"}, ""},
      {"float32 unscaled", {.id = "p", .type = "float", .vt = "float32", .addr = "40003", .base = 0.5, .factor = 2}, "12.5", {},
       {"wmr 2 2 [40 c0 00 00]"}, ""},
      {"float32 CDAB", {.id = "p", .type = "float", .vt = "float32", .addr = "40003 CDAB", .base = 0.5, .factor = 2}, "12.5", {},
       {"wmr 2 2 [00 00 40 c0]"}, ""},
      {"int16 -1", {.id = "p", .vt = "int16", .addr = "40001"}, "-1", {}, {"wsr 0 ffff"}, ""},
      {"int16 ignores byte order", {.id = "p", .vt = "int16", .addr = "40001 BA"}, "4660", {}, {"wsr 0 1234"}, ""},
      {"uint16 truncated", {.id = "p", .vt = "uint16", .addr = "40001"}, "65535.9", {}, {"wsr 0 ffff"}, ""},
      {"int32 truncated toward zero", {.id = "p", .vt = "int32", .addr = "40001"}, "-2.7", {}, {"wmr 0 2 [ff ff ff fe]"}, ""},
      {"uint64 top bit", {.id = "p", .vt = "uint64", .addr = "40001"}, "9223372036854775808", {},
       {"wmr 0 4 [80 00 00 00 00 00 00 00]"}, ""},
      {"float64 HGFEDCBA", {.id = "p", .type = "double", .vt = "float64", .addr = "40001 HGFEDCBA"}, "1", {},
       {"wmr 0 4 [00 00 00 00 00 00 f0 3f]"}, ""},
      {"write-only register", {.id = "p", .vt = "int16", .addr = "40001", .access = "w"}, "7", {}, {"wsr 0 0007"}, ""},
      // Refusals: nothing reaches the device.
      {"70000 does not fit int16", {.id = "p", .vt = "int16", .addr = "40001"}, "70000", {}, {},
       "value out of range: 70000 for int16"},
      {"negative uint16", {.id = "p", .vt = "uint16", .addr = "40001"}, "-1", {}, {}, "value out of range: -1 for uint16"},
      {"empty text", {.id = "p", .vt = "int16", .addr = "40001"}, "", {}, {}, "无法执行控制输出，输出值为空"},
      {"empty text on a coil", {.id = "p", .type = "bool", .vt = "bool", .addr = "00001"}, "", {}, {},
       "无法执行控制输出，输出值为空"},
      {"not a boolean word", {.id = "p", .type = "bool", .vt = "bool", .addr = "00005"}, "abc", {}, {},
       "invalid boolean value: abc"},
      {"input register", {.id = "p", .vt = "int16", .addr = "30001"}, "1", {}, {}, "modbus data area is read only: p"},
      {"discrete input", {.id = "p", .type = "bool", .vt = "bool", .addr = "10001"}, "1", {}, {},
       "modbus data area is read only: p"},
      {"address that did not parse", {.id = "p", .vt = "int16", .addr = "50001"}, "1", {}, {}, "point address is invalid: p"},
      {"number to a coil", {.id = "p", .vt = "int16", .addr = "00001"}, "1", {}, {}, "invalid point type:int"},
      {"unsupported value type", {.id = "p", .vt = "bcd16", .addr = "40001"}, "1", {}, {}, "value type not supported:bcd16"},
      {"string point", {.id = "p", .type = "string", .vt = "ascii", .addr = "40001.4H"}, "ab", {}, {},
       "invalid point type:string"},
      {"not a number", {.id = "p", .vt = "int16", .addr = "40001"}, "x1", {}, {}, "can't convert x1 to decimal"},
  };
  for (const auto& c : cases) {
    auto p = MakePoint(c.point);
    // A new link for each row, so neither logged requests nor register contents carry over from
    // one case to the next.
    FakeLink link;
    link.fake.holding = c.holding;
    auto r = writePoint(link, *p, p->Rec(), c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().What();
    } else {
      // Asserted, not expected, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.err) << c.name;
    }
    // Checked after success and failure alike, which is what proves that a refused value was
    // caught before any request went out.
    EXPECT_EQ(link.Requests(), c.want) << c.name;
  }
}

// The device address 300 arrives as slave 44, its low byte (300 - 256). The bit path sends two
// requests, a read and a write, and the drain has to come ahead of both so that left-over input is
// not taken for the reply.
TEST(ModbusWrites, SingleWriteSelectsTheSlaveAndDrainsBeforeEachRequest) {
  auto p = MakePoint({.id = "p", .type = "bool", .addr = "40010.3", .dev_addr = "300"});
  FakeLink link;
  ASSERT_TRUE(writePoint(link, *p, p->Rec(), "1"));
  // Uses the full call list, because Requests() leaves out the slave selection and the drains. No
  // register was preset and the read counts as 0, so setting bit 3 writes 0008.
  EXPECT_EQ(link.calls, (V{"slave 44", "drain", "drain", "rhr 9 1", "drain", "wsr 9 0008"}));

  // A device error comes back unchanged; a short reply to the read is refused.
  FakeLink failing;
  failing.fake.fail = [](const std::string& c) -> Result<Bytes> {
    if (c.rfind("rhr", 0) == 0) return Fail("exception '2' (illegal data address), function '131'");
    return Bytes{};
  };
  EXPECT_EQ(writePoint(failing, *p, p->Rec(), "1").error().What(), "exception '2' (illegal data address), function '131'");
  FakeLink short_reply;
  short_reply.fake.fail = [](const std::string& c) -> Result<Bytes> {
    // One byte is half a register. Without a complete word there is no telling what the other
    // fifteen bits hold.
    if (c.rfind("rhr", 0) == 0) return Bytes{0x01};
    return Bytes{};
  };
  EXPECT_EQ(writePoint(short_reply, *p, p->Rec(), "1").error().What(), "can not read holding register of 9H");
  // The read is the last request: going on to write a word built from a short reply would
  // overwrite the neighbouring bits with made-up values.
  EXPECT_EQ(short_reply.Requests(), V{"rhr 9 1"});
}

namespace {

// One row of the batch table. The values are a list of pairs and not a map, so a row can hand them
// over out of address order and show that the runs do not depend on it.
struct BatchCase {
  const char* name;
  std::vector<PointDef> points;
  std::vector<std::pair<std::string, std::string>> values;
  std::map<uint16_t, uint16_t> holding;
  V want;
  std::string err;
};

// Stands in for the point lookup that writeDeviceBatch is given. The pointers are borrowed from
// the map, which must outlive the batch call.
std::pair<MeasurePoint*, const Record*> Find(const std::map<std::string, std::unique_ptr<TestPoint>>& pts,
                                             std::string_view id) {
  auto it = pts.find(std::string(id));
  // A pair of nulls is how a lookup reports an unknown id; the batch turns it into the error that
  // names the id.
  if (it == pts.end()) return {nullptr, nullptr};
  return {it->second.get(), it->second->Rec()};
}

// Builds the points and the link anew for each row, runs the batch through the lookup and compares
// both the outcome and the full request log.
void RunBatch(const BatchCase& c) {
  std::map<std::string, std::unique_ptr<TestPoint>> pts;
  for (const auto& d : c.points) pts[d.id] = MakePoint(d);
  FakeLink link;
  link.fake.holding = c.holding;
  auto r = writeDeviceBatch(link, c.values, [&](std::string_view id) { return Find(pts, id); });
  if (c.err.empty()) {
    EXPECT_TRUE(r) << c.name << ": " << r.error().What();
  } else {
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What(), c.err) << c.name;
  }
  // Also holds for refused batches. The row with a bit and a number on one register expects its
  // read to be logged but no write after it.
  EXPECT_EQ(link.Requests(), c.want) << c.name;
}

// Takes the zero-based address and makes the one-based text of a point: 4 becomes "00005".
// Addresses up to 9998 keep the leading 0 that marks the coil area; 9999 would give "10000".
PointDef Coil(std::string id, int addr) {
  return {.id = std::move(id), .type = "bool", .vt = "bool", .addr = fmt::format("{:05d}", addr + 1)};
}
// The same shift for holding registers: 10 becomes "40011", and with a byte order it is appended
// after a blank, as in "40014 CDAB" for 13.
PointDef Reg(std::string id, int addr, std::string vt = "int16", std::string order = "") {
  return {.id = std::move(id), .type = vt.starts_with("float") ? "float" : "int", .vt = vt,
          .addr = fmt::format("4{:04d}{}", addr + 1, order.empty() ? "" : " " + order)};
}

}  // namespace

// Coils go out before registers, each kind in address order and cut into runs wherever an address
// is missing. Coils 4, 5, 6 with values 1, 0, 1 pack lowest bit first into 05, and 9 starts a
// second request. A float32 takes two registers, so int16 values at 10 and 11 and a float at 12
// form one run of four.
TEST(ModbusWrites, BatchRuns) {
  std::vector<PointDef> coils2000;
  std::vector<std::pair<std::string, std::string>> on2000;
  for (int i = 0; i < 2000; ++i) {
    coils2000.push_back(Coil(fmt::format("c{}", i), i));
    // Odd coils are on and even ones off, so every full byte packs to binary 10101010, or aa, and
    // a shifted run would show as 55.
    on2000.emplace_back(fmt::format("c{}", i), i % 2 ? "1" : "0");
  }
  std::vector<PointDef> regs124;
  std::vector<std::pair<std::string, std::string>> vals124;
  // One register more than a single request takes, so the last must travel alone.
  for (int i = 0; i < 124; ++i) {
    regs124.push_back(Reg(fmt::format("r{}", i), i));
    vals124.emplace_back(fmt::format("r{}", i), "1");
  }
  std::vector<PointDef> doubles;
  std::vector<std::pair<std::string, std::string>> dvals;
  for (int i = 0; i < 31; ++i) {  // 30 values fill 240 bytes; the 31st would make 248
    // A float64 fills four registers, so steps of 4 leave no gap and only the size limit can end
    // the run.
    doubles.push_back(Reg(fmt::format("d{}", i), 4 * i, "float64"));
    dvals.emplace_back(fmt::format("d{}", i), "0");
  }

  // A point of value type "bit" without a bit number uses bit 0: a register holding 0x8000 is
  // read, becomes 0x8001 and is written back with its top bit kept.
  const BatchCase cases[] = {
      {"coils 4, 5, 6 and 9", {Coil("a", 4), Coil("b", 5), Coil("c", 6), Coil("d", 9)},
       {{"d", "1"}, {"b", "0"}, {"a", "1"}, {"c", "true"}}, {}, {"wmc 4 3 [05]", "wmc 9 1 [01]"}, ""},
      {"int16 10, 11 and float32 12 in one run", {Reg("a", 10), Reg("b", 11), Reg("f", 12, "float32")},
       {{"f", "10"}, {"a", "1"}, {"b", "-1"}}, {}, {"wmr 10 4 [00 01 ff ff 41 20 00 00]"}, ""},
      {"float32 at 13 leaves a gap", {Reg("a", 10), Reg("b", 11), Reg("f", 13, "float32", "CDAB")},
       {{"f", "10"}, {"a", "1"}, {"b", "2"}}, {}, {"wmr 10 2 [00 01 00 02]", "wmr 13 2 [00 00 41 20]"}, ""},
      {"a bit point changes only its bit", {{.id = "x", .type = "int", .vt = "bit", .addr = "40021"}}, {{"x", "1"}},
       {{20, 0x8000}}, {"rhr 20 1", "wmr 20 1 [80 01]"}, ""},
      {"a bit point cleared", {{.id = "x", .type = "int", .vt = "bit", .addr = "40021"}}, {{"x", "0"}}, {{20, 0x8001}},
       {"rhr 20 1", "wmr 20 1 [80 00]"}, ""},
      {"2000 coils: 1968 and 32", coils2000, on2000, {}, {}, ""},
      {"124 registers: 123 and 1", regs124, vals124, {}, {}, ""},
      {"runs are cut before 123 registers are exceeded", doubles, dvals, {}, {}, ""},
      {"coils and registers of one device", {Coil("c", 0), Reg("r", 0)}, {{"r", "5"}, {"c", "1"}}, {},
       {"wmc 0 1 [01]", "wmr 0 1 [00 05]"}, ""},
      // Refusals.
      {"a register bit of a bool point", {{.id = "b", .type = "bool", .addr = "40010.3"}}, {{"b", "1"}}, {}, {},
       "value type not supported:bool"},
      {"unknown point", {Coil("a", 0)}, {{"zz", "1"}}, {}, {}, "无法执行控制输出, 测点不存在:zz"},
      {"duplicate coil", {Coil("a", 4), {.id = "b", .type = "bool", .vt = "bool", .addr = "00005", .access = "w"}},
       {{"a", "1"}, {"b", "0"}}, {}, {}, "modbus address duplicate"},
      {"bit and number on one register", {{.id = "x", .type = "int", .vt = "bit", .addr = "40021"}, Reg("n", 20)},
       {{"x", "1"}, {"n", "3"}}, {}, {"rhr 20 1"}, "modbus address duplicate"},
      {"out of range", {Reg("a", 0), Reg("b", 1)}, {{"a", "1"}, {"b", "70000"}}, {}, {}, "value out of range: 70000 for int16"},
      {"not a boolean word", {Coil("a", 0), Coil("b", 1)}, {{"a", "1"}, {"b", "maybe"}}, {}, {}, "invalid boolean value: maybe"},
      {"input register", {Reg("a", 0), {.id = "i", .vt = "int16", .addr = "30001"}}, {{"a", "1"}, {"i", "1"}}, {}, {},
       "modbus data area is read only: i"},
      {"discrete input", {{.id = "i", .type = "bool", .vt = "bool", .addr = "10001"}}, {{"i", "1"}}, {}, {},
       "modbus data area is read only: i"},
      {"bad address", {{.id = "i", .vt = "int16", .addr = "4x"}}, {{"i", "1"}}, {}, {}, "point address is invalid: i"},
  };
  for (const auto& c : cases) {
    // The rows with long payloads are picked out by name and checked in part, with their expected
    // list left empty. Renaming such a row without changing the name here sends it to RunBatch,
    // which would compare the requests with that empty list and fail.
    if (std::string(c.name) == "2000 coils: 1968 and 32") {
      std::map<std::string, std::unique_ptr<TestPoint>> pts;
      for (const auto& d : c.points) pts[d.id] = MakePoint(d);
      FakeLink link;
      ASSERT_TRUE(writeDeviceBatch(link, c.values, [&](std::string_view id) { return Find(pts, id); }));
      auto req = link.Requests();
      ASSERT_EQ(req.size(), 2u);
      // 1968 coils fill 246 bytes, so only the start of the payload is compared; the 32 left over
      // fill exactly four bytes.
      EXPECT_TRUE(req[0].starts_with("wmc 0 1968 [aa aa")) << req[0];
      EXPECT_TRUE(req[1].starts_with("wmc 1968 32 [aa aa aa aa]")) << req[1];
      continue;
    }
    if (std::string(c.name) == "124 registers: 123 and 1" || std::string(c.name).starts_with("runs are cut")) {
      std::map<std::string, std::unique_ptr<TestPoint>> pts;
      for (const auto& d : c.points) pts[d.id] = MakePoint(d);
      FakeLink link;
      auto r = writeDeviceBatch(link, c.values, [&](std::string_view id) { return Find(pts, id); });
      ASSERT_TRUE(r) << r.error().What();
      auto req = link.Requests();
      ASSERT_EQ(req.size(), 2u) << c.name;
      // Both register rows share this branch, and the number of points tells them apart: 124
      // single registers or 31 doubles.
      if (c.points.size() == 124) {
        EXPECT_TRUE(req[0].starts_with("wmr 0 123 [00 01")) << req[0];
        EXPECT_EQ(req[1], "wmr 123 1 [00 01]");
      } else {
        // Thirty doubles take 120 registers. The next would need registers 120 to 123 and make
        // 124, so it moves whole into the second request; a value is not split between two runs.
        EXPECT_TRUE(req[0].starts_with("wmr 0 120 [")) << req[0];
        EXPECT_EQ(req[1], "wmr 120 4 [00 00 00 00 00 00 00 00]");
      }
      continue;
    }
    RunBatch(c);
  }
}

// A batch is not undone on failure: whatever was done before the failing value keeps its effect,
// both on the device and in the virtual point.
TEST(ModbusWrites, BatchVirtualPointsAndPartialWrites) {
  auto v = MakePoint({.id = "v", .type = "float", .vt = "", .addr = "a*2", .is_virtual = true});
  auto c = MakePoint(Coil("c", 3));
  auto r = MakePoint(Reg("r", 0));
  FakeLink link;
  // Looks the points up by the id in their record and returns borrowed pointers; the three points
  // are owned by the test and outlive the call.
  auto find = [&](std::string_view id) -> std::pair<MeasurePoint*, const Record*> {
    for (auto* p : {v.get(), c.get(), r.get()})
      if (p->DevicePoint.PointID == id) return {p, p->Rec()};
    return {nullptr, nullptr};
  };
  // The virtual point goes through the pipeline only; the coil run is sent before the register
  // value fails, and stays done.
  auto res = writeDeviceBatch(link, {{"v", "2.5"}, {"c", "1"}, {"r", "99999"}}, find);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(), "value out of range: 99999 for int16");
  // Only the coil request is logged, so the refused register value did not reach the link.
  EXPECT_EQ(link.Requests(), V{"wmc 3 1 [01]"});
  // The virtual point holds its new value although the batch as a whole returned an error.
  EXPECT_EQ(v->Snapshot().Value, Value(2.5));
}

TEST(ModbusWrites, RunBuilders) {
  // Coils: the run ends at a gap, at 1968 values and on a duplicate.
  std::vector<std::string> out;
  // An entry carries a function that yields the value, not the value itself, so producing it can
  // fail while the runs are being built.
  auto coil = [](uint16_t a, uint16_t v) { return CoilEntry{a, [v]() -> Result<uint16_t> { return v; }}; };
  // Logs each run as start+count and packed bytes. Any non-zero value counts as on, so 1, 0,
  // 0xFF00 packs to 05 just as 1, 0, 1 would.
  auto wc = [&](uint16_t s, const std::vector<uint16_t>& vals) -> Result<> {
    out.push_back(fmt::format("{}+{} {}", s, vals.size(), Hex(packCoils(vals))));
    return {};
  };
  // Entries are passed in ascending address order. 65535 is the highest address a uint16_t can
  // hold, and the walk must end there without wrapping round to 0.
  ASSERT_TRUE(writeCoilRuns({coil(0, 1), coil(1, 0), coil(2, 0xFF00), coil(8, 0), coil(65535, 1)}, wc));
  EXPECT_EQ(out, (V{"0+3 05", "8+1 00", "65535+1 01"}));
  out.clear();
  // Coils 0 and 1 already form a run when the second entry for 1 turns up. The error comes before
  // that run is handed over, so nothing is written.
  EXPECT_EQ(writeCoilRuns({coil(0, 1), coil(1, 0), coil(1, 1)}, wc).error().What(), "modbus address duplicate");
  EXPECT_TRUE(out.empty());

  // Registers: one value per address; a failed write ends the walk.
  auto reg = [](uint16_t a, Bytes b) { return RegisterEntry{a, [b]() -> Result<Bytes> { return b; }}; };
  int writes = 0;
  // Logs the run before failing, so the failed second write still shows up in the list.
  auto wr = [&](uint16_t s, const Bytes& b) -> Result<> {
    out.push_back(fmt::format("{}:{}", s, Hex(b)));
    if (++writes == 2) return Fail("link down");
    return {};
  };
  // Unlike with coils, a second entry for a register is dropped and the first kept: 5 is written
  // as 00 01, not 09 09. Register 6 joins that run, 9 starts the one that fails, and 20 is not
  // tried.
  auto r = writeRegisterRuns({reg(5, {0, 1}), reg(5, {9, 9}), reg(6, {0, 2}), reg(9, {0, 3}), reg(20, {0, 4})}, wr);
  EXPECT_EQ(r.error().What(), "link down");
  EXPECT_EQ(out, (V{"5:00 01 00 02", "9:00 03"}));
}
