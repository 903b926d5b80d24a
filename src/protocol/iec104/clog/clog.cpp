/*
 * Writes log lines to standard output. Each level method adds its tag and passes the message to
 * Write, which joins prefix, local time, tag and message into one string before output.
 */
#include "protocol/iec104/clog/clog.h"

#include <cstdio>
#include <ctime>

namespace corvane::protocol::iec104::clog {

namespace {

class StdoutLogger final : public LogProvider {
 public:
  explicit StdoutLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  void Critical(std::string_view msg) override { Write("[C]: ", msg); }
  void Debug(std::string_view msg) override { Write("[D]: ", msg); }
  void Error(std::string_view msg) override { Write("[E]: ", msg); }
  void Warn(std::string_view msg) override { Write("[W]: ", msg); }

 private:
  void Write(std::string_view tag, std::string_view msg) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = fmt::format("{}{}{}{}\n", prefix_, stamp, tag, msg);
    // The line is complete by now, so the lock covers only output and lines from several threads
    // do not mix within one logger.
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::string prefix_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<LogProvider> NewLogger(std::string prefix) { return std::make_shared<StdoutLogger>(std::move(prefix)); }

}  // namespace corvane::protocol::iec104::clog
