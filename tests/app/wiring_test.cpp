// The real program with the subsystems of this build in their slots.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace fs = std::filesystem;
using corvane::testing::Child;
using namespace std::chrono_literals;

namespace {

// Scratch folder of one test, named by process ID and test name so that parallel runs stay apart.
// The name comes from the running test, so build a Folder only inside a test body. Declare it
// before the Child: destruction runs in reverse, and the process must be gone before its folder is
// removed.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("corvane-wiring-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Folder() { fs::create_directories(dir / "config"); }
  ~Folder() { fs::remove_all(dir); }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra) const {
    extra["VELMORA_WD"] = dir.string();
    extra["DATABASE_TYPE"] = "SQLite";
    return extra;
  }
  // A file that can't be opened reads as an empty string, so the searches for log lines then fail.
  std::string Read(const std::string& name) const {
    std::ifstream f(dir / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST(Wiring, SqliteStartWritesTheFileSinkAndStopsCleanly) {
  Folder f;
  Child c(CORVANE_BINARY, {}, f.Env({{"LOG_HOOK", "file"}}));
  ASSERT_TRUE(c.Started());
  ASSERT_TRUE(c.WaitFor([](const std::string& err) { return err.find("Startup complete") != std::string::npos; }, 20s))
      << c.err();
  c.Signal(SIGINT);
  auto e = c.Wait(20s);
  // A process killed by a signal, including the SIGKILL that Wait sends after 20 seconds, leaves
  // code at -1, so 0 means it exited by itself.
  EXPECT_EQ(e.code, 0) << c.err();
  EXPECT_TRUE(fs::exists(f.dir / "db" / "iot-quillmark.db"));
  std::string log = f.Read("corvane.log");
  EXPECT_NE(log.find("msg=\"tsdb not enabled\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Shutdown Server ...\""), std::string::npos) << log;
}

TEST(Wiring, UnreachableElasticsearchEndsStartUp) {
  Folder f;
  Child c(CORVANE_BINARY, {"-es.addr=http://127.0.0.1:1"}, f.Env({{"LOG_HOOK", "es"}}));
  ASSERT_TRUE(c.Started());
  auto e = c.Wait(30s);
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(c.err().find("connect elastic error"), std::string::npos) << c.err();
}

TEST(Wiring, UnsupportedTimeSeriesTypeEndsStartUp) {
  Folder f;
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the child starts.
  std::ofstream(f.dir / "config" / "config.toml") << "[TSDB]\nEnabled = true\nType = \"Bogus\"\n";
  Child c(CORVANE_BINARY, {}, f.Env({}));
  ASSERT_TRUE(c.Started());
  auto e = c.Wait(30s);
  EXPECT_EQ(e.code, 1) << c.err();
  EXPECT_NE(c.err().find("failed to start: tsdb type not supported:Bogus"), std::string::npos) << c.err();
}

}  // namespace
