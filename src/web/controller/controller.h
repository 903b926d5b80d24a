// The controller contract, the reply operations every controller shares, the registry the
// router mounts under "/api", and the role and demo guards.
//
// A controller under "/api":
//
//   class DataChannelController : public Controller, public BaseController {
//    public:
//     void Init(http::RouterGroup& api) override {
//       auto g = api.Group("/v1/datachannel", authz::HandleAuth, AdminFilter());
//       g.GET("", [this](http::Context& c) { all(c); });
//     }
//   };
//   void Register() { controller::Register(std::make_shared<DataChannelController>()); }
//
// (in web/controller/<folder>/), with one line calling that Register in the controller table
// (web/controllers.cpp), which start-up runs.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/value.h"
#include "web/authz/authz.h"
#include "web/http/router.h"

namespace corvane::web::controller {

using authz::User;

// The typed-error reply; keys in field order, empty ones left out (success always written).
struct APIResponse {
  bool Success = false;
  std::string Code;
  std::string Msg;
  std::optional<OrderedJson> ErrArgs;
  std::optional<OrderedJson> Data;
  OrderedJson ToJson() const;
};

class BaseController {
 public:
  // 200 {"data": data, "success": true}
  void SuccessResponse(http::Context& c, const Json& data = nullptr) const;
  void SuccessResponse(http::Context& c, const OrderedJson& data) const;
  // 200 {"msg", "success": false}
  void FailResponse(http::Context& c, std::string_view msg) const;
  // 200 {"code", "msg", "success": false}
  void FailureResponse(http::Context& c, std::string_view code, std::string_view msg) const;
  void FailResponseWithCode(http::Context& c, std::string_view code, std::string_view msg) const;
  // 400 {"msg", "success": false}; ends the request.
  void BadRequestResponse(http::Context& c, std::string_view msg) const;
  // 403 {"msg", "success": false}; ends the request.
  void ForbiddenResponse(http::Context& c, std::string_view msg) const;
  // Without an error: writes nothing and returns false. With one: logs "internal error",
  // answers 500 {"msg": error text, "success": false}, ends the request and returns true.
  bool InternalErrorResponse(http::Context& c, const Error* err) const;
  template <typename T>
  bool InternalErrorResponse(http::Context& c, const Result<T>& r) const {
    return r ? false : InternalErrorResponse(c, &r.error());
  }
  // An error carrying an API code or status: that status with APIResponse{false, code, msg,
  // args}; any other error: InternalErrorResponse.
  void ErrorResponse(http::Context& c, const Error& err) const;

  std::optional<User> GetCurrentUser(http::Context& c) const { return authz::GetCurrentUser(c); }
  // The username without reading the user table: the resolved user, else the identity.
  std::string GetCurrentUsername(const http::Context& c) const;
};

// Every controller registers its routes once on the group it is given.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void Init(http::RouterGroup& group) = 0;
};

// Adds a controller at the end of the registry, which the router mounts in that order; a
// controller of the same type already registered is replaced in its place.
void Register(std::shared_ptr<Controller> c);
// The registered controllers in registration order.
std::vector<std::shared_ptr<Controller>> Controllers();
// Removes every entry, root controllers included (tests).
void ClearControllers();

// Controllers the router mounts itself, not in the registry: it calls their Init directly (the
// root controllers on the server's root, the data controller a second time under "/ws/api").
enum class RootSlot : int { Info = 1, OAuth2, OAuth2Login, WsApiData };
void RegisterRoot(RootSlot slot, std::shared_ptr<Controller> c);
std::shared_ptr<Controller> RegisteredRoot(RootSlot slot);

// GET passes; any other method needs the role "admin": else 403 {"msg":"permission denied"}.
http::Handler AdminFilter();
// GET passes; "admin" and the listed roles pass; else 403 {"msg":"permission denied","role":role}.
http::Handler RoleFilter(std::vector<std::string> roles);
// With the demo flag on, every request ends with 403 and an empty body.
http::Handler checkDemo();
// The demo flag (read at every request); off until set.
void SetDemoFlag(std::function<bool()> demo);

// The reply envelope of list routes: {"items": items, "total": total}.
Json QueryResponse(int64_t total, Json items);

}  // namespace corvane::web::controller
