// Frames of the MC collector (grouping, limits per frame family) and the due rule.
#include <gtest/gtest.h>

#include "driver/melsec/collector.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::driver::melsec;

namespace {

struct Points {
  std::vector<std::unique_ptr<MeasurePoint>> owned;
  Table table;
  void Add(std::string addr, std::string vt = "int16", int64_t interval = 1000, uint8_t station = 0,
           std::string type = "int") {
    models::DevicePoint row;
    row.DeviceID = "d";
    row.PointID = addr + std::to_string(owned.size());
    row.Type = type;
    row.ValueType = vt;
    row.Addr = addr;
    row.UpdateInterval = interval;
    auto p = std::make_unique<MeasurePoint>(row);
    p->DevicePoint.Type = type;
    auto a = parsePointAddress({addr, type, vt}, "");
    ASSERT_TRUE(a) << addr;
    a->StationNum = station;
    table.Add(*p, *a);
    owned.push_back(std::move(p));
  }
  std::vector<std::tuple<int64_t, std::string, uint32_t, uint32_t, int64_t, size_t>> Frames(Limits l = {}) {
    plc::SlaverMap slavers;
    std::vector<std::tuple<int64_t, std::string, uint32_t, uint32_t, int64_t, size_t>> out;
    for (const auto& f : genFrames(table, l, IsBitDevice, 3, slavers))
      out.emplace_back(f.Station, f.area, f.Start, f.End, f.Interval, f.points.size());
    std::sort(out.begin(), out.end());
    return out;
  }
};

using F = std::tuple<int64_t, std::string, uint32_t, uint32_t, int64_t, size_t>;

}  // namespace

TEST(MelsecFrames, LimitsAndGroups) {
  {
    Points p;  // 600 + 1 - 100 = 501 words: over 480, two frames
    p.Add("D100", "int32");
    p.Add("D600");
    EXPECT_EQ(p.Frames(), (std::vector<F>{{0, "D", 100, 101, 1000, 1}, {0, "D", 600, 600, 1000, 1}}));
  }
  {
    Points p;
    p.Add("D100", "int32");
    p.Add("D500");
    EXPECT_EQ(p.Frames(), (std::vector<F>{{0, "D", 100, 500, 1000, 2}}));
    // The same points on 1E frames (128 words) are two frames.
    EXPECT_EQ(p.Frames({128, 256}).size(), 2u);
  }
  {
    Points p;  // one length, then two: one frame serving both
    p.Add("D100");
    p.Add("D100", "int32");
    EXPECT_EQ(p.Frames(), (std::vector<F>{{0, "D", 100, 101, 1000, 2}}));
  }
  {
    Points p;  // intervals, stations and device codes split frames; interval 0 becomes 1000
    p.Add("D0", "int16", 1000);
    p.Add("D1", "int16", 500);
    p.Add("D2", "int16", 0);
    p.Add("D3", "int16", 1000, 2);
    p.Add("W3");
    p.Add("M3", "", 1000, 0, "bool");
    p.Add("M3000", "", 1000, 0, "bool");
    EXPECT_EQ(p.Frames(), (std::vector<F>{{0, "D", 0, 2, 1000, 2},
                                          {0, "D", 1, 1, 500, 1},
                                          {0, "M", 3, 3000, 1000, 2},
                                          {0, "W", 3, 3, 1000, 1},
                                          {2, "D", 3, 3, 1000, 1}}));
    EXPECT_EQ(p.owned[2]->DevicePoint.UpdateInterval, 1000);
    // Bits: 3584 points on 3E, 256 on 1E and 1C.
    EXPECT_EQ(p.Frames({128, 256}).size(), 6u);
  }
  {
    Points p;  // 1C: 32 words; a point longer than the limit gets a frame of its own
    p.Add("D0");
    p.Add("D31");
    p.Add("D32");
    p.Add("D100[40]", "int16");
    EXPECT_EQ(p.Frames({32, 256}),
              (std::vector<F>{{0, "D", 0, 31, 1000, 2}, {0, "D", 32, 32, 1000, 1}, {0, "D", 100, 139, 1000, 1}}));
  }
}

TEST(MelsecFrames, DueRule) {
  const auto now = plc::SteadyClock::now();
  Frame f;
  f.Interval = -1;  // due once, then never
  EXPECT_TRUE(f.isOK(now));
  EXPECT_EQ(f.Interval, 0);
  EXPECT_FALSE(f.isOK(now));
  f.Interval = 0;
  EXPECT_FALSE(f.isOK(now + std::chrono::hours(1)));
  f.Interval = 1000;  // never read: due; then after its interval
  EXPECT_TRUE(f.isOK(now));
  f.Time = now;
  EXPECT_FALSE(f.isOK(now + std::chrono::milliseconds(999)));
  EXPECT_TRUE(f.isOK(now + std::chrono::milliseconds(1000)));
}

TEST(MelsecFrames, DeviceAddresses) {
  EXPECT_EQ(*parseDeviceAddress(""), (std::pair<uint8_t, uint16_t>{0, 0x03FF}));
  EXPECT_EQ(*parseDeviceAddress(" 12 "), (std::pair<uint8_t, uint16_t>{12, 0x03FF}));
  EXPECT_EQ(*parseDeviceAddress("3E0:1F"), (std::pair<uint8_t, uint16_t>{0x1F, 0x03E0}));
  EXPECT_EQ(*parseDeviceAddress("257"), (std::pair<uint8_t, uint16_t>{1, 0x03FF}));  // low 8 bits
  for (const char* bad : {"x", "1:2:3", "G:1", "-1"})
    EXPECT_EQ(parseDeviceAddress(bad).error().What(), std::string("invalid device addr: ") + bad);
}
