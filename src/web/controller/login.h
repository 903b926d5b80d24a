// Password login, logout and the captcha routes (mounted on the root of the server).
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/controller/controller.h"

namespace corvane::web::controller {

// Failed-login counts per client address; an entry lives 3 minutes after its last write and
// expired entries are swept every 10 minutes.
class FailureCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailureCache(Clock::duration ttl = std::chrono::minutes(3), Clock::duration sweep = std::chrono::minutes(10));
  int Get(const std::string& addr, Clock::time_point now = Clock::now());
  void Set(const std::string& addr, int count, Clock::time_point now = Clock::now());
  void Delete(const std::string& addr);
  std::size_t Size();

 private:
  void SweepLocked(Clock::time_point now);
  std::mutex mu_;
  std::map<std::string, std::pair<int, Clock::time_point>> items_;
  Clock::duration ttl_;
  Clock::duration sweep_;
  Clock::time_point last_sweep_;
};

// POST /login, /api/v1/login; GET, POST /logout, /api/v1/logout; POST /api/v1/auth/logout.
class LoginController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& root) override;
  void login(http::Context& c);
  void logout(http::Context& c);
  FailureCache& Failures() { return failures_; }

 private:
  FailureCache failures_;
};

// In-memory captchas of 6 digits, rendered as 240 x 80 PNG images.
class CaptchaStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CaptchaStore(std::size_t capacity = 10000, Clock::duration ttl = std::chrono::minutes(10));
  // A new captcha; returns its ID (20 letters and digits).
  std::string New();
  // New digits for an existing ID; false when unknown.
  bool Reload(const std::string& id);
  std::optional<std::string> Digits(const std::string& id);
  // Checks and forgets an answer.
  bool Verify(const std::string& id, std::string_view answer);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, Clock::time_point>> items_;
  std::size_t capacity_;
  Clock::duration ttl_;
};

// PNG image of the digits (width x height).
std::string RenderCaptcha(std::string_view digits, int width = 240, int height = 80);

// GET /captcha/refresh, GET /captcha/server/:name.
class CaptchaController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& root) override;
  void refresh(http::Context& c);
  void serve(http::Context& c);
  CaptchaStore& Store() { return store_; }

 private:
  CaptchaStore store_;
};

}  // namespace corvane::web::controller
