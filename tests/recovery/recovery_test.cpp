/*
 * Throws inside the recovery wrappers and checks what the caller gets back and what is reported.
 * The fixture watches three outlets: a logger hook for structured entries, a replaced logger
 * output for console lines, and captured stderr for the stack trace. The hook lives as long as the
 * process and is emptied before each test, while the other two are set up and undone around each
 * test.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "recovery/recovery.h"

namespace corvane::recovery {
namespace {

// Keeps the entries the process logger writes (added once; logger hooks cannot be removed).
class CaptureHook : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return log::LevelsUpTo(log::Level::Trace); }
  Result<> Fire(const log::Entry& e) override {
    entries.push_back(e);
    return {};
  }
  std::vector<log::Entry> entries;
};

// The static initializer runs on the first call only. Adding the hook again would record every
// entry twice and break the checks for exactly one entry.
CaptureHook& Hook() {
  static auto hook = [] {
    auto h = std::make_shared<CaptureHook>();
    log::Std().AddHook(h);
    return h;
  }();
  return *hook;
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Hook().entries.clear();
    log::Std().SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
    ::testing::internal::CaptureStderr();
  }
  // The output callback holds this fixture's address, so it must be removed before the fixture is
  // destroyed. The stderr capture must end too, because gtest allows one at a time.
  void TearDown() override {
    StopCapture();
    log::Std().SetOutput(nullptr);
  }
  // Can be called repeatedly: the first call ends the capture and keeps the text, and later ones
  // return that text. ExpectRecovered and TearDown both rely on this.
  std::string StopCapture() {
    if (!capturing_) return stderr_;
    capturing_ = false;
    stderr_ = ::testing::internal::GetCapturedStderr();
    return stderr_;
  }
  // One error entry of module "system" with the recovery text, and the stack trace on stderr.
  void ExpectRecovered(const std::string& fault) {
    // Exactly one entry is required, so a test can report only one fault before calling this.
    const auto& entries = Hook().entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Error);
    EXPECT_EQ(entries[0].message, "[Recovery] panic recovered:" + fault);
    ASSERT_TRUE(entries[0].fields.contains("module"));
    EXPECT_EQ(entries[0].fields.at("module").ToText(), "system");
    ASSERT_EQ(lines_.size(), 1u);  // and the console line
    EXPECT_NE(lines_[0].find("panic recovered:"), std::string::npos) << lines_[0];
    const std::string err = StopCapture();
    EXPECT_NE(err.find("stack trace:"), std::string::npos) << err;
    EXPECT_NE(err.find(fault), std::string::npos) << err;
  }
  bool Logged() const { return !Hook().entries.empty() || !lines_.empty(); }

  std::vector<std::string> lines_;
  bool capturing_ = true;
  std::string stderr_;
};

// at() throws std::out_of_range on a bad index, where operator[] would be undefined behaviour.
int Lookup(const std::vector<int>& v, size_t i) { return v.at(i); }

TEST_F(RecoveryTest, GuardReturnsEmptyResultOnFault) {
  const std::vector<int> v{1, 2};
  bool after = false;
  const int got = Guard([&] { return Lookup(v, 3); });
  after = true;  // control came back to the caller
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(after);
  ASSERT_EQ(Hook().entries.size(), 1u);
  // Only the start is compared, since the standard library's message goes on with the index and
  // size.
  EXPECT_EQ(Hook().entries[0].message.rfind("[Recovery] panic recovered:vector::_M_range_check", 0), 0u)
      << Hook().entries[0].message;
  EXPECT_NE(StopCapture().find("stack trace:"), std::string::npos);
}

TEST_F(RecoveryTest, GuardForms) {
  EXPECT_EQ(Guard([] { return std::string("ok"); }), "ok");
  EXPECT_FALSE(Logged());
  EXPECT_EQ(Guard([]() -> std::string { throw std::runtime_error("boom"); }), "");
  ExpectRecovered("boom");
}

TEST_F(RecoveryTest, GuardVoidAndUnknownFault) {
  // An int has no what(), so a fixed text stands in for the message.
  Guard([] { throw 42; });
  ExpectRecovered("unknown fault");
}

TEST_F(RecoveryTest, GuardErrorTurnsFaultIntoError) {
  auto ok = GuardError([]() -> Result<int> { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  // An error that is returned rather than thrown passes through unchanged and is not logged.
  auto failed = GuardError([]() -> Result<int> { return Fail("device offline"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "device offline");
  EXPECT_FALSE(Logged());

  Result<> faulted = GuardError([] { throw std::logic_error("bad state"); });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().What(), "panic recovered: bad state");
  ExpectRecovered("bad state");
}

TEST_F(RecoveryTest, RecoveryInsideCatch) {
  std::string text;
  try {
    throw std::runtime_error("write failed");
  } catch (...) {
    // Recovery takes no argument and has to find the exception as the one being handled, so the
    // call belongs inside the catch block.
    text = Recovery();
  }
  EXPECT_EQ(text, "write failed");
  ExpectRecovered("write failed");
}

}  // namespace
}  // namespace corvane::recovery
