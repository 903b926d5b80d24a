// The Huawei Cloud IoT forwarding: the device-access texts (the password checked against
// openssl's HMAC), and the link against a script acting as the platform (mosquitto with a TLS
// listener that admits the device only with the platform's HMAC password): message-up of values
// and states, every command with its response, the upload to python's http.server, refused
// logins and certificates, and Stop while connecting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "eventbus/eventbus.h"
#include "helpers.h"
#include "support/process.h"
#include "transpond/huawei/huawei.h"

namespace corvane::transpond::huawei {
namespace {

using namespace std::chrono_literals;
using nbtest::WaitUntil;
namespace fs = std::filesystem;

// Checks the device-access texts as plain functions, then runs the link against a scripted
// platform in a process of its own. The fixture builds a link from its configuration, a bus and
// recording operations. Bus events go out through the link and come back as lines of the script's
// output, while commands are dropped into the script's outbox, reach the operations through the
// link and are answered in another output line. The configuration is shared with the link by
// callback, so a test must finish changing it before the link runs on another thread.
TEST(HuaweiDeviceAccess, PasswordClientIdAndTopics) {
  const Time t = Time::Utc(2026, 3, 7, 9, 45, 12);
  EXPECT_EQ(HourStamp(t), "2026030709");
  // The hour is UTC whatever the zone of the time.
  EXPECT_EQ(HourStamp(t.InLocal()), "2026030709");
  EXPECT_EQ(ClientID("gw-1", t), "gw-1_0_0_2026030709");
  // The hour stamp is the HMAC key and the secret is the message. With -r the digest comes first
  // on the line, and SHA-256 in hex takes 64 characters, so the rest is cut off.
  auto ref = nbtest::Shell("printf %s 'sêcret-42' | openssl dgst -sha256 -hmac 2026030709 -r");
  ASSERT_EQ(ref.rc, 0);
  EXPECT_EQ(Password("sêcret-42", t), ref.out.substr(0, 64));

  EXPECT_EQ(MessageUpTopic("gw-1"), "$oc/devices/gw-1/sys/messages/up");
  EXPECT_EQ(CommandFilter("gw-1"), "$oc/devices/gw-1/sys/commands/#");
  EXPECT_EQ(CommandResponseTopic("gw-1", "r7"), "$oc/devices/gw-1/sys/commands/response/request_id=r7");
  struct {
    std::string topic;
    std::optional<std::string> id;
  } topics[] = {
      {"$oc/devices/gw-1/sys/commands/request_id=abc-1", "abc-1"},
      {"$oc/devices/gw-1/sys/commands/response/request_id=abc-1", std::nullopt},  // our own answer
      {"$oc/devices/gw-2/sys/commands/request_id=abc-1", std::nullopt},
      {"$oc/devices/gw-1/sys/commands/request_id=", std::nullopt},
  };
  for (const auto& c : topics) EXPECT_EQ(CommandRequestID("gw-1", c.topic), c.id) << c.topic;

  struct {
    std::string addr, uri;  // empty uri: refused
  } addrs[] = {
      {"tls://iot-mqtts.cn-north-4.myhuaweicloud.com:8883", "ssl://iot-mqtts.cn-north-4.myhuaweicloud.com:8883"},
      {"ssl://127.0.0.1:9000", "ssl://127.0.0.1:9000"},
      {"mqtts://h.example", "ssl://h.example:8883"},
      {"h.example:1884", "ssl://h.example:1884"},
      {"tcp://h.example:1883", ""},  // never in the clear
      {"tls://h.example:8883/path", ""},
      {"", ""},
  };
  for (const auto& c : addrs) {
    auto r = ServerURI(c.addr);
    if (c.uri.empty()) {
      EXPECT_FALSE(r) << c.addr;
    } else {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().What();
      EXPECT_EQ(*r, c.uri);
    }
  }
}

// The platform script with its broker; lines of its output are read with Line().
class Platform {
 public:
  Platform(const fs::path& dir, const std::string& device, const std::string& secret, const nbtest::Pki& pki)
      : dir_(dir), port_(nbtest::FreePort()) {
    ok_ = proc_.Start({"/usr/bin/python3", std::string(TRANSPOND_TEST_DIR) + "/huawei_platform.py", dir.string(),
                       std::to_string(port_), device, secret, pki.server_crt.string(), pki.server_key.string(), pki.ca_crt.string()});
    // The constructor returns only after the script has said READY or 20 s have passed, so a test
    // must check ok() before it uses the platform.
    ok_ = ok_ && proc_.WaitFor("READY", 20s).has_value();
  }
  bool ok() const { return ok_; }
  std::string Addr() const { return "tls://127.0.0.1:" + std::to_string(port_); }
  // The next line starting with the prefix (others are dropped), without the prefix.
  std::optional<std::string> Line(const std::string& prefix, std::chrono::milliseconds wait = 10s) {
    // Lines dropped on the way are gone for later calls, so a test has to ask for lines in the
    // order the script prints them.
    return proc_.WaitFor(prefix, wait);
  }
  // The broker's log, for failure messages.
  std::string BrokerLog() const { return nbtest::ReadFile(dir_ / "broker.log"); }
  void Command(const std::string& request_id, const OrderedJson& cmd) {
    OrderedJson m = {{"request_id", request_id}, {"command", cmd}};
    // The command is written under a .tmp name and renamed when complete. A rename within one
    // folder is atomic, so a reader looking for .json files never meets half a command. The outbox
    // folder must already exist, as nothing here creates it.
    auto tmp = dir_ / "outbox" / (request_id + ".tmp");
    nbtest::WriteFile(tmp, m.dump());
    fs::rename(tmp, dir_ / "outbox" / (request_id + ".json"));
  }

