// The history back ends speak HTTP through the shared client; their requests connect within
// 10 s or the whole time-out when that is shorter.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "net/http_client/http_client.h"

namespace corvane::tsdb::common {

namespace http_client = ::corvane::net::http_client;

inline http_client::Request NewRequest(std::string method, std::string url, std::chrono::milliseconds timeout,
                                const std::atomic<bool>* abort = nullptr) {
  http_client::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = std::max(timeout, std::chrono::milliseconds(1));
  req.connect_timeout = std::min(req.timeout, std::chrono::milliseconds(10000));
  if (abort != nullptr) req.cancelled = [abort] { return abort->load(); };
  return req;
}

}  // namespace corvane::tsdb::common
