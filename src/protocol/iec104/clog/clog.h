// A switchable log channel: lines go to a provider only while the switch is on, and are
// formatted only then.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::protocol::iec104::clog {

// A log sink; each operation gets one formatted line.
class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual void Critical(std::string_view msg) = 0;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  virtual void Warn(std::string_view msg) = 0;
  // False when Debug lines would be dropped anyway: they are then not formatted.
  virtual bool DebugOn() const { return true; }
};

// Writes to standard output: prefix, local "2006/01/02 15:04:05 ", level tag ("[C]: ", "[E]: ",
// "[W]: ", "[D]: "), message.
std::shared_ptr<LogProvider> NewLogger(std::string prefix);

class Clog {
 public:
  Clog() : provider_(NewLogger("")) {}
  explicit Clog(std::shared_ptr<LogProvider> p) : provider_(std::move(p)) {}

  void LogMode(bool on) { has_.store(on ? 1u : 0u, std::memory_order_relaxed); }
  bool LogOn() const { return has_.load(std::memory_order_relaxed) == 1; }
  // On, and Debug lines are kept by the provider (guards costly arguments).
  bool DebugLogOn() const { return LogOn() && Provider()->DebugOn(); }
  // An absent provider is ignored.
  void SetLogProvider(std::shared_ptr<LogProvider> p) {
    if (!p) return;
    std::lock_guard lk(mu_);
    provider_ = std::move(p);
  }

  template <typename... A> void Critical(fmt::format_string<A...> f, A&&... a) const {
    if (LogOn()) Provider()->Critical(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A> void Debug(fmt::format_string<A...> f, A&&... a) const {
    if (!LogOn()) return;
    auto p = Provider();
    if (p->DebugOn()) p->Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A> void Error(fmt::format_string<A...> f, A&&... a) const {
    if (LogOn()) Provider()->Error(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A> void Warn(fmt::format_string<A...> f, A&&... a) const {
    if (LogOn()) Provider()->Warn(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::shared_ptr<LogProvider> Provider() const {
    std::lock_guard lk(mu_);
    return provider_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<LogProvider> provider_;
  std::atomic<uint32_t> has_{0};
};

}  // namespace corvane::protocol::iec104::clog
