// The OPC UA server and Huawei Cloud routes of the system API through the router: admin only,
// settings with their defaults and the start/stop table, certificate generation checked with
// openssl, import (file modes, ignored entries, bad archives), export and the client bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "service/deploy_package.h"
#include "web/controller/system/system.h"
#include "web/fixture.h"
#include "web/web.h"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using testing::Do;
using testing::Reply;

// Runs requests through a real router against a temporary gateway directory and compares the
// replies with what they leave behind: the published configuration, config.toml, the certificate
// files and the recorded hook calls. The helpers read files and modes, run shell commands, and
// build or open ZIP archives in memory. The fixture changes the working directory of the whole
// process, because the code under test uses relative paths, and builds a fresh configuration and
// router for each test. Within a test the requests depend on order, since later ones start from
// the state that earlier ones left.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the permission bits alone, and 0 when stat fails, so a missing file fails a comparison
// with 0600 instead of stopping the test.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Collects standard output only and drops the exit status, so a failed command shows up as missing
// or different text. A command whose errors should appear in the result has to add 2>&1 itself.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The writer hands the archive over in pieces, and the callback appends them to `out`. Write adds
// to the entry created last, so the vector's order is the order of entries in the archive.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  service::ZipWriter zw([&](std::string_view b) -> Result<> {
    out.append(b);
    return {};
  });
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(zw.Create(name));
    EXPECT_TRUE(zw.Write(data));
  }
  // Close has to come before the return: a ZIP archive ends with its central directory, and
  // without it readers cannot list the entries.
  EXPECT_TRUE(zw.Close());
  return out;
}

// Entry names and contents of a ZIP archive.
std::map<std::string, std::string> Unzip(const std::string& data) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  // The 0 leaves ownership of the buffer with the caller, so libzip reads straight from `data`,
  // which must stay alive until the archive is discarded.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_file_t* f = zip_fopen_index(za, i, 0);
    std::string content;
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, n);
    zip_fclose(f);
    // Two entries with the same name would leave the content of the later one.
    out[zip_get_name(za, i, 0)] = content;
  }
  // Discarding closes the archive without trying to write changes back, and frees the source with
  // it.
  zip_discard(za);
  return out;
}

// Fixture with one administrator, one operator and hooks that write a word into `calls_` in place
// of acting on a running OPC UA server or Huawei connection. Tests read those words to see which
// action a request set off.
class NorthboundApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-web-nb-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "config");
    ASSERT_EQ(chdir(root_.c_str()), 0);  // the configuration file is ./config/config.toml
    config::Config cfg;
    cfg.SN = "SN-1";
    cfg.GatewayID = "gw-1";
    cfg.AppSecret = testing::kAppSecret;
    config::Publish(cfg);
    users_ = std::make_shared<testing::FakeUsers>();
    users_->Add("admin", "admin", "pw");
    users_->Add("op", "operator", "pw");
    controller::system::Options so;
    so.northbound.OpcUaReset = [this] { Call("reset"); };
    so.northbound.OpcUaStop = [this] { Call("stop"); };
    so.northbound.HuaweiRestart = [this] { Call("huawei restart"); };
    so.northbound.HuaweiConnected = [this] { return huawei_connected_.load(); };
    // Certificate generation and the client bundle are the real ones, in ./opcua/server.
    controller::system::Register(so);
    auto r = CreateRouter(testing::TestOptions(users_));
    ASSERT_TRUE(r);
    router_ = *r;
    // Tokens come straight from the token store, so these tests do not depend on the login route.
    auto ta = authz::Store()->GenerateToken({"admin", Time::Now(), false, ""});
    auto to = authz::Store()->GenerateToken({"op", Time::Now(), false, ""});
    ASSERT_TRUE(ta && to);
    admin_ = *ta;
    op_ = *to;
  }
  void TearDown() override {
    (void)chdir("/");
    // The process has left this directory by now, so it is no longer the working directory when it
    // is deleted.
    fs::remove_all(root_);
  }
  void Call(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Hands over the recorded words and empties the list, so each call reports only what happened
  // since the one before. Asking twice for the same request gives an empty second answer.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  // An empty token means the administrator's token, so this helper cannot send an anonymous
  // request.
  Reply Req(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& type = "application/json", const std::string& token = "") {
    return Do(*router_, method, "/api/v1/system/" + path,
              {{"X-Token", token.empty() ? admin_ : token}, {"Content-Type", type}}, body);
  }
  // Wraps the data as the form part "file". The boundary text must not occur inside the data, or
  // the part would end early.
  Reply Upload(const std::string& data) {
    const std::string boundary = "----nb-boundary-4f1c";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"certs.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    return Req("POST", "opcua/import_server_cert", body, "multipart/form-data; boundary=" + boundary);
  }

  fs::path root_;
  std::shared_ptr<testing::FakeUsers> users_;
  std::shared_ptr<http::Router> router_;
  std::string admin_, op_;
  // Guards `calls_`, so a hook may record from another thread than the one running the test.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<bool> huawei_connected_{false};
};

