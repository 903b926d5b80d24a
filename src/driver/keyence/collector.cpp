/*
 * Hands the shared MC collector the Keyence bit-device test and address parser through a Dialect,
 * with no collector class here.
 */
#include "driver/keyence/collector.h"

#include "driver/keyence/address.h"

namespace corvane::driver::keyence {

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<melsec::Collector>(
      std::move(row), melsec::Dialect{.keyence = true, .isBit = IsBitDevice, .parse = parsePointAddress});
}

}  // namespace corvane::driver::keyence
