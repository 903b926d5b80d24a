// The v3 gateway services against mosquitto and python's http.server as the platform's file
// service: deploy addresses (joined as they stand, host changes refused), both upload forms with
// the platform's answers, register, monitor and the time exchange with its 12-hour chain.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "helpers.h"
#include "support/process.h"
#include "transpond/transpond_v3/services.h"

namespace corvane::transpond::transpond_v3 {
namespace {

using namespace std::chrono_literals;
using nbtest::Observer;
using nbtest::WaitUntil;
namespace fs = std::filesystem;

// The ops callbacks may run off the test thread while a test reads the lists, so each access to
// their contents goes through Add or Get.
struct Calls {
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<std::string> printed;
  // The caller names one of this object's own vectors. Forming that reference touches no contents,
  // so the lock in here covers the whole change.
  void Add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lk(mu);
    v.push_back(std::move(s));
  }
  // The copy is made under the lock, so a test can compare it at leisure while callbacks go on
  // appending.
  std::vector<std::string> Get(std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v;
  }
};

// The python file service of the platform; POST bodies land in dir/posts.
class IotServer {
 public:
  IotServer() : port_(nbtest::FreePort()) {
    // The script gets its port and its working directory as arguments; replies.json and posts/ are
    // looked up in that same directory.
    ok_ = proc_.Start({"/usr/bin/python3", std::string(TRANSPOND_TEST_DIR) + "/iot_server.py", std::to_string(port_),
                       dir_.path().string()});
    // A started process does not listen yet, so the port is polled too. When Start failed, the &&
    // skips the 10-second wait.
    ok_ = ok_ && WaitUntil([&] { return nbtest::PortOpen(port_); }, 10s);
  }
  bool ok() const { return ok_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The keys are request paths. The upload test writes them before it publishes its first request,
  // so no answer can race with the file.
  void Replies(const std::string& json) { nbtest::WriteFile(dir_.path() / "replies.json", json); }
  // The n-th POST (1-based): path and body, once it arrived.
  std::optional<std::pair<std::string, std::string>> Post(int n, std::chrono::milliseconds wait = 10s) {
    // The .path file is the sign that a POST has arrived. The .bin file is read right after it
    // without a second wait, so both must be complete once .path is visible.
    fs::path p = dir_.path() / "posts" / (std::to_string(n) + ".path");
    if (!WaitUntil([&] { return fs::exists(p); }, wait)) return std::nullopt;
    return std::make_pair(nbtest::ReadFile(p), nbtest::ReadFile(dir_.path() / "posts" / (std::to_string(n) + ".bin")));
  }
  // A POST leaves a .path and a .bin file, so only one of the two extensions is counted.
  // directory_iterator throws when posts/ does not exist, so the directory has to be there even
  // before the first POST.
  size_t Posts() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path() / "posts")) n += e.path().extension() == ".path";
    return n;
  }

 private:
  // Declared before proc_ and therefore destroyed after it: the directory outlives the object for
  // the process that works in it.
  nbtest::TempDir dir_{"iotsrv"};
  int port_;
  corvane::testing::ChildProcess proc_;
  bool ok_ = false;
};

