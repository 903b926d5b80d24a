// Channel loggers: every running channel logs through a logger of its own whose lines carry the
// channel's protocol and name. The channel's hook, kept in a process-wide registry by channel ID,
// receives each line at debug level or above:
// - while the channel is inspected, "15:04:05.000 message" is published as a GatewayMessageEvent
//   on "iot.edge.channel.cmd.<channel ID>";
// - every line goes to the message-log sink, when one is installed (the gateway installs none);
// - lines at info level or more severe are written to standard error with level, time and the
//   fields "protocol" and "name".
// A hook lives from its first use to the end of the process, so the inspection flag survives
// restarts of its channel and may be set before the channel starts.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iot/iot.h"
#include "log/log.h"
#include "util/error.h"

namespace corvane::driver {

class LoggerHook final : public log::Hook {
 public:
  explicit LoggerHook(std::string channel_id);

  const std::string& ChannelID() const { return channel_id_; }
  // Panic, fatal, error, warn, info and debug.
  std::vector<log::Level> Levels() const override;
  // Never fails: formatting and write errors are ignored.
  Result<> Fire(const log::Entry& e) override;
  // Lines at info or above always go to the console; debug lines only reach something while the
  // channel is inspected or a message-log sink is installed.
  bool Wants(log::Level l) const override;

  bool Inspect() const { return inspect_.load(std::memory_order_acquire); }
  void SetInspect(bool on) { inspect_.store(on, std::memory_order_release); }

  // The console line of an entry: the process console layout with the time to the millisecond
  // ("[2006-01-02 15:04:05.000]"), colours on.
  static std::string FormatLine(const log::Entry& e);
  // The inspection text: local time "15:04:05.000", one blank, the message.
  static std::string InspectText(const log::Entry& e);

 private:
  const std::string channel_id_;
  std::atomic<bool> inspect_{false};
};

// The hook registered for a channel ID, made (inspection off) on first use.
std::shared_ptr<LoggerHook> LoadOrStoreHook(std::string_view channel_id);
// Switches publication of a channel's lines on or off; one flag per channel, the last call wins.
void Inspect(std::string_view channel_id, bool on);

// A channel's own logger: level debug, own console output discarded (never formatted), the channel's hook as its
// only hook. `entry` carries the fields "protocol" and "name" and logs through `logger`, which
// it points to: keep the ChannelLogger alive while the entry is used.
struct ChannelLogger {
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<LoggerHook> hook;
  log::Log entry;
};
std::shared_ptr<ChannelLogger> NewChannelLogger(std::string_view channel_id, std::string_view protocol,
                                                std::string_view name);

// The optional receiver of every channel line; an empty function removes it.
using MessageLogSink = std::function<void(const iot::CmdMsg&)>;
void SetMessageLogSink(MessageLogSink sink);
// Where the console lines of the hooks go (standard error when empty); for tests.
using ConsoleWriter = std::function<void(std::string_view)>;
void SetChannelConsole(ConsoleWriter writer);

}  // namespace corvane::driver
