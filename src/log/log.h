// The process logger: levels, entries with fields, hooks, console output and exit handlers.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

std::string_view LevelText(Level l);                   // "panic" … "warning" … "trace"
std::optional<Level> ParseLevel(std::string_view text);  // case-insensitive, "warn" accepted
std::vector<Level> LevelsUpTo(Level max);              // panic .. max

using Fields = std::map<std::string, Value>;  // written in key order

struct Entry {
  Time time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Result<> Fire(const Entry& e) = 0;
};

// Plain line: time=… level=… msg=… k=v…\n (logfmt quoting). time_pattern as Time::Format, or
// empty for RFC 3339 with the zone offset.
std::string FormatPlain(const Entry& e, std::string_view time_pattern);

class Logger {
 public:
  Logger();
  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const { return static_cast<uint8_t>(l) <= static_cast<uint8_t>(GetLevel()); }
  void AddHook(std::shared_ptr<Hook> h);
  // Console writer (default: standard error); tests capture with a function.
  void SetOutput(std::function<void(std::string_view)> out);
  void SetColors(bool on);
  // Runs on a fatal entry and at Exit, in registration order.
  void RegisterExitHandler(std::function<void()> fn);
  [[noreturn]] void Exit(int code);
  void RunExitHandlers();

  // Writes one entry: hooks first (in order, stopping at the first error), then the console.
  // Fatal ends the process with status 1; Panic throws PanicError after writing.
  void Write(Level l, Fields fields, std::string message);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The process-wide logger.
Logger& Std();

struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A set of fields bound to the process logger (like an entry of a module).
class Log {
 public:
  Log() = default;
  explicit Log(Fields f) : fields_(std::move(f)) {}
  Log WithField(std::string key, Value v) const;
  Log WithFields(const Fields& f) const;
  Log WithError(const Error& e) const;  // field "error"
  const Fields& fields() const { return fields_; }

  template <typename... A> void Trace(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Trace, f, std::forward<A>(a)...); }
  template <typename... A> void Debug(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Debug, f, std::forward<A>(a)...); }
  template <typename... A> void Info(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Info, f, std::forward<A>(a)...); }
  template <typename... A> void Warn(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Warn, f, std::forward<A>(a)...); }
  template <typename... A> void Error(fmt::format_string<A...> f, A&&... a) const { Emit(Level::Error, f, std::forward<A>(a)...); }
  template <typename... A> [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Fatal, f, std::forward<A>(a)...);
    Std().Exit(1);
  }
  template <typename... A> [[noreturn]] void Panic(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Panic, f, std::forward<A>(a)...);
    throw PanicError("panic");
  }
  void Print(Level l, std::string message) const;

 private:
  template <typename... A>
  void Emit(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!Std().Enabled(l)) return;
    Print(l, fmt::format(f, std::forward<A>(a)...));
  }
  Fields fields_;
};

// The entry of a package: field "module" = name.
Log Module(std::string_view name);

}  // namespace corvane::log
