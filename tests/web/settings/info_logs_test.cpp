// The information, host metric and log routes: the information object with and without a user,
// the host's disks and partitions from fixture tables, metric series that are null before their
// first sample, and log searches through the file sink, an Elasticsearch stand-in and a real
// InfluxDB (CORVANE_INFLUXDB_URL).
#include <cstdlib>

#include "log/elastic/elastic.h"
#include "support/fake_http.h"
#include "log/filelog/filelog.h"
#include "log/influxdb/influxdb.h"
#include "settings_fixture.h"

namespace corvane::web::settingstest {
namespace {

// Counters that grow by fixed steps on every read.
class StepReader : public perf::HostReader {
 public:
  // The counters step before they are returned, so the first read gives 500 and 1000 and each
  // later one adds the same again. A constant step makes the expected rate constant too: a growth
  // of 500 shows up as 100 in the series below.
  std::optional<perf::NetTotals> Net() override {
    n_ += 1;
    return perf::NetTotals{n_ * 500, n_ * 1000};
  }
  std::string FirstPartition() override { return "vda1"; }
  // The expected series show which value is which: the steps of 10 and 4096 come out as writes,
  // those of 20 and 8192 as reads. Swapping two of them here would swap the read and write figures
  // in the metrics test. The device name passed in plays no part.
  std::optional<perf::DiskCounters> Disk(const std::string&) override {
    d_ += 1;
    return perf::DiskCounters{d_ * 10, d_ * 20, d_ * 4096, d_ * 8192};
  }
  std::optional<double> CpuPercent() override { return 12.5; }
  std::optional<double> MemUsedPercent() override { return 40.25; }
  int PhysicalCores() override { return 4; }
  uint64_t TotalMemory() override { return 8u << 30; }

