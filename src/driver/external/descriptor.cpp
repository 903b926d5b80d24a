/*
 * Hands the protocol table an entry made of a package name and one record kind.
 */
#include "driver/external/descriptor.h"

#include "driver/external/options.h"
#include "driver/protocol.h"

namespace corvane::driver::external {

void Register() {
  RegisterProtocol({.package = "external", .records = {&models::RecordKindOf<ExternalChannel>()}});
}

}  // namespace corvane::driver::external
