// Channel loggers: inspection lines on "iot.edge.channel.cmd.<id>", console lines, the message
// sink, and the inspection flag across restarts.
#include <gtest/gtest.h>

#include <regex>

#include "driver/base/fixture.h"
#include "driver/channel_logger.h"

namespace corvane::driver::testing {
namespace {

// Lines of one channel on the bus and on the console.
class Capture {
 public:
  explicit Capture(std::string_view channel) {
    sub_ = eventbus::SubscribeChannelCmd(channel, [this](const std::string& s) {
      std::lock_guard lk(mu_);
      bus_.push_back(s);
    });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    log::Std().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      process_.emplace_back(line);
    });
  }
  ~Capture() {
    sub_.Unsubscribe();
    SetChannelConsole(nullptr);
    log::Std().SetOutput(nullptr);
  }
  std::vector<std::string> Bus() {
    std::lock_guard lk(mu_);
    return bus_;
  }
  std::vector<std::string> Console() {
    std::lock_guard lk(mu_);
    return console_;
  }
  std::vector<std::string> Process() {
    std::lock_guard lk(mu_);
    return process_;
  }

 private:
  std::mutex mu_;
  eventbus::Subscriber sub_;
  std::vector<std::string> bus_, console_, process_;
};

TEST(ChannelLoggerTest, WhereEachLevelGoes) {
  UseZone();
  struct Case {
    bool inspect;
    log::Level level;
    size_t bus, console;
  };
  const Case cases[] = {
      {false, log::Level::Debug, 0, 0}, {true, log::Level::Debug, 1, 0}, {true, log::Level::Info, 1, 1},
      {false, log::Level::Warn, 0, 1},  {false, log::Level::Trace, 0, 0}, {true, log::Level::Trace, 0, 0},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string id = "chl" + std::to_string(n++);
    auto cl = NewChannelLogger(id, "Modbus TCP", "line-1");
    Inspect(id, k.inspect);
    Capture cap(id);
    LineRecorder sink;
    cl->entry.Print(k.level, "polled 3 devices");
    SCOPED_TRACE(std::string(log::LevelText(k.level)) + (k.inspect ? " inspected" : ""));
    ASSERT_EQ(cap.Bus().size(), k.bus);
    ASSERT_EQ(cap.Console().size(), k.console);
    EXPECT_TRUE(cap.Process().empty()) << "channel lines stay off the process logger";
    if (k.bus) {
      EXPECT_TRUE(std::regex_match(cap.Bus()[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} polled 3 devices)"))) << cap.Bus()[0];
    }
    if (k.console) {
      const std::string line = cap.Console()[0];
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] polled 3 devices)")))
          << line;
      EXPECT_NE(line.find(k.level == log::Level::Info ? "INFO" : "WARN"), std::string::npos) << line;
      EXPECT_NE(line.find("protocol"), std::string::npos) << line;
      EXPECT_NE(line.find("Modbus TCP"), std::string::npos) << line;
      EXPECT_NE(line.find("line-1"), std::string::npos) << line;
    }
    // Every line at debug or above reaches the message sink with its level name.
    auto lines = sink.Lines();
    if (k.level == log::Level::Trace) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].ID, id);
      EXPECT_EQ(lines[0].Msg, "polled 3 devices");
      EXPECT_EQ(lines[0].Level, log::LevelText(k.level));
    }
  }
}

// Debug lines of a channel are only made while something can receive them: the inspection or a
// message sink; info lines always (the console).
TEST(ChannelLoggerTest, DebugLinesAreOnlyMadeWhileSomethingReceivesThem) {
  auto cl = NewChannelLogger("chdbg", "Simulator", "quiet");
  Inspect("chdbg", false);
  EXPECT_FALSE(cl->entry.Enabled(log::Level::Debug));
  EXPECT_TRUE(cl->entry.Enabled(log::Level::Info));
  Inspect("chdbg", true);
  EXPECT_TRUE(cl->entry.Enabled(log::Level::Debug));
  Inspect("chdbg", false);
  {
    LineRecorder sink;
    EXPECT_TRUE(cl->entry.Enabled(log::Level::Debug));
  }
  EXPECT_FALSE(cl->entry.Enabled(log::Level::Debug));
}

TEST(ChannelLoggerTest, InspectionSurvivesRestartsAndTheLastCallWins) {
  UseZone();
  auto row = std::make_shared<models::DataChannel>();
  row->ID = "chr";
  row->Name = "restarted";
  row->Protocol = "Test";
  Inspect("chr", true);  // before the channel starts
  Capture cap("chr");
  {
    TestCollector first(row);
    first.Logger().Info("first run");
  }
  {
    TestCollector second(row);  // a restart: a new collector for the same channel
    second.Logger().Debug("second run");
    // Two clients inspect, one leaves: publication stops for both.
    Inspect("chr", true);
    Inspect("chr", false);
    second.Logger().Info("after the last client left");
  }
  auto bus = cap.Bus();
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_TRUE(bus[0].ends_with(" first run"));
  EXPECT_TRUE(bus[1].ends_with(" second run"));
  EXPECT_EQ(LoadOrStoreHook("chr"), LoadOrStoreHook("chr"));
}

}  // namespace
}  // namespace corvane::driver::testing
