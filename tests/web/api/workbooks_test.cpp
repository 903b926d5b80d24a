// The workbook routes with the real workbooks, read and written with openpyxl: channel and
// point exports read back, removed rows imported again, templates, and a channel point
// workbook filled in by a spreadsheet program.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_fixture.h"

namespace corvane::web::apitest {
namespace {

namespace fs = std::filesystem;

// The shell's exit status carries the answer: 0 means the interpreter started and the import
// worked. A missing interpreter gives a nonzero status too, so both cases end in the same skip.
bool HaveOpenpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0; }

// Adds a scratch directory to the API fixture, through which workbooks pass to and from Python.
// The helpers use fixed file names there, so a second call overwrites the script, output and book
// of the first; what a test needs later must be held in a string or saved under another name.
class Workbooks : public ApiTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the base fixture has started. GoogleTest still calls
    // TearDown after that, so TearDown has to cope with a half-built fixture.
    if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    ApiTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "corvane-api-xlsx-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why it gets a writable buffer.
    // dir_ is set only after it succeeds, so TearDown never removes a path that was not created
    // here.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    ApiTest::TearDown();
  }

  // Runs a python script with openpyxl; its standard output.
  std::string Python(const std::string& script) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(dir_ / "script.py") << script;
    // Error output goes to the same file, so a Python traceback shows up in the failure message
    // below.
    std::string cmd = "/usr/bin/python3 " + (dir_ / "script.py").string() + " > " + (dir_ / "out.txt").string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::stringstream s;
    s << std::ifstream(dir_ / "out.txt").rdbuf();
    EXPECT_EQ(rc, 0) << s.str();
    return s.str();
  }
  // Every sheet of a workbook: name -> rows of cell texts.
  Json Sheets(const std::string& bytes) {
    std::ofstream(dir_ / "book.xlsx", std::ios::binary) << bytes;
    // Empty cells become '' so that a row keeps its width and column positions still match the
    // header. Other values go through str(), which would turn a boolean cell into "True"; a test
    // that expects "TRUE" therefore expects text in the cell.
    std::string out = Python(
        "import json, openpyxl\n"
        "wb = openpyxl.load_workbook('" + (dir_ / "book.xlsx").string() + "')\n"
        "print(json.dumps({ws.title: [['' if c is None else str(c) for c in r] for r in ws.iter_rows(values_only=True)]"
        " for ws in wb.worksheets}, ensure_ascii=False))\n");
    // Parsing is told not to throw: output that is not JSON gives a discarded value, on which
    // contains() is false, so the caller's assertion fails with a message instead of an exception.
    return Json::parse(out, nullptr, false);
  }
  static int Column(const Json& header, const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  fs::path dir_;
};

TEST_P(Workbooks, ChannelExportIsAdminOnlyAndReadsBack) {
  Json options = {{"modbus", {{"ip", "127.0.0.1"}, {"port", 1502}, {"ip2", "127.0.0.2"}, {"port2", 1503},
                              {"linkMode", "net"}, {"readTimeout", 700}}}};
  std::string id = CreateChannel({{"name", "press-1"}, {"protocol", "Modbus TCP"}, {"simulate", true}, {"options", options}});
  // The second channel has the same protocol and options, so it would land on the same sheet. Only
  // its name keeps it out of the export filtered by "press".
  CreateChannel({{"name", "other"}, {"protocol", "Modbus TCP"}, {"options", options}});
  // Only admins get the channel workbook: it holds the option passwords.
  EXPECT_EQ(Call("GET", "/api/v1/datachannel/export", op_).status, 403);
  auto r = Call("GET", "/api/v1/datachannel/export?search=press", admin_);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=数据通道表.xlsx");
  Json sheets = Sheets(r.body);
  ASSERT_TRUE(sheets.contains("Modbus TCP")) << sheets.dump().substr(0, 400);
  Json rows = sheets["Modbus TCP"];
  ASSERT_EQ(rows.size(), 2u) << rows << " (header and the one channel whose name contains the search)";
  int name = Column(rows[0], "通道名称"), ip = Column(rows[0], "主IP"), sim = Column(rows[0], "仿真数据");
  ASSERT_GE(name, 0);
  EXPECT_EQ(rows[1][name], "press-1");
  EXPECT_EQ(rows[1][ip], "127.0.0.1");
  EXPECT_EQ(rows[1][sim], "TRUE");

  (void)id;
}

