// The real program as authorization server, with codes and tokens in memory and in Redis, and
// curl as the client application: every grant, the redirect checks, bearer tokens on the API,
// and the login through the fake outside provider.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ports.h"
#include "web/authz/tokenstore/tokenstore.h"
#include "web/oauth2/fake_provider.h"

namespace {

using corvane::testing::Child;
using corvane::testing::FakeProvider;
using corvane::testing::FreePort;
using corvane::testing::Quoted;
using corvane::testing::Shell;
using corvane::testing::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One curl run: status, the redirect address and the body.
struct Answer {
  // Stays 0 when no HTTP answer came, because curl then prints 000; the wait for the listener
  // relies on that.
  int status = 0;
  std::string location;
  std::string body;
  // Malformed text gives a discarded value instead of a parse exception.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Query or fragment parameters of an address (no decoding needed for the values used here).
std::string Param(const std::string& url, const std::string& key) {
  auto at = url.find_first_of("?#");
  if (at == std::string::npos) return {};
  // The added "&" lets the first parameter match like the others, and makes the key match whole
  // names: "state" does not match inside "xstate=".
  std::string rest = "&" + url.substr(at + 1);
  auto k = rest.find("&" + key + "=");
  if (k == std::string::npos) return {};
  // The 2 counts the "&" and the "=". In "&code=ab&state=st1" k is 0, v is 6 and the next "&" is
  // at 8, so the value is the 2 characters "ab".
  auto v = k + key.size() + 2;
  // For the last parameter find returns npos; the count is then far larger than the rest and
  // substr stops at the end of the string.
  return rest.substr(v, rest.find('&', v) - v);
}

// Sends raw bytes to the listener and returns what comes back within 3 s.
std::string Raw(int port, const std::string& request) {
  // A plain socket lets a test announce a body and never send it, which curl would not do.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The timeout applies to each recv; without it a server that waits for the body would block the
  // test for good.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
  // that would end the test process. If connecting or sending fails, the result is an empty
  // string.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Reading stops at the blank line after the headers, so the result may hold no body or just
    // the start of one.
    char buf[4096];
    ssize_t n;
    while (out.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// Computes the PKCE challenge for a verifier: the SHA-256 digest as raw bytes, in base64url.
std::string S256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return corvane::web::authz::tokenstore::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Each call starts a new curl process, so no cookie or connection carries over and credentials
// must be given every time. Redirects are reported in Answer::location, not followed, because -L
// is not passed.
class Curl {
 public:
  explicit Curl(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  // args: further curl options (headers, -d ...), already quoted.
  Answer Call(const std::string& path, const std::string& args = {}) const {
    // The -w text puts a newline, the status, a space and the redirect address behind the body, so
    // one output stream carries all three parts.
    std::string out = Shell("curl -s --max-time 20 -w '\\n%{http_code} %{redirect_url}' " + args + " " + Quoted(base_ + path));
    Answer a;
    auto nl = out.rfind('\n');
    std::string tail = nl == std::string::npos ? out : out.substr(nl + 1);
    a.body = nl == std::string::npos ? std::string() : out.substr(0, nl);
    auto sp = tail.find(' ');
    // Text without a leading number, such as an empty output, becomes status 0.
    a.status = std::atoi(tail.substr(0, sp).c_str());
    if (sp != std::string::npos) a.location = tail.substr(sp + 1);
    return a;
  }
  // The form is quoted here but sent unencoded, so its values must already be percent-encoded.
  // With --data-raw a leading "@" is not taken as a file name.
  Answer Form(const std::string& path, const std::string& form, const std::string& args = {}) const {
    return Call(path, "-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-raw " + Quoted(form) + " " + args);
  }
  // An empty token leaves the X-Token header out, which makes the request anonymous.
  Answer Json_(const std::string& path, const Json& body, const std::string& token = {}) const {
    std::string args = "-X POST -H 'Content-Type: application/json' --data-raw " + Quoted(body.dump());
    if (!token.empty()) args += " -H " + Quoted("X-Token: " + token);
    return Call(path, args);
  }
  // Carries an access token from the OAuth2 grants, while Token below carries the login token from
  // /api/v1/login; the tests keep the two kinds of credentials apart.
  static std::string Bearer(const std::string& access) { return "-H " + Quoted("Authorization: Bearer " + access); }
  static std::string Token(const std::string& token) { return "-H " + Quoted("X-Token: " + token); }

 private:
  std::string base_;
};

// One way to set up the program: redis adds a [Redis] section and the checks on its keys;
// default_secret writes the secret without which the default clients do not exist.
struct Variant {
  const char* name;
  bool redis;
  bool default_secret;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// Holds no state: each variant starts its own provider, directory, port and program inside the
// test body.
class OAuth2Program : public ::testing::TestWithParam<Variant> {};

// Written into the configuration and sent by the client, and at the end searched for in the
// program's output.
constexpr const char* kClientSecret = "program-client-secret";
constexpr const char* kCb = "redirect_uri=http%3A%2F%2Flocalhost%2Fcb";

// One long scenario whose steps build on each other: the tokens of one step are the input of the
// next, so moving a step can change what a later one sees. ASSERT guards values that later steps
// cannot do without; EXPECT lets the run go on.
TEST_P(OAuth2Program, GrantsBearersAndExternalLogin) {
  const Variant setup = GetParam();
  std::string redis_addr;
  if (setup.redis) {
    const char* a = std::getenv("CORVANE_REDIS_ADDR");
    if (!a || !*a) GTEST_SKIP() << "CORVANE_REDIS_ADDR is not set (scripts/peers.sh starts redis-server)";
    redis_addr = a;
  }
  // Started before the configuration is written, because its addresses go into that file.
  FakeProvider provider;
  ASSERT_TRUE(provider.Ok());
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  const int port = FreePort();
  {
    // The enclosing block closes the stream, so the file is complete on disk before the program
    // starts and reads it.
    std::ofstream f(dir.path() / "config" / "config.toml");
    // These keys must come before the first section header; in TOML a key after "[Redis]" or
    // "[OAuth2]" would belong to that table.
    f << "OriginalUsername = \"admin\"\nOriginalPassword = \"prog-Admin-pw\"\nDefaultUserPassword = \"prog-User-pw\"\n";
    if (setup.redis) f << "\n[Redis]\n  Addr = \"" << redis_addr << "\"\n";
    f << "\n[OAuth2]\n  AuthURL = \"" << provider.Url("/authorize") << "\"\n  TokenURL = \"" << provider.Url("/token")
      << "\"\n  UserInfoURL = \"" << provider.Url("/userinfo") << "\"\n  ClientID = \"gw-client\"\n  ClientSecret = \"gw-secret\"\n";
    // Must stay after the [OAuth2] lines with no other header between, so that the key lands in
    // that table.
    if (setup.default_secret) f << "  DefaultClientSecret = \"" << kClientSecret << "\"\n";
  }
  // The directory, database type and port reach the program through its environment; the port is
  // the one curl is given below.
  Child corvane(CORVANE_BINARY, {},
                {{"VELMORA_WD", dir.path().string()}, {"DATABASE_TYPE", "SQLite"}, {"HTTP_PORT", std::to_string(port)}});
  ASSERT_TRUE(corvane.WaitFor([](const std::string& e) { return e.find("Startup complete") != std::string::npos; }, 30s))
      << corvane.err();
  Curl curl(port);
  // "Startup complete" can come just before the listener takes connections.
  for (int i = 0; i < 100 && curl.Call("/oauth2/callback").status == 0; ++i) std::this_thread::sleep_for(100ms);
  // Shared by the token requests of both branches; it begins without "&", so the callers add it.
  const std::string client = std::string("client_id=corvane&client_secret=") + kClientSecret;

  if (!setup.default_secret) {
    // No secret, no default clients: nobody gets a token or a code.
    auto cc = curl.Form("/oauth2/token", "grant_type=client_credentials&" + client);
    EXPECT_EQ(cc.status, 401) << cc.body;
    EXPECT_EQ(cc.json()["error"], "invalid_client");
    // The login still works without a default secret, so the 400 below comes from the missing
    // client and not from a missing user.
    auto admin = curl.Json_("/api/v1/login", {{"username", "admin"}, {"password", "prog-Admin-pw"}}).json()["data"]["token"];
    auto rep = curl.Call(std::string("/oauth2/authorize?client_id=corvane&response_type=code&") + kCb, Curl::Token(admin));
    EXPECT_EQ(rep.status, 400) << rep.body;
    // With an unknown client the redirect address cannot be checked, so the error is answered
    // directly and not sent there.
    EXPECT_TRUE(rep.location.empty());
    corvane.Signal(SIGINT);
    EXPECT_EQ(corvane.Wait(20s).code, 0) << corvane.err();
    return;
  }
  auto redis_cli = [&](const std::string& args) {
    auto colon = redis_addr.rfind(':');
    return Shell("redis-cli -h " + redis_addr.substr(0, colon) + " -p " + redis_addr.substr(colon + 1) + " " + args);
  };

  // An administrator makes an operator; both log in.
  auto login = curl.Json_("/api/v1/login", {{"username", "admin"}, {"password", "prog-Admin-pw"}});
  ASSERT_EQ(login.status, 200) << login.body << corvane.err();
  const std::string admin = login.json()["data"]["token"];
  // No password is given here; the operator logs in below with DefaultUserPassword from the
  // configuration.
  auto made = curl.Json_("/api/v1/user", {{"username", "op"}, {"name", "Operator"}, {"role", "operator"}}, admin);
  ASSERT_EQ(made.json()["success"], true) << made.body;
  auto op_login = curl.Json_("/api/v1/login", {{"username", "op"}, {"password", "prog-User-pw"}});
  ASSERT_EQ(op_login.status, 200) << op_login.body;
  const std::string op = op_login.json()["data"]["token"];
  // Plays the browser of a logged-in user: the login token identifies who grants access, while the
  // query names the client.
  auto authorize = [&](const std::string& token, const std::string& query) {
    return curl.Call("/oauth2/authorize?" + query, Curl::Token(token));
  };

  // Authorization code with a S256 challenge: a wrong verifier is refused, the right one works once.
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
  // The server gets just the hash here; the verifier itself is first sent with the exchange.
  auto code_rep = authorize(op, std::string("client_id=corvane&response_type=code&state=st1&") + kCb +
                                    "&code_challenge=" + S256(verifier) + "&code_challenge_method=S256");
  ASSERT_EQ(code_rep.status, 302) << code_rep.body;
  ASSERT_TRUE(code_rep.location.starts_with("http://localhost/cb?code=")) << code_rep.location;
  EXPECT_EQ(Param(code_rep.location, "state"), "st1");
  const std::string code = Param(code_rep.location, "code");
  if (setup.redis) {
    // The comparison is exact, so the key has to be queried right after the code is issued, before
    // a second of its 7200 has gone.
    EXPECT_EQ(redis_cli("TTL corvane:oauth2:" + code), "7200");
  }
  // Leaves out code_verifier, so that the same request can be sent with a wrong and with the right
  // one.
  const std::string exchange = "grant_type=authorization_code&" + client + "&" + kCb + "&code=" + code;
  // The reversed verifier has the same length and characters, so nothing but the hash can give it
  // away. The refusal must not use up the code: the next request succeeds with it.
  auto wrong = curl.Form("/oauth2/token", exchange + "&code_verifier=" + std::string(verifier.rbegin(), verifier.rend()));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["error"], "invalid_grant") << wrong.body;
  // "-D -" writes the response headers to standard output too, so here body holds the headers
  // followed by the JSON.
  auto tok = curl.Form("/oauth2/token", exchange + "&code_verifier=" + verifier, "-D -");
  ASSERT_EQ(tok.status, 200) << tok.body;
  EXPECT_NE(tok.body.find("Cache-Control: no-store"), std::string::npos) << tok.body;
  EXPECT_NE(tok.body.find("Pragma: no-cache"), std::string::npos);
  // Skips the headers and the 4 characters of the blank line; json() would fail on the combined
  // text.
  Json pair = Json::parse(tok.body.substr(tok.body.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(pair["expires_in"], 7200);
  EXPECT_EQ(pair["token_type"], "Bearer");
  const std::string access = pair["access_token"], refresh = pair["refresh_token"];
  // A second exchange of the used code is refused, yet the access token from the first one goes on
  // working in the calls below.
  EXPECT_EQ(curl.Form("/oauth2/token", exchange + "&code_verifier=" + verifier).json()["error"], "invalid_grant");
  if (setup.redis) {
    EXPECT_EQ(redis_cli("EXISTS corvane:oauth2:" + code), "0");
    EXPECT_EQ(redis_cli("TTL corvane:oauth2:" + access), "7200");
    // 259200 seconds are 3 days, 36 times the 7200 of the access token. The tolerance of 3 allows
    // for the time the steps in between take.
    EXPECT_NEAR(std::stol(redis_cli("TTL corvane:oauth2:" + refresh)), 259200, 3);
  }

  // The operator's bearer reads the API, may not change users, and is no administrator.
  auto list = curl.Call("/api/v1/datachannel", Curl::Bearer(access));
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["success"], true);
  // The token stands for the user who granted it, not for the client that fetched it.
  EXPECT_EQ(curl.Call("/oauth2/userinfo", Curl::Bearer(access)).json()["data"]["username"], "op");
  // The empty token means no credentials, hence 401; the operator below is known but lacks the
  // right, hence 403.
  EXPECT_EQ(curl.Json_("/api/v1/user", {{"username", "x"}, {"role", "user"}}, "").status, 401);
  // Put together by hand because Json_ can add an X-Token header but no bearer token.
  auto denied = curl.Call("/api/v1/user", "-X POST -H 'Content-Type: application/json' --data-raw '{\"username\":\"x\"}' " +
                                              Curl::Bearer(access));
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(curl.Call("/api/v1/system/downloadOfflinePackage", Curl::Bearer(access)).status, 403);
  // The token as a form field: known (403 for the operator's change), while a form without
  // credentials is refused before its body is read (this client never sends it).
  EXPECT_EQ(curl.Form("/api/v1/datachannel", "access_token=" + access).status, 403);
  // An unknown token gives 401 where the valid one gave 403, which shows that the form field is
  // really looked up.
  EXPECT_EQ(curl.Form("/api/v1/datachannel", "access_token=unknown").status, 401);
  // Announces 900000 bytes and sends none. A server that read the body first would stay silent
  // until the receive timeout, and the empty result would fail the check.
  auto unread = Raw(port, "POST /api/v1/datachannel HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 900000\r\n\r\n");
  EXPECT_TRUE(unread.starts_with("HTTP/1.1 401")) << unread;

  // Refresh: the same lifetime, new tokens, the old pair gone.
  auto refreshed = curl.Form("/oauth2/token", "grant_type=refresh_token&" + client + "&refresh_token=" + refresh);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json()["expires_in"], 7200);
  const std::string access2 = refreshed.json()["access_token"];
  // The old access token ends with the refresh, although its 7200 seconds are not over.
  EXPECT_EQ(curl.Call("/api/v1/datachannel", Curl::Bearer(access)).status, 401);
  EXPECT_EQ(curl.Call("/api/v1/datachannel", Curl::Bearer(access2)).status, 200);
  // A refresh token works once; the second use gets the same error as a used code.
  EXPECT_EQ(curl.Form("/oauth2/token", "grant_type=refresh_token&" + client + "&refresh_token=" + refresh).json()["error"],
            "invalid_grant");
  if (setup.redis) {
    // Both keys are deleted at the refresh and not left to expire.
    EXPECT_EQ(redis_cli("EXISTS corvane:oauth2:" + access), "0");
    EXPECT_EQ(redis_cli("EXISTS corvane:oauth2:" + refresh), "0");
  }

  // An administrator's code without a challenge, exchanged by GET; the bearer may change users.
  auto admin_code = authorize(admin, std::string("client_id=corvane2&response_type=code&") + kCb);
  ASSERT_EQ(admin_code.status, 302) << admin_code.body;
  // The second default client takes the same secret. No code_verifier is sent because the code was
  // requested without a challenge.
  auto admin_tok = curl.Call("/oauth2/token?grant_type=authorization_code&client_id=corvane2&client_secret=" +
                             std::string(kClientSecret) + "&" + kCb + "&code=" + Param(admin_code.location, "code"));
  ASSERT_EQ(admin_tok.status, 200) << admin_tok.body;
  // The same kind of request got 403 with the operator's bearer, so the rights follow the user
  // behind the token.
  auto made2 = curl.Call("/api/v1/user", "-X POST -H 'Content-Type: application/json' --data-raw " +
                                             Quoted(R"({"username":"op2","role":"operator"})") + " " +
                                             Curl::Bearer(admin_tok.json()["access_token"]));
  EXPECT_EQ(made2.json()["success"], true) << made2.body;

  // Implicit grant: the token in the fragment, one hour.
  auto imp = authorize(op, std::string("client_id=corvane&response_type=token&state=st2&") + kCb);
  ASSERT_EQ(imp.status, 302);
  // The "#" matters: a browser does not send the fragment to the server, so the token stays on the
  // client side. Param reads both forms.
  ASSERT_TRUE(imp.location.starts_with("http://localhost/cb#")) << imp.location;
  EXPECT_EQ(Param(imp.location, "expires_in"), "3600");
  EXPECT_EQ(Param(imp.location, "state"), "st2");
  EXPECT_EQ(curl.Call("/api/v1/datachannel", Curl::Bearer(Param(imp.location, "access_token"))).status, 200);

  // Client credentials: no user behind the token.
  auto cc = curl.Form("/oauth2/token", "grant_type=client_credentials&" + client);
  ASSERT_EQ(cc.status, 200) << cc.body;
  EXPECT_EQ(cc.json()["expires_in"], 7200);
  // A client can ask again with its own secret at any time, so this grant gives no refresh token.
  EXPECT_FALSE(cc.json().contains("refresh_token"));
  // The whole body is compared, so the wording of the answer is fixed by this test.
  EXPECT_EQ(curl.Call("/oauth2/userinfo", Curl::Bearer(cc.json()["access_token"])).body, R"({"msg":"user not login"})");
  if (setup.redis) {
    // The explicit get is needed because a JSON value cannot be appended to a string directly.
    EXPECT_EQ(redis_cli("TTL corvane:oauth2:" + cc.json()["access_token"].get<std::string>()), "7200");
  }

  // The password grant never works; redirect addresses must be on the client's host.
  EXPECT_EQ(curl.Form("/oauth2/token", "grant_type=password&username=op&password=prog-User-pw&" + client).json()["error"],
            "access_denied");
  // One host ends with "localhost" and the other begins with it, so comparing only a suffix or
  // only a prefix would let one of them through.
  for (const char* evil : {"http%3A%2F%2Fevillocalhost%2Fcb", "http%3A%2F%2Flocalhost.evil%2Fcb"}) {
    auto rep = authorize(op, std::string("client_id=corvane&response_type=code&redirect_uri=") + evil);
    EXPECT_EQ(rep.status, 400) << evil;
    // A refused address must not receive the error either, so no redirect is given.
    EXPECT_TRUE(rep.location.empty()) << rep.location;
  }
  // Without a login the answer is 200 instead of the 302 that would carry a code.
  EXPECT_EQ(curl.Call(std::string("/oauth2/authorize?client_id=corvane&response_type=code&") + kCb).status, 200);

  // Login through the outside provider: curl follows the provider's redirect back.
  auto start = curl.Call("/oauth2_login");
  ASSERT_EQ(start.status, 307);
  ASSERT_TRUE(start.location.starts_with(provider.Url("/authorize?client_id=gw-client&"))) << start.location;
  // Without -L curl stops after the provider's answer and prints where the browser would go next.
  std::string back = Shell("curl -s -o /dev/null -w '%{redirect_url}' " + Quoted(start.location));
  // The configuration names no callback address; host and port match those curl used to call
  // /oauth2_login.
  ASSERT_TRUE(back.starts_with("http://127.0.0.1:" + std::to_string(port) + "/oauth2_callback?")) << back;
  // Cut down to path and query, because Call puts the base address in front again.
  auto shown = curl.Call(back.substr(back.find("/oauth2_callback")));
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.json()["name"], "Outside User") << shown.body;

  // The program is stopped and waited for first, so the output searched below is complete,
  // including what it writes while shutting down.
  corvane.Signal(SIGINT);
  EXPECT_EQ(corvane.Wait(20s).code, 0) << corvane.err();
  EXPECT_NE(corvane.out().find("getUserInfo: {"), std::string::npos) << corvane.out();
  // Tokens and secrets stay out of the output.
  for (const std::string& secret : {access, refresh, code, std::string(kClientSecret)}) {
    // Both streams are searched, since a value could show up in normal output as well as in the
    // log.
    EXPECT_EQ(corvane.out().find(secret), std::string::npos);
    EXPECT_EQ(corvane.err().find(secret), std::string::npos);
  }
}

// The names become the last part of the test name, as in
// Stores/OAuth2Program.GrantsBearersAndExternalLogin/redis. They must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, OAuth2Program,
                         ::testing::Values(Variant{"memory", false, true}, Variant{"redis", true, true},
                                           Variant{"no_default_secret", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
