// The account controllers of "/api": users (administrators), user groups (administrators; the
// selection list for every logged-in user) and the logged-in user's own account.
//
// Routes, below "/api/v1":
//   login only:  GET auth/authenticate, POST me/changePassword, POST me/verifyPassword,
//                GET me/userGroups, GET user/self/userGroups, GET user_group/for_select
//   AdminFilter: user: GET paged, GET total, GET "", POST "", PUT "" and update, DELETE :id,
//                POST updateUserPassword
//                userGroup: GET paged, GET "", GET total, POST "", PUT "", DELETE :id,
//                GET members/:id, POST addMember/:id, POST removeMember/:id
#pragma once
#include "web/controller/controller.h"

namespace corvane::web::controller::user {

class meController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

 private:
  void authenticate(http::Context& c) const;
  void changePassword(http::Context& c) const;
  void verifyPassword(http::Context& c) const;
  void userGroups(http::Context& c) const;
};

class userController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

 private:
  void getPaged(http::Context& c) const;
  void total(http::Context& c) const;
  void all(http::Context& c) const;
  void create(http::Context& c) const;
  void update(http::Context& c) const;
  void remove(http::Context& c) const;  // "delete"
  void updateUserPassword(http::Context& c) const;
};

class userGroupController : public Controller, public BaseController {
 public:
  void Init(http::RouterGroup& api) override;

 private:
  void getPaged(http::Context& c) const;
  void query(http::Context& c) const;
  void total(http::Context& c) const;
  void create(http::Context& c) const;
  void replace(http::Context& c) const;
  void remove(http::Context& c) const;  // "delete"
  void members(http::Context& c) const;
  void addUser(http::Context& c) const;
  void removeUser(http::Context& c) const;
};

// Put meController, and userController with userGroupController, into the registry (the
// controller table of start-up calls them in mounting order).
void RegisterMe();
void Register();

}  // namespace corvane::web::controller::user
