/*
 * Ties the protocol key to its channel record, collector factory and sheet in a single
 * registration, so that the record type and the key agree across all of them.
 */
#include "driver/mqtt/descriptor.h"

#include "driver/mqtt/collector.h"
#include "driver/mqtt/options.h"
#include "driver/protocol.h"

namespace corvane::driver::mqtt {

void Register() {
  RegisterProtocol({
      .package = "mqtt",
      .keys = {{.key = kProtocol, .record = MQTTChannel::kKey, .start = StartRule::NeedsRecord(),
                .factory = NewCollector}},
      .records = {&models::RecordKindOf<MQTTChannel>()},
      .sheets = {models::MakeSheet<MQTTChannel, MQTTChannel::Sheet>("MQTT", 17, kProtocol)},
  });
}

}  // namespace corvane::driver::mqtt
