/*
 * Supplies the functions the system controller uses wherever its options leave a member empty:
 * loading and writing the deploy package, running the OPC UA server and its certificates, and the
 * Huawei link. Members already set are kept, so a caller can replace one and leave the rest.
 */
#include "web/controller/system/package.h"

#include "deploy/deploy.h"
#include "service/deploy_package.h"
#include "transpond/huawei/huawei.h"
#include "transpond/opcuaserver/opcuaserver.h"

namespace corvane::web::controller::system {

std::function<Result<>(std::string_view)> DefaultLoadDatas() {
  return [](std::string_view package) { return deploy::LoadDatas(package); };
}

std::function<Result<>(const ByteSink&)> DefaultExportPackage() {
  return [](const ByteSink& sink) { return service::ExportPackage(sink); };
}

}  // namespace corvane::web::controller::system

namespace corvane::web::controller::system {

Northbound WithDefaults(Northbound n, const std::filesystem::path& cert_dir) {
  namespace ua = transpond::opcuaserver;
  if (!n.OpcUaReset) n.OpcUaReset = [] { ua::Reset(); };
  if (!n.OpcUaStop) n.OpcUaStop = [] { ua::Stop(); };
  if (!n.GenerateServerCert) {
    // The directory is captured as a string of its own, because cert_dir is a reference that may
    // be gone when the function is called later.
    n.GenerateServerCert = [dir = cert_dir.string()](int bits, std::chrono::seconds validity) {
      return ua::GenerateServerCert(bits, validity, dir);
    };
  }
  if (!n.CreateClientCert) {
    n.CreateClientCert = [dir = cert_dir.string()](service::ZipWriter& zip) { return ua::CreateClientCert(zip, dir); };
  }
  if (!n.HuaweiRestart) n.HuaweiRestart = [] { transpond::huawei::Restart(); };
  if (!n.HuaweiConnected) n.HuaweiConnected = [] { return transpond::huawei::Connected(); };
  return n;
}

}  // namespace corvane::web::controller::system
