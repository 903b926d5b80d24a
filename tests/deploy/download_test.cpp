// DownloadDeployFile against Python's http.server (plain and with a self-signed TLS certificate)
// and against a small server of ours that sets the content encoding.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "deploy/deploy.h"
#include "deploy/fixture.h"
#include "eventbus/eventbus.h"
#include "service/deploy_package.h"
#include "support/fake_http.h"
#include "support/process.h"

extern char** environ;

namespace corvane {
namespace {

using deploy_testing::Channel;
using deploy_testing::Group;
using deploy_testing::Point;
using deploy_testing::Store;
using deploy_testing::Zip;
using ::corvane::testing::FakeHttpServer;
using ::corvane::testing::FreePort;
using ::corvane::testing::Reply;
using ::corvane::testing::Request;

// Sets the process's local zone before the first test runs, so times in this binary do not depend
// on the host's setting.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// The variable exists for its initializer, which registers the environment before main starts
// running tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window (32 KiB), and adding 16 makes zlib write a gzip header and trailer in
  // place of its own wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer holds the worst case, which lets a single deflate call with Z_FINISH complete the
  // stream; there is no loop to continue a partial one.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Start returns before the child is necessarily listening, so this polls with real connections
// until one succeeds or the limit passes.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each try gets a new socket, because a socket whose connect failed cannot portably be used to
    // connect again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Seeds one old group, channel and point, so that a load shows as their replacement and a
  // refused download as their survival.
  void SetUp() override {
    std::string why;
    store_ = std::make_unique<Store>(testing::Engine::SQLite);
    ASSERT_TRUE(store_->Open(&why)) << why;
    ASSERT_OK(store_->Add(Group("old-g", "Old")));
    ASSERT_OK(store_->Add(Channel("old-c", "Old channel", "old-g")));
    ASSERT_OK(store_->Add(Point("old-d", "old-p", "old-c")));
    // mkdtemp overwrites the X characters in place, hence a writable string. dir_ is assigned only
    // after it succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-dl-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    // One row per table, linked by ID: point p belongs to channel c, which belongs to group g.
    package_ = Zip({{"data_channel_groups.json", "{\"id\":\"g\",\"name\":\"G\",\"description\":\"\"}\n"},
                    {"data_channels.json", "{\"id\":\"c\",\"name\":\"C\",\"protocol\":\"Modbus TCP\",\"groupID\":\"g\"}\n"},
                    {"device_points.json", "{\"deviceID\":\"d\",\"pointID\":\"p\",\"dataChannelID\":\"c\"}\n"}});
    std::ofstream(dir_ / "pkg.zip", std::ios::binary) << package_;

    // The hooks only record that they were called, so a test can tell whether the channels were
    // stopped and started again.
    opts_.channels.Stop = [this] { calls_.push_back("stop"); };
    opts_.channels.Run = [this]() -> Result<> {
      calls_.push_back("run");
      return {};
    };
    auto h = store_->handle();
    // Hands out the same database the fixture reads through, so Channels() and Points() see what
    // the load wrote.
    opts_.database = [h]() -> Result<std::shared_ptr<db::Database>> { return h; };
    opts_.bus = &bus_;
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a failed ASSERT in SetUp, when dir_ may still be empty. The
    // error_code overload keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Finding c as the sole channel proves old-c is gone as well. The two calls are counted, not
  // compared by name or order.
  bool Loaded() {
    auto cs = store_->Channels();
    return cs.size() == 1 && cs[0].ID == "c" && store_->Points().size() == 1 && calls_.size() == 2;
  }
  // Holds only while no load has succeeded in the same test, since it wants both the seeded
  // channel and an empty call list.
  bool Untouched() {
    auto cs = store_->Channels();
    return cs.size() == 1 && cs[0].ID == "old-c" && calls_.empty();
  }

  std::unique_ptr<Store> store_;
  std::filesystem::path dir_;
  std::string package_;
  std::vector<std::string> calls_;
  eventbus::Bus bus_;
  // The callbacks capture this and bus points at bus_, so copies of these options still record
  // into the same calls_.
  deploy::Options opts_;
};

TEST_F(DownloadTest, FromPythonHttpServer) {
  uint16_t port = FreePort();
  corvane::testing::ChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                             dir_.string()}));
  ASSERT_TRUE(WaitForPort(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The failing request comes first because Untouched() could not hold once the good package has
  // been loaded.
  auto missing = deploy::DownloadDeployFile(base + "/none.zip", opts_);
  ASSERT_FALSE(missing);
  // The message carries the status, a newline and then the response body, here the start of
  // Python's HTML error page.
  EXPECT_TRUE(missing.error().What().starts_with("failure to download sofeware file: 404.\n<!DOCTYPE HTML>"))
      << missing.error().What();
  EXPECT_TRUE(Untouched());

  ASSERT_OK(deploy::DownloadDeployFile(base + "/pkg.zip", opts_));
  EXPECT_TRUE(Loaded());
}

TEST_F(DownloadTest, ContentEncodingAndStatus) {
  FakeHttpServer server([&](const Request& r) -> Reply {
    Reply rep;
    rep.content_type = "application/octet-stream";
    if (r.path == "/gzip") {
      rep.body = Gzip(package_);
      rep.headers = {{"Content-Encoding", "gzip"}};
    } else if (r.path == "/GZIP") {
      // Same bytes as /gzip with only the case of the header value changed; the table below
      // expects this one not to be inflated.
      rep.body = Gzip(package_);
      rep.headers = {{"Content-Encoding", "GZIP"}};
    } else if (r.path == "/identity") {
      rep.body = package_;
      rep.headers = {{"Content-Encoding", "identity"}};
    } else if (r.path == "/lying") {
      // The body is a bare ZIP labelled as gzip, so decoding has to fail before the package is
      // looked at.
      rep.body = package_;
      rep.headers = {{"Content-Encoding", "gzip"}};
    } else if (r.path == "/plain") {
      rep.body = package_;
    } else if (r.path == "/big") {
      rep.body = std::string(5000, 'x');
    } else if (r.path == "/moved") {
      // A relative Location: the client must resolve it against the server's base and then decode
      // the gzip reply it leads to.
      rep.status = 302;
      rep.headers = {{"Location", "/gzip"}};
    } else if (r.path == "/fail") {
      // No body is set, so the expected error ends right after the newline.
      rep.status = 500;
    } else {
      rep.status = 404;
      rep.content_type = "text/plain";
      rep.body = "no such package";
    }
    return rep;
  });
  const std::string base = server.Url();
  struct Case {
    std::string path;
    bool loads;
    std::string error;  // exact, or the beginning when it ends in "…"
  };
  const Case cases[] = {
      {"/gzip", true, ""},
      {"/moved", true, ""},
      {"/plain", true, ""},
      {"/identity", true, ""},
      {"/GZIP", false, "create zip reader error: …"},  // not inflated: the gzip bytes are no ZIP
      {"/lying", false, "gzip: …"},
      {"/missing", false, "failure to download sofeware file: 404.\nno such package"},
      {"/fail", false, "failure to download sofeware file: 500.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The call list and the points are reset for each case, because Loaded() wants exactly two
    // calls and one point. Without the delete, a point left by the previous case could pass for
    // this one's.
    calls_.clear();
    ASSERT_OK(store_->db().Exec("DELETE FROM `device_points`"));
    auto r = deploy::DownloadDeployFile(base + c.path, opts_);
    if (c.loads) {
      ASSERT_OK(r);
      EXPECT_TRUE(Loaded());
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8: "gzip: …" is 9 bytes long, and the first 6,
      // "gzip: ", are compared.
      EXPECT_TRUE(r.error().What().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().What();
    } else {
      EXPECT_EQ(r.error().What(), c.error);
    }
    EXPECT_TRUE(calls_.empty());
  }
  // Covers the recorded requests of the whole table, so a request made by following the redirect
  // has to carry the header too.
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("accept-encoding"), "gzip") << req.path;
  }

  auto small = opts_;
  // Changes a copy, leaving opts_ with its usual limit. The 5000-byte body then exceeds the 1000
  // allowed.
  small.limits.max_package = 1000;
  auto big = deploy::DownloadDeployFile(base + "/big", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "deploy package larger than 1000 bytes");
}

TEST_F(DownloadTest, TransportFailuresLoadNothing) {
  // A listener that never answers: the whole exchange times out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for the
  // URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough for the kernel to complete the connection without accept, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto quick = opts_;
  quick.download_timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = deploy::DownloadDeployFile("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p.zip", quick);
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().What().find("timed out"), std::string::npos) << slow.error().What();
  // A loose bound over the 300 ms timeout: it tolerates a slow machine yet still catches a timeout
  // that is ignored.
  EXPECT_LT(took, std::chrono::seconds(5));

  // A refused connection, two schemes other than HTTP, an unclosed IPv6 bracket and an empty URL
  // must all fail with the same "Get" prefix.
  for (std::string url : {"http://127.0.0.1:" + std::to_string(FreePort()) + "/p.zip",  // nothing listens
                          std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/p.zip"),
                          std::string("http://[::1"), std::string("")}) {
    auto r = deploy::DownloadDeployFile(url, opts_);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().What().starts_with("Get \"")) << r.error().What();
  }
  // One check at the end covers the timeout and every URL above, since a load by any of them would
  // have left its mark.
  EXPECT_TRUE(Untouched());
}

