/*
 * Register makes one RegisterProtocol call tying the channel key to the ExtensionOption record,
 * its sheet and the NewCollector factory; the sheet is given the same key.
 */
#include "driver/plugin/descriptor.h"

#include "driver/plugin/collector.h"
#include "driver/plugin/options.h"
#include "driver/protocol.h"

namespace corvane::driver::plugin {

void Register() {
  RegisterProtocol({
      .package = "plugin",
      .keys = {{.key = kProtocol, .record = ExtensionOption::kKey, .start = StartRule::Always(), .factory = NewCollector}},
      .records = {&models::RecordKindOf<ExtensionOption>()},
      .sheets = {models::MakeSheet<ExtensionOption, ExtensionOption::Sheet>("Extension", 23, kProtocol)},
  });
}

}  // namespace corvane::driver::plugin
