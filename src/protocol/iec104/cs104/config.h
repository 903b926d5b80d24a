// Link parameters of a client station (k, w, t0-t3) with their ranges, and the client options.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/iec104/asdu/asdu.h"
#include "util/error.h"

namespace corvane::protocol::iec104::cs104 {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

struct Config {
  Duration ConnectTimeout0{};    // t0: 1 s - 255 s, default 30 s
  uint16_t SendUnAckLimitK = 0;  // k: 1 - 32767, default 12
  Duration SendUnAckTimeout1{};  // t1: 1 s - 255 s, default 15 s
  uint16_t RecvUnAckLimitW = 0;  // w: 1 - 32767, default 8
  Duration RecvUnAckTimeout2{};  // t2: 1 s - 255 s, default 10 s
  Duration IdleTimeout3{};       // t3: 1 s - 48 h, default 20 s

  // Fills zero fields with their defaults in table order; the first field out of range ends the
  // check with its error (the fields before it are filled already).
  Result<> Valid();
  friend bool operator==(const Config&, const Config&) = default;
};
// The same on a config that may be absent: "invalid pointer".
Result<> Valid(Config* c);
Config DefaultConfig();

// TLS settings. Without them the system's trust store is used; the server's certificate and its
// host name (ServerName, or the server URL's host) are always verified.
struct TLSConfig {
  std::string CAFile;    // PEM bundle of trusted authorities; empty: the system's
  std::string CertFile;  // client certificate chain (PEM), optional
  std::string KeyFile;   // its private key (PEM)
  std::string ServerName;
  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

// The controlled station's address as parsed from its URL.
struct ServerURL {
  std::string Scheme;  // "tcp", "ssl", "tls", "tcps", or another (refused when connecting)
  std::string Host;    // without IPv6 brackets
  std::string Port;
  std::string Text;    // the whole URL
};

class ClientOption {
 public:
  // DefaultConfig, WideParams, no server, automatic reconnection every minute, no TLS settings.
  static ClientOption NewOption();

  // An invalid config (any field out of range) gives DefaultConfig whole.
  ClientOption& SetConfig(Config cfg);
  // An invalid set gives WideParams.
  ClientOption& SetParams(const asdu::Params& p);
  // Values of zero or less are ignored.
  ClientOption& SetReconnectInterval(Duration d);
  ClientOption& SetAutoReconnect(bool b);
  ClientOption& SetTLSConfig(std::optional<TLSConfig> t);
  // ":2404" means 127.0.0.1:2404; no "://" means "tcp://".
  Result<> AddRemoteServer(std::string_view server);

  Config config;
  asdu::Params params;
  std::optional<ServerURL> server;
  bool autoReconnect = true;
  Duration reconnectInterval{};
  std::optional<cs104::TLSConfig> TLSConfig;
};

}  // namespace corvane::protocol::iec104::cs104
