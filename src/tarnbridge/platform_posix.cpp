// The Linux side of platform.h: no COM, so the simulated OPC DA layer serves.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tarnbridge/platform.h"
#include "tarnbridge/sim_access.h"

namespace corvane::tarnbridge {

// The link names the running executable whatever argv[0] or the working folder is;
// /opt/bridge/tarnbridge gives /opt/bridge.
std::string ExecutableFolder() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.parent_path().string();
}

std::string ChangeFolder(const std::string& folder) {
  if (::chdir(folder.c_str()) != 0) return "chdir " + folder + ": " + std::strerror(errno);
  return {};
}

// Main asks this first, so an install request ends here before any file is written.
bool CanRegisterComponents() { return false; }

// Always an error text, as the contract has no other way to refuse.
std::string StartRegsvr32(const std::string&) { return "exec: \"regsvr32\": COM components can only be registered on Windows"; }

std::shared_ptr<OpcAccess> NewPlatformAccess(DiagnosticSink diagnostics) { return NewSimulatedAccess(std::move(diagnostics)); }

}  // namespace corvane::tarnbridge
