// MEWTOCOL frames: points grouped by station, area and interval, packed up to 100 contacts in a
// contact area and 24 words in a data area; contact arrays span their size.
#include <gtest/gtest.h>

#include <deque>

#include "driver/mewtocol/collector.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::mewtocol;

namespace {

struct Def {
  std::string addr, type = "int", vt = "int16";
  uint8_t station = 1;
  bool array = false;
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
    row.IsArray = d.array;
    row.UpdateInterval = 1000;
    MewtocolPoint rec;
    rec.StationNum = d.station;
    PointSpec spec{.PointID = d.addr, .Addr = d.addr, .Type = d.type, .ValueType = row.ValueType,
                   .IsArray = d.array};
    EXPECT_TRUE(mewtocol::parseAddress(spec, rec)) << d.addr;
    MeasurePoint& mp = p->points.emplace_back(row);
    p->table.Add(mp, rec);
  }
  MewtocolChannel option;
  option.ReadTimeoutTimes = 3;
  p->frames = genFrames(p->table, option, p->slavers);
  std::ranges::sort(p->frames, {}, [](const Frame& f) { return std::tuple(f.Station, f.area, f.Start); });
  return p;
}

using Shape = std::tuple<int64_t, std::string, uint32_t, uint32_t, size_t>;
std::vector<Shape> Shapes(const Planned& p) {
  std::vector<Shape> out;
  for (const auto& f : p.frames) out.emplace_back(f.Station, f.area, f.Start, f.End, f.points.size());
  return out;
}

}  // namespace

TEST(MewtocolFrames, LimitsOfEachKindOfArea) {
  struct Case {
    std::vector<Def> defs;
    std::vector<Shape> want;
  };
  const Case cases[] = {
      // 100 contacts: X0 and X63 (contact 99) share a frame, X64 (contact 100) opens another.
      {{{"X0", "bool", "bool"}, {"X63", "bool", "bool"}}, {{1, "X", 0, 99, 2}}},
      {{{"X0", "bool", "bool"}, {"X64", "bool", "bool"}}, {{1, "X", 0, 0, 1}, {1, "X", 100, 100, 1}}},
      // A contact array spans its size: 16 contacts from Y0 end at Y0F.
      {{{"Y0[16]", "bool", "bool", 1, true}, {"Y10", "bool", "bool"}}, {{1, "Y", 0, 16, 2}}},
      {{{"Y0[16]", "bool", "bool", 1, true}, {"Y5A[16]", "bool", "bool", 1, true}}, {{1, "Y", 0, 15, 1}, {1, "Y", 90, 105, 1}}},
      // 24 words: DT0 and DT23 share, DT24 opens another; a float64 at DT20 ends at DT23.
      {{{"DT0"}, {"DT23"}}, {{1, "DT", 0, 23, 2}}},
      {{{"DT0"}, {"DT24"}}, {{1, "DT", 0, 0, 1}, {1, "DT", 24, 24, 1}}},
      {{{"DT0"}, {"DT20", "double", "float64"}}, {{1, "DT", 0, 23, 2}}},
      {{{"DT0"}, {"DT21", "double", "float64"}}, {{1, "DT", 0, 0, 1}, {1, "DT", 21, 24, 1}}},
      // Areas and stations apart; LD and L are different areas.
      {{{"LD5"}, {"L5", "bool", "bool"}, {"DT5", "int", "int16", 2}},
       {{1, "L", 5, 5, 1}, {1, "LD", 5, 5, 1}, {2, "DT", 5, 5, 1}}},
  };
  for (const auto& c : cases) {
    auto p = Plan(c.defs);
    EXPECT_EQ(Shapes(*p), c.want) << c.defs.front().addr << " .. " << c.defs.back().addr;
  }
}
