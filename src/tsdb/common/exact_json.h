// JSON decoding that keeps every number as the exact decimal text the server sent.
#pragma once
#include <string_view>

#include "util/error.h"
#include "util/value.h"

namespace corvane::tsdb::common {

// Objects become maps, arrays lists, numbers Value::NumberText of their text.
Result<Value> ParseExactJson(std::string_view text);

}  // namespace corvane::tsdb::common
