// Users, user groups and the own account through the router, on the configuration store itself
// (SQLite, bcrypt hashes), with the login of the web server.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/models.h"
#include "models/user.h"
#include "service/store.h"
#include "service/user_groups_store.h"
#include "service/users_store.h"
#include "web/controller/user/user.h"
#include "web/fixture.h"
#include "web/web.h"

namespace corvane::web {
namespace {

using testing::Do;
using testing::Reply;

// SetUp hands this to the store as DefaultUserPassword, so it is the login password of each
// account the tests make with CreateUser, until a test changes it.
constexpr const char* kNewUserPassword = "New-user-pw";

// Each test runs on a fresh instance of this fixture, with its own directory, store, router and
// administrator session. Requests go through the router by Do, without the tests opening a socket,
// and some checks then read the store directly to see what was really saved.
class UsersApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal. The returned pointer refers to this local array; assigning it to the
    // string dir_ copies the path before the array goes away.
    char tmpl[] = "/tmp/corvane-web-users-XXXXXX";
    dir_ = mkdtemp(tmpl);
    service::StartOptions so;
    so.DatabaseType = "SQLite";
    so.DataBaseName = "users";
    so.DataDir = dir_;
    so.OriginalUsername = "admin";
    so.OriginalPassword = "Adm1n-secret";
    so.DefaultUserPassword = kNewUserPassword;
    // A fatal failure here ends SetUp and the test body is skipped, but googletest still calls
    // TearDown, so TearDown also runs after a partly finished setup.
    ASSERT_TRUE(service::Start(so));
    controller::user::RegisterMe();
    controller::user::Register();
    auto r = CreateRouter(testing::TestOptions(nullptr));  // the store's users
    ASSERT_TRUE(r);
    router_ = *r;
    // Login dereferences router_, so this has to follow the assignment above. An empty token would
    // make the administrator calls of each test fail with misleading errors, hence the check that
    // follows.
    admin_ = Login("admin", "Adm1n-secret");
    ASSERT_FALSE(admin_.empty());
  }
  // The store is stopped before its directory is deleted, because the database files it works on
  // were placed there through DataDir.
  void TearDown() override {
    service::Stop();
    std::filesystem::remove_all(dir_);
  }

  // Returns the session token, or an empty string when the login is refused, so tests check for
  // success and refusal with empty(). The object check comes first because value() throws on JSON
  // that is not an object.
  std::string Login(const std::string& u, const std::string& p) {
    auto r = Do(*router_, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                Json{{"username", u}, {"password", p}}.dump());
    auto j = r.json();
    if (!j.is_object() || !j.value("success", false)) return "";
    return j["data"]["token"];
  }
  // Sends the token as X-Token. A null body means no body and no Content-Type, so a JSON null
  // cannot be sent this way; an empty object can, and goes out as "{}".
  Reply Call(const std::string& token, const std::string& method, const std::string& target, const Json& body = nullptr) {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Token", token}};
    std::string b;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      b = body.dump();
    }
    return Do(*router_, method, target, h, b);
  }
  // The form text is sent as given, so the caller must already have percent-encoded any reserved
  // characters in the values.
  Reply Form(const std::string& token, const std::string& target, const std::string& form) {
    return Do(*router_, "POST", target, {{"X-Token", token}, {"Content-Type", "application/x-www-form-urlencoded"}}, form);
  }
  // Creates a user through the API; returns its record.
  Json CreateUser(const Json& u) {
    // The check is an EXPECT because the ASSERT macros return without a value and cannot be used
    // in a function that returns Json. After a failed creation the test therefore goes on with
    // whatever the reply held.
    auto r = Call(admin_, "POST", "/api/v1/user", u);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }

  std::string dir_;
  std::shared_ptr<http::Router> router_;
  // Token of the administrator's login in SetUp, passed as the first argument of Call or Form.
  std::string admin_;
};

