/*
 * Keeps one process-wide, mutex-guarded map from protocol key to an immutable entry, filled by
 * registration and read when channels start. Registration builds a fresh entry and swaps the
 * pointer under the lock. The row helpers go through FindProtocol, which copies the pointer out,
 * so factories, prepare steps and parsers run without the lock and may use the table themselves.
 */
#include "driver/protocol.h"

#include <map>
#include <mutex>

namespace corvane::driver {

namespace {

struct Table {
  std::mutex mu;
  // Entries are replaced whole, never changed, so a reader's copy stays valid.
  std::map<std::string, std::shared_ptr<const ProtocolEntry>, std::less<>> keys;
};

Table& T() {
  static Table* t = new Table;  // read by channel starts until the process ends
  return *t;
}

const log::Log& Logger() {
  static const log::Log l = log::Module("driver");
  return l;
}

}  // namespace

void RegisterProtocol(ProtocolDescriptor d) {
  // Kinds and sheets are registered before the table is locked, even if every key below is then
  // refused.
  for (const models::RecordKind* k : d.records) models::RegisterRecordKind(*k);
  for (auto& s : d.sheets) models::RegisterChannelSheet(std::move(s));
  auto& t = T();
  std::lock_guard lk(t.mu);
  for (const ProtocolKey& k : d.keys) {
    auto it = t.keys.find(k.key);
    // An entry with an empty package came from RegisterCollector and is overwritten, factory
    // included. When "a" holds a key, a descriptor of "b" loses that key but still gets its
    // others.
    if (it != t.keys.end() && it->second->package != d.package && !it->second->package.empty()) {
      Logger().Error("protocol key {:?} of {:?} refused: {:?} holds it", k.key, d.package, it->second->package);
      continue;
    }
    auto e = std::make_shared<ProtocolEntry>();
    e->key = std::string(k.key);
    e->package = std::string(d.package);
    e->record = std::string(k.record);
    e->start = k.start;
    e->checks_record = k.checks_record;
    e->factory = k.factory;
    e->prepare = d.prepare;
    e->parse_address = d.parse_address;
    t.keys.insert_or_assign(e->key, std::move(e));
  }
}

std::shared_ptr<const ProtocolEntry> FindProtocol(std::string_view key) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.keys.find(key);
  return it == t.keys.end() ? nullptr : it->second;
}

std::vector<std::string> ProtocolKeys() {
  auto& t = T();
  std::lock_guard lk(t.mu);
  std::vector<std::string> out;
  out.reserve(t.keys.size());
  for (const auto& [k, e] : t.keys) out.push_back(k);
  return out;
}

void RegisterCollector(std::string_view protocol, CollectorFactory factory) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.keys.find(protocol);
  if (it == t.keys.end()) {
    if (!factory) return;
    // A key that no descriptor names keeps the start rule Unsupported: the supervisor does not
    // start it, as before it had a descriptor.
    auto e = std::make_shared<ProtocolEntry>();
    e->key = std::string(protocol);
    e->factory = std::move(factory);
    t.keys.emplace(e->key, std::move(e));
    return;
  }
  // Clearing the factory of a descriptor's entry goes on to the copy below, which keeps its start
  // rule, prepare step and parser.
  if (!factory && it->second->package.empty()) {
    t.keys.erase(it);  // an entry that only carried a factory
    return;
  }
  // Copy, change, swap: a caller still holding the old entry keeps its old factory.
  auto e = std::make_shared<ProtocolEntry>(*it->second);
  e->factory = std::move(factory);
  it->second = std::move(e);
}

CollectorFactory FindCollectorFactory(std::string_view protocol) {
  auto e = FindProtocol(protocol);
  return e ? e->factory : CollectorFactory{};
}

std::shared_ptr<Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  if (!row) return nullptr;
  auto f = FindCollectorFactory(row->Protocol);
  return f ? f(std::move(row)) : nullptr;
}

std::vector<std::string> RegisteredProtocols() {
  auto& t = T();
  std::lock_guard lk(t.mu);
  std::vector<std::string> out;
  for (const auto& [k, e] : t.keys) {
    // A descriptor may name a key without a factory, so this list can be shorter than
    // ProtocolKeys.
    if (e->factory) out.push_back(k);
  }
  return out;
}

bool PrepareChannelOptions(models::DataChannel& row, const log::Log& logger) {
  auto e = FindProtocol(row.Protocol);
  if (!e || !e->checks_record) return true;
  // Null options and a false FillDefaults both count as a missing record, and the prepare step is
  // then not run.
  const bool present = row.Options && row.Options->FillDefaults(e->record);
  if (!present) {
    logger.Error("{}", kNoChannelOptions);
    return false;
  }
  if (e->prepare) e->prepare(row, logger);
  return true;
}

Result<> ParsePointAddress(const models::DataChannel& channel, const models::DevicePoint& point) {
  auto e = FindProtocol(channel.Protocol);
  if (!e || !e->parse_address) return {};
  return e->parse_address(channel, point);
}

}  // namespace corvane::driver
