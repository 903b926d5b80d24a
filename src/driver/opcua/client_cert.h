// The OPC UA client certificate of the gateway, in "./opcua/client": made once at process start,
// before any collector runs, when it does not exist yet; never replaced.
#pragma once
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::driver::opcua {

inline constexpr std::string_view kClientDir = "./opcua/client";
inline constexpr std::string_view kClientUri = "urn:velmora:Corvane:UaClient";
inline constexpr std::string_view kClientName = "Corvane OPC UA Client";

// A new self-signed RSA 2048 certificate (20 years, the client application URI) written as
// "cert.der", "cert.pem" and "key.pem" into the folder.
Result<> GenClientCert(const std::string& dir = std::string(kClientDir));

// The start-up step: makes the folder ("failed to create ./opcua/client directory") and, when
// "cert.pem" does not exist, the certificate ("failed to create opc ua client cert"); failures
// are logged at error level with the field "error".
void PrepareClientCert(const std::string& dir = std::string(kClientDir));

}  // namespace corvane::driver::opcua
