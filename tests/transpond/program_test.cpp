// The real program with its northbound services on: over the v3 link (mosquitto) it registers,
// asks for the time, answers a monitor request, loads a deploy package from the platform's file
// service (python http.server) whose simulator channel then runs, refuses a deploy address on
// another host and uploads its package; over the Huawei link (a platform script with a TLS
// mosquitto that checks the HMAC password) the platform receives "real" values and its SetValue
// reaches a simulator point. Second case: a server certificate made through the system API is
// presented by the OPC UA server after its restart, as a node-opcua client that trusts only it sees.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "service/deploy_package.h"
#include "support/process.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using corvane::testing::Program;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kPeersJs = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";

// Keeps the program's output flowing while waiting for the condition.
template <typename F>
bool Until(Program& p, F&& f, std::chrono::milliseconds limit = 15s) {
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  // A condition that blocks can overrun the limit by the length of its last call.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The predicate rejects every line, so this call serves as the pause between two tests of the
    // condition while it reads what the program printed.
    p.child().WaitFor([](const std::string&) { return false; }, 20ms);
  }
  return true;
}

// A deploy package with one simulator channel: a ramp and a set point of device "dev".
std::string SimPackage(const std::string& channel) {
  std::string out;
  // The writer hands its archive bytes to this sink, which holds a reference to out, so out has to
  // outlive zw.
  corvane::service::ZipWriter zw([&](std::string_view b) -> corvane::Result<> {
    out.append(b);
    return {};
  });
  EXPECT_TRUE(zw.Create(corvane::service::kChannelsEntry));
  // The channel's id is repeated as dataChannelID in both points below. The three must stay equal,
  // as this is what ties the points to the channel.
  EXPECT_TRUE(zw.Write(R"({"id":"cnbe2eaaaaaaaaaaaaa1","name":")" + channel +
                       R"(","protocol":"Simulator","options":{},"disabled":false,"simulate":true})" "\n"));
  EXPECT_TRUE(zw.Create(corvane::service::kPointsEntry));
  // The points entry holds one JSON object per line, not a JSON array. "ramp" has a generator and
  // is read-only; "sp" has none and is writable, so that a later SetValue can be seen in it.
  EXPECT_TRUE(zw.Write(R"J({"deviceID":"dev","pointID":"ramp","name":"ramp","type":"int","accessMode":"r",)J"
                       R"J("generator":"RAMP(200,0,100000,1)","dataChannelID":"cnbe2eaaaaaaaaaaaaa1"})J" "\n"
                       R"J({"deviceID":"dev","pointID":"sp","name":"sp","type":"double","accessMode":"rw",)J"
                       R"J("generator":"","dataChannelID":"cnbe2eaaaaaaaaaaaaa1"})J" "\n"));
  // A zip archive ends with its central directory, so out is not a readable package until the
  // writer is closed.
  EXPECT_TRUE(zw.Close());
  return out;
}

// Gives entry names with their unpacked contents, or an empty map when the data cannot be opened
// as an archive.
std::map<std::string, std::string> Unzip(const std::string& data) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  // The zero tells libzip not to free the buffer. It stays with the caller's string, which must
  // live until the archive is discarded.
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
    out[zip_get_name(za, i, 0)] = content;
  }
  // Discarding closes the archive without writing changes and also releases the source, which the
  // archive took over when it was opened.
  zip_discard(za);
  return out;
}

