#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/factory.h"
#include "log/filelog/filelog.h"

using namespace corvane;
using namespace corvane::log;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sink-filelog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  filelog::RotationOptions Options(uint64_t max_size) {
    filelog::RotationOptions o;
    o.filename = dir + "/logs/corvane.log";
    o.max_size = max_size;
    o.clock = [this] { return now; };
    return o;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Name(const Time& t) { return dir + "/logs/corvane-" + t.InUtc().Format("%Y-%m-%dT%H-%M-%S.%L") + ".log"; }

  std::string dir;
  Time now = Time::Utc(2024, 5, 6, 7, 8, 9, 123'000'000).InLocal();
};

TEST_F(FileSinkTest, RotatesBySizeAndKeepsTheThreeNewestOldFiles) {
  filelog::SizeRotatingWriter w(Options(1000));
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.Write(line));
  // 1200 bytes with a limit of 1000: the file and one old file beside it.
  auto olds = w.Backups();
  ASSERT_EQ(olds.size(), 1u);
  EXPECT_EQ(fs::file_size(olds[0]), 1000u);
  EXPECT_EQ(fs::file_size(w.Filename()), 200u);
  // The old file is named by the time of rotation in UTC (the clock moved a second per reading).
  EXPECT_EQ(olds[0], Name(now));
  EXPECT_TRUE(olds[0].ends_with("/logs/corvane-2024-05-06T07-08-09.123.log")) << olds[0];

  std::vector<std::string> made = olds;
  for (int rotation = 0; rotation < 4; ++rotation) {
    now = now.Add(1s);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Write(line));
    made.insert(made.begin(), w.Backups().front());
  }
  olds = w.Backups();
  ASSERT_EQ(olds.size(), 3u);
  EXPECT_EQ(olds, std::vector<std::string>(made.begin(), made.begin() + 3));
  EXPECT_EQ(fs::file_size(w.Filename()), 200u);
  for (auto& o : olds) EXPECT_EQ(Read(o).size(), 1000u);
}

TEST_F(FileSinkTest, RotationsInOneMillisecondKeepEveryFile) {
  auto o = Options(10);
  o.clock = [this] { return now; };
  filelog::SizeRotatingWriter w(o);
  for (char c : std::string("abc")) {
    ASSERT_TRUE(w.Write(std::string(10, c)));
  }
  auto olds = w.Backups();
  ASSERT_EQ(olds.size(), 2u);
  EXPECT_EQ(Read(olds[0]), std::string(10, 'b'));
  EXPECT_EQ(Read(olds[1]), std::string(10, 'a'));
  EXPECT_EQ(olds[1], Name(now));
  EXPECT_EQ(olds[0], Name(now.Add(1ms)));
  EXPECT_EQ(Read(w.Filename()), std::string(10, 'c'));
}

TEST_F(FileSinkTest, OldFilesPastTheAgeAreRemovedOthersLeftAlone) {
  fs::create_directories(dir + "/logs");
  auto old = Name(now.Add(-24h * 30));
  auto young = Name(now.Add(-24h * 27));
  auto other = dir + "/logs/corvane-notatime.log";
  for (auto& p : {old, young, other}) std::ofstream(p) << "x";
  filelog::SizeRotatingWriter w(Options(1000));
  ASSERT_TRUE(w.Write("line\n"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(FileSinkTest, ExistingFileIsAppendedWhileItHasRoomAndWritesAboveTheLimitFail) {
  {
    filelog::SizeRotatingWriter w(Options(20));
    ASSERT_TRUE(w.Write("a\n"));
    w.Close();
    ASSERT_TRUE(w.Write("b\n"));  // opened again
  }
  filelog::SizeRotatingWriter w(Options(20));
  ASSERT_TRUE(w.Write("c\n"));
  EXPECT_EQ(Read(w.Filename()), "a\nb\nc\n");
  EXPECT_TRUE(w.Backups().empty());
  ASSERT_TRUE(w.Write(std::string(15, 'd')));  // 21 bytes would be too many
  EXPECT_EQ(Read(w.Filename()), std::string(15, 'd'));
  ASSERT_EQ(w.Backups().size(), 1u);

  auto r = w.Write(std::string(21, 'e'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "write length 21 exceeds maximum file size 20");
}

TEST_F(FileSinkTest, FactoryWritesPlainLinesAtPanicToInfoAndCannotQuery) {
  filelog::RotationOptions o;
  o.filename = dir + "/corvane.log";
  filelog::RegisterFileSink(o);
  auto maker = FindSinkFactory("file");
  ASSERT_TRUE(maker);
  auto factory = (*maker)();
  ASSERT_TRUE(factory);
  Logger logger;
  logger.SetOutput([](std::string_view) {});
  logger.SetLevel(Level::Trace);
  ASSERT_TRUE(SetLoggerFactory(*factory, logger));
  Log l(logger, {{"module", Value("web")}});
  l.Info("started on {}", 9005);
  l.Debug("not written");
  l.WithField("points", int64_t{3}).Warn("slow");
  std::string text = Read(o.filename);
  std::istringstream in(text);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third));
  EXPECT_TRUE(first.starts_with("time=\"")) << first;
  EXPECT_TRUE(first.ends_with(" level=info msg=\"started on 9005\" module=web")) << first;
  EXPECT_TRUE(second.ends_with(" level=warning msg=slow module=web points=3")) << second;
  auto stamp = first.substr(6, first.find('"', 6) - 6);
  EXPECT_TRUE(Time::ParseRfc3339(stamp)) << stamp;

  auto q = (*factory)->Query("logs", "", "", "", "", Time::Now(), Time::Now(), 0, 0, nullptr);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().What(), "not supported");
}

TEST_F(FileSinkTest, WriteErrorsGoBackToTheLogger) {
  std::ofstream(dir + "/blocker") << "a file where a folder should be";
  filelog::RotationOptions o;
  o.filename = dir + "/blocker/corvane.log";
  auto file = std::make_shared<filelog::SizeRotatingWriter>(o);
  Logger exit_logger;
  auto factory = filelog::CreateFactory(file, exit_logger);
  auto hook = factory->CreateHook();
  ASSERT_TRUE(hook);
  EXPECT_EQ((*hook)->Levels(), LevelsUpTo(Level::Info));
  Entry e{Time::Now(), Level::Error, "boom", {}};
  auto r = (*hook)->Fire(e);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("Not a directory"), std::string::npos) << r.error().What();

  Logger logger;
  logger.SetOutput([](std::string_view) {});
  logger.AddHook(*hook);
  ::testing::internal::CaptureStderr();
  Log(logger, {}).Info("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: " + r.error().What() + "\n");
}

}  // namespace