// Sends a body that would enable the service, so a route that skipped the role check would leave a
// trace in the hooks, the configuration or the certificate directory checked after the loop.
TEST_F(NorthboundApi, EveryRouteNeedsAnAdmin) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "opcua/settings"},           {"POST", "opcua/settings"},         {"POST", "opcua/restart"},
      {"POST", "opcua/gen_server_cert"},   {"POST", "opcua/import_server_cert"}, {"GET", "opcua/export_server_cert"},
      {"GET", "opcua/download_client_cert"}, {"GET", "huawei/settings"},       {"POST", "huawei/settings"},
      {"POST", "huawei/restart"},
  };
  for (auto [method, path] : routes) {
    auto r = Req(method, path, R"({"enabled":true})", "application/json", op_);
    EXPECT_EQ(r.status, 403) << path;
  }
  EXPECT_TRUE(Calls().empty());
  // The OPC UA section does not exist until settings are stored, so an empty one shows that no
  // refused POST got through.
  EXPECT_FALSE(config::Get()->OPCUA);
  EXPECT_FALSE(fs::exists(root_ / "opcua" / "server" / "cert.pem"));
}

TEST_F(NorthboundApi, OpcUaSettingsDefaultsPasswordAndStartStopTable) {
  auto d = Req("GET", "opcua/settings");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json()["data"], Json::parse(R"({"enabled":false,"authMode":"anonymous","port":4840,"username":"",
                                              "password":"","security":[{"policy":"None"}]})"));
  // The steps form a chain: the expected calls depend on the enabled state the previous step
  // stored. For example, step three finds the service on and leaves it on, so port 4852 is stored
  // with no hook called, and step four then turns it off and expects "stop".
  struct Step {
    std::string body;
    std::vector<std::string> calls;
  } steps[] = {
      {R"({"enabled":false,"port":4850})", {"reset"}},  // none before: reset (stays off)
      {R"({"enabled":true,"port":4851,"authMode":"username","username":"u","password":"s3cret",
           "security":[{"policy":"Basic256Sha256","mode":["S","SE"]}]})", {"reset"}},  // off -> on
      {R"({"enabled":true,"port":4852,"authMode":"username","username":"u","password":""})", {}},  // on -> on
      {R"({"enabled":false,"port":4852,"password":""})", {"stop"}},                          // on -> off
      {R"({"enabled":true,"port":4853})", {"reset"}},
  };
  for (const auto& s : steps) {
    auto r = Req("POST", "opcua/settings", s.body);
    ASSERT_EQ(r.status, 200) << s.body << " " << r.body;
    EXPECT_EQ(Calls(), s.calls) << s.body;
  }
  // An empty password kept the stored one, which is never sent back.
  EXPECT_EQ(config::Get()->OPCUA->Password, "s3cret");
  // The last step names only the enabled flag and the port, so 4853 comes from it while the
  // password still dates from the second step, through two empty ones and one left out.
  EXPECT_EQ(config::Get()->OPCUA->Port, 4853);
  auto got = Req("GET", "opcua/settings").json()["data"];
  EXPECT_EQ(got["password"], "");
  EXPECT_EQ(got["port"], 4853);
  EXPECT_NE(Slurp(root_ / "config" / "config.toml").find("4853"), std::string::npos);

  // A string where a boolean belongs fails the whole request, and the port stored before it stays.
  auto bad = Req("POST", "opcua/settings", R"({"enabled":"yes"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(config::Get()->OPCUA->Port, 4853);
  ASSERT_EQ(Req("POST", "opcua/restart").status, 200);
  EXPECT_EQ(Calls(), std::vector<std::string>{"reset"});
}

