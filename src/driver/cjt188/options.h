// The option record of CJ/T 188 channels (key "cj188"): the link layout, read through the
// serial-link columns on sheets "CJT188-2004" and "CJT188-2018".
#pragma once
#include <string_view>

#include "models/link_options.h"

namespace corvane::driver::cjt188 {

struct CJ188Channel : models::LinkChannel {
  static constexpr std::string_view kKey = "cj188";
  static constexpr int kOrder = 10;
  friend bool operator==(const CJ188Channel&, const CJ188Channel&) = default;
};

}  // namespace corvane::driver::cjt188
