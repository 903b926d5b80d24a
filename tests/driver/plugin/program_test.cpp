// The real program, copied alone into a folder of its own as an upgrade does, with an "Extension"
// channel that runs the test driver program from its drivers folder: the driver's values through /api/v1/data/findLast (quality's low 16 bits), the
// schema file through the plugins route, a write reaching the driver and its refusal coming back,
// the driver crashing (the channel goes disconnected) and a channel restart bringing a new
// process and values again, and the gateway's stop ending the driver process.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "support/http.h"
#include "support/program.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Pump(corvane::testing::Program& p, std::chrono::milliseconds d) {
  p.child().WaitFor([](const std::string&) { return false; }, d);
}

// The process IDs of the driver processes the program logged as serving.
std::vector<int> DriverPids(const std::string& output) {
  std::vector<int> out;
  static const std::regex pid(R"(pid=(\d+))");
  std::istringstream in(output);
  std::string line;
  static const std::regex colour("\x1b\\[[0-9;]*m");
  while (std::getline(in, line)) {
    line = std::regex_replace(line, colour, "");
    std::smatch m;
    if (line.find("test driver serving on") != std::string::npos && std::regex_search(line, m, pid)) {
      int p = std::stoi(m[1]);
      if (out.empty() || out.back() != p) out.push_back(p);
    }
  }
  return out;
}

// The program copied alone into dir, as an upgrade replaces it.
fs::path CopyProgram(const fs::path& dir) {
  const fs::path binary = dir / "corvane";
  fs::copy_file(CORVANE_BINARY, binary);
  fs::permissions(binary, fs::perms::owner_all);
  return binary;
}

// The file offset of the section `name` of the ELF file at path (0 if it has none).
uint64_t SectionOffset(const fs::path& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  in.read(reinterpret_cast<char*>(&eh), sizeof eh);
  if (!in || std::string_view(reinterpret_cast<const char*>(eh.e_ident), 4) != ELFMAG) return 0;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr)));
  if (!in || eh.e_shstrndx >= sh.size()) return 0;
  std::string names(sh[eh.e_shstrndx].sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(sh[eh.e_shstrndx].sh_offset));
  in.read(names.data(), static_cast<std::streamsize>(names.size()));
  for (const auto& s : sh)
    if (s.sh_name < names.size() && names.c_str() + s.sh_name == name) return s.sh_offset;
  return 0;
}

bool Gone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie waits for a parent that is no longer us: ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

}  // namespace

