/*
 * Builds channel loggers that print nothing themselves and leave delivery to the channel's hook.
 * NewChannelLogger takes the hook from a process-wide table, and Fire then passes an entry on to
 * the event bus, the message-log sink and the console, as the inspection flag, the installed
 * receivers and the level allow. The table and the receivers each have their own mutex. The
 * inspection flag and has_sink are atomic, so Wants can turn down a debug line without a lock.
 */
#include "driver/channel_logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "eventbus/eventbus.h"

namespace corvane::driver {

namespace {

// With std::equal_to<>, the transparent hash lets find take a string_view without building a
// std::string for each lookup.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct HookTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<LoggerHook>, Hash, std::equal_to<>> hooks;
};

HookTable& Hooks() {
  static HookTable* r = new HookTable;  // lives to the end of the process
  return *r;
}

struct Outputs {
  std::mutex mu;
  std::shared_ptr<const MessageLogSink> sink;
  std::shared_ptr<const ConsoleWriter> console;
  std::atomic<bool> has_sink{false};  // read without the lock on every debug line
};

Outputs& Out() {
  // Allocated and never freed, so a line logged while static objects are being destroyed still
  // finds a live mutex.
  static Outputs* o = new Outputs;
  return *o;
}

// write may take only part of the text: if 60 of 100 bytes go out, the loop sends the remaining
// 40. A call interrupted by a signal is repeated.
void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LoggerHook::LoggerHook(std::string channel_id) : channel_id_(std::move(channel_id)) {}

std::vector<log::Level> LoggerHook::Levels() const { return log::LevelsUpTo(log::Level::Debug); }

// Lower numbers are more severe, so info and everything above it pass at once.
bool LoggerHook::Wants(log::Level l) const {
  if (static_cast<uint8_t>(l) <= static_cast<uint8_t>(log::Level::Info)) return true;
  return (Inspect() && !channel_id_.empty()) || Out().has_sink.load(std::memory_order_acquire);
}

std::string LoggerHook::InspectText(const log::Entry& e) {
  std::string out = e.time.InLocal().Format("%H:%M:%S.%L");
  out += ' ';
  out += e.message;
  return out;
}

std::string LoggerHook::FormatLine(const log::Entry& e) {
  std::string line = log::FormatConsole(e, true);
  // The console layout stamps to the second; the channel lines carry the milliseconds too.
  // Appended, not "[" + text: g++ 12 warns falsely (-Wrestrict) on a literal prefix.
  std::string stamp(1, '[');
  // The stamp is rebuilt from the entry and searched for, so ".123" lands right behind the seconds
  // of "[2024-05-06 07:08:09". A line without that text stays as it is.
  stamp += e.time.Format("%Y-%m-%d %H:%M:%S");
  if (auto at = line.find(stamp); at != std::string::npos) line.insert(at + stamp.size(), e.time.Format(".%L"));
  return line;
}

Result<> LoggerHook::Fire(const log::Entry& e) {
  try {
    if (Inspect() && !channel_id_.empty()) {
      eventbus::Publish(eventbus::GatewayMessageEvent(channel_id_, InspectText(e)));
    }
    std::shared_ptr<const MessageLogSink> sink;
    std::shared_ptr<const ConsoleWriter> console;
    {
      // The pointers are copied under the lock and called after its release. A receiver may
      // therefore install another one without deadlock, and a replaced receiver lives until this
      // call is done with it.
      std::lock_guard lk(Out().mu);
      sink = Out().sink;
      console = Out().console;
    }
    if (sink && *sink) {
      std::string_view level = log::LevelText(e.level);
      iot::CmdMsg m{channel_id_, e.message, std::string(level.empty() ? "unknown" : level), e.time};
      (*sink)(m);
    }
    if (static_cast<uint8_t>(e.level) <= static_cast<uint8_t>(log::Level::Info)) {
      std::string line = FormatLine(e);
      if (console && *console) {
        (*console)(line);
      } else {
        WriteStderr(line);
      }
    }
  } catch (const std::exception&) {
    // A line that cannot be formatted or delivered never fails the logging call.
  }
  return {};
}

std::shared_ptr<LoggerHook> LoadOrStoreHook(std::string_view channel_id) {
  auto& r = Hooks();
  // Lookup and insertion share one lock, so two tasks asking first for the same ID get the same
  // hook.
  std::lock_guard lk(r.mu);
  if (auto it = r.hooks.find(channel_id); it != r.hooks.end()) return it->second;
  auto h = std::make_shared<LoggerHook>(std::string(channel_id));
  r.hooks.emplace(std::string(channel_id), h);
  return h;
}

void Inspect(std::string_view channel_id, bool on) { LoadOrStoreHook(channel_id)->SetInspect(on); }

std::shared_ptr<ChannelLogger> NewChannelLogger(std::string_view channel_id, std::string_view protocol,
                                                std::string_view name) {
  auto c = std::make_shared<ChannelLogger>();
  c->hook = LoadOrStoreHook(channel_id);
  c->logger = std::make_shared<log::Logger>();
  c->logger->SetLevel(log::Level::Debug);
  c->logger->DiscardOutput();
  c->logger->AddHook(c->hook);
  c->entry = log::Log(*c->logger, log::Fields{{"protocol", Value(std::string(protocol))},
                                              {"name", Value(std::string(name))}});
  return c;
}

void SetMessageLogSink(MessageLogSink sink) {
  auto p = sink ? std::make_shared<const MessageLogSink>(std::move(sink)) : nullptr;
  std::lock_guard lk(Out().mu);
  // Flag and pointer change under one lock, so racing callers cannot leave them disagreeing. Fire
  // still tests the pointer, as Wants reads the flag without the lock.
  Out().has_sink.store(p != nullptr, std::memory_order_release);
  Out().sink = std::move(p);
}

void SetChannelConsole(ConsoleWriter writer) {
  auto p = writer ? std::make_shared<const ConsoleWriter>(std::move(writer)) : nullptr;
  std::lock_guard lk(Out().mu);
  Out().console = std::move(p);
}

}  // namespace corvane::driver
