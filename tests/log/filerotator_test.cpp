#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "log/cron.h"
#include "log/filerotator.h"
#include "support/temp_dir.h"

using namespace corvane;
using namespace corvane::log;
namespace fs = std::filesystem;

namespace {
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// A clock the test moves by hand.
struct FakeClock {
  std::mutex mu;
  Time now;
  void Set(Time t) {
    std::lock_guard lk(mu);
    now = t;
  }
  filerotator::Clock Fn() {
    return [this] {
      std::lock_guard lk(mu);
      return now;
    };
  }
};

using ::corvane::testing::TempDir;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Touch(const fs::path& p, const Time& mtime) {
  std::ofstream(p) << "x";
  struct timeval tv[2] = {{static_cast<time_t>(mtime.Unix()), 0}, {static_cast<time_t>(mtime.Unix()), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

}  // namespace

TEST(Cron, NextRunOfDailyCleaner) {
  auto s = CronSchedule::Parse("5 1 * * *");
  ASSERT_TRUE(s);
  struct Case { Time from, want; };
  const Case cases[] = {
      {Time::Local(2024, 5, 6, 0, 0, 0), Time::Local(2024, 5, 6, 1, 5)},
      {Time::Local(2024, 5, 6, 1, 4, 59, 999000000), Time::Local(2024, 5, 6, 1, 5)},
      {Time::Local(2024, 5, 6, 1, 5, 0), Time::Local(2024, 5, 7, 1, 5)},  // strictly after
      {Time::Local(2024, 5, 6, 1, 5, 30), Time::Local(2024, 5, 7, 1, 5)},
      {Time::Local(2024, 12, 31, 2, 0), Time::Local(2025, 1, 1, 1, 5)},
      {Time::Local(2024, 2, 28, 23, 0), Time::Local(2024, 2, 29, 1, 5)},
      {Time::Utc(2024, 5, 5, 17, 0), Time::Local(2024, 5, 6, 1, 5)},  // 01:00 local, given in UTC
  };
  for (const auto& c : cases) EXPECT_EQ(s->Next(c.from), c.want) << c.from.Rfc3339Nano();
  EXPECT_EQ(s->Next(Time::Local(2024, 5, 6, 0, 0)).Offset(), 8 * 3600);
}

TEST(Cron, OtherSchedulesAndErrors) {
  struct Case { const char* spec; Time from, want; };
  const Case cases[] = {
      {"*/15 * * * *", Time::Local(2024, 5, 6, 10, 16), Time::Local(2024, 5, 6, 10, 30)},
      {"0 9 * * 1-5", Time::Local(2024, 5, 3, 9, 0), Time::Local(2024, 5, 6, 9, 0)},  // Friday -> Monday
      {"0 0 1 * 1", Time::Local(2024, 5, 1, 0, 0), Time::Local(2024, 5, 6, 0, 0)},    // day 1 OR Monday
      {"30 2,14 29 2 *", Time::Local(2024, 3, 1), Time::Local(2028, 2, 29, 2, 30)},
      {"0 0 31 4 *", Time::Local(2024, 1, 1), Time()},  // never
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::Parse(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(s->Next(c.from), c.want) << c.spec;
  }
  for (const char* bad : {"5 1 * *", "5 1 * * * *", "60 1 * * *", "5 24 * * *", "5 1 0 * *", "5 1 * 13 *",
                          "5 1 * * 7", "a 1 * * *", "5-1 1 * * *", "*/0 1 * * *", "", "5,,6 1 * * *"}) {
    EXPECT_FALSE(CronSchedule::Parse(bad)) << bad;
  }
}

TEST(Cron, SchedulerRunsDueJobAndStopsCleanly) {
  FakeClock clock;
  clock.Set(Time::Local(2024, 5, 6, 1, 4, 59));
  CronScheduler sched(CronScheduler::Options{clock.Fn(), std::chrono::milliseconds(5)});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Time> runs;
  ASSERT_TRUE(sched.Add("5 1 * * *", [&] {
    std::lock_guard lk(mu);
    runs.push_back(clock.Fn()());
    cv.notify_all();
  }));
  EXPECT_FALSE(sched.Add("bad", [] {}));
  sched.Start();
  clock.Set(Time::Local(2024, 5, 6, 1, 5, 0));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return runs.size() == 1; }));
  }
  clock.Set(Time::Local(2024, 5, 7, 1, 5, 0));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return runs.size() == 2; }));
  }
  sched.Stop();
  sched.Stop();  // twice is fine
  EXPECT_EQ(runs[0], Time::Local(2024, 5, 6, 1, 5));
}

