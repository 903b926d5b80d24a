// Frame grouping: limits of 120 registers and 2000 bits, groups by slave, function code and
// interval, points that are never polled, the due rule and the slave state.
#include <gtest/gtest.h>

#include "driver/modbus/frames.h"
#include "helpers.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::modbus;
using namespace corvane::driver::modbus::testing;

namespace {

// Frames refer to table entries by pointer, and the entries point on to the points, so all of it
// lives together in one heap object that stays in place while a test reads the frames.
struct Built {
  std::vector<std::unique_ptr<TestPoint>> points;
  Table table;
  plc::SlaverMap slavers;
  std::vector<Frame> frames;
};

// The points as the collector loads them (points whose device address failed get no record).
std::unique_ptr<Built> Group(const std::vector<PointDef>& defs, plc::SlaverDefaults d = {}) {
  auto b = std::make_unique<Built>();
  for (const auto& def : defs) {
    // Every definition gets a slot in points, even when its address fails, so points[i] matches
    // defs[i]. Only those with a record go into the table and can reach a frame.
    b->points.push_back(MakePoint(def));
    if (auto* r = b->points.back()->Rec()) b->table.Add(*b->points.back(), *r);
  }
  // genFrames returns the frames and also fills slavers, which is why the map is passed in and
  // kept beside them.
  b->frames = genFrames(b->table, d, b->slavers);
  return b;
}

// "fc start-end interval [ids]" per frame.
std::vector<std::string> Shape(const Built& b) {
  // For example "s1 fc3 0-119 1000ms [a,b]" is slave 1, function code 3, registers 0 to 119 with
  // both ends included, read every 1000 ms for points a and b.
  std::vector<std::string> out;
  for (const auto& f : b.frames) {
    std::string ids;
    // The separator is chosen while ids still holds the list so far, so the first id gets none.
    for (auto* e : f.points) ids += (ids.empty() ? "" : ",") + e->point->DevicePoint.PointID;
    out.push_back(fmt::format("s{} fc{} {}-{} {}ms [{}]", f.Station, f.area, f.Start, f.End, f.Interval, ids));
  }
  return out;
}

using V = std::vector<std::string>;

}  // namespace

// Addresses count from one and frames from zero, so 40001 is register 0. A frame spans End - Start
// + 1: 40120 gives 119 - 0 + 1 = 120 and fits, 40121 gives 121 and splits. A float32 at 40120
// covers registers 119 and 120, so it would also need 121. The text of 300 takes 150 registers, 1
// to 150, and is kept whole in spite of the limit.
TEST(ModbusFrames, GroupingEdges) {
  struct Case {
    const char* name;
    std::vector<PointDef> points;
    V want;
  } cases[] = {
      {"registers 0 and 119 share a frame of 120",
       {{.id = "a", .addr = "40001"}, {.id = "b", .addr = "40120"}},
       {"s1 fc3 0-119 1000ms [a,b]"}},
      {"register 120 opens a second frame",
       {{.id = "a", .addr = "40001"}, {.id = "b", .addr = "40121"}},
       {"s1 fc3 0-0 1000ms [a]", "s1 fc3 120-120 1000ms [b]"}},
      {"a two-register value that would end at 120 opens a frame",
       {{.id = "a", .addr = "40001"}, {.id = "b", .type = "float", .vt = "float32", .addr = "40120"}},
       {"s1 fc3 0-0 1000ms [a]", "s1 fc3 119-120 1000ms [b]"}},
      {"coils 0 and 1999 share a frame of 2000",
       {{.id = "a", .type = "bool", .vt = "bool", .addr = "00001"}, {.id = "b", .type = "bool", .vt = "bool", .addr = "02000"}},
       {"s1 fc1 0-1999 1000ms [a,b]"}},
      {"coil 2000 does not",
       {{.id = "a", .type = "bool", .vt = "bool", .addr = "00001"}, {.id = "b", .type = "bool", .vt = "bool", .addr = "02001"}},
       {"s1 fc1 0-0 1000ms [a]", "s1 fc1 2000-2000 1000ms [b]"}},
      {"intervals 1000 and 5000 are read apart",
       {{.id = "a", .addr = "40001"}, {.id = "b", .addr = "40002", .interval = 5000}},
       {"s1 fc3 0-0 1000ms [a]", "s1 fc3 1-1 5000ms [b]"}},
      {"gaps between points are read; points come out sorted",
       {{.id = "c", .addr = "40051"}, {.id = "a", .addr = "40001"}, {.id = "b", .type = "float", .vt = "float32", .addr = "40011"}},
       {"s1 fc3 0-50 1000ms [a,b,c]"}},
      {"slaves and areas are grouped apart",
       {{.id = "a", .addr = "40001"}, {.id = "b", .addr = "40001", .dev_addr = "2"}, {.id = "c", .addr = "30001"},
        {.id = "d", .type = "bool", .vt = "bool", .addr = "10001"}},
       {"s1 fc2 0-0 1000ms [d]", "s1 fc3 0-0 1000ms [a]", "s1 fc4 0-0 1000ms [c]", "s2 fc3 0-0 1000ms [b]"}},
      {"never polled: interval -1, write-only, virtual, bad address, slave 0",
       {{.id = "a", .addr = "40001", .interval = -1}, {.id = "b", .addr = "40002", .access = "w"},
        {.id = "c", .addr = "a+b", .is_virtual = true}, {.id = "d", .addr = "50001"}, {.id = "e", .addr = "40003", .dev_addr = "0"}},
       {}},
      {"a text longer than a frame gets a frame of its own",
       {{.id = "a", .addr = "40001"}, {.id = "s", .type = "string", .vt = "ascii", .addr = "40002.300H"},
        {.id = "b", .addr = "40200"}},
       {"s1 fc3 0-0 1000ms [a]", "s1 fc3 1-150 1000ms [s]", "s1 fc3 199-199 1000ms [b]"}},
  };
  for (const auto& c : cases) {
    auto b = Group(c.points);
    // The whole list is compared, so an extra frame, a missing one or another order fails too. An
    // empty want means that nothing is polled.
    EXPECT_EQ(Shape(*b), c.want) << c.name;
  }
}

