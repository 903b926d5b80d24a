// The system API through the router: every route's guard, and each route's effect observed
// through fake "shutdown", "restart-service.cmd" and "update.cmd" programs that record their
// calls, the configuration file, the upgrade files and the configuration store (SQLite).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "deploy/deploy.h"
#include "service/data_channels_store.h"
#include "service/deploy_package.h"
#include "service/store.h"
#include "web/controller/system/system.h"
#include "web/fixture.h"
#include "web/web.h"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Do;
using testing::Reply;

// Sends system requests to a router whose controller has its script directory, work directory,
// delays and exit action replaced by test values, then looks at the files, logs and counters they
// change. Scripts run some time after the reply, so tests check that nothing has happened yet,
// then poll until it has. The working directory, PATH, the configuration and the store belong to
// the whole process; the fixture sets them up and takes them down around each test, so these tests
// cannot share a process in parallel.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program that appends its name and arguments to `record` and exits with `code`.
void FakeProgram(const fs::path& path, const fs::path& record, int code = 0) {
  std::ofstream out(path);
  // With no arguments the line still has the space before the empty "$*", so a bare call is
  // recorded as "update.cmd " with a trailing space. The file is opened for appending, so repeated
  // calls add lines.
  out << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << record.string() << "'\nexit " << code << "\n";
  // Closed before anyone can run it, so the whole script is on disk and no writer still holds it
  // open.
  out.close();
  // A newly written file has no execute bit, and the program could not be started without it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Tests the condition before the deadline, so it is evaluated at least once even with a limit of
// zero. The steady clock keeps the limit independent of changes to the system time.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Builds a form with the single part "file" and writes the matching header value through
// `content_type`, which must not be null. The header and body have to be used together, since both
// carry the same boundary.
std::string Multipart(const std::string& filename, const std::string& data, std::string* content_type) {
  const std::string boundary = "----corvane-test-boundary-7MA4YWxkTrZu0gW";
  *content_type = "multipart/form-data; boundary=" + boundary;
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The data goes in as raw bytes without escaping, which multipart allows as long as the boundary
  // does not occur in it.
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// A deploy package of one group, one channel and two points.
std::string SamplePackage() {
  std::string out;
  service::ZipWriter zw([&](std::string_view b) -> Result<> {
    out.append(b);
    return {};
  });
  EXPECT_TRUE(zw.Create(service::kGroupsEntry));
  EXPECT_TRUE(zw.Write(R"({"id":"cgroupaaaaaaaaaaaaa1","name":"hall","description":"d"})" "\n"));
  EXPECT_TRUE(zw.Create(service::kChannelsEntry));
  EXPECT_TRUE(zw.Write(R"({"id":"cchanaaaaaaaaaaaaaa1","name":"line 1","protocol":"Modbus TCP","options":null,)"
                       R"("disabled":false,"simulate":true,"groupID":"cgroupaaaaaaaaaaaaa1"})" "\n"));
  EXPECT_TRUE(zw.Create(service::kPointsEntry));
  // Each entry holds one JSON record per line. The points name their channel through
  // dataChannelID, and the channel names its group through groupID, so changing an ID here means
  // changing it in each place that refers to it.
  EXPECT_TRUE(zw.Write(R"({"deviceID":"dev1","pointID":"p1","name":"P1","type":"float","dataChannelID":"cchanaaaaaaaaaaaaaa1"})" "\n"
                       R"({"deviceID":"dev1","pointID":"p2","name":"P2","type":"float","dataChannelID":"cchanaaaaaaaaaaaaaa1"})" "\n"));
  EXPECT_TRUE(zw.Close());
  return out;
}

// Fixture with a temporary gateway directory: "config" for the configuration, "bin" for the
// scripts, "path" for a fake shutdown and "work" for upgrade files. The fake programs are not
// created here; a test makes those it needs.
class SystemApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-web-system-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "path");
    fs::create_directories(root_ / "work");
    ASSERT_EQ(chdir(root_.c_str()), 0);  // the configuration file is ./config/config.toml
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The test's directory is searched first, so a fake "shutdown" there hides the system's own.
    // The old PATH still follows, so a test must create the fake before it sends a reboot request.
    setenv("PATH", ((root_ / "path").string() + ":" + old_path_).c_str(), 1);
    config::Config cfg;
    cfg.SN = "SN-1";
    cfg.GatewayID = "gw-1";
    cfg.GatewaySecret = "gw-secret";
    cfg.AppSecret = testing::kAppSecret;
    cfg.IoTServerBaseUrl = "https://iot.example";
    config::Publish(cfg);
    users_ = std::make_shared<testing::FakeUsers>();
    users_->Add("admin", "admin", "pw");
    users_->Add("op", "operator", "pw");
    // Comes last because it uses the root directory and the users set above.
    MakeRouter();
  }
  void TearDown() override {
    (void)chdir("/");
    // The environment outlives the test, and one test cuts PATH down to a single directory, so the
    // saved value is put back.
    setenv("PATH", old_path_.c_str(), 1);
    // Stops the store before its database files are deleted. Tests that never started one pass
    // through here too.
    service::Stop();
    fs::remove_all(root_);
  }

  // A fresh controller with the test's options, and a router around it.
  void MakeRouter() {
    controller::system::Options so;
    so.ScriptDir = root_ / "bin";
    so.WorkDir = root_ / "work";
    // Tests rely on this delay from both sides: shorter than it, the log must not exist yet;
    // longer than it, a wrongly accepted script would have left its trace.
    so.ScriptDelay = 300ms;
    so.RebootTimeout = 5000ms;
    so.ScriptTimeout = 5000ms;
    so.StopAndExit = [this] {
      // The update script has returned before the gateway stops.
      update_done_at_exit_ = fs::exists(root_ / "update.log");
      // Counted after the flag above is stored, so a test that has seen the count rise can read
      // the flag and find the value of that exit.
      ++exits_;
    };
    controller::system::Register(so);
    auto o = testing::TestOptions(users_);
    // Read through a callback, so a test can switch demo mode between two requests without
    // building a new router.
    o.Demo = [this] { return demo_.load(); };
    auto r = CreateRouter(o);
    ASSERT_TRUE(r);
    router_ = *r;
    // New tokens are made with each router, replacing those the test used before.
    auto ta = authz::Store()->GenerateToken({"admin", Time::Now(), false, ""});
    auto to = authz::Store()->GenerateToken({"op", Time::Now(), false, ""});
    ASSERT_TRUE(ta && to);
    admin_ = *ta;
    op_ = *to;
  }
  // Takes the token explicitly, so the same helper serves the operator, the administrator and the
  // application secret. The default type is a URL-encoded form; JSON and multipart bodies must
  // name theirs.
  Reply Post(const std::string& token, const std::string& path, const std::string& body = "",
             const std::string& type = "application/x-www-form-urlencoded") {
    return Do(*router_, "POST", "/api/v1/system/" + path, {{"X-Token", token}, {"Content-Type", type}}, body);
  }
  Reply Upload(const std::string& path, const std::string& filename, const std::string& data) {
    std::string type;
    std::string body = Multipart(filename, data, &type);
    return Post(admin_, path, body, type);
  }
  // Ends the store in use before opening another, so a test can switch databases halfway. Both lie
  // in the same directory and differ by name.
  void StartStore(const std::string& name) {
    service::Stop();
    service::StartOptions so;
    so.DatabaseType = "SQLite";
    so.DataBaseName = name;
    so.DataDir = root_.string();
    so.OriginalUsername = "admin";
    so.OriginalPassword = "x";
    ASSERT_TRUE(service::Start(so));
  }

  fs::path root_;
  std::string old_path_;
  std::shared_ptr<testing::FakeUsers> users_;
  std::shared_ptr<http::Router> router_;
  std::string admin_, op_;
  // These are atomic because the router's callbacks and the delayed exit may run on another thread
  // while the test reads or polls them.
  std::atomic<bool> demo_{false};
  std::atomic<int> exits_{0};
  std::atomic<bool> update_done_at_exit_{false};
};