 private:
  fs::path dir_;
  int port_;
  corvane::testing::ChildProcess proc_;
  bool ok_ = false;
};

// The operations may run on the link's threads while the test reads, hence the lock. Take empties
// the list, so each case sees only the calls made since the last one.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

class TranspondHuawei : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = nbtest::MakePki(tmp_.path() / "pki");
    // The process id keeps the gateway's name apart from that of another test process running at
    // the same time.
    gw_ = "hw-" + std::to_string(getpid());
    cfg_.GatewayID = gw_;
    cfg_.GatewaySecret = "device-secret-" + std::to_string(getpid());
    // The address stays empty until MakeLink sets it, because the platform's port is known only
    // once a test has started it.
    cfg_.HuaweiIot = config::HuaweiIotConfig{true, ""};
    fs::create_directories(tmp_.path() / "wd" / "huawei");
  }

  // Writes the address into cfg_, so HuaweiIot must be set when this is called. The link keeps
  // pointers to the fixture's bus, configuration and recorder, and must be gone before the fixture
  // is. Without with_ca nothing is copied, but a certificate left by an earlier call stays.
  std::unique_ptr<Link> MakeLink(const std::string& addr, bool with_ca) {
    cfg_.HuaweiIot->ServerAddr = addr;
    if (with_ca) fs::copy_file(pki_.ca_crt, tmp_.path() / "wd" / "huawei" / "ca.crt", fs::copy_options::overwrite_existing);
    Options o;
    // Each call copies cfg_ as it is then, so a change made after the link was built still shows.
    o.config = [this] { return std::make_shared<const config::Config>(cfg_); };
    o.bus = &bus_;
    o.work_dir = tmp_.path() / "wd";
    // The short pause lets a test see repeated logins within its waiting time.
    o.retry = 300ms;
    o.upload_timeout = 10s;
    auto link = std::make_unique<Link>(o);
    Ops ops;
    ops.SetValue = [this](const std::string& d, const std::string& p, const std::string& v) -> Result<> {
      // Recorded before the check for "ro", so a write that fails still appears among the calls.
      rec_.Add("set " + d + "/" + p + "=" + v);
      if (p == "ro") return Fail("point is read only: ro");
      return {};
    };
    ops.BatchSetValue = [this](const iot::BatchSetValueRequest& r) -> Result<> {
      std::string s = "batch " + r.ID;
      for (const auto& [dev, points] : r.Devices) {
        for (const auto& [point, value] : points) s += " " + dev + "/" + point + "=" + value;
      }
      rec_.Add(s);
      return {};
    };
    ops.RestartDataChannel = [this](const std::string& id) -> Result<> {
      rec_.Add("restart " + id);
      return {};
    };
    ops.DownloadDeployFile = [this](const std::string& url) -> Result<> {
      rec_.Add("deploy " + url);
      return {};
    };
    // The package is passed to the sink in one piece, and the sink's result is returned as the
    // result of the export.
    ops.ExportPackage = [](const std::function<Result<>(std::string_view)>& sink) { return sink("PK-huawei-package"); };
    link->SetOps(std::move(ops));
    return link;
  }

