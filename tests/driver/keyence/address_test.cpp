// Keyence device names onto MC device codes.
#include <gtest/gtest.h>

#include "driver/keyence/address.h"

using namespace corvane;
using namespace corvane::driver;

// Runs device names through parsePointAddress and compares the device code and number that come
// out, then the word count of a wider type, the choice between bit and word reads, and the exact
// error texts. A name's prefix selects the code and also how its digits are read.
TEST(KeyenceAddress, DeviceNames) {
  struct Case {
    std::string addr, type, code;
    uint32_t number;
  };
  // Relay names end in two decimal digits for the bit, and the digits before them count groups of
  // 16: R1015 is 10 * 16 + 15 = 175, CR2001 is 20 * 16 + 1 = 321. W and B numbers are hexadecimal,
  // so W1F is 31.
  const Case cases[] = {
      {"R1015", "bool", "X", 175}, {"MR100", "bool", "M", 16},  {"CR2001", "bool", "SM", 321},
      {"LR015", "bool", "L", 15},  {"DM100", "int", "D", 100},  {"EM100", "int", "D", 100},
      {"FM10", "int", "R", 10},    {"ZF1000", "int", "ZR", 1000}, {"CM5", "int", "SD", 5},
      {"W1F", "int", "W", 31},     {"B10", "bool", "B", 16},    {"TN5", "int", "TN", 5},
      {"TS10", "bool", "TS", 10},  {"CS10", "bool", "CS", 10},  {"DM100.3", "bool", "D", 100},
  };
  for (const auto& c : cases) {
    auto a = keyence::parsePointAddress({c.addr, c.type, "int16"});
    ASSERT_TRUE(a) << c.addr << ": " << a.error().What();
    EXPECT_EQ(a->RegType, c.code) << c.addr;
    EXPECT_EQ(a->Addr, c.number) << c.addr;
  }
  // An int32 fills two 16-bit words.
  EXPECT_EQ(keyence::parsePointAddress({"DM100", "int", "int32"})->RegLen, 2);
  // TS is read with word reads, CS with bit reads.
  EXPECT_FALSE(keyence::IsBitDevice("TS"));
  EXPECT_TRUE(keyence::IsBitDevice("CS"));
  EXPECT_TRUE(keyence::IsBitDevice("SM"));

  struct Refusal {
    std::string addr, type, error;
  };
  const Refusal refused[] = {
      {"R10", "bool", "invalid address format of word+bit point: R10"},
      {"R1020", "bool", "invalid address: R1020"},  // relay bits are 00 to 15
      {"QQ1", "int", "invalid address: QQ1"},
      {"DM1x", "int", "invalid address: DM1x"},
      {"DM100.x", "bool", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"DM100[0]", "int", "invalid address: array size is invalid: DM100[0]"},
  };
  for (const auto& r : refused) {
    auto a = keyence::parsePointAddress({r.addr, r.type, "int16"});
    ASSERT_FALSE(a) << r.addr;
    EXPECT_EQ(a.error().What(), r.error);
  }
}
