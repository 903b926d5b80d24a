// Collector factories by protocol key. Each protocol package registers its factory at start-up
// (an explicit call from the start-up wiring, so static libraries keep it); the channel
// supervisor makes a channel's collector through the factory of the row's protocol key.
//
//   driver::RegisterCollector(driver::kProtocolModbusTCP, [](std::shared_ptr<models::DataChannel> row) {
//     return std::make_shared<modbus::Collector>(std::move(row));
//   });
//
// A factory returns a new collector, never none, bound to that very row (GetDataChannel returns
// it), with its defaults filled into the row's options record (PrepareChannelOptions) and an
// empty device map.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/collector.h"
#include "models/data_channel.h"

namespace corvane::driver {

using CollectorFactory = std::function<std::shared_ptr<Collector>(std::shared_ptr<models::DataChannel> row)>;

// Registers the factory of a protocol key (compared exactly), replacing an earlier one; an empty
// factory removes the key.
void RegisterCollector(std::string_view protocol, CollectorFactory factory);
// The factory of a protocol key, or an empty function.
CollectorFactory FindCollectorFactory(std::string_view protocol);
// A collector for the row by its protocol key; nullptr for a null row or a key without factory.
std::shared_ptr<Collector> NewCollector(std::shared_ptr<models::DataChannel> row);
// The registered keys, sorted.
std::vector<std::string> RegisteredProtocols();

}  // namespace corvane::driver