  // Declared first and so destroyed last, after the members that follow.
  nbtest::TempDir tmp_{"huawei"};
  nbtest::Pki pki_;
  std::string gw_;
  config::Config cfg_;
  eventbus::Bus bus_;
  Recorded rec_;
};

TEST_F(TranspondHuawei, MessagesAndCommandsOverTheVerifiedLink) {
  Platform platform(tmp_.path() / "platform", gw_, cfg_.GatewaySecret, pki_);
  ASSERT_TRUE(platform.ok());
  // The file service for uploads.
  uint16_t http_port = nbtest::FreePort();
  corvane::testing::ChildProcess http;
  ASSERT_TRUE(http.Start({"/usr/bin/python3", std::string(TRANSPOND_TEST_DIR) + "/iot_server.py", std::to_string(http_port),
                          (tmp_.path() / "iot").string()}));
  ASSERT_TRUE(WaitUntil([&] { return nbtest::PortOpen(http_port); }, 10s));
  // Set before the link's thread starts, because cfg_ is read there without a lock.
  cfg_.IoTServerBaseUrl = "http://127.0.0.1:" + std::to_string(http_port);

  auto link = MakeLink(platform.Addr(), true);
  // Run blocks until the link is connected, so it gets its own thread while the test polls.
  std::jthread run([&] { link->Run(); });
  ASSERT_TRUE(WaitUntil([&] { return link->Connected(); }, 20s));
  auto login = platform.Line("CONNECT ");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, ClientID(gw_, Time::Now()) + " " + gw_);
  run.join();  // Run returns once connected

  // Bus events become message-up messages named by their kind, content = their JSON text.
  iot::PointData p;
  p.DeviceID = "boiler";
  p.PointID = "temp";
  p.Value = Value(71.5);
  p.Timestamp = Time::Local(2026, 1, 2, 3, 4, 5);
  std::vector<iot::PointData> points{p};
  iot::DeviceState ds;
  ds.DeviceID = "boiler";
  ds.State = 2;
  iot::ChannelState cs{gw_, "ch-1", true, false, Time::Local(2026, 1, 2)};
  // The feeds are in place once Run returned.
  ASSERT_TRUE(WaitUntil([&] { return bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData) == 1; }, 5s));
  bus_.Publish(eventbus::CloudRealtimeDataEvent(points));
  bus_.Publish(eventbus::DeviceStateEvent(ds));
  bus_.Publish(eventbus::DataChannelStateEvent(cs));
  // Keyed by message name, so the three messages may arrive in any order.
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 3; ++i) {
    auto up = platform.Line("UP ");
    ASSERT_TRUE(up) << i << "\n" << platform.BrokerLog();
    auto j = ParseJson(*up);
    ASSERT_TRUE(j) << *up;
    EXPECT_EQ((*j)["object_device_id"], gw_);
    std::string id = (*j)["id"];
    EXPECT_EQ(id.size(), 32u);
    contents[(*j)["name"]] = (*j)["content"];
  }
  EXPECT_EQ(contents["real"], iot::EncodeList(points));
  EXPECT_EQ(contents["dev_state"], ds.Encode());
  EXPECT_EQ(contents["chan_state"], cs.Encode());

  // Commands, each answered with success; what reached the gateway is recorded.
  const std::string base = cfg_.IoTServerBaseUrl;
  // An empty calls list means that the command is answered but must not reach an operation.
  struct Case {
    std::string name;
    OrderedJson paras;
    std::vector<std::string> calls;
  } cases[] = {
      {"SetValue", {{"deviceID", "boiler"}, {"pointID", "setpoint"}, {"value", "42"}}, {"set boiler/setpoint=42"}},
      {"SetValue", {{"deviceID", "boiler"}, {"pointID", "ro"}, {"value", "1"}}, {"set boiler/ro=1"}},  // failure logged
      {"SetValue", {{"deviceID", "boiler"}, {"pointID", "setpoint"}, {"value", 42}}, {}},  // not a text
      {"SetValue", {{"deviceID", "boiler"}, {"pointID", "setpoint"}}, {}},
      {"BatchSetValue", {{"id", "b1"}, {"devices", {{"boiler", {{"a", "1"}, {"b", "2"}}}}}}, {"batch b1 boiler/a=1 boiler/b=2"}},
      {"DataChannelRestart", {{"dataChannelID", "ch-9"}}, {"restart ch-9"}},
      {"GatewayDeploy", {{"fileUrl", base + "/files/pkg.zip"}}, {"deploy " + base + "/files/pkg.zip"}},
      {"GatewayDeploy", {{"fileUrl", "http://evil.example:" + std::to_string(http_port) + "/pkg.zip"}}, {}},
      {"PTZRequest", {{"deviceID", "cam"}, {"funcCode", "up"}}, {}},
      {"UploadRequest", {{"token", "t"}}, {}},  // not a text: "paras is empty"
      {"Unknown", {{"x", 1}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string rid = "req-" + std::to_string(++n);
    platform.Command(rid, {{"object_device_id", gw_}, {"service_id", "gateway"}, {"command_name", c.name}, {"paras", c.paras}});
    auto resp = platform.Line("RESP ");
    ASSERT_TRUE(resp) << c.name;
    // The space after the id belongs to the comparison: without it, an answer to "req-10" would
    // also pass for "req-1".
    EXPECT_EQ(resp->substr(0, rid.size() + 1), rid + " ") << c.name;
    auto j = ParseJson(resp->substr(rid.size() + 1));
    ASSERT_TRUE(j);
    // The code is 0 even for refused, unknown and failed commands, so it says only that the
    // command was taken. What was really done shows in the recorded calls.
    EXPECT_EQ((*j)["result_code"], 0);
    // Read right after the answer, so an operation has to be finished before its answer goes out.
    EXPECT_EQ(rec_.Take(), c.calls) << c.name << " " << c.paras.dump();
  }
  // The upload token is one path segment; the body is the package.
  platform.Command("req-up", {{"command_name", "UploadRequest"}, {"paras", "tok/1"}});
  // The answer doesn't show that the upload is done, so the test then waits for the posted request
  // itself.
  ASSERT_TRUE(platform.Line("RESP req-up"));
  auto posted = tmp_.path() / "iot" / "posts" / "1.path";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(posted); }, 10s));
  // The slash in "tok/1" must arrive as %2F, or the token would become two path segments.
  EXPECT_EQ(nbtest::ReadFile(posted), "/api/v1/gateway/upload/" + gw_ + "/tok%2F1");
  EXPECT_EQ(nbtest::ReadFile(tmp_.path() / "iot" / "posts" / "1.bin"), "PK-huawei-package");
  EXPECT_EQ(nbtest::ReadFile(tmp_.path() / "iot" / "posts" / "1.type"), "application/octet-stream");

  // After Stop nothing is sent and the feeds are gone.
  link->Stop();
  EXPECT_FALSE(link->Connected());
  EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData), 0u);
  bus_.Publish(eventbus::CloudRealtimeDataEvent(points));
  // Silence can only be shown by waiting, here for 1.5 s after an event that would have been sent
  // before Stop.
  EXPECT_FALSE(platform.Line("UP ", 1500ms));

  // Restart connects again in a task of its own and brings the feeds back.
  link->Restart();
  // A new login line proves a fresh connection, and the subscription count then shows that the
  // feed is back before the next event is published.
  ASSERT_TRUE(platform.Line("CONNECT ", 20s));
  ASSERT_TRUE(WaitUntil([&] { return bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData) == 1; }, 10s));
  bus_.Publish(eventbus::CloudRealtimeDataEvent(points));
  EXPECT_TRUE(platform.Line("UP ", 10s));
}

