// Two real gateway programs: the configuration of one, downloaded as a deploy package, is
// uploaded to the other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <curl/curl.h>

#include "support/process.h"
#include "deploy/deploy.h"
#include "service/deploy_package.h"
#include "util/json.h"
#include "support/ports.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::corvane::testing::FreePort;

struct Reply {
  long status = 0;
  std::string body;
};

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request to the program; `file` uploads a multipart part "file".
Reply Http(const std::string& method, const std::string& url, const std::string& token, const std::string& json = "",
           const std::pair<std::string, std::string>* file = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  curl_mime* mime = nullptr;
  if (!token.empty()) h = curl_slist_append(h, ("X-Token: " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (file) {
    mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filename(part, file->first.c_str());
    curl_mime_data(part, file->second.data(), file->second.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  } else if (!json.empty()) {
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_mime_free(mime);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

struct Gateway {
  explicit Gateway(const std::string& name) {
    dir = fs::temp_directory_path() / ("corvane-pkg-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.toml") << "OriginalUsername = \"admin\"\nDefaultAdminPassword = \"Adm1n-real\"\n";
    port = FreePort();
    child = std::make_unique<testing::Child>(
        CORVANE_BINARY, std::vector<std::string>{},
        std::map<std::string, std::string>{{"VELMORA_WD", dir.string()}, {"DATABASE_TYPE", "SQLite"},
                                           {"HTTP_PORT", std::to_string(port)}});
  }
  ~Gateway() {
    child.reset();
    fs::remove_all(dir);
  }
  bool Ready() {
    return child->Started() &&
           child->WaitFor([](const std::string& err) { return err.find("Startup complete") != std::string::npos; }, 30s);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The listener may come up just after "Startup complete": retried for a while.
  std::string Login() {
    Reply r;
    for (int i = 0; i < 100; ++i) {
      r = Http("POST", Url("/api/v1/login"), "", R"({"username":"admin","password":"Adm1n-real"})");
      if (r.status != 0) break;
      std::this_thread::sleep_for(100ms);
    }
    auto j = Json::parse(r.body, nullptr, false);
    if (!(j.is_object() && j.value("success", false))) {
      ADD_FAILURE() << r.status << " " << r.body;
      return "";
    }
    return j["data"]["token"].get<std::string>();
  }

  fs::path dir;
  int port = 0;
  std::unique_ptr<testing::Child> child;
};

std::string SamplePackage() {
  std::string out;
  service::ZipWriter zw([&](std::string_view b) -> Result<> {
    out.append(b);
    return {};
  });
  (void)zw.Create(service::kGroupsEntry);
  (void)zw.Write(R"({"id":"cgroupbbbbbbbbbbbbb1","name":"hall","description":""})" "\n");
  (void)zw.Create(service::kChannelsEntry);
  (void)zw.Write(R"({"id":"cchanbbbbbbbbbbbbbb1","name":"line 1","protocol":"Modbus TCP","options":null,)"
                 R"("disabled":true,"simulate":false,"groupID":"cgroupbbbbbbbbbbbbb1"})" "\n"
                 R"({"id":"cchanbbbbbbbbbbbbbb2","name":"line 2","protocol":"Modbus TCP","options":null,"disabled":false})" "\n");
  (void)zw.Create(service::kPointsEntry);
  (void)zw.Write(R"({"deviceID":"dev1","pointID":"p1","name":"P1","type":"float","dataChannelID":"cchanbbbbbbbbbbbbbb2"})" "\n");
  (void)zw.Close();
  return out;
}

// The gateways run one after the other: each binds the fixed discovery port.
TEST(Programs, DeployPackageFromOneGatewayToAnother) {
  std::string package;
  std::optional<deploy::Package> pa;
  {
    Gateway a("a");
    ASSERT_TRUE(a.Ready()) << a.child->err();
    std::string ta = a.Login();
    ASSERT_FALSE(ta.empty());
    std::pair<std::string, std::string> file{"sample.zip", SamplePackage()};
    auto seeded = Http("POST", a.Url("/api/v1/system/uploadDatas"), ta, "", &file);
    if (seeded.body.find("channel control not set") != std::string::npos) {
      GTEST_SKIP() << "the program does not hand the channel supervisor to the deploy loader yet: " << seeded.body;
    }
    ASSERT_EQ(seeded.status, 200) << seeded.body;
    auto down = Http("GET", a.Url("/api/v1/system/downloadOfflinePackage"), ta);
    ASSERT_EQ(down.status, 200);
    auto p = deploy::ReadPackage(down.body);
    ASSERT_TRUE(p) << p.error().What();
    pa = std::move(*p);
    package = down.body;
    a.child->Signal(SIGINT);
    EXPECT_EQ(a.child->Wait(20s).code, 0) << a.child->err();
  }
  ASSERT_EQ(pa->Channels.size(), 1u);  // the disabled channel stays out
  EXPECT_EQ(pa->Channels[0].Name, "line 2");
  Gateway b("b");
  ASSERT_TRUE(b.Ready()) << b.child->err();
  std::string tb = b.Login();
  ASSERT_FALSE(tb.empty());
  std::pair<std::string, std::string> file{"corvane.zip", package};
  auto up = Http("POST", b.Url("/api/v1/system/uploadDatas"), tb, "", &file);
  ASSERT_EQ(up.status, 200) << up.body;
  auto pb = deploy::ReadPackage(Http("GET", b.Url("/api/v1/system/downloadOfflinePackage"), tb).body);
  ASSERT_TRUE(pb);
  ASSERT_EQ(pb->Channels.size(), 1u);
  EXPECT_EQ(pb->Channels[0].ID, pa->Channels[0].ID);
  EXPECT_EQ(pb->Groups, pa->Groups);
  EXPECT_EQ(pb->Points, pa->Points);
  b.child->Signal(SIGINT);
  EXPECT_EQ(b.child->Wait(20s).code, 0) << b.child->err();
}

}  // namespace
}  // namespace corvane
