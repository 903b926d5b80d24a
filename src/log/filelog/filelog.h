// The file log sink: entries at panic..info as plain lines in a file that rotates by size, and a
// LoggerFactory whose queries are not supported.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/factory.h"
#include "log/log.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::log::filelog {

// The sink's file, in the working directory (outside ./logs, whose hourly cleaner would remove
// its old files after 72 hours).
inline constexpr std::string_view kLogFile = "./corvane.log";

struct RotationOptions {
  std::string filename = std::string(kLogFile);
  uint64_t max_size = uint64_t{500} << 20;  // bytes
  int max_backups = 3;                      // old files kept; 0 keeps all
  std::chrono::hours max_age{28 * 24};      // old files removed after this; 0 keeps them
  std::function<Time()> clock;              // default Time::Now
};

// Appends to one file and starts a new one when a write would take it beyond max_size. The old
// file is renamed to <base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> beside it (a later millisecond
// when that name is taken); after each rotation only the max_backups newest old files younger
// than max_age are kept. No compression. The file is opened at the first write (appending when it
// exists and has room), created with mode 0644, and its folder with 0755.
class SizeRotatingWriter {
 public:
  explicit SizeRotatingWriter(RotationOptions opts = {});
  ~SizeRotatingWriter();
  SizeRotatingWriter(const SizeRotatingWriter&) = delete;
  SizeRotatingWriter& operator=(const SizeRotatingWriter&) = delete;

  // A write longer than max_size is refused ("write length N exceeds maximum file size M").
  Result<> Write(std::string_view data);
  // Starts a new file now.
  Result<> Rotate();
  // Closes the file; a later write opens it again.
  void Close();
  const std::string& Filename() const { return opts_.filename; }
  // Names of the old files, newest first.
  std::vector<std::string> Backups() const;

 private:
  Result<> OpenExistingOrNew(size_t write_len);
  Result<> OpenNew();
  Result<> RotateLocked();
  void Mill();
  Time Now() const;

  RotationOptions opts_;
  std::string dir_, prefix_, ext_;
  mutable std::mutex mu_;  // guards fd_, size_
  int fd_ = -1;
  uint64_t size_ = 0;
};

using Formatter = std::function<std::string(const Entry&)>;

// The plain line with an RFC 3339 time stamp.
std::string DefaultFormat(const Entry& e);

class FileHook : public Hook {
 public:
  FileHook(std::shared_ptr<SizeRotatingWriter> writer, std::vector<Level> levels, Formatter formatter);
  std::vector<Level> Levels() const override { return levels_; }
  // Formats the entry and writes it; a write error is returned.
  Result<> Fire(const Entry& e) override;

 private:
  std::shared_ptr<SizeRotatingWriter> writer_;
  std::vector<Level> levels_;
  Formatter formatter_;
};

class Factory : public LoggerFactory {
 public:
  explicit Factory(std::shared_ptr<SizeRotatingWriter> file) : file_(std::move(file)) {}
  // A hook for panic..level (info unless changed).
  Result<std::shared_ptr<Hook>> CreateHook() override;
  // Always "not supported".
  Result<QueryPage> Query(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                          const Time&, const Time&, int, int, const Condition*) override;
  void SetFormatter(Formatter f);
  void SetLevel(Level l);
  const std::shared_ptr<SizeRotatingWriter>& file() const { return file_; }

 private:
  std::shared_ptr<SizeRotatingWriter> file_;
  std::mutex mu_;  // guards formatter_, level_
  Formatter formatter_ = DefaultFormat;
  Level level_ = Level::Info;
};

// The factory over the writer; the logger's exit handlers close the writer.
std::shared_ptr<Factory> CreateFactory(std::shared_ptr<SizeRotatingWriter> file, Logger& logger = Std());

// Registers the sink "file" (writer over opts, by default "./corvane.log", 500 MB, 3 old files,
// 28 days) for InitLog.
void RegisterFileSink(RotationOptions opts = {});

}  // namespace corvane::log::filelog
