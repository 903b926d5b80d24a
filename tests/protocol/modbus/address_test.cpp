// Point and device addresses: one table of the syntax, one of the failures.
#include <gtest/gtest.h>

#include "protocol/modbus/address.h"

using namespace corvane;
using namespace corvane::protocol::modbus;

namespace {

// Builds the point under test. The id is fixed at p1 because the error for an empty address quotes
// it, and the default mode "rw" makes a row expect the read function code unless it passes "w".
PointSpec Spec(std::string addr, std::string type, std::string vt, bool array = false, std::string mode = "rw") {
  PointSpec p;
  p.PointID = "p1";
  p.Addr = std::move(addr);
  p.Type = std::move(type);
  p.ValueType = std::move(vt);
  p.IsArray = array;
  p.AccessMode = std::move(mode);
  return p;
}

}  // namespace

// Each row runs one address through parseAddress and compares the filled point field by field. The
// address number counts from 1 and the parsed one from 0, so 40001 gives 0 and 465536 gives 65535,
// the highest register.
TEST(ModbusAddress, Syntax) {
  struct Case {
    PointSpec spec;
    // The leading digit picks the function: 0 gives 1, 1 gives 2, 3 gives 4 and 4 gives 3. Mode
    // "w" turns 1 into 5 and 3 into 6, while the read-only areas 1 and 3 keep their read code.
    int fc;
    uint16_t addr;
    // For register areas reg_len counts registers, but for coils it counts coils: 00001[16] gives
    // 16, where the bit array 40001.0[16] fits one register. An array value of 0 means the point
    // is no array.
    int bit, reg_len, array;
    const char* str_order;
    const char* byte_order;
  };
  // Sizes round up to whole registers: three int8 take 2, seventeen bits from bit 0 take 2, and
  // ten ascii characters take 5 where ten wchar take 10. With the H prefix the digits after the
  // area digit are hexadecimal: H4000A is number 10, hence address 9, and H40010 is number 16,
  // hence 15. The suffixes XZ and ZX both come out as "XZ". A bcd point without a size is accepted
  // with length 0.
  const Case cases[] = {
      {Spec("40001", "int", "int16"), 3, 0, 0, 1, 0, "", ""},
      {Spec("40001", "int", "int16", false, "w"), 6, 0, 0, 1, 0, "", ""},
      {Spec("40001 CDAB", "float", "float32"), 3, 0, 0, 2, 0, "", "CDAB"},
      {Spec("40001Z", "int", "int32"), 3, 0, 0, 2, 0, "", "Z"},
      {Spec("40001ZX", "int", "int32"), 3, 0, 0, 2, 0, "", "XZ"},
      {Spec("40001XZ", "int", "int32"), 3, 0, 0, 2, 0, "", "XZ"},
      {Spec("40001X", "int", "int16"), 3, 0, 0, 1, 0, "", "X"},
      {Spec("40001 ", "int", "int16"), 3, 0, 0, 1, 0, "", ""},
      {Spec("H4000A", "int", "int16"), 3, 9, 0, 1, 0, "", ""},
      {Spec("H40010", "int", "int16"), 3, 15, 0, 1, 0, "", ""},
      {Spec("40003.12", "bool", "int16"), 3, 2, 12, 1, 0, "", ""},
      {Spec("40010.10H", "string", "ascii"), 3, 9, 0, 5, 0, "H", ""},
      {Spec("40010.10H", "string", "wchar"), 3, 9, 0, 10, 0, "H", ""},
      {Spec("40010.10L", "string", "wstring"), 3, 9, 0, 12, 0, "L", ""},
      {Spec("40001.6", "int", "bcd"), 3, 0, 0, 3, 0, "", ""},
      {Spec("40001", "int", "bcd"), 3, 0, 0, 0, 0, "", ""},
      {Spec("40001[10]", "int", "int32", true), 3, 0, 0, 20, 10, "", ""},
      {Spec("40001[10]", "int", "int8", true), 3, 0, 0, 5, 10, "", ""},
      {Spec("40001[3]", "int", "int8", true), 3, 0, 0, 2, 3, "", ""},
      {Spec("40001[4] CDAB", "float", "float32", true), 3, 0, 0, 8, 4, "", "CDAB"},
      {Spec("00001[16]", "bool", "bool", true), 1, 0, 0, 16, 16, "", ""},
      {Spec("40001.0[16]", "bool", "bool", true), 3, 0, 0, 1, 16, "", ""},
      {Spec("40001.0[17]", "bool", "bool", true), 3, 0, 0, 2, 17, "", ""},
      {Spec("465536", "int", "int16"), 3, 65535, 0, 1, 0, "", ""},
      {Spec("00005", "bool", "bool"), 1, 4, 0, 1, 0, "", ""},
      {Spec("00005", "bool", "bool", false, "w"), 5, 4, 0, 1, 0, "", ""},
      {Spec("10002", "bool", "bool", false, "w"), 2, 1, 0, 1, 0, "", ""},
      {Spec("30001", "float", "float64", false, "w"), 4, 0, 0, 4, 0, "", ""},
      {Spec("40001 BA", "int", "int16"), 3, 0, 0, 1, 0, "", "BA"},
      {Spec("40001 HGFEDCBA", "double", "float64"), 3, 0, 0, 4, 0, "", "HGFEDCBA"},
      {Spec("40001.4 DCBA", "int", "bcd"), 3, 0, 0, 2, 0, "", "DCBA"},
      {Spec("40001[4] BA", "int", "int8", true), 3, 0, 0, 2, 4, "", "BA"},  // one-byte elements: no order applies
  };
  for (const auto& c : cases) {
    // parseAddress takes the spec by reference and may rewrite its value type, so each row hands
    // over a copy and the messages below still print the row's own values.
    PointSpec spec = c.spec;
    ModbusPoint mp;
    auto r = parseAddress(spec, mp);
    ASSERT_TRUE(r) << c.spec.Addr << ": " << r.error().What();
    EXPECT_EQ(mp.FC, c.fc) << c.spec.Addr;
    EXPECT_EQ(mp.Addr, c.addr) << c.spec.Addr;
    EXPECT_EQ(mp.BitOffset, c.bit) << c.spec.Addr;
    // The value type joins the message because rows share an address: 40010.10H appears as ascii
    // with 5 registers and as wchar with 10.
    EXPECT_EQ(mp.RegLen, c.reg_len) << c.spec.Addr << " " << c.spec.ValueType;
    EXPECT_EQ(mp.ArraySize, c.array) << c.spec.Addr;
    EXPECT_EQ(mp.StrOrder, c.str_order) << c.spec.Addr;
    EXPECT_EQ(mp.ByteOrder, c.byte_order) << c.spec.Addr;
  }
  // Register bits force the value type.
  PointSpec bit = Spec("40003.12", "bool", "int16");
  ModbusPoint mp;
  ASSERT_TRUE(parseAddress(bit, mp));
  EXPECT_EQ(bit.ValueType, "bool");
}

