// The SL651 descriptor: record "sl651" and the template sheet "SL651-2014", which neither the
// import nor the export reads (no protocol key, no collector).
#pragma once

namespace corvane::driver::sl651 {

// Registers the descriptor in the protocol table (start-up).
void Register();

}  // namespace corvane::driver::sl651
