// The option record of DL/T 645 channels (key "dl645"), shared by the 2007 and 1997 editions: the
// link layout, read through the serial-link columns on sheets "DLT645-2007" and "DLT645-1997".
#pragma once
#include <string_view>

#include "models/link_options.h"

namespace corvane::driver::dlt645_07 {

struct DL645Channel : models::LinkChannel {
  static constexpr std::string_view kKey = "dl645";
  static constexpr int kOrder = 9;
  friend bool operator==(const DL645Channel&, const DL645Channel&) = default;
};

}  // namespace corvane::driver::dlt645_07
