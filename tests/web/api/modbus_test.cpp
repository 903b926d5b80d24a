// The data API against a Modbus TCP slave (pymodbus): values read by a channel made over the
// API, writes that change the slave's registers (read back with mbpoll) with their audit
// records, and writes the router or the collector refuses, which leave none.
#include <filesystem>
#include <regex>

#include "api_fixture.h"
#include "driver/modbus/collector.h"
#include "support/process.h"

namespace corvane::web::apitest {
namespace {

using corvane::testing::ChildProcess;

// Tests a channel against a Modbus slave running as a child process on a port the slave reports
// itself. Values travel from the slave through the channel into the cache, where WaitCached and
// findLast see them; writes go the other way through setValue. Holding asks the slave directly
// with mbpoll, so a write is confirmed without relying on the program's own cache. Counts of
// operate_records show which writes were audited.
const std::string kServer = std::string(CORVANE_SOURCE_DIR) + "/tests/driver/modbus/mb_server.py";

bool HavePeers() {
  return std::filesystem::exists("/usr/lib/python3/dist-packages/pymodbus") && std::filesystem::exists("/usr/bin/mbpoll");
}

// Holding register `ref` (zero-based) of unit 1, as mbpoll reads it.
std::optional<int> Holding(int port, int ref) {
  ChildProcess p;
  // "-0" makes the reference zero-based, "-1" polls once and "-t 4" selects 16-bit holding
  // registers.
  if (!p.Start({"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-p", std::to_string(port), "-0", "-1", "-q", "-t", "4",
                "-r", std::to_string(ref), "-c", "1", "127.0.0.1"})) {
    return std::nullopt;
  }
  // Matches a line such as "[0]: 4321"; group 2 is the value, with an optional minus sign.
  std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
  while (auto l = p.ReadLine(10s)) {
    std::smatch m;
    if (std::regex_search(*l, m, line)) return std::stoi(m[2]);
  }
  // Reached when the output ends or stalls without a value. An empty optional equals no number, so
  // the caller's EXPECT_EQ fails.
  return std::nullopt;
}

class Modbus : public ApiTest {
 protected:
  void SetUp() override {
    if (!HavePeers()) GTEST_SKIP() << "python3-pymodbus or mbpoll is not installed";
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Port 0 leaves the choice of a free port to the system, so the real number has to be taken
    // from the READY line.
    ASSERT_TRUE(slave_.Start({"/usr/bin/python3", kServer, "tcp", "127.0.0.1", "0", "--units", "1"}));
    auto ready = slave_.WaitFor("READY", 20s);
    ASSERT_TRUE(ready) << "the Modbus slave did not start";
    // Drops the separator in front of the port number.
    port_ = std::stoi(ready->substr(1));
  }
  ChildProcess slave_;
  int port_ = 0;
};

TEST_P(Modbus, ValuesAndWritesReachTheSlave) {
  Json options = {{"modbus",
                   {{"ip", "127.0.0.1"}, {"port", port_}, {"linkMode", "net"}, {"readTimeout", 300},
                    {"readTimeoutTimes", 3}, {"deviceIdleTimeout", 1}, {"frameInterval", 1}}}};
  std::string ch = CreateChannel({{"name", "slave"}, {"protocol", "Modbus TCP"}, {"options", options}});
  auto point = [&](const std::string& id, const std::string& addr, const std::string& mode) {
    CreatePoint({{"dataChannelID", ch}, {"deviceID", "mb-dev"}, {"pointID", id}, {"name", id}, {"type", "int"},
                 {"valueType", "int16"}, {"addr", addr}, {"devAddr", "1"}, {"updateInterval", 100}, {"accessMode", mode}});
  };
  // 40001 is holding register 0, the one Holding(port_, 0) reads. 30006 and 30007 are input
  // registers, which Modbus has no function to write; the second is declared "rw" on purpose.
  point("h0", "40001", "rw");
  point("ir", "30006", "r");
  point("ir_rw", "30007", "rw");
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/enabled", admin_, "id=" + ch).status, 200);
  ASSERT_TRUE(WaitCached("mb-dev", "h0", [](const iot::PointData& d) { return d.Value == Value(int64_t{100}); }))
      << "the preset value of holding register 0 was not read";
  EXPECT_EQ(Call("GET", "/api/v1/data/findLast?deviceID=mb-dev&pointID=ir", user_).json()["data"]["value"], 1005);

  auto r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", "mb-dev"}, {"pointID", "h0"}, {"value", "4321"}});
  ASSERT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  // Read without waiting, so the write must have reached the slave by the time setValue answers.
  EXPECT_EQ(Holding(port_, 0), 4321);
  // The cache has to show the new value as well, within the wait that WaitCached allows.
  EXPECT_TRUE(WaitCached("mb-dev", "h0", [](const iot::PointData& d) { return d.Value == Value(int64_t{4321}); }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `operate_records` WHERE `point_id` = 'h0' AND `user_id` = 'id-op'"), 1);

  // The router refuses a read-only point; the collector refuses a write to an input register.
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", "mb-dev"}, {"pointID", "ir"}, {"value", "1"}});
  EXPECT_EQ(r.json(), J(R"({"code":"device_10","msg":"point is read only: ir","success":false})"));
  // "ir_rw" passes the access mode check that stopped "ir", so this refusal comes from further
  // down. The code is the same, and the message is only required not to be empty.
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", "mb-dev"}, {"pointID", "ir_rw"}, {"value", "1"}});
  EXPECT_EQ(r.json()["code"], "device_10") << r.body;
  EXPECT_FALSE(r.json().value("msg", "").empty());
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", "mb-dev"}, {"pointID", "h0"}, {"value", "70000"}});
  EXPECT_EQ(r.json()["code"], "device_10") << "a value outside int16 is refused: " << r.body;
  // The register still holds 4321 and the count stays at 1, so the refused writes left no trace in
  // either place.
  EXPECT_EQ(Holding(port_, 0), 4321);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `operate_records`"), 1);

  // A batch write changes the slave and leaves no record.
  r = JsonCall("POST", "/api/v1/data/batchSetValue", user_, {{"mb-dev", {{"h0", "7"}}}});
  // The body maps device to point to value: {"mb-dev":{"h0":"7"}}.
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  EXPECT_EQ(Holding(port_, 0), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `operate_records`"), 1);
}

CORVANE_API_SQLITE(Modbus);

}  // namespace
}  // namespace corvane::web::apitest