TEST(NorthboundProgram, V3ServicesAndHuaweiLink) {
  const std::string mqtt = nbtest::Env("CORVANE_MQTT_ADDR");
  if (mqtt.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
  auto [host, mqtt_port] = nbtest::SplitAddr(mqtt);
  nbtest::TempDir tmp("nb-e2e");
  // The process ID keeps the topics of test runs that share one broker apart.
  const std::string gw = "gw-nb-e2e-" + std::to_string(::getpid());
  const std::string secret = "hw-secret-" + std::to_string(::getpid());

  // The platform's file service with the package, and the Huawei platform.
  fs::create_directories(tmp.path() / "iot" / "files");
  nbtest::WriteFile(tmp.path() / "iot" / "files" / "pkg.zip", SimPackage("sim-e2e"));
  uint16_t http_port = nbtest::FreePort();
  corvane::testing::ChildProcess iot;
  ASSERT_TRUE(iot.Start({"/usr/bin/python3", std::string(TRANSPOND_TEST_DIR) + "/iot_server.py", std::to_string(http_port),
                         (tmp.path() / "iot").string()}));
  // The port must accept connections before the program is started, because Start of the child
  // says nothing about whether its server listens yet.
  ASSERT_TRUE(nbtest::WaitUntil([&] { return nbtest::PortOpen(http_port); }, 10s));
  auto pki = nbtest::MakePki(tmp.path() / "pki");
  uint16_t hw_port = nbtest::FreePort();
  corvane::testing::ChildProcess platform;
  ASSERT_TRUE(platform.Start({"/usr/bin/python3", std::string(TRANSPOND_TEST_DIR) + "/huawei_platform.py",
                              (tmp.path() / "hw").string(), std::to_string(hw_port), gw, secret, pki.server_crt.string(),
                              pki.server_key.string(), pki.ca_crt.string()}));
  // The platform script prints READY when it can be used, so the program's Huawei link does not
  // meet a closed port on its first try.
  ASSERT_TRUE(platform.WaitFor("READY", 20s));

  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  Program program(CORVANE_BINARY,
                  "OriginalUsername = \"admin\"\nOriginalPassword = \"Nb-E2E-pw\"\nGatewayID = \"" + gw + "\"\n"
                  "GatewaySecret = \"" + secret + "\"\nSN = \"SN-" + gw + "\"\nProjectID = \"proj-e2e\"\n"
                  "IoTServerBaseUrl = \"" + base + "\"\n"
                  "[MQTT]\nEnabled = true\nHost = \"" + host + "\"\nPort = " + std::to_string(mqtt_port) + "\nKeepAlive = 5\n"
                  "[HuaweiIot]\nEnabled = true\nServerAddr = \"tls://127.0.0.1:" + std::to_string(hw_port) + "\"\n");
  // The platform's certificate comes from the PKI made for this test, so its CA is put into the
  // program's directory before the program starts.
  fs::create_directories(fs::path(program.dir().Path()) / "huawei");
  fs::copy_file(pki.ca_crt, fs::path(program.dir().Path()) / "huawei" / "ca.crt");
  // The observer subscribes before the program starts; otherwise the register message sent on
  // connection could be missed.
  nbtest::Observer obs("tcp://" + mqtt, {"api/v3/event/+/" + gw, "api/v3/event/+/" + gw + "/+", "api/v3/service/+/" + gw,
                                         "api/v3/service/+/+/" + gw});
  ASSERT_TRUE(program.Start()) << program.Output();
  ASSERT_EQ(program.Login("admin", "Nb-E2E-pw").status, 200);
  // Waits for one message on a topic in slices of 50 ms, so that Until can read the program's
  // output in between. It returns an empty optional when the time runs out.
  auto take = [&](const std::string& topic, std::chrono::milliseconds wait = 15s) {
    std::optional<nbtest::Msg> m;
    Until(program, [&] { return (m = obs.Take(topic, 50ms)).has_value(); }, wait);
    return m;
  };

  // Register and the time exchange on connection.
  auto reg = take("api/v3/event/register/" + gw);
  ASSERT_TRUE(reg) << program.Output();
  EXPECT_EQ(Json::parse(reg->payload)["projectID"], "proj-e2e");
  auto ntp = take("api/v3/service/ntp/request/" + gw);
  ASSERT_TRUE(ntp);
  Json req = Json::parse(ntp->payload);
  int64_t now = req["deviceSendTime"];
  // The reply repeats the request's id and send time and sets the server's times 5 and 6 later.
  // The log line waited for next shows that the program went through its time step.
  obs.Publish("api/v3/service/ntp/response/" + gw,
              Json{{"id", req["id"]}, {"deviceSendTime", now}, {"serverRecvTime", now + 5}, {"serverSendTime", now + 6}}.dump(), 0);
  EXPECT_TRUE(Until(program, [&] { return program.child().out().find("time local: Asia/Shanghai") != std::string::npos; }))
      << program.child().out();

  // Monitor.
  obs.Publish("api/v3/service/monitor/request/" + gw, R"({"id":"mon-e2e"})", 0);
  auto mon = take("api/v3/service/monitor/response/" + gw);
  ASSERT_TRUE(mon);
  Json info = Json::parse(mon->payload);
  EXPECT_EQ(info["id"], "mon-e2e");
  EXPECT_EQ(info["info"]["sn"], "SN-" + gw) << mon->payload;
  EXPECT_TRUE(info["info"]["cpuPerf"].is_array()) << mon->payload;

  // A deploy address that would leave the platform is refused; the package from the platform loads.
  const std::string ack = "api/v3/service/ack/" + gw;
  obs.Publish("api/v3/service/deploy/" + gw, ".evil.example/pkg.zip", 0);
  // Refusal, deployment and upload all answer on the same topic. Each answer is taken before the
  // next request goes out, so that none is mistaken for another.
  auto refused = take(ack);
  ASSERT_TRUE(refused);
  Json r = Json::parse(refused->payload);
  EXPECT_EQ(r["errCode"], 500);
  EXPECT_NE(r["errMsg"].get<std::string>().find("refused"), std::string::npos) << refused->payload;
  obs.Publish("api/v3/service/deploy/" + gw, "/pkg.zip", 0);
  auto deployed = take(ack, 30s);
  ASSERT_TRUE(deployed) << program.Output();
  // The answer carries the deploy text as its id, and success shows as a missing errCode, not as
  // an errCode of zero.
  EXPECT_EQ(Json::parse(deployed->payload)["id"], "/pkg.zip");
  EXPECT_FALSE(Json::parse(deployed->payload).contains("errCode")) << deployed->payload;
  // The new channel runs: its ramp goes out on the v3 real topic.
  bool ramp = Until(program, [&] {
    auto m = obs.Take("api/v3/event/real/" + gw, 50ms);
    // A real message without the ramp is consumed and the wait goes on, since other values may go
    // out first.
    return m && m->payload.find("\"ramp\"") != std::string::npos;
  }, 20s);
  EXPECT_TRUE(ramp) << program.Output();

  // Upload with a token: the platform receives the package holding the deployed channel.
  obs.Publish("api/v3/service/upload/request/" + gw, "tok-e2e", 0);
  auto uploaded = take(ack, 30s);
  ASSERT_TRUE(uploaded);
  EXPECT_FALSE(Json::parse(uploaded->payload).contains("errCode")) << uploaded->payload;
  fs::path post = tmp.path() / "iot" / "posts" / "1.path";
  // The answer on the ack topic and the file written by the server come from two processes, so the
  // file is waited for instead of being expected at once.
  ASSERT_TRUE(Until(program, [&] { return fs::exists(post); }));
  EXPECT_EQ(nbtest::ReadFile(post), "/iot/api/v1/gateway/upload/" + gw + "/tok-e2e");
  auto entries = Unzip(nbtest::ReadFile(tmp.path() / "iot" / "posts" / "1.bin"));
  // Indexing a missing entry gives an empty string, in which the search fails, so an incomplete or
  // unreadable package fails the check without crashing the test.
  EXPECT_NE(entries["data_channels.json"].find("sim-e2e"), std::string::npos);
  EXPECT_NE(entries["device_points.json"].find("\"sp\""), std::string::npos);

  // Huawei: the device logged in with the HMAC password and sends "real" messages.
  auto login = platform.WaitFor("CONNECT ", 20s);
  ASSERT_TRUE(login) << program.Output();
  // WaitFor returns the text behind the prefix it was given, so the login line starts directly
  // with the gateway ID.
  EXPECT_TRUE(login->starts_with(gw + "_0_0_")) << *login;
  bool real = Until(program, [&] {
    auto up = platform.WaitFor("UP ", 50ms);
    if (!up) return false;
    // With exceptions switched off, text that is not JSON gives a discarded value, and the
    // is_object test below skips it.
    Json m = Json::parse(*up, nullptr, false);
    // The content field is itself a string holding JSON, so it is searched as text after the outer
    // message has been parsed.
    return m.is_object() && m["name"] == "real" && m["content"].get<std::string>().find("\"ramp\"") != std::string::npos;
  }, 20s);
  EXPECT_TRUE(real);
  // Its SetValue reaches the simulator's set point.
  nbtest::WriteFile(tmp.path() / "hw" / "outbox" / "sv.tmp",
                    Json{{"request_id", "sv-1"},
                         {"command", {{"object_device_id", gw}, {"service_id", "gateway"}, {"command_name", "SetValue"},
                                      {"paras", {{"deviceID", "dev"}, {"pointID", "sp"}, {"value", "7.25"}}}}}}
                        .dump());
  fs::rename(tmp.path() / "hw" / "outbox" / "sv.tmp", tmp.path() / "hw" / "outbox" / "sv.json");
  EXPECT_TRUE(Until(program, [&] { return platform.WaitFor("RESP sv-1", 50ms).has_value(); }, 15s));
  // The response shows that the command was answered; reading the point back over HTTP shows that
  // the value arrived. It is sent as the text "7.25" and comes back as a number, and 7.25 is exact
  // in binary, so plain equality holds.
  bool written = Until(program, [&] {
    auto a = program.http().Send("GET", "/api/v1/data/findLast?deviceID=dev&pointID=sp");
    auto j = a.json();
    return j.is_object() && j.value("success", false) && j["data"]["value"] == 7.25;
  }, 15s);
  EXPECT_TRUE(written) << program.Output();

  // An interrupt must lead to an orderly end with exit code 0 within 30 seconds. The secret is
  // searched for after that, so the output of the shutdown is covered too.
  program.child().Signal(SIGINT);
  EXPECT_EQ(program.child().Wait(30s).code, 0) << program.Output();
  EXPECT_EQ(program.Output().find(secret), std::string::npos) << "the device secret is never logged";
}

TEST(NorthboundProgram, GeneratedServerCertificateIsPresentedAfterRestart) {
  ASSERT_TRUE(fs::exists(kPeersJs + "/node_modules/node-opcua")) << "run scripts/install-deps.sh --peers";
  int opc = corvane::testing::FreePort();
  Program program(CORVANE_BINARY, "OriginalUsername = \"admin\"\nOriginalPassword = \"Nb-E2E-pw\"\n"
                                  "[OPCUA]\nEnabled = true\nAuthMode = \"anonymous\"\nPort = " + std::to_string(opc) + "\n"
                                  "[[OPCUA.Security]]\nPolicy = \"Basic256Sha256\"\nMode = [\"SE\"]\n");
  ASSERT_TRUE(program.Start()) << program.Output();
  ASSERT_EQ(program.Login("admin", "Nb-E2E-pw").status, 200);
  const fs::path dir = fs::path(program.dir().Path()) / "opcua" / "server";
  // The program creates its first certificate by itself after starting. It is read before the API
  // call so that the new file can be compared with it.
  ASSERT_TRUE(Until(program, [&] { return fs::exists(dir / "cert.der"); }));
  const std::string old_der = nbtest::ReadFile(dir / "cert.der");

  auto gen = program.http().Send("POST", "/api/v1/system/opcua/gen_server_cert");
  ASSERT_EQ(gen.status, 200) << gen.body;
  // The call replaces the file on disk straight away, while the running server goes on with the
  // certificate it started with. The two connections below depend on this difference.
  const std::string new_der = nbtest::ReadFile(dir / "cert.der");
  ASSERT_NE(new_der, old_der);
  auto text = nbtest::Shell("openssl x509 -inform DER -in '" + (dir / "cert.der").string() + "' -noout -text");
  EXPECT_NE(text.out.find("Public-Key: (4096 bit)"), std::string::npos) << text.out;

  nbtest::TempDir pki("nb-trust");
  // Runs the client once and returns its whole output. Both runs are given cert.der after its
  // replacement, so both trust the new certificate, and the tag gives each run its own directory
  // so that nothing carries over.
  auto connect = [&](const std::string& tag) {
    corvane::testing::Child node("/usr/bin/node",
                                 {"--security-revert=CVE-2023-46809", kPeersJs + "/opcua_trust.js",
                                  "opc.tcp://127.0.0.1:" + std::to_string(opc), (pki.path() / tag).string(),
                                  (dir / "cert.der").string()},
                                 {{"HOME", pki.path().string()}});
    Until(program, [&] {
      // Two processes are read in turn here: the client by this call and the program by Until. The
      // loop ends on either result word, so a refusal does not cost the full 60 seconds.
      node.WaitFor([](const std::string&) { return false; }, 20ms);  // reads the client's output
      return node.out().find("CONNECTED") != std::string::npos || node.out().find("FAILED") != std::string::npos;
    }, 60s);
    node.Wait(10s);
    return node.out();
  };
  // Until the restart the server still presents its former certificate.
  auto before = connect("before");
  // The refusal is needed as a counter-check: without it, a client that accepts any certificate
  // would pass the second half as well. The missing first letter in the next search lets both
  // "Certificate" and "certificate" match.
  EXPECT_NE(before.find("FAILED"), std::string::npos) << before;
  EXPECT_NE(before.find("ertificate"), std::string::npos) << "refused for its certificate: " << before;
  // The restart goes through the API, and the program itself keeps running, so the later success
  // is due to the server loading the new file.
  ASSERT_EQ(program.http().Send("POST", "/api/v1/system/opcua/restart").status, 200);
  auto after = connect("after");
  EXPECT_NE(after.find("CONNECTED"), std::string::npos) << after << program.Output();

  program.child().Signal(SIGINT);
  EXPECT_EQ(program.child().Wait(30s).code, 0);
}

}  // namespace
