// How an OPC UA channel reaches its server: the endpoint chosen from the server's list and the
// client options made from the channel's settings, its client certificate files and that endpoint.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/opcua/client_cert.h"
#include "driver/opcua/options.h"
#include "opcua/client/client.h"
#include "opcua/ua/services.h"
#include "util/error.h"

namespace corvane::driver::opcua {

namespace ua = corvane::opcua::ua;
namespace uaclient = corvane::opcua::client;

// "None", "Sign", "SignAndEncrypt"; any other text: none.
std::optional<ua::MessageSecurityMode> ParseSecurityMode(std::string_view mode);

// The endpoint of the server's list for the channel: ranked by security level, the first with
// the policy (short name or URI; empty: any) and the parsed mode (none: any).
Result<ua::EndpointDescription> ChooseEndpoint(const std::vector<ua::EndpointDescription>& endpoints,
                                               std::string_view policy, std::string_view mode);

// The client options for one endpoint URL. Policy "None": user-name identity when both user name
// and password are set, else anonymous, no application certificate. Any other policy: the
// certificate "cert.pem" and key "key.pem" of `cert_dir` ("opcua LoadX509KeyPair err: %s" when
// they do not load), our application URI and name, and the user-name identity or else the
// certificate identity of that key pair. `warn` gets the stack's warnings.
Result<uaclient::ClientOptions> MakeClientOptions(const OpcUaChannel& o, const std::string& url,
                                                  const ua::EndpointDescription& endpoint, const std::string& cert_dir,
                                                  std::function<void(std::string_view)> warn = {});

}  // namespace corvane::driver::opcua