TEST_F(TranspondHuawei, RefusedLoginsRetryAndStopEndsTheLoop) {
  // An empty secret stands for the gateway's own, so in the second case only the missing CA
  // certificate can stop the login.
  struct Case {
    std::string name;
    bool with_ca;
    std::string secret;
  } cases[] = {
      {"wrong secret", true, "the-platform-s-secret"},
      {"unverified platform", false, ""},  // the platform's certificate is not trusted
  };
  for (const auto& c : cases) {
    // The platform knows another secret than the gateway's in the first case.
    Platform platform(tmp_.path() / ("p-" + std::to_string(&c - cases)), gw_,
                      c.secret.empty() ? cfg_.GatewaySecret : c.secret, pki_);
    ASSERT_TRUE(platform.ok());
    // The first case leaves its certificate in the work folder, and the second would then trust
    // the platform.
    fs::remove(tmp_.path() / "wd" / "huawei" / "ca.crt");
    auto link = MakeLink(platform.Addr(), c.with_ca);
    std::atomic<bool> returned{false};
    // Declared after link, so the thread is joined before the link is destroyed. That join ends
    // only once Stop has made Run return.
    std::jthread run([&] {
      link->Run();
      returned = true;
    });
    if (c.with_ca) {
      EXPECT_TRUE(platform.Line("REFUSED ", 10s)) << c.name;
      // A second refusal proves that Run tried again after the first.
      EXPECT_TRUE(platform.Line("REFUSED ", 10s)) << c.name << ": retried";
    } else {
      // A failed certificate check ends the handshake before any login, so there is no line to
      // wait for. Two seconds leave room for several tries at 300 ms.
      std::this_thread::sleep_for(2s);
    }
    EXPECT_FALSE(link->Connected()) << c.name;
    EXPECT_FALSE(returned) << c.name;
    link->Stop();
    // Stop has to end a Run that is still retrying, not just one that is connected.
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 5s)) << c.name;
    EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicCloudRealtimeData), 0u);
  }
}

TEST_F(TranspondHuawei, NothingStartsWithoutSettings) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
  } cases[] = {
      {"no table", [](config::Config& c) { c.HuaweiIot.reset(); }},
      {"disabled", [](config::Config& c) { c.HuaweiIot->Enabled = false; }},
      {"no secret", [](config::Config& c) { c.GatewaySecret.clear(); }},
      {"no gateway", [](config::Config& c) { c.GatewayID.clear(); }},
  };
  for (const auto& c : cases) {
    auto keep = cfg_;
    // The link is built before the change, because MakeLink writes into HuaweiIot, which the first
    // case removes. Nothing needs to listen on the address, as no connection should be tried.
    auto link = MakeLink("tls://127.0.0.1:1", true);
    c.change(cfg_);
    // Runs on the test's own thread, so a Run that kept retrying would hang the test here.
    link->Run();  // returns at once
    EXPECT_FALSE(link->Connected()) << c.name;
    EXPECT_EQ(bus_.SubscriptionCount(eventbus::kTopicDeviceState), 0u) << c.name;
    // Restores the full settings, so each case lacks just one thing.
    cfg_ = keep;
  }
}

}  // namespace
}  // namespace corvane::transpond::huawei
