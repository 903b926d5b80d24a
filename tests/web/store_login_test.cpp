// Login against the configuration store itself (SQLite, bcrypt hashes).
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "models/models.h"
#include "models/user.h"
#include "service/store.h"
#include "service/users_store.h"

namespace corvane::web {
namespace {

// Starts a SQLite configuration store in a temporary directory, adds a disabled operator, and
// drives the login route through a router built without a fake user list. The first administrator
// comes from the start options, so its login also shows that the seeded password was accepted. The
// store has to run before the router handles a login, and it is stopped before its directory is
// removed.
TEST(StoreLogin, UsersOfTheConfigurationDatabase) {
  char tmpl[] = "/tmp/corvane-web-store-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  service::StartOptions so;
  so.DatabaseType = "SQLite";
  so.DataBaseName = "web-login";
  so.DataDir = dir;
  so.OriginalUsername = "admin";
  so.OriginalPassword = "Adm1n-secret";
  so.DefaultUserPassword = "New-user-pw";
  ASSERT_TRUE(service::Start(so));
  models::User off;
  off.Username = "retired";
  off.Role = "operator";
  off.Disabled = true;
  ASSERT_TRUE(service::UserStore{}.Insert(off));

  auto o = testing::TestOptions(nullptr);  // the store's users
  auto r = CreateRouter(o);
  ASSERT_TRUE(r);
  auto login = [&](const std::string& u, const std::string& p) {
    return testing::Do(**r, "POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                       Json{{"username", u}, {"password", p}}.dump());
  };
  auto ok = login("admin", "Adm1n-secret");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["data"]["userInfo"]["username"], "admin");
  EXPECT_EQ(ok.json()["data"]["userInfo"]["role"], "admin");
  // "$2" opens a bcrypt hash, so its absence from the body shows that the user record went out
  // without one.
  EXPECT_EQ(ok.body.find("$2"), std::string::npos);  // no hash in the reply
  std::string token = ok.json()["data"]["token"];
  EXPECT_EQ(testing::Do(**r, "GET", "/api/v1/logout", {{"X-Token", token}}).status, 200);
  EXPECT_EQ(login("admin", "wrong").json()["code"], "login_2");
  // A disabled account answers login_1, while a wrong password and an unknown name share login_2,
  // so the reply does not tell which names exist.
  EXPECT_EQ(login("retired", "New-user-pw").json()["code"], "login_1");
  EXPECT_EQ(login("nobody", "x").json()["code"], "login_2");
  service::Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::web