TEST(Cron, StopFromInsideAJobDoesNotDeadlock) {
  FakeClock clock;
  clock.Set(Time::Local(2024, 5, 6, 1, 5, 0));
  auto sched = std::make_unique<CronScheduler>(CronScheduler::Options{clock.Fn(), std::chrono::milliseconds(5)});
  std::atomic<bool> ran{false};
  ASSERT_TRUE(sched->Add("* * * * *", [&] {
    sched->Stop();
    ran = true;
  }));
  sched->Start();
  clock.Set(Time::Local(2024, 5, 6, 1, 6, 0));
  for (int i = 0; i < 3000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran);
  sched.reset();  // joins the task that was asked to stop
}

TEST(HourlyFiles, EntriesGoToTheFileOfTheirHour) {
  TempDir tmp;
  FakeClock clock;
  Logger logger;
  logger.SetLevel(Level::Trace);
  logger.SetOutput([](std::string_view) {});
  filerotator::Options opts;
  opts.dir = (tmp.path() / "logs").string();  // created on the first write
  opts.clock = clock.Fn();
  opts.logger = &logger;
  auto hook = filerotator::Create(opts);
  ASSERT_TRUE(hook) << hook.error().What();
  logger.AddHook(*hook);

  Log log(logger, {{"module", "cache"}});
  clock.Set(Time::Local(2024, 5, 6, 9, 59, 59));
  log.Info("before ten");
  log.Trace("trace goes nowhere");
  clock.Set(Time::Local(2024, 5, 6, 10, 0, 0));
  log.Debug("at ten");
  log.Trace("trace goes nowhere");

  const fs::path nine = tmp.path() / "logs" / "20240506-0900.log";
  const fs::path ten = tmp.path() / "logs" / "20240506-1000.log";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path() / "logs")) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("20240506-0900.log", "20240506-1000.log"));
  EXPECT_THAT(Read(nine), ::testing::MatchesRegex(
                              R"(time="[0-9T:+-]+" level=info msg="before ten" module=cache
)"));
  EXPECT_THAT(Read(ten), ::testing::MatchesRegex(R"(time="[0-9T:+-]+\+08:00" level=debug msg="at ten" module=cache
)"));
  EXPECT_EQ(fs::status(ten).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ((*hook)->writer().CurrentName(), ten.string());

  // Back in the same hour the file is appended to, never truncated.
  log.Info("again");
  EXPECT_THAT(Read(ten), ::testing::HasSubstr("at ten"));
  EXPECT_THAT(Read(ten), ::testing::HasSubstr("again"));
  (*hook)->Stop();
}

TEST(HourlyFiles, WriteFailureIsAHookError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "logs") << "a file where the folder should be";
  auto w = filerotator::RotatingWriter::Create((tmp.path() / "logs" / "%Y%m%d-%H%M.log").string(),
                                               std::chrono::hours(1));
  ASSERT_TRUE(w);
  auto r = (*w)->Write("line\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), ::testing::HasSubstr("logs"));
  EXPECT_FALSE(filerotator::RotatingWriter::Create("x-%Q.log", std::chrono::hours(1)));
  EXPECT_FALSE(filerotator::RotatingWriter::Create("x.log", std::chrono::seconds(0)));
}

TEST(HourlyFiles, CleanerRemovesFilesOlderThan72Hours) {
  TempDir tmp;
  const Time now = Time::Local(2024, 5, 9, 1, 5);
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir);
  Touch(dir / "20240505-2300.log", now.Add(-std::chrono::hours(73)));
  Touch(dir / "20240506-0100.log", now.Add(-std::chrono::hours(71)));
  Touch(dir / "20240501-0000.txt", now.Add(-std::chrono::hours(500)));  // not a log file
  Touch(dir / ".hidden.log", now.Add(-std::chrono::hours(500)));        // "*" skips dot files

  auto c = filerotator::Cleaner::Create((dir / "*.log").string(), std::chrono::hours(72), [now] { return now; });
  ASSERT_TRUE(c);
  auto out = c->Run();
  EXPECT_FALSE(out.error);
  EXPECT_THAT(out.removed, ::testing::ElementsAre((dir / "20240505-2300.log").string()));
  EXPECT_FALSE(fs::exists(dir / "20240505-2300.log"));
  EXPECT_TRUE(fs::exists(dir / "20240506-0100.log"));
  EXPECT_TRUE(fs::exists(dir / "20240501-0000.txt"));
  EXPECT_TRUE(fs::exists(dir / ".hidden.log"));

  // A missing folder matches nothing.
  auto none = filerotator::Cleaner::Create((tmp.path() / "none" / "*.log").string(), std::chrono::hours(72));
  ASSERT_TRUE(none);
  auto empty = none->Run();
  EXPECT_TRUE(empty.removed.empty());
  EXPECT_FALSE(empty.error);
}

TEST(HourlyFiles, CleanerStopsAtFirstFileItCannotRemove) {
  TempDir tmp;
  const Time now = Time::Local(2024, 5, 9, 1, 5);
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir / "b.log");  // a folder that is not empty cannot be removed
  Touch(dir / "b.log" / "inner", now);
  Touch(dir / "a.log", now.Add(-std::chrono::hours(100)));
  Touch(dir / "c.log", now.Add(-std::chrono::hours(100)));
  struct timeval tv[2] = {{static_cast<time_t>(now.Unix() - 100 * 3600), 0},
                          {static_cast<time_t>(now.Unix() - 100 * 3600), 0}};
  ASSERT_EQ(::utimes((dir / "b.log").c_str(), tv), 0);

  auto c = filerotator::Cleaner::Create((dir / "*.log").string(), std::chrono::hours(72), [now] { return now; });
  ASSERT_TRUE(c);
  auto out = c->Run();
  EXPECT_THAT(out.removed, ::testing::ElementsAre((dir / "a.log").string()));
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error->What(), ::testing::HasSubstr("b.log"));
  EXPECT_TRUE(fs::exists(dir / "c.log"));
}

