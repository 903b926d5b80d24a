/*
 * Enters the SNMP driver in the protocol table, tying its channel key to the option record, the
 * start rule, the collector factory and the sheet used for import and export.
 */
#include "driver/snmp/descriptor.h"

#include "driver/snmp/collector.h"
#include "driver/snmp/options.h"
#include "driver/protocol.h"

namespace corvane::driver::snmp {

void Register() {
  RegisterProtocol({
      .package = "snmp",
      .keys = {{.key = kProtocol, .record = SnmpChannel::kKey, .start = StartRule::NeedsRecord(),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<SnmpChannel>()},
      .sheets = {models::MakeSheet<SnmpChannel, SnmpChannel::Sheet>("SNMP", 22, kProtocol)},
  });
}

}  // namespace corvane::driver::snmp
