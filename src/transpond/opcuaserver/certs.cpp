/*
 * Makes the OPC UA server's own certificate and issues client certificates from it.
 * GenerateServerCert writes a self-signed certificate and key into a folder, and CreateClientCert
 * reads that pair back as the issuer, so the files must exist before a client package can be made.
 * Failures come back as error results, and no archive entry is created until the client
 * certificate has been issued.
 */
#include "opcua/secure/cert_files.h"
#include "transpond/opcuaserver/opcuaserver.h"

namespace corvane::transpond::opcuaserver {

namespace secure = corvane::opcua::secure;

Result<> GenerateServerCert(int bits, std::chrono::seconds validity, const std::string& dir) {
  if (bits == 0) bits = 2048;
  auto key = secure::PrivateKey::GenerateRsa(bits);
  if (!key) return Failf("failed to generate private key: {}", key.error().What());
  std::string serial;
  // RandomSerial reports failure by exception, which is turned into an error result here like the
  // other steps.
  try {
    serial = secure::RandomSerial(128);
  } catch (const std::exception& e) {
    return Failf("failed to generate serial number: {}", e.what());
  }
  secure::CertificateRequest r;
  r.subject = {{"C", "CN"}, {"O", "VELMORA"}, {"OU", "Corvane"}, {"CN", "Corvane OPC UA Server"}};
  r.application_uri = std::string(kServerUri);
  r.validity = validity;
  r.serial = std::move(serial);
  // keyCertSign is what entitles this certificate to act as issuer in CreateClientCert.
  r.key_usage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign";
  r.extended_key_usage = "serverAuth,clientAuth";
  // The same key is passed as the certificate's own and as the signing key, which makes it
  // self-signed.
  auto cert = secure::CreateCertificate(r, *key, *key);
  if (!cert) return Failf("failed to create certificate: {}", cert.error().What());
  return secure::WriteCertificateFiles({dir}, *cert, *key);
}

Result<> CreateClientCert(service::ZipWriter& zip, const std::string& dir) {
  secure::CertificateFiles files{dir};
  auto ca_pem = secure::ReadWholeFile(files.Pem());
  if (!ca_pem) return Wrap("failed to read tls ca cert", ca_pem.error());
  auto ca_key_pem = secure::ReadWholeFile(files.Key());
  if (!ca_key_pem) return Wrap("failed to read tls ca key", ca_key_pem.error());
  auto ca = secure::Certificate::FromPem(*ca_pem);
  if (!ca) return Wrap("failed to parse tls ca cert", ca.error());
  auto ca_key = secure::PrivateKey::FromPem(*ca_key_pem);
  if (!ca_key) return Wrap("failed to parse tls ca key", ca_key.error());
  if (!ca_key->IsRsa()) return Fail("failed to parse tls ca key: not an RSA key");
  // With a key from another pair, the issued certificates would not verify against the server.cer
  // packed beside them.
  if (!ca_key->Matches(*ca)) return Fail("failed to parse tls ca key: it does not belong to the certificate");

  auto key = secure::PrivateKey::GenerateRsa(2048);
  if (!key) return Wrap("failed to generate private key", key.error());
  secure::CertificateRequest r;
  r.subject = {{"C", "CN"},
               {"O", "VELMORA"},
               {"OU", "Corvane"},
               {"CN", std::string(kClientName)},
               {"2.5.29.17", std::string(kClientUri)}};
  r.validity = secure::CalendarYears(20);
  try {
    r.serial = secure::RandomSerial(63);
  } catch (const std::exception& e) {
    return Failf("failed to generate serial number: {}", e.what());
  }
  r.key_usage = "digitalSignature,dataEncipherment";
  r.extended_key_usage = "clientAuth";
  // The new key goes into the certificate, while the server's key signs it and the server's
  // certificate is named as issuer.
  auto cert = secure::CreateCertificate(r, *key, *ca_key, &*ca);
  if (!cert) return Wrap("failed to create certificate", cert.error());

  // Named strings, because the entries below hold only views and the key text is used twice.
  std::string cert_pem = cert->Pem();
  std::string key_pem = key->PemPkcs1();
  const std::pair<std::string_view, std::string_view> entries[] = {
      {"cert.cer", cert_pem},
      {"cert.key", key_pem},
      {"UaExpert/cert.der", cert->Der()},
      {"UaExpert/key.pem", key_pem},
      {"server.cer", *ca_pem},
  };
  for (const auto& [name, data] : entries) {
    // The first error ends the loop and leaves the entries already written in the archive.
    if (auto w = zip.Create(name); !w) return w;
    if (auto w = zip.Write(data); !w) return w;
  }
  return {};
}

}  // namespace corvane::transpond::opcuaserver
