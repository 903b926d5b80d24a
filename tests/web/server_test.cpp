// The listeners on loopback: HTTP and TLS (curl and openssl s_client as peers), time-outs and
// limits on real sockets, shutdown, the websocket upgrade, the forwarding proxy and a browser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <openssl/sha.h>

#include "fixture.h"
#include "io_fixture.h"
#include "web/controllers.h"
#include "web/authz/tokenstore/tokenstore.h"
#include "web/http/server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the servers over real loopback sockets, with curl, openssl, hand-written bytes and
// Chromium as clients. Sh runs the command-line peers, and Client gives byte-level control where a
// test must stall, pipeline or stop halfway. The Listeners, Websocket and Browser tests mostly
// start the whole application with web::Run and have to end it with Shutdown, while RawServer runs
// a bare http::Server on a port chosen by the kernel. Handlers run on the server's threads, so
// state shared with a test body is atomic or behind a mutex.
struct Cmd {
  int code = -1;
  std::string out;
};

// Runs a shell command line of the test's own making (fixed arguments, temp paths).
Cmd Sh(const std::string& cmd) {
  Cmd r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  // The code is still -1 here, so a failed popen cannot pass for a successful command.
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // Only a normal exit has a status. A command whose shell was ended by a signal reports -1.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

using ::corvane::testing::FreePort;

// A blocking loopback client socket with a receive time-out.
class Client {
 public:
  // source: the client's own loopback address ("127.0.0.2"), so one test can be several clients.
  explicit Client(int port, std::chrono::milliseconds timeout = 5000ms, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500,000 µs.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The source address has to be bound before connect. The port stays 0, so the kernel picks a
    // free one and several clients can share an address.
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is recorded, not raised, so a test can use ok() to check that a port is
    // closed.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool ok() const { return ok_; }
  void Send(std::string_view s) {
    // send may take only part of the data, so the loop drops what went out and continues.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the text appears, the peer closes or the time-out passes.
  std::string ReadUntil(std::string_view marker) {
    std::string out;
    char buf[4096];
    // The result may run past the marker, since whatever arrived in the same recv is included and
    // is gone from the socket.
    while (out.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string ReadN(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Never asks for more than is still missing, so bytes after the first n stay in the socket
      // for the next read. The websocket test relies on this to read a frame header and then its
      // payload.
      ssize_t k = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // Ends the sending direction only; replies can still be read.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // True when the peer closed the connection (read returns 0).
  bool Closed() {
    char c;
    // Only an orderly end gives 0. A receive time-out or a reset gives -1 and an unread byte gives
    // 1, and both count as not closed.
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

using ::corvane::testing::TempDir;

// ---- TLS ----

// A CA, a server certificate for 127.0.0.1, a client certificate of the CA and one of a foreign CA.
void MakeCertificates(const std::string& d) {
  // A failed ASSERT leaves only this lambda, so the later commands still run. The caller has to
  // check HasFatalFailure.
  auto run = [&](const std::string& c) {
    auto r = Sh("cd " + d + " && " + c);
    ASSERT_EQ(r.code, 0) << c << "\n" << r.out;
  };
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA");
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign-ca.key -out foreign-ca.pem -days 2 -subj /CN=ForeignCA");
  // Clients verify an IP address against the subjectAltName, so the server certificate needs this
  // extension as well as its common name.
  run("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext");
  run("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1");
  run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext");
  run("openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client");
  run("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2");
  // Signed by the second CA, which the server is not told about, so this certificate is well
  // formed but must be refused.
  run("openssl req -newkey rsa:2048 -nodes -keyout foreign.key -out foreign.csr -subj /CN=foreign");
  run("openssl x509 -req -in foreign.csr -CA foreign-ca.pem -CAkey foreign-ca.key -CAcreateserial -out foreign.pem -days 2");
}

TEST(Listeners, HttpAndTlsWithClientCertificatesThenStop) {
  TempDir tmp;
  MakeCertificates(tmp.Path());
  // The ASSERTs in MakeCertificates do not stop this test, and without the files the checks below
  // would fail for the wrong reason.
  if (HasFatalFailure()) return;
  const std::string d = tmp.Path();
  auto o = testing::TestOptions(std::make_shared<testing::FakeUsers>());
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  o.Port = FreePort();
  o.HTTPSPort = FreePort();
  o.CertFile = d + "/server.pem";
  o.KeyFile = d + "/server.key";
  // With a CA file set, the server asks for a client certificate and checks one that is offered,
  // but still accepts clients without any.
  o.CAFile = d + "/ca.pem";
  auto run = web::Run(o);
  ASSERT_TRUE(run) << run.error().What();
  const std::string http = "http://127.0.0.1:" + std::to_string(o.Port);
  const std::string https = "https://127.0.0.1:" + std::to_string(o.HTTPSPort);
  // The output is the status, a space and the redirect target. A reply without a redirect
  // therefore reads "200 " with the space at its end.
  auto curl = [&](const std::string& args) {
    return Sh("timeout 20 curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + args);
  };
  EXPECT_EQ(curl(http + "/logo").out, "308 " + http + "/imgs/logo.png");
  // Both listeners serve the same routes; no client certificate is needed.
  EXPECT_EQ(curl("--cacert " + d + "/ca.pem " + https + "/logo").out, "308 " + https + "/imgs/logo.png");
  EXPECT_EQ(curl("--cacert " + d + "/ca.pem --cert " + d + "/client.pem --key " + d + "/client.key " + https + "/").out, "200 ");
  // A certificate of another authority fails the handshake.
  auto foreign = curl("--cacert " + d + "/ca.pem --cert " + d + "/foreign.pem --key " + d + "/foreign.key " + https + "/");
  EXPECT_NE(foreign.code, 0) << foreign.out;
  // curl prints 000 as the status when it received no HTTP reply at all.
  EXPECT_TRUE(foreign.out.starts_with("000")) << foreign.out;
  // The same with openssl s_client.
  std::string sc = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(o.HTTPSPort) + " -CAfile " + d + "/ca.pem ";
  // -ign_eof keeps s_client reading after printf has closed its input; otherwise it could quit
  // before the reply arrives.
  auto none = Sh("printf 'GET /logo HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | " + sc + "-ign_eof");
  EXPECT_NE(none.out.find("HTTP/1.1 308"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("Verify return code: 0 (ok)"), std::string::npos);
  // Shows that the server did request a certificate, although this client offered none and was
  // served.
  EXPECT_NE(none.out.find("Acceptable client certificate CA names"), std::string::npos);
  auto good = Sh("printf 'GET /logo HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | " + sc + "-cert " + d +
                 "/client.pem -key " + d + "/client.key -ign_eof");
  EXPECT_NE(good.out.find("HTTP/1.1 308"), std::string::npos) << good.out;
  auto bad = Sh("printf 'GET /logo HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | " + sc + "-cert " + d + "/foreign.pem -key " + d +
                "/foreign.key -ign_eof");
  EXPECT_EQ(bad.out.find("HTTP/1.1 308"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("alert"), std::string::npos) << bad.out;
  // Stop ends both listeners.
  ASSERT_TRUE(Shutdown(std::chrono::steady_clock::now() + 5s));
  // Refused connections show that the ports were released, not just that the servers stopped
  // answering.
  EXPECT_FALSE(Client(o.Port).ok());
  EXPECT_FALSE(Client(o.HTTPSPort).ok());
}

TEST(Listeners, StartFailures) {
  TempDir tmp;
  auto o = testing::TestOptions(std::make_shared<testing::FakeUsers>());
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  o.HTTPSPort = FreePort();
  o.CAFile = tmp.Path() + "/ca.pem";  // missing
  auto r = web::Run(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("ReadFile err:")) << r.error().What();
  // A port in use.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel assigns a free one, and getsockname reads it back for
  // the second Run.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 1);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // Turning HTTPS off keeps the missing CA file from failing this run first, so the error comes
  // from the occupied port.
  o.HTTPSPort = 0;
  o.Port = ntohs(a.sin_port);
  r = web::Run(o);
  // The port has to stay occupied until Run has returned.
  close(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("bind"), std::string::npos) << r.error().What();
}

// ---- time-outs, limits and shutdown on real sockets ----

class RawServer : public ::testing::Test {
 protected:
  // Takes the options by value and overrides host and port, so callers set only the limits they
  // test. A failed ASSERT in here returns from Start alone.
  void Start(http::ServerOptions so) {
    router = std::make_shared<http::Router>();
    (void)router->SetMode("test");
    router->GET("/", [](http::Context& c) { c.String(200, "hi"); });
    router->GET("/slow", [](http::Context& c) {
      // Long enough for a test to begin a shutdown while this request is still running.
      std::this_thread::sleep_for(400ms);
      c.String(200, "slow");
    });
    router->POST("/echo", [](http::Context& c) { c.String(200, std::to_string(c.Body().size())); });
    auto big = router->Group("/upload");
    // 8u << 20 is 8,388,608 bytes. The bound applies to the routes of this group, so /echo keeps
    // the default one.
    big.SetBodyLimit(8u << 20);
    big.POST("/x", [](http::Context& c) { c.String(200, std::to_string(c.Body().size())); });
    so.host = "127.0.0.1";
    so.port = 0;
    server = std::make_unique<http::Server>(router, so, testing::RunningIo());
    ASSERT_TRUE(server->Listen());
    // With port 0 the real port is known only after Listen.
    port = server->Port();
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // The pointer is null when a test has already destroyed the server, or when Start was never
    // reached.
    if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + 3s);
  }
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

TEST_F(RawServer, HeaderAndIdleTimeoutsCloseTheConnection) {
  http::ServerOptions so;
  so.read_header_timeout = 300ms;
  so.idle_timeout = 300ms;
  Start(so);
  {
    Client c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed());
    // Well above the 300 ms limit, to allow for a slow machine, but below the client's own 5 s
    // receive time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    Client c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("hi").find("200 OK"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed());  // idle keep-alive ends
    // The lower bound shows that the connection was really kept open for a while. It lies under
    // 300 ms because the server's timer may start before the client has read the reply.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  }
}

TEST_F(RawServer, SizeBoundsOnTheWire) {
  http::ServerOptions so;
  so.max_header_bytes = 4096;
  Start(so);
  struct Case {
    std::string name, request, status;
  };
  // 9u << 20 is 9,437,184 bytes, above the upload group's 8,388,608.
  std::string body9(9u << 20, 'x');
  // The two rows with a Content-Length over the bound send no body, so their 413 rests on the
  // declared length. The chunked row declares no total, but its first chunk size, hexadecimal
  // 900001 or 9,437,185, is already over.
  const Case cases[] = {
      {"large header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(8000, 'a') + "\r\n\r\n", "431"},
      {"declared body over the default bound",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(http::kDefaultBodyLimit + 1) + "\r\n\r\n", "413"},
      {"upload group bound", "POST /upload/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body9.size()) + "\r\n\r\n", "413"},
      {"chunked over the bound", "POST /upload/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n900001\r\n" + body9 + "\r\n0\r\n\r\n", "413"},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "400"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each row, because the server may close one after refusing its request.
    Client c(port);
    c.Send(tc.request);
    std::string reply = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + tc.status)) << reply.substr(0, 80);
  }
  // Within the bound, with 100-continue.
  Client c(port);
  c.Send("POST /upload/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n");
  // The body is held back until the interim reply has arrived, as Expect asks. Its 5,000,000 bytes
  // fit under the group's bound.
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  c.Send(std::string(5000000, 'y'));
  EXPECT_NE(c.ReadUntil("5000000").find("5000000"), std::string::npos);
}

// A shutdown has to treat two kinds of connection differently: one with a request in its handler
// gets its reply first, and one that is only kept alive is closed.
TEST_F(RawServer, ShutdownLetsOpenRequestsFinish) {
  Start({});
  Client busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Client idle(port);
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("hi").find("200"), std::string::npos);
  // Gives the slow request time to enter its handler. About 300 ms of its 400 ms remain when the
  // shutdown begins.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Shutdown(t0 + 5s));
  std::string reply = busy.ReadUntil("slow");
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  // The reply tells the client not to reuse the connection, since the server is going away.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(server->Connections(), 0u);
  // Destroyed here so that the port can be checked afterwards; TearDown then finds no server.
  server.reset();
  EXPECT_FALSE(Client(port).ok());
}

// One connection at each bound of one client address, and at the global bound: the longest-idle
// kept-alive connection in scope makes room; connections that are not idle never do.
TEST_F(RawServer, ConnectionBoundsPerAddressMakeRoomFromIdleConnections) {
  http::ServerOptions so;
  // Six places in all and three for each address, so two addresses can fill the server and a third
  // then meets the global bound.
  so.max_connections = 6;
  so.max_connections_per_ip = 3;
  Start(so);
  auto served = [&](Client& c) {
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ReadUntil("hi").find("200 OK") != std::string::npos;
  };
  auto settle = [] { std::this_thread::sleep_for(100ms); };  // the server marks a connection idle after its reply
  // A client that holds its address's share with silent connections is refused more; others are not.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<Client>(port, 5000ms, "127.0.0.2"));
    silent.back()->Send("G");  // a request that never ends: busy, never idle
  }
  settle();
  Client fourth(port, 2000ms, "127.0.0.2");
  // None of the three silent connections is idle, so nothing can make room and the newcomer is
  // closed instead.
  EXPECT_TRUE(fourth.Closed()) << "a fourth connection from one address is refused";
  Client other(port, 2000ms, "127.0.0.1");
  EXPECT_TRUE(served(other));
  // At the address's bound, its longest-idle kept-alive connection is closed for the new one.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<Client>(port, 2000ms, "127.0.0.1"));
    ASSERT_TRUE(served(*idle.back()));
    // The pause separates the times at which the connections become idle, so it is certain which
    // of them has waited longest.
    settle();
  }
  Client newest(port, 2000ms, "127.0.0.1");
  EXPECT_TRUE(served(newest));
  EXPECT_TRUE(other.Closed()) << "the longest-idle connection of 127.0.0.1 made room";
  settle();
  // This request also renews idle[0], which leaves idle[1] as the longest idle. That is the
  // connection the third address displaces below.
  EXPECT_TRUE(served(*idle[0])) << "the others stay open";
  settle();
  // At the global bound (3 silent + 3 of 127.0.0.1), a third address takes the longest-idle one.
  Client third(port, 2000ms, "127.0.0.3");
  EXPECT_TRUE(served(third));
  EXPECT_TRUE(idle[1]->Closed());
  // Connections that end give their places back.
  for (auto& c : silent) c.reset();
  settle();
  Client again(port, 2000ms, "127.0.0.2");
  EXPECT_TRUE(served(again));
}

// A header field may take the whole header bound (Beast's own header store ends at 64 KiB and
// threw out of the I/O task, ending the process); beyond the bound the request gets 431, and the
// server goes on serving.
TEST(Listeners, LargeHeaderFieldsCostOnlyTheirRequest) {
  RegisterControllers();
  auto users = std::make_shared<testing::FakeUsers>();
  auto o = testing::TestOptions(users);
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  o.Port = FreePort();
  ASSERT_TRUE(web::Run(o));
  struct Case {
    std::string name, field, target, status;
  };
  // The filler alone is as long as the whole header bound, so the request exceeds it whatever else
  // it contains.
  const std::string bound_filler(http::ServerOptions{}.max_header_bytes, 'x');
  // The statuses show that the large fields were taken in and the requests routed as usual: 401
  // for an unknown token, 200 for the start page and 308 for /logo. Only the last row fails on
  // size.
  const Case cases[] = {
      {"token of 65,534 bytes", "X-Token: " + std::string(65534, 't'), "/api/v1/datachannel", "401"},
      {"cookie of 70,000 bytes", "Cookie: a=" + std::string(70000, 'c'), "/", "200"},
      {"made-up field of 900 KiB", "X-Made-Up: " + std::string(900u << 10, 'm'), "/logo", "308"},
      {"field beyond the header bound", "X-Made-Up: " + bound_filler, "/", "431"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(o.Port);
    c.Send("GET " + tc.target + " HTTP/1.1\r\nHost: x\r\n" + tc.field + "\r\n\r\n");
    std::string reply = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + tc.status)) << reply.substr(0, 80);
  }
  // A fresh connection checks that the process and its listener outlived the oversized requests.
  Client after(o.Port);
  after.Send("GET /logo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(after.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 308"));
  ASSERT_TRUE(Shutdown(std::chrono::steady_clock::now() + 5s));
}

// The guards run on the header: a refused request is answered before any body byte is read (the
// client here never sends one), so unauthenticated bodies cost no memory. Only the upload routes
// take large bodies.
TEST(Listeners, GuardsAnswerBeforeTheBodyAndOnlyUploadsAreLarge) {
  RegisterControllers();
  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "pw");
  users->Add("op", "operator", "pw");
  auto o = testing::TestOptions(users);
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  o.Port = FreePort();
  ASSERT_TRUE(web::Run(o));
  // Stores a token for the named account directly, so no login request is needed.
  auto token = [](const char* name) { return *authz::Store()->GenerateToken({name, Time::Now(), false, ""}); };
  const std::string op = token("op"), admin = token("admin");
  struct Case {
    std::string name, request, status;
    bool continued;  // "100 Continue" was sent
  };
  // Builds only the head of a request. The length is a claim, and a caller that wants a body has
  // to append it.
  auto post = [](const std::string& target, const std::string& extra, size_t length,
                 const std::string& type = "application/json") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // 921,600 and 62,914,560 bytes. The 2u << 20 used in two rows is 2,097,152, which is over the
  // small bound and far below the upload bound.
  const size_t small = 900u << 10, huge = 60u << 20;  // within the small bound; within the upload bound
  const std::string multipart = "multipart/form-data; boundary=b";
  const Case cases[] = {
      {"no login", post("/api/v1/datachannel", "", small), "401", false},
      {"no login, expecting 100-continue", post("/api/v1/datachannel", "Expect: 100-continue\r\n", small), "401", false},
      {"operator on an admin group", post("/api/v1/datachannel", "X-Token: " + op + "\r\n", small), "403", false},
      {"no login on an upload route", post("/api/v1/device_point/import", "", huge, multipart), "401", false},
      // A declared length over the route's bound is refused at once too.
      {"login route: small bound", post("/api/v1/login", "", 2u << 20), "413", false},
      {"admin on an admin route: small bound", post("/api/v1/datachannel", "X-Token: " + admin + "\r\n", 2u << 20), "413",
       false},
      {"admin on an upload route", post("/api/v1/device_point/import", "Expect: 100-continue\r\nX-Token: " + admin + "\r\n", huge,
                                        multipart),
       "100", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(o.Port, 3000ms);
    c.Send(tc.request);
    std::string reply = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + tc.status)) << reply.substr(0, 120);
    // Sending Expect is not enough to get the interim reply: the second row sends it without a
    // login and must get the 401 alone.
    EXPECT_EQ(reply.find("100 Continue") != std::string::npos, tc.continued) << reply.substr(0, 120);
  }
  // A body a handler asks for is read; one nobody asked for is read past on a kept-alive connection.
  Client c(o.Port);
  const std::string body = R"({"username":"admin","password":"pw"})";
  // Two requests in one write. The logout body has to be skipped exactly, or its bytes would be
  // parsed as the start of the GET.
  c.Send(post("/api/v1/logout", "", body.size()) + body + "GET /logo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string replies = c.ReadUntil("308 Permanent Redirect");
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 200")) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 308"), std::string::npos) << replies;
  Client login(o.Port);
  login.Send(post("/api/v1/login", "", body.size()) + body);
  // Login does need its body, so this is the case of a handler that asks for it and gets the full
  // JSON.
  EXPECT_NE(login.ReadUntil("\"success\":true").find("\"token\""), std::string::npos);
  ASSERT_TRUE(Shutdown(std::chrono::steady_clock::now() + 5s));
}

// A shutdown that comes before the server has started closes the port, and Start then fails.
TEST(Listeners, ShutdownBeforeStartClosesThePort) {
  auto router = std::make_shared<http::Router>();
  (void)router->SetMode("test");
  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  http::Server server(router, so, testing::RunningIo());
  ASSERT_TRUE(server.Listen());
  // The kernel accepts connections as soon as the port is listening, even though the server has
  // not been started.
  ASSERT_TRUE(Client(server.Port()).ok());
  ASSERT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 2s));
  EXPECT_FALSE(Client(server.Port()).ok());
  // After the shutdown the listening socket is gone, so starting has to fail, not revive the
  // server.
  EXPECT_FALSE(server.Start());
}

// ---- websocket ----

std::string WsAccept(const std::string& key) {
  // The WebSocket protocol derives the accept value by appending this fixed GUID to the client's
  // key, hashing with SHA-1 and encoding the digest in Base64.
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), sha);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int i = 0; i < 20; i += 3) {
    // Packs three digest bytes into 24 bits, which the next lines cut into four groups of six. The
    // 20 bytes make seven rounds, so the result is 28 characters long.
    uint32_t v = sha[i] << 16 | (i + 1 < 20 ? sha[i + 1] << 8 : 0) | (i + 2 < 20 ? sha[i + 2] : 0);
    out += b64[v >> 18 & 63];
    out += b64[v >> 12 & 63];
    out += i + 1 < 20 ? b64[v >> 6 & 63] : '=';
    // In the last round i is 18: byte 19 exists and byte 20 does not, so only this fourth
    // character becomes "=".
    out += i + 2 < 20 ? b64[v & 63] : '=';
  }
  return out;
}

