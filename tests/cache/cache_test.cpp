// The realtime cache in its three modes behind one table of cases: memory, one Redis server and a
// Redis cluster (the last two against the peers of CORVANE_REDIS_ADDR / CORVANE_REDIS_CLUSTER).
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "cache/redis_peer.h"
#include "log/log.h"

namespace cache = corvane::cache;
namespace redis = corvane::cache::redis;
namespace iot = corvane::iot;
using corvane::Time;
using corvane::Value;
using corvane::testing::Env;
using corvane::testing::PrivateRedis;
using corvane::testing::RawRedis;
using corvane::testing::UniqueName;

namespace {

enum class Mode { Memory, Redis, Cluster };

std::string ModeName(const ::testing::TestParamInfo<Mode>& i) {
  switch (i.param) {
    case Mode::Memory: return "Memory";
    case Mode::Redis: return "Redis";
    case Mode::Cluster: return "Cluster";
  }
  return "?";
}

iot::PointData Pd(std::string dev, std::string pt, Value v, uint16_t q = 0) {
  iot::PointData d;
  d.DeviceID = std::move(dev);
  d.PointID = std::move(pt);
  d.Value = std::move(v);
  d.Quality = q;
  d.Timestamp = Time::FromUnixMilli(1705363200123);
  return d;
}

std::set<std::string> PointIDs(const std::vector<cache::PointDataPtr>& list) {
  std::set<std::string> out;
  for (const auto& p : list) out.insert(p->PointID);
  return out;
}

// Sets the process-wide mode for the free functions: a shared client for the Redis modes, none for
// memory.
class CacheModeTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    corvane::SetLocalZone("Asia/Shanghai");
    if (GetParam() == Mode::Memory) {
      redis::SetCurrent(nullptr);
    } else {
      auto addr = Env(GetParam() == Mode::Redis ? "CORVANE_REDIS_ADDR" : "CORVANE_REDIS_CLUSTER");
      if (!addr) GTEST_SKIP() << "Redis peer not configured (CORVANE_REDIS_ADDR / CORVANE_REDIS_CLUSTER)";
      addr_ = *addr;
      redis::Options o;
      o.addr = *addr;
      o.read_timeout = 3;
      o.write_timeout = 3;
      ASSERT_TRUE(redis::Init(o)) << "PING " << *addr;
      ASSERT_EQ(redis::Current()->IsCluster(), GetParam() == Mode::Cluster);
    }
    dev_ = UniqueName("dev");
  }
  void TearDown() override { redis::SetCurrent(nullptr); }

  // A plain connection to the node serving the device's hash.
  std::unique_ptr<RawRedis> RawFor(const std::string& device) {
    std::string node = addr_;
    if (GetParam() == Mode::Cluster)
      node = corvane::testing::MasterOf(redis::SplitAddrs(addr_), redis::KeySlot(cache::DataKey(device)));
    return std::make_unique<RawRedis>(node);
  }

  std::string addr_;
  std::string dev_;
};

