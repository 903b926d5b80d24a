// Gateway information: identity, software version, times, host resources and point count.
#pragma once
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/value.h"

namespace corvane::service {

inline constexpr std::string_view kSoftwareVersion = "5.3.6";
inline constexpr std::string_view kReleaseTime = "2025-03-18 09:01";

// Usage of the file system holding a path.
struct DiskUsage {
  uint64_t total = 0;
  double used_percent = 0;
};
Result<DiskUsage> DiskUsageOf(const std::string& path);

// The 21 entries; never fails (a disk query failure is logged and reported as 0).
ValueMap GetInfo();

}  // namespace corvane::service