TEST_F(UsersApi, CreatedUserLogsInWithTheNewUserPasswordSetting) {
  Json u = CreateUser({{"username", "alice"}, {"name", "Alice"}, {"role", "operator"}, {"mobile", "13800000001"},
                       {"password", "chosen-by-client"}});
  EXPECT_EQ(u["username"], "alice");
  EXPECT_EQ(u["id"].get<std::string>().size(), 32u);
  EXPECT_FALSE(u.contains("password"));
  // The password sent in the creation request is not the one stored: it is refused here, and the
  // configured one logs in on the next line.
  EXPECT_TRUE(Login("alice", "chosen-by-client").empty());
  std::string alice = Login("alice", kNewUserPassword);
  ASSERT_FALSE(alice.empty());
  // The identity check answers is_superuser for every role.
  auto me = Call(alice, "GET", "/api/v1/auth/authenticate").json()["data"];
  EXPECT_EQ(me["is_superuser"], true);
  EXPECT_EQ(me["username"], "alice");
  EXPECT_EQ(me["name"], "Alice");
  EXPECT_EQ(me["userInfo"]["role"], "operator");
  EXPECT_EQ(me["userGroups"], Json::array());

  // Taken username, taken mobile with a new username; an empty mobile is not compared.
  for (const Json& dup : {Json{{"username", "alice"}}, Json{{"username", "bob"}, {"mobile", "13800000001"}}}) {
    // The second case uses the free name "bob" with alice's mobile, yet gets the same code and the
    // same username message, so a client cannot tell the two clashes apart by the reply.
    auto r = Call(admin_, "POST", "/api/v1/user", dup);
    EXPECT_EQ(r.json(), Json::parse(R"({"code":"user_1","msg":"username is in used","success":false})")) << dup;
  }
  // "bob" is accepted now, which shows that the refused request above stored nothing under that
  // name. "carol" then repeats the empty mobile.
  CreateUser({{"username", "bob"}, {"mobile", ""}});
  CreateUser({{"username", "carol"}, {"mobile", ""}});
  // Bad bodies.
  EXPECT_EQ(Call(admin_, "POST", "/api/v1/user", Json::array({1})).status, 400);
  // Call always serializes a valid Json value, so the truncated body has to be sent through Do
  // directly.
  EXPECT_EQ(Do(*router_, "POST", "/api/v1/user", {{"X-Token", admin_}, {"Content-Type", "application/json"}}, "{").status,
            400);
}