// GoogleTest builds a new fixture for each test, so each one has its own file service, settings
// and recorded calls. A test prepares its GatewayOps, creates an observer with Watch, then calls
// Start.
class TranspondV3Services : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = nbtest::Env("CORVANE_MQTT_ADDR");
    // The skip leaves SetUp and the test body is not run, but TearDown still is; it then finds
    // both pointers null.
    if (addr_.empty()) GTEST_SKIP() << "CORVANE_MQTT_ADDR is not set";
    ASSERT_TRUE(iot_.ok());
    // The test name and the process ID make the gateway ID, and so the topics, distinct when
    // several test runs share one broker.
    gw_ = std::string("nbsv-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
          std::to_string(getpid());
    auto [host, port] = nbtest::SplitAddr(addr_);
    // No forwarder is running yet, so the settings are filled in without cfg_mu_.
    cfg_.GatewayID = gw_;
    cfg_.SN = "SN-svc";
    cfg_.MQTT.Enabled = true;
    cfg_.MQTT.Host = host;
    cfg_.MQTT.Port = port;
    cfg_.MQTT.KeepAlive = 30;
    cfg_.IoTServerBaseUrl = iot_.Base();
  }

  // The default callbacks. A test may replace some of them before it moves the result into Start.
  // They capture the fixture, so the services must be gone before it is.
  GatewayOps Ops() {
    GatewayOps o;
    o.DownloadDeployFile = [this](const std::string& url) -> Result<> {
      // The address is recorded before the outcome is chosen, so a failed download counts as an
      // attempt as well.
      calls_.Add(calls_.urls, url);
      if (url.ends_with("/broken.zip")) return Fail("create zip reader error: not a zip archive");
      return {};
    };
    // The length is given because the bytes contain a zero: 4 for the PK mark, 13 for the text and
    // 2 at the end make 19. Without it the string would stop after 17.
    o.ExportPackage = [](const PackageSink& sink) { return sink(std::string("PK\x03\x04package-bytes\x00\xff", 19)); };
    o.GetInfo = [] { return ValueMap{{"sn", Value("SN-svc")}, {"pointCount", Value(int64_t{3})}}; };
    o.HostMetrics = [] {
      // One list is filled and four are empty, so the monitor test can see that an empty list
      // still arrives as an array.
      return ValueMap{{"cpuPerf", Value(ValueList{Value(ValueMap{{"time", Value(int64_t{1})}, {"value", Value(2.5)}})})},
                      {"memPerf", Value(ValueList{})},
                      {"netPerf", Value(ValueList{})},
                      {"diskIoBytesPerf", Value(ValueList{})},
                      {"diskIoCountPerf", Value(ValueList{})}};
    };
    o.Print = [this](const std::string& line) { calls_.Add(calls_.printed, line); };
    o.upload_timeout = 10s;
    return o;
  }

  // A forwarder whose on-connect step runs the services; connected once the ready state is out.
  void Start(GatewayOps ops, Observer& obs) {
    // This has to come before Run, since on_connected dereferences services_ as soon as the
    // connection is up.
    services_ = std::make_unique<GatewayServices>(std::move(ops));
    ForwarderOptions o;
    // Each call hands out a fresh copy made under the lock. A test can therefore change cfg_ while
    // the forwarder runs, and a snapshot already handed out stays as it was.
    o.config = [this] {
      std::lock_guard lk(cfg_mu_);
      return std::make_shared<const config::Config>(cfg_);
    };
    o.first_retry = 300ms;
    // The one channel is there for its state message, which Start waits for below.
    o.services.ListChannels = [] {
      return Result<std::vector<common::ChannelRow>>(
          std::vector<common::ChannelRow>{{"ready", true, true, false, Time::Local(2024, 1, 1)}});
    };
    o.on_connected = [this](Connector& c) { services_->OnConnected(c); };
    fwd_ = std::make_unique<Forwarder>(std::move(o));
    ASSERT_TRUE(fwd_->Run());
    // The observer must exist before Start is called, because messages sent while connecting, such
    // as the register message, are taken from it later. ASSERT also requires a function that
    // returns void.
    ASSERT_TRUE(obs.Take(topic::ChanState(gw_, "ready"), 15s)) << "not connected";
  }

  std::unique_ptr<Observer> Watch() {
    // In MQTT a + stands for exactly one level, so topics with the gateway ID last and those with
    // one more level need patterns of their own. The observer also receives the requests it
    // publishes itself; Take picks by topic.
    return std::make_unique<Observer>("tcp://" + addr_, std::vector<std::string>{"api/v3/event/+/" + gw_,
                                                                                 "api/v3/event/+/" + gw_ + "/+",
                                                                                 "api/v3/service/+/" + gw_,
                                                                                 "api/v3/service/+/+/" + gw_});
  }

  // The next reply on the ack topic.
  std::optional<OrderedJson> Ack(Observer& obs, std::chrono::milliseconds wait = 10s) {
    // Both silence and a payload that is not JSON end as nullopt, so a test that needs an answer
    // asserts on the result first.
    auto m = obs.Take(topic::Ack(gw_), wait);
    if (!m) return std::nullopt;
    auto j = ParseJson(m->payload);
    if (!j) return std::nullopt;
    return *j;
  }

  void TearDown() override {
    // The forwarder goes first: its on_connected callback uses services_, which must stay alive
    // until no call can come.
    fwd_.reset();
    services_.reset();
  }

  std::string addr_, gw_;
  std::mutex cfg_mu_;
  config::Config cfg_;
  IotServer iot_;
  Calls calls_;
  std::unique_ptr<GatewayServices> services_;
  std::unique_ptr<Forwarder> fwd_;
};

