// The one blocking HTTP client of the tree, over libcurl: one request per call, always with a
// time-out and a cap on the response size; only http and https are spoken.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace corvane::net::http_client {

// Codes of the transport failures (Error::Is).
inline constexpr std::string_view kCodeTooLarge = "http.too_large";   // the answer passed max_response
inline constexpr std::string_view kCodeAborted = "http.aborted";      // cancelled() turned true
inline constexpr std::string_view kCodeTransport = "http.transport";  // connect, TLS, time-out, protocol

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
  std::string url;
  // Header lines "Name: value"; "Name:" removes a header libcurl would add of its own.
  std::vector<std::string> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};  // whole request; never unlimited
  size_t max_response = 16 << 20;
  int max_redirects = 0;  // redirects followed (to http and https only); 0: none
  // HTTP basic authentication when username is not empty (never part of the URL or messages).
  std::string username;
  std::string password;
  // Polled while the request runs; true aborts it.
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  std::string body;
  // Header fields of the final answer: names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of the field of that name (any letter case), or empty.
  std::string Header(std::string_view name) const;
};

// Any HTTP status is a response. A transport failure is the error "<Method> \"<url>\": <reason>"
// (method as "Get", URL through Redact); the reason is its cause and carries one of the codes.
Result<Response> Perform(const Request& req);

// The URL with the password of its user information masked: "https://u:***@h/p".
std::string Redact(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string path;  // "/" when the URL has none
};
// The parts of an absolute URL, or nullopt when it does not parse as one.
std::optional<UrlParts> SplitUrl(std::string_view url);

}  // namespace corvane::net::http_client
