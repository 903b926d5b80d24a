#include "driver/hj212/descriptor.h"

#include <fmt/format.h>

#include "driver/hj212/collector.h"
#include "driver/hj212/options.h"
#include "driver/protocol.h"

namespace corvane::driver::hj212 {

namespace {

// The display address is where the server listens; a record without a port still counts, and
// the missing port is reported.
void Prepare(models::DataChannel& row, const log::Log& logger) {
  const auto* o = row.Options ? row.Options->Get<HJ212Channel>() : nullptr;
  if (!o) return;
  row.Address = fmt::format("{}:{}", o->IP, o->Port);
  if (o->Port == 0) logger.Error("{}", kNoServicePort);
}

}  // namespace

void Register() {
  // Built whatever the options hold; the collector itself refuses a row without its record.
  RegisterProtocol({
      .package = "hj212",
      .keys = {{.key = kProtocol,
                .record = HJ212Channel::kKey,
                .start = StartRule::Always(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<HJ212Channel>()},
      .sheets = {models::MakeSheet<HJ212Channel, HJ212Channel::Sheet>("HJ212", 9, kProtocol)},
      .prepare = Prepare,
  });
}

}  // namespace corvane::driver::hj212
