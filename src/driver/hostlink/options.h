// The option record of Host Link channels (key "hostLink"): the serial PLC layout; sheet "HostLink".
#pragma once
#include <string_view>

#include "models/link_options.h"

namespace corvane::driver::hostlink {

struct HostLinkChannel : models::SerialPLCChannel {
  static constexpr std::string_view kKey = "hostLink";
  static constexpr int kOrder = 5;
  friend bool operator==(const HostLinkChannel&, const HostLinkChannel&) = default;
};

}  // namespace corvane::driver::hostlink