TEST_F(NorthboundApi, ServerCertificateGenerateExportImport) {
  const fs::path dir = root_ / "opcua" / "server";
  // Nothing has been generated yet, so both downloads must fail with an error reply rather than
  // send an empty file.
  auto missing = Req("GET", "opcua/export_server_cert");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["success"], false);
  auto no_ca = Req("GET", "opcua/download_client_cert");
  EXPECT_EQ(no_ca.status, 500);
  EXPECT_NE(no_ca.json()["msg"].get<std::string>().find("failed to read tls ca cert"), std::string::npos) << no_ca.body;

  ASSERT_EQ(Req("POST", "opcua/gen_server_cert").status, 200);
  EXPECT_EQ(Mode(dir / "key.pem"), 0600u);
  EXPECT_EQ(Mode(dir / "cert.pem"), 0644u);
  std::string text = Shell("openssl x509 -in '" + (dir / "cert.pem").string() + "' -noout -text -dates");
  EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("URI:urn:velmora:Corvane:UaServer"), std::string::npos) << text;
  std::string start = Shell("openssl x509 -in '" + (dir / "cert.pem").string() + "' -noout -startdate | cut -d= -f2");
  std::string end = Shell("openssl x509 -in '" + (dir / "cert.pem").string() + "' -noout -enddate | cut -d= -f2");
  // Each date ends in the newline of the command's output, which substr drops before the text goes
  // into the next command. The difference in seconds divided by 86400 gives whole days, here 3650.
  auto days = Shell("echo $(( ( $(date -d \"" + end.substr(0, end.size() - 1) + "\" +%s) - $(date -d \"" +
                    start.substr(0, start.size() - 1) + "\" +%s) ) / 86400 ))");
  EXPECT_EQ(days, "3650\n");
  // A fingerprint is taken over the DER encoding, so equal ones mean that the two files hold the
  // same certificate in different formats.
  EXPECT_EQ(Shell("openssl x509 -in '" + (dir / "cert.der").string() + "' -inform DER -noout -fingerprint"),
            Shell("openssl x509 -in '" + (dir / "cert.pem").string() + "' -noout -fingerprint"));

  auto exported = Req("GET", "opcua/export_server_cert");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, Slurp(dir / "cert.pem"));
  EXPECT_EQ(exported.headers.Get("Content-Disposition"), "attachment; filename= server_cert.pem");

  // The client bundle: a certificate signed by the server certificate (checked by python's
  // cryptography: openssl verify wants a CA certificate, which an application certificate is not).
  auto bundle = Req("GET", "opcua/download_client_cert");
  ASSERT_EQ(bundle.status, 200);
  auto entries = Unzip(bundle.body);
  for (const char* e : {"cert.cer", "cert.key", "UaExpert/cert.der", "UaExpert/key.pem", "server.cer"}) {
    EXPECT_TRUE(entries.contains(e)) << e;
  }
  EXPECT_EQ(entries["server.cer"], Slurp(dir / "cert.pem"));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python opens it.
  std::ofstream(root_ / "client.pem") << entries["cert.cer"];
  // The script prints "signed" only if the client's issuer equals the server certificate's subject
  // and the signature verifies with the server's public key. Standard error is joined in, so a
  // python traceback appears in the failed comparison.
  std::string verified = Shell(
      "/usr/bin/python3 -c 'import sys;from cryptography import x509;"
      "from cryptography.hazmat.primitives.asymmetric import padding;"
      "l=lambda p:x509.load_pem_x509_certificate(open(p,\"rb\").read());c,i=l(sys.argv[1]),l(sys.argv[2]);"
      "assert c.issuer==i.subject;"
      "i.public_key().verify(c.signature,c.tbs_certificate_bytes,padding.PKCS1v15(),c.signature_hash_algorithm);"
      "print(\"signed\")' '" +
      (root_ / "client.pem").string() + "' '" + (dir / "cert.pem").string() + "' 2>&1");
  EXPECT_EQ(verified, "signed\n");

  // Import: only the two exact top-level names count; the key is written 0600.
  const std::string key_before = Slurp(dir / "key.pem");
  // The cases run on the same directory, each starting from the files the last one left. The first
  // changes nothing, the second replaces the certificate and keeps the key, and the third replaces
  // both although the key comes first in the archive. The expected contents are read before the
  // first upload.
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string cert, key;  // expected contents afterwards
  } cases[] = {
      {{{"readme.txt", "x"}, {"certs/server_cert.cer", "nested"}}, Slurp(dir / "cert.pem"), key_before},
      {{{"server_cert.cer", "CERT-ONLY"}}, "CERT-ONLY", key_before},
      {{{"server_cert.key", "KEY-2"}, {"server_cert.cer", "CERT-2"}}, "CERT-2", "KEY-2"},
  };
  for (const auto& c : cases) {
    auto r = Upload(Zip(c.entries));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Slurp(dir / "cert.pem"), c.cert);
    EXPECT_EQ(Slurp(dir / "key.pem"), c.key);
  }
  EXPECT_EQ(Mode(dir / "key.pem"), 0600u);
  EXPECT_EQ(Mode(dir / "cert.pem"), 0644u);
  // A failed import must leave the files of the last good one in place.
  auto not_zip = Upload("this is not an archive");
  EXPECT_EQ(not_zip.status, 500);
  EXPECT_EQ(Slurp(dir / "cert.pem"), "CERT-2");
  // The header announces a form, but the body holds no part at all.
  auto no_part = Req("POST", "opcua/import_server_cert", "", "multipart/form-data; boundary=x");
  EXPECT_EQ(no_part.status, 500);
}

