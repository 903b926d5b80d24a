// The option record of MEWTOCOL channels (key "mewtocol"): the serial PLC layout; sheet "MEWTOCOL".
#pragma once
#include <string_view>

#include "models/link_options.h"

namespace corvane::driver::mewtocol {

struct MewtocolChannel : models::SerialPLCChannel {
  static constexpr std::string_view kKey = "mewtocol";
  static constexpr int kOrder = 6;
  friend bool operator==(const MewtocolChannel&, const MewtocolChannel&) = default;
};

}  // namespace corvane::driver::mewtocol