TEST_F(TranspondV3Services, DeployJoinsTheAddressAndRefusesOtherHosts) {
  auto obs = Watch();
  Start(Ops(), *obs);
  const std::string host = iot_.Base(), files = iot_.Base() + "/files";
  struct Case {
    std::string base, payload;
    std::string url;    // what the loader is given; empty: refused before any download
    std::string error;  // part of "errMsg"; empty: success
  } cases[] = {
      {files, "/pkg.zip", files + "/pkg.zip", ""},
      {files, "pkg.zip", files + "pkg.zip", ""},  // no "/" added: one path segment
      {files, ".evil.example/pkg.zip", files + ".evil.example/pkg.zip", ""},  // still a path on the platform
      {files, "/broken.zip", files + "/broken.zip", "create zip reader error"},
      {host, ".evil.example/pkg.zip", "", "refused"},
      {host, "@evil.example/pkg.zip", "", "refused"},
      {host, "0/pkg.zip", "", "refused"},  // the port gets one more digit
      {host, ":1/pkg.zip", "", "refused"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(cfg_mu_);
      // The forwarder stays connected through all cases, so this also shows that the base address
      // is read for each request and not just on connection.
      cfg_.IoTServerBaseUrl = c.base;
    }
    // The list grows over the cases, so a refusal shows as an unchanged count and a download as
    // exactly one more.
    size_t before = calls_.Get(calls_.urls).size();
    obs->Publish(topic::Deploy(gw_), c.payload, 0);
    auto ack = Ack(*obs);
    ASSERT_TRUE(ack) << c.payload;
    // The reply repeats the payload as its id, for refused addresses too.
    EXPECT_EQ((*ack)["id"], c.payload);
    auto urls = calls_.Get(calls_.urls);
    if (c.url.empty()) {
      EXPECT_EQ(urls.size(), before) << c.base << " + " << c.payload;
    } else {
      ASSERT_EQ(urls.size(), before + 1) << c.base << " + " << c.payload;
      EXPECT_EQ(urls.back(), c.url);
    }
    if (c.error.empty()) {
      EXPECT_FALSE(ack->contains("errCode")) << ack->dump();
    } else {
      // A reply without errCode yields the default 0 here, which fails the comparison instead of
      // throwing.
      EXPECT_EQ(ack->value("errCode", 0), 500) << c.base << " + " << c.payload;
      EXPECT_NE(ack->value("errMsg", "").find(c.error), std::string::npos) << ack->dump();
    }
  }
}

TEST_F(TranspondV3Services, UploadsReachThePlatformAndItsAnswerIsReported) {
  const std::string up = "/iot/api/v1/gateway/upload/" + gw_ + "/";
  // Keyed by the path as the server receives it. The tokens not listed here, such as tok-ok, rely
  // on the server's default reply.
  OrderedJson replies = {
      {up + "tok-text", {{"status", 200}, {"body", "stored"}}},
      {up + "tok-code", {{"status", 200}, {"body", R"({"code":"E42","msg":"quota exceeded"})"}}},
      {up + "tok-503", {{"status", 503}, {"body", "busy"}}},
  };
  iot_.Replies(replies.dump());
  auto obs = Watch();
  Start(Ops(), *obs);
  struct Case {
    std::string topic, payload, path;  // path as the server received it
    std::string error;                 // "errMsg"; empty: success
  } cases[] = {
      {topic::UploadRequest(gw_), "tok-ok", up + "tok-ok", ""},
      {topic::UploadRequest(gw_), "tok-text", up + "tok-text", ""},  // 200 and not JSON: success
      {topic::UploadRequest(gw_), "tok-code", up + "tok-code", "quota exceeded"},
      {topic::UploadRequest(gw_), "tok-503", up + "tok-503", "upload package to iot server failure, http status code=503"},
      // The token stays one path segment, whatever it holds.
      {topic::UploadRequest(gw_), "a b/../x?y", up + "a%20b%2F..%2Fx%3Fy", ""},
      {topic::UploadRequestV4(gw_), "/v4/up/one", "/v4/up/one", ""},
  };
  // Counts POSTs over all cases. It stays in step because each case sends exactly one, also those
  // the platform answers with an error.
  int n = 0;
  for (const auto& c : cases) {
    obs->Publish(c.topic, c.payload, 0);
    auto ack = Ack(*obs);
    ASSERT_TRUE(ack) << c.payload;
    EXPECT_EQ((*ack)["id"], c.payload);
    auto post = iot_.Post(++n);
    ASSERT_TRUE(post) << c.payload;
    EXPECT_EQ(post->first, c.path);
    // The comparison spans all 19 bytes, so a body cut at the zero byte would be noticed.
    EXPECT_EQ(post->second, std::string("PK\x03\x04package-bytes\x00\xff", 19));
    if (c.error.empty()) {
      EXPECT_FALSE(ack->contains("errCode")) << c.payload << " " << ack->dump();
    } else {
      EXPECT_EQ((*ack)["errCode"], 500) << c.payload;
      EXPECT_EQ((*ack)["errMsg"], c.error) << c.payload;
    }
  }
  // A v4 path that leaves the platform is answered with an error and nothing is sent.
  obs->Publish(topic::UploadRequestV4(gw_), ".evil.example/up", 0);
  auto ack = Ack(*obs);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["errCode"], 500);
  EXPECT_NE((*ack)["errMsg"].get<std::string>().find("refused"), std::string::npos) << ack->dump();
  // The base has no path, so the refused text would have lengthened the host. Its error reply is
  // already in, and the count still equals the six cases above.
  EXPECT_EQ(iot_.Posts(), std::size(cases));
}

