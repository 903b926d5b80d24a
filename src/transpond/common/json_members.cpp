/*
 * Rewrites the top-level keys of a JSON object to a given list of names; values, nested objects
 * included, are copied as they are.
 */
#include "transpond/common/json_members.h"

#include <string>

namespace corvane::transpond::common {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

OrderedJson CanonicalMembers(const OrderedJson& j, std::initializer_list<std::string_view> names) {
  if (!j.is_object()) return j;
  OrderedJson out = OrderedJson::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    std::string_view name;
    for (auto n : names) {
      if (n == key) {
        name = n;
        break;
      }
    }
    if (name.empty()) {
      for (auto n : names) {
        if (EqualFold(n, key)) {
          name = n;
          break;
        }
      }
    }
    // Assignment lets the later member win: for the name "id", {"id":1,"ID":2} becomes {"id":2}.
    out[name.empty() ? key : std::string(name)] = it.value();
  }
  return out;
}

}  // namespace corvane::transpond::common