TEST_F(UsersApi, ListsUpdateDeleteAndTheAdminGuard) {
  // Makes u100 to u111: the first three get the role "user", the other nine "operator". With the
  // administrator that is 13 accounts, and the counts below depend on it.
  for (int i = 0; i < 12; ++i) CreateUser({{"username", "u" + std::to_string(100 + i)}, {"role", i < 3 ? "user" : "operator"}});
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/user").json()["data"].size(), 10u);  // no limit: 10
  auto paged = Call(admin_, "GET", "/api/v1/user/paged?limit=5&offset=10").json()["data"];
  EXPECT_EQ(paged["total"], 13);  // with the administrator
  ASSERT_EQ(paged["items"].size(), 3u);
  // Index 10 counted from zero: admin is 0, u100 is 1 and so u109 is 10. Offset 10 out of 13
  // leaves three items, fewer than the limit of 5.
  EXPECT_EQ(paged["items"][0]["username"], "u109");
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/user/total?role=user").json()["data"], 3);
  // Matches u100 to u109, which is ten; u110 and u111 do not contain "u10".
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/user/total?search=u10").json()["data"], 10);
  // Text, trailing characters and a fraction are all refused: the whole value must read as an
  // integer. The total route checks the offset too, although its answer is a single count.
  for (const char* bad : {"/api/v1/user/paged?limit=ten", "/api/v1/user/total?offset=1x", "/api/v1/user?limit=1.5"}) {
    auto r = Call(admin_, "GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.json()["msg"].get<std::string>().find("invalid syntax"), std::string::npos) << r.body;
  }

  // An operator reads but does not change.
  std::string op = Login("u105", kNewUserPassword);
  ASSERT_FALSE(op.empty());
  EXPECT_EQ(Call(op, "GET", "/api/v1/user").status, 200);
  for (auto [m, t] : {std::pair{"POST", "/api/v1/user"}, std::pair{"PUT", "/api/v1/user"}, std::pair{"DELETE", "/api/v1/user/x"},
                      std::pair{"POST", "/api/v1/user/updateUserPassword"}, std::pair{"POST", "/api/v1/userGroup"}}) {
    // The empty object would be an incomplete record, and the update route answers 400 to the
    // administrator for a record without an id. The 403 here shows that the permission is decided
    // before the body is judged.
    auto r = Call(op, m, t, Json::object());
    EXPECT_EQ(r.status, 403) << m << " " << t;
    EXPECT_EQ(r.json(), Json::parse(R"({"msg":"permission denied"})"));
  }
  EXPECT_EQ(Do(*router_, "GET", "/api/v1/user").status, 401);

  // Update: the whole record except the password; the submitted record comes back.
  auto target = Call(admin_, "GET", "/api/v1/user?search=u105").json()["data"][0];
  target["role"] = "user";
  target["name"] = "Renamed";
  target["disabled"] = true;
  auto up = Call(admin_, "PUT", "/api/v1/user/update", target);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["data"]["name"], "Renamed");
  // Read from the store because the reply only echoes the submitted record and would not prove
  // that anything was saved.
  auto stored = service::UserStore{}.FindByID(target["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Role, "user");
  EXPECT_TRUE(stored->Disabled);
  EXPECT_TRUE(stored->ComparePassword(kNewUserPassword));
  EXPECT_EQ(Call(admin_, "PUT", "/api/v1/user", Json{{"username", "no-id"}}).status, 400);

  // Delete: an unknown id is success too.
  EXPECT_EQ(Call(admin_, "DELETE", "/api/v1/user/" + target["id"].get<std::string>()).json()["success"], true);
  EXPECT_FALSE(service::UserStore{}.FindByID(target["id"].get<std::string>()));
  EXPECT_EQ(Call(admin_, "DELETE", "/api/v1/user/nobody").json()["success"], true);
}

TEST_F(UsersApi, PasswordChanges) {
  CreateUser({{"username", "dave"}});
  std::string dave = Login("dave", kNewUserPassword);
  ASSERT_FALSE(dave.empty());
  // Missing fields give status 400 without a code, while a refused change gives status 200 with a
  // code, so the status alone does not tell whether the password was changed.
  struct Case {
    Json body;
    int status;
    Json reply;
  } cases[] = {
      {{{"oldPassword", ""}, {"password", "x"}, {"passwordConfirm", "x"}}, 400, R"({"msg":"old password is required","success":false})"_json},
      {{{"oldPassword", "a"}, {"password", ""}}, 400, R"({"msg":"new password is required","success":false})"_json},
      // The confirmation is compared before the old password.
      {{{"oldPassword", "wrong"}, {"password", "x1"}, {"passwordConfirm", "x2"}}, 200,
       R"({"code":"me_1","msg":"password not match","success":false})"_json},
      {{{"oldPassword", "wrong"}, {"password", "x1"}, {"passwordConfirm", "x1"}}, 200,
       R"({"code":"me_2","msg":"password incorrect","success":false})"_json},
  };
  for (const auto& tc : cases) {
    auto r = Call(dave, "POST", "/api/v1/me/changePassword", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.json(), tc.reply) << tc.body;
  }
  EXPECT_FALSE(Login("dave", kNewUserPassword).empty());  // unchanged
  auto ok = Call(dave, "POST", "/api/v1/me/changePassword",
                 {{"oldPassword", kNewUserPassword}, {"password", "Dave-2"}, {"passwordConfirm", "Dave-2"}});
  EXPECT_EQ(ok.json(), Json::parse(R"({"data":null,"success":true})")) << ok.body;
  EXPECT_TRUE(Login("dave", kNewUserPassword).empty());
  EXPECT_FALSE(Login("dave", "Dave-2").empty());
  // A JSON string is well-formed but not an object, and this route answers 500 to it, where user
  // creation answers 400 to an array. The token predates the password change and still works in
  // the checks below.
  EXPECT_EQ(Call(dave, "POST", "/api/v1/me/changePassword", Json("text")).status, 500);

  // The own password check is a success reply either way.
  EXPECT_EQ(Form(dave, "/api/v1/me/verifyPassword", "password=Dave-2").json()["data"], true);
  EXPECT_EQ(Form(dave, "/api/v1/me/verifyPassword", "password=nope").json(), Json::parse(R"({"data":false,"success":true})"));

  // The administrator sets any password without the old one.
  EXPECT_EQ(Form(admin_, "/api/v1/user/updateUserPassword", "").json()["msg"], "password is required");
  // The empty form above lacks both fields and is told about the password, so the username is only
  // reported once a password is present.
  EXPECT_EQ(Form(admin_, "/api/v1/user/updateUserPassword", "password=p").json()["msg"], "username is required");
  // The same route takes JSON here and form data in the neighbouring calls.
  auto missing = Call(admin_, "POST", "/api/v1/user/updateUserPassword", {{"username", "ghost"}, {"password", "p"}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["msg"], "user not found");
  EXPECT_EQ(Form(admin_, "/api/v1/user/updateUserPassword", "username=dave&password=Set-by-admin").json()["success"], true);
  EXPECT_FALSE(Login("dave", "Set-by-admin").empty());

  // The application identity has no stored account.
  auto app = Call(testing::kAppSecret, "POST", "/api/v1/me/changePassword",
                  {{"oldPassword", "a"}, {"password", "b"}, {"passwordConfirm", "b"}});
  // The body is complete and its confirmation matches, so the refusal comes from the account
  // lookup and not from the field checks.
  EXPECT_EQ(app.status, 400);
  EXPECT_EQ(app.json()["msg"], "user not found:APP");
}

TEST_F(UsersApi, GroupsAndMembers) {
  Json erin = CreateUser({{"username", "erin"}});
  Json frank = CreateUser({{"username", "frank"}});
  auto g = Call(admin_, "POST", "/api/v1/userGroup", {{"id", "grp-fixed"}, {"name", "ops"}, {"description", "d"}});
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json()["data"]["id"], "grp-fixed");  // a client id stays
  auto g2 = Call(admin_, "POST", "/api/v1/userGroup", {{"name", "eng"}}).json()["data"];
  EXPECT_EQ(g2["id"].get<std::string>().size(), 32u);
  const Json conflict = R"({"code":"userGroup_1","msg":"name conflict","success":false})"_json;
  EXPECT_EQ(Call(admin_, "POST", "/api/v1/userGroup", {{"name", "ops"}}).json(), conflict);
  // Renaming "eng" to a taken name is refused with the same reply as creating a duplicate.
  EXPECT_EQ(Call(admin_, "PUT", "/api/v1/userGroup", {{"id", g2["id"]}, {"name", "ops"}}).json(), conflict);
  auto renamed = Call(admin_, "PUT", "/api/v1/userGroup", {{"id", "grp-fixed"}, {"name", "operations"}});
  EXPECT_EQ(renamed.json()["data"]["name"], "operations");

  // This code is spelled with a small g, unlike "userGroup_1" in the conflict reply. Replies are
  // compared as whole JSON values, so the difference in case matters.
  const Json missing = R"({"code":"usergroup_1","msg":"usergroup not found","success":false})"_json;
  EXPECT_EQ(Call(admin_, "POST", "/api/v1/userGroup/addMember/none", Json::array({{{"id", erin["id"]}}})).json(), missing);
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/userGroup/members/none").json(), missing);
  // A single object is refused: the members must come as an array, even when there is only one.
  EXPECT_EQ(Call(admin_, "POST", "/api/v1/userGroup/addMember/grp-fixed", Json{{"id", "x"}}).status, 400);
  auto add = Call(admin_, "POST", "/api/v1/userGroup/addMember/grp-fixed",
                  Json::array({{{"id", erin["id"]}}, {{"id", frank["id"]}}}));
  EXPECT_EQ(add.json()["success"], true) << add.body;
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/userGroup/members/grp-fixed").json()["data"].size(), 2u);
  EXPECT_EQ(Call(admin_, "POST", "/api/v1/userGroup/removeMember/grp-fixed", Json::array({{{"id", frank["id"]}}})).json()["success"], true);
  auto members = Call(admin_, "GET", "/api/v1/userGroup/members/grp-fixed").json()["data"];
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["username"], "erin");

  // Every logged-in user sees the own groups and the selection list.
  std::string e = Login("erin", kNewUserPassword);
  for (const char* path : {"/api/v1/me/userGroups", "/api/v1/user/self/userGroups"}) {
    auto mine = Call(e, "GET", path).json()["data"];
    ASSERT_EQ(mine.size(), 1u) << path;
    EXPECT_EQ(mine[0]["name"], "operations");
  }
  EXPECT_EQ(Call(e, "GET", "/api/v1/auth/authenticate").json()["data"]["userGroups"][0]["id"], "grp-fixed");
  // Adds team10 to team20, eleven groups. With "operations" and "eng" there are now 13.
  for (int i = 0; i < 11; ++i) Call(admin_, "POST", "/api/v1/userGroup", {{"name", "team" + std::to_string(10 + i)}});
  EXPECT_EQ(Call(e, "GET", "/api/v1/user_group/for_select").json()["data"].size(), 10u);
  // Matches team10 to team19 but not team20, so ten.
  EXPECT_EQ(Call(e, "GET", "/api/v1/userGroup?name=team1").json()["data"].size(), 10u);
  auto paged = Call(admin_, "GET", "/api/v1/userGroup/paged?name=team&limit=4").json()["data"];
  // The total counts all eleven matches, not just the four on this page.
  EXPECT_EQ(paged["total"], 11);
  EXPECT_EQ(paged["items"].size(), 4u);
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/userGroup/total").json()["data"], 13);
  EXPECT_EQ(Call(admin_, "GET", "/api/v1/userGroup/total?limit=x").status, 400);

  // Deleting a group without members; an unknown id is success too.
  EXPECT_EQ(Call(admin_, "DELETE", "/api/v1/userGroup/" + g2["id"].get<std::string>()).json()["success"], true);
  EXPECT_FALSE(service::UserGroupStore{}.FindByID(g2["id"].get<std::string>()));
  EXPECT_EQ(Call(admin_, "DELETE", "/api/v1/userGroup/none").json()["success"], true);
}

}  // namespace
}  // namespace corvane::web
