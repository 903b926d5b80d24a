// Reading the compressed real-time messages of the v3 family: gzip streams and the snappy framing
// format. Both are bounded: a payload that inflates beyond `limit` bytes is an error.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::driver::mqtt {

inline constexpr size_t kMaxInflated = 16u << 20;

Result<std::string> Gunzip(std::string_view data, size_t limit = kMaxInflated);
// Checks the stream identifier and each chunk's masked CRC-32C.
Result<std::string> SnappyUnframe(std::string_view data, size_t limit = kMaxInflated);

}  // namespace corvane::driver::mqtt
