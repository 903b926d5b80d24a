/*
 * Builds the gateway's status map from four sources: the configuration, build constants, host
 * probes and the point store. GetInfo is the entry point and calls the others. The probes that can
 * fail, disk usage and point count, fall back to zero, so a caller still gets a full map.
 */
#include "service/info.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "perf/perf.h"
#include "service/device_points_store.h"

namespace corvane::service {
namespace {

// The clock is read once, on the first call, and later calls return that value. kStarted forces
// this call during static initialisation; without it the start time would be that of the first
// GetInfo.
const Time& StartTime() {
  static const Time t = Time::Now();
  return t;
}
// Taken when the program starts, as the package's initialisation does.
[[maybe_unused]] const Time& kStarted = StartTime();

// Chosen at compile time, so it names the build target; a target that is neither Windows nor Apple
// reports linux.
constexpr std::string_view Os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// A failed count also gives 0, so 0 does not prove the table is empty.
int64_t PointsCount() {
  auto n = DevicePointsService{}.Count();
  return n ? *n : 0;
}

}  // namespace

Result<DiskUsage> DiskUsageOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Failf("statvfs {}: {}", path, std::strerror(errno));
  DiskUsage u;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
  uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
  uint64_t free_user = static_cast<uint64_t>(st.f_bavail) * frsize;
  uint64_t free_all = static_cast<uint64_t>(st.f_bfree) * frsize;
  // f_bfree includes the blocks reserved for root, so they count neither as used nor, through
  // f_bavail, as usable. With 100 blocks, 30 free and 25 of them open to users, used is 70 and the
  // share 70 / 95, about 73.7 percent.
  uint64_t used = u.total - free_all;
  // Share of the space usable by ordinary users, as df reports it.
  uint64_t denom = used + free_user;
  u.used_percent = denom ? 100.0 * static_cast<double>(used) / static_cast<double>(denom) : 0;
  return u;
}

ValueMap GetInfo() {
  auto cfg = config::Get();
  Value notify;
  if (!cfg->Notify.Channels.empty()) {
    ValueList parts;
    std::string_view s = cfg->Notify.Channels;
    // Empty pieces are kept: "a,,b" gives "a", "" and "b". The last piece has no comma, so substr
    // takes the rest and the loop ends.
    for (;;) {
      auto comma = s.find(',');
      parts.emplace_back(std::string(s.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    notify = Value(std::move(parts));
  }
  DiskUsage disk;
  if (auto d = DiskUsageOf("/")) disk = *d;
  else log::Std().Write(log::Level::Error, {{"error", d.error().What()}}, "获取磁盘使用率失败");

  ValueMap m;
  m["webShell"] = cfg->WebShell;
  m["os"] = std::string(Os());
  m["arch"] = std::string(Arch());
  m["version"] = std::string(kSoftwareVersion);
  m["releaseTime"] = std::string(kReleaseTime);
  m["startTime"] = StartTime();
  m["currentTime"] = Time::Now();
  m["projectID"] = cfg->ProjectID;
  m["gatewayID"] = cfg->GatewayID;
  m["sn"] = cfg->SN;
  m["type"] = cfg->Type;
  m["name"] = cfg->Name;
  m["softVersion"] = std::string(kSoftwareVersion);
  m["firmVersion"] = cfg->FirmVersion;
  m["cpuCounts"] = static_cast<int64_t>(perf::Host().PhysicalCores());
  m["memTotal"] = static_cast<uint64_t>(perf::Host().TotalMemory());
  m["diskTotal"] = disk.total;
  m["diskUsage"] = disk.used_percent;
  m["pointsCount"] = PointsCount();
  m["notifyChannels"] = std::move(notify);
  m["mapKey"] = cfg->MapKey;
  return m;
}

}  // namespace corvane::service
