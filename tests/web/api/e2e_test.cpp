// The real program over HTTP: log in, create a simulated channel and its points, enable it, read
// values with findLast, write with setValue and find the audit record, export the channel
// workbook and import it again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "db/db.h"
#include "support/program.h"

namespace {

using corvane::testing::Child;
using corvane::testing::Http;
using corvane::testing::Program;
using corvane::testing::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(RealProgram, ChannelPointsValuesWritesAuditAndWorkbookRoundTrip) {
  Program program(CORVANE_BINARY, "OriginalUsername = \"admin\"\nOriginalPassword = \"e2e-Admin-pw\"\n");
  ASSERT_TRUE(program.Start()) << program.Output();
  Http& http = program.http();
  const TempDir& dir = program.dir();
  Child& corvane = program.child();

  auto login = program.Login("admin", "e2e-Admin-pw");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string user_id = login.json()["data"]["userInfo"]["id"];

  // A Modbus TCP channel run on the simulator (its row has a sheet in the channel workbook).
  Json modbus = {{"modbus", {{"ip", "127.0.0.1"}, {"port", 1502}, {"ip2", "127.0.0.1"}, {"port2", 1503}, {"linkMode", "net"}}}};
  auto ch = http.Json_("POST", "/api/v1/datachannel",
                       {{"name", "e2e-sim"}, {"protocol", "Modbus TCP"}, {"simulate", true}, {"options", modbus}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  std::string id = ch.json()["data"]["id"];
  for (auto [point, gen] : {std::pair{"ramp", "RAMP(100,0,1000,1)"}, std::pair{"sp", ""}}) {
    auto p = http.Json_("POST", "/api/v1/device_point",
                        {{"dataChannelID", id}, {"deviceID", "e2e-dev"}, {"pointID", point}, {"name", point},
                         {"type", "int"}, {"accessMode", "rw"}, {"generator", gen}});
    ASSERT_EQ(p.json()["success"], true) << p.body;
  }
  ASSERT_EQ(http.Send("POST", "/api/v1/datachannel/enabled", "id=" + id, "application/x-www-form-urlencoded").status, 200);
  ASSERT_TRUE(corvane::testing::EventuallyTrue(
      [&] { return http.Send("GET", "/api/v1/data/findLast?deviceID=e2e-dev&pointID=ramp").json().value("success", false); },
      10s));

  auto w = http.Json_("POST", "/api/v1/data/setValue", {{"deviceID", "e2e-dev"}, {"pointID", "sp"}, {"value", "42"}});
  ASSERT_EQ(w.json(), Json::parse(R"({"data":null,"success":true})")) << w.body;
  EXPECT_TRUE(corvane::testing::EventuallyTrue(
      [&] {
        auto v = http.Send("GET", "/api/v1/data/findLast?deviceID=e2e-dev&pointID=sp").json();
        return v.value("success", false) && v["data"]["value"] == 42;
      },
      10s));
  // The audit record, in the program's configuration database.
  {
    auto store = corvane::db::Database::OpenSQLite((dir.path() / "db" / "iot-quillmark.db").string());
    ASSERT_TRUE(store) << store.error().What();
    auto rows = (*store)->Query("SELECT `user_id`, `value` FROM `operate_records` WHERE `device_id` = ? AND `point_id` = ?",
                                {std::string("e2e-dev"), std::string("sp")});
    ASSERT_TRUE(rows) << rows.error().What();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Text("user_id"), user_id);
    EXPECT_EQ((*rows)[0].Text("value"), "42");
    (*store)->Close();
  }

  // Export the channel workbook, remove the channel, import it again.
  auto book = http.Send("GET", "/api/v1/datachannel/export");
  ASSERT_EQ(book.status, 200);
  ASSERT_TRUE(book.body.starts_with("PK")) << book.body.substr(0, 200);
  ASSERT_EQ(http.Send("DELETE", "/api/v1/datachannel/" + id).status, 200);
  auto imported = http.Upload("/api/v1/datachannel/import", book.body);
  EXPECT_EQ(imported.json()["success"], true) << imported.body;
  auto list = http.Send("GET", "/api/v1/datachannel").json()["data"];
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["name"], "e2e-sim");

  corvane.Signal(SIGINT);
  EXPECT_EQ(corvane.Wait(20s).code, 0) << corvane.err();
}

}  // namespace
