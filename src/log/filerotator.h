// Hourly log files: a writer rotating by time, a cleaner of old files by age, and the hook that
// writes entries into the files and cleans them daily at 01:05.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/cron.h"
#include "log/log.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::log::filerotator {

using Clock = std::function<Time()>;  // current time; default Time::Now

// Appends to the file named by the pattern (Time::Format conversions %Y %m %d %H %M %S) formatted
// with the current local time rounded down to the period. The folder is created when needed, new
// files get mode 0644, and the previous file is closed when the name changes.
class RotatingWriter {
 public:
  static Result<std::shared_ptr<RotatingWriter>> Create(std::string pattern, std::chrono::seconds period,
                                                        Clock clock = {});
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  Result<> Write(std::string_view data);
  std::string CurrentName() const;  // empty before the first write
  void Close();

 private:
  RotatingWriter(std::string pattern, std::chrono::seconds period, Clock clock);
  std::string pattern_;
  std::chrono::seconds period_;
  Clock clock_;
  mutable std::mutex mu_;  // guards fd_ and name_
  int fd_ = -1;
  std::string name_;
};

// Removes the files matching a glob pattern ("./logs/*.log": wildcards in the file name only)
// whose modification time is more than max_age in the past.
class Cleaner {
 public:
  static Result<Cleaner> Create(std::string pattern, std::chrono::seconds max_age, Clock clock = {});

  struct Outcome {
    std::vector<std::string> removed;  // in name order, as "logs/20240506-0900.log"
    std::optional<Error> error;        // the first file that could not be examined or removed
  };
  // Stops at the first file it cannot examine or remove.
  Outcome Run() const;

 private:
  Cleaner() = default;
  std::string dir_;
  std::string name_pattern_;
  std::chrono::seconds max_age_{0};
  Clock clock_;
};

struct Options {
  std::string dir = "./logs";               // files "<dir>/%Y%m%d-%H%M.log"
  Clock clock;                              // default Time::Now
  Logger* logger = nullptr;                 // the logger the cleaner reports to (and InstallHourlyFiles adds
                                            // the hook to); default the process logger
  std::chrono::milliseconds max_wait{60'000};  // scheduler: longest sleep between clock readings
};

// Writes entries at panic..debug as plain lines (RFC 3339 time stamps) into hourly files, and runs
// the cleaner (72 h) daily at 01:05 local time in its own task.
class FileHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return LevelsUpTo(Level::Debug); }
  Result<> Fire(const Entry& e) override;
  // Stops the cleaner's task (entries are still written).
  void Stop();
  const RotatingWriter& writer() const { return *writer_; }

 private:
  friend Result<std::shared_ptr<FileHook>> Create(const Options& opts);
  std::shared_ptr<RotatingWriter> writer_;
  std::unique_ptr<CronScheduler> scheduler_;
};

// Builds the hook and starts its cleaner's task. The error says which part failed:
// "create logrotator writer error:…" or "create logrotator cleaner error:…".
Result<std::shared_ptr<FileHook>> Create(const Options& opts);
// Create; a failure is logged at fatal level and ends the process with status 1.
std::shared_ptr<FileHook> NewHook(const Options& opts = {});

}  // namespace corvane::log::filerotator

namespace corvane::log {

// Start-up entry for the LogFile setting: NewHook, added to the logger; the cleaner's task stops at
// StopHourlyFiles or when the logger runs its exit handlers.
void InstallHourlyFiles(const filerotator::Options& opts = {});
// Stops the cleaner's task of the installed hook, if any.
void StopHourlyFiles();

}  // namespace corvane::log
