/*
 * Converts log messages to and from JSON and keeps the process-wide factory and the map of sink
 * makers. Both sit in the one object behind Reg(), under a single mutex that is held just for the
 * lookup or the change. Readers get a copy of the shared pointer or maker, so they can use it
 * after the lock is gone, even if another thread replaces the entry meanwhile.
 */
#include "log/factory.h"

#include <map>
#include <mutex>

namespace corvane::log {

OrderedJson ToJson(const log::Message& m) {
  OrderedJson j = OrderedJson::object();
  j["host"] = m.Host;
  j["module"] = m.Module;
  j["timestamp"] = m.Timestamp;
  j["message"] = m.Msg;
  j["error"] = m.Error;
  j["tags"] = corvane::ToJson(Value(m.Tags));
  j["level"] = m.Level;
  return j;
}

Result<log::Message> MessageFromJson(const Json& j) {
  if (!j.is_object()) return Fail("log message: not a JSON object");
  log::Message m;
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j.find(key);
    // An explicit null counts as a missing key, while a number such as 5 is refused rather than
    // turned into text.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("log message: \"{}\" is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"host", &m.Host}, {"module", &m.Module}, {"timestamp", &m.Timestamp},
                            {"message", &m.Msg}, {"error", &m.Error}, {"level", &m.Level}}) {
    if (auto r = text(key, *field); !r) return std::unexpected(r.error());
  }
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("log message: \"tags\" is not an object");
    Value tags = FromJson(*it);
    m.Tags = tags.AsMap();
  }
  return m;
}

namespace {

struct SinkFactories {
  std::mutex mu;
  std::shared_ptr<LoggerFactory> current = std::make_shared<NoopLoggerFactory>();
  std::map<std::string, SinkMaker, std::less<>> sinks;
};

SinkFactories& Reg() {
  // Built at the first call, so code that registers a sink during static initialisation finds a
  // ready map.
  static SinkFactories r;
  return r;
}

}  // namespace

std::shared_ptr<LoggerFactory> CurrentLoggerFactory() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  return r.current;
}

Result<> SetLoggerFactory(std::shared_ptr<LoggerFactory> factory, Logger& logger) {
  if (!factory) return Fail("log factory is nil");
  {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    r.current = factory;
  }
  // Runs after the lock is released: a CreateHook that calls CurrentLoggerFactory would otherwise
  // block on the same non-recursive mutex.
  auto hook = factory->CreateHook();
  if (!hook) return std::unexpected(hook.error());
  logger.AddHook(std::move(*hook));
  return {};
}

void RegisterSinkFactory(std::string name, SinkMaker maker) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  r.sinks[std::move(name)] = std::move(maker);
}

std::optional<SinkMaker> FindSinkFactory(std::string_view name) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.sinks.find(name);
  if (it == r.sinks.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::log
