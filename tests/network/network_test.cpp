/*
 * Runs the Updater against small shell scripts in place of ifconfig and route and checks which of
 * them it starts and with what arguments. Each script writes its arguments to a file in a
 * directory made for the test, and the test polls for that file because the scripts run in other
 * processes. A file named go holds the ifconfig script back until the test creates it. The last
 * test uses no scripts and checks that Update fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "network/network.h"

namespace fs = std::filesystem;
using corvane::network::Updater;

namespace {

struct Scripts {
  fs::path dir = fs::temp_directory_path() / ("net-test-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Scripts() {
    fs::create_directories(dir);
    // ifconfig waits for the "go" file, so Update must return before it ends.
    Write("ifconfig", "while [ ! -e \"" + (dir / "go").string() + "\" ]; do sleep 0.02; done\necho \"$@\" > \"" +
                          (dir / "ifconfig.args").string() + "\"\n");
    Write("route", "echo \"$@\" > \"" + (dir / "route.args").string() + "\"\n");
  }
  ~Scripts() { fs::remove_all(dir); }
  void Write(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run; Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  // Treats a missing file and an empty one alike, since the shell creates the file before echo
  // fills it. The default gives 300 tries 10 ms apart, then an empty string.
  std::string Read(const std::string& name, int wait_ms = 3000) {
    for (int i = 0; i < wait_ms / 10; ++i) {
      std::ifstream f(dir / name);
      std::stringstream s;
      s << f.rdbuf();
      if (!s.str().empty()) return s.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST(Updater, RunsIfconfigWithoutWaitingThenRoute) {
  Scripts s;
  {
    Updater u((s.dir / "ifconfig").string(), (s.dir / "route").string(), std::chrono::milliseconds(100));
    ASSERT_TRUE(u.Update("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.1"));
    EXPECT_FALSE(fs::exists(s.dir / "ifconfig.args")) << "Update returned before ifconfig finished";
    std::ofstream(s.dir / "go") << "";
    EXPECT_EQ(s.Read("ifconfig.args"), "eth0 192.168.1.10 netmask 255.255.255.0\n");
    EXPECT_EQ(s.Read("route.args"), "add default gw 192.168.1.1\n");
  }
}

TEST(Updater, EmptyGatewayRunsOnlyIfconfig) {
  Scripts s;
  std::ofstream(s.dir / "go") << "";
  {
    Updater u((s.dir / "ifconfig").string(), (s.dir / "route").string(), std::chrono::milliseconds(10));
    ASSERT_TRUE(u.Update("eth1", "10.0.0.2", "255.0.0.0", ""));
    EXPECT_FALSE(s.Read("ifconfig.args").empty());
  }
  EXPECT_FALSE(fs::exists(s.dir / "route.args"));
}

TEST(Updater, RefusesValuesThatCouldBecomeOptionsAndMissingProgram) {
  Updater u("/nonexistent/ifconfig", "/nonexistent/route");
  struct Case { const char *iface, *ip, *mask, *gw; };
  // Each row differs in one field from the well-formed call below, for example an octet of 256 or
  // a mask of three parts.
  for (const Case& c : {Case{"eth2", "1.2.3.4", "255.0.0.0", ""}, Case{"eth0", "-a", "255.0.0.0", ""},
                        Case{"eth0", "1.2.3.256", "255.0.0.0", ""}, Case{"eth0", "1.2.3.4", "255.0.0", ""},
                        Case{"eth0", "1.2.3.4", "255.0.0.0", "--help"}, Case{"eth0", "01.2.3.4", "255.0.0.0", ""}})
    EXPECT_FALSE(u.Update(c.iface, c.ip, c.mask, c.gw)) << c.iface << " " << c.ip << " " << c.mask << " " << c.gw;
  auto r = u.Update("eth0", "1.2.3.4", "255.0.0.0", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("/nonexistent/ifconfig"), std::string::npos);
}

}  // namespace
