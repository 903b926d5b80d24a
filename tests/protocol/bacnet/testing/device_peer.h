// The @bacnet-js/client device of tests/peers-js/bacnet_device.js as a child process (device 1234
// on 127.0.0.1 and the given UDP port); its output lines are read through `node`.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace corvane::protocol::bacnet::testing {

class DevicePeer {
 public:
  explicit DevicePeer(uint16_t port) : port_(port) {}
  // False when the npm peers are not installed (scripts/install-deps.sh --peers) or it did not start.
  bool Start() {
    const std::string js = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";
    if (!std::filesystem::exists(js + "/node_modules/@bacnet-js/client")) return false;
    node = std::make_unique<corvane::testing::ChildProcess>();
    return node->Start({"/usr/bin/node", js + "/bacnet_device.js", std::to_string(port_), "1234"}) &&
           node->WaitFor("READY", std::chrono::seconds(20)).has_value();
  }
  std::string Output() const { return node ? node->Output() : std::string("tests/peers-js needs npm ci"); }
  std::unique_ptr<corvane::testing::ChildProcess> node;

 private:
  uint16_t port_;
};

}  // namespace corvane::protocol::bacnet::testing
