/*
 * Enters OPC UA client channels in the protocol table with one RegisterProtocol call, tying the
 * protocol key to its option record, import sheet, collector factory and the error for a channel
 * without its record.
 */
#include "driver/opcua/descriptor.h"

#include "driver/opcua/collector.h"
#include "driver/opcua/options.h"
#include "driver/protocol.h"

namespace corvane::driver::opcua {

void Register() {
  RegisterProtocol({
      .package = "opcua",
      .keys = {{.key = kProtocol,
                .record = OpcUaChannel::kKey,
                .start = StartRule::NeedsRecordError("opc ua data channel options is nil"),
                .checks_record = true,
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<OpcUaChannel>()},
      .sheets = {models::MakeSheet<OpcUaChannel, OpcUaChannel::Sheet>("OPC UA", 20, kProtocol)},
  });
}

}  // namespace corvane::driver::opcua
