/*
 * Fills in a serial channel's missing time-outs in place, derives its timing from them, and prints
 * decoder lines to standard error with the local time.
 */
#include "driver/plc/serial_plc.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace corvane::driver::plc {

namespace {

constexpr int64_t kMinReadTimeout = 100;      // milliseconds
constexpr int64_t kDefaultFrameInterval = 10;  // milliseconds
constexpr int64_t kDefaultConnectTimeout = 5;  // seconds
constexpr std::chrono::seconds kDefaultLinkIdle{180};

}  // namespace

Timing SerialPLCDefaults(models::SerialPLCChannel& o) {
  // A read time-out of 40 becomes 100, while 250 stays; for the other settings only zero or a
  // negative value is replaced.
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval <= 0) o.FrameInterval = kDefaultFrameInterval;
  if (o.ConnectTimeout <= 0) o.ConnectTimeout = kDefaultConnectTimeout;
  const auto idle = o.LinkIdleTimeout <= 0 ? kDefaultLinkIdle : std::chrono::seconds(o.LinkIdleTimeout);
  return {.frameInterval = std::chrono::milliseconds(0), .linkIdleTimeout = idle, .offlineBeyondLimit = true};
}

void StandardLog(const std::string& line) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, line.c_str());
}

}  // namespace corvane::driver::plc