// Every rejected address must give its exact text, which in all rows but the empty one ends with
// the address as it was written.
TEST(ModbusAddress, Failures) {
  struct Case {
    PointSpec spec;
    const char* error;
  };
  // The number must lie between 1 and 65536, so 40000 and 465537 fail on either side, and a
  // register bit ends at 15. A byte order must have one letter per byte of a single element:
  // 40001[2] CDAB is refused for int16 although the two elements together fill four bytes.
  const Case cases[] = {
      {Spec("", "int", "int16"), "address is empty, pointID=p1"},
      {Spec("40000", "int", "int16"), "invalid address: 40000"},
      {Spec("465537", "int", "int16"), "invalid address: 465537"},
      {Spec("50001", "int", "int16"), "invalid address: 50001"},
      {Spec("4", "int", "int16"), "invalid address: 4"},
      {Spec("4000x", "int", "int16"), "invalid address: 4000x"},
      {Spec("40001.5", "int", "int16"), "invalid address: 40001.5"},
      {Spec("40003", "bool", "int16"), "invalid address: bit index is required: 40003"},
      {Spec("40003.x", "bool", "int16"), "invalid address: 40003.x"},
      {Spec("40003.16", "bool", "int16"), "invalid address: 40003.16"},
      {Spec("40010.10", "string", "ascii"), "invalid address: string order is required: 40010.10"},
      {Spec("40010H", "string", "ascii"), "invalid address: string size is required: 40010H"},
      {Spec("40010.xH", "string", "ascii"), "invalid address: 40010.xH"},
      {Spec("40001", "int", "int32", true), "invalid address: array size is required: 40001"},
      {Spec("40001[x]", "int", "int32", true), "invalid address: array size is required: 40001[x]"},
      {Spec("40001[0]", "int", "int32", true), "invalid address: array size is invalid: 40001[0]"},
      {Spec("40001[1[2]", "int", "int32", true), "invalid address: array size is invalid: 40001[1[2]"},
      {Spec("40001 CDAB", "int", "int16"), "invalid address: byte order 'CDAB' does not fit value type 'int16': 40001 CDAB"},
      {Spec("40001 BA", "float", "float32"), "invalid address: byte order 'BA' does not fit value type 'float32': 40001 BA"},
      {Spec("40001 ABCD", "double", "float64"), "invalid address: byte order 'ABCD' does not fit value type 'float64': 40001 ABCD"},
      {Spec("40001[2] CDAB", "int", "int16", true), "invalid address: byte order 'CDAB' does not fit value type 'int16': 40001[2] CDAB"},
      {Spec("40001.4[2]", "int", "bcd", true), "invalid address: bcd arrays are not supported: 40001.4[2]"},
  };
  for (const auto& c : cases) {
    PointSpec spec = c.spec;
    ModbusPoint mp;
    auto r = parseAddress(spec, mp);
    ASSERT_FALSE(r) << c.spec.Addr;
    EXPECT_EQ(r.error().What(), c.error);
  }
}

