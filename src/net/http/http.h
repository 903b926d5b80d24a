// A small blocking HTTP client over libcurl: one request per call, always with a time-out and a
// cap on the response size.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "util/error.h"

namespace corvane::net::http {

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE
  std::string url;
  std::string body;
  std::string content_type;  // sent when not empty
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};  // whole request; never unlimited
  size_t max_response = 16 << 20;
  // HTTP basic authentication when username is not empty (never part of the URL or messages).
  std::string username;
  std::string password;
  // Polled while the request runs; true aborts it.
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  std::string body;
};

// Transport failures (connect, time-out, oversized answer, abort) are errors; any HTTP status is a
// response.
Result<Response> Perform(const Request& req);

// The URL without its user information, for messages.
std::string Redact(const std::string& url);

}  // namespace corvane::net::http