 private:
  // Network and disk count separately, so a network tick does not advance the disk figures and the
  // ticks can be mixed in any order.
  uint64_t n_ = 0, d_ = 0;
};

class Info : public SettingsTest {
 protected:
  // Runs the base registration, then builds a small host tree under the work directory and points
  // the information routes at it. The expected disks and partitions therefore come from these
  // files and not from the machine that runs the test.
  void Register() override {
    SettingsTest::Register();
    host_ = work_ / "host";
    fs::create_directories(host_ / "proc" / "self");
    fs::create_directories(host_ / "udev");
    fs::create_directories(host_ / "sys" / "class" / "block" / "dm-0" / "dm");
    // Sector counts become bytes by a factor of 512: sda's 2000 sectors read are expected as
    // 1024000 bytes and dm-0's 56 as 28672. The sda1 row stops after two counters, and the
    // expected object has no entry for it, while the 11 counters of dm-0 are enough.
    std::ofstream(host_ / "proc" / "diskstats") << "   8       0 sda 100 5 2000 40 200 10 4000 80 1 120 130 0 0 0 0\n"
                                                   "   8       1 sda1 90 4\n"
                                                   " 253       0 dm-0 7 0 56 1 9 0 72 2 0 3 4\n";
    // The file name carries the major and minor number from the diskstats row of sda, 8 and 0.
    // Only the ID_SERIAL property shows up in the reply, as the serial number; dm-0 has no such
    // file and is expected with an empty one.
    std::ofstream(host_ / "udev" / "b8:0") << "S:disk/by-id/x\nE:ID_SERIAL=QEMU_HARDDISK_QM00001\nE:ID_TYPE=disk\n";
    // This name becomes the label of dm-0, without the trailing newline. The directory must be
    // called after the device, as the row in diskstats has it.
    std::ofstream(host_ / "sys" / "class" / "block" / "dm-0" / "dm" / "name") << "vg-root\n";
    // The mount table writes a space inside a path as the octal escape \040; the doubled backslash
    // is only C++ quoting. The reply must hold the decoded path "/mnt/my disk", and the options
    // split at the commas.
    std::ofstream(host_ / "proc" / "self" / "mounts") << "/dev/sda1 / ext4 rw,relatime 0 0\n"
                                                         "/dev/sda2 /mnt/my\\040disk vfat ro 0 0\n";
    ctl::info::Options o;
    // The flag is loaded when the callback runs, so a test changes the next reply by setting
    // mqtt_up_, with no second registration.
    o.MqttState = [this] { return mqtt_up_.load(); };
    // Only the address is handed over; the sampler stays a member of the fixture and has to
    // outlive every request that reads metrics.
    o.Metrics = &sampler_;
    o.Paths = {(host_ / "proc").string(), (host_ / "sys").string(), (host_ / "udev").string()};
    ctl::info::Register(o);
  }
  fs::path host_;
  std::atomic<bool> mqtt_up_{false};
  perf::Sampler sampler_{std::make_unique<StepReader>()};
};

TEST_F(Info, TheInformationObjectWithAndWithoutAUser) {
  // The two channel names are stored as one comma-separated string and expected back as a JSON
  // array, so this also covers the split.
  ASSERT_TRUE(config::Update([](config::Config& c) {
    c.Eth.Enabled = true;
    c.Notify.Channels = "mail,sms";
    c.MapKey = "mk";
  }));
  // An empty token stands for a caller who is not logged in. The route still answers 200, with
  // null for the user and the groups.
  auto r = Call("GET", "/info", "");
  ASSERT_EQ(r.status, 200);
  Json info = r.json();
  ASSERT_TRUE(info.is_object()) << r.body;
  // This route returns the bare object; the envelope with "success" and "data" belongs to
  // /auth/authenticate, checked at the end of the test.
  EXPECT_FALSE(info.contains("success"));
  EXPECT_EQ(info["userInfo"], nullptr);
  EXPECT_EQ(info["userGroups"], nullptr);
  EXPECT_EQ(info["name"], "Line 7 gateway");
  EXPECT_EQ(info["sn"], "SN-settings-1");
  EXPECT_EQ(info["gatewayID"], "gw-settings-1");
  EXPECT_EQ(info["projectID"], "p-9");
  EXPECT_EQ(info["mapKey"], "mk");
  EXPECT_EQ(info["version"], "5.3.6");
  EXPECT_EQ(info["softVersion"], "5.3.6");
  EXPECT_EQ(info["releaseTime"], "2025-03-18 09:01");
  EXPECT_EQ(info["notifyChannels"], J(R"(["mail","sms"])"));
  EXPECT_EQ(info["clientIP"], "127.0.0.1");
  EXPECT_EQ(info["mqttState"], false);
  EXPECT_EQ(info["ethEnabled"], true);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_TRUE(Time::ParseRfc3339(info["startTime"].get<std::string>()));
  EXPECT_TRUE(Time::ParseRfc3339(info["currentTime"].get<std::string>()));
  // Keys in alphabetical order, as map replies write them.
  std::vector<std::string> keys;
  // The check needs a parse that keeps the keys as the body has them. An object type that sorts
  // its own keys would pass whatever order the reply was written in.
  auto ordered = OrderedJson::parse(r.body);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // The host's disks by name and its partitions, read at the request.
  EXPECT_EQ(info["disk"], J(R"({
    "dm-0":{"readCount":7,"mergedReadCount":0,"writeCount":9,"mergedWriteCount":0,"readBytes":28672,"writeBytes":36864,
            "readTime":1,"writeTime":2,"iopsInProgress":0,"ioTime":3,"weightedIO":4,"name":"dm-0","serialNumber":"",
            "label":"vg-root"},
    "sda":{"readCount":100,"mergedReadCount":5,"writeCount":200,"mergedWriteCount":10,"readBytes":1024000,
           "writeBytes":2048000,"readTime":40,"writeTime":80,"iopsInProgress":1,"ioTime":120,"weightedIO":130,
           "name":"sda","serialNumber":"QEMU_HARDDISK_QM00001","label":""}})"));
  EXPECT_EQ(info["partitions"], J(R"([
    {"device":"/dev/sda1","mountpoint":"/","fstype":"ext4","opts":["rw","relatime"]},
    {"device":"/dev/sda2","mountpoint":"/mnt/my disk","fstype":"vfat","opts":["ro"]}])"));
  // The second path must serve the same object; comparing the partitions shows that it reads the
  // same fixture tables.
  EXPECT_EQ(Call("GET", "/zelvo/info", "").json()["partitions"], info["partitions"]);

  // A logged-in caller: the user without any password, and the user's groups.
  mqtt_up_ = true;
  r = Call("GET", "/info", user_);
  info = r.json();
  EXPECT_EQ(info["userInfo"]["username"], "plain");
  EXPECT_EQ(info["userInfo"]["role"], "user");
  // Leaving out the first letter catches both "Password" and "password", in any key or value of
  // the whole body.
  EXPECT_EQ(r.body.find("assword"), std::string::npos) << r.body;
  ASSERT_TRUE(info["userGroups"].is_array());
  EXPECT_EQ(info["userGroups"][0]["name"], "ops");
  EXPECT_EQ(info["mqttState"], true);

  // The start page's envelope: the same object without the host's disks.
  r = Call("GET", "/auth/authenticate", user_);
  // Here the object sits under "data", so the checks go one level deeper than for /info.
  Json auth = r.json();
  EXPECT_EQ(auth["success"], true);
  EXPECT_EQ(auth["data"]["userInfo"]["username"], "plain");
  EXPECT_FALSE(auth["data"].contains("disk"));
  EXPECT_FALSE(auth["data"].contains("partitions"));
  // Without a login the envelope still comes, with a null user, so a page can load before anyone
  // has signed in.
  EXPECT_EQ(Call("GET", "/auth/authenticate", "").json()["data"]["userInfo"], nullptr);
}

TEST_F(Info, MetricSeriesAreNullBeforeTheirFirstSample) {
  const char* routes[] = {"/perf/cpu", "/perf/mem", "/perf/net", "/perf/disk_io_count", "/perf/disk_io_bytes"};
  // Before any tick each series is null and not an empty array, and the call still counts as a
  // success.
  for (const char* p : routes) EXPECT_EQ(Call("GET", p, "").json(), J(R"({"data":null,"success":true})")) << p;
  // The baseline is the first reading of the counters. Taking it before the ticks lets the very
  // first tick yield a difference, which is why the series already have a point at time 1000.
  sampler_.TakeBaselines();
  // The argument is the timestamp stored with the sample, so the test needs no real waiting and
  // the expected times are exact.
  sampler_.TickNetwork(1000);
  sampler_.TickDisk(1000);
  sampler_.TickCpuMem(1000);
  sampler_.TickNetwork(6000);
  // CPU and memory are plain readings, so one tick gives one point with the reader's value
  // unchanged.
  EXPECT_EQ(Call("GET", "/perf/cpu", "").json()["data"], J(R"([{"time":1000,"value":12.5}])"));
  EXPECT_EQ(Call("GET", "/perf/mem", "").json()["data"], J(R"([{"time":1000,"value":40.25}])"));
  EXPECT_EQ(Call("GET", "/perf/net", "").json()["data"],
            J(R"([{"time":1000,"send":100,"recv":200},{"time":6000,"send":100,"recv":200}])"));
  // Steps of 10 writes and 20 reads come out as 2 and 4, a fifth of the growth between two
  // readings.
  EXPECT_EQ(Call("GET", "/perf/disk_io_count", "").json()["data"], J(R"([{"time":1000,"write":2,"read":4}])"));
  // Byte rates are cut to whole numbers: 4096 / 5 is 819.2 and is expected as 819, 8192 / 5 is
  // 1638.4 and is expected as 1638.
  EXPECT_EQ(Call("GET", "/perf/disk_io_bytes", "").json()["data"], J(R"([{"time":1000,"write":819,"read":1638}])"));
  // With the two earlier samples this makes 802, more than the series keeps; the reply must stop
  // at 720 points.
  for (int i = 0; i < 800; ++i) sampler_.TickNetwork(10000 + i);
  EXPECT_EQ(Call("GET", "/perf/net", "").json()["data"].size(), 720u);
}

// ---- logs --------------------------------------------------------------------------------------

class Logs : public SettingsTest {
 protected:
  // The routes get a callback and not a sink. It returns sink_ at the time of the call, so a test
  // can swap the sink between two requests without registering again.
  void Register() override {
    SettingsTest::Register();
    ctl::logs::Register([this] { return sink_; });
  }
  // Starts as a sink that stores nothing, so a test that sets no other one still has a valid
  // object behind the callback.
  std::shared_ptr<log::LoggerFactory> sink_ = std::make_shared<log::NoopLoggerFactory>();
};

TEST_F(Logs, NoSinkFindsNothingAndTheFileSinkIsNotSupported) {
  // With the no-op sink a search succeeds and finds nothing: "items" is null, not an empty array,
  // and the total is 0.
  EXPECT_EQ(Call("GET", "/api/v1/logs/paged?start=2024-01-01T00:00:00Z&end=2030-01-01T00:00:00Z", user_).json(),
            J(R"({"data":{"items":null,"total":0},"success":true})"));
  // From here on the requests go to the file sink, which writes logs but cannot search them; the
  // caller sees that as status 500 with a message.
  sink_ = std::make_shared<log::filelog::Factory>(nullptr);
  auto r = Call("GET", "/api/v1/logs/paged", user_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"not supported","success":false})"));
  // The start value is no RFC 3339 time. Log routes answer 500 here, whereas the audit record
  // routes answer 400 to the same value.
  r = Call("GET", "/api/v1/logs/query?start=yesterday", user_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["success"], false);
}

TEST_F(Logs, QueriesReachAnElasticsearchIndex) {
  std::mutex mu;
  corvane::testing::FakeHttpServer es([&](const corvane::testing::Request& req) {
    // In Elasticsearch a HEAD request on an index asks whether it exists, so a 200 tells the
    // factory that nothing has to be created.
    if (req.method == "HEAD") return corvane::testing::Reply{200, ""};
    // The canned answer claims a total of 3 but carries one hit. The two numbers differ on purpose
    // of the check: the reply must take its total from the server and not from the length of the
    // list.
    if (req.method == "POST" && req.path == "/logs/_search") {
      return corvane::testing::Reply{200, R"({"hits":{"total":{"value":3},"hits":[
        {"_source":{"host":"gw","module":"web","timestamp":"2024-05-06T07:08:09Z","message":"internal error",
                    "error":"boom","tags":{"channel":"c1"},"level":"ERROR"}}]}})"};
    }
    return corvane::testing::Reply{404, "{}"};
  });
  log::Logger quiet;
  // Drops whatever the sink logs about itself, so it does not mix with the test's output.
  quiet.SetOutput([](std::string_view) {});
  log::elastic::Settings s;
  s.addr = es.Url();
  auto f = log::elastic::CreateFactory("logs", s, quiet);
  ASSERT_TRUE(f) << f.error().What();
  sink_ = *f;

  // Limit and offset must arrive as "size" and "from". The level is sent in lower case, while the
  // search must use the stored form "ERROR".
  Json body = {{"start", "2024-05-06T00:00:00Z"}, {"end", "2024-05-07T00:00:00Z"}, {"module", "web"},
               {"level", "error"},              {"limit", 5},                      {"offset", 2}};
  auto r = JsonCall("POST", "/api/v1/logs/query", user_, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), J(R"({"data":{"items":[{"host":"gw","module":"web","timestamp":"2024-05-06T07:08:09Z",
    "message":"internal error","error":"boom","tags":{"channel":"c1"},"level":"ERROR"}],"total":3},"success":true})"));
  auto searches = es.Requests("POST", "/logs/_search");
  // One query from the caller must cost exactly one search, and the fixed count makes the index 0
  // below refer to it.
  ASSERT_EQ(searches.size(), 1u);
  Json q = Json::parse(searches[0].body);
  EXPECT_EQ(q["from"], 2);
  EXPECT_EQ(q["size"], 5);
  // The filters are compared as text, so their order within the array does not matter; the strings
  // rely on the dump having no spaces.
  const std::string must = q["query"]["bool"]["must"].dump();
  EXPECT_NE(must.find(R"({"term":{"module":"web"}})"), std::string::npos) << must;
  EXPECT_NE(must.find(R"({"terms":{"level":["ERROR"]}})"), std::string::npos) << must;
  EXPECT_NE(must.find(R"("gte":"2024-05-06T00:00:00Z")"), std::string::npos) << must;
  // A field the caller left out must not turn into a filter, since a term on an empty host would
  // exclude the records that have one.
  EXPECT_EQ(must.find("\"host\""), std::string::npos) << "no host filter: " << must;
  // The same through the query string of the GET routes.
  r = Call("GET", "/api/v1/logs/paged?start=2024-05-06T00:00:00Z&end=2024-05-07T00:00:00Z&module=web&limit=1", op_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["total"], 3);
  EXPECT_EQ(Json::parse(es.Requests("POST", "/logs/_search")[1].body)["size"], 1);
}

