// The Windows side of platform.h: the executable's folder and the registration program.
#ifndef _WIN32
#error "platform_windows.cpp is the Windows platform"
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "tarnbridge/platform.h"

namespace corvane::tarnbridge {

namespace {
// The length is passed explicitly, so unlike a NUL-terminated conversion there is no terminator to
// strip. Empty input returns early because a zero length is an error to the API.
std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string LastError(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }
}  // namespace

std::string ExecutableFolder() {
  // Room for the longest path Windows supports. A result equal to the buffer size means the path
  // was cut off, so it is treated as not found.
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  // Keeps what precedes the last separator: C:\bridge\tarnbridge.exe gives C:\bridge.
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::string() : Narrow(path.substr(0, slash));
}

std::string ChangeFolder(const std::string& folder) {
  if (!SetCurrentDirectoryW(Wide(folder).c_str())) return LastError(("chdir " + folder).c_str());
  return {};
}

bool CanRegisterComponents() { return true; }

std::string StartRegsvr32(const std::string& file) {
  // CreateProcessW may write into the command line, so it needs a mutable buffer. The quotes keep
  // a file name with spaces in one argument.
  std::wstring cmd = L"regsvr32 \"" + Wide(file) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return LastError("exec: \"regsvr32\"");
  }
  // Not waited for: its own dialog reports the result.
  CloseHandle(pi.hThread);
  // Closing the handles does not end the process; it only gives up this side's references to it.
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace corvane::tarnbridge
