/*
 * Checks the facts that service::GetInfo reports, against a service started on a scratch SQLite
 * database. The fixture sets the zone and creates the directory before it starts the service, and
 * afterwards stops the service before it removes the directory. Tests change the published
 * configuration first and then call GetInfo, which must show the new values. A last test needs no
 * service and asks for the disk usage of a missing path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/config.h"
#include "service/info.h"
#include "service/store.h"

using namespace corvane;

namespace {

struct InfoFixture : ::testing::Test {
  // The process ID keeps runs that go on at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("info-test-" + std::to_string(::getpid()));
  void SetUp() override {
    SetLocalZone("Asia/Shanghai");
    std::filesystem::create_directories(dir);
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataBaseName = "info";
    o.DataDir = dir.string();
    ASSERT_TRUE(service::Start(o));
  }
  void TearDown() override {
    service::Stop();
    std::filesystem::remove_all(dir);
  }
  static void WithNotify(const std::string& channels) {
    // Works on a copy of the current configuration and publishes it whole, so the settings not
    // named here keep their values.
    config::Config c = *config::Get();
    c.Notify.Channels = channels;
    c.SN = "SN-7";
    c.GatewayID = "gw-7";
    config::Publish(c);
  }
};

TEST_F(InfoFixture, HasEveryKeyWithTheRecordsValues) {
  WithNotify("sms,mail");
  auto m = service::GetInfo();
  for (const char* k : {"webShell", "os", "arch", "version", "releaseTime", "startTime", "currentTime", "projectID",
                        "gatewayID", "sn", "type", "name", "softVersion", "firmVersion", "cpuCounts", "memTotal",
                        "diskTotal", "diskUsage", "pointsCount", "notifyChannels", "mapKey"})
    EXPECT_TRUE(m.contains(k)) << k;
  // With the loop above, the exact size also catches a key that was added unannounced.
  EXPECT_EQ(m.size(), 21u);
  EXPECT_EQ(m["version"], m["softVersion"]);
  EXPECT_EQ(m["version"].AsString(), "5.3.6");
  EXPECT_EQ(m["releaseTime"].AsString(), "2025-03-18 09:01");
  EXPECT_EQ(m["os"].AsString(), "linux");
  EXPECT_EQ(m["sn"].AsString(), "SN-7");
  EXPECT_EQ(m["gatewayID"].AsString(), "gw-7");
  EXPECT_EQ(m["pointsCount"].AsInt(), 0);
  EXPECT_GT(m["diskTotal"].AsUint(), 0u);
  EXPECT_GE(m["diskUsage"].AsDouble(), 0.0);
  EXPECT_LE(m["diskUsage"].AsDouble(), 100.0);
  ASSERT_TRUE(m["notifyChannels"].IsList());
  EXPECT_EQ(m["notifyChannels"].AsList(), (ValueList{Value("sms"), Value("mail")}));
}

TEST_F(InfoFixture, NotifyChannelsSplitUntrimmedOrNull) {
  WithNotify("sms, mail");
  // The split is at the comma alone: the space stays part of " mail".
  EXPECT_EQ(service::GetInfo()["notifyChannels"].AsList(), (ValueList{Value("sms"), Value(" mail")}));
  WithNotify("");
  EXPECT_TRUE(service::GetInfo()["notifyChannels"].IsNull());
}

TEST_F(InfoFixture, StartTimeStaysCurrentTimeMoves) {
  auto a = service::GetInfo();
  // Gives the clock time to advance, since the comparison below is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = service::GetInfo();
  EXPECT_EQ(a["startTime"], b["startTime"]);
  EXPECT_LT(a["currentTime"].AsTime(), b["currentTime"].AsTime());
}

TEST(DiskUsage, MissingPathFails) { EXPECT_FALSE(service::DiskUsageOf("/nonexistent/really")); }

}  // namespace