// Points a and b share slave 300 and c is alone on slave 7, so three points give two slave records
// but only one frame.
TEST(ModbusFrames, IntervalZeroBecomes1000AndSlaversAreMade) {
  auto b = Group({{.id = "a", .addr = "40001", .dev_addr = "300", .interval = 0},
                  {.id = "b", .addr = "40002", .dev_addr = "300", .interval = -1},
                  {.id = "c", .addr = "40003", .dev_addr = "7", .interval = -1}},
                 {.idleTimeout = 0, .readTimeoutTimes = 3});
  // The 1000 is stored in the point itself, not just in its frame.
  EXPECT_EQ(b->points[0]->DevicePoint.UpdateInterval, 1000);
  EXPECT_EQ(Shape(*b), (V{"s300 fc3 0-0 1000ms [a]"}));
  // Slave 7 has only an unpolled point but still gets its record; options below 1 give 20.
  ASSERT_EQ(b->slavers.size(), 2u);
  // The size is asserted first, and at() throws if slave 300 is absent. The map is keyed by number
  // while devAddr keeps the text.
  const auto& s = *b->slavers.at(300);
  EXPECT_EQ(s.devAddr, "300");
  EXPECT_EQ(s.idleTimeout, 20);
  EXPECT_EQ(s.readTimeoutTimes, 3);
  // A new record starts offline, since nothing has been read from the slave yet.
  EXPECT_FALSE(s.State);
  EXPECT_TRUE(b->slavers.contains(7));
}

// isOK and StateChanged take the current time as an argument, so the test moves time by adding to
// t0 and never sleeps.
TEST(ModbusFrames, DueRuleAndSlaveState) {
  auto t0 = plc::SteadyClock::now();
  Frame f;
  f.Interval = -1;
  EXPECT_TRUE(f.isOK(t0));   // once
  EXPECT_FALSE(f.isOK(t0));  // then never
  // isOK changes the frame: the first call turns -1 into 0, and 0 then means not due again. This
  // differs from a point's interval of 0, which grouping turns into 1000.
  EXPECT_EQ(f.Interval, 0);
  f.Interval = 1000;
  EXPECT_TRUE(f.isOK(t0));  // never read
  // The time of the last read is set by hand here. Counted from it, 999 ms is too early and
  // exactly 1000 ms is due.
  f.Time = t0;
  EXPECT_FALSE(f.isOK(t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(f.isOK(t0 + std::chrono::milliseconds(1000)));

  plc::Slaver s;
  EXPECT_TRUE(s.StateChanged(false, t0));  // the first call reports a change even to offline
  EXPECT_FALSE(s.StateChanged(false, t0));
  EXPECT_TRUE(s.StateChanged(true, t0));
  EXPECT_TRUE(s.State);
}
