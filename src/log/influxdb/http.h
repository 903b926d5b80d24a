// The sink's HTTP client: the shared blocking libcurl client with time-outs and size caps.
#pragma once
#include "net/http/http.h"

namespace corvane::log::influxdb {
namespace http = ::corvane::net::http;
}  // namespace corvane::log::influxdb