// Builds one client frame. The protocol requires clients to mask their payload, and a server must
// fail the connection on an unmasked frame.
std::string MaskedTextFrame(const std::string& payload) {
  std::string f;
  // The top bit marks a final fragment and the low bits, 1, mark text.
  f += static_cast<char>(0x81);
  // The top bit announces the mask and the other seven hold the length, so "hello" gives 0x85.
  // Lengths above 125 would need an extended field that is not written here.
  f += static_cast<char>(0x80 | payload.size());  // short payloads only
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  // Each byte is XORed with the mask byte at its index modulo four; the server applies the same
  // operation to undo it.
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST(Websocket, UpgradeNeedsLoginThenEchoes) {
  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "pw");
  auto o = testing::TestOptions(users);
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  o.Port = FreePort();
  // The handler uses these by reference on a server thread, so they are declared before Run and
  // outlive the Shutdown at the end.
  std::atomic<int> sessions{0};
  std::mutex end_mu;
  std::optional<Error> read_end;  // the error that ended the handler's reads
  o.Websocket = [&](http::Context&, std::unique_ptr<http::WebSocket> ws, const authz::User& user) {
    ++sessions;
    ws->SetReadLimit(1024);
    ws->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    // Echoes until a read or a write fails. Leaving the loop ends the handler, and the socket
    // object it owns goes with it.
    for (;;) {
      auto m = ws->Read();
      if (!m) {
        std::lock_guard lk(end_mu);
        read_end = m.error();
        break;
      }
      ws->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
      // For "hello" from admin this gives "admin:hello:1": the user's name, the message and the
      // number of the user's groups.
      if (!ws->Write(user.Username + ":" + *m + ":" + std::to_string(user.UserGroups ? user.UserGroups->size() : 0))) break;
    }
  };
  ASSERT_TRUE(web::Run(o));
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto upgrade = [&](const std::string& token) {
    // The Origin differs from the Host on purpose: a cross-origin upgrade has to be accepted as
    // long as the login is valid.
    return "GET /ws/msg/v1" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://elsewhere\r\n\r\n";
  };
  {
    Client c(o.Port);
    c.Send(upgrade(""));
    std::string reply = c.ReadUntil("}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
    EXPECT_NE(reply.find(R"({"code":"login_3","msg":"user not login"})"), std::string::npos);
  }
  auto token = authz::Store()->GenerateToken({"admin", Time::Now(), false, ""});
  Client c(o.Port);
  // Here the login travels in the query string, since browser scripts cannot add headers to a
  // websocket request.
  c.Send(upgrade("?page_token=" + *token));
  std::string head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: " + WsAccept(key)), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos) << head;  // headers set before the upgrade
  c.Send(MaskedTextFrame("hello"));
  std::string frame = c.ReadN(2);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
  // Frames from a server carry no mask, so the low seven bits of the second byte are the length,
  // 13 for this reply, and the payload follows at once.
  std::string payload = c.ReadN(static_cast<unsigned char>(frame[1]) & 0x7f);
  EXPECT_EQ(payload, "admin:hello:1");
  // The client's close frame (code 1000) ends the handler's read with the peer-closed code.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  // 0x88 is a final close frame; 0x82 means masked with two payload bytes.
  std::string close_frame = {static_cast<char>(0x88), static_cast<char>(0x82)};
  close_frame.append(mask, 4);
  // The status code is sent high byte first: 1000 is 0x03E8. Each byte is masked like any other
  // payload.
  close_frame += static_cast<char>(0x03 ^ mask[0]);
  close_frame += static_cast<char>(0xE8 ^ mask[1]);
  c.Send(close_frame);
  EXPECT_EQ(static_cast<unsigned char>(c.ReadN(1)[0]), 0x88);  // the server's close frame
  c.ShutdownWrite();  // the server's teardown waits for our end of the stream
  // The handler ends on another thread, so its result is polled for up to 5 s. The lock covers
  // only the check, leaving the handler free to store the error during the sleep.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (std::lock_guard lk(end_mu); read_end) break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(end_mu);
    ASSERT_TRUE(read_end.has_value());
    EXPECT_TRUE(read_end->Is(http::kCodePeerClosed)) << read_end->What();
    EXPECT_EQ(read_end->What(), "websocket: The WebSocket stream was gracefully closed at both endpoints");
  }
  // Stop closes the open websocket and ends its handler.
  ASSERT_TRUE(Shutdown(std::chrono::steady_clock::now() + 5s));
  // Exactly one session: the upgrade refused with 401 did not reach the handler.
  EXPECT_EQ(sessions.load(), 1);
}

