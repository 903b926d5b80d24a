/*
 * Writes the log lines for the two tasks of BatchWriter and for its Flush and Close, all through
 * one logger created on first use, so the template's header needs no logging include.
 */
#include "batch/batch_writer.h"

#include "log/log.h"

namespace corvane::batch::detail {

namespace {
const log::Log& Logger() {
  static const log::Log* l = new log::Log(log::Module("batch"));  // also for writers alive at exit
  return *l;
}
}  // namespace

void LogBufferStarted() { Logger().Trace("Buffer proc started"); }
void LogBufferFinished() { Logger().Trace("Buffer proc finished"); }
void LogWriteStarted() { Logger().Trace("Write proc started"); }
void LogWriteStopped() { Logger().Trace("Write proc: received stop"); }
void LogWaitingFlush() { Logger().Info("Waiting buffer is flushed"); }
void LogClosed() { Logger().Info("batch writer closed"); }

}  // namespace corvane::batch::detail
