// node-opcua peers for the interoperability tests: a server or client script from tests/peers-js
// started as a child process on a free loopback port, ready once it prints its READY line.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/process.h"

namespace corvane::testing {

inline const std::string kPeersJs = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";

inline bool NodeOpcuaInstalled() { return std::filesystem::exists(kPeersJs + "/node_modules/node-opcua"); }

inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// node with the flag that re-allows RSA PKCS #1 v1.5 decryption, which Basic128Rsa15 needs.
inline std::vector<std::string> NodeArgs(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/node", "--security-revert=CVE-2023-46809", kPeersJs + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace corvane::testing
