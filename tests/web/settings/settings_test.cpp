// The MQTT, time-series and network settings routes with the northbound families and the network
// commands recorded: secrets never sent back and kept when sent empty, the family a version
// selects, the TLS files and their bound, refused settings that would end the process, the
// connector replaced on a reconnect, and the commands the network settings start.
#include <algorithm>

#include "network/network.h"
#include "settings_fixture.h"

namespace corvane::web::settingstest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- MQTT --------------------------------------------------------------------------------------

class Mqtt : public SettingsTest {
 protected:
  // MQTT starts disabled with an empty version, which selects v3. The password is a distinctive
  // string because tests search whole reply bodies for it.
  config::Config BaseConfig() override {
    auto c = SettingsTest::BaseConfig();
    c.MQTT.Host = "broker.local";
    c.MQTT.Port = 1883;
    c.MQTT.Username = "gw";
    c.MQTT.Password = "broker-secret";
    return c;
  }
  // A full form whose values differ from BaseConfig, such as port 1884 against 1883, so a save is
  // visible. The default empty password means "keep the stored one", and "1" for tls must bind as
  // true.
  Fields Settings(const std::string& version, bool enabled = true, const std::string& password = "") {
    return {{"clientID", "cid"},  {"enabled", enabled ? "true" : "false"}, {"version", version},
            {"host", "127.0.0.1"}, {"port", "1884"},                        {"username", "gw2"},
            {"password", password}, {"keepAlive", "30"},                    {"compressionType", "gzip"},
            {"tls", "1"}};
  }
};

TEST_F(Mqtt, SecretStaysOutOfRepliesAndAnEmptyPasswordKeepsIt) {
  auto r = Call("GET", "/api/v1/mqtt/settings", user_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["password"], "");
  EXPECT_EQ(r.json()["data"]["host"], "broker.local");
  // Searches the raw body, so the secret would be found under any key, not just "password".
  EXPECT_EQ(r.body.find("broker-secret"), std::string::npos);

  r = FormCall("/api/v1/mqtt/settings", admin_, Settings(""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})"));
  // One POST must change both the running configuration and the file; the same checks run on a
  // copy of each.
  for (const auto& m : {config::Get()->MQTT, FileConfig().MQTT}) {
    EXPECT_EQ(m.Password, "broker-secret");
    EXPECT_EQ(m.ClientID, "cid");
    EXPECT_TRUE(m.Enabled);
    EXPECT_EQ(m.Port, 1884);
    EXPECT_EQ(m.KeepAlive, 30);
    EXPECT_EQ(m.CompressionType, "gzip");
    EXPECT_TRUE(m.TLS);
  }
  r = Call("GET", "/api/v1/mqtt/settings", admin_);
  EXPECT_EQ(r.json()["data"]["password"], "");
  EXPECT_EQ(r.body.find("broker-secret"), std::string::npos);

  // A password that is not empty replaces the stored one.
  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("", true, "rotated")).status, 200);
  EXPECT_EQ(FileConfig().MQTT.Password, "rotated");
  // A JSON body binds the same keys.
  r = JsonCall("POST", "/api/v1/mqtt/settings", admin_, {{"version", "v3"}, {"host", "h"}, {"port", 1}, {"tls", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(config::Get()->MQTT.Host, "h");
  EXPECT_EQ(config::Get()->MQTT.Password, "rotated");
  // The JSON body left out both "enabled" and "password". The missing switch becomes false, while
  // the missing password counts as empty and keeps "rotated".
  EXPECT_FALSE(config::Get()->MQTT.Enabled);
}

// The steps build on each other: the version saved by one is the former version of the next. A
// stop is expected just when the family changes, and a reset after each of these enabled saves.
TEST_F(Mqtt, TheVersionSelectsTheFamilyAndASwitchStopsTheFormerOne) {
  struct Step {
    std::string version;
    std::vector<std::string> calls;
  };
  // Stored: version "" (v3). Only "CorvaneV1" byte for byte is v1.
  const Step steps[] = {
      {"CorvaneV1", {"stop v3", "reset v1"}}, {"CorvaneV1", {"reset v1"}}, {"corvanev1", {"stop v1", "reset v3"}},
      {"", {"reset v3"}},                     {"CorvaneV1 ", {"reset v3"}}, {"CorvaneV1", {"stop v3", "reset v1"}},
  };
  // The third step shows a switch: v1 is stored, and "corvanev1" differs in case and so means v3,
  // giving "stop v1" and then "reset v3". The fifth has a trailing space, stays on v3 and stops
  // nothing.
  for (const auto& s : steps) {
    SCOPED_TRACE("version \"" + s.version + "\"");
    auto r = FormCall("/api/v1/mqtt/settings", admin_, Settings(s.version));
    ASSERT_EQ(r.status, 200) << r.body;
    // The order is compared too: the former family must stop before the new one is reset.
    EXPECT_EQ(families_.Take(), s.calls);
  }
  // Selected now: v1.
  families_.v1_connected = true;
  // v3_connected is still false, so a true reply proves that the v1 family was asked.
  EXPECT_EQ(Call("GET", "/api/v1/mqtt/info", user_).json(), J(R"({"data":{"connected":true},"success":true})"));
  ASSERT_EQ(Call("POST", "/api/v1/mqtt/stop", admin_).status, 200);
  ASSERT_EQ(Call("POST", "/api/v1/mqtt/restart", admin_).status, 200);
  EXPECT_EQ(families_.Take(), (std::vector<std::string>{"stop v1", "reset v1"}));
  EXPECT_TRUE(config::Get()->MQTT.Enabled) << "stop leaves the stored switch as it was";

  // An unknown version selects v3. The switch itself was covered above, so its calls are dropped.
  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("x")).status, 200);
  families_.Take();
  // v1_connected is still true, so false here can come only from asking v3.
  EXPECT_EQ(Call("GET", "/api/v1/mqtt/info", user_).json(), J(R"({"data":{"connected":false},"success":true})"));
  ASSERT_EQ(Call("POST", "/api/v1/mqtt/restart", admin_).status, 200);
  EXPECT_EQ(families_.Take(), (std::vector<std::string>{"reset v3"}));
}