TEST_P(CacheModeTest, PointNeverSavedIsAnError) {
  auto r = cache::GetPointData(dev_, "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), GetParam() == Mode::Memory ? "point not found" : "unable to GET PointData: redis: nil");
  auto all = cache::GetPointDatas(dev_);
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_TRUE(all->empty());
}

// Keys are the pair (device, point): device "x.b" point "c" and device "x" point "b.c" are apart,
// and a device ID that is a prefix of another sees none of its points.
TEST_P(CacheModeTest, DevicesAndPointsArePairs) {
  const std::string d1 = dev_ + "d1", dot = dev_ + "x";
  cache::SavePointDatas({Pd(d1, "p1", 1.5), Pd(d1, "p2", int64_t{7}), Pd(dot + ".b", "c", "left"),
                         Pd(dot, "b.c", "right")});
  auto all = cache::GetPointDatas(d1);
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(PointIDs(*all), (std::set<std::string>{"p1", "p2"}));
  auto prefix = cache::GetPointDatas(dev_ + "d");
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(prefix->empty());

  auto left = cache::GetPointData(dot + ".b", "c");
  auto right = cache::GetPointData(dot, "b.c");
  ASSERT_TRUE(left && right);
  EXPECT_EQ((*left)->Value, Value("left"));
  EXPECT_EQ((*right)->Value, Value("right"));
  auto only = cache::GetPointDatas(dot);
  ASSERT_TRUE(only);
  EXPECT_EQ(PointIDs(*only), std::set<std::string>{"b.c"});
}

TEST_P(CacheModeTest, LaterSaveReplacesEarlier) {
  cache::SavePointDatas({Pd(dev_, "p1", int64_t{1})});
  cache::SavePointDatas({Pd(dev_, "p1", int64_t{2}), Pd(dev_, "p2", int64_t{3}), Pd(dev_, "p2", int64_t{4})});
  auto p1 = cache::GetPointData(dev_, "p1");
  auto p2 = cache::GetPointData(dev_, "p2");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ((*p1)->Value.ToInt64(), 2);
  EXPECT_EQ((*p2)->Value.ToInt64(), 4);
  auto all = cache::GetPointDatas(dev_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// Hundreds of points of two devices, in runs that switch between them, saved twice: each point
// keeps its own latest record while a device's table grows, none lost or taken for another.
TEST_P(CacheModeTest, ManyPointsEachKeepTheirLatest) {
  const std::string a = dev_ + "a", b = dev_ + "b";
  constexpr int kPoints = 600;
  for (int round = 0; round < 2; ++round) {
    std::vector<iot::PointData> list;
    for (int i = 0; i < kPoints; ++i)
      list.push_back(Pd(i / 50 % 2 ? b : a, "p" + std::to_string(i), int64_t{1000 * round + i}));
    cache::SavePointDatas(list);
  }
  for (const auto& dev : {a, b}) {
    auto all = cache::GetPointDatas(dev);
    ASSERT_TRUE(all) << all.error().What();
    EXPECT_EQ(all->size(), static_cast<size_t>(kPoints / 2)) << dev;
  }
  for (int i = 0; i < kPoints; ++i) {
    auto p = cache::GetPointData(i / 50 % 2 ? b : a, "p" + std::to_string(i));
    ASSERT_TRUE(p) << i;
    EXPECT_EQ((*p)->Value.ToInt64(), 1000 + i) << i;
    EXPECT_EQ((*p)->PointID, "p" + std::to_string(i));
  }
}

// The direct save of memory mode stores the records' values, devices mixed in one list; in Redis
// mode it leaves them to the batched save.
TEST_P(CacheModeTest, SaveInMemoryOnlyInMemoryMode) {
  std::vector<cache::PointDataPtr> list;
  for (const auto& d : {Pd(dev_ + "m1", "a", int64_t{1}), Pd(dev_ + "m2", "a", int64_t{2}), Pd(dev_ + "m1", "b", int64_t{3}),
                        Pd(dev_ + "m1", "a", int64_t{4})})
    list.push_back(std::make_shared<const iot::PointData>(d));
  const bool taken = cache::SaveInMemory(list);
  EXPECT_EQ(taken, GetParam() == Mode::Memory);
  if (!taken) return;
  auto m1 = cache::GetPointDatas(dev_ + "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(PointIDs(*m1), (std::set<std::string>{"a", "b"}));
  auto a = cache::GetPointData(dev_ + "m1", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Encode(), list[3]->Encode());  // the later record of the point
  auto m2 = cache::GetPointData(dev_ + "m2", "a");
  ASSERT_TRUE(m2);
  EXPECT_EQ((*m2)->Value.ToInt64(), 2);
}

// A record read back is the reader's own: later saves of the point do not change it.
TEST_P(CacheModeTest, ReadRecordsKeepTheirValue) {
  cache::SavePointDatas({Pd(dev_, "p1", "first")});
  auto before = cache::GetPointData(dev_, "p1");
  ASSERT_TRUE(before);
  cache::SavePointDatas({Pd(dev_, "p1", "second")});
  auto after = cache::GetPointData(dev_, "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ((*before)->Value.AsString(), "first");
  EXPECT_EQ((*after)->Value.AsString(), "second");
}

// What is read back encodes exactly as what was saved, for every kind of value.
TEST_P(CacheModeTest, RecordsReadBackAsSaved) {
  std::vector<iot::PointData> saved = {
      Pd(dev_, "dbl", 21.75, 0),
      Pd(dev_, "int", int64_t{-42}, 0x8031),
      Pd(dev_, "text", "温度 \"quoted\"", 0),
      Pd(dev_, "flag", true),
      Pd(dev_, "arr", Value(corvane::ValueList{Value(int64_t{1}), Value(2.5), Value("x")})),
      Pd(dev_, "nil", Value()),
      Pd(dev_, "map", Value(corvane::ValueMap{{"a", Value(int64_t{1})}, {"b", Value(corvane::ValueMap{{"c", Value("d")}})}})),
  };
  saved[0].Timestamp = Time::Local(2024, 1, 16, 8, 30, 15, 123456789);
  saved[1].NotSave = true;
  cache::SavePointDatas(saved);
  for (const auto& want : saved) {
    auto got = cache::GetPointData(dev_, want.PointID);
    ASSERT_TRUE(got) << want.PointID << ": " << got.error().What();
    EXPECT_EQ((*got)->Encode(), want.Encode()) << want.PointID;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CacheModeTest, ::testing::Values(Mode::Memory, Mode::Redis, Mode::Cluster), ModeName);

// ---- Redis layout and failures (single node and cluster) ----

class RedisModeTest : public CacheModeTest {};

std::vector<std::string> RedisCli(const std::string& addr, const std::string& args) {
  auto colon = addr.rfind(':');
  std::string cmd = fmt::format("redis-cli -c -h {} -p {} {}", addr.substr(0, colon), addr.substr(colon + 1), args);
  std::vector<std::string> lines;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  ::pclose(f);
  return lines;
}

TEST_P(RedisModeTest, OneHashPerDeviceWithTheRecordJsonAndNoExpiry) {
  const std::string dev = dev_ + "D1";
  std::vector<iot::PointData> batch = {Pd(dev, "p1", 1.5), Pd(dev, "p2", "on"), Pd(dev, "p3", false)};
  batch[2].NotSave = true;
  cache::SavePointDatas(batch);

  std::string node = redis::SplitAddrs(addr_).front();
  auto lines = RedisCli(node, "HGETALL corvane:data:" + dev);
  ASSERT_EQ(lines.size(), 6u) << "redis-cli HGETALL";
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) fields[lines[i]] = lines[i + 1];
  EXPECT_EQ(fields["p1"],
            R"({"deviceID":")" + dev + R"(","pointID":"p1","value":1.5,"quality":0,"timestamp":"2024-01-16T08:00:00.123+08:00"})");
  for (const auto& v : batch) EXPECT_EQ(fields[v.PointID], v.Encode());
  EXPECT_NE(fields["p3"].find(R"("notSave":true)"), std::string::npos);
  EXPECT_EQ(fields["p1"].find("notSave"), std::string::npos);
  EXPECT_EQ(RedisCli(node, "TTL corvane:data:" + dev), std::vector<std::string>{"-1"});
}

TEST_P(RedisModeTest, StoredValuesThatDoNotDecode) {
  cache::SavePointDatas({Pd(dev_, "good", 1.0)});
  auto raw = RawFor(dev_);
  ASSERT_TRUE(raw->Ok());
  raw->Cmd({"HSET", cache::DataKey(dev_), "bad", "{not json"});
  raw->Cmd({"HSET", cache::DataKey(dev_), "empty", ""});
  raw->Cmd({"HSET", cache::DataKey(dev_), "badtime", R"({"deviceID":"x","pointID":"y","value":1,"timestamp":true})"});
  for (const char* pt : {"bad", "empty", "badtime"}) {
    auto r = cache::GetPointData(dev_, pt);
    ASSERT_FALSE(r) << pt;
    EXPECT_TRUE(r.error().What().starts_with("failed to decode json to PointData: ")) << r.error().What();
  }
  EXPECT_NE(cache::GetPointData(dev_, "badtime").error().What().find("invalid timestamp: true"), std::string::npos);
  auto all = cache::GetPointDatas(dev_);
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ(PointIDs(*all), std::set<std::string>{"good"});
}

// A batch whose pipeline fails is logged once; reads of that key fail with the wrapped error.
TEST_P(RedisModeTest, FailedBatchLogsOnce) {
  auto raw = RawFor(dev_);
  ASSERT_TRUE(raw->Ok());
  raw->Cmd({"SET", cache::DataKey(dev_), "not a hash"});
  std::mutex mu;
  std::vector<std::string> lines;
  corvane::log::Std().SetOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  cache::SavePointDatas({Pd(dev_, "p1", 1.0), Pd(dev_, "p2", 2.0), Pd(dev_, "p3", 3.0)});
  corvane::log::Std().SetOutput(nullptr);
  int n = 0;
  for (const auto& l : lines)
    if (l.find("execute redis hset error") != std::string::npos) {
      ++n;
      EXPECT_NE(l.find("WRONGTYPE"), std::string::npos) << l;
      EXPECT_NE(l.find("cache"), std::string::npos) << l;
    }
  EXPECT_EQ(n, 1);
  auto all = cache::GetPointDatas(dev_);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().What().starts_with("unable to GET PointData: WRONGTYPE")) << all.error().What();
}

// Only changed values are saved, so a Redis that comes back empty is written again as a whole:
// a point whose value stays the same reappears (after a restart, after saves that failed while
// it was down, after a flush under a live link).
TEST(RedisRefill, SteadyPointsReturnWhenRedisComesBackEmpty) {
  PrivateRedis server(16393);
  ASSERT_TRUE(server.Start());
  redis::Options o;
  o.addr = server.Addr();
  o.read_timeout = 1;
  o.write_timeout = 1;
  o.dial_timeout = std::chrono::milliseconds(500);
  redis::SetCurrent(redis::NewClient(o));
  struct Restore {
    ~Restore() { redis::SetCurrent(nullptr); }
  } restore;
  corvane::log::Std().SetOutput([](std::string_view) {});  // the failed saves log errors
  struct Quiet {
    ~Quiet() { corvane::log::Std().SetOutput(nullptr); }
  } quiet;
  const std::string dev = UniqueName("refill");
  auto steady = [&]() -> std::string {
    auto p = cache::GetPointData(dev, "steady");
    return p ? (*p)->Value.ToText() : p.error().What();
  };
  cache::SavePointDatas({Pd(dev, "steady", int64_t{7}), Pd(dev, "moving", int64_t{1})});
  ASSERT_EQ(steady(), "7");

  server.Kill();  // restarted without persistence, no save in between
  ASSERT_TRUE(server.Start());
  cache::SavePointDatas({Pd(dev, "moving", int64_t{2})});
  EXPECT_EQ(steady(), "7");

  server.Kill();
  cache::SavePointDatas({Pd(dev, "moving", int64_t{3})});  // fails: Redis is down
  ASSERT_TRUE(server.Start());
  cache::SavePointDatas({Pd(UniqueName("other"), "p", int64_t{1})});
  EXPECT_EQ(steady(), "7");
  auto moving = cache::GetPointData(dev, "moving");
  ASSERT_TRUE(moving) << moving.error().What();
  EXPECT_EQ((*moving)->Value.ToText(), "3") << "the value of the failed save is the one written";

  RawRedis raw(server.Addr());
  ASSERT_EQ(raw.Cmd({"FLUSHALL"}).str, "OK");
  cache::SavePointDatas({Pd(dev, "moving", int64_t{4})});
  EXPECT_EQ(steady(), "7");
  EXPECT_EQ(raw.Cmd({"HLEN", cache::DataKey(dev)}).integer, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, RedisModeTest, ::testing::Values(Mode::Redis, Mode::Cluster), ModeName);

}  // namespace