// Tries each route as operator, without a token, and as administrator in demo mode, then checks
// that no script ran, no file was stored and no setting changed. The fakes exist so that a request
// let through by mistake leaves a line in calls.log.
TEST_F(SystemApi, EveryRouteNeedsAnAdminAndTheDemoFlagClosesThemAll) {
  FakeProgram(root_ / "path" / "shutdown", root_ / "calls.log");
  FakeProgram(root_ / "bin" / "restart-service.cmd", root_ / "calls.log");
  FakeProgram(root_ / "bin" / "update.cmd", root_ / "calls.log");
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "reboot"},          {"POST", "restart"},      {"POST", "getBaseSettings"},
      {"POST", "updateBaseSettings"}, {"POST", "uploadDatas"}, {"POST", "uploadUpgrade"},
      {"POST", "clocksync"},       {"GET", "downloadOfflinePackage"},
  };
  std::string type;
  // A valid upload, so that the role or demo check is the only reason left for refusing it.
  std::string upgrade = Multipart("corvane.exe", "new build", &type);
  for (auto [method, path] : routes) {
    std::string target = std::string("/api/v1/system/") + path;
    // Harmless to most routes, but it would change the serial number if updateBaseSettings ran,
    // which the check on SN after the loop would show.
    std::string body = std::string(path) == "uploadUpgrade" ? upgrade : "sn=hijacked";
    std::string ctype = std::string(path) == "uploadUpgrade" ? type : "application/x-www-form-urlencoded";
    auto op = Do(*router_, method, target, {{"X-Token", op_}, {"Content-Type", ctype}}, body);
    EXPECT_EQ(op.status, 403) << path;
    EXPECT_EQ(op.json(), Json::parse(R"({"msg":"permission denied"})")) << path;
    auto anon = Do(*router_, method, target, {{"Content-Type", ctype}}, body);
    EXPECT_EQ(anon.status, 401) << path;
    // On for one request only, so that the operator and anonymous replies are those of normal
    // operation. The demo refusal has an empty body, unlike the JSON message an operator gets.
    demo_ = true;
    auto demo = Do(*router_, method, target, {{"X-Token", admin_}, {"Content-Type", ctype}}, body);
    demo_ = false;
    EXPECT_EQ(demo.status, 403) << path;
    EXPECT_EQ(demo.body, "") << path;
  }
  std::this_thread::sleep_for(600ms);  // longer than the script delay
  EXPECT_FALSE(fs::exists(root_ / "calls.log")) << ReadFile(root_ / "calls.log");
  EXPECT_FALSE(fs::exists(root_ / "work" / "corvane-update.exe"));
  EXPECT_EQ(config::Get()->SN, "SN-1");
  EXPECT_EQ(exits_.load(), 0);
  // The application identity is an administrator.
  EXPECT_EQ(Post(testing::kAppSecret, "clocksync", "datetime=2024-01-01").json(),
            Json::parse(R"({"data":null,"success":true})"));
  // Succeeds without a datetime as well.
  EXPECT_EQ(Post(admin_, "clocksync").json()["success"], true);
}

