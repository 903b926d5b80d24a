// The option record of FATEK channels (key "fatek"): the serial PLC layout; sheet "FATEK".
#pragma once
#include <string_view>

#include "models/link_options.h"

namespace corvane::driver::fatek {

struct FatekChannel : models::SerialPLCChannel {
  static constexpr std::string_view kKey = "fatek";
  static constexpr int kOrder = 21;
  friend bool operator==(const FatekChannel&, const FatekChannel&) = default;
};

}  // namespace corvane::driver::fatek
