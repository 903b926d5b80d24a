// The log bus: every formatted log line, for the live log view. Separate from the system bus.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eventbus/bus.h"
#include "log/log.h"
#include "util/error.h"

namespace corvane::eventbus::logbus {

inline constexpr std::string_view kTopicLog = "log";

// "log": one formatted line, line end included.
struct SystemLogEvent final : Event {
  explicit SystemLogEvent(std::string d) : data(std::move(d)) {}
  std::string_view EventID() const override { return kTopicLog; }
  const std::string data;
};

// The process-wide log bus (created on first use, never destroyed).
Bus& LogBus();

// The callback gets each line as published. It runs inside the logging call, so it must not log
// (lines logged from inside it do not reach the log bus).
Subscriber SubscribeSystemLog(Bus& bus, std::function<void(const std::string&)> cb);
inline Subscriber SubscribeSystemLog(std::function<void(const std::string&)> cb) {
  return SubscribeSystemLog(LogBus(), std::move(cb));
}

// Publishes a copy of the bytes as one SystemLogEvent; returns their length.
class Writer {
 public:
  Writer() : bus_(&LogBus()) {}
  explicit Writer(Bus& bus) : bus_(&bus) {}
  Result<size_t> Write(std::string_view bytes) const;

 private:
  Bus* bus_;
};

// The logger hook that feeds the log bus: formats each entry of its levels and writes the line.
class Hook final : public log::Hook {
 public:
  using WriteFn = std::function<Result<size_t>(std::string_view)>;
  using FormatFn = std::function<Result<std::string>(const log::Entry&)>;

  Hook(WriteFn writer, std::vector<log::Level> levels, FormatFn formatter)
      : writer_(std::move(writer)), levels_(std::move(levels)), formatter_(std::move(formatter)) {}

  std::vector<log::Level> Levels() const override { return levels_; }
  // Formatting errors are returned as they are; otherwise the writer's error.
  Result<> Fire(const log::Entry& e) override;

 private:
  WriteFn writer_;
  std::vector<log::Level> levels_;
  FormatFn formatter_;
};

// Plain line without colours, time as "2006-01-02 15:04:05.000".
std::string FormatLine(const log::Entry& e);

// The hook the process logger gets at start-up: levels panic to debug, FormatLine, the log-bus Writer
// (of `bus`, the process log bus by default).
std::shared_ptr<log::Hook> NewHook();
std::shared_ptr<log::Hook> NewHook(Bus& bus);

}  // namespace corvane::eventbus::logbus