// ---- forwarding proxy ----

TEST(Proxy, ForwardsWithoutCredentialsForAdminsAndOperatorsOnly) {
  // The target: echoes what it received.
  auto target_router = std::make_shared<http::Router>();
  (void)target_router->SetMode("test");
  std::atomic<int> hits{0};
  auto echo = [&](http::Context& c) {
    ++hits;
    Json headers = Json::object();
    // Header names may arrive in another case, so this one is brought to a fixed spelling for the
    // lookup below.
    for (const auto& [k, v] : c.Req().headers.All()) headers[http::EqualFold(k, "x-custom") ? "X-Custom" : k] = v;
    c.Header("X-Target", "yes");
    // Belongs to the hop between proxy and target, so it must not show up in the reply to the
    // proxy's client.
    c.Header("Connection", "close");
    c.JSON(201, Json{{"method", c.Method()}, {"path", c.Path()}, {"query", std::string(c.RawQuery())},
                     {"body", c.Body()}, {"headers", headers}});
  };
  target_router->Any("/target/*rest", echo);
  http::ServerOptions so;
  so.host = "127.0.0.1";
  http::Server target(target_router, so, testing::RunningIo());
  ASSERT_TRUE(target.Listen());
  ASSERT_TRUE(target.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/target/a?b=1";

  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "pw");
  users->Add("op", "operator", "pw");
  users->Add("plain", "user", "pw");
  auto r = CreateRouter(testing::TestOptions(users));
  ASSERT_TRUE(r);
  auto& router = **r;
  auto token = [](const char* name) { return *authz::Store()->GenerateToken({name, Time::Now(), false, ""}); };

  EXPECT_EQ(testing::Do(router, "GET", "/api/v1/proxy", {{"X-ORIGIN-URL", url}}).status, 401);
  EXPECT_EQ(testing::Do(router, "GET", "/api/v1/proxy", {{"X-ORIGIN-URL", url}, {"X-Token", token("plain")}}).status, 403);
  // Both refusals came before any connection to the target was made.
  EXPECT_EQ(hits.load(), 0);

  std::string op = token("op");
  // The login is in X-Page-Token and is accepted although X-Token holds an unknown value. The
  // query "ignored=1" belongs to the proxy request and must not reach the target, which sees only
  // "b=1".
  auto rep = testing::Do(router, "PUT", "/api/v1/proxy?ignored=1",
                         {{"X-ORIGIN-URL", url}, {"X-Page-Token", op}, {"Cookie", "c=1"}, {"Authorization", "Basic x"},
                          {"X-Token", "other-token"}, {"X-Custom", "kept"}, {"Content-Type", "text/plain"}},
                         "payload");
  ASSERT_EQ(rep.status, 201) << rep.body;
  EXPECT_EQ(rep.headers.Get("X-Target"), "yes");
  EXPECT_FALSE(rep.headers.Has("Connection"));
  Json seen = rep.json();
  EXPECT_EQ(seen["method"], "PUT");
  EXPECT_EQ(seen["path"], "/target/a");
  EXPECT_EQ(seen["query"], "b=1");
  EXPECT_EQ(seen["body"], "payload");
  EXPECT_EQ(seen["headers"]["X-Custom"], "kept");
  // The dump contains names and values, so one search covers the removed headers and also the
  // token strings they carried.
  std::string all = seen["headers"].dump();
  for (const char* gone : {"Cookie", "Authorization", "X-Token", "X-Page-Token", "X-ORIGIN-URL", "User-Agent",
                           "other-token", op.c_str()}) {
    EXPECT_EQ(all.find(gone), std::string::npos) << gone << " in " << all;
  }
  EXPECT_EQ(testing::Do(router, "GET", "/api/v1/proxy", {{"X-ORIGIN-URL", url}, {"X-Token", token("admin")}}).status, 201);

  std::string admin = token("admin");
  // Covers an empty value, text that is no URL, a path without a host, schemes other than HTTP and
  // a port where the connection fails. Each gives the same 502 with an empty body.
  for (const std::string bad : {"", "not a url", "/relative/path", "file:///etc/passwd", "ftp://127.0.0.1/x",
                                "gopher://127.0.0.1:70/", "http://127.0.0.1:1/closed"}) {
    SCOPED_TRACE(bad);
    auto b = testing::Do(router, "GET", "/api/v1/proxy", {{"X-ORIGIN-URL", bad}, {"X-Token", admin}});
    EXPECT_EQ(b.status, 502);
    EXPECT_EQ(b.body, "");
  }
}

