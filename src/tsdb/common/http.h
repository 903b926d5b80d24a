// The small HTTP client of the history back ends (libcurl). Every request has a time-out and a cap
// on the response size; only http and https are spoken, redirects are not followed.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace corvane::tsdb::common {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string username;  // basic authentication when not empty
  std::string password;
  std::chrono::milliseconds timeout{30000};  // whole request, connect included
  size_t max_response = size_t{16} << 20;    // bytes of body
  const std::atomic<bool>* abort = nullptr;  // when it turns true the request ends with an error
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The first header of that name (any letter case), or empty.
  std::string Header(std::string_view name) const;
};

// Sends the request; a transport failure (refused, time-out, too large, aborted) is an error, any
// HTTP status is a response.
Result<HttpResponse> HttpDo(const HttpRequest& req);

}  // namespace corvane::tsdb::common
