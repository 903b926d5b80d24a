// A simulated OPC DA layer for systems without COM: servers on the nodes "", "localhost" and
// "127.0.0.1", each with a browse tree of items of every value kind and quality; values are
// shared by all connections of a process, writes change them, and one item counts up every
// second. Any other node cannot be reached.
//
// Servers (ProgIDs) and items of each:
//   Corvane.Simulation.1, Corvane.Simulation.2
//     Line1.Speed (double 12.5)  Line1.Count (int 42)  Line1.Running (bool true)
//     Line1.Name (text "mixer")  Line1.Status (int 11)  Line1.Setpoint (double 50)
//     Line1.Ramp (int, seconds since start)
//     Line1.Diag.Offline (int 7, quality 8)  Line1.Diag.Bad (int 3, quality 0)
//     Line1.Diag.Uncertain (float 1.5, quality 84)  Line1.Diag.Limited (int 5, quality 64)
//     Line1.Diag.Tiny (double 1e-05)  Line1.Diag.Big (double 1234567)
//     Line1.Diag.Slow (int 1, every read takes 300 ms)
//   Every other item has quality 192 (good). The Diag items are read-only.
#pragma once
#include <memory>

#include "tarnbridge/access.h"

namespace corvane::tarnbridge {

std::shared_ptr<OpcAccess> NewSimulatedAccess(DiagnosticSink diagnostics);

}  // namespace corvane::tarnbridge