// The saves run in sequence on the same folder, each starting from the files and settings the one
// before left behind.
TEST_F(Mqtt, TlsFilesAreSavedPrivateWithinTheirBound) {
  const fs::path dir = work_ / "mqtt";
  ASSERT_TRUE(fs::is_directory(dir)) << "the router's creation makes the folder";
  EXPECT_EQ(Mode(dir), 0755u);
  // Files already there (as an operator might have copied them) get replaced, private.
  std::ofstream(dir / "ca.crt") << "old ca";
  std::ofstream(dir / "client.key") << "old key";
  // A wider mode is set on purpose, to show that replacing the key does not carry over the old
  // file's permissions.
  fs::permissions(dir / "client.key", fs::perms(0644));

  // The bound is inclusive: a file of exactly kMaxFileSize bytes is accepted, and one byte more is
  // refused.
  const std::string exact(ctl::mqtt::kMaxFileSize, 'c');
  auto r = FormCall("/api/v1/mqtt/settings", admin_, Settings(""),
                    {{"caFile", "ca.pem", exact}, {"certFile", "c.pem", "cert"}, {"keyFile", "k.pem", "key"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The files are stored under fixed names; the uploaded name "ca.pem" has no influence on where
  // the data goes.
  EXPECT_EQ(fs::file_size(dir / "ca.crt"), exact.size());
  EXPECT_EQ(ReadFile(dir / "client.crt"), "cert");
  EXPECT_EQ(ReadFile(dir / "client.key"), "key");
  for (const char* f : {"ca.crt", "client.crt", "client.key"}) EXPECT_EQ(Mode(dir / f), 0600u) << f;
  // Drops the reset of the successful save, so the later check for no calls speaks for the two
  // refused requests.
  families_.Take();

  // One byte over: refused, nothing written, the settings as they were.
  const auto before = config::Get()->MQTT;
  // The refused form also asks for another family and another password, so a settings change made
  // before the size check would show up below.
  r = FormCall("/api/v1/mqtt/settings", admin_, Settings("CorvaneV1", true, "p2"),
               {{"caFile", "ca.pem", std::string(ctl::mqtt::kMaxFileSize + 1, 'x')}});
  EXPECT_EQ(r.status, 500);
  // The message speaks of a key file although the CA was too large; the same text is used for
  // both.
  EXPECT_EQ(r.json(), J(R"({"msg":"key file size","success":false})"));
  EXPECT_EQ(fs::file_size(dir / "ca.crt"), exact.size());
  EXPECT_EQ(config::Get()->MQTT, before);
  EXPECT_EQ(FileConfig().MQTT, before);

  // A good CA with an oversized key: the CA is replaced, the key and the settings are not.
  r = FormCall("/api/v1/mqtt/settings", admin_, Settings("CorvaneV1", true, "p2"),
               {{"caFile", "ca.pem", "new ca"}, {"keyFile", "k.pem", std::string(ctl::mqtt::kMaxFileSize + 1, 'k')}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["msg"], "key file size");
  // The CA is written before the key's size is refused and is not rolled back. Files are therefore
  // replaced one by one, while the settings are stored only once the files have been accepted.
  EXPECT_EQ(ReadFile(dir / "ca.crt"), "new ca");
  EXPECT_EQ(ReadFile(dir / "client.key"), "key");
  EXPECT_EQ(config::Get()->MQTT, before);
  EXPECT_TRUE(families_.Take().empty());
  // A refused upload must not leave a partly written temporary file in the folder.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  }

  // Without file parts only the settings change.
  ASSERT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("", false)).status, 200);
  // A form without file parts means "leave the files alone", not "delete them".
  EXPECT_EQ(ReadFile(dir / "ca.crt"), "new ca");
  EXPECT_EQ(ReadFile(dir / "client.crt"), "cert");
  EXPECT_FALSE(config::Get()->MQTT.Enabled);
}

// An enabled v1 family needs the gateway ID and an enabled v3 family the serial number. Each is
// cleared in turn, and both saving and restarting must answer 400 before a family is called.
TEST_F(Mqtt, SettingsWhoseResetWouldEndTheProcessAreRefused) {
  ASSERT_TRUE(config::Update([](config::Config& c) { c.GatewayID.clear(); }));
  const auto stored = config::Get()->MQTT;
  // The CA part is there to show that the check runs before any file is saved.
  auto r = FormCall("/api/v1/mqtt/settings", admin_, Settings("CorvaneV1"), {{"caFile", "ca.pem", "ca"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), J(R"({"msg":"config gateway id is empty","success":false})"));
  EXPECT_EQ(config::Get()->MQTT, stored);
  EXPECT_FALSE(fs::exists(work_ / "mqtt" / "ca.crt"));
  // Disabled, or the v3 family (which needs the serial number), is fine.
  EXPECT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("CorvaneV1", false)).status, 200);
  // The gateway ID is still empty, but v3 does not need it and the serial number is still set.
  EXPECT_EQ(FormCall("/api/v1/mqtt/settings", admin_, Settings("")).status, 200);

  ASSERT_TRUE(config::Update([](config::Config& c) { c.SN.clear(); }));
  families_.Take();
  // The stored settings are now v3 and enabled, so clearing the serial number is enough for a
  // plain restart to be refused.
  r = Call("POST", "/api/v1/mqtt/restart", admin_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), J(R"({"msg":"config SN is empty","success":false})"));
  r = FormCall("/api/v1/mqtt/settings", admin_, Settings("v3", true, "other"));
  EXPECT_EQ(r.status, 400);
  // The refused form carried the password "other"; the original one must still be stored.
  EXPECT_EQ(config::Get()->MQTT.Password, "broker-secret");
  // Covers both the refused restart and the refused save.
  EXPECT_TRUE(families_.Take().empty());
}

