// The drivers of this build.
#pragma once

namespace corvane::app {

// Registers every driver's descriptor in the protocol table, once per process (later calls do
// nothing). Start-up calls it before anything reads channel options; tests that need the records,
// sheets or start rules of the real drivers call it too.
void RegisterDrivers();

}  // namespace corvane::app
