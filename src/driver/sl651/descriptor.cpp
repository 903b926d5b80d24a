/*
 * Enters SL651Channel in the protocol table both as an option record and as the source of a
 * template sheet.
 */
#include "driver/sl651/descriptor.h"

#include "driver/protocol.h"
#include "driver/sl651/options.h"

namespace corvane::driver::sl651 {

void Register() {
  RegisterProtocol({
      .package = "sl651",
      .records = {&models::RecordKindOf<SL651Channel>()},
      .sheets = {models::MakeSheet<SL651Channel, SL651Channel::Sheet>("SL651-2014", 10, {})},
  });
}

}  // namespace corvane::driver::sl651