TEST_F(Logs, QueriesReachTheInfluxDBLogDatabase) {
  const char* url = std::getenv("CORVANE_INFLUXDB_URL");
  if (!url || !*url) GTEST_SKIP() << "CORVANE_INFLUXDB_URL is not set";
  std::string u = url;
  // The last colon is the one before the port, as the first belongs to the scheme. The URL has to
  // name a port: with http, localhost and 8086 the host starts at index 7, the colon is at 16, and
  // 16 - 4 - 3 gives the 9 characters of the host.
  auto colon = u.rfind(':');
  log::influxdb::Config conf;
  conf.Host = u.substr(u.find("://") + 3, colon - u.find("://") - 3);
  conf.Port = std::stoi(u.substr(colon + 1));
  // The process ID keeps test runs that share one server out of each other's database.
  conf.Database = "corvane_api_logs_" + std::to_string(::getpid());
  // A short interval gets the lines written soon after they are fired, which keeps the polling
  // below brief.
  conf.BatchInterval = 50ms;
  log::Logger quiet;
  quiet.SetOutput([](std::string_view) {});
  auto factory = log::influxdb::CreateFactory(conf, quiet);
  // Cleans up in its destructor, so the database is also dropped when an ASSERT leaves the test
  // early. The factory is stopped first, so that no pending batch is written while or after the
  // database goes.
  struct Drop {
    log::influxdb::Config conf;
    std::shared_ptr<log::influxdb::Factory> f;
    ~Drop() {
      f->Stop();
      if (auto c = log::influxdb::Client::Create(conf)) (void)(*c)->Query("DROP DATABASE \"" + conf.Database + "\"", "", true);
    }
  } drop{conf, factory};
  auto hook = factory->CreateHook();
  ASSERT_TRUE(hook) << hook.error().What();
  const Time t0 = Time::Now();
  for (int i = 0; i < 4; ++i) {
    log::Entry e{t0.Add(std::chrono::milliseconds(i)), i % 2 ? log::Level::Error : log::Level::Info,
                 "line " + std::to_string(i), {{"module", Value(i < 3 ? "web" : "tsdb")}}};
    ASSERT_TRUE((*hook)->Fire(e));
  }
  sink_ = factory;
  // UTC times end in Z. A zone offset such as +08:00 would need escaping, since a plus sign in a
  // query string reads as a space.
  const std::string range = "start=" + t0.Add(-1h).InUtc().Rfc3339() + "&end=" + t0.Add(1h).InUtc().Rfc3339();
  Json page;
  ASSERT_TRUE(Eventually([&] {
    ::testing::internal::CaptureStdout();  // the sink prints its statements
    page = Call("GET", "/api/v1/logs/paged?" + range + "&module=web", user_).json();
    ::testing::internal::GetCapturedStdout();
    // Right after a write InfluxDB may count lines that its "SELECT *" does not list yet.
    return page["data"]["total"] == 3 && page["data"]["items"].size() == 3;
  }, 15s)) << page.dump();
  ::testing::internal::CaptureStdout();
  page = Call("GET", "/api/v1/logs/query?" + range + "&module=web&level=error&limit=5", user_).json();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(page["data"]["total"], 1) << page.dump();
  ASSERT_EQ(page["data"]["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["data"]["items"][0]["message"], "line 1");
  // Without a time range nothing matches.
  ::testing::internal::CaptureStdout();
  page = Call("GET", "/api/v1/logs/paged?module=web", user_).json();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(page["data"]["total"], 0) << page.dump();
}

}  // namespace
}  // namespace corvane::web::settingstest
