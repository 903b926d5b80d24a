// The tarnbridge program: its flags, its log lines, the installation of the automation
// component, and the start-up that serves the OpcProxy service.
#pragma once
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::tarnbridge {

struct Flags {
  int64_t port = 5000;                 // -rpc.port
  bool regist = false;                 // -regist
  std::string listen;                  // -rpc.addr: host to listen on; empty is every interface
  std::string key_file;                // -rpc.keyfile: file holding the shared key; empty: no key
  std::string dll = "gbda_aut.dll";    // -regist.dll: the component the operator supplies
  std::string dll_sha256;              // -regist.sha256: its expected SHA-256, checked when given
};

// Parsed as the Go flag package does: "-name value", "-name=value", "--name"; booleans take
// "-name" or "-name=false". `help` is set for -h and -help. An error carries the parser's text.
struct ParsedFlags {
  Flags flags;
  bool help = false;
};
std::expected<ParsedFlags, std::string> ParseFlags(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// "INFO[2026-12-19 12:00:00] text" with the level coloured.
std::string LogLine(const char* level, const std::string& text);
// "2026/12/19 12:00:00 text" with an optional prefix in front (the standard log line).
std::string StdLogLine(const std::string& prefix, const std::string& text);

// The SHA-256 of the file in lowercase hex, or an error text.
std::expected<std::string, std::string> FileSha256(const std::string& path);
// Reads the operator's component, prints its SHA-256 through `print`, refuses it when
// `expected_sha256` is given and differs, and writes it whole to `dest` (mode 0644).
std::expected<void, std::string> InstallComponent(const std::string& source, const std::string& expected_sha256,
                                                  const std::string& dest, std::ostream& print);

// The whole program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace corvane::tarnbridge
