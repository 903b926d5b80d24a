// Start-up of logging. Hook order for an entry is: hourly files (InstallHourlyFiles, when LogFile is
// on), the log bus, the sink; so start-up adds them in that order and runs InitLog last.
#pragma once
#include <string_view>

#include "log/log.h"
#include "util/error.h"

namespace corvane::log {

// Prints "init log" on standard output; sets the logger's level from log_level when it names a
// level (otherwise the level is kept); chooses the sink by log_hook compared exactly ("es",
// "file", "influxdb"; anything else: none) from the sink registry and makes it current with
// SetLoggerFactory. A sink that cannot be set up is returned as an error.
Result<> SetupLog(std::string_view log_level, std::string_view log_hook, Logger& logger = Std());

// SetupLog on the process logger; a failure is logged at panic level and ends the process with
// status 2 (after the exit handlers).
void InitLog(std::string_view log_level, std::string_view log_hook);

}  // namespace corvane::log