TEST(PluginProgram, DriverValuesWritesCrashRestartAndStop) {
  corvane::testing::TempDir bin("alone");
  corvane::testing::Program program(CopyProgram(bin.path()).string(),
                                    "OriginalUsername = \"admin\"\nOriginalPassword = \"ext-e2e-Admin-pw\"\n",
                                    {{"LOG_LEVEL", "info"}});
  const fs::path drivers = program.dir() / "drivers" / "v1";
  fs::create_directories(drivers);
  fs::copy_file(CORVANE_TEST_DRIVER, drivers / "testdrv.exe");
  const std::string schema = R"({"id":"testdrv","name":"Test driver","schema":{"type":"object"}})";
  std::ofstream(drivers / "testdrv.json") << schema;
  const std::string record = (program.dir() / "record.txt").string();

  ASSERT_TRUE(program.Start()) << program.Output();
  ASSERT_EQ(program.Login("admin", "ext-e2e-Admin-pw").status, 200);
  auto& http = program.http();

  auto plugins = http.Send("GET", "/api/v1/datachannel/plugins").json();
  ASSERT_TRUE(plugins.is_object()) << plugins.dump();
  EXPECT_EQ(plugins["data"], Json::array({schema})) << plugins.dump();

  auto r = http.Json_("POST", "/api/v1/datachannel",
                      {{"name", "ext-e2e"},
                       {"protocol", "Extension"},
                       {"options", {{"extension", {{"id", "testdrv"}, {"options", {{"interval", 100}, {"record", record}}}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string ch = r.json()["data"].value("id", "");
  ASSERT_FALSE(ch.empty()) << r.body;
  for (auto [id, type, addr] : {std::tuple{"counter", "int", "counter"}, std::tuple{"temp", "float", "temp"},
                                std::tuple{"quality", "int", "quality"}, std::tuple{"setpoint", "int", "setpoint"},
                                std::tuple{"ro", "int", "readonly"}}) {
    auto p = http.Json_("POST", "/api/v1/device_point",
                        {{"dataChannelID", ch}, {"deviceID", "ext-dev"}, {"pointID", id}, {"name", id}, {"type", type},
                         {"valueType", "int32"}, {"devAddr", "unit-1"}, {"addr", addr}, {"accessMode", "rw"},
                         {"updateInterval", 100}});
    ASSERT_EQ(p.json()["success"], true) << p.body;
  }
  ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + ch).status, 200);

  auto last = [&](const std::string& id) -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=ext-dev&pointID=" + id).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object()) return Json();
    return j["data"];
  };
  auto wait_for = [&](const std::function<bool()>& pred, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (!pred() && std::chrono::steady_clock::now() < until) Pump(program, 100ms);
    return pred();
  };
  auto wait_last = [&](const std::string& id, const Json& value, int quality, std::chrono::milliseconds t) {
    return wait_for([&] {
      Json d = last(id);
      return d.contains("value") && d["value"] == value && d["quality"] == quality;
    }, t);
  };
  auto counter = [&]() -> int64_t {
    Json d = last("counter");
    return d.contains("value") && d["value"].is_number() ? d["value"].get<int64_t>() : 0;
  };
  auto connected = [&]() -> std::optional<bool> {
    auto j = http.Send("GET", "/api/v1/datachannel/one?id=" + ch).json();
    if (j.is_discarded() || !j.contains("data") || !j["data"].is_object() || !j["data"].contains("connected")) return std::nullopt;
    return j["data"]["connected"].get<bool>();
  };
  auto set = [&](const std::string& id, const std::string& value) {
    return http.Json_("POST", "/api/v1/data/setValue", {{"deviceID", "ext-dev"}, {"pointID", id}, {"value", value}}).json();
  };

  // Values through the point pipeline; the timestamp is the gateway's time of the hand-off.
  ASSERT_TRUE(wait_for([&] { return counter() >= 2; }, 20s)) << last("counter").dump() << "\n" << program.Output();
  EXPECT_TRUE(wait_last("temp", 21.5, 0, 5s)) << last("temp").dump();
  // The driver sent "temp" without a time: the value carries the gateway's own.
  EXPECT_EQ(last("temp")["timestamp"].dump().find("1970"), std::string::npos) << last("temp").dump();
  EXPECT_TRUE(wait_last("quality", 7, 5, 5s)) << last("quality").dump();  // 65536 + 5 arrives as 5
  EXPECT_TRUE(wait_for([&] { return connected() == true; }, 10s)) << program.Output();
  // One driver process serves: a start cut short by a restart of the channel while it was being
  // set up left no process behind.
  auto pids = DriverPids(program.Output());
  ASSERT_FALSE(pids.empty()) << program.Output();
  for (size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(wait_for([&] { return Gone(pids[i]); }, 5s)) << pids[i];
  const int serving = pids.back();

  // A write reaches the driver, which reports the new value; its refusal comes back.
  auto w = set("setpoint", "42");
  EXPECT_EQ(w.value("success", false), true) << w.dump();
  EXPECT_TRUE(wait_last("setpoint", 42, 0, 5s)) << last("setpoint").dump();
  EXPECT_TRUE(wait_for([&] { return program.Output().find("write unit-1/setpoint = 42") != std::string::npos; }, 5s));
  auto refused = set("ro", "1");
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  EXPECT_NE(refused.dump().find("read only"), std::string::npos) << refused.dump();

  // The driver crashes in the middle of a write: the write fails, the channel goes disconnected.
  auto crash = set("setpoint", "crash");
  EXPECT_EQ(crash.value("success", true), false) << crash.dump();
  EXPECT_TRUE(wait_for([&] { return Gone(serving); }, 5s));
  EXPECT_TRUE(wait_for([&] { return program.Output().find("plugin process exited") != std::string::npos &&
                                   program.Output().find("signal: Killed") != std::string::npos; }, 5s))
      << program.Output();
  EXPECT_TRUE(wait_for([&] { return program.Output().find("start external driver err") != std::string::npos; }, 5s))
      << program.Output();
  EXPECT_TRUE(wait_for([&] { return connected() == false; }, 10s)) << program.Output();

  // A channel restart starts a new process; values flow again.
  ASSERT_EQ(http.Form("/api/v1/datachannel/restart", "id=" + ch).status, 200);
  const size_t started = pids.size();
  ASSERT_TRUE(wait_for([&] { return DriverPids(program.Output()).size() == started + 1; }, 20s)) << program.Output();
  pids = DriverPids(program.Output());
  const auto before = last("counter");
  EXPECT_TRUE(wait_for([&] { return last("counter") != before && counter() >= 1; }, 10s)) << last("counter").dump();
  EXPECT_TRUE(wait_for([&] { return connected() == true; }, 10s)) << program.Output();

  // The gateway's stop ends the driver process.
  program.child().Signal(SIGTERM);
  auto exit = program.child().Wait(30s);
  EXPECT_EQ(exit.code, 0) << program.Output();
  EXPECT_TRUE(Gone(pids.back())) << program.Output();
  // The driver was asked to stop before its process ended.
  std::ifstream in(record);
  std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(calls.find("stop {"), std::string::npos) << calls;
}

// The program with a module it cannot open (its carried bytes spoilt in a copy): the "Extension"
// channel fails with the reason and starts no driver process, while a simulator channel delivers
// values, the web answers and the program stops cleanly.
TEST(PluginProgram, WithABrokenModuleOnlyThePluginChannelFails) {
  corvane::testing::TempDir bin("nomodule");
  const fs::path binary = CopyProgram(bin.path());
  const uint64_t at = SectionOffset(binary, "corvane_plugin_rpc");
  ASSERT_NE(at, 0u);
  {
    std::fstream f(binary, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char magic[4] = {};
    f.read(magic, 4);
    ASSERT_EQ(std::string_view(magic, 4), ELFMAG);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("\0\0\0\0", 4);
    ASSERT_TRUE(f.good());
  }
  corvane::testing::Program program(binary.string(),
                                    "OriginalUsername = \"admin\"\nOriginalPassword = \"ext-nomod-Admin-pw\"\n",
                                    {{"LOG_LEVEL", "info"}});
  const fs::path drivers = program.dir() / "drivers" / "v1";
  fs::create_directories(drivers);
  fs::copy_file(CORVANE_TEST_DRIVER, drivers / "testdrv.exe");
  ASSERT_TRUE(program.Start()) << program.Output();
  ASSERT_EQ(program.Login("admin", "ext-nomod-Admin-pw").status, 200);
  auto& http = program.http();

  auto channel = [&](const Json& body) {
    auto r = http.Json_("POST", "/api/v1/datachannel", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"].value("id", "");
  };
  const std::string ext = channel({{"name", "ext-nomod"},
                                   {"protocol", "Extension"},
                                   {"options", {{"extension", {{"id", "testdrv"}, {"options", {{"interval", 100}}}}}}}});
  const std::string sim = channel({{"name", "sim-nomod"}, {"protocol", "Simulator"}, {"options", Json::object()}});
  ASSERT_FALSE(ext.empty());
  ASSERT_FALSE(sim.empty());
  auto point = [&](const std::string& ch, const std::string& device, Json extra) {
    Json body = {{"dataChannelID", ch}, {"deviceID", device}, {"pointID", "p"}, {"name", "p"}, {"type", "int"},
                 {"valueType", "int32"}, {"devAddr", "unit-1"}, {"addr", "counter"}, {"accessMode", "r"},
                 {"updateInterval", 100}};
    body.update(extra);
    EXPECT_EQ(http.Json_("POST", "/api/v1/device_point", body).json()["success"], true);
  };
  point(ext, "ext-nomod-dev", Json::object());
  point(sim, "sim-nomod-dev", {{"generator", "RAMP(1,0,100000,1)"}});
  ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + ext).status, 200);
  ASSERT_EQ(http.Form("/api/v1/datachannel/enabled", "id=" + sim).status, 200);

  auto wait_for = [&](const std::function<bool()>& pred, std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    while (!pred() && std::chrono::steady_clock::now() < until) Pump(program, 100ms);
    return pred();
  };
  static const std::regex why(R"(plug-in driver module not available \(/proc/self/fd/\d+: invalid ELF header\))");
  EXPECT_TRUE(wait_for([&] { return std::regex_search(program.Output(), why); }, 20s)) << program.Output();
  auto last = [&]() -> Json {
    auto j = http.Send("GET", "/api/v1/data/findLast?deviceID=sim-nomod-dev&pointID=p").json();
    return j.is_object() && j.contains("data") && j["data"].is_object() ? j["data"] : Json();
  };
  EXPECT_TRUE(wait_for([&] { return last().contains("value") && last()["quality"] == 0; }, 20s)) << last().dump();
  auto one = http.Send("GET", "/api/v1/datachannel/one?id=" + ext).json();
  ASSERT_TRUE(one.is_object() && one["data"].is_object()) << one.dump();
  EXPECT_NE(one["data"].value("connected", true), true) << one.dump();
  EXPECT_EQ(program.Output().find("test driver serving on"), std::string::npos) << program.Output();

  program.child().Signal(SIGTERM);
  auto exit = program.child().Wait(30s);
  EXPECT_EQ(exit.code, 0) << program.Output();
}
