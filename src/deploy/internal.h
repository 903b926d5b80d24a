// Helpers of the deploy loader (internal to corvane_deploy; exposed for its tests).
#pragma once
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::deploy::detail {

// Calls fn with the text of each top-level JSON value in data, skipping the white space between
// them. Only the value's extent is found here; fn parses it (and reports malformed text).
Result<> ForEachJsonValue(std::string_view data, const std::function<Result<>(std::string_view)>& fn);

// The whole stream, refused past max bytes.
Result<std::string> ReadAll(std::istream& in, size_t max);

// Inflates a gzip body (one or more members), refused past max bytes of output. Errors begin
// with "gzip: ".
Result<std::string> Gunzip(std::string_view data, size_t max);

}  // namespace corvane::deploy::detail
