// The files of an application instance certificate kept in one folder: "cert.der" (DER),
// "cert.pem" (PEM "CERTIFICATE") and "key.pem" (the RSA key as PKCS #1 "RSA PRIVATE KEY").
#pragma once
#include <chrono>
#include <string>

#include "opcua/secure/crypto.h"
#include "util/error.h"

namespace corvane::opcua::secure {

struct CertificateFiles {
  std::string dir;
  std::string Der() const { return dir + "/cert.der"; }
  std::string Pem() const { return dir + "/cert.pem"; }
  std::string Key() const { return dir + "/key.pem"; }
};

// Writes the three files into an existing folder, each through a temporary file and a rename:
// the key (0600) first and the PEM certificate (0644) last, so "cert.pem" exists only with the
// key written. A failure to write the DER file is ignored (the PEM file is the one read back); the
// first other failure is returned.
Result<> WriteCertificateFiles(const CertificateFiles& files, const Certificate& cert, const PrivateKey& key);

// Writes data to path through a temporary file in the same folder and a rename, with the given
// permission bits.
Result<> WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode);

// The whole content of a file; errors read "open <path>: <reason>" as the system gives it.
Result<std::string> ReadWholeFile(const std::string& path);

// The span from `from` to the same moment `years` calendar years later (leap days counted).
std::chrono::seconds CalendarYears(int years, std::chrono::system_clock::time_point from = std::chrono::system_clock::now());

// A random positive serial number below 2^bits (big-endian bytes, for CertificateRequest::serial).
std::string RandomSerial(int bits);

}  // namespace corvane::opcua::secure
