// The protocol descriptor table. Each driver folder holds one descriptor (its protocol keys, option
// record kinds, workbook sheets, start rules, defaults step, address parser and collector
// factory) and registers it with one explicit call from start-up:
//
//   void Register() {
//     driver::RegisterProtocol({
//         .package = "s7",
//         .keys = {{.key = kProtocol, .record = S7Channel::kKey, .start = StartRule::NeedsRecord(),
//                   .checks_record = true, .factory = NewCollector}},
//         .records = {&models::RecordKindOf<S7Channel>()},
//         .sheets = {models::MakeSheet<S7Channel, S7Channel::Sheet>("S7", 21, kProtocol)},
//     });
//   }
//
// The channel supervisor's start rules, the collectors' defaults step and the factories are read
// from this table; the record kinds and sheets go on into the tables of models/option_kinds.h,
// which ChannelOptions and the channel workbook read. Shared code never names a protocol.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/collector.h"
#include "log/log.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "models/option_kinds.h"
#include "util/error.h"

namespace corvane::driver {

// Logged at error level by PrepareChannelOptions when the row lacks its protocol's record.
inline constexpr std::string_view kNoChannelOptions = "未设置通道通讯参数！";

// Builds a collector bound to the row (GetDataChannel returns that very row), with its defaults
// filled into the row's options record (PrepareChannelOptions) and an empty device map.
using CollectorFactory = std::function<std::shared_ptr<Collector>(std::shared_ptr<models::DataChannel> row)>;

// What the supervisor requires of a row of a protocol key before it builds the collector.
struct StartRule {
  enum class Kind : uint8_t {
    Unsupported,  // the key is not started: "protocols not supported: %s"
    Always,       // built whatever the options hold
    NeedsRecord,  // not built unless the options hold the key's record
  };
  enum class Missing : uint8_t { Silent, WarnName, Error };

  Kind kind = Kind::Unsupported;
  Missing missing = Missing::Silent;
  std::string_view message{};  // logged when the record is missing; WarnName: "{}" takes the channel name

  static constexpr StartRule Always() { return {Kind::Always, Missing::Silent, {}}; }
  static constexpr StartRule NeedsRecord() { return {Kind::NeedsRecord, Missing::Silent, {}}; }
  static constexpr StartRule NeedsRecordWarn(std::string_view m) { return {Kind::NeedsRecord, Missing::WarnName, m}; }
  static constexpr StartRule NeedsRecordError(std::string_view m) { return {Kind::NeedsRecord, Missing::Error, m}; }
};

// One protocol key of a descriptor.
struct ProtocolKey {
  std::string_view key{};     // e.g. "Siemens TCP", compared exactly
  std::string_view record{};  // JSON key of the options record its collector reads; empty: none
  StartRule start{};
  // The collector is built on the base and needs its record: PrepareChannelOptions fills the
  // record's defaults and refuses a row without it.
  bool checks_record = false;
  CollectorFactory factory{};  // empty: no collector in this build
};

struct ProtocolDescriptor {
  std::string_view package{};  // the driver folder, e.g. "s7"
  std::vector<ProtocolKey> keys{};
  std::vector<const models::RecordKind*> records{};
  std::vector<models::ChannelSheet> sheets{};
  // Runs after the record's defaults are filled: what else the collector's row needs (a display
  // address, a warning).
  void (*prepare)(models::DataChannel& row, const log::Log& logger) = nullptr;
  // Checks a point's device and point address as the channel's collector will read them.
  Result<> (*parse_address)(const models::DataChannel& channel, const models::DevicePoint& point) = nullptr;
};

// Fills the protocol table from a descriptor and registers its record kinds and sheets.
// Registering the same package again replaces its keys; a key already held by another package is
// refused with an error log.
void RegisterProtocol(ProtocolDescriptor descriptor);

// One protocol key as the table holds it.
struct ProtocolEntry {
  std::string key;
  std::string package;
  std::string record;
  StartRule start;
  bool checks_record = false;
  CollectorFactory factory;
  void (*prepare)(models::DataChannel& row, const log::Log& logger) = nullptr;
  Result<> (*parse_address)(const models::DataChannel& channel, const models::DevicePoint& point) = nullptr;
};

// The entry of a protocol key (compared exactly), or nullptr.
std::shared_ptr<const ProtocolEntry> FindProtocol(std::string_view key);
// Every registered key, sorted.
std::vector<std::string> ProtocolKeys();

// Sets the factory of a protocol key (an entry of its own, which the supervisor does not start,
// when no descriptor names the key), replacing an earlier one; an empty factory removes it.
void RegisterCollector(std::string_view protocol, CollectorFactory factory);
// The factory of a protocol key, or an empty function.
CollectorFactory FindCollectorFactory(std::string_view protocol);
// A collector for the row by its protocol key; nullptr for a null row or a key without factory.
std::shared_ptr<Collector> NewCollector(std::shared_ptr<models::DataChannel> row);
// The keys that have a factory, sorted.
std::vector<std::string> RegisteredProtocols();

// Prepares the row for the collector of its protocol key, for the keys whose collector checks its
// record: fills the record's defaults and runs the descriptor's prepare step. Returns false, after
// logging "未设置通道通讯参数！" at error level on `logger`, when the row has no such record. Other
// keys: true, nothing changed.
bool PrepareChannelOptions(models::DataChannel& row, const log::Log& logger);

// Checks a point's address by the parser of the channel's protocol; keys without a parser accept
// every address.
Result<> ParsePointAddress(const models::DataChannel& channel, const models::DevicePoint& point);

}  // namespace corvane::driver
