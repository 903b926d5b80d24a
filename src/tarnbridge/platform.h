// What tarnbridge needs of its operating system beyond the standard library: its own folder,
// the registration program of COM components, and the OPC DA access layer of the system.
// Standard library only (shared by the Linux and the Windows build).
#pragma once
#include <string>

namespace corvane::tarnbridge {

// The 32-bit system folder the automation component is installed into.
inline constexpr const char* kSystemFolder32 = "C:\\Windows\\SysWOW64";
inline constexpr const char* kComponentFile = "gbda_aut.dll";

// The folder of the running executable; empty when it cannot be found.
std::string ExecutableFolder();
// Makes the folder the working folder; an error text or empty.
std::string ChangeFolder(const std::string& folder);
// True where COM components can be registered (Windows).
bool CanRegisterComponents();
// Starts "regsvr32 <file>" in the working folder without waiting for it; an error text or empty.
std::string StartRegsvr32(const std::string& file);

}  // namespace corvane::tarnbridge
