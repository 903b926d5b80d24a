// Member look-up of received JSON: names match regardless of letter case.
#pragma once
#include <algorithm>
#include <cctype>
#include <string_view>

#include "util/json.h"

namespace corvane::driver::mqtt {

inline const OrderedJson* Member(const OrderedJson& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace corvane::driver::mqtt
