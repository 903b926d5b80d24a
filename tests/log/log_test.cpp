/*
 * Pins down the exact bytes of a log line and the path an entry takes through Logger. An entry
 * passes the level check, has its message formatted, visits the hooks in the order they were added
 * and then reaches the console. The Format tests hand ready-made entries straight to the
 * formatters; the fixture's tests drive Log and put hook and console calls in one shared list, so
 * their order can be compared. Fatal ends the process, so its tests run in a child through
 * EXPECT_EXIT.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "util/time.h"

using namespace corvane;
using namespace corvane::log;

namespace {
// Fixes the local zone, since the expected +08:00 offsets would otherwise depend on the machine.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// googletest takes ownership and calls SetUp before the first test; the variable just makes the
// registration run during static initialization.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

Entry At(Level l, std::string msg, Fields f = {}) {
  return Entry{Time::Local(2024, 5, 6, 9, 30, 15, 123456789), l, std::move(msg), std::move(f)};
}

// Appends this many spaces; it is not a target width. Callers fill the 44-column message area by
// hand, as in 5 characters of hello plus 39.
std::string Pad(std::string s, size_t runes) { return s + std::string(runes, ' '); }

// Records the order of hook calls; fails when told to.
struct Recorder : Hook {
  Recorder(std::vector<std::string>* calls, std::string name, std::vector<Level> levels, bool fail = false)
      : calls(calls), name(std::move(name)), levels(std::move(levels)), fail(fail) {}
  std::vector<Level> Levels() const override { return levels; }
  Result<> Fire(const Entry& e) override {
    // Recorded before the failure check, so a failing hook still shows its place in the order.
    calls->push_back(name + ":" + e.message);
    if (fail) return Fail(name + " is broken");
    return {};
  }
  std::vector<std::string>* calls;
  std::string name;
  std::vector<Level> levels;
  bool fail;
};

// Counts how often it is formatted.
struct Costly {
  int* formatted;
};

}  // namespace

// Inherits the spec parsing of string_view, so {} works. The count rises through a pointer because
// the formatted object is const.
template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const Costly& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

// Parsing ignores case and takes both warn and warning, but trims nothing: a leading space gives
// nullopt, as does an empty string.
TEST(Level, TextsAndParsing) {
  EXPECT_EQ(LevelText(Level::Warn), "warning");
  EXPECT_EQ(LevelText(Level::Panic), "panic");
  EXPECT_EQ(LevelText(Level::Trace), "trace");
  struct Case { const char* text; std::optional<Level> want; };
  const Case cases[] = {
      {"Debug", Level::Debug}, {"DEBUG", Level::Debug}, {"warn", Level::Warn}, {"Warning", Level::Warn},
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"info", Level::Info},
      {"trace", Level::Trace}, {"verbose", std::nullopt}, {"", std::nullopt}, {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

// Letters, digits and - . _ / @ ^ + stay bare, and so does an empty value; another character, such
// as the colon in x:1, puts the whole value in quotes. Printable non-ASCII text is kept, invalid
// UTF-8 is escaped byte by byte. The NUL case passes length 5 because a bare literal would end at
// the NUL.
TEST(Format, QuotingOfValues) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nend\ttab\r", "\"line\\nend\\ttab\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},                  // cut-off sequence: each byte escaped
      {"未设置通道通讯参数！", "\"未设置通道通讯参数！\""},  // printable, but not ASCII
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"c1\u0085", "\"c1\\u0085\""},
      {"bom\ufeff", "\"bom\\ufeff\""},
      {"x:1", "\"x:1\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// An empty pattern selects the form with the zone offset. Fields come out in key order, an empty
// message drops msg while an empty field keeps its key, and fields named level, msg or time get a
// prefix so that they can't pass for the entry's own.
TEST(Format, PlainLineBytes) {
  struct Case { Entry e; std::string pattern; std::string want; };
  const Case cases[] = {
      {At(Level::Info, "hello", {{"module", "cache"}, {"count", 3}, {"b", true}}), "",
       "time=\"2024-05-06T09:30:15+08:00\" level=info msg=hello b=true count=3 module=cache\n"},
      {At(Level::Warn, "", {{"empty", ""}}), "%Y-%m-%d %H:%M:%S.%L",
       "time=\"2024-05-06 09:30:15.123\" level=warning empty=\n"},
      {At(Level::Error, "disk full: /var", {{"error", "open x: no space"}}), "",
       "time=\"2024-05-06T09:30:15+08:00\" level=error msg=\"disk full: /var\" error=\"open x: no space\"\n"},
      {At(Level::Debug, "x", {{"level", "mine"}, {"msg", 1}, {"time", 2.5}, {"a", nullptr}}), "",
       "time=\"2024-05-06T09:30:15+08:00\" level=debug msg=x a=\"<nil>\" fields.level=mine fields.msg=1 "
       "fields.time=2.5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlain(c.e, c.pattern), c.want);
}

// One space follows the message area and each field brings its own leading space, so a padded line
// has two before its first key. The colours are 36 for info, 33 for warning, 31 for error, fatal
// and panic, 37 for debug and trace.
TEST(Format, ConsoleLineBytes) {
  const std::string ts = "[2024-05-06 09:30:15] ";
  struct Case { Entry e; std::string want; };
  const Case cases[] = {
      {At(Level::Info, "hello", {{"module", "cache"}, {"a", "x y"}}),
       "\x1b[36mINFO\x1b[0m" + ts + Pad("hello", 39) + " " + " \x1b[36ma\x1b[0m=\"x y\"" +
           " \x1b[36mmodule\x1b[0m=cache\n"},
      {At(Level::Warn, "w"), "\x1b[33mWARN\x1b[0m" + ts + Pad("w", 43) + " \n"},
      {At(Level::Error, "e"), "\x1b[31mERRO\x1b[0m" + ts + Pad("e", 43) + " \n"},
      {At(Level::Fatal, "f"), "\x1b[31mFATA\x1b[0m" + ts + Pad("f", 43) + " \n"},
      {At(Level::Panic, "p"), "\x1b[31mPANI\x1b[0m" + ts + Pad("p", 43) + " \n"},
      {At(Level::Debug, "d"), "\x1b[37mDEBU\x1b[0m" + ts + Pad("d", 43) + " \n"},
      {At(Level::Trace, "t"), "\x1b[37mTRAC\x1b[0m" + ts + Pad("t", 43) + " \n"},
      // Padding counts characters, not bytes; one trailing line end is dropped; long text is kept.
      {At(Level::Info, "通道已启动\n"), "\x1b[36mINFO\x1b[0m" + ts + Pad("通道已启动", 39) + " \n"},
      {At(Level::Info, std::string(50, 'm')), "\x1b[36mINFO\x1b[0m" + ts + std::string(50, 'm') + " \n"},
      {At(Level::Info, ""), "\x1b[36mINFO\x1b[0m" + ts + std::string(44, ' ') + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatConsole(c.e), c.want) << c.e.message;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing this is valid because the logger is a member and dies with the fixture.
    logger.SetOutput([this](std::string_view s) {
      calls.push_back("console");
      console += s;
    });
  }
  Logger logger;
  std::vector<std::string> calls;
  std::string console;
};

TEST_F(LoggerTest, HooksRunInOrderBeforeConsoleAndStopAtFirstError) {
  const auto all = LevelsUpTo(Level::Trace);
  logger.AddHook(std::make_shared<Recorder>(&calls, "a", all));
  logger.AddHook(std::make_shared<Recorder>(&calls, "infoonly", std::vector<Level>{Level::Info}));
  // Fails on each entry, so the hook added after it must never show up in calls, while the console
  // must still get the line.
  logger.AddHook(std::make_shared<Recorder>(&calls, "broken", all, true));
  logger.AddHook(std::make_shared<Recorder>(&calls, "after", all));
  Log log(logger, {{"module", "t"}});

  ::testing::internal::CaptureStderr();
  log.Info("one {}", 1);
  // Skips infoonly, whose levels lack Warn. The broken hook is called again: one failure does not
  // remove it.
  log.Warn("two");
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(calls, ::testing::ElementsAre("a:one 1", "infoonly:one 1", "broken:one 1", "console", "a:two",
                                            "broken:two", "console"));
  EXPECT_EQ(err, "Failed to fire hook: broken is broken\nFailed to fire hook: broken is broken\n");
  EXPECT_THAT(console, ::testing::HasSubstr("one 1"));
  EXPECT_THAT(console, ::testing::HasSubstr("two"));
}

TEST_F(LoggerTest, LevelIsCheckedBeforeFormatting) {
  logger.AddHook(std::make_shared<Recorder>(&calls, "h", LevelsUpTo(Level::Trace)));
  int formatted = 0;
  Log log(logger, {});
  // Both levels are off on a fresh Logger, so the argument must stay unformatted.
  log.Debug("{}", Costly{&formatted});
  log.Trace("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(console.empty());

  logger.SetLevel(Level::Debug);
  log.Debug("{}", Costly{&formatted});
  // One formatting serves both the hook and the console.
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(calls, ::testing::ElementsAre("h:costly", "console"));
  EXPECT_FALSE(log.Enabled(Level::Trace));
}

TEST_F(LoggerTest, ConsoleWriteFailureIsReported) {
  // Unlike the SetOutput callback, a writer returns a Result, so a failed write can be reported on
  // stderr without throwing to the caller.
  logger.SetWriter([](std::string_view) -> Result<> { return Fail("write /dev/stderr: broken pipe"); });
  ::testing::internal::CaptureStderr();
  Log(logger, {}).Error("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, write /dev/stderr: broken pipe\n");
}

TEST_F(LoggerTest, DefaultConsoleIsStandardError) {
  logger.SetOutput(nullptr);
  ::testing::internal::CaptureStderr();
  Log(logger, {{"k", "v"}}).Info("to stderr");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("\x1b[36mINFO\x1b[0m["));
  // The text has 9 characters, so 35 spaces fill the 44 columns.
  EXPECT_THAT(err, ::testing::EndsWith("to stderr" + std::string(35, ' ') + "  \x1b[36mk\x1b[0m=v\n"));
}

TEST_F(LoggerTest, FieldsAndErrors) {
  logger.SetColors(false);
  Log base(logger, {{"module", "cache"}});
  // Each call returns a new Log. A later value replaces an earlier one under the same key, so
  // module ends as tsdb, and the nested error is flattened to one string.
  base.WithField("id", 7).WithFields({{"module", "tsdb"}, {"z", "last"}}).WithError(Error("outer", Error("inner")))
      .Warn("w");
  EXPECT_THAT(console, ::testing::EndsWith(" level=warning msg=w error=\"outer: inner\" id=7 module=tsdb z=last\n"));
  EXPECT_EQ(base.fields().size(), 1u);  // the base entry is unchanged
  EXPECT_EQ(Module("web").fields().at("module"), Value("web"));
}

TEST_F(LoggerTest, PanicWritesThenThrows) {
  logger.AddHook(std::make_shared<Recorder>(&calls, "h", LevelsUpTo(Level::Trace)));
  Log log(logger, {});
  try {
    log.Panic("bad {}", "state");
    FAIL() << "no throw";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad state");
  }
  // Both receivers have the entry before the exception leaves Panic, so it is logged even if a
  // caller swallows the exception.
  EXPECT_THAT(calls, ::testing::ElementsAre("h:bad state", "console"));
  EXPECT_THAT(console, ::testing::StartsWith("\x1b[31mPANI"));
}

TEST(LoggerDeath, FatalRunsExitHandlersInOrderThenExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The logger is built inside the statement because that part runs in the child. The parent sees
  // just the exit code and stderr, hence handlers that print.
  EXPECT_EXIT(
      {
        Logger logger;
        logger.RegisterExitHandler([] { std::fputs("first handler\n", stderr); });
        logger.RegisterExitHandler([] { std::fputs("second handler\n", stderr); });
        Log(logger, {{"module", "app"}}).Fatal("giving up: {}", 42);
      },
      ::testing::ExitedWithCode(1), "FATA.*giving up: 42.*module.*\nfirst handler\nsecond handler\n");
}

// Panic outranks Fatal, so this threshold silences the entry, and ^$ demands empty stderr. The
// exit must not depend on the entry being written.
TEST(LoggerDeath, FatalExitsEvenWhenItsLevelIsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetLevel(Level::Panic);
        Log(logger, {}).Fatal("quiet");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// A logger whose console is discarded formats nothing that no hook wants: Enabled says no and the
// message is never built; an entry a hook wants reaches the hook and no console.
TEST(LoggerDiscard, FormatsOnlyWhatAHookWants) {
  struct Choosy : Hook {
    std::vector<Level> Levels() const override { return LevelsUpTo(Level::Debug); }
    Result<> Fire(const Entry& e) override {
      fired.push_back(e.message);
      return {};
    }
    // A live answer, unlike the fixed set from Levels: flipping debug changes Enabled at once,
    // without adding the hook again.
    bool Wants(Level l) const override { return l != Level::Debug || debug; }
    bool debug = false;
    std::vector<std::string> fired;
  };
  Logger logger;
  logger.SetLevel(Level::Debug);
  std::string console;
  logger.SetOutput([&](std::string_view s) { console += s; });
  logger.DiscardOutput();
  auto hook = std::make_shared<Choosy>();
  logger.AddHook(hook);
  Log log(logger, {});
  int formatted = 0;
  EXPECT_FALSE(log.Enabled(Level::Debug));
  log.Debug("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(log.Enabled(Level::Info));
  log.Info("kept");
  hook->debug = true;
  EXPECT_TRUE(log.Enabled(Level::Debug));
  log.Debug("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(hook->fired, ::testing::ElementsAre("kept", "costly"));
  EXPECT_TRUE(console.empty());
  // A console writer set again ends the discarding.
  logger.SetOutput([&](std::string_view s) { console += s; });
  hook->debug = false;
  // The hook refuses Debug again, so it is the restored console that makes the level enabled.
  EXPECT_TRUE(log.Enabled(Level::Debug));
  log.Info("shown");
  EXPECT_THAT(console, ::testing::HasSubstr("shown"));
}
