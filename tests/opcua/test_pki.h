// Keys and certificates made for the OPC UA tests.
#pragma once
#include <string>

#include "opcua/secure/crypto.h"

namespace corvane::testing {

struct Party {
  opcua::secure::PrivateKey key;
  opcua::secure::Certificate cert;
};

// A self-signed application certificate whose subject alternative name carries the URI.
inline Party SelfSigned(const std::string& uri, int bits = 2048) {
  Party p;
  p.key = *opcua::secure::PrivateKey::GenerateRsa(bits);
  opcua::secure::CertificateRequest r;
  r.subject = {{"CN", uri}, {"O", "Corvane tests"}};
  r.application_uri = uri;
  r.dns_names = {"localhost"};
  r.ip_addresses = {"127.0.0.1"};
  p.cert = *opcua::secure::CreateCertificate(r, p.key, p.key);
  return p;
}

// A user certificate issued by another party's certificate.
inline Party IssuedBy(const Party& issuer) {
  Party p;
  p.key = *opcua::secure::PrivateKey::GenerateRsa(2048);
  opcua::secure::CertificateRequest r;
  r.subject = {{"CN", "Corvane test user"}};
  r.key_usage = "digitalSignature,dataEncipherment";
  r.extended_key_usage = "clientAuth";
  p.cert = *opcua::secure::CreateCertificate(r, p.key, issuer.key, &issuer.cert);
  return p;
}

}  // namespace corvane::testing
