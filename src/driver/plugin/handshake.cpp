// The framework's handshake line and broker socket names: pure text, kept in the gateway so that
// checking them needs no module.
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "driver/plugin/rpc.h"

namespace corvane::driver::plugin {

// Splits the line at every bar, then checks field count, versions, transport and network in that
// order; the first failed check picks the error. Client::Start calls this on the child's first
// stdout line. "1|1|unix|/tmp/a.sock|grpc" has five parts, while a trailing bar adds an empty
// sixth and is refused.
Result<HandshakeLine> ParseHandshakeLine(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t bar = line.find('|', from);
    parts.push_back(line.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  if (parts.size() != 5) return Failf("unrecognized remote plugin message: {:?}", line);
  // Takes one to four decimal digits and nothing else, so the sum cannot overflow: "0012" gives
  // 12, while "", "+1" and "12345" give nothing.
  auto number = [](std::string_view t) -> std::optional<int> {
    if (t.empty() || t.size() > 4) return std::nullopt;
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto fw = number(parts[0]);
  auto proto = number(parts[1]);
  if (!fw || !proto) return Failf("unrecognized remote plugin message: {:?}", line);
  HandshakeLine h{*fw, *proto, std::string(parts[2]), std::string(parts[3]), std::string(parts[4])};
  if (h.framework != kFrameworkVersion) {
    return Failf("incompatible plugin framework version: plugin {}, gateway {}", h.framework, kFrameworkVersion);
  }
  if (h.protocol != kProtocolVersion) {
    return Failf("incompatible plugin protocol version: plugin {}, gateway {}", h.protocol, kProtocolVersion);
  }
  // "netrpc" passes here although no call can be made over it: Client::Start then skips the
  // connection and Dispense reports the reason.
  if (h.transport != "grpc" && h.transport != "netrpc") return Failf("unsupported plugin transport {:?}", h.transport);
  if (h.network == "unix") {
    if (h.address.empty() || h.address.front() != '/') return Failf("plugin socket must be an absolute path: {:?}", h.address);
  } else if (h.network == "tcp") {
    // Only the loopback interface: nothing else on the network may reach the driver.
    if (!h.address.starts_with("127.0.0.1:") && !h.address.starts_with("[::1]:")) {
      return Failf("plugin address must be on the loopback interface: {:?}", h.address);
    }
  } else {
    return Failf("unsupported plugin network {:?}", h.network);
  }
  return h;
}

// Number 7 in "/tmp/d" gives "/tmp/d/broker-7.sock". DriverClient::Start sends the same number to
// the driver, so path and request must stay in step.
std::string BrokerSocketPath(std::string_view socket_dir, uint32_t n) {
  return fmt::format("{}/broker-{}.sock", socket_dir, n);
}

}  // namespace corvane::driver::plugin
