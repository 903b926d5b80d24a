// The shared HTTP client against a loopback server: what goes on the wire, what comes back, and
// every way a request fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/http_client/http_client.h"
#include "support/fake_http.h"

namespace corvane::net::http_client {
namespace {

using namespace std::chrono_literals;
using ::corvane::testing::FakeHttpServer;
using ::corvane::testing::Reply;

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  FakeHttpServer server([](const ::corvane::testing::Request&) {
    return Reply{201, "made", "text/plain", {{"X-Trace", "  a b  "}, {"set-cookie", "one"}, {"Set-Cookie", "two"}}};
  });
  Request req;
  req.method = "PUT";
  req.url = server.Url() + "/p/q?x=1";
  req.headers = {"Content-Type: application/json", "Accept:"};
  req.body = R"({"v":1})";
  req.username = "user";
  req.password = "pa:ss";
  auto r = Perform(req);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->Header("x-trace"), "a b");          // any letter case, blanks trimmed
  EXPECT_EQ(r->Header("SET-COOKIE"), "one");       // the first of repeated fields
  EXPECT_EQ(r->Header("Missing"), "");
  bool named_as_sent = false;
  for (const auto& [k, v] : r->headers) named_as_sent |= k == "X-Trace";
  EXPECT_TRUE(named_as_sent);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/p/q?x=1");
  EXPECT_EQ(seen[0].body, R"({"v":1})");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].Header("authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(seen[0].headers.count("accept"), 0u);  // "Accept:" removed libcurl's own
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);

  // GET and HEAD carry no body; statuses of every kind are answers.
  server.SetHandler([](const ::corvane::testing::Request&) { return Reply{503, "busy", "text/plain", {}}; });
  for (const char* method : {"GET", "HEAD"}) {
    Request q;
    q.method = method;
    q.url = server.Url() + "/h";
    auto a = Perform(q);
    ASSERT_TRUE(a) << method << ": " << a.error().What();
    EXPECT_EQ(a->status, 503) << method;
    EXPECT_EQ(a->body, method == std::string("GET") ? "busy" : "") << method;
  }
  for (const auto& s : server.Requests("/h")) EXPECT_EQ(s.headers.count("content-length"), 0u) << s.method;
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  FakeHttpServer server([](const ::corvane::testing::Request& r) {
    if (r.path == "/old") return Reply{302, "", "", {{"Location", "/new"}, {"X-Hop", "first"}}};
    return Reply{200, "here", "text/plain", {{"X-Hop", "last"}}};
  });
  Request req;
  req.url = server.Url() + "/old";
  auto stay = Perform(req);
  ASSERT_TRUE(stay) << stay.error().What();
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->Header("Location"), "/new");

  req.max_redirects = 3;
  auto moved = Perform(req);
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "here");
  EXPECT_EQ(moved->Header("X-Hop"), "last");  // the headers of the final answer only
  EXPECT_EQ(moved->Header("Location"), "");
  EXPECT_EQ(server.Requests("/new").size(), 1u);
}

TEST(HttpClient, FailuresCarryMethodUrlReasonAndCode) {
  FakeHttpServer server([](const ::corvane::testing::Request&) { return Reply{200, std::string(100, 'x'), "text/plain", {}}; });
  // Nothing answers on a listening socket that never accepts: the time-out ends the request.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/s";
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(::corvane::testing::FreePort()) + "/c";

  struct Case {
    const char* name;
    Request req;
    std::string_view code;
    std::string message;  // the whole text, or its start when it ends in "*"
  };
  auto make = [](std::string method, std::string url, auto&& tweak) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    tweak(r);
    return r;
  };
  auto none = [](Request&) {};
  const Case cases[] = {
      {"answer over the cap", make("POST", server.Url() + "/big", [](Request& r) { r.max_response = 99; }), kCodeTooLarge,
       "Post \"" + server.Url() + "/big\": response larger than 99 bytes"},
      {"cancelled", make("GET", silent_url, [](Request& r) { r.cancelled = [] { return true; }; }), kCodeAborted,
       "Get \"" + silent_url + "\": request aborted"},
      {"time-out", make("GET", silent_url, [](Request& r) { r.timeout = 300ms; }), kCodeTransport,
       "Get \"" + silent_url + "\": *"},
      {"refused", make("delete", closed_url, none), kCodeTransport, "Delete \"" + closed_url + "\": *"},
      {"other scheme", make("GET", "ftp://127.0.0.1/f", none), kCodeTransport, "Get \"ftp://127.0.0.1/f\": *"},
      {"password kept out", make("GET", "http://u:secret@127.0.0.1:" + std::to_string(::corvane::testing::FreePort()) + "/", none),
       kCodeTransport, "Get \"http://u:***@127.0.0.1:*"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Perform(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    EXPECT_TRUE(r.error().Is(c.code)) << c.name << ": " << r.error().What();
    ASSERT_NE(r.error().Cause(), nullptr) << c.name;
    EXPECT_TRUE(r.error().Cause()->Is(c.code)) << c.name;
    EXPECT_FALSE(r.error().Cause()->Message().empty()) << c.name;
    const std::string& m = c.message;
    if (m.ends_with('*')) {
      EXPECT_TRUE(r.error().What().starts_with(m.substr(0, m.size() - 1))) << c.name << ": " << r.error().What();
    } else {
      EXPECT_EQ(r.error().What(), m) << c.name;
    }
    EXPECT_EQ(r.error().What().find("secret"), std::string::npos) << c.name;
  }
  ::close(silent);
}

TEST(HttpClient, RedactAndSplitUrls) {
  EXPECT_EQ(Redact("https://u:s3cret@h:8443/p?x=1"), "https://u:***@h:8443/p?x=1");
  EXPECT_EQ(Redact("http://user@h/p:q@r"), "http://user@h/p:q@r");
  EXPECT_EQ(Redact("http://h/a:b@c"), "http://h/a:b@c");
  EXPECT_EQ(Redact("not a url"), "not a url");

  auto p = SplitUrl("HTTPS://Example.com:8443");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Example.com");
  EXPECT_EQ(p->path, "/");
  auto q = SplitUrl("http://[::1]:80/a/b?c");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->host, "[::1]");
  EXPECT_EQ(q->path, "/a/b");
  for (const char* bad : {"", "no scheme", "/relative", "http://[::1"}) EXPECT_FALSE(SplitUrl(bad)) << bad;
}

}  // namespace
}  // namespace corvane::net::http_client
