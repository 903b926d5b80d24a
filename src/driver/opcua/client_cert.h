// The OPC UA client certificate of the gateway, in "./opcua/client": made once at process start,
// before any collector runs, when it does not exist yet; never replaced.
#pragma once
#include <functional>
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

// The program run with this argument and a folder only makes the certificate there
// (MakeClientCertMain) and exits.
inline constexpr std::string_view kMakeClientCertArg = "--make-opcua-client-cert";

// Makes the certificate in a run of `program` with kMakeClientCertArg and waits for it. The
// crypto library that the key needs is never unloaded once opened; made this way, it stays out
// of a gateway that has no OPC UA channel. Errors: "exec: <program>: <cause>", and the child's
// error output, or "exit status N" / "killed by signal N" when it wrote none.
Result<> GenClientCertIn(const std::string& program, const std::string& dir);
// The child's side, for main(): GenClientCert(dir), its error on stderr; the exit code.
int MakeClientCertMain(const char* dir);

// How a missing certificate is made: GenClientCert, or GenClientCertIn a child process.
using CertMaker = std::function<Result<>(const std::string& dir)>;

// The start-up step: makes the folder ("failed to create ./opcua/client directory") and, when
// "cert.pem" does not exist, the certificate ("failed to create opc ua client cert"); failures
// are logged at error level with the field "error".
void PrepareClientCert(const std::string& dir = std::string(kClientDir), const CertMaker& make = GenClientCert);

}  // namespace corvane::driver::opcua
