// The process logger: levels, entries with fields, hooks, console output and exit handlers.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::log {

// Most to least severe.
enum class Level : uint8_t { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };
inline constexpr int kLevelCount = 7;

std::string_view LevelText(Level l);                     // "panic" … "warning" … "trace"
std::optional<Level> ParseLevel(std::string_view text);  // case-insensitive, "warn" accepted
std::vector<Level> LevelsUpTo(Level max);                // panic .. max

using Fields = std::map<std::string, Value>;  // written in key order

struct Entry {
  Time time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// A hook receives every entry at one of its levels before the console line is written. Levels()
// is read once, when the hook is added to a logger.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Result<> Fire(const Entry& e) = 0;
  // Whether an entry at l would reach anything now; a logger whose console output is discarded
  // skips formatting entries that no hook wants.
  virtual bool Wants(Level) const { return true; }
};

// Plain line: time=… level=… msg=… k=v…\n (logfmt quoting; msg left out when empty). time_pattern
// as Time::Format, or empty for RFC 3339 with the zone offset. Fields named time, msg or level are
// written as fields.time, fields.msg, fields.level.
std::string FormatPlain(const Entry& e, std::string_view time_pattern);

// Console line: coloured four-letter level, [2006-01-02 15:04:05], message padded to 44
// characters, then the fields with coloured keys. Without colours the line is FormatPlain with that
// time stamp.
std::string FormatConsole(const Entry& e, bool colors = true);

// A value as the text formatters write it: unquoted when it holds only ASCII letters, digits and
// - . _ / @ ^ +, or is empty; otherwise double-quoted with Go-style escapes.
void AppendQuoted(std::string& out, std::string_view value);

class Logger {
 public:
  Logger();
  void SetLevel(Level l);
  Level GetLevel() const;
  // The level passes and the entry goes somewhere: to the console, or (console discarded) to a
  // hook that wants it.
  bool Enabled(Level l) const {
    if (static_cast<uint8_t>(l) > static_cast<uint8_t>(GetLevel())) return false;
    return !Discarding() || HookWants(l);
  }
  // Hooks run in the order they were added; a hook without levels is never called.
  void AddHook(std::shared_ptr<Hook> h);
  // Console writer (default: standard error); an empty function restores the default.
  void SetOutput(std::function<void(std::string_view)> out);
  // Console writer that can fail; a failure is reported as "Failed to write to log, <error>".
  void SetWriter(std::function<Result<>(std::string_view)> out);
  // No console output at all: console lines are not even formatted; only the hooks see entries.
  void DiscardOutput();
  bool Discarding() const;
  void SetColors(bool on);  // default on
  // Runs on a fatal entry and at Exit, in registration order, once.
  void RegisterExitHandler(std::function<void()> fn);
  [[noreturn]] void Exit(int code);
  void RunExitHandlers();

  // Writes one entry when its level is enabled: the hooks of its level first (in order, stopping
  // at the first error, outside any logger lock), then the console line. It never ends the
  // process: Log::Fatal and Log::Panic do that after writing.
  void Write(Level l, Fields fields, std::string message);

 private:
  bool HookWants(Level l) const;
  struct State;
  std::shared_ptr<State> st_;
};

// The process-wide logger.
Logger& Std();

// Raised by Log::Panic after the entry has been written.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A set of fields bound to a logger (the process logger unless given), like an entry of a module.
// The level is checked before the message is formatted.
class Log {
 public:
  Log() = default;
  explicit Log(Fields f) : fields_(std::move(f)) {}
  Log(Logger& logger, Fields f) : logger_(&logger), fields_(std::move(f)) {}
  Log WithField(std::string key, Value v) const;
  Log WithFields(const Fields& f) const;
  Log WithError(const corvane::Error& e) const;  // field "error"
  const Fields& fields() const { return fields_; }
  Logger& logger() const { return logger_ ? *logger_ : Std(); }
  bool Enabled(Level l) const { return logger().Enabled(l); }

  template <typename... A> void Trace(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Trace, f, std::forward<A>(a)...); }
  template <typename... A> void Debug(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Debug, f, std::forward<A>(a)...); }
  template <typename... A> void Info(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Info, f, std::forward<A>(a)...); }
  template <typename... A> void Warn(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Warn, f, std::forward<A>(a)...); }
  template <typename... A> void Error(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Error, f, std::forward<A>(a)...); }
  // Writes the entry, runs the exit handlers and ends the process with status 1.
  template <typename... A> [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Fatal, f, std::forward<A>(a)...);
    logger().Exit(1);
  }
  // Writes the entry, then throws PanicError with the message.
  template <typename... A> [[noreturn]] void Panic(fmt::format_string<A...> f, A&&... a) const {
    std::string msg = fmt::format(f, std::forward<A>(a)...);
    Print(Level::Panic, msg);
    throw PanicError(msg);
  }
  // Writes an already formatted message at any level (no exit, no throw).
  void Print(Level l, std::string message) const;

 private:
  template <typename... A>
  void Emit(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(l)) return;
    Print(l, fmt::format(f, std::forward<A>(a)...));
  }
  Logger* logger_ = nullptr;  // nullptr: the process logger
  Fields fields_;
};

// The entry of a package: field "module" = name.
Log Module(std::string_view name);

}  // namespace corvane::log
