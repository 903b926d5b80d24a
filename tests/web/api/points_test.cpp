// The device point API: checks and codes of create and update, paging, filters, delete, and
// the workbook routes.
#include "api_fixture.h"
#include "errcodes/errcodes.h"
#include "service/device_points_store.h"

namespace corvane::web::apitest {
namespace {

// Exercises the device point routes and checks both the replies and the rows left in
// device_points. Every test starts with two channels: ch_ holds the points under test, while
// other_ holds outsiders that show whether conflicts, filters and deletes respect the channel.
// Create hands back the raw reply so refusals can be compared, and CreatePoint sets up points that
// are expected to succeed. The workbook test puts callbacks in place of the real import and
// export, so it covers the routes and not the spreadsheet format.
class Points : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped()) return;
    ch_ = CreateSimulatedChannel("points");
    other_ = CreateSimulatedChannel("elsewhere");
  }
  // A minimal body that create accepts; tests erase or override single fields to provoke one
  // particular answer.
  Json Point(const std::string& device, const std::string& point, const std::string& channel) {
    return {{"dataChannelID", channel}, {"deviceID", device}, {"pointID", point}, {"name", point},
            {"type", "int"}, {"accessMode", "rw"}};
  }
  Reply Create(const Json& body) { return JsonCall("POST", "/api/v1/device_point", admin_, body); }
  std::string ch_, other_;
};

// The cases share one store and run in the order listed, so later ones depend on the points that
// earlier ones created.
TEST_P(Points, CreateChecksInOrder) {
  struct Case {
    Json body;
    int status;
    std::string answer;
  };
  // A missing key and an explicit null must give the same answer. An empty string is a different
  // case, tried further down.
  Json no_channel = Point("d", "p", ch_);
  no_channel.erase("dataChannelID");
  Json null_channel = Point("d", "p", ch_);
  null_channel["dataChannelID"] = nullptr;
  const std::string ok = R"({"data":null,"success":true})";
  const std::string invalid = R"({"code":"err_point_id_invalid","msg":"","success":false})";
  // With both IDs empty the device is reported, which fixes the order of the checks. Missing
  // fields answer 400, while a malformed point ID answers 200 with a code. 49 characters pass and
  // 50 do not. "A_1-z" is sent three times: it is created, then refused as a duplicate in its own
  // channel, then as a conflict from the other one.
  for (const auto& c : std::vector<Case>{
           {no_channel, 400, R"({"msg":"deviceChannelID is required","success":false})"},
           {null_channel, 400, R"({"msg":"deviceChannelID is required","success":false})"},
           {Point("", "", ch_), 400, R"({"msg":"deviceID is required","success":false})"},
           {Point("d", "", ch_), 400, R"({"msg":"pointID  is required","success":false})"},
           {Point("d", "a.b", ch_), 200, invalid},
           {Point("d", std::string(50, 'a'), ch_), 200, invalid},
           {Point("d", "a b", ch_), 200, invalid},
           {Point("d", "温度", ch_), 200, invalid},
           {Point("d", std::string(49, 'a'), ch_), 200, ok},
           {Point("d", "A_1-z", ch_), 200, ok},
           {Point("d", "A_1-z", ch_), 200, R"({"code":"duplicated-device-point","success":false})"},
           {Point("d", "A_1-z", other_), 200, R"({"code":"conflicted-device-point","success":false})"},
       }) {
    SCOPED_TRACE(c.body.dump());
    auto r = Create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json(), J(c.answer)) << r.body;
  }
  // Two cases were accepted, the 49-character ID and "A_1-z"; a refused case that still stored a
  // row would raise the count.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points`"), 2);
  auto stored = service::DevicePointsService{}.GetOne("d", "A_1-z");
  // The first test is for a query that worked, the second for a point that was found.
  ASSERT_TRUE(stored && *stored);
  // The conflicting create must not have moved the point to the other channel.
  EXPECT_EQ((*stored)->DataChannelID, ch_);

  // An empty channel text passes the channel check (the store decides on the rest).
  auto r = Create(Point("d2", "p", ""));
  EXPECT_NE(r.json(), J(R"({"msg":"deviceChannelID is required","success":false})")) << r.body;
  // Bodies that do not decode.
  for (const std::string body : {"", "{", "[]", R"({"deviceID":1})"}) {
    auto b = Call("POST", "/api/v1/device_point", admin_, body, "application/json");
    EXPECT_EQ(b.status, 400) << body << ": " << b.body;
  }
}

