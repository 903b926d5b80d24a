// The descriptor of the "external" option record (no protocol key, sheet or collector).
#pragma once

namespace corvane::driver::external {

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::external
