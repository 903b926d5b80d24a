#include "web/controller/system/package.h"

#include "deploy/deploy.h"
#include "service/deploy_package.h"

namespace corvane::web::controller::system {

std::function<Result<>(std::string_view)> DefaultLoadDatas() {
  return [](std::string_view package) { return deploy::LoadDatas(package); };
}

std::function<Result<>(const ByteSink&)> DefaultExportPackage() {
  return [](const ByteSink& sink) { return service::ExportPackage(sink); };
}

}  // namespace corvane::web::controller::system