// ---- a real browser ----

size_t Collect(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  // libcurl treats any other return value as a write error and aborts the transfer.
  return s * n;
}

// One W3C WebDriver call; returns the "value" of the reply.
Json Driver(const std::string& method, const std::string& url, const Json& body = nullptr) {
  CURL* h = curl_easy_init();
  // The payload must live until the transfer is done, because CURLOPT_POSTFIELDS keeps a pointer
  // and does not copy the text.
  std::string out, payload = body.is_null() ? std::string() : body.dump();
  curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // A failed transfer is not reported on its own. It normally leaves no parsable reply, so the
  // function returns null, which the wait for chromedriver relies on.
  curl_easy_perform(h);
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
  Json j = Json::parse(out, nullptr, false);
  return j.is_object() && j.contains("value") ? j["value"] : Json();
}

std::vector<std::string> BrowserFlags(const std::string& profile) {
  std::vector<std::string> f = {"--headless", "--disable-gpu", "--disable-background-networking",
                                "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                                "--user-data-dir=" + profile, "--window-size=800,600"};
  // Chromium refuses to start as root with its sandbox enabled, as happens in many containers.
  if (geteuid() == 0) f.push_back("--no-sandbox");
  return f;
}

TEST(Browser, ChromiumLoadsTheStartPageAndLogsIn) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  TempDir tmp;
  // A home directory of its own keeps the browser from reading or changing the settings of the
  // user who runs the test.
  fs::create_directories(tmp.Path() + "/home");
  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "s3cret");
  auto o = testing::TestOptions(users);
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  o.Port = FreePort();
  ASSERT_TRUE(web::Run(o));
  const std::string site = "http://127.0.0.1:" + std::to_string(o.Port) + "/";
  // The page loads and runs its script (the DOM after load).
  std::string flags;
  // Each flag is quoted for the shell, since this first run goes through Sh. The second run passes
  // the same kind of flags as JSON.
  for (const auto& f : BrowserFlags(tmp.Path() + "/profile1")) flags += " '" + f + "'";
  auto dom = Sh("cd " + tmp.Path() + " && HOME=" + tmp.Path() + "/home timeout 60 /usr/bin/chromium" + flags +
                " --dump-dom " + site);
  // The dump shows the document after loading, so it reflects the page as Chromium parsed it, not
  // just the bytes served.
  EXPECT_NE(dom.out.find("id=\"login-form\""), std::string::npos) << dom.out.substr(0, 2000);
  EXPECT_NE(dom.out.find("<h1 id=\"gateway-name\">"), std::string::npos);

  // GTEST_SKIP returns at once, so the running site has to be stopped before it.
  if (!fs::exists("/usr/bin/chromedriver")) {
    (void)Shutdown(std::chrono::steady_clock::now() + 5s);
    GTEST_SKIP() << "chromedriver is not installed (Debian package chromium-driver): the login step is skipped";
  }
  int dport = FreePort();
  // chromedriver with its own HOME, output dropped; it dies with the test process.
  std::vector<std::string> env{"HOME=" + tmp.Path() + "/home"};
  for (char** e = environ; *e != nullptr; ++e) {
    // Copies the environment except for HOME, so the entry added first is the only one.
    if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
  }
  // The array points into the strings of env, which must not change from here until the child has
  // been started. The null pointer marks its end.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  pid_t pid = corvane::testing::SpawnChild({"/usr/bin/chromedriver", "--port=" + std::to_string(dport)}, envp.data(),
                                           devnull, devnull);
  ::close(devnull);
  ASSERT_GT(pid, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(dport);
  bool ready = false;
  // Waits up to 100 times 100 ms, about 10 s plus the time of the calls.
  for (int i = 0; i < 100 && !ready; ++i) {
    std::this_thread::sleep_for(100ms);
    Json st = Driver("GET", base + "/status");  // null until chromedriver listens
    ready = st.is_object() && st.value("ready", false);
  }
  ASSERT_TRUE(ready) << "chromedriver did not start";
  // The session uses a second profile directory, since Chromium locks a profile while it is in
  // use.
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", BrowserFlags(tmp.Path() + "/profile2")}}}}}}}};
  Json session = Driver("POST", base + "/session", caps);
  std::string sid = session.value("sessionId", "");
  ASSERT_FALSE(sid.empty()) << session.dump();
  const std::string s = base + "/session/" + sid;
  auto find = [&](const std::string& css) {
    Json e = Driver("POST", s + "/element", {{"using", "css selector"}, {"value", css}});
    // WebDriver returns an element as an object whose key is a fixed identifier and whose value is
    // the ID. Taking the first value avoids spelling out the key; an empty string means nothing
    // was found.
    return e.is_object() && !e.empty() ? e.begin().value().get<std::string>() : std::string();
  };
  auto text = [&](const std::string& css) {
    std::string id = find(css);
    return id.empty() ? std::string() : Driver("GET", s + "/element/" + id + "/text").get<std::string>();
  };
  Driver("POST", s + "/url", {{"url", site}});
  // A wrong password first: the page shows the message with the failure count.
  Driver("POST", s + "/element/" + find("#username") + "/value", {{"text", "admin"}});
  Driver("POST", s + "/element/" + find("#password") + "/value", {{"text", "wrong"}});
  Driver("POST", s + "/element/" + find("#login") + "/click", Json::object());
  std::string status;
  // The page updates itself after the server's answer, so the text is polled for about 5 s until
  // it is no longer empty.
  for (int i = 0; i < 50 && status.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    status = text("#status");
  }
  EXPECT_EQ(status, "incorrect username or password (1)");
  // Sent keys are added to what a field already holds, so the wrong password has to be cleared
  // first. The username is still in place.
  Driver("POST", s + "/element/" + find("#password") + "/clear", Json::object());
  Driver("POST", s + "/element/" + find("#password") + "/value", {{"text", "s3cret"}});
  Driver("POST", s + "/element/" + find("#login") + "/click", Json::object());
  std::string user;
  for (int i = 0; i < 50 && user.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    // The name shown by the page is the signal that the login went through; the message is read
    // only after that.
    user = text("#current-user");
  }
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(text("#status"), "登录成功 / Logged in");
  Json token = Driver("POST", s + "/execute/sync", {{"script", "return localStorage.getItem('corvane.token');"}, {"args", Json::array()}});
  ASSERT_TRUE(token.is_string());
  // Links the two ends: the token the page keeps in the browser must be one that the server's
  // store knows.
  EXPECT_TRUE(authz::Store()->Get(token.get<std::string>()));
  // Ending the session first lets chromedriver close the browser before it is stopped itself.
  // waitpid then collects the child so that no zombie remains.
  Driver("DELETE", s);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(Shutdown(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace corvane::web