TEST_F(TranspondV3Services, UploadErrorsAndMissingSettings) {
  auto ops = Ops();
  // The sink is left uncalled, so the failure happens before any package bytes exist.
  ops.ExportPackage = [](const PackageSink&) -> Result<> { return Fail("database is closed"); };
  auto obs = Watch();
  Start(std::move(ops), *obs);
  obs->Publish(topic::UploadRequest(gw_), "tok", 0);
  auto ack = Ack(*obs);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["errCode"], 500);
  EXPECT_EQ((*ack)["errMsg"], "create upload package error:database is closed");
  // Without a base address or a gateway ID nothing is answered.
  for (auto change : {+[](config::Config& c) { c.IoTServerBaseUrl.clear(); },
                      +[](config::Config& c) { c.GatewayID.clear(); }}) {
    {
      std::lock_guard lk(cfg_mu_);
      change(cfg_);
    }
    // gw_ keeps its value when cfg_.GatewayID is cleared, so requests and the wait for a reply use
    // the same topics as the answered upload above.
    obs->Publish(topic::UploadRequest(gw_), "tok", 0);
    obs->Publish(topic::UploadRequestV4(gw_), "/v4/x", 0);
    // One silent period of 1.5 seconds covers both requests, since a reply to either would be
    // taken here.
    EXPECT_FALSE(Ack(*obs, 1500ms));
  }
  EXPECT_EQ(iot_.Posts(), 0u);
}

TEST_F(TranspondV3Services, RegisterOnConnection) {
  struct Case {
    std::string project, name;
    std::optional<std::string> shown;  // "name" of the register message; none: no message
  } cases[] = {{"", "Boiler", std::nullopt}, {"P-7", "Boiler", "Boiler"}, {"P-7", "", gw_}};
  for (const auto& c : cases) {
    // No lock is needed: the forwarder of the previous pass was destroyed at the end of the loop
    // body.
    cfg_.ProjectID = c.project;
    cfg_.Name = c.name;
    // A new observer for each pass starts with nothing left over from the pass before.
    auto obs = Watch();
    Start(Ops(), *obs);
    // Absence can only be shown by waiting it out, so the case without a project gets a shorter
    // time.
    auto m = obs->Take(topic::Register(gw_), c.shown ? 5s : 1500ms);
    if (!c.shown) {
      EXPECT_FALSE(m) << m->payload;
    } else {
      ASSERT_TRUE(m);
      auto j = ParseJson(m->payload);
      ASSERT_TRUE(j);
      EXPECT_EQ((*j)["projectID"], c.project);
      EXPECT_EQ((*j)["gatewayID"], gw_);
      EXPECT_EQ((*j)["name"], *c.shown);
      EXPECT_EQ((*j)["sn"], "SN-svc");
      EXPECT_FALSE(m->retained);
    }
    // Must happen before the next pass, which writes cfg_ without the lock and lets Start replace
    // the services_ that on_connected uses.
    fwd_.reset();
  }
}

