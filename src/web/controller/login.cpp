/*
 * Handles password login and logout, and counts failed logins per client address. A login reads
 * the address's count, binds the body, checks that both fields are filled, looks the user up and
 * compares the password. A refusal at the user or password stage stores the count plus one, while
 * success deletes the entry and answers with a token. The cache locks itself inside each public
 * call, so handlers need no lock of their own.
 */
#include "web/controller/login.h"

#include "log/log.h"

namespace corvane::web::controller {

namespace {

struct LoginRequest {
  std::string username;
  std::string password;
};

// The body as JSON (JSON content type) or as form fields (anything else).
Result<LoginRequest> BindLogin(const http::Context& c) {
  LoginRequest r;
  if (c.ContentType() == "application/json") {
    if (c.Body().empty()) return Fail("EOF");
    auto j = ParseJson(c.Body());
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return Failf("json: cannot unmarshal {} into Go value of type LoginRequest", j->type_name());
    // A missing or null key leaves its field empty, so it ends in the "is required" replies of
    // login rather than in a type error. A number as "password" fails here, with the key named in
    // the message.
    for (auto [key, field] : {std::pair{"username", &r.username}, std::pair{"password", &r.password}}) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string()) {
        return Failf("json: cannot unmarshal {} into Go struct field LoginRequest.{} of type string", it->type_name(), key);
      }
      *field = it->get<std::string>();
    }
    return r;
  }
  if (const auto& err = c.FormError()) return std::unexpected(*err);
  r.username = c.FormValue("username").value_or("");
  r.password = c.FormValue("password").value_or("");
  return r;
}

}  // namespace

// ---- FailureCache ----

FailureCache::FailureCache(Clock::duration ttl, Clock::duration sweep)
    : ttl_(ttl), sweep_(sweep), last_sweep_(Clock::now()) {}

// The caller holds mu_. Entries outlive their expiry until a sweep is due, which is why Get tests
// the age itself. With the defaults and a last sweep at minute 0, an entry set at minute 1 reads
// as 0 from minute 4 but stays in the map until a Get or Set at minute 10 or later.
void FailureCache::SweepLocked(Clock::time_point now) {
  if (now - last_sweep_ < sweep_) return;
  last_sweep_ = now;
  std::erase_if(items_, [&](const auto& kv) { return now - kv.second.second >= ttl_; });
}

int FailureCache::Get(const std::string& addr, Clock::time_point now) {
  std::lock_guard lk(mu_);
  SweepLocked(now);
  auto it = items_.find(addr);
  if (it == items_.end() || now - it->second.second >= ttl_) return 0;
  return it->second.first;
}

// Each write restarts the entry's lifetime, so failures two minutes apart keep adding up under the
// default of three.
void FailureCache::Set(const std::string& addr, int count, Clock::time_point now) {
  std::lock_guard lk(mu_);
  SweepLocked(now);
  items_[addr] = {count, now};
}

void FailureCache::Delete(const std::string& addr) {
  std::lock_guard lk(mu_);
  items_.erase(addr);
}

// Includes expired entries that no sweep has removed yet.
std::size_t FailureCache::Size() {
  std::lock_guard lk(mu_);
  return items_.size();
}

// ---- LoginController ----

void LoginController::Init(http::RouterGroup& root) {
  auto login = [this](http::Context& c) { this->login(c); };
  auto logout = [this](http::Context& c) { this->logout(c); };
  root.POST("/login", login);
  root.POST("/api/v1/login", login);
  root.GET("/logout", logout);
  root.POST("/logout", logout);
  root.GET("/api/v1/logout", logout);
  root.POST("/api/v1/logout", logout);
  root.POST("/api/v1/auth/logout", logout);
}

void LoginController::login(http::Context& c) {
  std::string addr = c.ClientIP();
  int count = failures_.Get(addr);
  auto req = BindLogin(c);
  if (!req) {
    // A body that cannot be read is the client's fault: 400 with the decoder's message.
    BadRequestResponse(c, req.error().What());
    return;
  }
  if (req->username.empty()) {
    BadRequestResponse(c, "username is required");
    return;
  }
  if (req->password.empty()) {
    BadRequestResponse(c, "password is required");
    return;
  }
  auto users = authz::Users();
  std::optional<User> user = users ? users->GetUserByUsername(req->username) : std::nullopt;
  int next = count + 1;
  // Refusals of the credentials are sent with status 200 and "success" false; with a stored count
  // of 2 the reply carries "failureCount" 3.
  auto fail = [&](const char* code, const char* msg) {
    failures_.Set(addr, next);
    Json body = {{"code", code}, {"failureCount", next}, {"msg", msg}, {"success", false}};
    c.JSON(200, body);
  };
  if (!user || user->Username.empty()) {
    fail("login_2", "incorrect username or password");
    return;
  }
  if (user->Disabled) {
    fail("login_1", "user is disabled");
    return;
  }
  if (!users->ComparePassword(*user, req->password)) {
    fail("login_2", "incorrect username or password");
    return;
  }
  log::Module("web").Info("user login: {}", user->Username);
  failures_.Delete(addr);
  auto token = authz::LoginSuccess(c, user->Username);
  if (InternalErrorResponse(c, token)) return;
  OrderedJson data = OrderedJson::object();
  data["token"] = *token;
  data["userInfo"] = authz::UserJson(*user);
  SuccessResponse(c, data);
}

void LoginController::logout(http::Context& c) {
  authz::Logout(c);
  SuccessResponse(c, Json(nullptr));
}

}  // namespace corvane::web::controller
