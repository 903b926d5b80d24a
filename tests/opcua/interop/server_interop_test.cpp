// A node-opcua client against our server: every security policy and mode with anonymous,
// user-name and certificate logins (read, write, a read-only refusal, browse, subscription), and
// refused logins with their status. One node process runs the whole matrix.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/process.h"
#include "opcua/node_peer.h"
#include "opcua/test_pki.h"
#include "opcua/server/server.h"
#include "support/ports.h"

using namespace corvane;
using namespace corvane::opcua;
using namespace std::chrono_literals;
using MSM = ua::MessageSecurityMode;
using corvane::testing::IssuedBy;
using corvane::testing::Party;
using corvane::testing::SelfSigned;

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the next step uses it. Binary mode keeps DER bytes unchanged.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Adds quotes but escapes nothing, so it suits only text without quotes, backslashes or control
// characters.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Builds an address space, serves it from a background thread, writes all cases into one JSON file
// and lets a single client process work through them. The verdicts come back by case name and are
// compared at the end.
TEST(ServerInterop, NodeOpcuaClientUnderEveryPolicyModeAndIdentity) {
  ASSERT_TRUE(corvane::testing::NodeOpcuaInstalled()) << "run scripts/install-deps.sh --peers (npm ci in tests/peers-js)";
  corvane::testing::TempDir dir;
  Party srv = SelfSigned("urn:corvane:test:server");
  // The server's own certificate doubles as the issuer for users. The user certificate is signed
  // by it and the stranger's by an unrelated one, which is the difference check_user_certificate
  // looks for.
  Party user = IssuedBy(srv);
  Party stranger = IssuedBy(SelfSigned("urn:other"));
  WriteFile(dir.Path() + "/user.der", user.cert.Der());
  WriteFile(dir.Path() + "/user.key", user.key.PemPkcs1());
  WriteFile(dir.Path() + "/stranger.der", stranger.cert.Der());
  WriteFile(dir.Path() + "/stranger.key", stranger.key.PemPkcs1());

  auto space = std::make_shared<server::MemoryAddressSpace>(server::ServerIdentity{"urn:corvane:test:server", {}});
  uint16_t ns = space->AddNamespace("DevicePoints");
  ASSERT_EQ(ns, 2);
  // The folder has to exist before the variables, since each of them names it as its parent.
  ASSERT_TRUE(space->AddObject({ua::NodeId(ns, 85), ua::NodeId(0, ua::id::ObjectsFolder), ua::NodeId(0, ua::id::HasComponent),
                                {ns, "DevicePoints"}, ua::LocalizedText("DevicePoints"), {}, ua::NodeId(0, ua::id::FolderType)}));
  // Adds a Double variable under the folder, starting at 0.0. A source callback supplies the value
  // on demand; dev.setpoint passes nullptr and relies on the stored value, which clients may
  // write.
  auto var = [&](const char* name, uint8_t access, server::ValueSource src) {
    server::VariableSpec v;
    v.id = ua::NodeId::String(ns, name);
    v.parent = ua::NodeId(ns, 85);
    v.browse_name = {ns, name};
    v.display_name = ua::LocalizedText(name);
    v.data_type = ua::NodeId(0, ua::id::Double);
    v.access_level = access;
    v.source = std::move(src);
    v.value.value = ua::Variant(0.0);
    return space->AddVariable(std::move(v));
  };
  ASSERT_TRUE(var("dev.temp", server::kAccessRead, [] {
    ua::DataValue d;
    d.value = ua::Variant(21.5);
    d.source_timestamp = ua::DateTime::Now();
    return std::optional<ua::DataValue>(d);
  }));
  ASSERT_TRUE(var("dev.setpoint", server::kAccessRead | server::kAccessWrite, nullptr));
  ASSERT_TRUE(var("dev.ticker", server::kAccessRead, [] {
    ua::DataValue d;
    // The integer division comes before the cast, so the value moves in whole steps. With a
    // nanosecond clock a step is 100 ms: a count of 12345678901 gives 123. That makes the node
    // change steadily for the subscription part of each case.
    d.value = ua::Variant(static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() / 100000000));
    return std::optional<ua::DataValue>(d);
  }));
  std::vector<std::string> written;
  // The write handler runs on the io thread while the test thread reads the list at the end, so
  // both take this mutex.
  std::mutex mu;
  space->SetWriteHandler([&](const ua::NodeId& n, const ua::DataValue&) {
    std::lock_guard l(mu);
    written.push_back(n.ToString());
  });

  boost::asio::io_context io;
  // Keeps run() from returning before the server has queued its first work.
  auto guard = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  server::ServerOptions o;
  o.listen_host = "127.0.0.1";
  o.port = corvane::testing::FreePort();
  // The port is chosen beforehand because the URL that the server announces, and that the case
  // file repeats, has to contain it.
  o.endpoint_urls = {"opc.tcp://127.0.0.1:" + std::to_string(o.port)};
  o.certificate = srv.cert;
  o.key = srv.key;
  o.security.push_back({&secure::PolicyNone(), MSM::None});
  const char* policies[] = {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
  for (const char* p : policies)
    for (MSM m : {MSM::Sign, MSM::SignAndEncrypt}) o.security.push_back({secure::FindPolicy(p), m});
  o.token_types = {ua::UserTokenType::Anonymous, ua::UserTokenType::UserName, ua::UserTokenType::Certificate};
  o.check_user = [](std::string_view u, std::string_view p) {
    // The single & evaluates both comparisons even when the user name is already wrong, so the
    // time taken does not tell which of the two failed. && would stop early.
    return secure::ConstantTimeEquals(u, "gwuser") & secure::ConstantTimeEquals(p, "gwpass");
  };
  o.check_user_certificate = [&](const secure::Certificate& c) {
    // Needs both the issuer's signature and a current validity period; a certificate from the
    // other issuer fails the first condition.
    return c.SignedBy(srv.cert) && c.ValidAt(std::chrono::system_clock::now());
  };
  auto server = server::Server::Start(io, o, space);
  ASSERT_TRUE(server) << server.error().What();

  // The case list: every policy and mode with each identity, then refusals.
  std::string cases;
  int n = 0;
  // Appends one JSON object to the list. Extra fields must bring their own leading comma. Each
  // case gets its own value to write, 1.5, then 2.5 and so on.
  auto add = [&](const std::string& policy, const std::string& mode, const std::string& id, const std::string& extra,
                 const std::string& expect) {
    if (!cases.empty()) cases += ",";
    // The expected status becomes part of a refusal's name, as in
    // None-None-username-BadUserAccessDenied. Results are kept in a map by name, so without it a
    // refusal would overwrite the good case with the same policy, mode and identity.
    std::string name = policy + "-" + mode + "-" + id + (expect == "ok" ? "" : "-" + expect);
    cases += "{" + Quote("name") + ":" + Quote(name) + "," + Quote("policy") + ":" + Quote(policy) + "," + Quote("mode") +
             ":" + Quote(mode) + "," + Quote("identity") + ":" + Quote(id) + "," + Quote("writeValue") + ":" +
             std::to_string(++n) + ".5," + Quote("expect") + ":" + Quote(expect) + extra + "}";
  };
  std::string userpass = "," + Quote("user") + ":" + Quote("gwuser") + "," + Quote("password") + ":" + Quote("gwpass");
  std::string cert = "," + Quote("certFile") + ":" + Quote(dir.Path() + "/user.der") + "," + Quote("keyFile") + ":" +
                     Quote(dir.Path() + "/user.key");
  std::vector<std::pair<std::string, std::string>> pm = {{"None", "None"}};
  for (const char* p : policies)
    for (const char* m : {"Sign", "SignAndEncrypt"}) pm.push_back({p, m});
  for (const auto& [p, m] : pm) {
    add(p, m, "anonymous", "", "ok");
    add(p, m, "username", userpass, "ok");
    add(p, m, "x509", cert, "ok");
  }
  add("Basic256Sha256", "SignAndEncrypt", "username",
      "," + Quote("user") + ":" + Quote("gwuser") + "," + Quote("password") + ":" + Quote("wrong"), "BadUserAccessDenied");
  add("None", "None", "username",
      "," + Quote("user") + ":" + Quote("gwuser") + "," + Quote("password") + ":" + Quote("wrong"), "BadUserAccessDenied");
  // The stranger's key does match its certificate, so what is refused is the issuer and not the
  // proof of possession.
  add("Basic256Sha256", "Sign", "x509",
      "," + Quote("certFile") + ":" + Quote(dir.Path() + "/stranger.der") + "," + Quote("keyFile") + ":" +
          Quote(dir.Path() + "/stranger.key"),
      "BadIdentityTokenRejected");
  WriteFile(dir.Path() + "/cases.json", "{" + Quote("url") + ":" + Quote(o.endpoint_urls[0]) + "," + Quote("pki") + ":" +
                                            Quote(dir.Path() + "/pki") + "," + Quote("cases") + ":[" + cases + "]}");

  std::string output;
  // The 120 seconds apply to each line read from the client, not to the whole run, so a long
  // matrix is fine as long as results keep coming.
  auto ran = corvane::testing::RunClientCases(dir.Path() + "/cases.json", 120s, &output);
  ASSERT_TRUE(ran) << output;
  const auto& results = *ran;
  // 11 pairs times 3 identities plus 3 refusals make 36. The loop below sees only the cases that
  // reported, so this count is what catches a missing one.
  EXPECT_EQ(results.size(), pm.size() * 3 + 3);
  // Refusals report OK as well, when the login failed in the expected way.
  for (const auto& [name, r] : results) EXPECT_EQ(r, "OK") << name;
  {
    std::lock_guard l(mu);
    // The accepted cases make at least 33 writes. The lock is still needed because the io thread
    // is running.
    EXPECT_GE(written.size(), pm.size() * 3) << "every good session wrote the setpoint";
  }
  (*server)->Stop();
  guard.reset();
  io.stop();
  // The callbacks hold references to locals of this test, so the thread must have ended before
  // they go out of scope.
  t.join();
}
