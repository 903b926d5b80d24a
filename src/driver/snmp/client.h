// A blocking SNMP client over net-snmp's single-session API: GET of a list of numeric OIDs over
// UDP or TCP with versions 1, 2c and 3 (user-based model without authentication or privacy).
// Each request has its own deadline; a retry doubles it. A request is cancellable: it waits in
// steps of at most 100 ms and gives up when `cancelled` turns true.
//
// One client is used by one task at a time; net-snmp's library state is set up once per process.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::snmp {

// Error codes (Error::Is): the transport failed (connection lost, send or receive error), or no
// answer came in time. Other failures (an error status of the agent, a bad OID) carry neither.
inline constexpr std::string_view kCodeNetwork = "snmp.network";
inline constexpr std::string_view kCodeTimeout = "snmp.timeout";

struct ClientSettings {
  std::string target;
  uint16_t port = 161;
  std::string transport = "udp";  // "udp" or "tcp"
  std::string community;          // versions 1 and 2c; with version 3 the user name
  int version = 2;                // 1, 2 (2c) or 3
  std::chrono::milliseconds timeout{3000};
  int retries = 3;
};

// One variable of a response: the OID in dotted form without a leading dot, the ASN.1 type and
// the value (none for Null, noSuchObject, noSuchInstance, endOfMibView and unknown types).
struct Variable {
  std::string name;
  int type = 0;
  std::optional<Value> value;
};

// The OID as sub-identifiers ("1.3.6.1.2.1.1.3.0"; a leading dot is allowed), or an error.
Result<std::vector<uint64_t>> ParseOid(std::string_view text);

// The net-snmp peer name of the settings: "udp:host:port", "tcp6:[::1]:port".
std::string PeerName(const ClientSettings& s);

class Client {
 public:
  explicit Client(ClientSettings s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the session: a socket towards the target for "udp", a connection for "tcp". With
  // version 3 the agent's engine is discovered here. Opening an open client reopens it.
  Result<> Open();
  void Close();
  bool IsOpen() const { return session_ != nullptr; }

  // One GET of all OIDs (each must parse). Errors carry kCodeNetwork or kCodeTimeout where the
  // transport failed.
  Result<std::vector<Variable>> Get(const std::vector<std::string>& oids, const std::function<bool()>& cancelled = {});

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
  void* session_ = nullptr;
};

}  // namespace corvane::driver::snmp
