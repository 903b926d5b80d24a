/*
 * Judges a driver ID in a single call: "meter-2.1" passes, while an empty ID, "a..b" and "a/b"
 * each give an error that quotes the ID.
 */
#include "driver/plugin/options.h"

namespace corvane::driver::plugin {

Result<> CheckExtensionID(std::string_view id) {
  bool ok = !id.empty() && id.find("..") == std::string_view::npos;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) return Failf("invalid extension id {:?}: letters, digits, '_', '.' and '-' only, without \"..\"", id);
  return {};
}

}  // namespace corvane::driver::plugin