// ---- time series -------------------------------------------------------------------------------

class FakeConnector : public tsdb::Connector {
 public:
  std::string_view Type() const override { return "InfluxDB"; }
  // Just marks the object as closed, so a test can still call it through a pointer it holds.
  void Close() override { closed = true; }
  // Reports an empty history by calling done at once, so a caller waiting for the end is not left
  // hanging.
  void FetchHistory(Time, Time, tsdb::RowsFunc, tsdb::DoneFunc done) override { done(); }
  Result<tsdb::QueryResponse> Query(const tsdb::QueryRequest&) override { return tsdb::QueryResponse{}; }
  // Fails after Close, which shows a caller still holding the old connector what a closed one
  // answers.
  Result<> SaveTSData(const std::vector<iot::PointData>&) override {
    if (closed) return Fail("closed");
    return {};
  }
  // Atomic, so that a close on another thread can be read without a lock.
  std::atomic<bool> closed{false};
};

class Tsdb : public SettingsTest {
 protected:
  // Publishing enabled settings does not start a connector here; that happens when a route stores
  // or restarts. The secrets are distinctive so that they can be searched for in reply bodies.
  config::Config BaseConfig() override {
    auto c = SettingsTest::BaseConfig();
    c.TSDB.Enabled = true;
    c.TSDB.Type = "InfluxDB";
    c.TSDB.Address = "http://127.0.0.1:1";
    c.TSDB.Database = "history";
    c.TSDB.Password = "db-secret";
    c.TSDB.Token = "token-secret";
    return c;
  }
};

