// node-opcua clients against the OPC UA server of all points, one server start per authentication
// mode, each under every configured policy and mode: read, write of a read-write point (routed),
// refused write of a read-only point, browse of "DevicePoints" and a subscription; then refused
// logins. The certificate login uses the files of the client-certificate archive.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace corvane::opcuaserver_test {
namespace {

// Adds the quotes without escaping anything, so it suits the plain words, policy names and paths
// used here but not text that holds a quote or a backslash.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The temporary stream is closed at the end of the statement, so the file is complete when the
// next line runs. Binary mode keeps the DER bytes as they are.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Builds one JSON case file per authentication mode, lets the Node.js peer run all its cases
// against the restarted server, then compares the peer's results and the writes that reached the
// router.
TEST(OpcUaServerInterop, NodeOpcuaClientsUnderEveryAuthModePolicyAndMode) {
  ASSERT_TRUE(corvane::testing::NodeOpcuaInstalled()) << "run scripts/install-deps.sh --peers (npm ci in tests/peers-js)";
  ServerEnv env;
  auto col = env.AddCollector();
  col->Add("dev", "temp", "double", "r", Value(21.5));
  col->Add("dev", "setpoint", "double", "rw", Value(0.0));
  // Changes every 50 ms from its own thread, which gives the subscriptions fresh values to report.
  auto ticker = col->Add("dev", "ticker", "double", "r", Value(0.0));
  std::atomic<bool> stop{false};
  std::thread tick([&] {
    for (double v = 1; !stop; ++v) {
      {
        // The server reads the point from other threads, so the value changes under the point's
        // lock.
        std::lock_guard l(*ticker);
        ticker->Value = Value(v);
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  const char* policies[] = {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
  env.Settings([&](config::OPCUAConfig& o) {
    std::vector<config::OPCUASecurity> sec = {{"None", {}}};
    // Each policy is offered with both options, which must stay in step with the Sign and
    // SignAndEncrypt pairs listed in pm below.
    for (const char* p : policies) sec.push_back({p, std::vector<std::string>{"S", "SE"}});
    o.Security = sec;
    o.Username = "gwuser";
    o.Password = "gwpass";
  });
  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24 * 3650), env.Dir()));
  auto zip = ArchiveEntries(env.Dir());
  corvane::testing::TempDir files;
  WriteFile(files.Path() + "/user.der", zip["UaExpert/cert.der"]);
  WriteFile(files.Path() + "/user.key", zip["cert.key"]);
  // A second folder with its own generated certificates yields a user that env's server did not
  // issue, for the refused login.
  corvane::testing::TempDir other;
  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24), other.Path()));
  auto stranger = ArchiveEntries(other.Path());
  WriteFile(files.Path() + "/stranger.der", stranger["UaExpert/cert.der"]);
  WriteFile(files.Path() + "/stranger.key", stranger["cert.key"]);

  // One pair for None plus five policies times two modes gives 11 pairs, the number of good
  // sessions in each authentication mode.
  std::vector<std::pair<std::string, std::string>> pm = {{"None", "None"}};
  for (const char* p : policies)
    for (const char* m : {"Sign", "SignAndEncrypt"}) pm.push_back({p, m});
  // Returns JSON members with a leading comma, to be put behind "expect" inside a case object. For
  // an anonymous identity it is empty and the object ends there.
  auto credentials = [&](const std::string& id, const std::string& password, const std::string& file) {
    if (id == "username") return "," + Quote("user") + ":" + Quote("gwuser") + "," + Quote("password") + ":" + Quote(password);
    if (id == "x509")
      return "," + Quote("certFile") + ":" + Quote(files.Path() + "/" + file + ".der") + "," + Quote("keyFile") + ":" +
             Quote(files.Path() + "/" + file + ".key");
    return std::string();
  };
  struct Refusal {
    std::string policy, mode, extra, expect;
  };
  struct Mode {
    std::string auth, identity;
    std::vector<Refusal> refusals;
  };
  // The wrong password is tried over an encrypted channel and over None, as the refusal must not
  // depend on the channel. The stranger's certificate fails with a different status than a wrong
  // password.
  const Mode modes[] = {
      {"anonymous", "anonymous", {}},
      {"username", "username",
       {{"Basic256Sha256", "SignAndEncrypt", credentials("username", "wrong", ""), "BadUserAccessDenied"},
        {"None", "None", credentials("username", "wrong", ""), "BadUserAccessDenied"}}},
      {"x509", "x509", {{"Aes256_Sha256_RsaPss", "SignAndEncrypt", credentials("x509", "", "stranger"), "BadIdentityTokenRejected"}}},
  };
  // Counts on through all modes, so each case writes its own value: the anonymous cases write 1.5
  // to 11.5 and the username cases begin at 12.5. A value left by an earlier case cannot pass for
  // a new one.
  int n = 0;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.auth);
    env.Settings([&](config::OPCUAConfig& o) { o.AuthMode = m.auth; });
    // The first pass creates the manager here. Each pass starts the server anew with the
    // authentication mode just set, on the same port.
    env.Manager().Reset();
    ASSERT_TRUE(env.Manager().Running());
    std::string cases;
    auto add = [&](const std::string& policy, const std::string& mode, const std::string& id, const std::string& extra,
                   const std::string& expect) {
      if (!cases.empty()) cases += ",";
      // The peer's results are looked up by name. The suffix keeps a refusal apart from the good
      // case of the same policy and mode, as in "username-None-None-BadUserAccessDenied".
      std::string name = m.auth + "-" + policy + "-" + mode + (expect == "ok" ? "" : "-" + expect);
      cases += "{" + Quote("name") + ":" + Quote(name) + "," + Quote("policy") + ":" + Quote(policy) + "," +
               Quote("mode") + ":" + Quote(mode) + "," + Quote("identity") + ":" + Quote(id) + "," +
               Quote("writeValue") + ":" + std::to_string(++n) + ".5," + Quote("expect") + ":" + Quote(expect) + extra + "}";
    };
    for (const auto& [p, md] : pm) add(p, md, m.identity, credentials(m.identity, "gwpass", "user"), "ok");
    for (const auto& r : m.refusals) add(r.policy, r.mode, m.identity, r.extra, r.expect);
    std::string cfg = files.Path() + "/cases-" + m.auth + ".json";
    WriteFile(cfg, "{" + Quote("url") + ":" + Quote(env.Url()) + "," + Quote("pki") + ":" + Quote(files.Path() + "/pki") +
                       "," + Quote("cases") + ":[" + cases + "]}");

    // The recorded writes pile up over the modes, so the count before the run is subtracted later.
    size_t routed_before = env.Writes().size();
    std::string output;
    auto ran = corvane::testing::RunClientCases(cfg, 180s, &output);
    ASSERT_TRUE(ran) << output;
    const auto& results = *ran;
    // Catches cases that returned no result, which the loop below would not notice. In username
    // mode 11 good cases and 2 refusals make 13.
    EXPECT_EQ(results.size(), pm.size() + m.refusals.size());
    for (const auto& [name, r] : results) EXPECT_EQ(r, "OK") << name;
    auto writes = env.Writes();
    // The refused logins must add nothing: 13 username cases still leave 11 new writes.
    ASSERT_EQ(writes.size() - routed_before, pm.size()) << "every good session's write reached the router";
    EXPECT_EQ(writes.back().device, "dev");
    EXPECT_EQ(writes.back().point, "setpoint");
  }
  // The thread sees the flag after its current sleep. It uses stop and ticker by reference, so it
  // has to end before they go out of scope.
  stop = true;
  tick.join();
}

}  // namespace
}  // namespace corvane::opcuaserver_test