// The last argument says whether the device sits behind a LoRa node. If it does, the text before
// the colon is the node id and the rest the slave number; if not, the whole text must be the
// number.
TEST(ModbusAddress, DeviceAddress) {
  auto a = parseDeviceAddress("12", "dev1", false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SlaverAddr, 12);
  EXPECT_EQ(a->NodeID, "");
  a = parseDeviceAddress("0A1B:3", "dev1", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NodeID, "0A1B");
  EXPECT_EQ(a->SlaverAddr, 3);
  a = parseDeviceAddress("300", "dev1", false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SlaverAddr, 300);  // the collector sends the low 8 bits

  struct Case { const char* addr; bool lora; const char* error; };
  // The same text can fail in two ways: ":3" lacks a node id with LoRa, but without it is simply
  // not a number. "0A:" has its node and fails only when the empty rest is converted. Digits too
  // many for an integer report "value out of range" instead of "invalid syntax".
  const Case cases[] = {
      {"", false, "device address is empty: deviceID=dev1"},
      {"3", true, "lora node id is required in device address: dev1"},
      {":3", true, "lora node id is required in device address: dev1"},
      {"x", false, "invalid device address: strconv.Atoi: parsing \"x\": invalid syntax, deviceID=dev1"},
      {":3", false, "invalid device address: strconv.Atoi: parsing \":3\": invalid syntax, deviceID=dev1"},
      {"0A:", true, "invalid device address: strconv.Atoi: parsing \"\": invalid syntax, deviceID=dev1"},
      {"99999999999999999999", false,
       "invalid device address: strconv.Atoi: parsing \"99999999999999999999\": value out of range, deviceID=dev1"},
  };
  for (const auto& c : cases) {
    auto r = parseDeviceAddress(c.addr, "dev1", c.lora);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().What(), c.error);
  }
}
