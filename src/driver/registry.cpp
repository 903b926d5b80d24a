/*
 * Maps protocol keys to collector factories in one mutex-guarded table that lives as long as the
 * process. Lookups return a copy of the function, so replacing or removing a factory does not
 * disturb a call in progress.
 */
#include "driver/registry.h"

#include <map>
#include <mutex>

namespace corvane::driver {

namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take the string_view without building a string.
  std::map<std::string, CollectorFactory, std::less<>> factories;
};

Registry& R() {
  static Registry* r = new Registry;  // read by channel starts until the process ends
  return *r;
}

}  // namespace

void RegisterCollector(std::string_view protocol, CollectorFactory factory) {
  std::lock_guard lk(R().mu);
  if (!factory) {
    if (auto it = R().factories.find(protocol); it != R().factories.end()) R().factories.erase(it);
    return;
  }
  R().factories.insert_or_assign(std::string(protocol), std::move(factory));
}

CollectorFactory FindCollectorFactory(std::string_view protocol) {
  std::lock_guard lk(R().mu);
  auto it = R().factories.find(protocol);
  return it == R().factories.end() ? CollectorFactory{} : it->second;
}

std::shared_ptr<Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  if (!row) return nullptr;
  // The factory is called after the lock is released, so it may use the registry itself.
  auto f = FindCollectorFactory(row->Protocol);
  return f ? f(std::move(row)) : nullptr;
}

std::vector<std::string> RegisteredProtocols() {
  std::lock_guard lk(R().mu);
  std::vector<std::string> keys;
  keys.reserve(R().factories.size());
  for (const auto& [k, f] : R().factories) keys.push_back(k);
  return keys;
}

}  // namespace corvane::driver