TEST_P(Workbooks, ChannelRoundTrip) {
  Json options = {{"modbus", {{"ip", "127.0.0.1"}, {"port", 1502}, {"ip2", "127.0.0.2"}, {"port2", 1503}, {"linkMode", "net"}}}};
  std::string id = CreateChannel({{"name", "press-2"}, {"protocol", "Modbus TCP"}, {"simulate", true}, {"options", options}});
  auto book = Call("GET", "/api/v1/datachannel/export", admin_);
  ASSERT_EQ(book.status, 200);
  // The channel is deleted between export and import, and the zero count confirms it, so whatever
  // the list shows afterwards was rebuilt from the workbook bytes alone.
  ASSERT_EQ(Call("DELETE", "/api/v1/datachannel/" + id, admin_).status, 200);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM `data_channels`"), 0);
  auto r = Upload("/api/v1/datachannel/import", admin_, {}, book.body);
  ASSERT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  auto list = Call("GET", "/api/v1/datachannel", admin_).json()["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "press-2");
  EXPECT_EQ(list[0]["protocol"], "Modbus TCP");
  EXPECT_EQ(list[0]["simulate"], true);
  // The option is looked up under its nested "modbus" object, so the import must have put the flat
  // column back in its place in the option tree.
  EXPECT_EQ(list[0]["options"]["modbus"]["ip2"], "127.0.0.2");
  // Not a workbook.
  r = Upload("/api/v1/datachannel/import", admin_, {}, "plain text");
  EXPECT_EQ(r.body, R"({"success":false,"code":"import-file-broken"})");
}

TEST_P(Workbooks, PointExportReadsBackAndImportsAgain) {
  std::string ch = CreateSimulatedChannel("pts");
  for (int i = 0; i < 3; ++i) {
    CreatePoint({{"dataChannelID", ch}, {"deviceID", "wb-dev"}, {"pointID", "p" + std::to_string(i)},
                 {"name", "点" + std::to_string(i)}, {"type", "double"}, {"accessMode", "rw"}, {"unit", "kPa"},
                 {"addr", "4000" + std::to_string(i)}, {"factor", 0.5}});
  }
  auto r = Call("GET", "/api/v1/device_point/export?dataChannelID=" + ch, user_);
  ASSERT_EQ(r.status, 200);
  Json sheets = Sheets(r.body);
  ASSERT_TRUE(sheets.contains("点表")) << sheets;
  Json rows = sheets["点表"];
  // Three points and the header make four rows, so rows[1] is p0 and rows[3] is p2.
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(rows[0][0], "设备标识");
  EXPECT_EQ(rows[1][0], "wb-dev");
  EXPECT_EQ(rows[1][1], "p0");
  EXPECT_EQ(rows[1][Column(rows[0], "点位名称")], "点0");
  EXPECT_EQ(rows[3][Column(rows[0], "计量单位")], "kPa");

  // Only the points are deleted. The channel stays, because the import below names it by id in the
  // form field.
  ASSERT_EQ(Call("DELETE", "/api/v1/device_point?dataChannelID=" + ch, admin_).status, 200);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM `device_points`"), 0);
  auto imp = Upload("/api/v1/device_point/import", admin_, {{"id", ch}}, r.body);
  ASSERT_EQ(imp.json(), J(R"({"data":null,"success":true})")) << imp.body;
  auto page = Call("GET", "/api/v1/device_point/paged?dataChannelID=" + ch, user_).json()["data"];
  EXPECT_EQ(page["total"], 3);
  // Index 2 is p2 only if the page keeps the order in which the points were created and exported.
  EXPECT_EQ(page["items"][2]["name"], "点2");
  EXPECT_EQ(page["items"][2]["factor"], 0.5);
  // An unknown channel, and a workbook without the sheet.
  EXPECT_EQ(Upload("/api/v1/device_point/import", admin_, {{"id", "nope"}}, r.body).body,
            R"({"success":false,"code":"err_not_found"})");
  // The channel template is a readable workbook that lacks the point sheet, so the import gets
  // past opening the file and fails on the sheet lookup, with the sheet's name in errArgs.
  auto tmpl = Call("GET", "/api/v1/datachannel/download_template", "");
  auto none = Upload("/api/v1/device_point/import", admin_, {{"id", ch}}, tmpl.body);
  EXPECT_EQ(none.json()["code"], "err_import_sheet_not_found") << none.body;
  EXPECT_EQ(none.json()["errArgs"], J(R"({"sheetName":"点表"})")) << none.body;
}

TEST_P(Workbooks, TemplatesAndAChannelPointWorkbookFilledInBySpreadsheet) {
  auto channels = Call("GET", "/api/v1/datachannel/download_template", "");
  ASSERT_EQ(channels.status, 200);
  EXPECT_EQ(channels.headers.Get("Content-Disposition"), "attachment; filename=通道表.xlsx");
  EXPECT_EQ(Sheets(channels.body).size(), 26u);
  auto points = Call("GET", "/api/v1/device_point/downloadTemplate", "");
  ASSERT_EQ(points.status, 200);
  Json p = Sheets(points.body);
  ASSERT_TRUE(p.contains("点表"));
  EXPECT_EQ(p["点表"][0].size(), 23u);
  auto multi = Call("GET", "/api/v1/datachannel/download_points_template", "");
  ASSERT_EQ(multi.status, 200);
  EXPECT_EQ(multi.headers.Get("Content-Disposition"), "attachment; filename=通道点表.xlsx");
  EXPECT_EQ(Sheets(multi.body)["点表"][0][0], "通道名称");

  // Fill the channel point template as a user would and import it.
  std::string ch = CreateSimulatedChannel("filled");
  std::ofstream(dir_ / "multi.xlsx", std::ios::binary) << multi.body;
  // The script reads the headings from row 1 and places values by heading, so it does not depend
  // on the column order; headings without a value get None, an empty cell. Rows are deleted from
  // the bottom up, because deleting from the top would shift the ones still to be removed.
  Python("import openpyxl\n"
         "wb = openpyxl.load_workbook('" + (dir_ / "multi.xlsx").string() + "')\n"
         "ws = wb['点表']\n"
         "h = [c.value for c in ws[1]]\n"
         "for r in range(ws.max_row, 1, -1): ws.delete_rows(r)\n"
         "v = {'通道名称': 'filled', '设备标识': 'mc-dev', '点位标识': 'temp', '点位名称': 'Temp', '点位类型': 'int'}\n"
         "ws.append([v.get(x) for x in h])\n"
         "wb.save('" + (dir_ / "filled.xlsx").string() + "')\n");
  std::stringstream filled;
  filled << std::ifstream(dir_ / "filled.xlsx", std::ios::binary).rdbuf();
  // No channel id is sent with this import. The channel comes from the name column, "filled", and
  // the dataChannelID check below shows that the name was resolved to the id of the channel
  // created above.
  auto r = Upload("/api/v1/datachannel/import_points", admin_, {}, filled.str());
  ASSERT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  auto one = Call("GET", "/api/v1/device_point/get/mc-dev/temp", user_).json()["data"];
  EXPECT_EQ(one["dataChannelID"], ch) << one;
  EXPECT_EQ(one["name"], "Temp");
}

CORVANE_API_ENGINES(Workbooks);

}  // namespace
}  // namespace corvane::web::apitest
