/*
 * Tests how a log sink is chosen by name, installed as the current factory and attached to a
 * logger, together with the message JSON and the condition builders. Fake sinks stand in for real
 * ones: a maker registered under a name returns a fake factory, whose hook counts the entries it
 * gets. The current factory and the registered makers are shared by the whole process, so what one
 * test installs can still be there for the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "log/factory.h"
#include "log/init.h"

using namespace corvane;
using namespace corvane::log;

namespace {

// Counts through a pointer owned by the test, so the counter must live as long as entries can
// reach the hook. It asks for levels up to Info, which leaves Debug out.
struct CountingHook : Hook {
  explicit CountingHook(int* fired) : fired(fired) {}
  std::vector<Level> Levels() const override { return LevelsUpTo(Level::Info); }
  Result<> Fire(const Entry&) override {
    ++*fired;
    return {};
  }
  int* fired;
};

// With fail_hook set, the factory itself can be made but its hook cannot, which separates the two
// places where starting a sink may fail.
struct FakeSink : LoggerFactory {
  int* fired;
  bool fail_hook = false;
  explicit FakeSink(int* fired, bool fail = false) : fired(fired), fail_hook(fail) {}
  Result<std::shared_ptr<Hook>> CreateHook() override {
    if (fail_hook) return Fail("cannot create index");
    return std::make_shared<CountingHook>(fired);
  }
  Result<QueryPage> Query(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                          const Time&, const Time&, int, int, const Condition*) override {
    log::Message m;
    m.Msg = "stored";
    // A total of 1 tells this factory from the noop one, which answers 0.
    return QueryPage{1, {m}};
  }
};

class InitLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.SetOutput([](std::string_view) {});
    for (const char* name : {"es", "file", "influxdb"}) {
      // The makers capture the fixture, so they may only be called while it lives. Each test
      // registers them again under the same names, which replaces those of the test before.
      RegisterSinkFactory(name, [this, n = std::string(name)]() -> Result<std::shared_ptr<LoggerFactory>> {
        made.push_back(n);
        return std::make_shared<FakeSink>(&fired);
      });
    }
  }
  // Runs the set-up with standard output captured, and checks that it prints exactly one line,
  // whatever the level and sink name and whether or not it succeeds.
  Result<> Setup(std::string_view level, std::string_view hook) {
    ::testing::internal::CaptureStdout();
    auto r = SetupLog(level, hook, logger);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "init log\n");
    return r;
  }
  Logger logger;
  std::vector<std::string> made;
  int fired = 0;
};

}  // namespace

// Needs the initial state of the process, so it can only pass before another test has installed a
// factory.
TEST(Factory, NoopFactoryIsCurrentAtStartAndAnswersNothing) {
  auto f = CurrentLoggerFactory();
  ASSERT_NE(dynamic_cast<NoopLoggerFactory*>(f.get()), nullptr);
  auto page = f->Query("logs", "", "cache", "info", "", Time::Now(), Time::Now(), 0, 10, nullptr);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(page->Messages.empty());
  auto hook = f->CreateHook();
  ASSERT_TRUE(hook);
  EXPECT_TRUE((*hook)->Levels().empty());
}

TEST(Factory, SetLoggerFactoryKeepsFactoryWhenHookFails) {
  int fired = 0;
  Logger logger;
  logger.SetOutput([](std::string_view) {});
  auto broken = std::make_shared<FakeSink>(&fired, true);
  auto r = SetLoggerFactory(broken, logger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot create index");
  // The factory becomes current even though its hook failed, so it can still be queried while the
  // logger receives no hook from it.
  EXPECT_EQ(CurrentLoggerFactory(), broken);

  ASSERT_TRUE(SetLoggerFactory(std::make_shared<FakeSink>(&fired), logger));
  Log(logger, {}).Info("x");
  Log(logger, {}).Debug("not at the sink's level");
  // Only the Info entry counts: the broken factory added no hook, and Debug is outside the levels
  // of the working one.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(CurrentLoggerFactory()->Query("logs", "", "", "", "", Time(), Time(), 0, 0, nullptr)->Total, 1);
}

TEST(Factory, MessageJsonKeysAndRoundTrip) {
  log::Message m{"gw1", "cache", "2024-05-06T01:02:03Z", "hello", "boom", {{"channel", "c1"}, {"n", 3L}}, "INFO"};
  EXPECT_EQ(Dump(ToJson(m)),
            R"({"host":"gw1","module":"cache","timestamp":"2024-05-06T01:02:03Z","message":"hello","error":"boom",)"
            R"("tags":{"channel":"c1","n":3},"level":"INFO"})");
  EXPECT_EQ(Dump(ToJson(log::Message{})),
            R"({"host":"","module":"","timestamp":"","message":"","error":"","tags":{},"level":""})");
  auto back = MessageFromJson(Json::parse(Dump(ToJson(m))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // A field of the wrong JSON type, here a number for host and text for tags, fails the whole
  // message and is not replaced by a default.
  EXPECT_FALSE(MessageFromJson(Json::parse(R"({"host":1})")));
  EXPECT_FALSE(MessageFromJson(Json::parse(R"({"tags":"x"})")));
}

TEST(Factory, ConditionBuilders) {
  Ands a;
  a.And("log_username", "ad").And("channel", "c1");
  Ors ors;
  ors.Or(Ands{}.And("x", 1)).Or(Ands{}.And("y", 2));
  Condition c{a, ors};
  c.Or({Ands{}.And("z", 3), Ands{}.And("w", 4)}).Or(Ands{}.And("v", 5));
  EXPECT_EQ(c.Ands.size(), 2u);
  EXPECT_EQ(c.Ands.at("log_username"), Value("ad"));
  // Two alternatives from the constructor, two from the list and one single make five, in the
  // order added: z is at index 2 and v at index 4.
  ASSERT_EQ(c.Ors.size(), 5u);
  EXPECT_EQ(c.Ors[0].at("x"), Value(1));
  EXPECT_EQ(c.Ors[2].at("z"), Value(3));
  EXPECT_EQ(c.Ors[4].at("v"), Value(5));
}

TEST_F(InitLogTest, LevelFromSetting) {
  struct Case { const char* text; Level want; };
  // Case does not matter for known names; an unknown or empty one gives Info.
  const Case cases[] = {{"Debug", Level::Debug}, {"verbose", Level::Info}, {"", Level::Info}, {"WARN", Level::Warn}};
  for (const auto& c : cases) {
    // Set back each time, so that a level left by the case before cannot pass for the result of
    // this one.
    logger.SetLevel(Level::Info);
    ASSERT_TRUE(Setup(c.text, "none"));
    EXPECT_EQ(logger.GetLevel(), c.want) << c.text;
  }
}

TEST_F(InitLogTest, SinkChosenByExactName) {
  // Near misses in case, spacing or length must not match a registered name, and they are no error
  // either: set-up succeeds with no maker called.
  for (const char* other : {"ES", "File", "none", "", " es", "influx"}) {
    ASSERT_TRUE(Setup("info", other));
  }
  EXPECT_TRUE(made.empty());
  ASSERT_NE(dynamic_cast<NoopLoggerFactory*>(CurrentLoggerFactory().get()), nullptr);
  Log(logger, {}).Info("no sink yet");
  EXPECT_EQ(fired, 0);

  ASSERT_TRUE(Setup("info", "influxdb"));
  EXPECT_THAT(made, ::testing::ElementsAre("influxdb"));
  EXPECT_NE(dynamic_cast<FakeSink*>(CurrentLoggerFactory().get()), nullptr);
  Log(logger, {}).Info("to the sink");
  EXPECT_EQ(fired, 1);
}

TEST_F(InitLogTest, SinkFailuresAreErrors) {
  // Registering a name again replaces its maker. This one fails in the maker; the es one below
  // gets further and fails when its hook is created.
  RegisterSinkFactory("file", []() -> Result<std::shared_ptr<LoggerFactory>> { return Fail("open corvane.log: denied"); });
  auto r = Setup("info", "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "open corvane.log: denied");

  RegisterSinkFactory("es", [this]() -> Result<std::shared_ptr<LoggerFactory>> {
    return std::make_shared<FakeSink>(&fired, true);
  });
  r = Setup("info", "es");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot create index");
}

TEST(InitLogDeath, FailingSinkLogsPanicAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at the end, so the exit handler's text must be the last output: it
  // comes after the panic line, and "still running" must never appear.
  EXPECT_EXIT(
      {
        RegisterSinkFactory("es", []() -> Result<std::shared_ptr<LoggerFactory>> {
          // A null counter is enough here, because CreateHook fails before it would build a hook
          // that uses it.
          int* never = nullptr;
          return std::make_shared<FakeSink>(never, true);
        });
        Std().RegisterExitHandler([] { std::fputs("cleaned up\n", stderr); });
        InitLog("info", "es");
        std::fputs("still running\n", stderr);
      },
      ::testing::ExitedWithCode(2), "PANI.*cannot create index.*\ncleaned up\n$");
}
