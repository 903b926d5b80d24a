// node-opcua peers for the interoperability tests: a server or client script from tests/peers-js
// started as a child process on a free loopback port, ready once it prints its READY line.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"

namespace corvane::testing {

inline const std::string kPeersJs = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";

inline bool NodeOpcuaInstalled() { return std::filesystem::exists(kPeersJs + "/node_modules/node-opcua"); }

// node with the flag that re-allows RSA PKCS #1 v1.5 decryption, which Basic128Rsa15 needs.
inline std::vector<std::string> NodeArgs(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/node", "--security-revert=CVE-2023-46809", kPeersJs + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs opcua_client.js over a case file: the result of each case by name ("OK" or "FAIL ..."),
// or none when the run did not reach its "DONE" line (its output is then in *output).
inline std::optional<std::map<std::string, std::string>> RunClientCases(const std::string& cases_file,
                                                                       std::chrono::seconds limit, std::string* output) {
  ChildProcess node;
  if (!node.Start(NodeArgs("opcua_client.js", {cases_file}))) return std::nullopt;
  std::map<std::string, std::string> results;
  while (auto line = node.ReadLine(limit)) {
    if (line->rfind("CASE ", 0) == 0) {
      auto sp = line->find(' ', 5);
      results[line->substr(5, sp - 5)] = line->substr(sp + 1);
    }
    if (*line == "DONE") return results;
  }
  if (output) *output = node.Output();
  return std::nullopt;
}

}  // namespace corvane::testing