TEST_F(NorthboundApi, HuaweiSettingsAndRestart) {
  auto none = Req("GET", "huawei/settings");
  ASSERT_EQ(none.status, 200);
  // With no Huawei section stored, the route still answers with a complete object: disabled, not
  // connected, empty address.
  EXPECT_EQ(none.json()["data"], Json::parse(R"({"connected":false,"enabled":false,"serverAddr":""})"));
  auto r = Req("POST", "huawei/settings", "enabled=true&serverAddr=tls%3A%2F%2F127.0.0.1%3A8883",
               "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Calls().empty());  // applied only by a restart
  ASSERT_TRUE(config::Get()->HuaweiIot);
  EXPECT_TRUE(config::Get()->HuaweiIot->Enabled);
  // The connected state comes from the hook at request time and not from the configuration, so
  // flipping the flag shows in the next reply without a new router.
  huawei_connected_ = true;
  EXPECT_EQ(Req("GET", "huawei/settings").json()["data"],
            Json::parse(R"({"connected":true,"enabled":true,"serverAddr":"tls://127.0.0.1:8883"})"));
  EXPECT_NE(Slurp(root_ / "config" / "config.toml").find("tls://127.0.0.1:8883"), std::string::npos);
  EXPECT_EQ(Req("POST", "huawei/settings", "enabled=maybe", "application/x-www-form-urlencoded").status, 500);
  ASSERT_EQ(Req("POST", "huawei/restart").status, 200);
  // A single entry also shows that neither the accepted nor the refused settings POST asked for a
  // restart.
  EXPECT_EQ(Calls(), std::vector<std::string>{"huawei restart"});
}

}  // namespace
}  // namespace corvane::web
