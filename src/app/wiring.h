// Fills the start-up slots with the subsystems this build has.
#pragma once

namespace corvane::app {

void RegisterSubsystems();

}  // namespace corvane::app
