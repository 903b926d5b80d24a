#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/excel.h"
#include "common/fs.h"
#include "common/text.h"

namespace corvane::common {
namespace {

TEST(Text, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace(" \t名称\r\n"), "名称");
  EXPECT_EQ(TrimSpace("\u3000设备\u00a0"), "设备");  // ideographic and no-break space
  EXPECT_EQ(TrimSpace("\u2000a b\u205f"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("中"), "中");  // E4 B8 AD: no blank bytes to strip
}

TEST(ExcelRowReader, HeaderIndex) {
  auto r = NewExcelRowReader({" 名称 ", "", "地址", "  ", "名称"});
  EXPECT_EQ(r.ColumnIndexes.size(), 2u);
  EXPECT_EQ(r.ColumnIndexes.at("名称"), 4);  // the later column wins
  EXPECT_EQ(r.ColumnIndexes.at("地址"), 2);
}

TEST(ExcelRowReader, ReadAliasesAndShortRows) {
  auto r = NewExcelRowReader({"ID", "Name", "通道名称"});
  const Row row = {" c1 ", "  Pump A ", " Ch1 "};
  EXPECT_EQ(r.Read(row, "channelName", "通道名称"), "Ch1");  // only the second alias is a header
  EXPECT_EQ(r.Read(row, "Name", "通道名称"), "Pump A");       // the first present alias wins
  EXPECT_EQ(r.Read(row, "missing"), "");
  EXPECT_EQ(r.ReadUppercase(row, "Name"), "PUMP A");
  EXPECT_EQ(r.ReadLowercase(row, "Name"), "pump a");

  const Row shorter = {"c1"};
  EXPECT_EQ(r.Read(shorter, "通道名称"), "");
  EXPECT_EQ(r.Read(shorter, "通道名称", "ID"), "c1");  // a later alias that fits
  EXPECT_EQ(r.Read(Row{}, "ID"), "");
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    SetLocalZone("Asia/Shanghai");
  }
  void TearDown() override {
    if (saved_) {
      SetLocalZone(*saved_);
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FixWorkbookTimeKeepsLocalWallClock) {
  const Time t = Time::Local(2024, 3, 5, 8, 30, 15, 700'000'000);
  const Time fixed = FixWorkbookTime(t);
  EXPECT_EQ(fixed, Time::Utc(2024, 3, 5, 8, 30, 15));
  EXPECT_EQ(fixed.Offset(), 0);
  EXPECT_EQ(fixed.Nanosecond(), 0);
  // A time given in UTC is written in the local zone first: 23:10 UTC is 07:10 next day local.
  EXPECT_EQ(FixWorkbookTime(Time::Utc(2024, 12, 31, 23, 10, 0)), Time::Utc(2025, 1, 1, 7, 10, 0));
}

class PathExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/utl-common-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::filesystem::create_directory(dir_ / "locked");
    std::ofstream(dir_ / "locked" / "file") << "x";
    std::ofstream(dir_ / "plain") << "x";
  }
  void TearDown() override {
    ::chmod((dir_ / "locked").c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(PathExistsTest, ExistingAndMissing) {
  EXPECT_TRUE(PathExists(dir_ / "plain"));
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_FALSE(PathExists(dir_ / "missing"));
  EXPECT_FALSE(PathExists(dir_ / "missing" / "deeper"));
  EXPECT_FALSE(PathExists(dir_ / "plain" / "child"));  // a file is not a directory
  EXPECT_FALSE(PathExists(""));
}

// An existing path under a directory that may not be searched cannot be examined: still true.
TEST_F(PathExistsTest, UnexaminablePathIsTrue) {
  const std::string target = dir_ / "locked" / "file";
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
  if (::geteuid() != 0) {
    struct stat st;
    ASSERT_NE(::stat(target.c_str(), &st), 0);
    ASSERT_EQ(errno, EACCES);
    EXPECT_TRUE(PathExists(target));
    return;
  }
  // Root ignores permissions; ask from a child process running as "nobody".
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 || errno != EACCES) ::_exit(78);
    ::_exit(PathExists(target) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
    GTEST_SKIP() << "running as root and cannot drop to an unprivileged user: permission checks do not apply";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "PathExists was false for a path that exists";
}

}  // namespace
}  // namespace corvane::common
