// The Keyence collector of "KEYENCE" channels: the MC collector (driver/melsec) with the
// controller's device names, the Keyence bit-device set and 3E frames over TCP always.
#pragma once
#include <memory>

#include "driver/collector.h"
#include "driver/melsec/collector.h"
#include "models/data_channel.h"

namespace corvane::driver::keyence {

// The factory of "KEYENCE" (its descriptor names it).
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::keyence
