// Point addresses of both editions: the meter address, the data identifier in base 16 looked up in
// the edition's table (items outside it refused), and the tables' sizes, scales and kinds.
#include <gtest/gtest.h>

#include "driver/dlt645_07/collector.h"
#include "driver/dlt645_97/collector.h"

using namespace corvane;
using namespace corvane::driver;

namespace {

// Gives a float point in which the cases vary just the item address, the meter address and the
// virtual flag.
models::DevicePoint Point(std::string addr, std::string dev_addr = "112233445566", bool is_virtual = false) {
  models::DevicePoint p;
  p.DeviceID = "m";
  p.PointID = "p";
  p.Type = "float";
  p.Addr = std::move(addr);
  p.DevAddr = std::move(dev_addr);
  p.Virtual = is_virtual;
  return p;
}

}  // namespace

// Both editions go through the same parsePoint, and the table passed in decides which items exist.
// An accepted point that is not read comes back with size 0, which tells it apart from item
// 00000000, whose size is 4.
TEST(Dlt645Items, PointAddresses) {
  struct Case {
    const dlt645_07::ItemTable* items;
    std::string addr, dev_addr;
    bool is_virtual;
    std::string error;  // empty: accepted
    uint32_t id;
    int size;
  };
  const auto* t07 = &dlt645_07::Items();
  const auto* t97 = &dlt645_97::Items();
  // The address is parsed as a signed 64-bit number in base 16 and cut to 32 bits: 100000000 is
  // 2^32, which leaves 0, while 10000000000000000 is 2^64 and out of range. There is no cut to 16
  // bits for the 1997 table, so 1B611 does not turn into B611. Errors quote the address as it was
  // written, and an "0x" prefix is refused.
  const Case cases[] = {
      {t07, "00010000", "112233445566", false, "", 0x00010000, 4},
      {t07, "10000", "112233445566", false, "", 0x00010000, 4},  // leading zeros may go
      {t07, "1d000101", "AAAAAAAAAAAA", false, "", 0x1D000101, 6},
      {t07, "+02010100", "112233445566", false, "", 0x02010100, 2},
      {t07, "100000000", "112233445566", false, "", 0x00000000, 4},  // the low 32 bits
      {t07, "04000401", "112233445566", false, "data item not supported: 04000401", 0, 0},
      {t07, "-1", "112233445566", false, "data item not supported: -1", 0, 0},
      {t07, "0x10000", "112233445566", false, "strconv.ParseInt: parsing \"0x10000\": invalid syntax", 0, 0},
      {t07, "10000000000000000", "112233445566", false,
       "strconv.ParseInt: parsing \"10000000000000000\": value out of range", 0, 0},
      {t07, "00010000", "11223344556", false, "invalid meter address: 11223344556", 0, 0},
      {t07, "00010000", "11223344556Z", false, "invalid meter address: 11223344556Z", 0, 0},
      {t07, "", "112233445566", false, "", 0, 0},          // no address: not read
      {t07, "00010000", "", true, "", 0, 0},               // virtual: not read
      {t97, "B611", "112233445566", false, "", 0xB611, 2},
      {t97, "9010", "112233445566", false, "", 0x9010, 4},
      {t97, "1B611", "112233445566", false, "data item not supported: 1B611", 0, 0},
      {t97, "00010000", "112233445566", false, "data item not supported: 00010000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " @ " + c.dev_addr);
    auto r = dlt645_07::parsePoint(*c.items, Point(c.addr, c.dev_addr, c.is_virtual));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
      // A refused point has no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->Addr, c.id);
    EXPECT_EQ(r->ByteSize, c.size);
  }
}

TEST(Dlt645Items, Tables) {
  const auto& t07 = dlt645_07::Items();
  const auto& t97 = dlt645_97::Items();
  // The sizes are pinned, so adding or removing an item means changing the count here too.
  EXPECT_EQ(t07.size(), 41u);
  EXPECT_EQ(t97.size(), 22u);
  struct Case {
    const dlt645_07::ItemTable* items;
    uint32_t id;
    int size;
    double factor;
    bool is_time, is_signed;
  };
  // Each BCD byte carries two digits, so size and factor together set the range: two bytes at 0.1
  // hold 2304 for 230.4 and reach 999.9 when unsigned. Time items have factor 0 because no scaling
  // applies to them.
  const Case cases[] = {
      {&t07, 0x00000000, 4, 0.01, false, true},    {&t07, 0x00010400, 4, 0.01, false, false},
      {&t07, 0x02010300, 2, 0.1, false, false},    {&t07, 0x02020100, 3, 0.001, false, true},
      {&t07, 0x02030000, 3, 0.0001, false, true},  {&t07, 0x02050300, 3, 0.0001, false, false},
      {&t07, 0x02060000, 2, 0.001, false, true},   {&t07, 0x02800002, 2, 0.01, false, false},
      {&t07, 0x1D000001, 3, 1, false, false},      {&t07, 0x1E000101, 6, 0, true, false},
      {&t07, 0x00900201, 4, 0.01, false, false},   {&t97, 0x9120, 4, 0.01, false, false},
      {&t97, 0xB613, 2, 1, false, false},          {&t97, 0xB623, 2, 0.01, false, false},
      {&t97, 0xB633, 3, 0.0001, false, true},      {&t97, 0xB643, 2, 0.01, false, true},
      {&t97, 0xB653, 2, 0.001, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto it = c.items->find(c.id);
    // Stops the test on a missing item, because the lines below dereference the iterator.
    ASSERT_NE(it, c.items->end());
    EXPECT_EQ(it->second.ByteSize, c.size);
    EXPECT_DOUBLE_EQ(it->second.Factor, c.factor);
    EXPECT_EQ(it->second.IsTime, c.is_time);
    EXPECT_EQ(it->second.Signed, c.is_signed);
  }
}