TEST(HourlyFiles, DailyRunReportsRemovedFilesAtInfo) {
  TempDir tmp;
  FakeClock clock;
  clock.Set(Time::Local(2024, 5, 9, 1, 0));
  const fs::path dir = tmp.path() / "logs";
  fs::create_directories(dir);
  Touch(dir / "20240505-2300.log", Time::Local(2024, 5, 9, 1, 5).Add(-std::chrono::hours(73)));
  Touch(dir / "20240506-0100.log", Time::Local(2024, 5, 9, 1, 5).Add(-std::chrono::hours(71)));

  Logger logger;
  std::mutex mu;
  std::condition_variable cv;
  std::string console;
  logger.SetColors(false);
  logger.SetOutput([&](std::string_view s) {
    std::lock_guard lk(mu);
    console += s;
    cv.notify_all();
  });
  filerotator::Options opts{dir.string(), clock.Fn(), &logger, std::chrono::milliseconds(5)};
  auto hook = filerotator::Create(opts);
  ASSERT_TRUE(hook);
  clock.Set(Time::Local(2024, 5, 9, 1, 5, 0));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !console.empty(); }));
  }
  (*hook)->Stop();
  const std::string removed = (dir / "20240505-2300.log").lexically_normal().string();
  EXPECT_THAT(console, ::testing::EndsWith(" level=info msg=\"" + removed + " deleted\\n\"\n"));
  EXPECT_FALSE(fs::exists(dir / "20240505-2300.log"));
  EXPECT_TRUE(fs::exists(dir / "20240506-0100.log"));
}

TEST(HourlyFiles, InstalledHookWritesUnderTheProcessLogger) {
  TempDir tmp;
  FakeClock clock;
  clock.Set(Time::Local(2024, 5, 6, 9, 0, 1));
  Logger logger;
  logger.SetOutput([](std::string_view) {});
  filerotator::Options opts;
  opts.dir = (tmp.path() / "logs").string();
  opts.clock = clock.Fn();
  opts.logger = &logger;
  InstallHourlyFiles(opts);
  Log(logger, {}).Warn("installed");
  StopHourlyFiles();
  Log(logger, {}).Warn("still written after the cleaner stopped");
  std::string text = Read(tmp.path() / "logs" / "20240506-0900.log");
  EXPECT_THAT(text, ::testing::HasSubstr("level=warning msg=installed\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("still written"));
}

TEST(HourlyFilesDeath, CreationFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  filerotator::Options opts;
  opts.dir = "bad%Q";
  EXPECT_EXIT(InstallHourlyFiles(opts), ::testing::ExitedWithCode(1), "FATA.*create logrotator writer error:invalid");
}
