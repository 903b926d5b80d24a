/*
 * Checks how the start-up configuration is built from defaults, config.toml, environment variables
 * and flags, and how it is saved, published and turned into JSON. One table of cases drives two
 * parameterized suites: every case runs in-process through Build and then the flag parser, and the
 * cases that end start-up run again with the real binary. Flags are registered from Build's result
 * and parsed into a copy of it, so they have the last word. The remaining tests call Encode,
 * Decode, WriteFile, Publish, Get, FlagSet, RedactDsn and the JSON functions directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "config/config.h"
#include "config/flag.h"

using namespace corvane;
using namespace corvane::config;
using corvane::testing::Child;
using corvane::testing::TempDir;

namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the getter stays valid after a temporary argument
// such as EnvOf({}) is gone. An empty value is reported as unset.
Getenv EnvOf(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// Parent folders are created first because ofstream does not make them, and a fresh temporary
// folder has no config folder yet.
void WriteText(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file and folder under root, relative, sorted.
std::vector<std::string> Tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  // Directory iteration has no defined order, and the callers compare whole vectors.
  std::sort(out.begin(), out.end());
  return out;
}

// The order matters: the tests compare this list element by element with the loaded one.
const std::vector<std::string> kNineHeaders = {"Authorization", "AccessKey",  "X-Token", "X-AccessKey", "UserToken",
                                               "X-Language",    "X-WebAppID", "X-App",   "X-Action"};

// One start-up of the configuration: file, environment, flags. `exit` is the exit code when start-up
// ends there (checked in-process and with the real binary), or -1 when start-up goes on (then
// `check` sees the record after the flags).
struct Case {
  const char* name;
  const char* file;  // nullptr: no config.toml
  Env env;
  // Arguments after the program name; the same list goes to FlagSet::Parse and to the real binary.
  std::vector<std::string> args;
  int exit = -1;
  // Matched as a substring. RealBinary uses it without a null check, so each case with an exit
  // code of 0 or more must set it.
  const char* message = nullptr;  // expected on standard error when exit >= 0
  std::function<void(const Config&)> check;
};

// The suites at the end of the table call this while static objects are still being initialized. A
// function-local static is built on the first call, so the table exists by then, and the indexes
// used as test parameters stay valid for the whole run.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"no file, no variables: defaults", nullptr, {}, {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Port, 9005);
         EXPECT_EQ(c.GinMode, "release");
         EXPECT_EQ(c.LogHook, "none");
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_EQ(c.DatabaseType, "MySQL");
         ASSERT_TRUE(c.MySQL);
         // The values are address, idle connections, open connections and connection lifetime.
         EXPECT_EQ(*c.MySQL, (MySQLConfig{"root:vexq@(127.0.0.1:3306)/", 10, 100, 30}));
         EXPECT_EQ(c.DataBaseName, "iot-quillmark");
         EXPECT_EQ(c.MQTT.KeepAlive, 30);
         EXPECT_EQ(c.MQTT.CompressionType, "none");
         EXPECT_EQ(c.Session.Path, "/");
         EXPECT_TRUE(c.Cors.AllowCredentials);
         EXPECT_TRUE(c.Cors.AllowWebSockets);
         EXPECT_EQ(c.Cors.AllowHeaders, kNineHeaders);
         EXPECT_FALSE(c.Cors.AllowOrigins);
         EXPECT_FALSE(c.Redis);
         EXPECT_FALSE(c.DTUServer);
         EXPECT_FALSE(c.HuaweiIot);
         EXPECT_FALSE(c.OPCUA);
         EXPECT_EQ(c.IoTServerBaseUrl, kDefaultIoTServerBaseUrl);
         EXPECT_EQ(c.GatewayID, "");
       }},
      {"HTTPS port only: no HTTP listener", "[HTTPS]\nPort = 8443\n", {}, {}, -1, nullptr,
       [](const Config& c) {
         // The default 9005 is filled in only when the HTTPS port is unset too; here 8443 is
         // given, so the HTTP port stays 0.
         EXPECT_EQ(c.Port, 0);
         EXPECT_EQ(c.HTTPS.Port, 8443);
       }},
      {"HTTP_PORT fills an unset port", nullptr, {{"HTTP_PORT", "8080"}}, {}, -1, nullptr,
       [](const Config& c) { EXPECT_EQ(c.Port, 8080); }},
      {"HTTP_PORT that is not a number counts as 0", nullptr, {{"HTTP_PORT", "80a"}}, {}, -1, nullptr,
       [](const Config& c) { EXPECT_EQ(c.Port, 9005); }},
      {"HTTP_PORT does not replace the file's port", "Port = 7000\n", {{"HTTP_PORT", "8080"}}, {}, -1, nullptr,
       [](const Config& c) { EXPECT_EQ(c.Port, 7000); }},
      {"SN replaces the file's SN, a given GatewayID stays", "SN = \"file-sn\"\nGatewayID = \"gw-1\"\n",
       {{"SN", "env-sn"}}, {}, -1, nullptr,
       [](const Config& c) {
         // SN works the other way round from HTTP_PORT: the variable beats the file.
         EXPECT_EQ(c.SN, "env-sn");
         EXPECT_EQ(c.GatewayID, "gw-1");
       }},
      {"an empty GatewayID takes the new SN", "SN = \"file-sn\"\n", {{"SN", "env-sn"}}, {}, -1, nullptr,
       [](const Config& c) { EXPECT_EQ(c.GatewayID, "env-sn"); }},
      {"an empty SN variable counts as unset", "SN = \"file-sn\"\n", {{"SN", ""}}, {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.SN, "file-sn");
         // GatewayID falls back to the SN that is finally in effect, here the one from the file.
         EXPECT_EQ(c.GatewayID, "file-sn");
       }},
      {"MQTT_ADDR ssl URL sets host, port and TLS and is cleared",
       "[MQTT]\nAddress = \"tcp://other:1\"\nHost = \"h\"\nPort = 1883\n",
       {{"MQTT_ADDR", "ssl://broker.example:8883"}}, {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.MQTT.Host, "broker.example");
         EXPECT_EQ(c.MQTT.Port, 8883);
         EXPECT_TRUE(c.MQTT.TLS);
         EXPECT_EQ(c.MQTT.Address, "");
         // Since the address is cleared after it was split, a saved file holds only the parts and
         // cannot apply the URL again on the next load.
         EXPECT_EQ(Encode(c).find("Address = \"ssl"), std::string::npos);
       }},
      {"MQTT address without a port keeps the file's port", "[MQTT]\nAddress = \"tcp://broker\"\nPort = 1884\n", {}, {},
       -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.MQTT.Host, "broker");
         EXPECT_EQ(c.MQTT.Port, 1884);
         EXPECT_FALSE(c.MQTT.TLS);
         EXPECT_EQ(c.MQTT.Address, "");
       }},
      {"MQTT address that does not parse changes nothing but is cleared",
       "[MQTT]\nAddress = \"127.0.0.1:1883\"\nHost = \"h\"\nPort = 1\n", {}, {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.MQTT.Host, "h");
         EXPECT_EQ(c.MQTT.Port, 1);
         EXPECT_EQ(c.MQTT.Address, "");
       }},
      {"MQTT variables replace the file; bad keep-alive reads 0 then 30",
       "[MQTT]\nEnabled = true\nClientID = \"file\"\nUsername = \"fu\"\nKeepAlive = 10\nTLS = true\n",
       {{"MQTT_ENABLED", "false"}, {"MQTT_CLIENT_ID", "env"}, {"MQTT_USERNAME", "eu"}, {"MQTT_KEEP_ALIVE", "x"},
        {"MQTT_ADDR", "tcp://[::1]:1885"}},
       {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_FALSE(c.MQTT.Enabled);
         EXPECT_EQ(c.MQTT.ClientID, "env");
         EXPECT_EQ(c.MQTT.Username, "eu");
         // The unreadable "x" replaces the file's 10 with 0, and 0 then takes the default of 30.
         EXPECT_EQ(c.MQTT.KeepAlive, 30);
         // The brackets of the IPv6 address belong to the URL form and are not part of the host.
         EXPECT_EQ(c.MQTT.Host, "::1");
         EXPECT_EQ(c.MQTT.Port, 1885);
         EXPECT_TRUE(c.MQTT.TLS);  // other schemes leave it as it was
       }},
      {"variables fill only empty settings", "GinMode = \"debug\"\nShowSQL = false\n",
       {{"GIN_MODE", "test"}, {"LOG_LEVEL", "debug"}, {"SHOW_SQL", "yes"}, {"FIRM_VERSION", "1.2"},
        {"GW_TYPE", "edge"}, {"DATABASE_NAME", "db1"}, {"LOG_HOOK", "file"}},
       {}, -1, nullptr,
       [](const Config& c) {
         // The file's "debug" wins over the variable "test"; LogLevel has no file value, so its
         // variable is used.
         EXPECT_EQ(c.GinMode, "debug");
         EXPECT_EQ(c.LogLevel, "debug");
         EXPECT_FALSE(c.ShowSQL);  // "yes" is not a true spelling
         EXPECT_EQ(c.FirmVersion, "1.2");
         EXPECT_EQ(c.Type, "edge");
         EXPECT_EQ(c.DataBaseName, "db1");
         EXPECT_EQ(c.LogHook, "file");
       }},
      {"SHOW_SQL True reads true", nullptr, {{"SHOW_SQL", "True"}}, {}, -1, nullptr,
       [](const Config& c) { EXPECT_TRUE(c.ShowSQL); }},
      {"SQLite without a MySQL table has no MySQL table", nullptr, {{"DATABASE_TYPE", "SQLite"}}, {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.DatabaseType, "SQLite");
         // Without this table the -mysql flags are not registered either, as a later case checks.
         EXPECT_FALSE(c.MySQL);
       }},
      {"MySQL fields: file first, then variables, then defaults",
       "DatabaseType = \"SQLite\"\n[MySQL]\nMaxIdleConns = 5\n",
       {{"MYSQL_ADDR", "u:p@tcp(db:3306)/"}, {"MYSQL_MAX_IDLE_CONNS", "9"}, {"MYSQL_MAX_OPEN_CONNS", "7"}}, {}, -1,
       nullptr,
       [](const Config& c) {
         // The file's own [MySQL] table keeps the record present although the database type is
         // SQLite.
         ASSERT_TRUE(c.MySQL);
         // Each field is settled separately: idle 5 from the file beats 9 from the variable, open
         // 7 comes from the variable, and lifetime 30 is the default.
         EXPECT_EQ(*c.MySQL, (MySQLConfig{"u:p@tcp(db:3306)/", 5, 7, 30}));
       }},
      {"a bad MySQL variable is not read when the file sets the field", "[MySQL]\nMaxOpenConns = 5\n",
       {{"MYSQL_MAX_OPEN_CONNS", "many"}}, {}, -1, nullptr,
       [](const Config& c) { EXPECT_EQ(c.MySQL->MaxOpenConns, 5); }},
      {"Redis table: defaults and variables", "[Redis]\n",
       {{"REDIS_DB", "3"}, {"REDIS_MAX_ACTIVE", "x"}, {"REDIS_PASSWORD", "pw"}}, {}, -1, nullptr,
       [](const Config& c) {
         // An empty [Redis] heading is enough to make the optional table present and have its
         // fields filled.
         ASSERT_TRUE(c.Redis);
         EXPECT_EQ(c.Redis->Addr, "localhost:6379");
         EXPECT_EQ(c.Redis->Password, "pw");
         EXPECT_EQ(c.Redis->DB, 3);
         EXPECT_EQ(c.Redis->MaxIdle, 50);
         // A bad REDIS_MAX_ACTIVE falls back to the default, whereas a bad REDIS_DB or
         // REDIS_MAX_IDLE ends start-up with exit code 1 in the cases below.
         EXPECT_EQ(c.Redis->MaxActive, 100);
       }},
      {"Cors: built-in headers replace the file's list; credentials default true",
       "[Cors]\nAllowHeaders = [\"X-One\"]\nAllowCredentials = false\n", {{"CORS_ALLOW_HEADERS", "A,B"}}, {}, -1,
       nullptr,
       [](const Config& c) {
         // Neither the file's X-One nor the variable's A and B end up in the list: a list in the
         // file also keeps the variable from being added.
         EXPECT_EQ(c.Cors.AllowHeaders, kNineHeaders);
         // The file's false does not last when no variable is set; the next case turns the setting
         // off through CORS_ALLOW_CREDENTIALS.
         EXPECT_TRUE(c.Cors.AllowCredentials);
       }},
      {"Cors: variables when the file has no lists", nullptr,
       {{"CORS_ALLOW_HEADERS", "A,B"}, {"CORS_ALLOW_ORIGINS", "http://a,http://b"},
        {"CORS_ALLOW_CREDENTIALS", "false"}, {"CORS_ALLOW_ALL_ORIGINS", "1"}},
       {}, -1, nullptr,
       [](const Config& c) {
         // With no list in the file, the variable's entries are appended after the built-in nine,
         // in their given order.
         auto want = kNineHeaders;
         want.push_back("A");
         want.push_back("B");
         EXPECT_EQ(c.Cors.AllowHeaders, want);
         EXPECT_EQ(c.Cors.AllowOrigins, (std::vector<std::string>{"http://a", "http://b"}));
         EXPECT_FALSE(c.Cors.AllowCredentials);
         EXPECT_TRUE(c.Cors.AllowAllOrigins);
       }},
      {"Session: the file's key stays; bad max age reads 0", "[Session]\nKey = \"file-key\"\n",
       {{"SESSION_KEY", "env-key"}, {"SESSION_MAX_AGE", "soon"}, {"SESSION_DOMAIN", "d"}, {"SESSION_SECURE", "t"}},
       {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Session.Key, "file-key");
         // Unlike the MQTT keep-alive, a maximum age of 0 is not replaced by a default.
         EXPECT_EQ(c.Session.MaxAge, 0);
         EXPECT_EQ(c.Session.Domain, "d");
         EXPECT_TRUE(c.Session.Secure);
         EXPECT_EQ(c.Session.Path, "/");
       }},
      {"IoTServerBaseUrl loses its trailing slashes; Huawei gets its endpoint",
       "IoTServerBaseUrl = \"http://up.example/api//\"\n[HuaweiIot]\nEnabled = true\n", {}, {}, -1, nullptr,
       [](const Config& c) {
         // Both slashes at the end are removed, not just one.
         EXPECT_EQ(c.IoTServerBaseUrl, "http://up.example/api");
         ASSERT_TRUE(c.HuaweiIot);
         EXPECT_EQ(c.HuaweiIot->ServerAddr, kDefaultHuaweiServerAddr);
       }},
      {"keys match field names ignoring case", "port = 7001\n[mqtt]\nhost = \"h\"\n[dtuserver]\nenabled = true\n", {},
       {}, -1, nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Port, 7001);
         EXPECT_EQ(c.MQTT.Host, "h");
         // The lower-case heading [dtuserver] must also create the optional table.
         ASSERT_TRUE(c.DTUServer);
         EXPECT_TRUE(c.DTUServer->Enabled);
       }},
      {"flags replace file and variables", "[MQTT]\nClientID = \"file\"\n[Redis]\nDB = 1\n",
       {{"MQTT_CLIENT_ID", "env"}},
       {"-mqtt.clientID=flag", "--session.maxAge", "60", "-mqtt.enabled", "-redis.db", "0x0f", "-mysql.maxIdle=4",
        "-mqtt.keepAlive=-5", "rest", "-session.path=/ignored"},
       -1, nullptr,
       [](const Config& c) {
         // Three sources set this one: the file says "file", the variable "env", and the flag
         // wins.
         EXPECT_EQ(c.MQTT.ClientID, "flag");
         // This flag takes its value from the next argument, and two leading dashes mean the same
         // as one.
         EXPECT_EQ(c.Session.MaxAge, 60);
         EXPECT_TRUE(c.MQTT.Enabled);
         // Integer flags accept a base prefix, so 0x0f is 15.
         EXPECT_EQ(c.Redis->DB, 15);
         // The flag is available although the file has no [MySQL] table, because Build created the
         // default one before the flags were registered.
         EXPECT_EQ(c.MySQL->MaxIdleConns, 4);
         EXPECT_EQ(c.MQTT.KeepAlive, -5);      // derived defaults are not applied again
         EXPECT_EQ(c.Session.Path, "/");       // parsing stopped at "rest"
       }},
      // Start-up ends here.
      {"-h prints the usage, exit 0", nullptr, {}, {"-h"}, 0, "Usage of ", nullptr},
      {"unknown flag, exit 2", nullptr, {}, {"-nope"}, 2, "flag provided but not defined: -nope", nullptr},
      {"MySQL flags do not exist without the table", nullptr, {{"DATABASE_TYPE", "SQLite"}},
       {"-mysql.addr=x"}, 2, "flag provided but not defined: -mysql.addr", nullptr},
      {"Redis flags do not exist without the table", nullptr, {}, {"--redis.addr", "x"}, 2,
       "flag provided but not defined: -redis.addr", nullptr},
      {"integer flag with text, exit 2", nullptr, {}, {"-session.maxAge=abc"}, 2,
       "invalid value \"abc\" for flag -session.maxAge: parse error", nullptr},
      {"boolean flag with a bad value, exit 2", nullptr, {}, {"-mqtt.enabled=maybe"}, 2,
       "invalid boolean value \"maybe\" for -mqtt.enabled: parse error", nullptr},
      {"flag without its value, exit 2", nullptr, {}, {"-mqtt.username"}, 2, "flag needs an argument: -mqtt.username",
       nullptr},
      {"illegal MYSQL_MAX_IDLE_CONNS, exit 1", nullptr, {{"MYSQL_MAX_IDLE_CONNS", "abc"}}, {}, 1,
       "illegal envvar MYSQL_MAX_IDLE_CONNS: abc", nullptr},
      {"illegal MYSQL_MAX_LIFE_TIME, exit 1", nullptr, {{"MYSQL_MAX_LIFE_TIME", "1h"}}, {}, 1,
       "illegal envvar MYSQL_MAX_LIFE_TIME: 1h", nullptr},
      {"illegal REDIS_DB, exit 1", "[Redis]\n", {{"REDIS_DB", "x"}}, {}, 1, "illegal envvar REDIS_DB: x", nullptr},
      {"illegal REDIS_MAX_IDLE, exit 1", "[Redis]\n", {{"REDIS_MAX_IDLE", "-"}}, {}, 1,
       "illegal envvar REDIS_MAX_IDLE: -", nullptr},
      {"malformed config.toml, exit 1", "Port = = 1\n", {}, {}, 1, "toml: line 1", nullptr},
      {"config.toml with a wrong type, exit 1", "[MQTT]\nPort = \"1883\"\n", {}, {}, 1,
       "toml: line 2 (last key \"MQTT.Port\"): incompatible types", nullptr},
  };
  return cases;
}

// The start-up of one case in-process: the exit code it ends with (-1: goes on) and the record.
int RunInProcess(const Case& c, const std::filesystem::path& dir, Config& out, std::string& message) {
  auto file = dir / "config" / "config.toml";
  // With no text the file is not created, and Build must then treat the missing file as normal,
  // not as an error.
  if (c.file) WriteText(file, c.file);
  auto built = Build(file, EnvOf(c.env));
  if (!built) {
    message = built.error().What();
    // Stands for the exit code the program ends with when loading fails; RealBinary confirms it
    // with the actual process.
    return 1;
  }
  FlagSet fs("corvane");
  // The flags read their defaults from the built record and write into this copy, so it has to
  // stay in place until Parse returns.
  Config target = *built;
  RegisterFlags(fs, *built, &target);
  switch (fs.Parse(c.args, message)) {
    // The record is handed out only when start-up goes on; after help or an error, out keeps what
    // the caller put there.
    case FlagSet::Result::Ok: out = target; return -1;
    case FlagSet::Result::Help: return 0;
    case FlagSet::Result::Error: return 2;
  }
  return -1;
}

// The parameter is an index into Cases(). There are two suites because they take different sets of
// indexes: all cases here, and only those that end start-up in the other.
class ConfigCases : public ::testing::TestWithParam<size_t> {};
class ConfigExits : public ::testing::TestWithParam<size_t> {};

std::vector<size_t> ExitCases() {
  std::vector<size_t> out;
  for (size_t i = 0; i < Cases().size(); ++i) {
    // Zero is included, because -h also ends start-up.
    if (Cases()[i].exit >= 0) out.push_back(i);
  }
  return out;
}

// Test names may hold only letters, digits and underscores and must be unique. Other characters
// become underscores, and the index in front keeps names apart even after the cut to 60
// characters: case 2 becomes "2_HTTP_PORT_fills_an_unset_port".
std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  std::string n;
  // The cast is needed because isalnum is undefined for negative char values.
  for (char ch : std::string(Cases()[info.param].name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return std::to_string(info.param) + "_" + n.substr(0, 60);
}

TEST_P(ConfigCases, InProcess) {
  const Case& c = Cases()[GetParam()];
  TempDir dir;
  Config cfg;
  std::string message;
  int code = RunInProcess(c, dir.path(), cfg, message);
  // Has to stop the test on a mismatch: cfg is filled only when start-up goes on, so the checks
  // would otherwise read a default record.
  ASSERT_EQ(code, c.exit) << message;
  if (c.message) { EXPECT_NE(message.find(c.message), std::string::npos) << message; }
  if (c.check) c.check(cfg);
}

TEST_P(ConfigExits, RealBinary) {
  const Case& c = Cases()[GetParam()];
  TempDir dir;
  auto file = dir.path() / "config" / "config.toml";
  if (c.file) WriteText(file, c.file);
  // Taken after the case's file is written and before the child starts, so any difference later is
  // the child's doing.
  auto before = Tree(dir.path());
  Env env = c.env;
  // Makes the child work inside the temporary folder, where it finds the config folder written
  // above.
  env["VELMORA_WD"] = dir.path().string();
  Child child(CORVANE_BINARY, c.args, env);
  ASSERT_TRUE(child.Started());
  // The limit is generous for a start-up; it is there for a child that wrongly keeps running
  // instead of exiting.
  auto exit = child.Wait(std::chrono::seconds(60));
  EXPECT_EQ(exit.code, c.exit) << child.err();
  EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
  // The load step creates ./db before it reads the file; nothing else changes.
  auto after = Tree(dir.path());
  before.push_back("db");
  // Tree returns sorted names, so the expected list must be sorted again after the addition.
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
  // A start-up that fails must not rewrite the user's file, not even in an equivalent form.
  if (c.file) { EXPECT_EQ(ReadText(file), c.file); }
  // Flag errors print the usage after the message, while load errors with exit code 1 are not
  // required to.
  if (c.exit == 2) { EXPECT_NE(child.err().find("Usage of "), std::string::npos); }
  EXPECT_EQ(child.err().find("Startup complete"), std::string::npos) << "nothing may start";
}

// The upper bound comes from the table itself, so a new case is picked up by this suite without
// further changes.
INSTANTIATE_TEST_SUITE_P(Table, ConfigCases, ::testing::Range<size_t>(0, Cases().size()), CaseName);
// A new case joins this suite as soon as its exit code is 0 or more.
INSTANTIATE_TEST_SUITE_P(Table, ConfigExits, ::testing::ValuesIn(ExitCases()), CaseName);

TEST(ConfigLoad, BannerAndPathsOnStandardOutputInTheWorkingFolder) {
  TempDir dir;
  // With -h the program loads its configuration, prints the usage and stops, so the load output
  // can be checked without starting any service.
  Child child(CORVANE_BINARY, {"-h"}, {{"VELMORA_WD", dir.path().string()}});
  auto exit = child.Wait(std::chrono::seconds(60));
  ASSERT_EQ(exit.code, 0);
  const std::string& out = child.out();
  EXPECT_TRUE(out.starts_with("\n" + std::string(48, '=') + "\n")) << out;
  // The path is resolved first, because the temporary folder may be reached through a symbolic
  // link and the child prints the real one.
  EXPECT_NE(out.find("cwd " + std::filesystem::canonical(dir.path()).string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("config path:./config\ndata path:./db\n"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "db"));
  // The usage never shows a password default.
  EXPECT_NE(child.err().find("(default \"root:****@(127.0.0.1:3306)/\")"), std::string::npos) << child.err();
  // The whole error output is searched, so the default password may not appear in any other flag's
  // text either.
  EXPECT_EQ(child.err().find("vexq"), std::string::npos);
}

// ---- Save ------------------------------------------------------------------------------------

Config Everything() {
  // A field left at its default here could be dropped by both Encode and Decode unnoticed. A new
  // Config field therefore needs a distinct value in this function to be covered by the round
  // trip.
  Config c;
  c.Debug = true;
  c.LogLevel = "debug";
  c.LogHook = "file";
  c.LogFile = true;
  c.OriginalUsername = "admin";
  // Contains a quote and a backslash, the two characters a quoted TOML string must escape.
  c.OriginalPassword = "p\"w\\d";
  c.DefaultAdminPassword = "admin-pw";
  c.DefaultUserPassword = "";  // set but empty: kept apart from unset
  // Mixes non-ASCII text with quotes, a tab and a line break, so the encoder must escape some
  // characters and still keep the UTF-8 bytes.
  c.Name = "网关 \"一号\"\ttab\nline";
  c.ProjectID = "p1";
  c.GatewayID = "gw";
  c.GatewaySecret = "s";
  c.SN = "SN1";
  c.FirmVersion = "1.0";
  c.Type = "t";
  c.ProductKey = "pk";
  c.IoTServerBaseUrl = "http://up";
  c.WebShell = true;
  c.Demo = true;
  c.Port = 9005;
  c.HTTPS = {8443, "policy"};
  c.GinMode = "release";
  c.ShowSQL = true;
  c.DatabaseType = "MySQL";
  c.DataBaseName = "db";
  // A control character may not stand raw in a TOML string and has no short escape, so it needs
  // the numeric form.
  c.AppSecret = "app\x01secret";
  c.MapKey = "mk";
  c.HuaweiIot = HuaweiIotConfig{true, "tls://h:8883"};
  c.DTUServer = DTUServerConfig{true, 9018, 16};
  c.MySQL = MySQLConfig{"root:pw@(127.0.0.1:3306)/", 10, 100, 30};
  c.Redis = RedisConfig{"a:1,b:2", "pw", 2, 50, 100, 240, 10, 11, 12};
  c.TSDB = TSDBConfig{true, true, "InfluxDB", "http://i", "d", "u", "p", "tok", 30};
  c.MQTT = MQTTConfig{"cid", true, "CorvaneV1", "", "broker", 1883, "u", "p", 30, "gzip", true};
  // The second security entry has an empty mode list, which must come back as empty and not as
  // absent.
  c.OPCUA = OPCUAConfig{true, "username", 4840, "u", "p",
                        std::vector<OPCUASecurity>{{"Basic256Sha256", std::vector<std::string>{"Sign", "SignAndEncrypt"}},
                                                   {"None", std::vector<std::string>{}}}};
  // The fourth value is an empty list, so this also covers the difference between empty and unset.
  c.Cors = CorsConfig{true, std::vector<std::string>{"http://a"}, kNineHeaders, std::vector<std::string>{}, true, false};
  c.Session = SessionConfig{"k", "/", "d", 3600, true, true};
  c.Notify = NotifyConfig{true, "ak", "as", "http://n", "sms,mail"};
  c.Eth = EthConfig{true, {true, "192.168.1.2", "255.255.255.0", "192.168.1.1"}, {false, "", "", ""}};
  c.OAuth2 = OAuth2Config{std::vector<OAuth2Client>{{"c1", "s1", "a.example", "u1"}, {"c2", "s2", "b.example", "u2"}},
                          "http://auth", "http://token", "http://info", "cid", "csec", "dcsec"};
  c.DataPath = "/data";
  c.ZuvivezPort = 1;
  c.CacheWriterWorkerSize = 2;
  c.CacheWriterBatchSize = 3;
  c.CacheWriterFlushInterval = 4;
  return c;
}

TEST(ConfigSave, RoundTripKeepsEveryField) {
  Config c = Everything();
  Config back;
  // Decoding goes into a fresh record, so any value that Encode left out shows up as a difference.
  auto r = Decode(Encode(c), back);
  ASSERT_TRUE(r) << r.error().What() << "\n" << Encode(c);
  EXPECT_TRUE(back == c) << Encode(back) << "\n----\n" << Encode(c);

  // Absent optional tables and lists stay absent, empty lists stay empty.
  Config sparse;
  // These lists are optional: an empty one must be written as [] and an unset one left out, or the
  // two could not be told apart after loading.
  sparse.OAuth2.Clients = std::vector<OAuth2Client>{};
  sparse.Cors.ExposeHeaders = std::vector<std::string>{};
  Config back2;
  ASSERT_TRUE(Decode(Encode(sparse), back2));
  EXPECT_TRUE(back2 == sparse) << Encode(back2);
}

TEST(ConfigSave, SavedDefaultsLoadToTheSameRecord) {
  TempDir dir;
  auto file = dir.path() / "config" / "config.toml";
  // (Headers from CORS_ALLOW_HEADERS are not kept over a reload: a list in the file is replaced.)
  Env env = {{"SN", "S-1"}, {"MQTT_ADDR", "ssl://b:8883"}, {"HTTP_PORT", "9100"}, {"REDIS_DB", "2"}};
  // Empty headings make both optional tables present, so the defaults filled into them take part
  // in the save as well.
  WriteText(file, "[Redis]\n[HuaweiIot]\n");
  auto first = Build(file, EnvOf(env));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WriteFile(*first, file));
  // No variables are given this time, so everything they supplied at first must now come from the
  // saved file.
  auto second = Build(file, EnvOf({}));
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second == *first) << Encode(*second) << "\n----\n" << Encode(*first);
  // The broker from MQTT_ADDR lives on only as host, port and TLS, which the comparison above has
  // already matched.
  EXPECT_EQ(second->MQTT.Address, "");
}

TEST(ConfigSave, FileFormIsOrderedAndIndented) {
  Config c;
  c.LogLevel = "info";
  c.Port = 9005;
  // Only MySQL and OPCUA are set among the optional tables; Redis, HuaweiIot and DTUServer stay
  // unset and must have no heading in the output.
  c.MySQL = MySQLConfig{"x", 1, 2, 3};
  c.OPCUA = OPCUAConfig{true, "", 4840, "", "", std::vector<OPCUASecurity>{{"None", std::vector<std::string>{"None"}}}};
  // An empty list is written as [], while the unset ExposeHeaders gets no line at all.
  c.Cors.AllowOrigins = std::vector<std::string>{};
  c.Cors.AllowHeaders = std::vector<std::string>{"A", "B"};
  c.OAuth2.Clients = std::vector<OAuth2Client>{{"c1", "s", "d", "u"}};
  // Plain keys come before the first heading because TOML would assign a later key to the table
  // above it. For the same reason the [[OAuth2.Clients]] entries follow the other OAuth2 keys.
  // SpoolLimitMB is 1024 although the test never sets it, since that is the default of a new
  // record.
  const std::string want = R"(Debug = false
LogLevel = "info"
LogHook = ""
LogFile = false
OriginalUsername = ""
OriginalPassword = ""
Name = ""
ProjectID = ""
GatewayID = ""
GatewaySecret = ""
SN = ""
FirmVersion = ""
Type = ""
ProductKey = ""
IoTServerBaseUrl = ""
WebShell = false
Demo = false
Port = 9005
GinMode = ""
ShowSQL = false
DatabaseType = ""
DataBaseName = ""
AppSecret = ""
MapKey = ""
DataPath = ""
ZuvivezPort = 0
CacheWriterWorkerSize = 0
CacheWriterBatchSize = 0
CacheWriterFlushInterval = 0

[HTTPS]
  Port = 0
  HostPolicy = ""

[MySQL]
  Address = "x"
  MaxIdleConns = 1
  MaxOpenConns = 2
  ConnMaxLifetime = 3

[TSDB]
  ReadOnly = false
  Enabled = false
  Type = ""
  Address = ""
  Database = ""
  Username = ""
  Password = ""
  Token = ""
  Retention = 0
  SpoolLimitMB = 1024

[MQTT]
  ClientID = ""
  Enabled = false
  Version = ""
  Address = ""
  Host = ""
  Port = 0
  Username = ""
  Password = ""
  KeepAlive = 0
  CompressionType = ""
  TLS = false

[OPCUA]
  Enabled = true
  AuthMode = ""
  Port = 4840
  Username = ""
  Password = ""
  [[OPCUA.Security]]
    Policy = "None"
    Mode = ["None"]

[Cors]
  AllowAllOrigins = false
  AllowOrigins = []
  AllowHeaders = ["A", "B"]
  AllowCredentials = false
  AllowWebSockets = false

[Session]
  Key = ""
  Path = ""
  Domain = ""
  MaxAge = 0
  Secure = false
  HttpOnly = false

[Notify]
  Enabled = false
  AppKey = ""
  AppSecret = ""
  BaseUrl = ""
  Channels = ""

[Eth]
  Enabled = false
  [Eth.Eth0]
    Enabled = false
    IP = ""
    Mask = ""
    Gateway = ""
  [Eth.Eth1]
    Enabled = false
    IP = ""
    Mask = ""
    Gateway = ""

[OAuth2]
  AuthURL = ""
  TokenURL = ""
  UserInfoURL = ""
  ClientID = ""
  ClientSecret = ""
  [[OAuth2.Clients]]
    ID = "c1"
    Secret = "s"
    Domain = "d"
    UserID = "u"
)";
  EXPECT_EQ(Encode(c), want);
}

TEST(ConfigSave, WritesPrivateFileThroughRename) {
  TempDir dir;
  auto file = dir.path() / "config" / "config.toml";
  WriteText(file, "old");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteFile(Everything(), file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The old file had mode 0644, so the mode must come from the new file and not be carried over
  // from the one it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(file), Encode(Everything()));
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"config", "config/config.toml"}));  // no temporary left
}

TEST(ConfigSave, MissingFolderIsAnErrorAndCreatesNothing) {
  TempDir dir;
  // Nothing creates the config folder here; WriteFile leaves that to its caller and has to report
  // the failure with the path.
  auto r = WriteFile(Config{}, dir.path() / "config" / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("config.toml"), std::string::npos);
  EXPECT_TRUE(Tree(dir.path()).empty());
}

// ---- The process-wide record -------------------------------------------------------------------

TEST(ConfigRecord, ReadersNeverSeeHalfATable) {
  // Host and port are made from the same number, so a mixed record is recognizable: "h7" together
  // with port 8 can only come from two different versions.
  auto make = [](int n) {
    Config c;
    c.MQTT.Host = "h" + std::to_string(n);
    c.MQTT.Port = n;
    return c;
  };
  // Publishing before the reader starts guarantees that it meets only records built by make; a
  // default record with an empty host would be counted as bad.
  Publish(make(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // Both fields are read through one snapshot. Calling Get once for each field could return
      // two different records and report a mix that never existed.
      auto c = Get();
      if (c->MQTT.Host != "h" + std::to_string(c->MQTT.Port)) ++bad;
    }
  });
  for (int i = 1; i < 20000; ++i) Publish(make(i));
  stop = true;
  // The join must come before the count is judged, so that the reader has finished its last
  // comparison.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Get()->MQTT.Port, 19999);
}

// ---- Flags -----------------------------------------------------------------------------------

TEST(Flags, ParsesLikeTheCommandLineConvention) {
  // Hides the start-up Case above. The rest field holds the arguments left over where parsing
  // stopped, and for results other than Ok the value fields are not compared.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Result want;
    std::string s;
    bool b;
    int64_t n;
    std::vector<std::string> rest;
    const char* message;
  };
  // Some rules shown here are easy to get wrong. A leading 0 means octal, so 010 is 8. A lone "--"
  // is dropped from the remaining arguments, while a lone "-" is kept as the first of them. The
  // value 9223372036854775808 is one above the largest int64_t and is refused, but the smallest
  // negative value is accepted.
  const Case cases[] = {
      {{"-s", "v", "-b", "-n=7"}, FlagSet::Result::Ok, "v", true, 7, {}, nullptr},
      {{"--s=a=b", "--n", "-3"}, FlagSet::Result::Ok, "a=b", false, -3, {}, nullptr},
      {{"-b=false", "x", "-s=late"}, FlagSet::Result::Ok, "", false, 0, {"x", "-s=late"}, nullptr},
      {{"-b", "false"}, FlagSet::Result::Ok, "", true, 0, {"false"}, nullptr},  // booleans take no next value
      {{"--", "-s=x"}, FlagSet::Result::Ok, "", false, 0, {"-s=x"}, nullptr},
      {{"-", "-s=x"}, FlagSet::Result::Ok, "", false, 0, {"-", "-s=x"}, nullptr},
      {{"-n=0x10"}, FlagSet::Result::Ok, "", false, 16, {}, nullptr},
      {{"-n=010"}, FlagSet::Result::Ok, "", false, 8, {}, nullptr},
      {{"-n=9223372036854775808"}, FlagSet::Result::Error, "", false, 0, {},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775808"}, FlagSet::Result::Ok, "", false, INT64_MIN, {}, nullptr},
      {{"---s"}, FlagSet::Result::Error, "", false, 0, {}, "bad flag syntax: ---s"},
      {{"-=s"}, FlagSet::Result::Error, "", false, 0, {}, "bad flag syntax: -=s"},
      {{"-s"}, FlagSet::Result::Error, "", false, 0, {}, "flag needs an argument: -s"},
      {{"-help"}, FlagSet::Result::Help, "", false, 0, {}, "Usage of prog:"},
      {{"--h"}, FlagSet::Result::Help, "", false, 0, {}, "Usage of prog:"},
  };
  for (const auto& c : cases) {
    std::string s;
    bool b = false;
    int64_t n = 0;
    FlagSet fs("prog");
    // The setters write into the locals above, which are new for each case, so a flag that was not
    // given shows its zero value.
    fs.String("s", "", "text", [&](std::string v) { s = std::move(v); });
    fs.Bool("b", false, "flag", [&](bool v) { b = v; });
    fs.Int64("n", 0, "number", [&](int64_t v) { n = v; });
    std::string out;
    auto r = fs.Parse(c.args, out);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r, c.want) << out;
    if (c.message) { EXPECT_NE(out.find(c.message), std::string::npos) << out; }
    // After an error or a help request the values set so far are unspecified for this test, so
    // only the result and the message count.
    if (r == FlagSet::Result::Ok) {
      EXPECT_EQ(s, c.s);
      EXPECT_EQ(b, c.b);
      EXPECT_EQ(n, c.n);
      EXPECT_EQ(fs.Args(), c.rest);
    }
  }
}

TEST(Flags, UsageListsFlagsByNameWithTypesAndDefaults) {
  FlagSet fs("corvane");
  // Registered out of order on purpose: the usage sorts by name. A zero default is not mentioned
  // in the text.
  fs.Int("n", 0, "number", [](int) {});
  // A one-letter boolean fits on a single line after a tab; the other flags put their text on a
  // second line.
  fs.Bool("b", true, "one letter", [](bool) {});
  // The last argument marks the default as secret, so the usage omits it altogether.
  fs.String("secret", "hidden", "a password", [](std::string) {}, true);
  // A line break in the description continues with the same indentation, and the quotes inside the
  // default are escaped.
  fs.String("name", "gw \"1\"", "display\nname", [](std::string) {});
  fs.Int64("keep", 30, "keep alive", [](int64_t) {});
  EXPECT_EQ(fs.Usage(),
            "Usage of corvane:\n"
            "  -b\tone letter (default true)\n"
            "  -keep int\n    \tkeep alive (default 30)\n"
            "  -n int\n    \tnumber\n"
            "  -name string\n    \tdisplay\n    \tname (default \"gw \\\"1\\\"\")\n"
            "  -secret string\n    \ta password\n");
}

TEST(Config, RedactDsnHidesOnlyThePassword) {
  EXPECT_EQ(RedactDsn("root:vexq@(127.0.0.1:3306)/"), "root:****@(127.0.0.1:3306)/");
  // The password runs to the last @ before the address, so all of "p@ss" is hidden and not only
  // "p".
  EXPECT_EQ(RedactDsn("u:p@ss@tcp(h:1)/db?x=1"), "u:****@tcp(h:1)/db?x=1");
  // The one colon here comes after the @ and belongs to the port, so there is no password to hide.
  EXPECT_EQ(RedactDsn("root@(h:1)/"), "root@(h:1)/");
  EXPECT_EQ(RedactDsn("plain"), "plain");
}

}  // namespace

#include "config/json.h"

namespace {

TEST(ConfigJson, TablesUseTheirKeys) {
  // The fourth value is the address, which has no key in the JSON form and must not appear in the
  // output.
  MQTTConfig m{"cid", true, "CorvaneV1", "ignored", "h", 1883, "u", "p", 30, "none", false};
  EXPECT_EQ(Dump(ToJson(m)),
            R"({"clientID":"cid","enabled":true,"version":"CorvaneV1","host":"h","port":1883,"username":"u",)"
            R"("password":"p","keepAlive":30,"compressionType":"none","tls":false})");
  // Two kinds of emptiness differ here: an empty authMode is left out, while an unset security
  // list is written as null.
  OPCUAConfig o{true, "", 4840, "u", "p", std::nullopt};
  EXPECT_EQ(Dump(ToJson(o)), R"({"enabled":true,"port":4840,"username":"u","password":"p","security":null})");
  o.AuthMode = "Anonymous";
  // The first entry has an empty policy and an empty mode list; both are left out, so it becomes
  // {}.
  o.Security = std::vector<OPCUASecurity>{{"", std::vector<std::string>{}}, {"None", std::vector<std::string>{"None"}}};
  EXPECT_EQ(Dump(ToJson(o)), R"({"enabled":true,"authMode":"Anonymous","port":4840,"username":"u","password":"p",)"
                             R"("security":[{},{"policy":"None","mode":["None"]}]})");
  // Eth1 is a plain member and not optional, so it is written in full even when nothing in it is
  // set.
  EthConfig e{true, {true, "10.0.0.2", "255.0.0.0", "10.0.0.1"}, {}};
  EXPECT_EQ(Dump(ToJson(e)), R"({"enabled":true,"eth0":{"enabled":true,"ip":"10.0.0.2","mask":"255.0.0.0",)"
                             R"("gateway":"10.0.0.1"},"eth1":{"enabled":false,"ip":"","mask":"","gateway":""}})");
  TSDBConfig t;
  EXPECT_EQ(Dump(ToJson(t)), R"({"readOnly":false,"enabled":false,"type":"","address":"","database":"","username":"",)"
                             R"("password":"","token":"","retention":0})");
}

TEST(ConfigJson, ReadsPresentKeysAndRefusesWrongTypes) {
  TSDBConfig t;
  // Has no key in the JSON below, so it must survive: reading updates the record and does not
  // reset it.
  t.Database = "keep";
  ASSERT_TRUE(FromJson(Json::parse(R"({"enabled":true,"type":"IoTDB","retention":7})"), t));
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(t.Type, "IoTDB");
  EXPECT_EQ(t.Retention, 7);
  EXPECT_EQ(t.Database, "keep");
  TSDBConfig before = t;
  // The type is valid but the retention is not a whole number. The call must fail without having
  // stored "x", which the comparison with the earlier copy proves.
  EXPECT_FALSE(FromJson(Json::parse(R"({"type":"x","retention":1.5})"), t));
  // 4294967296 is 2 to the power of 32; cutting it to 32 bits would give 0, so it has to be
  // refused.
  EXPECT_FALSE(FromJson(Json::parse(R"({"retention":4294967296})"), t));
  EXPECT_TRUE(t == before);

  MQTTConfig m;
  ASSERT_TRUE(FromJson(Json::parse(R"({"host":"b","port":8883,"tls":true,"keepAlive":60})"), m));
  EXPECT_EQ(m.Host, "b");
  EXPECT_EQ(m.Port, 8883);
  EXPECT_TRUE(m.TLS);
  EXPECT_EQ(m.KeepAlive, 60);

  OPCUAConfig o;
  ASSERT_TRUE(FromJson(Json::parse(R"({"security":[{"policy":"Basic256","mode":["Sign"]}]})"), o));
  ASSERT_TRUE(o.Security);
  EXPECT_EQ(o.Security->at(0), (OPCUASecurity{"Basic256", std::vector<std::string>{"Sign"}}));
  // The mode must be an array, so a single string is refused and not turned into a list of one.
  EXPECT_FALSE(FromJson(Json::parse(R"({"security":[{"mode":"Sign"}]})"), o));

  EthConfig e;
  // Nested tables may be partial too: only eth1 and its ip are given.
  ASSERT_TRUE(FromJson(Json::parse(R"({"eth1":{"ip":"1.2.3.4"}})"), e));
  EXPECT_EQ(e.Eth1.IP, "1.2.3.4");
  EXPECT_FALSE(FromJson(Json::parse(R"({"eth0":{"enabled":"yes"}})"), e));
}

}  // namespace