TEST_F(SystemApi, RebootRunsShutdownAndReportsItsFailure) {
  FakeProgram(root_ / "path" / "shutdown", root_ / "shutdown.log");
  auto ok = Post(admin_, "reboot");
  EXPECT_EQ(ok.json(), Json::parse(R"({"data":null,"success":true})")) << ok.body;
  // Read without waiting: unlike the delayed scripts, shutdown has finished by the time the reply
  // arrives, which is how its exit status can reach the caller.
  EXPECT_EQ(ReadFile(root_ / "shutdown.log"), "shutdown -r\n");
  // Overwrites the fake with one that exits with 3, and the reply must carry that number.
  FakeProgram(root_ / "path" / "shutdown", root_ / "shutdown.log", 3);
  auto failed = Post(admin_, "reboot");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["msg"], "exit status 3");
  fs::remove(root_ / "path" / "shutdown");
  // Leaves only the now empty fake directory in PATH, so no other shutdown can be found and
  // started.
  setenv("PATH", (root_ / "path").c_str(), 1);
  auto missing = Post(admin_, "reboot");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.json()["msg"].get<std::string>().find("shutdown"), std::string::npos) << missing.body;
}

TEST_F(SystemApi, RestartAnswersFirstAndRunsTheScriptBesideTheExecutableLater) {
  FakeProgram(root_ / "bin" / "restart-service.cmd", root_ / "restart.log");
  // Taken before the request, so the time measured below includes the whole delay. Starting it
  // after the reply could make a correct delay look too short.
  auto t0 = std::chrono::steady_clock::now();
  auto r = Post(admin_, "restart");
  EXPECT_EQ(r.json(), Json::parse(R"({"data":null,"success":true})"));
  // Holds because the script waits for the configured 300 ms while the reply returns at once.
  EXPECT_FALSE(fs::exists(root_ / "restart.log"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(root_ / "restart.log"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(ReadFile(root_ / "restart.log"), "restart-service.cmd \n");
  EXPECT_EQ(exits_.load(), 0);  // the gateway does not end itself here
}

// Follows the stored record through a JSON update, a form update and several refused ones. The
// later checks depend on what the earlier updates stored.
TEST_F(SystemApi, BaseSettingsKeepSecretsAndRefuseAFatalRecord) {
  auto get = Post(admin_, "getBaseSettings");
  // Compared as text, so the order of the fields counts too. Both secrets are set in the
  // configuration at this point and still appear as empty strings.
  EXPECT_EQ(get.body, R"({"data":{"sn":"SN-1","name":"","mapKey":"","projectID":"","gatewayID":"gw-1","gatewaySecret":"",)"
                      R"("appSecret":"","iotServerUrl":"https://iot.example","productKey":""},"success":true})");
  // Empty secrets keep the stored ones; trailing slashes go; "type" is not stored.
  Json upd = {{"sn", "SN-2"}, {"name", "Gateway 2"}, {"mapKey", "mk"}, {"projectID", "p9"}, {"gatewayID", "gw-2"},
              {"gatewaySecret", ""}, {"appSecret", ""}, {"iotServerUrl", "http://iot.local:8080//"}, {"productKey", "pk"},
              {"type", "ignored"}};
  auto r = Post(admin_, "updateBaseSettings", upd.dump(), "application/json");
  EXPECT_EQ(r.json(), Json::parse(R"({"data":null,"success":true})")) << r.body;
  auto cfg = config::Get();
  EXPECT_EQ(cfg->SN, "SN-2");
  EXPECT_EQ(cfg->Name, "Gateway 2");
  EXPECT_EQ(cfg->IoTServerBaseUrl, "http://iot.local:8080");
  EXPECT_EQ(cfg->GatewaySecret, "gw-secret");
  EXPECT_EQ(cfg->AppSecret, testing::kAppSecret);
  EXPECT_EQ(cfg->Type, "");
  std::string file = ReadFile(root_ / "config" / "config.toml");
  EXPECT_NE(file.find("SN-2"), std::string::npos);
  // The file holds the secrets in use, so other users of the machine must not be able to read it.
  EXPECT_EQ(fs::status(root_ / "config" / "config.toml").permissions() & fs::perms::others_read, fs::perms::none);
  // New secrets are stored and still sent back empty (form fields this time).
  r = Post(admin_, "updateBaseSettings", "sn=SN-3&gatewayID=gw-3&gatewaySecret=s2&appSecret=a2");
  EXPECT_EQ(r.json()["success"], true);
  EXPECT_EQ(config::Get()->GatewaySecret, "s2");
  EXPECT_EQ(config::Get()->AppSecret, "a2");
  get = Post(admin_, "getBaseSettings");
  EXPECT_EQ(get.json()["data"]["gatewaySecret"], "");
  EXPECT_EQ(get.json()["data"]["appSecret"], "");
  EXPECT_EQ(get.body.find("s2"), std::string::npos);

  // An empty `msg` means that only the status is compared. A missing or empty serial number is a
  // 400 with a message; a value of the wrong type or broken JSON is a 500.
  struct Case {
    std::string body, type;
    int status;
    std::string msg;
  } cases[] = {
      {R"({"sn":"","name":"changed"})", "application/json", 400, "sn is required"},
      {"name=changed", "application/x-www-form-urlencoded", 400, "sn is required"},
      {R"({"sn":5})", "application/json", 500, ""},
      {"{", "application/json", 500, ""},
  };
  for (const auto& tc : cases) {
    auto rr = Post(admin_, "updateBaseSettings", tc.body, tc.type);
    EXPECT_EQ(rr.status, tc.status) << tc.body;
    if (!tc.msg.empty()) {
      EXPECT_EQ(rr.json()["msg"], tc.msg);
    }
  }
  EXPECT_EQ(config::Get()->SN, "SN-3");
  // The name is empty because the form that stored SN-3 did not send one: fields left out are
  // cleared, and only the secrets keep their old value. It also shows that "changed" from the
  // refused cases was not stored.
  EXPECT_EQ(config::Get()->Name, "");
  // With the v1 northbound family on, an empty gateway ID would end the process at its restart.
  config::Update([](config::Config& c) {
    c.MQTT.Enabled = true;
    c.MQTT.Version = "CorvaneV1";
  });
  // An empty gateway ID is refused only in combination with these MQTT settings, and the refusal
  // covers the whole request, so SN-4 is not stored either.
  auto fatal = Post(admin_, "updateBaseSettings", "sn=SN-4&gatewayID=");
  EXPECT_EQ(fatal.status, 400);
  EXPECT_EQ(fatal.json()["msg"], "gatewayID is required");
  EXPECT_EQ(config::Get()->SN, "SN-3");
}

// Goes from refused uploads to an accepted executable and then an accepted archive. The first part
// must leave neither a script run nor an exit, which makes the later counts of 1 and 2 exact.
TEST_F(SystemApi, UpgradeStoresTheFileRunsUpdateThenStopsTheGateway) {
  FakeProgram(root_ / "bin" / "update.cmd", root_ / "update.log");
  // The names are matched with their case: a capital C, an upper-case extension and a missing
  // extension are each refused.
  struct Case {
    std::string name;
    int status;
    bool success;
    std::string msg;
  } refused[] = {
      {"Corvane.exe", 400, false, "only support 'corvane.exe' file or .zip file"},
      {"update.ZIP", 400, false, "only support 'corvane.exe' file or .zip file"},
      {"corvane", 400, false, "only support 'corvane.exe' file or .zip file"},
  };
  for (const auto& tc : refused) {
    auto r = Upload("uploadUpgrade", tc.name, "x");
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.json()["msg"], tc.msg) << tc.name;
  }
  // One byte over the limit is refused before the name is looked at.
  auto big = Upload("uploadUpgrade", "notes.txt", std::string(controller::system::kMaxUploadBytes + 1, 'b'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.json()["success"], false);
  EXPECT_NE(big.json()["msg"].get<std::string>().find("50 MiB"), std::string::npos);
  // No part "file"; a form that does not parse.
  auto missing = Post(admin_, "uploadUpgrade", "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n--b--\r\n",
                      "multipart/form-data; boundary=b");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["msg"], "http: no such file");
  EXPECT_EQ(Post(admin_, "uploadUpgrade", "garbage", "multipart/form-data; boundary=b").status, 500);
  // Longer than the 300 ms script delay, so a script started by one of the refused uploads would
  // have written its log by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(root_ / "update.log"));
  EXPECT_EQ(exits_.load(), 0);

  // Only the last part of the name matters: the directories in front are dropped, and the file is
  // stored under a fixed name in the work directory.
  auto ok = Upload("uploadUpgrade", "builds/5.3.7/corvane.exe", "new build");
  EXPECT_EQ(ok.json(), Json::parse(R"({"data":null,"success":true})")) << ok.body;
  EXPECT_FALSE(fs::exists(root_ / "update.log"));  // the reply comes first
  auto exe = root_ / "work" / "corvane-update.exe";
  EXPECT_EQ(ReadFile(exe), "new build");
  // The uploaded program must be executable, while the archive stored further down gets 0644.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  // Waits for the exit count, since the exit is the last step; the log and the flag can be read
  // straight after it.
  ASSERT_TRUE(WaitFor([&] { return exits_.load() == 1; }));
  EXPECT_TRUE(update_done_at_exit_.load());
  EXPECT_EQ(ReadFile(root_ / "update.log"), "update.cmd \n");

  // A ZIP of exactly the limit is stored as update.zip; a failing script still ends the gateway.
  MakeRouter();
  // The same log is appended to, but now the script reports failure with exit code 1.
  FakeProgram(root_ / "bin" / "update.cmd", root_ / "update.log", 1);
  // Exactly the limit, so it passes where one byte more was refused above. The bytes are no real
  // archive, and the upload route accepts them by name and size.
  std::string payload(controller::system::kMaxUploadBytes, 'z');
  auto zip = Upload("uploadUpgrade", "release-5.3.7.zip", payload);
  EXPECT_EQ(zip.json()["success"], true) << zip.body.substr(0, 200);
  EXPECT_EQ(fs::file_size(root_ / "work" / "update.zip"), controller::system::kMaxUploadBytes);
  EXPECT_EQ(fs::status(root_ / "work" / "update.zip").permissions() & fs::perms::all, fs::perms(0644));
  // The counter belongs to the fixture and survives the new router, so the second exit brings it
  // to 2.
  ASSERT_TRUE(WaitFor([&] { return exits_.load() == 2; }));
}

// Loads a package into one store, tries several uploads that must change nothing, exports the
// result and loads that into a second, empty store. The counters show whether the loader got as
// far as stopping the channels.
TEST_F(SystemApi, DeployPackageRoundTripAcrossTwoStores) {
  std::atomic<int> stops{0}, runs{0};
  // Stands in for the channel supervisor with two counters, one for stopping and one for running.
  // The lambdas refer to local variables, so they must be replaced before this test returns.
  deploy::SetChannels({[&] { ++stops; }, [&]() -> Result<> {
                         ++runs;
                         return {};
                       }});
  StartStore("first");
  // Created once and used with both stores; the later check for an empty list shows that it reads
  // from whichever store is running.
  service::DatachannelService channels;
  // Refused before the loader: not a ".zip" name; over the limit.
  EXPECT_EQ(Upload("uploadDatas", "backup.tar", SamplePackage()).json()["msg"], "only support zip format file");
  auto big = Upload("uploadDatas", "backup.zip", std::string(controller::system::kMaxUploadBytes + 1, 'b'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.json()["success"], false);
  // Neither refusal reached the loader, so no channel was stopped.
  EXPECT_EQ(stops.load(), 0);

  auto ok = Upload("uploadDatas", "backup.zip", SamplePackage());
  ASSERT_EQ(ok.json(), Json::parse(R"({"data":null,"success":true})")) << ok.body;
  // One successful load stops the channels once and runs them again once.
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(runs.load(), 1);
  ASSERT_EQ(channels.FindAll().size(), 1u);

  // A file that is no ZIP archive changes nothing.
  auto junk = Upload("uploadDatas", "junk.zip", "this is not an archive");
  EXPECT_EQ(junk.status, 500);
  EXPECT_NE(junk.json()["msg"].get<std::string>().find("create zip reader error"), std::string::npos) << junk.body;
  EXPECT_EQ(channels.FindAll().size(), 1u);
  // Still 1 from the load above: an unreadable archive is recognised before the channels are
  // stopped, so a bad upload does not interrupt them.
  EXPECT_EQ(stops.load(), 1);
  // A ZIP archive that holds none of the package's entries changes nothing either.
  std::string other;
  {
    service::ZipWriter zw([&](std::string_view b) -> Result<> {
      other.append(b);
      return {};
    });
    ASSERT_TRUE(zw.Create("readme.txt"));
    ASSERT_TRUE(zw.Write("photos of the plant"));
    ASSERT_TRUE(zw.Close());
  }
  auto foreign = Upload("uploadDatas", "photos.zip", other);
  // A readable archive without the expected entries is a 400, while a file that cannot be opened
  // as an archive is a 500.
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  EXPECT_EQ(foreign.json()["success"], false);
  EXPECT_EQ(channels.FindAll().size(), 1u);
  EXPECT_EQ(stops.load(), 1);

  auto down = Do(*router_, "GET", "/api/v1/system/downloadOfflinePackage", {{"X-Token", admin_}});
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.headers.Get("Content-type"), "application/x-zip-compressed");
  EXPECT_EQ(down.headers.Get("Content-Disposition"), "attachment; filename=corvane.zip");
  auto pkg = deploy::ReadPackage(down.body);
  ASSERT_TRUE(pkg) << pkg.error().What();
  // Counts match the sample package, so the refused uploads left nothing in the export.
  ASSERT_EQ(pkg->Groups.size(), 1u);
  ASSERT_EQ(pkg->Channels.size(), 1u);
  EXPECT_EQ(pkg->Channels[0].Name, "line 1");
  EXPECT_EQ(pkg->Points.size(), 2u);

  // The second store takes the downloaded package.
  StartStore("second");
  EXPECT_TRUE(channels.FindAll().empty());
  auto up = Upload("uploadDatas", "corvane.zip", down.body);
  ASSERT_EQ(up.json()["success"], true) << up.body;
  auto second = channels.FindAll();
  ASSERT_EQ(second.size(), 1u);
  // The IDs are taken over and not created anew, so the channel's link to its group still holds in
  // the second store.
  EXPECT_EQ(second[0].ID, pkg->Channels[0].ID);
  EXPECT_EQ(second[0].GroupID, pkg->Channels[0].GroupID);
  auto again = Do(*router_, "GET", "/api/v1/system/downloadOfflinePackage", {{"X-Token", admin_}});
  auto pkg2 = deploy::ReadPackage(again.body);
  ASSERT_TRUE(pkg2);
  // Compares whole records and not just counts, so a field lost on the way through export and
  // import would show here.
  EXPECT_EQ(pkg2->Points, pkg->Points);
  EXPECT_EQ(pkg2->Groups, pkg->Groups);
  // Without a store the export fails with a clean 500.
  service::Stop();
  auto closed = Do(*router_, "GET", "/api/v1/system/downloadOfflinePackage", {{"X-Token", admin_}});
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.json()["success"], false);
  // Clears the callbacks while the counters they refer to still exist; later tests would otherwise
  // call into variables that are gone.
  deploy::SetChannels({});
}

}  // namespace
}  // namespace corvane::web
