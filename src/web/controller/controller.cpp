/*
 * Writes the JSON replies that controllers share and keeps the process-wide controller registry
 * and the request guards. Plain replies answer 200 and carry the outcome in "success", while the
 * 400, 403 and 500 replies also abort the request. ErrorResponse takes its status from the error
 * and falls back to InternalErrorResponse when the error has no API record. The registry, the root
 * slots and the demo callback live in one static object behind one mutex, which is held to copy or
 * change them but not while the callback runs.
 */
#include "web/controller/controller.h"

#include <map>
#include <mutex>
#include <typeinfo>

#include "errcodes/errcodes.h"
#include "log/log.h"

namespace corvane::web::controller {

namespace {

// mu guards the other members. entries is a vector because its order is the mount order; roots is
// keyed by the integer value of RootSlot.
struct ControllerList {
  std::mutex mu;
  std::vector<std::shared_ptr<Controller>> entries;
  std::map<int, std::shared_ptr<Controller>> roots;
  std::function<bool()> demo;
};

// The function-local static is built on first use, so a call made during static initialisation of
// another unit still finds a constructed registry.
ControllerList& Reg() {
  static ControllerList r;
  return r;
}

bool DemoOn() {
  // The callback is copied under the lock and called after its release. The mutex is not
  // recursive, so a callback that called SetDemoFlag under the lock would deadlock.
  std::function<bool()> fn;
  {
    std::lock_guard lk(Reg().mu);
    fn = Reg().demo;
  }
  return fn && fn();
}

// The role of the current user; "" when none can be resolved.
std::string CurrentRole(http::Context& c) {
  auto u = authz::GetCurrentUser(c);
  return u ? u->Role : std::string();
}

}  // namespace

OrderedJson APIResponse::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["success"] = Success;
  if (!Code.empty()) j["code"] = Code;
  if (!Msg.empty()) j["msg"] = Msg;
  // A field holding JSON null is left out just like an unset one.
  if (ErrArgs && !ErrArgs->is_null()) j["errArgs"] = *ErrArgs;
  if (Data && !Data->is_null()) j["data"] = *Data;
  return j;
}

void BaseController::SuccessResponse(http::Context& c, const Json& data) const {
  Json body = {{"data", data}, {"success", true}};
  c.JSON(200, body);
}

void BaseController::SuccessResponse(http::Context& c, const OrderedJson& data) const {
  // "data" sorts before "success", so the envelope keeps the key order of map replies.
  OrderedJson body = OrderedJson::object();
  body["data"] = data;
  body["success"] = true;
  c.JSON(200, body);
}

void BaseController::FailResponse(http::Context& c, std::string_view msg) const {
  Json body = {{"msg", msg}, {"success", false}};
  c.JSON(200, body);
}

void BaseController::FailureResponse(http::Context& c, std::string_view code, std::string_view msg) const {
  Json body = {{"code", code}, {"msg", msg}, {"success", false}};
  c.JSON(200, body);
}

void BaseController::FailResponseWithCode(http::Context& c, std::string_view code, std::string_view msg) const {
  FailureResponse(c, code, msg);
}

void BaseController::BadRequestResponse(http::Context& c, std::string_view msg) const {
  Json body = {{"msg", msg}, {"success", false}};
  c.AbortWithJSON(400, body);
}

void BaseController::ForbiddenResponse(http::Context& c, std::string_view msg) const {
  Json body = {{"msg", msg}, {"success", false}};
  c.AbortWithJSON(403, body);
}

// The bool result lets a handler write "if (InternalErrorResponse(c, r)) return;" and go on with
// the value only on success.
bool BaseController::InternalErrorResponse(http::Context& c, const Error* err) const {
  if (!err) return false;
  log::Module("web").WithError(*err).Error("internal error");
  Json body = {{"msg", err->What()}, {"success", false}};
  c.AbortWithJSON(500, body);
  return true;
}

void BaseController::ErrorResponse(http::Context& c, const Error& err) const {
  auto rec = errcodes::ErrorResponse::From(err);
  if (!rec) {
    InternalErrorResponse(c, &err);
    return;
  }
  APIResponse r;
  r.Success = false;
  r.Code = rec->ErrorCode;
  r.Msg = rec->ErrorMsg;
  if (!rec->ErrorArgs.IsNull()) r.ErrArgs = ::corvane::ToJson(rec->ErrorArgs);
  // A status outside 100 to 999 becomes 500: a record with 0 answers 500, one with 404 keeps 404.
  int status = rec->StatusCode >= 100 && rec->StatusCode <= 999 ? rec->StatusCode : 500;
  c.AbortWithJSON(status, r.ToJson());
}

std::string BaseController::GetCurrentUsername(const http::Context& c) const {
  // The "userModel" entry may be missing or may hold an empty optional, hence both tests before
  // the identity is tried.
  if (const auto* m = c.GetAs<std::optional<User>>("userModel"); m && *m) return (*m)->Username;
  if (const auto* u = authz::Identity(c)) return u->Username;
  return {};
}

void Register(std::shared_ptr<Controller> c) {
  if (!c) return;
  std::lock_guard lk(Reg().mu);
  auto& entries = Reg().entries;
  // Controller is polymorphic, so typeid on the dereferenced pointer gives the concrete class, not
  // Controller.
  const std::type_info& type = typeid(*c);
  for (auto& e : entries) {
    if (typeid(*e) == type) {
      e = std::move(c);
      return;
    }
  }
  entries.push_back(std::move(c));
}

std::vector<std::shared_ptr<Controller>> Controllers() {
  std::lock_guard lk(Reg().mu);
  // Returns a copy, so callers can run Init on the entries without holding the lock.
  return Reg().entries;
}

void ClearControllers() {
  std::lock_guard lk(Reg().mu);
  Reg().entries.clear();
  Reg().roots.clear();
}

void RegisterRoot(RootSlot slot, std::shared_ptr<Controller> c) {
  std::lock_guard lk(Reg().mu);
  Reg().roots[static_cast<int>(slot)] = std::move(c);
}

std::shared_ptr<Controller> RegisteredRoot(RootSlot slot) {
  std::lock_guard lk(Reg().mu);
  auto it = Reg().roots.find(static_cast<int>(slot));
  return it == Reg().roots.end() ? nullptr : it->second;
}

http::Handler AdminFilter() {
  return [](http::Context& c) {
    if (c.Method() == "GET") return;
    if (CurrentRole(c) == "admin") return;
    Json body = {{"msg", "permission denied"}};
    c.AbortWithJSON(403, body);
  };
}

http::Handler RoleFilter(std::vector<std::string> roles) {
  return [roles = std::move(roles)](http::Context& c) {
    if (c.Method() == "GET") return;
    std::string role = CurrentRole(c);
    if (role == "admin") return;
    for (const auto& r : roles) {
      // An unresolved role is the empty string; the first test keeps it from matching an empty
      // entry in roles.
      if (!role.empty() && r == role) return;
    }
    Json body = {{"msg", "permission denied"}, {"role", role}};
    c.AbortWithJSON(403, body);
  };
}

http::Handler checkDemo() {
  return [](http::Context& c) {
    if (DemoOn()) c.AbortWithStatus(403);
  };
}

void SetDemoFlag(std::function<bool()> demo) {
  std::lock_guard lk(Reg().mu);
  Reg().demo = std::move(demo);
}

Json QueryResponse(int64_t total, Json items) { return Json{{"items", std::move(items)}, {"total", total}}; }

}  // namespace corvane::web::controller