// 45 points are spread over three devices by i % 3, so each device and device address has 15 of
// them.
TEST_P(Points, PagesFiltersAndOnePoint) {
  for (int i = 0; i < 45; ++i) {
    Json p = Point(fmt::format("dev{:02}", i % 3), fmt::format("p{:02}", i), ch_);
    p["devAddr"] = fmt::format("{}", i % 3);
    p["addr"] = fmt::format("4{:04}", i);
    CreatePoint(p);
  }
  // Shares the device ID dev00 but belongs to the other channel, so the totals below must stay at
  // 45.
  CreatePoint(Point("dev00", "stranger", other_));
  std::string base = "/api/v1/device_point/paged?dataChannelID=" + ch_;
  auto first = Call("GET", base, user_).json()["data"];
  EXPECT_EQ(first["total"], 45);
  ASSERT_EQ(first["items"].size(), 10u);
  EXPECT_EQ(first["items"][0]["pointID"], "p00");
  // Address 0 holds p00, p03, p06 and so on, so p03 comes second. Ordering by point ID alone would
  // give p01.
  EXPECT_EQ(first["items"][1]["pointID"], "p03") << "ordered by device address first";
  auto third = Call("GET", base + "&pageNum=3&pageSize=20", user_).json()["data"];
  EXPECT_EQ(third["total"], 45);
  // Two pages of 20 come before this one, which leaves 45 - 40 = 5.
  ASSERT_EQ(third["items"].size(), 5u);
  // The point filter matches part of the ID: "1" finds p10 and p31 as well as p01.
  auto filtered = Call("GET", "/api/v1/device_point/query?dataChannelID=" + ch_ + "&deviceID=dev01&pointID=1", user_);
  Json items = filtered.json()["data"]["items"];
  for (const auto& item : items) {
    EXPECT_EQ(item["deviceID"], "dev01");
    EXPECT_NE(item["pointID"].get<std::string>().find('1'), std::string::npos);
  }
  EXPECT_EQ(filtered.json()["data"]["total"], 6);  // p01 p10 p13 p16 p19 p31
  auto bad = Call("GET", base + "&pageSize=ten", user_);
  // A page size that is not a number is an error; it does not fall back to the default.
  EXPECT_EQ(bad.status, 500);

  auto one = Call("GET", "/api/v1/device_point/get/dev01/p01", user_).json();
  EXPECT_EQ(one["data"]["name"], "p01");
  EXPECT_EQ(one["data"]["dataChannelID"], ch_);
  EXPECT_FALSE(one["data"].contains("unit")) << "empty common keys are left out";
  // An unknown point is a success with null data, not a 404.
  EXPECT_EQ(Call("GET", "/api/v1/device_point/get/dev01/none", user_).json(), J(R"({"data":null,"success":true})"));
}

