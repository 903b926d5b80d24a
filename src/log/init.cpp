/*
 * Applies the log level and installs the sink chosen by name, whose factory must already be
 * registered, and lets InitLog turn a failure into the end of the process.
 */
#include "log/init.h"

#include <cstdio>

#include "log/factory.h"

namespace corvane::log {

Result<> SetupLog(std::string_view log_level, std::string_view log_hook, Logger& logger) {
  std::fputs("init log\n", stdout);
  std::fflush(stdout);
  if (auto l = ParseLevel(log_level)) logger.SetLevel(*l);

  if (log_hook != "es" && log_hook != "file" && log_hook != "influxdb") return {};
  auto maker = FindSinkFactory(log_hook);
  // Both a missing entry and an empty function are caught, as calling the latter would throw.
  if (!maker || !*maker) return Failf("log sink {} is not available", log_hook);
  auto factory = (*maker)();
  if (!factory) return std::unexpected(factory.error());
  return SetLoggerFactory(std::move(*factory), logger);
}

void InitLog(std::string_view log_level, std::string_view log_hook) {
  if (auto r = SetupLog(log_level, log_hook); !r) {
    Log().Print(Level::Panic, r.error().What());
    Std().Exit(2);
  }
}

}  // namespace corvane::log
