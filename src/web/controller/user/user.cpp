/*
 * Answers the account, user and user-group requests by translating between HTTP and the stores. A
 * handler first binds the query or body with one of the Bind helpers, stops with an error reply if
 * that fails, then calls a short-lived UserStore or UserGroupStore and sends the result as JSON.
 * Login is required on each route group here; the user and group administration routes add
 * AdminFilter, while the routes for the caller's own account and the group selection list do not.
 */
#include "web/controller/user/user.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "models/request.h"
#include "models/user.h"
#include "service/user_groups_store.h"
#include "service/users_store.h"
#include "web/authz/authz.h"

namespace corvane::web::controller::user {

namespace {

log::Log Log() { return log::Module("web"); }

// An integer query field as the form binder reads it: absent or empty is 0.
Result<int64_t> BindInt(const http::Context& c, std::string_view key) {
  // Kept in a local string because from_chars works on pointers into it, and the error texts quote
  // it.
  std::string v = c.Query(key);
  if (v.empty()) return int64_t{0};
  int64_t out = 0;
  // from_chars skips no blanks and takes no plus sign, so "+5" and " 5" fail, while "-1" is
  // accepted and returned as -1.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", v);
  // The end pointer must reach the end of the text: "12x" parses 12, stops at the "x" and is
  // refused as invalid syntax instead of counting as 12.
  if (ec != std::errc() || p != v.data() + v.size()) return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", v);
  return out;
}

// Limit is bound before offset, so when both are malformed the reply names the limit. A missing
// limit or offset reaches the store as 0, and negative numbers are passed on unchecked.
Result<models::UserQueryRequest> BindUserQuery(const http::Context& c) {
  models::UserQueryRequest r;
  r.Search = c.Query("search");
  r.Role = c.Query("role");
  auto limit = BindInt(c, "limit");
  if (!limit) return Fail(limit.error());
  auto offset = BindInt(c, "offset");
  if (!offset) return Fail(offset.error());
  r.Limit = *limit;
  r.Offset = *offset;
  return r;
}

Result<models::UserGroupQueryRequest> BindGroupQuery(const http::Context& c) {
  models::UserGroupQueryRequest r;
  r.Name = c.Query("name");
  auto limit = BindInt(c, "limit");
  if (!limit) return Fail(limit.error());
  auto offset = BindInt(c, "offset");
  if (!offset) return Fail(offset.error());
  r.Limit = *limit;
  r.Offset = *offset;
  return r;
}

// An empty body is answered as "EOF" before the parser sees it, so the caller gets this short text
// and not a parser message.
Result<OrderedJson> BodyJson(const http::Context& c) {
  if (c.Body().empty()) return Fail("EOF");
  return ParseJson(c.Body());
}

Result<models::User> BindUser(const http::Context& c) {
  auto j = BodyJson(c);
  if (!j) return Fail(j.error());
  auto u = models::UserFromJson(*j);
  if (!u) return Fail(u.error());
  u->Password.clear();  // never taken from a request record
  return u;
}

Result<models::UserGroup> BindGroup(const http::Context& c) {
  auto j = BodyJson(c);
  if (!j) return Fail(j.error());
  return models::UserGroupFromJson(*j);
}

// One element that does not bind fails the whole list, so the stores never see part of a request.
// A null body counts as an empty list.
Result<std::vector<models::User>> BindMembers(const http::Context& c) {
  auto j = BodyJson(c);
  if (!j) return Fail(j.error());
  if (j->is_null()) return std::vector<models::User>{};
  if (!j->is_array()) return Failf("json: cannot unmarshal {} into Go value of type []models.User", j->type_name());
  std::vector<models::User> out;
  for (const auto& e : *j) {
    auto u = models::UserFromJson(e);
    if (!u) return Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

// Text fields of a JSON body (always, or for the JSON content type) or of the form.
Result<std::map<std::string, std::string>> BindTexts(const http::Context& c, std::initializer_list<const char*> keys,
                                                     bool json_always = false) {
  std::map<std::string, std::string> out;
  if (json_always || c.ContentType() == "application/json") {
    auto j = BodyJson(c);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Failf("json: cannot unmarshal {} into Go value of type struct", j->type_name());
    for (const char* k : keys) {
      auto it = j->find(k);
      // A missing or null key gets no entry in the map. Callers read with operator[], which yields
      // an empty string for it, so {"password":null}, {"password":""} and {} all end in the same
      // "is required" reply.
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string()) return Failf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(), k);
      out[k] = it->get<std::string>();
    }
    return out;
  }
  // A form that could not be parsed is reported here; otherwise its fields would read as empty
  // below and the caller would see a misleading "is required" message.
  if (const auto& err = c.FormError()) return std::unexpected(*err);
  // Unlike the JSON branch, this one enters each requested key, with an empty string for an absent
  // field.
  for (const char* k : keys) out[k] = c.FormValue(k).value_or("");
  return out;
}

// Starts from an explicit array so that an empty list is sent as [] and not as null.
OrderedJson GroupsJson(const std::vector<models::UserGroup>& groups) {
  OrderedJson a = OrderedJson::array();
  for (const auto& g : groups) a.push_back(models::ToJson(g));
  return a;
}

OrderedJson UsersJson(const std::vector<models::User>& users) {
  OrderedJson a = OrderedJson::array();
  for (const auto& u : users) a.push_back(models::ToJson(u));
  return a;
}

}  // namespace

// ---- own account ----

void meController::Init(http::RouterGroup& api) {
  // The handlers registered here and in the other Init methods capture a bare this, so the
  // controller object must outlive the router that holds them.
  auto g = api.Group("/v1", authz::HandleAuth);
  g.GET("/auth/authenticate", [this](http::Context& c) { authenticate(c); });
  g.POST("/me/changePassword", [this](http::Context& c) { changePassword(c); });
  g.POST("/me/verifyPassword", [this](http::Context& c) { verifyPassword(c); });
  g.GET("/me/userGroups", [this](http::Context& c) { userGroups(c); });
  g.GET("/user/self/userGroups", [this](http::Context& c) { userGroups(c); });
}

// Answers success even when no current user is found; the reply then has null "userGroups" and
// "userInfo" and lacks "name" and "username". A failed group lookup does not fail the request
// either: "userGroups" becomes null, which a client can tell from the [] of a user without groups.
void meController::authenticate(http::Context& c) const {
  auto u = GetCurrentUser(c);
  // Keys in the order of map replies.
  OrderedJson data = OrderedJson::object();
  data["is_superuser"] = true;
  if (u) {
    data["name"] = u->Name;
    auto groups = service::UserGroupStore{}.FindAllUserGroups(*u);
    data["userGroups"] = groups ? GroupsJson(*groups) : OrderedJson(nullptr);
    data["userInfo"] = models::ToJson(*u);
    data["username"] = u->Username;
  } else {
    data["userGroups"] = nullptr;
    data["userInfo"] = nullptr;
  }
  SuccessResponse(c, data);
}

void meController::changePassword(http::Context& c) const {
  // The last argument forces JSON whatever the content type says, so a form post to this route
  // fails in the parser. updateUserPassword leaves it out and takes both kinds.
  auto req = BindTexts(c, {"oldPassword", "password", "passwordConfirm"}, true);
  if (!req) {
    InternalErrorResponse(c, &req.error());
    return;
  }
  // A non-const reference, because operator[] inserts the keys the body did not have.
  auto& f = *req;
  if (f["oldPassword"].empty()) {
    BadRequestResponse(c, "old password is required");
    return;
  }
  if (f["password"].empty()) {
    BadRequestResponse(c, "new password is required");
    return;
  }
  if (f["password"] != f["passwordConfirm"]) {
    FailureResponse(c, "me_1", "password not match");
    return;
  }
  // The account comes from the login and not from the body, so a caller can change just their own
  // password. The record is fetched from the store by that name, and the old password is checked
  // against it before anything is written.
  std::string username = GetCurrentUsername(c);
  auto u = service::UserStore{}.GetUserByUsername(username);
  if (!u) {
    BadRequestResponse(c, "user not found:" + username);
    return;
  }
  if (!u->ComparePassword(f["oldPassword"])) {
    FailureResponse(c, "me_2", "password incorrect");
    return;
  }
  if (InternalErrorResponse(c, service::UserStore{}.ChangePassowrd(*u, f["password"]))) return;
  SuccessResponse(c);
}

// A wrong password is a normal result here: the reply is a success carrying false. A request
// without a current user also gives false, since the && stops before the record is touched.
void meController::verifyPassword(http::Context& c) const {
  auto u = GetCurrentUser(c);
  bool ok = u && u->ComparePassword(c.PostForm("password"));
  SuccessResponse(c, Json(ok));
}

// Without a current user the reply is an empty array. A failed group lookup is answered as an
// error here, where authenticate sends null.
void meController::userGroups(http::Context& c) const {
  auto u = GetCurrentUser(c);
  if (!u) {
    SuccessResponse(c, Json::array());
    return;
  }
  auto groups = service::UserGroupStore{}.FindAllUserGroups(*u);
  if (InternalErrorResponse(c, groups)) return;
  SuccessResponse(c, GroupsJson(*groups));
}

// ---- users ----

void userController::Init(http::RouterGroup& api) {
  // AdminFilter sits on the group, so a route added to g is guarded without further code. The two
  // PUT paths share one handler.
  auto g = api.Group("/v1/user", authz::HandleAuth, AdminFilter());
  g.GET("/paged", [this](http::Context& c) { getPaged(c); });
  g.GET("/total", [this](http::Context& c) { total(c); });
  g.GET("", [this](http::Context& c) { all(c); });
  g.POST("", [this](http::Context& c) { create(c); });
  g.PUT("", [this](http::Context& c) { update(c); });
  g.PUT("/update", [this](http::Context& c) { update(c); });
  g.DELETE("/:id", [this](http::Context& c) { remove(c); });
  g.POST("/updateUserPassword", [this](http::Context& c) { updateUserPassword(c); });
}

void userController::getPaged(http::Context& c) const {
  auto req = BindUserQuery(c);
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  models::UserQueryResponse r;
  // Total and Items come from two calls given the same request, so both see the same search, role,
  // limit and offset.
  r.Total = service::UserStore{}.GetTotal(*req);
  r.Items = service::UserStore{}.FindByPageRequest(*req);
  SuccessResponse(c, models::ToJson(r));
}

void userController::total(http::Context& c) const {
  auto req = BindUserQuery(c);
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  SuccessResponse(c, Json(service::UserStore{}.GetTotal(*req)));
}

// Uses the same store call as getPaged but replies with the bare array, without a total. Limit and
// offset are honoured here too.
void userController::all(http::Context& c) const {
  auto req = BindUserQuery(c);
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  SuccessResponse(c, UsersJson(service::UserStore{}.FindByPageRequest(*req)));
}

void userController::create(http::Context& c) const {
  auto u = BindUser(c);
  if (!u) {
    BadRequestResponse(c, u.error().What());
    return;
  }
  // Checked before Insert so that a clash gets its own code, "user_1", which a client can tell
  // from a storage error. The mobile number takes part in the check as well as the name.
  if (service::UserStore{}.AccountInUse(u->Username, u->Mobile)) {
    FailureResponse(c, "user_1", "username is in used");
    return;
  }
  // Starts with the new-user password setting (UserStore::Insert), never a password of the request.
  if (InternalErrorResponse(c, service::UserStore{}.Insert(*u))) return;
  SuccessResponse(c, models::ToJson(*u));
}

// BindUser has cleared the password, so the record reaches the store with an empty one; a password
// sent in this body has no effect. Setting another user's password goes through
// updateUserPassword.
void userController::update(http::Context& c) const {
  auto u = BindUser(c);
  if (!u) {
    BadRequestResponse(c, u.error().What());
    return;
  }
  if (u->ID.empty()) {
    // Saving under an empty id would add an account without id or password.
    BadRequestResponse(c, "id is required");
    return;
  }
  if (InternalErrorResponse(c, service::UserStore{}.Update(*u))) return;
  SuccessResponse(c, models::ToJson(*u));
}

void userController::remove(http::Context& c) const {
  std::string id(c.Param("id"));
  if (id.empty()) {
    BadRequestResponse(c, "id param is required");
    return;
  }
  service::UserStore users;
  // An id that matches no user skips the delete and still answers success, so repeating a delete
  // gives the same reply as the first one.
  if (auto u = users.FindByID(id)) users.Delete(*u);
  SuccessResponse(c);
}

// Sets a password by username without asking for the old one, in contrast to changePassword. What
// guards it is the AdminFilter of the route group, so the route must not move to a group that has
// only the login check.
void userController::updateUserPassword(http::Context& c) const {
  auto req = BindTexts(c, {"username", "password"});
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  auto& f = *req;
  if (f["password"].empty()) {
    BadRequestResponse(c, "password is required");
    return;
  }
  if (f["username"].empty()) {
    BadRequestResponse(c, "username is required");
    return;
  }
  // Logs the name alone; the new password must stay out of the log.
  Log().Debug("updateUserPassword: setting the password of user {}", f["username"]);
  if (InternalErrorResponse(c, service::UserStore{}.ChangePassowrdByUsername(f["username"], f["password"]))) return;
  SuccessResponse(c);
}

// ---- user groups ----

void userGroupController::Init(http::RouterGroup& api) {
  auto g = api.Group("/v1/userGroup", authz::HandleAuth, AdminFilter());
  g.GET("/paged", [this](http::Context& c) { getPaged(c); });
  g.GET("", [this](http::Context& c) { query(c); });
  g.GET("/total", [this](http::Context& c) { total(c); });
  g.POST("", [this](http::Context& c) { create(c); });
  g.PUT("", [this](http::Context& c) { replace(c); });
  g.DELETE("/:id", [this](http::Context& c) { remove(c); });
  g.GET("/members/:id", [this](http::Context& c) { members(c); });
  g.POST("/addMember/:id", [this](http::Context& c) { addUser(c); });
  g.POST("/removeMember/:id", [this](http::Context& c) { removeUser(c); });
  // A second group without AdminFilter, so that a logged-in user who is no admin can fill a group
  // selection list. It shares query with the admin route, so whatever is added to that reply
  // becomes visible to these users too.
  auto sel = api.Group("/v1/user_group", authz::HandleAuth);
  sel.GET("/for_select", [this](http::Context& c) { query(c); });
}

void userGroupController::getPaged(http::Context& c) const {
  auto req = BindGroupQuery(c);
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  models::UserGroupQueryResponse r;
  r.Total = service::UserGroupStore{}.GetTotal(*req);
  r.Items = service::UserGroupStore{}.FindByRequest(*req);
  SuccessResponse(c, models::ToJson(r));
}

void userGroupController::query(http::Context& c) const {
  auto req = BindGroupQuery(c);
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  SuccessResponse(c, GroupsJson(service::UserGroupStore{}.FindByRequest(*req)));
}

void userGroupController::total(http::Context& c) const {
  auto req = BindGroupQuery(c);
  if (!req) {
    BadRequestResponse(c, req.error().What());
    return;
  }
  SuccessResponse(c, Json(service::UserGroupStore{}.GetTotal(*req)));
}

void userGroupController::create(http::Context& c) const {
  auto g = BindGroup(c);
  if (!g) {
    BadRequestResponse(c, g.error().What());
    return;
  }
  // A new group has no stored record of its own, hence the empty id; replace passes the id of the
  // group being saved.
  if (service::UserGroupStore{}.IsNameInUsed("", g->Name)) {
    FailureResponse(c, "userGroup_1", "name conflict");
    return;
  }
  if (InternalErrorResponse(c, service::UserGroupStore{}.Insert(*g))) return;
  SuccessResponse(c, models::ToJson(*g));
}

void userGroupController::replace(http::Context& c) const {
  auto g = BindGroup(c);
  if (!g) {
    BadRequestResponse(c, g.error().What());
    return;
  }
  // The id comes from the body, as this route has no id in its path, and is required before either
  // store call.
  if (g->ID.empty()) {
    BadRequestResponse(c, "id is required");
    return;
  }
  if (service::UserGroupStore{}.IsNameInUsed(g->ID, g->Name)) {
    FailureResponse(c, "userGroup_1", "name conflict");
    return;
  }
  if (InternalErrorResponse(c, service::UserGroupStore{}.Replace(*g))) return;
  SuccessResponse(c, models::ToJson(*g));
}

// Makes no lookup first, unlike the removal of a user: the result of Delete alone decides between
// the error reply and success.
void userGroupController::remove(http::Context& c) const {
  if (InternalErrorResponse(c, service::UserGroupStore{}.Delete(c.Param("id")))) return;
  SuccessResponse(c);
}

void userGroupController::members(http::Context& c) const {
  auto g = service::UserGroupStore{}.FindByID(c.Param("id"));
  if (!g) {
    // The code "usergroup_1" for a missing group differs from the "userGroup_1" of a name conflict
    // only in the case of one letter, so clients must compare codes case-sensitively.
    FailureResponse(c, "usergroup_1", "usergroup not found");
    return;
  }
  SuccessResponse(c, UsersJson(service::UserStore{}.FindAllUsers(*g)));
}

// The body is bound before the group is looked up, so a malformed list is a bad request even when
// the group does not exist. An empty or null list passes and reaches AppendUser with no users.
void userGroupController::addUser(http::Context& c) const {
  auto list = BindMembers(c);
  if (!list) {
    BadRequestResponse(c, list.error().What());
    return;
  }
  auto g = service::UserGroupStore{}.FindByID(c.Param("id"));
  if (!g) {
    FailureResponse(c, "usergroup_1", "usergroup not found");
    return;
  }
  if (InternalErrorResponse(c, service::UserGroupStore{}.AppendUser(*g, *list))) return;
  SuccessResponse(c);
}

// Takes the same body as addUser, an array of user records, and checks in the same order; the two
// differ in the final store call.
void userGroupController::removeUser(http::Context& c) const {
  auto list = BindMembers(c);
  if (!list) {
    BadRequestResponse(c, list.error().What());
    return;
  }
  auto g = service::UserGroupStore{}.FindByID(c.Param("id"));
  if (!g) {
    FailureResponse(c, "usergroup_1", "usergroup not found");
    return;
  }
  if (InternalErrorResponse(c, service::UserGroupStore{}.DeleteUser(*g, *list))) return;
  SuccessResponse(c);
}

// Kept apart from Register, so start-up code has to call both to get the own-account routes as
// well as the administration routes.
void RegisterMe() { controller::Register(std::make_shared<meController>()); }

void Register() {
  controller::Register(std::make_shared<userController>());
  controller::Register(std::make_shared<userGroupController>());
}

}  // namespace corvane::web::controller::user