TEST_P(Points, UpdateUpsertsWithoutChecksAndDeleteTakesTheFilter) {
  for (const std::string path : {"", "/update", "/updateComm"}) {
    SCOPED_TRACE(path);
    // The path lengths 0, 7 and 11 give the IDs p0, p7 and p11, so each route inserts a row of its
    // own and the count below is 3.
    Json p = Point("upd", "p" + std::to_string(path.size()), ch_);
    auto r = JsonCall("PUT", "/api/v1/device_point" + path, admin_, p);
    EXPECT_EQ(r.json(), J(R"({"data":"","success":true})")) << r.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `device_id` = 'upd'"), 3);
  // No pattern check on update; a body without "dataChannelID" detaches the point.
  Json odd = Point("upd", "p0", ch_);
  odd.erase("dataChannelID");
  odd["unit"] = "kPa";
  ASSERT_EQ(JsonCall("PUT", "/api/v1/device_point", admin_, odd).status, 200);
  auto stored = service::DevicePointsService{}.GetOne("upd", "p0");
  ASSERT_TRUE(stored && *stored);
  // A null channel and an empty one both count as detached.
  EXPECT_FALSE((*stored)->DataChannelID.has_value() && !(*stored)->DataChannelID->empty());
  EXPECT_EQ((*stored)->Unit, "kPa");
  // Update still insists on both IDs being present, with the same messages as create.
  EXPECT_EQ(JsonCall("PUT", "/api/v1/device_point", admin_, Point("upd", "", ch_)).json(),
            J(R"({"msg":"pointID  is required","success":false})"));
  EXPECT_EQ(JsonCall("PUT", "/api/v1/device_point", admin_, Point("", "x", ch_)).json(),
            J(R"({"msg":"deviceID is required","success":false})"));

  // Delete: the channel always counts; "%" and "_" stand for themselves.
  CreatePoint(Point("del", "a_1", ch_));
  CreatePoint(Point("del", "ab1", ch_));
  CreatePoint(Point("del", "zz", other_));
  // "%25" decodes to "%". No point ID contains that character, so nothing may go; as a wildcard it
  // would empty the channel.
  EXPECT_EQ(Call("DELETE", "/api/v1/device_point?dataChannelID=" + ch_ + "&pointID=%25", admin_).status, 200);
  // Removes a_1 alone. As a wildcard "_" would also match ab1. That leaves ab1 and zz, hence 2.
  EXPECT_EQ(Call("DELETE", "/api/v1/device_point?dataChannelID=" + ch_ + "&deviceID=del&pointID=_", admin_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `device_id` = 'del'"), 2);
  // The same filter sent as a JSON body. It takes ab1 and leaves zz, which has the same device ID
  // but another channel.
  EXPECT_EQ(JsonCall("DELETE", "/api/v1/device_point", admin_, {{"dataChannelID", ch_}, {"deviceID", "del"}}).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `device_id` = 'del'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `device_id` = 'del' AND `data_channel_id` = ?", {other_}), 1);
  // A filter that does not decode answers 500 here, where create answers 400.
  EXPECT_EQ(Call("DELETE", "/api/v1/device_point", admin_, "{\"deviceID\":5}", "application/json").status, 500);
  // A filter naming only the channel removes all its points.
  EXPECT_EQ(Call("DELETE", "/api/v1/device_point?dataChannelID=" + ch_, admin_).status, 200);
  // p7 and p11 were still in the channel until this delete; p0 had been detached above and is not
  // counted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `data_channel_id` = ?", {ch_}), 0);
}

TEST_P(Points, WorkbookRoutes) {
  // Records the size and channel of every call to Import, so the test can tell whether a request
  // got as far as the callback.
  std::vector<std::pair<size_t, std::string>> imported;
  ctl::point::PointWorkbooks w;
  w.Import = [&](std::string_view book, std::string_view channel) -> Result<> {
    imported.emplace_back(book.size(), std::string(channel));
    // This content makes the callback fail with arguments, to show how the route reports them.
    if (book == "dup") {
      ValueMap args{{"sheetName", Value("点表")}, {"rowNumber", Value(int64_t{30})}};
      return errcodes::ErrorResponse{200, "err_import_point_id_duplicated", "point id is duplicated (row %d)", Value(args)}
          .Fail();
    }
    return {};
  };
  service::DevicePointExportRequest asked;
  w.Export = [&](const service::DevicePointExportRequest& f) -> Result<std::string> {
    asked = f;
    return std::string("PK-points");
  };
  w.Template = []() -> Result<std::string> { return std::string("PK-template"); };
  ctl::point::SetPointWorkbooks(w);

  // A file of exactly the maximum size is accepted and one byte more is refused.
  std::string limit(ctl::apicommon::kMaxImportFileSize, 'x');
  auto r = Upload("/api/v1/device_point/import", admin_, {{"id", ch_}}, limit);
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})"));
  r = Upload("/api/v1/device_point/import", admin_, {{"id", ch_}}, limit + "x");
  EXPECT_EQ(r.body, R"({"success":false,"code":"import-file-too-large","errArgs":null})");
  // Still one entry: the oversized file was turned away before Import was called.
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0], (std::pair<size_t, std::string>{limit.size(), ch_}));
  r = Upload("/api/v1/device_point/import", admin_, {{"id", ch_}}, "dup");
  EXPECT_EQ(r.status, 200);
  // Compared as text, which pins the key order and shows that "%d" is sent unfilled, with the
  // number in errArgs. The x delimiter is needed because the message contains )" and would end a
  // plain raw string.
  EXPECT_EQ(r.body,
            R"x({"success":false,"code":"err_import_point_id_duplicated","msg":"point id is duplicated (row %d)",)x"
            R"x("errArgs":{"rowNumber":30,"sheetName":"点表"}})x");
  EXPECT_EQ(Upload("/api/v1/device_point/import", user_, {{"id", ch_}}, "x").status, 403);

  r = Call("GET", "/api/v1/device_point/export?dataChannelID=" + ch_ + "&deviceID=d1&addr=4%25", user_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PK-points");
  // The filter must reach the callback decoded: "4%25" arrives as "4%".
  EXPECT_EQ(asked.DataChannelID, ch_);
  EXPECT_EQ(asked.DeviceID, "d1");
  EXPECT_EQ(asked.Addr, "4%");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=点表.xlsx");
  // The empty token stands for a caller who is not logged in; the template is served all the same.
  r = Call("GET", "/api/v1/device_point/downloadTemplate", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PK-template");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
}

CORVANE_API_ENGINES(Points);

}  // namespace
}  // namespace corvane::web::apitest
