// node-opcua's server for the OPC UA collector (tests/peers-js/opcua_collector_server.js) as a
// child process on a loopback port, with its PKI in a folder of the test: started again on the
// same port and folder it presents the same certificate.
#pragma once
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "opcua/node_peer.h"
#include "support/process.h"

namespace corvane::testing {

class NodeOpcuaServer {
 public:
  explicit NodeOpcuaServer(std::string pki) : pki_(std::move(pki)) {}
  bool Start(uint16_t port) {
    port_ = port;
    ::setenv("OPCUA_PKI_DIR", pki_.c_str(), 1);
    if (!proc_.Start(NodeArgs("opcua_collector_server.js", {std::to_string(port)}))) return false;
    return proc_.WaitFor("READY", std::chrono::seconds(60)).has_value();
  }
  // SIGTERM: the server shuts down in order.
  void Stop() { proc_.Stop(); }
  // SIGKILL: the server vanishes without closing its sessions.
  void Kill() {
    if (proc_.Pid() > 0) ::kill(proc_.Pid(), SIGKILL);
    proc_.Stop();
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  // The value of the next client write to the node the server reports ("WRITE <node> <value>").
  std::optional<std::string> NextWrite(const std::string& node, std::chrono::milliseconds t) {
    return proc_.WaitFor("WRITE " + node + " ", t);
  }
  const std::string& Output() const { return proc_.Output(); }
  // Skips what the server printed so far (writes of earlier steps).
  void Drain() {
    while (proc_.ReadLine(std::chrono::milliseconds(100))) {
    }
  }

 private:
  std::string pki_;
  uint16_t port_ = 0;
  ChildProcess proc_;
};

}  // namespace corvane::testing