TEST_F(TranspondV3Services, MonitorAnswersWithInformationAndMetrics) {
  auto obs = Watch();
  Start(Ops(), *obs);
  // Sent first on purpose: if it were answered, that answer would be the first one taken below.
  obs->Publish(topic::MonitorRequest(gw_), "not json", 0);
  obs->Publish(topic::MonitorRequest(gw_), R"({"id":"mon-1"})", 0);
  auto m = obs->Take(topic::MonitorResponse(gw_), 10s);
  ASSERT_TRUE(m);
  auto j = ParseJson(m->payload);
  ASSERT_TRUE(j) << m->payload;
  EXPECT_EQ((*j)["id"], "mon-1");  // the undecodable request got no answer before it
  // The results of GetInfo and HostMetrics arrive merged into this one object.
  const auto& info = (*j)["info"];
  EXPECT_EQ(info["sn"], "SN-svc");
  EXPECT_EQ(info["pointCount"], 3);
  EXPECT_EQ(info["cpuPerf"][0]["value"], 2.5);
  for (const char* k : {"memPerf", "netPerf", "diskIoBytesPerf", "diskIoCountPerf"}) EXPECT_TRUE(info[k].is_array()) << k;
  // Two requests went out and one response was taken, so a second would be a reply to the
  // undecodable one or a duplicate.
  EXPECT_FALSE(obs->Take(topic::MonitorResponse(gw_), 1s));
}

TEST_F(TranspondV3Services, TimeRequestsAndResponses) {
  auto ops = Ops();
  // Shortens the chain so that its second request falls within the test.
  ops.ntp_interval = 700ms;
  auto obs = Watch();
  Start(std::move(ops), *obs);
  // Nothing was published to ask for it: the first request follows from the connection itself.
  auto req = obs->Take(topic::NtpRequest(gw_), 5s);
  ASSERT_TRUE(req);
  auto first = ParseJson(req->payload);
  ASSERT_TRUE(first);
  std::string id = (*first)["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  int64_t sent = (*first)["deviceSendTime"];
  // The generous 10 seconds still tell milliseconds from seconds, which would be off by a factor
  // of 1000.
  EXPECT_LT(std::abs(sent - Time::Now().UnixMilli()), 10000);

  // The chain: the next request follows after the interval, with a new id.
  auto next = obs->Take(topic::NtpRequest(gw_), 5s);
  ASSERT_TRUE(next);
  auto second = ParseJson(next->payload);
  ASSERT_NE((*second)["id"], id);
  id = (*second)["id"];
  sent = (*second)["deviceSendTime"];

  // Takes all four fields separately, so each call below can spoil one of them and keep the others
  // matching.
  auto reply = [&](const std::string& rid, int64_t dst, int64_t recv, int64_t send) {
    OrderedJson r = {{"id", rid}, {"deviceSendTime", dst}, {"serverRecvTime", recv}, {"serverSendTime", send}};
    obs->Publish(topic::NtpResponse(gw_), r.dump(), 0);
  };
  const int64_t srv = sent + 50;
  reply("other-id", sent, srv, srv + 1);  // not the last request
  reply(id, sent + 1, srv, srv + 1);      // another send time
  reply(id, sent, 0, srv + 1);            // a zero server time
  // A rejection leaves no event to wait for, so the replies get a fixed time to arrive.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(services_->Ntp().LastAccepted().IsZero());
  EXPECT_TRUE(calls_.Get(calls_.printed).empty());
  // The chain may have sent a newer request meanwhile; answer the one it remembers.
  auto last = services_->Ntp().LastRequest();
  ASSERT_TRUE(last);
  reply(last->ID, last->DeviceSendTime, last->DeviceSendTime + 50, last->DeviceSendTime + 51);
  ASSERT_TRUE(WaitUntil([&] { return !services_->Ntp().LastAccepted().IsZero(); }, 5s));
  // Read again just before replying, because each new request, 700 ms apart, replaces the
  // remembered ID and send time.
  last = services_->Ntp().LastRequest();
  reply(last->ID, last->DeviceSendTime, last->DeviceSendTime + 50, last->DeviceSendTime + 51);
  std::this_thread::sleep_for(500ms);
  auto printed = calls_.Get(calls_.printed);
  ASSERT_EQ(printed.size(), 1u);  // two accepted within 6 hours: one line
  EXPECT_TRUE(printed[0].starts_with("time local: ")) << printed[0];
}

}  // namespace
}  // namespace corvane::transpond::transpond_v3
