// Host Link frames: points grouped by unit, area and interval, packed in word order up to 121
// words in every area.
#include <gtest/gtest.h>

#include <deque>

#include "driver/hostlink/collector.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::hostlink;

namespace {

struct Def {
  std::string addr, type = "int", vt = "int16";
  uint8_t unit = 1;
  int64_t interval = 1000;
};

struct Planned {
  std::deque<MeasurePoint> points;
  Table table;
  plc::SlaverMap slavers;
  std::vector<Frame> frames;
};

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
    HostLinkPoint rec;
    rec.StationNum = d.unit;
    PointSpec spec{.PointID = d.addr, .Addr = d.addr, .Type = d.type, .ValueType = row.ValueType};
    EXPECT_TRUE(hostlink::parseAddress(spec, rec)) << d.addr;
    MeasurePoint& mp = p->points.emplace_back(row);
    p->table.Add(mp, rec);
  }
  HostLinkChannel option;
  option.ReadTimeoutTimes = 3;
  p->frames = genFrames(p->table, option, p->slavers);
  std::ranges::sort(p->frames, {}, [](const Frame& f) { return std::tuple(f.Station, f.area, f.Interval, f.Start); });
  return p;
}

using Shape = std::tuple<int64_t, std::string, uint32_t, uint32_t, size_t>;
std::vector<Shape> Shapes(const Planned& p) {
  std::vector<Shape> out;
  for (const auto& f : p.frames) out.emplace_back(f.Station, f.area, f.Start, f.End, f.points.size());
  return out;
}

}  // namespace

TEST(HostLinkFrames, AtMost121WordsInEveryArea) {
  struct Case {
    std::vector<Def> defs;
    std::vector<Shape> want;
  };
  const Case cases[] = {
      // DM0 and DM120 share a frame of 121 words; DM121 opens another.
      {{{"DM0"}, {"DM120"}}, {{1, "D", 0, 120, 2}}},
      {{{"DM0"}, {"DM121"}}, {{1, "D", 0, 0, 1}, {1, "D", 121, 121, 1}}},
      // A float32 at DM119 ends at DM120 and fits; at DM120 it would end at DM121.
      {{{"DM0"}, {"DM119", "float", "float32"}}, {{1, "D", 0, 120, 2}}},
      {{{"DM0"}, {"DM120", "float", "float32"}}, {{1, "D", 0, 0, 1}, {1, "D", 120, 121, 1}}},
      // The same limit in the other areas; CIO and HR words never share a frame.
      {{{"CIO0"}, {"CIO120"}, {"HR0"}, {"H120"}}, {{1, "H", 0, 120, 2}, {1, "R", 0, 120, 2}}},
      // Units and intervals apart; unsorted points are sorted by word.
      {{{"DM5", "int", "int16", 0}, {"DM5", "int", "int16", 1}}, {{0, "D", 5, 5, 1}, {1, "D", 5, 5, 1}}},
      {{{"DM9"}, {"DM3"}, {"DM6", "int", "int16", 1, 500}}, {{1, "D", 6, 6, 1}, {1, "D", 3, 9, 2}}},
      // A bit spans its word; a string of 10 characters in pairs spans 10 words.
      {{{"DM10.3", "bool", "bit"}, {"DM20.10D", "string", "ascii"}}, {{1, "D", 10, 29, 2}}},
  };
  for (const auto& c : cases) {
    auto p = Plan(c.defs);
    EXPECT_EQ(Shapes(*p), c.want) << c.defs.front().addr << " .. " << c.defs.back().addr;
  }
  // One station record per unit.
  auto p = Plan({{"DM0", "int", "int16", 2}, {"DM1", "int", "int16", 2}, {"DM0", "int", "int16", 3}});
  EXPECT_EQ(p->slavers.size(), 2u);
  EXPECT_EQ(p->slavers.at(2)->readTimeoutTimes, 3);
}
