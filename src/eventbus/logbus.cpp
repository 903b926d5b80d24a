#include "eventbus/logbus.h"

namespace corvane::eventbus::logbus {
namespace {

// Set while this thread publishes a log line; a line logged by a log-bus subscriber would otherwise
// publish again from inside its own delivery, without end.
thread_local bool t_publishing = false;

}  // namespace

Bus& LogBus() {
  static Bus* bus = new Bus();  // never destroyed: any task may log while the process exits
  return *bus;
}

Subscriber SubscribeSystemLog(Bus& bus, std::function<void(const std::string&)> cb) {
  if (!cb) return Subscriber();
  return bus.Subscribe(std::string(kTopicLog), [cb = std::move(cb)](const Event& e) {
    if (const auto* ev = As<SystemLogEvent>(e)) cb(ev->data);
  });
}

Result<size_t> Writer::Write(std::string_view bytes) const {
  if (t_publishing) return bytes.size();
  struct Guard {
    Guard() { t_publishing = true; }
    ~Guard() { t_publishing = false; }
  } guard;
  bus_->Publish(SystemLogEvent(std::string(bytes)));
  return bytes.size();
}

Result<> Hook::Fire(const log::Entry& e) {
  auto line = formatter_(e);
  if (!line) return Fail(line.error());
  if (!writer_) return {};
  auto n = writer_(*line);
  if (!n) return Fail(n.error());
  return {};
}

std::string FormatLine(const log::Entry& e) { return log::FormatPlain(e, "%Y-%m-%d %H:%M:%S.%L"); }

std::shared_ptr<log::Hook> NewHook(Bus& bus) {
  Writer w(bus);
  return std::make_shared<Hook>([w](std::string_view b) { return w.Write(b); }, log::LevelsUpTo(log::Level::Debug),
                                [](const log::Entry& e) -> Result<std::string> { return FormatLine(e); });
}

std::shared_ptr<log::Hook> NewHook() { return NewHook(LogBus()); }

}  // namespace corvane::eventbus::logbus
