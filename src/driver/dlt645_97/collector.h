// The DL/T 645-1997 collector ("DLT645-1997"): the meter collector of driver/dlt645_07 over the
// 1997 library (2-byte identifiers, the low 16 bits of the point's address) with the 1997 table.
#pragma once
#include <memory>

#include "driver/dlt645_07/collector.h"

namespace corvane::driver::dlt645_97 {

// The 1997 table (22 items).
const dlt645_07::ItemTable& Items();
const dlt645_07::Edition& Edition1997();

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::dlt645_97
