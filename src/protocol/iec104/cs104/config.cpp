/*
 * Checks and completes the settings a client station connects with. Validating a config also
 * modifies it, because zero fields take their defaults before the range test. The ClientOption
 * setters return the object for chaining and replace or ignore unusable values, whereas
 * AddRemoteServer reports a bad address as an error. It first completes a short address, then lets
 * ParseServerURL split it, and stores the result if that succeeds.
 */
#include "protocol/iec104/cs104/config.h"

#include <cctype>

namespace corvane::protocol::iec104::cs104 {

namespace {

bool InRange(Duration d, Duration lo, Duration hi) { return d >= lo && d <= hi; }

// Splits "scheme://[user@]host[:port][/...]" into its parts. Only the parts a station address
// needs are kept; a text that is no URL of that form is an error naming what is wrong.
Result<ServerURL> ParseServerURL(const std::string& text) {
  auto fail = [&](std::string_view why) { return Failf("parse \"{}\": {}", text, why); };
  const auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return fail("missing scheme");
  const std::string_view scheme(text.data(), sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return fail("invalid scheme");
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
  std::string_view auth(text);
  auth.remove_prefix(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' counts, so a user part that itself contains one is still dropped whole.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  ServerURL u;
  u.Scheme = std::string(scheme);
  std::string_view rest;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    const auto ip = auth.substr(1, close - 1);
    if (ip.empty()) return fail("empty IPv6 address");
    for (char c : ip)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return fail("invalid IPv6 address");
    u.Host = std::string(ip);
    rest = auth.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("invalid character after IPv6 address");
  } else {
    // Splitting at the last colon leaves earlier ones in the host, where the character check
    // refuses them, so an IPv6 address has to be in brackets. Without a colon, substr takes the
    // whole text and the port stays empty.
    const auto colon = auth.rfind(':');
    const auto host = auth.substr(0, colon);
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%!$&'()*+,;=").find(c) == std::string_view::npos)
        return fail("invalid character in host");
    u.Host = std::string(host);
    if (colon != std::string_view::npos) rest = auth.substr(colon);
  }
  if (!rest.empty()) {
    // Both branches leave rest starting with the colon. "station:" therefore yields an empty port,
    // which is accepted here and refused by Dial in stream.cpp.
    rest.remove_prefix(1);  // ':'
    for (char c : rest)
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port");
    u.Port = std::string(rest);
  }
  u.Text = text;
  return u;
}

}  // namespace

// The values go by position (t0, k, t1, w, t2, t3), so reordering the fields of Config means
// reordering them here.
Config DefaultConfig() { return Config{30s, 12, 15s, 8, 10s, 20s}; }

// An all-zero config passes and comes out equal to DefaultConfig, since zero stands for "not set"
// and cannot be reported as out of range.
Result<> Config::Valid() {
  const Config def = DefaultConfig();
  if (ConnectTimeout0 == Duration::zero()) ConnectTimeout0 = def.ConnectTimeout0;
  if (!InRange(ConnectTimeout0, 1s, 255s)) return Fail("ConnectTimeout0 \"t₀\" not in [1, 255]s");
  if (SendUnAckLimitK == 0) SendUnAckLimitK = def.SendUnAckLimitK;
  if (SendUnAckLimitK < 1 || SendUnAckLimitK > 32767) return Fail("SendUnAckLimitK \"k\" not in [1, 32767]");
  if (SendUnAckTimeout1 == Duration::zero()) SendUnAckTimeout1 = def.SendUnAckTimeout1;
  if (!InRange(SendUnAckTimeout1, 1s, 255s)) return Fail("SendUnAckTimeout1 \"t₁\" not in [1, 255]s");
  if (RecvUnAckLimitW == 0) RecvUnAckLimitW = def.RecvUnAckLimitW;
  if (RecvUnAckLimitW < 1 || RecvUnAckLimitW > 32767) return Fail("RecvUnAckLimitW \"w\" not in [1, 32767]");
  if (RecvUnAckTimeout2 == Duration::zero()) RecvUnAckTimeout2 = def.RecvUnAckTimeout2;
  if (!InRange(RecvUnAckTimeout2, 1s, 255s)) return Fail("RecvUnAckTimeout2 \"t₂\" not in [1, 255]s");
  if (IdleTimeout3 == Duration::zero()) IdleTimeout3 = def.IdleTimeout3;
  if (!InRange(IdleTimeout3, 1s, 48h)) return Fail("IdleTimeout3 \"t₃\" not in [1 second, 48 hours]");
  return {};
}

Result<> Valid(Config* c) {
  if (c == nullptr) return Fail("invalid pointer");
  return c->Valid();
}

ClientOption ClientOption::NewOption() {
  ClientOption o;
  o.config = DefaultConfig();
  o.params = asdu::WideParams;
  o.autoReconnect = true;
  o.reconnectInterval = std::chrono::minutes(1);
  return o;
}

ClientOption& ClientOption::SetConfig(Config cfg) {
  // Valid fills the zero fields of this by-value copy, so the stored config is complete and the
  // caller's object is unchanged.
  if (cfg.Valid()) {
    config = cfg;
  } else {
    config = DefaultConfig();
  }
  return *this;
}

ClientOption& ClientOption::SetParams(const asdu::Params& p) {
  params = p.Valid() ? p : asdu::WideParams;
  return *this;
}

ClientOption& ClientOption::SetReconnectInterval(Duration d) {
  if (d > Duration::zero()) reconnectInterval = d;
  return *this;
}

ClientOption& ClientOption::SetAutoReconnect(bool b) {
  autoReconnect = b;
  return *this;
}

// The type needs its namespace here because inside the class the plain name finds the member
// TLSConfig.
ClientOption& ClientOption::SetTLSConfig(std::optional<cs104::TLSConfig> t) {
  TLSConfig = std::move(t);
  return *this;
}

Result<> ClientOption::AddRemoteServer(std::string_view server) {
  std::string text(server);
  if (!text.empty() && text.front() == ':') text = "127.0.0.1" + text;
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  auto u = ParseServerURL(text);
  // A text that fails to parse leaves the server set earlier in place.
  if (!u) return std::unexpected(u.error());
  this->server = std::move(*u);
  return {};
}

}  // namespace corvane::protocol::iec104::cs104
