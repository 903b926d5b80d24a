// FATEK frames: points grouped by station, area and interval, packed in register order up to the
// span of their area (64 words, 32 double words, 255 discretes).
#include <gtest/gtest.h>

#include <deque>

#include "driver/fatek/collector.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::fatek;

namespace {

// The address doubles as the point ID. The defaults describe an int16 on station 1 read every 1000
// ms.
struct Def {
  std::string addr, type = "int", vt = "int16";
  uint8_t station = 1;
  int64_t interval = 1000;
};

struct Planned {
  // A deque keeps references to its elements valid while it grows at the end. The table refers to
  // these points, and genFrames writes an interval back through it.
  std::deque<MeasurePoint> points;
  Table table;
  plc::SlaverMap slavers;
  std::vector<Frame> frames;
};

// Takes the definitions through the real parser and table to genFrames, which also fills slavers.
std::unique_ptr<Planned> Plan(const std::vector<Def>& defs) {
  auto p = std::make_unique<Planned>();
  for (const auto& d : defs) {
    models::DevicePoint row;
    row.DeviceID = "dev";
    row.PointID = d.addr;
    row.Type = d.type;
    row.ValueType = d.vt;
    row.Addr = d.addr;
    row.UpdateInterval = d.interval;
    Record rec;
    rec.StationNum = d.station;
    PointSpec spec{.PointID = d.addr, .Addr = d.addr, .Type = d.type, .ValueType = row.ValueType};
    // Must run before the row is stored: it may rewrite row.ValueType, and the point is built from
    // the row afterwards.
    EXPECT_TRUE(parseAddress(spec, rec)) << d.addr;
    MeasurePoint& mp = p->points.emplace_back(row);
    p->table.Add(mp, rec);
  }
  FatekChannel option;
  option.ReadTimeoutTimes = 3;
  p->frames = genFrames(p->table, option, p->slavers);
  // Sorting gives the expected lists a fixed order. Interval comes before Start, so a frame with a
  // longer interval follows one that starts at a higher register.
  std::ranges::sort(p->frames, {}, [](const Frame& f) { return std::tuple(f.Station, f.area, f.Interval, f.Start); });
  return p;
}

// Reduces each frame to station, area, first register, last register and number of points. The end
// is inclusive: an int32 at D00105 ends at 106.
std::vector<std::tuple<int64_t, std::string, uint32_t, uint32_t, size_t>> Shapes(const Planned& p) {
  std::vector<std::tuple<int64_t, std::string, uint32_t, uint32_t, size_t>> out;
  for (const auto& f : p.frames) out.emplace_back(f.Station, f.area, f.Start, f.End, f.points.size());
  return out;
}

}  // namespace

TEST(FatekFrames, NeighboursShareAFrameWithinTheSpan) {
  auto p = Plan({{"D00100"}, {"D00101"}, {.addr = "D00105", .vt = "int32"}});
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "D", 100, 106, 3}}));
  p = Plan({{"D00100"}, {"D00170"}});  // 170 + 1 - 100 = 71 registers: beyond 64
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "D", 100, 100, 1}, {1, "D", 170, 170, 1}}));
  p = Plan({{"D00100"}, {"D00163"}});  // exactly 64
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "D", 100, 163, 2}}));
  p = Plan({{.addr = "DD00000", .vt = "int32"}, {.addr = "DD00030", .vt = "int32"}, {.addr = "DD00032", .vt = "int32"}});
  // DD00030 ends at 31, a span of 32 register numbers. DD00032 would stretch it to 34 and so opens
  // a frame of its own.
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "DD", 0, 31, 2}, {1, "DD", 32, 33, 1}}));
  // A 32-bit register at an odd number is read from a frame of its own parity.
  p = Plan({{.addr = "DD00020", .vt = "int32"}, {.addr = "DD00021", .vt = "int32"}, {.addr = "DD00023", .vt = "int32"},
            {.addr = "D00021"}, {.addr = "D00020"}});
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "D", 20, 21, 2}, {1, "DD", 20, 21, 1}, {1, "DD", 21, 24, 2}}));
  // Discretes: a count travels as two hex digits, so at most 255 per request.
  p = Plan({{.addr = "M0000", .type = "bool", .vt = "bool"}, {.addr = "M0254", .type = "bool", .vt = "bool"},
            {.addr = "M0255", .type = "bool", .vt = "bool"}});
  // M0000 to M0254 are exactly 255 points; M0255 would be the 256th.
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "M", 0, 254, 2}, {1, "M", 255, 255, 1}}));
}

// D00104 with interval 0 joins the 1000 ms frame of D00100, while D00101 lies between them but
// stays out because of its 5000 ms.
TEST(FatekFrames, StationsAreasAndIntervalsNeverShare) {
  auto p = Plan({{.addr = "D00100", .interval = 1000}, {.addr = "D00101", .interval = 5000},
                 {.addr = "D00102", .station = 2}, {"R00103"}, {.addr = "D00104", .interval = 0}});
  EXPECT_EQ(Shapes(*p), (decltype(Shapes(*p)){{1, "D", 100, 104, 2}, {1, "D", 101, 101, 1}, {1, "R", 103, 103, 1},
                                              {2, "D", 102, 102, 1}}));
  // An interval of 0 or less is 1000 ms, written into the point.
  EXPECT_EQ(p->points[4].DevicePoint.UpdateInterval, 1000);
  // One entry per station, however many frames it has. Each takes its tolerated time-outs from the
  // channel and starts with State false.
  ASSERT_EQ(p->slavers.size(), 2u);
  EXPECT_EQ(p->slavers.at(2)->readTimeoutTimes, 3);
  EXPECT_FALSE(p->slavers.at(2)->State);
}

// "D00" is an area the parser can return, as for "D001000", yet it has no kind of its own here.
TEST(FatekFrames, AreaKinds) {
  EXPECT_EQ(KindOf("X"), AreaKind::Bits);
  EXPECT_EQ(KindOf("WC"), AreaKind::Words);
  EXPECT_EQ(KindOf("F"), AreaKind::Words);
  EXPECT_EQ(KindOf("DRC"), AreaKind::DWords);
  EXPECT_EQ(KindOf("D00"), AreaKind::Other);
  EXPECT_EQ(KindOf("x"), AreaKind::Other);  // codes are case-sensitive
}