TEST_F(DownloadTest, TlsCertificatesAreVerified) {
  const auto cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                          key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  uint16_t port = FreePort();
  // With -c, sys.argv[0] is "-c" itself, so the arguments start at 1: port, certificate, key,
  // directory.
  const std::string script =
      "import functools,http.server,ssl,sys\n"
      "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[4])\n"
      "s=http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),h)\n"
      "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER);c.load_cert_chain(sys.argv[2],sys.argv[3])\n"
      "s.socket=c.wrap_socket(s.socket,server_side=True)\n"
      "s.serve_forever()\n";
  corvane::testing::ChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-c", script, std::to_string(port), cert.string(), key.string(), dir_.string()}));
  // A plain TCP connect is enough to show that the server listens; the probe starts no TLS
  // handshake.
  ASSERT_TRUE(WaitForPort(port));
  // The package exists and is the one that loads over plain HTTP, so a missing file cannot explain
  // the failure.
  auto r = deploy::DownloadDeployFile("https://127.0.0.1:" + std::to_string(port) + "/pkg.zip", opts_);
  ASSERT_FALSE(r) << "a self-signed certificate was accepted";
  EXPECT_NE(r.error().What().find("certificate"), std::string::npos) << r.error().What();
  EXPECT_TRUE(Untouched());
}

}  // namespace
}  // namespace corvane
