#include "driver/opcua/client_cert.h"

#include <filesystem>

#include "common/fs.h"
#include "log/log.h"
#include "opcua/secure/cert_files.h"

namespace corvane::driver::opcua {

namespace secure = corvane::opcua::secure;

Result<> GenClientCert(const std::string& dir) {
  auto key = secure::PrivateKey::GenerateRsa(2048);
  if (!key) return Fail(key.error());
  secure::CertificateRequest r;
  r.subject = {{"C", "CN"},
               {"O", "VELMORA"},
               {"OU", "OPC UA Client"},
               {"CN", std::string(kClientName)},
               {"2.5.29.17", std::string(kClientUri)}};
  r.application_uri = std::string(kClientUri);
  r.validity = secure::CalendarYears(20);
  r.serial = secure::RandomSerial(63);
  r.key_usage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign";
  r.extended_key_usage = "serverAuth,clientAuth";
  auto cert = secure::CreateCertificate(r, *key, *key);
  if (!cert) return Fail(cert.error());
  return secure::WriteCertificateFiles({dir}, *cert, *key);
}

void PrepareClientCert(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::Log().WithError(Error(ec.message())).Error("failed to create ./opcua/client directory");
    return;
  }
  if (common::PathExists(secure::CertificateFiles{dir}.Pem())) return;
  if (auto r = GenClientCert(dir); !r) log::Log().WithError(r.error()).Error("failed to create opc ua client cert");
}

}  // namespace corvane::driver::opcua
