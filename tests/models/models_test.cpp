// The records of the configuration store without a database: password hashes, the verification
// cache and the user's JSON form.
#include <gtest/gtest.h>

#include <chrono>

#include "db/engines.h"
#include "models/password.h"
#include "models/user.h"
#include "util/json.h"
#include "util/time.h"

using namespace corvane;

namespace {

struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// Check has three answers: true or false compares with a live entry, nullopt means the cache can't
// tell.
TEST(VerifyCache, EntriesLiveThirtyMinutes) {
  auto& cache = models::VerifyCache::Instance();
  auto now = std::chrono::steady_clock::now();
  cache.SetClockForTest([&] { return now; });
  cache.Set("u1", "pw");
  cache.Set("u2", "pw");
  cache.Set("", "pw");  // never for an empty ID
  EXPECT_EQ(cache.Check("u1", "pw"), std::optional<bool>(true));
  EXPECT_EQ(cache.Check("u1", "other"), std::optional<bool>(false));
  EXPECT_EQ(cache.Check("", "pw"), std::nullopt);
  EXPECT_EQ(cache.Check("u3", "pw"), std::nullopt);
  now += std::chrono::minutes(29);
  EXPECT_EQ(cache.Check("u1", "pw"), std::optional<bool>(true));
  now += std::chrono::minutes(1);
  // Now 30 minutes after Set: the boundary itself counts as expired, and the hit at 29 minutes did
  // not extend the life. This lookup also drops u1, which leaves one entry.
  EXPECT_EQ(cache.Check("u1", "pw"), std::nullopt);
  EXPECT_EQ(cache.Size(), 1u);  // u2 waits for the purge
  cache.Purge();
  EXPECT_EQ(cache.Size(), 0u);
  // The cache is a shared instance and the callback refers to a local variable, so it must go
  // before the test returns.
  cache.SetClockForTest(nullptr);
}

TEST(Passwords, BcryptHashes) {
  auto h = models::GeneratePassword("secret");
  ASSERT_OK(h);
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->rfind("$2a$10$", 0), 0u);
  EXPECT_NE(*h, *models::GeneratePassword("secret"));  // salted
  EXPECT_TRUE(models::CheckPasswordHash(*h, "secret"));
  EXPECT_FALSE(models::CheckPasswordHash(*h, "Secret"));
  // Hashes written by other bcrypt implementations (published crypt_blowfish vectors), "$2b$" too.
  EXPECT_TRUE(models::CheckPasswordHash("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  // Same salt and digest as the line above, so just the version tag differs.
  EXPECT_TRUE(models::CheckPasswordHash("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(models::CheckPasswordHash("$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"));
  EXPECT_FALSE(models::CheckPasswordHash("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*"));
  // With an empty password, an empty or malformed stored hash must still count as a mismatch.
  for (const char* junk : {"", "*", "$1$abc", "plain"}) EXPECT_FALSE(models::CheckPasswordHash(junk, "")) << junk;
}

TEST(ModelsJson, UserFormNeverCarriesThePassword) {
  models::User u;
  u.ID = "id1";
  u.Username = "bob";
  u.Password = "$2a$10$hash";
  u.CreatedAt = Time::Local(2024, 1, 16, 8, 0, 0);
  auto j = models::ToJson(u);
  // Empty mobile and false disabled are left out, but unset userGroups is written as null.
  EXPECT_EQ(Dump(j), R"({"id":"id1","username":"bob","createdAt":"2024-01-16T08:00:00+08:00","userGroups":null})");
  u.Mobile = "1";
  u.Disabled = true;
  // A list that is set but empty becomes [], distinct from null.
  u.UserGroups = std::vector<models::UserGroup>{};
  EXPECT_EQ(Dump(models::ToJson(u)),
            R"({"id":"id1","username":"bob","mobile":"1","disabled":true,"createdAt":"2024-01-16T08:00:00+08:00","userGroups":[]})");
  // The password member is ignored rather than rejected: the rest is still read.
  auto back = models::UserFromJson(*ParseJson(R"({"id":"x","username":"y","password":"sneaky","disabled":true,
      "createdAt":"2024-01-16T08:00:00+08:00","userGroups":[{"id":"g","name":"n"}]})"));
  ASSERT_OK(back);
  EXPECT_TRUE(back->Password.empty());
  EXPECT_TRUE(back->Disabled);
  ASSERT_TRUE(back->UserGroups);
  EXPECT_EQ((*back->UserGroups)[0].Name, "n");
  // A member of the wrong type fails the whole conversion instead of falling back to a default.
  EXPECT_FALSE(models::UserFromJson(*ParseJson(R"({"disabled":"yes"})")));
}

}  // namespace