TEST_F(Tsdb, SecretsStayOutOfRepliesAndEmptyOnesAreKept) {
  auto r = Call("GET", "/api/v1/tsdb/settings", user_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["password"], "");
  EXPECT_EQ(r.json()["data"]["token"], "");
  EXPECT_EQ(r.json()["data"]["database"], "history");
  for (const char* s : {"db-secret", "token-secret"}) EXPECT_EQ(r.body.find(s), std::string::npos);

  // The password is sent empty and the token is left out: both ways must keep the stored secret.
  r = JsonCall("POST", "/api/v1/tsdb/settings", admin_,
               {{"enabled", false}, {"type", "InfluxDB"}, {"database", "other"}, {"password", ""}, {"retention", 7}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& t : {config::Get()->TSDB, FileConfig().TSDB}) {
    EXPECT_EQ(t.Password, "db-secret");
    EXPECT_EQ(t.Token, "token-secret");
    EXPECT_EQ(t.Database, "other");
    EXPECT_EQ(t.Retention, 7);
    EXPECT_EQ(t.Address, "") << "the record is replaced whole";
  }
  // "enabled" is left out and so becomes false, which means that no connector is started by this
  // save.
  ASSERT_EQ(JsonCall("POST", "/api/v1/tsdb/settings", admin_, {{"password", "p2"}, {"token", "t2"}}).status, 200);
  EXPECT_EQ(FileConfig().TSDB.Password, "p2");
  EXPECT_EQ(FileConfig().TSDB.Token, "t2");
  // A number sent as text is not converted: "7" fails to bind and the request answers 500.
  r = JsonCall("POST", "/api/v1/tsdb/settings", admin_, {{"retention", "7"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["success"], false);
}

// Storing settings also reconnects: the current connector is closed and removed, then a new one is
// started if the stored settings are enabled.
TEST_F(Tsdb, ReconnectClosesTheConnectorAndStartsFromTheStoredSettings) {
  auto fake = std::make_shared<FakeConnector>();
  // Puts the fake in as the current connector, as if an earlier start had created it.
  tsdb::ExchangeConnector(fake);
  // A request in flight holds the old connector; the reconnect closes it, never frees it.
  std::shared_ptr<tsdb::Connector> held = tsdb::CurrentConnector();

  // Disabled: the connector goes and history reports that no store is connected.
  auto r = JsonCall("POST", "/api/v1/tsdb/settings", admin_, {{"enabled", false}, {"type", "InfluxDB"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fake->closed);
  EXPECT_EQ(tsdb::CurrentConnector(), nullptr);
  // With no current connector the package-level call fails with its own error instead of reaching
  // a store.
  auto saved = tsdb::SaveTSData({iot::PointData{}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().What(), "tsdb not connected");
  // The held pointer is still valid and reaches the fake, which fails because it was closed.
  EXPECT_FALSE(held->SaveTSData({}));

  // An unknown type: 500 with the start error, the settings stored all the same, no connector.
  r = JsonCall("POST", "/api/v1/tsdb/settings", admin_, {{"enabled", true}, {"type", "Nope"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"tsdb type not supported:Nope","success":false})"));
  // The settings are stored before the connector is started, so a failed start does not undo them.
  EXPECT_EQ(FileConfig().TSDB.Type, "Nope");
  EXPECT_EQ(tsdb::CurrentConnector(), nullptr);

  // Enabled again: each restart puts a new connector in place of the old one.
  ASSERT_EQ(JsonCall("POST", "/api/v1/tsdb/settings", admin_,
                     {{"enabled", true}, {"type", "InfluxDB"}, {"address", "http://127.0.0.1:1"}, {"database", "h"}})
                .status,
            200);
  // Keeping this pointer also keeps the old object alive, so the new connector cannot reuse its
  // address and the comparison below is reliable.
  auto first = tsdb::CurrentConnector();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Call("POST", "/api/v1/tsdb/restart", admin_).status, 200);
  auto second = tsdb::CurrentConnector();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);

  // Changes the configuration without going through the route, so nothing reconnects until the
  // restart reads the stored settings.
  ASSERT_TRUE(config::Update([](config::Config& c) { c.TSDB.Enabled = false; }));
  ASSERT_EQ(Call("POST", "/api/v1/tsdb/restart", admin_).status, 200);
  EXPECT_EQ(tsdb::CurrentConnector(), nullptr);
}

// ---- network -----------------------------------------------------------------------------------

// The network settings with the real command runner over recording stand-ins of "ifconfig" and
// "route", so nothing touches the host's interfaces.
class Eth : public SettingsTest {
 protected:
  // The base class registers everything first; eth is then registered again with the updater in
  // place of the recorder.
  void Register() override {
    SettingsTest::Register();
    // The process ID keeps test processes running at the same time apart. Tests in one process
    // reuse the path, so TearDown has to remove it.
    bin_ = fs::temp_directory_path() / ("corvane-eth-" + std::to_string(::getpid()));
    fs::create_directories(bin_);
    for (const char* prog : {"ifconfig", "route"}) {
      // Each script appends one line with its own name and arguments. basename strips the folder,
      // so the line reads "ifconfig eth0 ..." wherever the script lives.
      std::ofstream(bin_ / prog) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << (bin_ / "calls").string() << "'\n";
      // The scripts need the execute bit, or they could not be started.
      fs::permissions(bin_ / prog, fs::perms::owner_all);
    }
    updater_ = std::make_unique<network::Updater>((bin_ / "ifconfig").string(), (bin_ / "route").string(), 50ms);
    // The handler holds a plain pointer, so the updater must live longer than the controllers.
    ctl::eth::Register([u = updater_.get()](const std::string& i, const std::string& ip, const std::string& m,
                                             const std::string& g) { return u->Update(i, ip, m, g); });
  }
  // The base class goes first because it clears the controllers that point to the updater.
  void TearDown() override {
    SettingsTest::TearDown();
    updater_.reset();
    std::error_code ec;
    fs::remove_all(bin_, ec);
  }
  // The recorded commands once `n` of them have run, sorted: they are started without waiting,
  // so they may finish in any order.
  std::vector<std::string> Calls(size_t n) {
    std::vector<std::string> lines;
    // The result is ignored: if the commands do not arrive in time, the caller's comparison fails
    // and shows what is missing. With n = 0 the condition holds at once.
    Eventually([&] {
      lines.clear();
      std::istringstream in(ReadFile(bin_ / "calls"));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= n;
    }, 5s);
    // This wait catches commands beyond the expected number, and for Calls(0) it is the whole
    // check that nothing ran.
    std::this_thread::sleep_for(150ms);  // nothing more arrives
    std::istringstream in(ReadFile(bin_ / "calls"));
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Expected lists must therefore be written in sorted order, with "ifconfig" lines before
    // "route" ones.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // eth1 has no gateway, so applying it gives an ifconfig command without a route command.
  Json Settings(bool enabled, bool eth0, bool eth1) {
    return {{"enabled", enabled},
            {"eth0", {{"enabled", eth0}, {"ip", "192.168.10.5"}, {"mask", "255.255.255.0"}, {"gateway", "192.168.10.1"}}},
            {"eth1", {{"enabled", eth1}, {"ip", "10.1.0.7"}, {"mask", "255.255.0.0"}, {"gateway", ""}}}};
  }
  fs::path bin_;
  std::unique_ptr<network::Updater> updater_;
};

TEST_F(Eth, StoringRunsNothingAndApplyRunsTheEnabledInterfaces) {
  auto r = JsonCall("POST", "/api/v1/eth/settings", admin_, Settings(false, true, true));
  ASSERT_EQ(r.status, 200) << r.body;
  // The values come back as stored even while the whole feature is switched off.
  EXPECT_EQ(Call("GET", "/api/v1/eth/settings", user_).json()["data"], Settings(false, true, true));
  EXPECT_EQ(FileConfig().Eth.Eth0.IP, "192.168.10.5");
  // Switched off as a whole: nothing runs.
  ASSERT_EQ(Call("POST", "/api/v1/eth/applySettings", admin_).status, 200);
  EXPECT_TRUE(Calls(0).empty());

  ASSERT_EQ(JsonCall("POST", "/api/v1/eth/settings", admin_, Settings(true, true, true)).status, 200);
  EXPECT_TRUE(Calls(0).empty()) << "storing never applies";
  ASSERT_EQ(Call("POST", "/api/v1/eth/applySettings", admin_).status, 200);
  // Two enabled interfaces give two ifconfig commands, and the one gateway gives a single route
  // command.
  EXPECT_EQ(Calls(3), (std::vector<std::string>{"ifconfig eth0 192.168.10.5 netmask 255.255.255.0",
                                                "ifconfig eth1 10.1.0.7 netmask 255.255.0.0",
                                                "route add default gw 192.168.10.1"}));
  // The scripts append, so the earlier lines have to go before the next count.
  fs::remove(bin_ / "calls");
  ASSERT_EQ(JsonCall("POST", "/api/v1/eth/settings", admin_, Settings(true, false, true)).status, 200);
  ASSERT_EQ(Call("POST", "/api/v1/eth/applySettings", admin_).status, 200);
  // With eth0 disabled, both its address and its default route are left alone.
  EXPECT_EQ(Calls(1), (std::vector<std::string>{"ifconfig eth1 10.1.0.7 netmask 255.255.0.0"}));
}

TEST_F(Eth, ValuesThatCouldBecomeCommandOptionsAreRefused) {
  ASSERT_EQ(JsonCall("POST", "/api/v1/eth/settings", admin_, Settings(true, true, false)).status, 200);
  struct Case {
    const char *iface, *key, *value, *msg;
  };
  for (const auto& c : {Case{"eth0", "ip", "-a", "eth0: invalid ip address: -a"},
                        Case{"eth1", "mask", "255.255.0.0 up", "eth1: invalid net mask: 255.255.0.0 up"},
                        Case{"eth0", "gateway", "--help", "eth0: invalid gateway: --help"},
                        Case{"eth1", "ip", "10.0.0.256", "eth1: invalid ip address: 10.0.0.256"}}) {
    SCOPED_TRACE(c.msg);
    Json s = Settings(true, true, false);
    s[c.iface][c.key] = c.value;
    auto r = JsonCall("POST", "/api/v1/eth/settings", admin_, s);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), (Json{{"msg", c.msg}, {"success", false}}));
  }
  // After the refused saves, the file still holds the address stored at the start.
  EXPECT_EQ(FileConfig().Eth.Eth0.IP, "192.168.10.5");
  // A value stored by hand in the file is refused when applied, and the other interface is not touched.
  ASSERT_TRUE(config::Update([](config::Config& c) {
    c.Eth.Eth0.IP = "-a";
    c.Eth.Eth1.Enabled = true;
  }));
  // Applying checks the values again because the file can change without the settings route. Here
  // the answer is 500 without the interface name, where storing gives 400 with it.
  auto r = Call("POST", "/api/v1/eth/applySettings", admin_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"invalid ip address: -a","success":false})"));
  // eth1 is valid and enabled, yet the bad eth0 address keeps its command from running as well.
  EXPECT_TRUE(Calls(0).empty());
}

}  // namespace
}  // namespace corvane::web::settingstest
