// An HTTP client for tests of the real program over loopback (libcurl): JSON, form and multipart
// requests with the login token.
#pragma once
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {

struct Answer {
  long status = 0;
  std::string body;
  // Exceptions are off: a body that is not JSON, an empty one included, gives a discarded value,
  // so test is_object() before reading members.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class Http {
 public:
  explicit Http(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  // Read afresh by each Send; while empty, no X-Token header is sent.
  std::string token;

  // One request; the login token goes along unless with_token is false.
  Answer Send(const std::string& method, const std::string& path, const std::string& body = {},
              const std::string& content_type = {}, bool with_token = true) {
    Answer a;
    CURL* c = curl_easy_init();
    curl_slist* h = nullptr;
    if (with_token && !token.empty()) h = curl_slist_append(h, ("X-Token: " + token).c_str());
    if (!content_type.empty()) h = curl_slist_append(h, ("Content-Type: " + content_type).c_str());
    std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes only the verb. Without POSTFIELDS an empty POST or PUT would go out as
    // a request without a body.
    if (!body.empty() || method == "POST" || method == "PUT") {
      // libcurl keeps this pointer and does not copy, so body must live until the perform; the
      // explicit size lets zero bytes through.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return a;
  }
  Answer Json_(const std::string& method, const std::string& path, const nlohmann::json& body) {
    return Send(method, path, body.dump(), "application/json");
  }
  Answer Form(const std::string& path, const std::string& body) {
    return Send("POST", path, body, "application/x-www-form-urlencoded");
  }
  Answer Get(const std::string& path, bool with_token = true) { return Send("GET", path, {}, {}, with_token); }
  Answer Post(const std::string& path, const nlohmann::json& body) { return Json_("POST", path, body); }
  // A workbook upload: one multipart part "file".
  Answer Upload(const std::string& path, const std::string& data) {
    return Multipart(path, {}, "file", data, "c.xlsx");
  }
  // A multipart form of text fields and at most one file part.
  Answer Multipart(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::string& file_field = {}, const std::string& file_data = {},
                   const std::string& file_name = "f.pem") {
    // Fixed, so no field value or file data may contain this boundary line.
    const std::string b = "testBoundary5d2";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    if (!file_field.empty()) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + file_name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file_data + "\r\n";
    }
    // The two trailing dashes end the form; with no fields and no file this line is the whole
    // body.
    body += "--" + b + "--\r\n";
    return Send("POST", path, body, "multipart/form-data; boundary=" + b);
  }

 private:
  static size_t Sink(char* p, size_t size, size_t n, void* out) {
    // May run several times for one reply, hence append; returning any other count makes curl
    // abort the transfer.
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  std::string base_;
};

// True once cond holds, polled every 100 ms until the limit.
template <typename F>
bool EventuallyTrue(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A last try, so cond runs even with a zero limit and a change during the final sleep still
  // counts.
  return cond();
}

}  // namespace corvane::testing
