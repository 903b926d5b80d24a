// The option record "external": no sheet, no protocol key and no collector use it.
#pragma once
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::external {

struct ExternalChannel {
  std::string Address;

  static constexpr std::string_view kKey = "external";
  static constexpr int kOrder = 15;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    v(models::Key("address"), r.Address);
  }

  friend bool operator==(const ExternalChannel&, const ExternalChannel&) = default;
};

}  // namespace corvane::driver::external
