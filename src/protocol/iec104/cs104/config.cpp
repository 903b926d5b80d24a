#include "protocol/iec104/cs104/config.h"

#include <boost/url/parse.hpp>

namespace corvane::protocol::iec104::cs104 {

namespace {

bool InRange(Duration d, Duration lo, Duration hi) { return d >= lo && d <= hi; }

}  // namespace

Config DefaultConfig() { return Config{30s, 12, 15s, 8, 10s, 20s}; }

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

ClientOption& ClientOption::SetTLSConfig(std::optional<cs104::TLSConfig> t) {
  TLSConfig = std::move(t);
  return *this;
}

Result<> ClientOption::AddRemoteServer(std::string_view server) {
  std::string text(server);
  if (!text.empty() && text.front() == ':') text = "127.0.0.1" + text;
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return Failf("parse \"{}\": {}", text, u.error().message());
  ServerURL s;
  s.Scheme = std::string(u->scheme());
  s.Host = std::string(u->host_address());
  s.Port = std::string(u->port());
  s.Text = text;
  this->server = std::move(s);
  return {};
}

}  // namespace corvane::protocol::iec104::cs104
