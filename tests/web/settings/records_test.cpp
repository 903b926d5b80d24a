// The audit records and the branding routes over an SQLite configuration store: paging with
// placeholder users, the record query and its time range, deleting, the workbook export read
// back with openpyxl and its 2000-record limit, and the branding record.
#include <cstdlib>

#include "models/product.h"
#include "service/operate_records_store.h"
#include "service/users_store.h"
#include "settings_fixture.h"

namespace corvane::web::settingstest {
namespace {

// True when the import ends with exit code 0. It asks the same interpreter that the export test
// runs later, so the answer holds for that one.
bool HaveOpenpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0; }

class Records : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function. Without this check the user
    // would be stored into a fixture that is not ready.
    if (HasFatalFailure()) return;
    models::User u;
    // Insert refers to this ID. The other one it uses, "u-gone", is never stored, which makes it a
    // user who no longer exists.
    u.ID = "u-writer";
    u.Username = "writer";
    u.Name = "Wang Wei";
    u.Role = "operator";
    ASSERT_TRUE(service::UserStore{}.Update(u));
  }
  // `n` records of device "d1", one second apart, the newest at t0; every third one by a user
  // who no longer exists, one without a user.
  void Insert(int n, const Time& t0) {
    // One transaction for all rows: SQLite would otherwise commit each insert on its own, which is
    // slow for 2001 of them. The first error ends the loop and reaches the ASSERT below.
    auto r = db_->Transaction([&](db::Executor& ex) -> Result<> {
      for (int i = 0; i < n; ++i) {
        // For i from 0 to 5 this gives u-writer, none, u-gone, u-writer, u-writer, u-gone. The
        // test for 1 has to come first, since 1 % 3 would otherwise give u-writer.
        std::string user = i == 1 ? "" : (i % 3 == 2 ? "u-gone" : "u-writer");
        // Even rows are point p1, odd ones p2, and the value is ten times the index, so a row can
        // be told from its content. The time goes back one second per row, which makes rec0 the
        // newest.
        auto e = ex.Exec("INSERT INTO `operate_records` (`id`,`device_id`,`point_id`,`value`,`user_id`,`created_at`,"
                         "`device_name`,`point_name`) VALUES (?,?,?,?,?,?,?,?)",
                         {"rec" + std::to_string(i), "d1", i % 2 ? "p2" : "p1", std::to_string(i * 10), user,
                          t0.Add(-std::chrono::seconds(i)), "Boiler", i % 2 ? "Pressure" : "Temperature"});
        if (!e) return Fail(e.error());
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().What();
  }
  // Turns both ends into UTC, because the plus sign of a zone offset would read as a space in a
  // query string.
  static std::string Range(const Time& from, const Time& to) {
    return "start=" + from.InUtc().Rfc3339() + "&end=" + to.InUtc().Rfc3339();
  }
};

TEST_F(Records, PagedListingTotalAndDelete) {
  // A local time, and the reply is expected with +08:00, so the test needs a local zone of that
  // offset.
  const Time t0 = Time::Local(2024, 3, 5, 14, 30, 0);
  Insert(6, t0);
  const std::string all = Range(t0.Add(-1h), t0.Add(1h));
  auto r = Call("GET", "/api/v1/operateRecord/paged?" + all + "&limit=4", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json page = r.json()["data"];
  // The total counts all matching records, while the limit cuts only the list, here to 4 of 6.
  EXPECT_EQ(page["total"], 6);
  ASSERT_EQ(page["items"].size(), 4u);
  EXPECT_EQ(page["items"][0]["id"], "rec0") << "newest first";
  EXPECT_EQ(page["items"][0]["user"]["name"], "Wang Wei");
  EXPECT_EQ(page["items"][1]["user"], nullptr) << "no user ID: no placeholder";
  // The paged route fills both names with the ID when the user cannot be found, so a reader still
  // sees who it was.
  EXPECT_EQ(page["items"][2]["user"]["username"], "u-gone");
  EXPECT_EQ(page["items"][2]["user"]["name"], "u-gone");
  EXPECT_EQ(page["items"][2]["userID"], "u-gone");
  EXPECT_EQ(page["items"][0]["createdAt"], "2024-03-05T14:30:00+08:00");

  // The full listing keeps the users as loaded; a limit of 0 pages by 10.
  Json list = Call("GET", "/api/v1/operateRecord?" + all + "&offset=2&limit=0", user_).json()["data"];
  // Offset 2 skips rec0 and rec1, and a page of 10 then holds the other four. The first is rec2,
  // whose missing user stays null on this route.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "rec2");
  EXPECT_EQ(list[0]["user"], nullptr);
  // Point p2 has the odd rows 1, 3 and 5, hence 3.
  EXPECT_EQ(Call("GET", "/api/v1/operateRecord/total?" + all + "&deviceID=d1&pointID=p2", user_).json(),
            J(R"({"data":3,"success":true})"));
  EXPECT_EQ(Call("GET", "/api/v1/operateRecord/total?" + all + "&deviceID=other", user_).json()["data"], 0);
  // The range always applies: without one nothing is selected.
  EXPECT_EQ(Call("GET", "/api/v1/operateRecord/paged", user_).json(), J(R"({"data":{"items":[],"total":0},"success":true})"));
  // Both ends of the range count: rec1 and rec2 lie exactly on them.
  EXPECT_EQ(Call("GET", "/api/v1/operateRecord/total?" + Range(t0.Add(-2s), t0.Add(-1s)), user_).json()["data"], 2);

  // Each value breaks its parameter in another way: a word, a month 13, a letter and a fraction.
  // All four routes must refuse each of them with 400 and not fall back to a default.
  for (const char* bad : {"start=yesterday", "end=2024-13-01T00:00:00Z", "limit=x", "offset=1.5"}) {
    SCOPED_TRACE(bad);
    for (const char* route : {"/api/v1/operateRecord/paged?", "/api/v1/operateRecord?", "/api/v1/operateRecord/total?",
                              "/api/v1/operateRecord/export?"}) {
      r = Call("GET", std::string(route) + bad, user_);
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.json()["success"], false);
      EXPECT_FALSE(r.json().value("msg", "").empty());
    }
  }

  EXPECT_EQ(Call("DELETE", "/api/v1/operateRecord/rec0", admin_).json(), J(R"({"data":null,"success":true})"));
  // Deleting a record that does not exist gives the same reply as a real delete, so a repeated
  // request does no harm.
  EXPECT_EQ(Call("DELETE", "/api/v1/operateRecord/no-such-record", admin_).json(), J(R"({"data":null,"success":true})"));
  EXPECT_EQ(Call("DELETE", "/api/v1/operateRecord/rec1", op_).status, 403);
  // Of six records only rec0 went; the operator's refused request must have left rec1 in place.
  EXPECT_EQ(Call("GET", "/api/v1/operateRecord/total?" + all, user_).json()["data"], 5);
}

TEST_F(Records, ExportIsAWorkbookOfAtMost2000Records) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  const Time t0 = Time::Local(2024, 3, 5, 14, 30, 0);
  // The oldest of these lies 2000 seconds before t0, well within the hour on either side that the
  // first export asks for.
  Insert(2001, t0);
  // 2001 matching records: refused.
  auto r = Call("GET", "/api/v1/operateRecord/export?" + Range(t0.Add(-1h), t0.Add(1h)), user_);
  // The refusal comes with status 200, so a client has to look at "success" and not at the status.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), J(R"({"msg":"数据过长无法导出","success":false})"));
  // Exactly 2000 (the oldest one left out of the range): written.
  r = Call("GET", "/api/v1/operateRecord/export?" + Range(t0.Add(-1999s), t0.Add(1h)), user_);
  // The range starts at t0 - 1999 s and includes that second, so rec0 to rec1999 match and only
  // rec2000 is left out.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=操作记录.xlsx");
  const fs::path book = work_ / "records.xlsx";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before Python opens it.
  std::ofstream(book, std::ios::binary) << r.body;
  const fs::path out = work_ / "records.json";
  // The script turns date cells into text, because JSON has no dates, and reports apart from that
  // whether column 7 of the first two records really holds a date and not a string.
  const std::string script =
      "import json,sys,openpyxl\n"
      "wb=openpyxl.load_workbook(sys.argv[1])\n"
      "ws=wb['Sheet1']\n"
      "rows=[[c.value.strftime('%Y-%m-%d %H:%M:%S') if hasattr(c.value,'strftime') else c.value for c in row]"
      " for row in ws.iter_rows()]\n"
      "json.dump({'sheets':wb.sheetnames,'rows':rows,'dates':[ws.cell(r,7).is_date for r in (2,3)]},"
      "open(sys.argv[2],'w'),ensure_ascii=False)\n";
  std::ofstream(work_ / "read.py") << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (work_ / "read.py").string() + " " + book.string() + " " + out.string()).c_str()), 0);
  Json got = Json::parse(ReadFile(out));
  EXPECT_EQ(got["sheets"], J(R"(["Sheet1"])"));
  // One header row and 2000 records.
  ASSERT_EQ(got["rows"].size(), 2001u);
  EXPECT_EQ(got["rows"][0], J(R"(["设备编码","设备名称","点位编码","点位名称","操作人","下发值","操作时间"])"));
  EXPECT_EQ(got["rows"][1], J(R"(["d1","Boiler","p1","Temperature","Wang Wei","0","2024-03-05 14:30:00"])"));
  EXPECT_EQ(got["rows"][2], J(R"(["d1","Boiler","p2","Pressure",null,"10","2024-03-05 14:29:59"])"));
  EXPECT_EQ(got["rows"][3][4], nullptr) << "a user that is gone leaves the cell empty";
  // The last row is rec1999: 1999 seconds are 33 minutes and 19 seconds, and 14:30:00 less that is
  // 13:56:41.
  EXPECT_EQ(got["rows"][2000][6], "2024-03-05 13:56:41");
  EXPECT_EQ(got["dates"], J("[true,true]"));

  // No range: the header row alone.
  r = Call("GET", "/api/v1/operateRecord/export", user_);
  std::ofstream(book, std::ios::binary | std::ios::trunc) << r.body;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (work_ / "read.py").string() + " " + book.string() + " " + out.string()).c_str()), 0);
  EXPECT_EQ(Json::parse(ReadFile(out))["rows"].size(), 1u);
}

