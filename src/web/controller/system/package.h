// The deploy package loader and writer the controller uses unless its options name others.
#pragma once
#include <functional>
#include <string_view>

#include "web/controller/system/system.h"

namespace corvane::web::controller::system {

std::function<Result<>(std::string_view)> DefaultLoadDatas();
std::function<Result<>(const ByteSink&)> DefaultExportPackage();

}  // namespace corvane::web::controller::system
