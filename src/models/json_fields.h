// Reading record fields from JSON objects (internal to corvane_models).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::models::detail {

// Each reads j[key] into out when present and not null; a value of the wrong type is an error
// naming the key. Times are RFC 3339 text.
Result<> ReadString(const OrderedJson& j, std::string_view key, std::string& out);
Result<> ReadOptString(const OrderedJson& j, std::string_view key, std::optional<std::string>& out);
Result<> ReadBool(const OrderedJson& j, std::string_view key, bool& out);
Result<> ReadTime(const OrderedJson& j, std::string_view key, Time& out);

// RFC 3339 text of a time as JSON writes it.
std::string JsonTime(const Time& t);

}  // namespace corvane::models::detail