TEST_F(Records, BrandingIsReadWithoutLoginAndSavedByAnAdmin) {
  // The current branding is held outside the fixture, so it is set to the default first, whatever
  // ran before in the same process.
  models::SetCurrentProduct(models::DefaultProduct());
  auto r = Call("GET", "/api/v1/product", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"], models::ToJson(models::DefaultProduct()));

  Json branding = {{"id", "setting"},  {"title", "Plant 4"}, {"shortTitle", "P4"},  {"logo", "data:image/png;base64,AA=="},
                   {"shortLogo", "s"}, {"favicon", "f"},     {"loginImage", "li"}, {"loginFooter", "© Plant 4"}};
  // No login gives 401, a login without the needed role 403. The title read afterwards shows that
  // neither request changed anything.
  EXPECT_EQ(JsonCall("POST", "/api/v1/product", "", branding).status, 401);
  EXPECT_EQ(JsonCall("POST", "/api/v1/product", op_, branding).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/product", "").json()["data"]["title"], "Corvane 工业物联网边缘网关");

  r = JsonCall("POST", "/api/v1/product", admin_, branding);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"data", branding}, {"success", true}}));
  EXPECT_EQ(Call("GET", "/api/v1/product", "").json()["data"], branding);
  EXPECT_EQ(Count("SELECT count(*) FROM `products` WHERE `title` = 'Plant 4'"), 1);
  // Saved again: updated in place.
  branding["title"] = "Plant 4b";
  ASSERT_EQ(JsonCall("POST", "/api/v1/product", admin_, branding).status, 200);
  // The record keeps the ID "setting", so the second save must change that row and not add
  // another.
  EXPECT_EQ(Count("SELECT count(*) FROM `products`"), 1);

  // The title must be a string; a number is an error of the request and gives 400.
  r = JsonCall("POST", "/api/v1/product", admin_, {{"title", 5}});
  EXPECT_EQ(r.status, 400);
  // A save that cannot be stored is reported and leaves the current branding as it was.
  models::SetDB(nullptr);
  branding["title"] = "lost";
  r = JsonCall("POST", "/api/v1/product", admin_, branding);
  // With no database behind the model the valid request fails with 500. The last read still
  // answers and gives the title of the last good save, so the current branding may be replaced
  // only after storing has worked.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_EQ(Call("GET", "/api/v1/product", "").json()["data"]["title"], "Plant 4b");
}

}  // namespace
}  // namespace corvane::web::settingstest
