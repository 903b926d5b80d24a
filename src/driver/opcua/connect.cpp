/*
 * Prepares a connection in two steps: one endpoint is picked from the server's list by policy and
 * mode, then that endpoint and the channel's settings become client options. Nothing here opens a
 * connection or keeps state. The certificate files are read anew on each call that needs them, so
 * a replaced pair counts from the next call.
 */
#include "driver/opcua/connect.h"

#include <fmt/format.h>

namespace corvane::driver::opcua {

namespace secure = corvane::opcua::secure;

// The match is exact and case-sensitive; "Invalid", which the sheet offers, gives nullopt just as
// empty text does.
std::optional<ua::MessageSecurityMode> ParseSecurityMode(std::string_view mode) {
  if (mode == "None") return ua::MessageSecurityMode::None;
  if (mode == "Sign") return ua::MessageSecurityMode::Sign;
  if (mode == "SignAndEncrypt") return ua::MessageSecurityMode::SignAndEncrypt;
  return std::nullopt;
}

Result<ua::EndpointDescription> ChooseEndpoint(const std::vector<ua::EndpointDescription>& endpoints,
                                               std::string_view policy, std::string_view mode) {
  return uaclient::SelectEndpoint(endpoints, policy, ParseSecurityMode(mode));
}

Result<uaclient::ClientOptions> MakeClientOptions(const OpcUaChannel& o, const std::string& url,
                                                  const ua::EndpointDescription& endpoint, const std::string& cert_dir,
                                                  std::function<void(std::string_view)> warn) {
  uaclient::ClientOptions c;
  c.url = url;
  c.endpoint = endpoint;
  c.auto_reconnect = true;
  c.reconnect_interval = std::chrono::seconds(5);
  // The setting is in minutes and the option in milliseconds: 20 becomes 1,200,000.
  c.session_timeout_ms = static_cast<double>(o.SessionTimeout) * 60 * 1000;
  c.request_timeout = std::chrono::seconds(o.RequestTimeout);
  c.application_uri = std::string(kClientUri);
  c.application_name = std::string(kClientName);
  c.warn = std::move(warn);
  const bool user = !o.Username.empty() && !o.Password.empty();
  // Tests the channel's setting, not the chosen endpoint's policy, so an empty setting goes on to
  // load the certificate.
  if (o.SecurityPolicy == "None") {
    c.identity = user ? uaclient::Identity::UserName(o.Username, o.Password) : uaclient::Identity::Anonymous();
    return c;
  }
  auto cert = secure::Certificate::Load(cert_dir + "/cert.pem");
  // The empty Result is only a placeholder; the test below stops at the failed certificate before
  // looking at it.
  auto key = cert ? secure::PrivateKey::Load(cert_dir + "/key.pem") : Result<secure::PrivateKey>{};
  if (!cert || !key || !key->Matches(*cert))
    return Failf("opcua LoadX509KeyPair err: {}", !cert  ? cert.error().What()
                                                  : !key ? key.error().What()
                                                         : "private key does not match public key");
  // The pair is set even when the identity is a user name.
  c.certificate = *cert;
  c.key = *key;
  c.identity = user ? uaclient::Identity::UserName(o.Username, o.Password) : uaclient::Identity::X509(*cert, *key);
  return c;
}

}  // namespace corvane::driver::opcua
