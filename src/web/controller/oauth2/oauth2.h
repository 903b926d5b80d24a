// The OAuth2 controllers on the server's root:
//   oauth2Controller:      GET/POST /oauth2/authorize, GET/POST /oauth2/token, GET /oauth2/userinfo,
//                          GET /oauth2/callback (the gateway as authorization server);
//   OAuth2LoginController: GET/POST /oauth2_login, GET/POST /oauth2_callback (a round trip through
//                          the outside provider of the OAuth2 settings, read at every request; it
//                          shows the provider's user information and logs nobody in).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "web/controller/controller.h"

namespace corvane::web::controller::oauth2 {

// The web application's start page (the embedded "index.html").
using StartPage = std::function<std::string()>;

class oauth2Controller : public Controller, public BaseController {
 public:
  explicit oauth2Controller(StartPage start_page) : start_page_(std::move(start_page)) {}
  void Init(http::RouterGroup& root) override;

 private:
  void authorize(http::Context& c) const;
  void token(http::Context& c) const;
  void userinfo(http::Context& c) const;
  void callback(http::Context& c) const;

  StartPage start_page_;
};

// States handed out by "/oauth2_login": each is accepted once, within kLifetime; at most kMax are
// kept (the oldest goes first).
class IssuedStates {
 public:
  static constexpr std::chrono::minutes kLifetime{10};
  static constexpr size_t kMax = 1024;
  void Issue(const std::string& state);
  // True (and forgotten) when the state was issued and has not expired.
  bool Take(const std::string& state);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;  // issue order
  };
  std::mutex mu_;
  std::map<std::string, Entry> issued_;
  uint64_t next_ = 0;
};

class OAuth2LoginController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& root) override;

 private:
  void oauth2Login(http::Context& c);
  void oauth2Callback(http::Context& c);

  IssuedStates states_;
};

// Time limits and the reply bound of the outside provider's requests.
inline constexpr std::chrono::seconds kProviderConnectTimeout{5};
inline constexpr std::chrono::seconds kProviderTimeout{10};
inline constexpr size_t kProviderMaxReply = 1u << 20;

void Register(StartPage start_page);
void RegisterLogin();

}  // namespace corvane::web::controller::oauth2
