// The deploy package loader and writer the controller uses unless its options name others.
#pragma once
#include <atomic>
#include <functional>
#include <string_view>

#include "web/controller/system/system.h"

namespace corvane::web::controller::system {

std::function<Result<>(std::string_view)> DefaultLoadDatas();
std::function<Result<>(const ByteSink&)> DefaultExportPackage();
struct SystemController::State {
  Options o;
  std::atomic<bool> exiting{false};
};

// The members left empty filled with the process-wide OPC UA server (certificates in cert_dir)
// and Huawei link.
Northbound WithDefaults(Northbound n, const std::filesystem::path& cert_dir);

}  // namespace corvane::web::controller::system
