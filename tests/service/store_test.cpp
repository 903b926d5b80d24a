// The configuration store's start and first run, and the stores of users, user groups, audit
// records, link state, product and schema version, on SQLite and on MySQL from one parameterised
// table (the binary decides which engines it runs).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/engines.h"
#include "log/log.h"
#include "models/models.h"
#include "models/operate_record.h"
#include "models/password.h"
#include "models/product.h"
#include "models/user.h"
#include "service/mqtt_states_store.h"
#include "service/operate_records_store.h"
#include "service/products_store.h"
#include "service/store.h"
#include "service/user_groups_store.h"
#include "service/users_store.h"
#include "service/version_records_store.h"
#include "util/time.h"

using namespace corvane;
using corvane::testing::Engine;
using corvane::testing::Scratch;

namespace {

// Time::Local values are read in the process zone, so it is fixed before any test runs. Without
// this the expected times would depend on the machine.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// Registration has to happen before RUN_ALL_TESTS, so it runs during static initialisation. The
// constant exists just to carry the call; gtest owns the environment and deletes it.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// Collects the process log while it lives.
class LogCapture {
 public:
  // The callback holds the address of this object, so the capture must stay where it was built.
  // The lock is there because log lines may come from several threads.
  LogCapture() {
    log::Std().SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    });
  }
  // The output is reset before the members are destroyed; otherwise a later log line would be
  // appended to a dead string.
  ~LogCapture() { log::Std().SetOutput(nullptr); }
  // Returns a copy taken under the lock, so a test can search it while further lines arrive.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Callers prepare the scratch database first. The MySQL details are read in the MySQL branch
// alone, and the type names must keep this exact spelling because the service compares them
// exactly.
service::StartOptions OptionsFor(const Scratch& s) {
  service::StartOptions o;
  o.DataBaseName = s.name();
  if (s.engine() == Engine::SQLite) {
    o.DatabaseType = "SQLite";
    o.DataDir = s.dir();
  } else {
    o.DatabaseType = "MySQL";
    o.MySQLAddress = s.mysql()->ServerAddress();
  }
  return o;
}

// Runs each test once per engine against a scratch database. The service keeps one process-wide
// handle, reached through models::DB(), so a test has one database open at a time. The store
// members may be reused after a stop and a new start, because they work on whatever handle is
// current.
class ConfigStore : public ::testing::TestWithParam<Engine> {
 protected:
  // When the engine cannot be prepared the skip leaves SetUp at once: the options stay at their
  // defaults and the test body does not run.
  void SetUp() override {
    std::string why;
    if (!scratch_.Prepare(&why)) GTEST_SKIP() << why;
    opts_ = OptionsFor(scratch_);
  }
  // Runs after skipped tests and failed starts too, and after tests that have already stopped the
  // service. Stopping without a handle does nothing, so no check is needed here.
  void TearDown() override { service::Stop(); }

  // An ASSERT returns from the function it stands in, so this helper must return void.
  void StartOk() { ASSERT_OK(service::Start(opts_)); }
  std::shared_ptr<db::Database> D() { return models::DB(); }
  // The table and condition become part of the SQL text, while values are bound through args, as
  // in Count("users", "`id` = ?", {id}). A failed query is reported and gives -1, which no
  // expected count equals.
  int64_t Count(const std::string& table, const std::string& where = "", const db::Args& args = {}) {
    auto n = D()->QueryInt("SELECT count(*) FROM `" + table + "`" + (where.empty() ? "" : " WHERE " + where), args);
    EXPECT_TRUE(n) << n.error().What();
    return n ? *n : -1;
  }
  // Picks the expected result where the engines differ, mainly in foreign keys and column lengths.
  bool My() const { return GetParam() == Engine::MySQL; }

  // Builds a record without an ID. Insert writes the ID, the creation time and the password hash
  // back into it, which is why tests keep the result in a named variable.
  models::User NewUser(std::string username, std::string password, std::string role = "user", std::string name = "") {
    models::User u;
    u.Username = std::move(username);
    u.Password = std::move(password);
    u.Role = std::move(role);
    u.Name = std::move(name);
    return u;
  }

  static models::UserGroup Group(std::string id, std::string name, std::string description) {
    models::UserGroup g;
    g.ID = std::move(id);
    g.Name = std::move(name);
    g.Description = std::move(description);
    return g;
  }
  // The two display names are built from the record's own fields, because the parameters have
  // already been moved from. Device "D1" gives "Dev D1".
  static models::OperateRecord Record(std::string device, std::string point, std::string value, std::string user,
                                      Time at) {
    models::OperateRecord r;
    r.DeviceID = std::move(device);
    r.PointID = std::move(point);
    r.Value = std::move(value);
    r.UserID = std::move(user);
    r.CreatedAt = at;
    r.DeviceName = "Dev " + r.DeviceID;
    r.PointName = "Pt " + r.PointID;
    return r;
  }

  // gtest sets the parameter before it builds the fixture, so the engine is known here. The member
  // is destroyed after TearDown, when the service has let go of the database.
  Scratch scratch_{GetParam()};
  service::StartOptions opts_;
  service::UserStore users_;
  service::UserGroupStore groups_;
};

// ---- start and first run ----------------------------------------------------------------------

TEST_P(ConfigStore, FirstStartCreatesTablesVersionAndAdministrator) {
  // Must be in place before the start, since the migration and account messages are written during
  // it.
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  auto r = service::Start(opts_);
  // Standard output is released before the first assertion; a failed ASSERT would otherwise leave
  // the test with its output still captured.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_NE(out.find("models init finished\n"), std::string::npos);
  EXPECT_NE(logs.Text().find("Database AutoMigrate"), std::string::npos);
  EXPECT_NE(logs.Text().find("自动创建管理员账号"), std::string::npos);
  EXPECT_EQ(logs.Text().find("qwyrt"), std::string::npos);  // the password is never logged

  for (const char* t : {"users", "user_groups", "user_group_users", "data_channel_groups", "data_channels",
                        "device_points", "operate_records", "mqtt_states", "version_records", "products"})
    EXPECT_TRUE(*db::HasTable(*D(), t)) << t;
  // Pins both the number of columns and their order at the two ends. Adding a column to the point
  // table means changing the count here.
  auto cols = db::TableColumns(*D(), "device_points");
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->size(), 28u);
  EXPECT_EQ(cols->front(), "device_id");
  EXPECT_EQ(cols->back(), "data_channel_id");

  // The version and release date written by a first start. The test of an older version row
  // expects the same pair, so both change together.
  auto v = service::VersionRecordStore{}.FindLatest();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, "5.0.0");
  EXPECT_EQ(v->ReleaseTime, Time::Local(2024, 1, 16));
  EXPECT_EQ(v->ID.size(), 36u);
  EXPECT_EQ(Count("version_records"), 1);

  ASSERT_EQ(Count("users"), 1);
  auto admin = users_.GetUserByUsername("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_EQ(admin->Name, "管理员");
  EXPECT_FALSE(admin->Disabled);
  EXPECT_FALSE(admin->Mobile);
  EXPECT_EQ(admin->ID.size(), 32u);
  // rfind with position 0 tests for a prefix: it can match at the start of the string and nowhere
  // else. The prefix marks a bcrypt hash of cost 10.
  EXPECT_EQ(admin->Password.rfind("$2a$10$", 0), 0u);
  EXPECT_TRUE(admin->ComparePassword("qwyrt"));
  EXPECT_FALSE(admin->ComparePassword("qwyrt "));

  // The first start creates the link state row with the current time. One minute leaves room for a
  // slow start on either engine.
  auto active = service::MqttStateStore{}.GetLastActiveTime();
  EXPECT_FALSE(active.IsZero());
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(active)), std::chrono::minutes(1));

  EXPECT_EQ(models::CurrentProduct(), models::DefaultProduct());
  EXPECT_EQ(models::CurrentProduct().Logo, "imgs/logo.png");
}

TEST_P(ConfigStore, SecondStartChangesNothing) {
  StartOk();
  // The ID and creation time are kept because a row count of 1 would also hold if the second start
  // had replaced the version row.
  auto first = service::VersionRecordStore{}.FindLatest();
  ASSERT_TRUE(first);
  // A time well in the past: a start that wrote the current time over the row would show up in the
  // later comparison.
  const Time kept = Time::Local(2023, 5, 6, 7, 8, 9);
  service::MqttStateStore{}.UpdateActiveTime(kept);
  // A table dropped after the first run stays dropped: a database with a version row is never migrated.
  ASSERT_OK(D()->Exec("DROP TABLE `operate_records`"));
  service::Stop();
  EXPECT_FALSE(models::DB());

  // Each check below reads something the second start could have written again: the version row,
  // the administrator, the link time and the dropped table.
  StartOk();
  EXPECT_EQ(Count("version_records"), 1);
  auto again = service::VersionRecordStore{}.FindLatest();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(service::MqttStateStore{}.GetLastActiveTime(), kept);
  EXPECT_FALSE(*db::HasTable(*D(), "operate_records"));
}

TEST_P(ConfigStore, OlderVersionRowIsBroughtUpWithoutTouchingTables) {
  // Opens the database directly, without the service, and creates the version table alone. The
  // version row is then the one sign that this database is already in use.
  auto d = scratch_.Open();
  ASSERT_OK(d);
  auto sql = db::CreateTableSql((*d)->dialect(), models::VersionRecordsTable());
  ASSERT_OK(sql);
  ASSERT_OK((*d)->Exec(*sql));
  ASSERT_OK((*d)->Exec("INSERT INTO `version_records` (`id`,`created_at`,`version`,`release_time`) VALUES (?,?,?,?)",
                       {"v1", Time::Local(2023, 1, 1), "4.9.0", Time::Local(2023, 1, 1)}));
  (*d)->Close();

  // The start succeeds although the users table is missing. The row keeps its ID "v1" while its
  // version goes from 4.9.0 to 5.0.0, so it was updated in place and not replaced.
  StartOk();
  EXPECT_FALSE(*db::HasTable(*D(), "users"));
  EXPECT_FALSE(*db::HasTable(*D(), "device_points"));
  EXPECT_EQ(Count("version_records"), 1);
  auto v = service::VersionRecordStore{}.FindLatest();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ID, "v1");
  EXPECT_EQ(v->Version, "5.0.0");
  EXPECT_EQ(v->ReleaseTime, Time::Local(2024, 1, 16));
  // The product table is made for any database, so the product can be saved.
  EXPECT_OK(service::ProductStore{}.Save(models::DefaultProduct()));
}

TEST_P(ConfigStore, FirstAdministratorFromSettings) {
  // The name falls back to "admin" when none is given. A default password that is unset (nullopt)
  // gives the built-in one, while one set to an empty string gives an account that no password
  // opens. In the "chief" row both passwords are set, and the original one wins over the default.
  struct Case {
    const char* original_username;
    const char* original_password;
    std::optional<std::string> default_admin;
    const char* want_user;
    std::optional<std::string> want_password;  // nullopt: no password opens the account
  };
  const Case cases[] = {
      {"", "", std::nullopt, "admin", "qwyrt"},
      {"root", "**********", std::nullopt, "root", "qwyrt"},
      {"", "**********", std::string("s3cret-admin"), "admin", "s3cret-admin"},
      {"chief", "given-pw", std::string("ignored"), "chief", "given-pw"},
      {"", "", std::string(""), "admin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want_user) + "/" + c.original_password);
    // Each case needs a database of its own, because the account is created on a first run with no
    // users. A shared database would keep the account of the first case.
    Scratch s(GetParam());
    std::string why;
    ASSERT_TRUE(s.Prepare(&why)) << why;
    auto o = OptionsFor(s);
    o.OriginalUsername = c.original_username;
    o.OriginalPassword = c.original_password;
    o.DefaultAdminPassword = c.default_admin;
    ASSERT_OK(service::Start(o));
    auto u = users_.GetUserByUsername(c.want_user);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Role, "admin");
    if (c.want_password) {
      EXPECT_TRUE(u->ComparePassword(*c.want_password));
    } else {
      // Tries the inputs most likely to slip through for a locked account: the empty password, the
      // built-in default and a single star.
      for (const char* p : {"", "qwyrt", "*"}) EXPECT_FALSE(u->ComparePassword(p)) << p;
    }
    EXPECT_FALSE(u->ComparePassword("**********"));
    // Closes the handle before the scratch database of this case goes out of scope.
    service::Stop();
  }
}

TEST_P(ConfigStore, AnyExistingUserBlocksTheFirstAdministrator) {
  StartOk();
  auto admin = users_.GetUserByUsername("admin");
  ASSERT_TRUE(admin);
  // Bob is disabled and has no administrator role, yet his row is enough to stop a new
  // administrator from being created. He is inserted before the deletion, so the table is not
  // empty at any point.
  auto bob = NewUser("bob", "pw");
  bob.Disabled = true;
  ASSERT_OK(users_.Insert(bob));
  users_.Delete(*admin);
  service::Stop();
  StartOk();
  EXPECT_EQ(Count("users"), 1);
  EXPECT_FALSE(users_.GetUserByUsername("admin"));
}

TEST_P(ConfigStore, UnsupportedDatabaseType) {
  // Differs from the accepted name in letter case alone. The other options stay valid, so the
  // error can come from nothing but the type.
  opts_.DatabaseType = My() ? "mysql" : "sqlite";  // compared exactly
  auto r = service::Start(opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "database init error: database type " + opts_.DatabaseType + " is not supported");
  EXPECT_FALSE(models::DB());
}

// ---- users ------------------------------------------------------------------------------------

TEST_P(ConfigStore, UsersInsertFindUpdateDelete) {
  StartOk();
  auto bob = NewUser("bob", "pw-1", "operator", "Bob");
  bob.Mobile = "13800000000";
  ASSERT_OK(users_.Insert(bob));
  EXPECT_EQ(bob.ID.size(), 32u);
  EXPECT_EQ(bob.Password.rfind("$2a$10$", 0), 0u);  // the record holds the hash now
  EXPECT_FALSE(bob.CreatedAt.IsZero());

  // Same name, different password: the name decides. The count that follows shows that the refused
  // insert left no second row.
  auto dup = NewUser("bob", "other");
  auto r = users_.Insert(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Duplicate Username");
  EXPECT_EQ(Count("users", "`username` = ?", {"bob"}), 1);

  auto found = users_.FindByID(bob.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Username, "bob");
  EXPECT_EQ(found->Mobile, std::optional<std::string>("13800000000"));
  EXPECT_EQ(found->Role, "operator");
  // The record in memory may carry a finer time than the database keeps, so both sides are cut to
  // milliseconds before comparing.
  EXPECT_EQ(found->CreatedAt.UnixMilli(), bob.CreatedAt.UnixMilli());  // stored to the millisecond
  EXPECT_FALSE(users_.FindByID("no-such-id"));
  EXPECT_FALSE(users_.GetUserByUsername("nobody"));

  // A match on either the name or the mobile number is enough. An empty or absent mobile matches
  // nobody, although the administrator has no mobile either.
  EXPECT_TRUE(users_.AccountInUse("bob", std::nullopt));
  EXPECT_TRUE(users_.AccountInUse("someone", std::string("13800000000")));
  EXPECT_FALSE(users_.AccountInUse("someone", std::string("")));
  EXPECT_FALSE(users_.AccountInUse("someone", std::nullopt));

  // Update stores every column but the password.
  const std::string hash = found->Password;
  // The hash was saved just before, since the password field is overwritten below with text that
  // must not reach the database.
  found->Name = "Robert";
  found->Role = "user";
  found->Disabled = true;
  found->Mobile.reset();
  found->Password = "ignored";
  ASSERT_OK(users_.Update(*found));
  auto updated = users_.FindByID(bob.ID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Name, "Robert");
  EXPECT_TRUE(updated->Disabled);
  EXPECT_FALSE(updated->Mobile);
  EXPECT_EQ(updated->Password, hash);
  // Both values were read from the database, so they compare exactly, without cutting to
  // milliseconds.
  EXPECT_EQ(updated->CreatedAt, found->CreatedAt);
  // MySQL by default reports 0 changed rows when the values are the same. Taking that for a
  // missing row would lead to an insert, which the count below would reveal.
  ASSERT_OK(users_.Update(*updated));  // unchanged values: still an update, not a second row
  EXPECT_EQ(Count("users", "`id` = ?", {bob.ID}), 1);

  // Update of an unknown ID inserts the user, without a password.
  models::User ghost;
  ghost.ID = "0123456789abcdef0123456789abcdef";
  ghost.Username = "ghost";
  ASSERT_OK(users_.Update(ghost));
  auto g = users_.FindByID(ghost.ID);
  ASSERT_TRUE(g);
  // The row has no hash, and an empty password must not be accepted as matching it.
  EXPECT_FALSE(g->ComparePassword(""));

  // Moves users from one role to another. Bob was given "user" by the update above and becomes
  // "viewer", while the administrator's role does not match and stays.
  users_.UpdateRole("user", "viewer");
  EXPECT_EQ(users_.FindByID(bob.ID)->Role, "viewer");
  EXPECT_EQ(users_.GetUserByUsername("admin")->Role, "admin");

  users_.Delete(*updated);
  EXPECT_FALSE(users_.FindByID(bob.ID));
}

// Goes through the three states of the setting: unset uses the built-in password, a text uses that
// text, and an empty text creates a locked account. The setting takes effect at start, so each
// change sits between a stop and a start. The database is kept, hence a new user name each time.
TEST_P(ConfigStore, NewUserPasswordSetting) {
  StartOk();
  auto plain = NewUser("plain", "");
  ASSERT_OK(users_.Insert(plain));
  EXPECT_TRUE(users_.FindByID(plain.ID)->ComparePassword("907381"));
  service::Stop();

  opts_.DefaultUserPassword = "welcome-2024";
  StartOk();
  auto second = NewUser("second", "");
  ASSERT_OK(users_.Insert(second));
  EXPECT_TRUE(users_.FindByID(second.ID)->ComparePassword("welcome-2024"));
  EXPECT_FALSE(users_.FindByID(second.ID)->ComparePassword("907381"));
  service::Stop();

  opts_.DefaultUserPassword = "";
  StartOk();
  auto locked = NewUser("locked", "");
  ASSERT_OK(users_.Insert(locked));
  auto l = users_.FindByID(locked.ID);
  // The list holds the passwords of the two earlier phases as well, so a setting left over from a
  // previous start would be noticed.
  for (const char* p : {"", "907381", "*", "welcome-2024"}) EXPECT_FALSE(l->ComparePassword(p)) << p;
}

TEST_P(ConfigStore, PasswordChangesAndTheVerificationCache) {
  StartOk();
  auto u = NewUser("carol", "first-pw");
  ASSERT_OK(users_.Insert(u));
  auto stored = *users_.FindByID(u.ID);

  // Accepted once, the password is answered from the cache: the stored hash is not consulted.
  models::VerifyCache::Instance().Erase(u.ID);
  ASSERT_TRUE(stored.ComparePassword("first-pw"));
  // This copy has the same ID but no hash, so a positive answer can come from nothing but the
  // cache entry under that ID. A wrong password is refused all the same.
  models::User no_hash = stored;
  no_hash.Password = "";
  EXPECT_TRUE(no_hash.ComparePassword("first-pw"));
  EXPECT_FALSE(no_hash.ComparePassword("wrong"));

  // The cache still holds the old password at this point. The change has to replace or drop that
  // entry, or the old password would go on being accepted.
  ASSERT_OK(users_.ChangePassowrd(stored, "second-pw"));
  EXPECT_FALSE(stored.ComparePassword("first-pw"));
  EXPECT_TRUE(stored.ComparePassword("second-pw"));
  // bcrypt agrees with the cache once it is gone.
  models::VerifyCache::Instance().Erase(u.ID);
  // Reads the row again so that the next check runs against the stored hash and not against the
  // record changed in memory.
  auto reread = *users_.FindByID(u.ID);
  EXPECT_TRUE(reread.ComparePassword("second-pw"));
  // The successful check above filled the cache again. It is emptied so that the old password is
  // judged by bcrypt.
  models::VerifyCache::Instance().Erase(u.ID);
  EXPECT_FALSE(reread.ComparePassword("first-pw"));

  ASSERT_OK(users_.ChangePassowrdByUsername("carol", "third-pw"));
  // This record still carries the hash of the second password, so accepting the third shows that
  // the change by name also updated the cache.
  EXPECT_TRUE(reread.ComparePassword("third-pw"));
  models::VerifyCache::Instance().Erase(u.ID);
  EXPECT_TRUE(users_.FindByID(u.ID)->ComparePassword("third-pw"));
  auto missing = users_.ChangePassowrdByUsername("nobody", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "user not found");

  // Delete drops the cache entry with the row.
  ASSERT_TRUE(reread.ComparePassword("third-pw"));
  users_.Delete(reread);
  // The check before the deletion made sure a cache entry existed. With the hash removed, a
  // refusal here means that entry is gone.
  models::User after = reread;
  after.Password = "";
  EXPECT_FALSE(after.ComparePassword("third-pw"));
}

TEST_P(ConfigStore, PasswordLengthLimit) {
  StartOk();
  // One byte over the 72 that bcrypt takes into account. The insert is refused instead of being
  // cut short, and no row is left behind.
  auto too_long = NewUser("long", std::string(73, 'p'));
  auto r = users_.Insert(too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_FALSE(users_.GetUserByUsername("long"));
  auto fits = NewUser("fits", std::string(72, 'p'));
  ASSERT_OK(users_.Insert(fits));
  auto f = *users_.FindByID(fits.ID);
  // A failed change must leave the old password working. The cache is emptied afterwards so that
  // the answer comes from the hash in the record.
  auto change = users_.ChangePassowrd(f, std::string(73, 'q'));
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().What(), "bcrypt: password length exceeds 72 bytes");
  models::VerifyCache::Instance().Erase(f.ID);
  EXPECT_TRUE(f.ComparePassword(std::string(72, 'p')));
  // A NUL byte would cut the password short in the C interface: refused.
  auto nul = NewUser("nul", std::string("ab\0cd", 5));
  // The explicit length of 5 keeps the whole text, with the NUL in the middle; without it the
  // string would end after "ab".
  EXPECT_FALSE(users_.Insert(nul));
}

TEST_P(ConfigStore, PagedUserQueries) {
  StartOk();
  {
    // Matches the search text by name but has the wrong role, so it must be missing from the first
    // query.
    auto u = NewUser("adele", "p", "user");
    ASSERT_OK(users_.Insert(u));
  }
  // Matches through the display name: "Adams" is found with the search text "ad", so letter case
  // does not matter.
  auto carl = NewUser("carl", "p", "admin", "Adams");
  ASSERT_OK(users_.Insert(carl));
  {
    auto u = NewUser("zed", "p", "admin", "zed");
    ASSERT_OK(users_.Insert(u));
  }
  {
    auto u = NewUser("a_x", "p", "admin", "");
    ASSERT_OK(users_.Insert(u));
  }

  models::UserQueryRequest req;
  req.Role = "admin";
  req.Search = "ad";
  auto page = users_.FindByPageRequest(req);
  // The query writes the default page size into the request it was given when no limit was set.
  EXPECT_EQ(req.Limit, 10);
  std::vector<std::string> names;
  for (const auto& u : page) names.push_back(u.Username);
  // The order counts here. The administrator matches by username and carl by display name; adele
  // fails on the role, zed and a_x on the search text.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "carl"}));
  EXPECT_EQ(users_.GetTotal(req), 2);

  // Two rows match, so skipping one and taking one leaves carl.
  req.Limit = 1;
  req.Offset = 1;
  page = users_.FindByPageRequest(req);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Username, "carl");

  // The search text is a prefix pattern as given: "_" matches any one character.
  models::UserQueryRequest wild;
  wild.Search = "a_";
  EXPECT_EQ(users_.GetTotal(wild), 4);  // admin, adele, a_x, carl (name Adams)
  // An empty request applies no filter: the administrator and the four users inserted above.
  EXPECT_EQ(users_.GetTotal(models::UserQueryRequest{}), 5);
}

TEST_P(ConfigStore, ConcurrentInsertsOfOneNameLeaveOneUser) {
  StartOk();
  // Two counters, so that a thread failing for another reason is noticed: it would raise neither,
  // and the sums below would fall short of 4.
  std::atomic<int> ok{0}, dup{0};
  {
    // The threads join when the vector is destroyed at the end of this block, so the counters are
    // final when they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // Each thread has its own record, because Insert writes the ID and hash into it.
        auto u = NewUser("race", "pw");
        auto r = service::UserStore{}.Insert(u);
        if (r) ++ok;
        else if (r.error().What() == "Duplicate Username") ++dup;
      });
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(dup.load(), 3);
  EXPECT_EQ(Count("users", "`username` = ?", {"race"}), 1);
  // The unique index of a new database also stops writers outside Insert.
  auto raw = D()->Exec("INSERT INTO `users` (`id`,`username`) VALUES (?,?)", {"x1", "race"});
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().Is(db::kErrDuplicate));
}

TEST_P(ConfigStore, FailedLookupNeverAuthenticates) {
  StartOk();
  // Puts the correct password in the cache under the administrator's ID. The empty record returned
  // later has no ID and therefore cannot profit from that entry.
  auto admin = *users_.GetUserByUsername("admin");
  ASSERT_TRUE(admin.ComparePassword("qwyrt"));  // cached now
  // SetDB hands back the previous handle, which is held here so that the database stays open while
  // the service has none.
  auto held = models::SetDB(nullptr);           // every query fails from here
  auto u = users_.GetUserByUsername("admin");
  // A failed query gives an empty record and an absent user gives no record. A caller that asks
  // whether a name is free thus gets "taken" when the database cannot answer.
  ASSERT_TRUE(u);  // an empty record that blocks the name
  EXPECT_TRUE(u->ID.empty());
  EXPECT_TRUE(u->Username.empty());
  for (const char* p : {"", "qwyrt"}) EXPECT_FALSE(u->ComparePassword(p)) << p;
  auto dup = NewUser("newcomer", "pw");
  // Follows from the lookup above: the name counts as taken, so no user is created while the check
  // cannot be made.
  auto r = users_.Insert(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Duplicate Username");
  EXPECT_FALSE(users_.ChangePassowrdByUsername("admin", "x"));
  models::UserQueryRequest any;
  EXPECT_TRUE(users_.FindByPageRequest(any).empty());
  EXPECT_EQ(users_.GetTotal({}), 0);
  // Puts the handle back so that TearDown can close it.
  models::SetDB(held);
}

// ---- groups -----------------------------------------------------------------------------------

TEST_P(ConfigStore, GroupsAndMembers) {
  StartOk();
  auto u1 = NewUser("u1", "p");
  auto u2 = NewUser("u2", "p");
  ASSERT_OK(users_.Insert(u1));
  ASSERT_OK(users_.Insert(u2));
  auto ops = Group("", "ops", "operators");
  auto dev = Group("", "dev", "developers");
  ASSERT_OK(groups_.Insert(ops));
  ASSERT_OK(groups_.Insert(dev));
  EXPECT_EQ(ops.ID.size(), 32u);

  auto found = groups_.FindByID(ops.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "ops");
  EXPECT_EQ(found->Description, "operators");
  EXPECT_FALSE(groups_.FindByID("missing"));
  EXPECT_EQ(groups_.FindAll().size(), 2u);

  // The first argument is the group to leave out, so a group may keep its own name when it is
  // edited. A new group passes an empty ID and is compared with all groups.
  EXPECT_FALSE(groups_.IsNameInUsed(ops.ID, "ops"));
  EXPECT_TRUE(groups_.IsNameInUsed("", "ops"));
  EXPECT_TRUE(groups_.IsNameInUsed(dev.ID, "ops"));
  EXPECT_FALSE(groups_.IsNameInUsed("", "qa"));

  models::UserGroupQueryRequest req;
  req.Name = "o";
  auto page = groups_.FindByRequest(req);
  EXPECT_EQ(req.Limit, 10);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Name, "ops");
  EXPECT_EQ(groups_.GetTotal(req), 1);
  EXPECT_EQ(groups_.GetTotal({}), 2);

  models::User unknown;
  unknown.ID = "not-a-user";
  // Three users are passed but two memberships result: an ID without a user row is skipped and not
  // reported as an error.
  ASSERT_OK(groups_.AppendUser(ops, {u1, u2, unknown}));
  ASSERT_OK(groups_.AppendUser(ops, {u1}));  // existing memberships stay as they are
  ASSERT_OK(groups_.AppendUser(ops, {}));
  // A set leaves the order of the returned users out of the comparison.
  std::set<std::string> members;
  for (const auto& m : users_.FindAllUsers(ops)) members.insert(m.Username);
  EXPECT_EQ(members, (std::set<std::string>{"u1", "u2"}));
  EXPECT_EQ(Count("user_group_users"), 2);
  ASSERT_OK(groups_.AppendUser(dev, {u1}));

  auto groups = groups_.FindAllUserGroups(u1);
  ASSERT_OK(groups);
  std::set<std::string> gnames;
  for (const auto& g : *groups) gnames.insert(g.Name);
  EXPECT_EQ(gnames, (std::set<std::string>{"ops", "dev"}));

  // Removes the membership of u1 in this group alone. The empty list that follows is accepted and
  // removes nobody, so u2 is left.
  ASSERT_OK(groups_.DeleteUser(ops, {u1}));
  ASSERT_OK(groups_.DeleteUser(ops, {}));
  auto left = users_.FindAllUsers(ops);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Username, "u2");
  EXPECT_TRUE(users_.FindByID(u1.ID));  // the user stays

  ops.Name = "operations";
  ASSERT_OK(groups_.Replace(ops));
  EXPECT_EQ(groups_.FindByID(ops.ID)->Name, "operations");
  auto fresh = Group("abcdefabcdefabcdefabcdefabcdefab", "fresh", "");
  ASSERT_OK(groups_.Replace(fresh));  // no row with its ID: inserted
  EXPECT_TRUE(groups_.FindByID(fresh.ID));

  ASSERT_OK(groups_.Delete(ops.ID));
  EXPECT_FALSE(groups_.FindByID(ops.ID));
  // Memberships are not removed with the group.
  EXPECT_EQ(Count("user_group_users", "`user_group_id` = ?", {ops.ID}), 1);
}

// ---- audit records ----------------------------------------------------------------------------

TEST_P(ConfigStore, AuditRecordsBetweenTimes) {
  StartOk();
  auto writer = NewUser("writer", "p");
  ASSERT_OK(users_.Insert(writer));
  // The three records lie at 10:00, 10:05 and 10:07, and the ranges below are cut around these
  // times. The last one names a user that does not exist.
  auto first = Record("D1", "P1", "1.5", writer.ID, Time::Local(2024, 3, 1, 10, 0));
  auto second = Record("D1", "P2", "on", writer.ID, Time::Local(2024, 3, 1, 10, 5));
  auto orphan = Record("D2", "P1", "7", "gone-user", Time::Local(2024, 3, 1, 10, 7));
  service::OperateRecordService svc;
  ASSERT_OK(svc.Save(first));
  ASSERT_OK(svc.Save(second));
  ASSERT_OK(svc.Save(orphan));
  EXPECT_EQ(first.ID.size(), 32u);

  // A failed query gives an empty list, so comparing with expected entries such as "P1@D1" fails
  // without a separate check.
  auto ids = [](const Result<std::vector<models::OperateRecord>>& r) {
    std::vector<std::string> out;
    if (r)
      for (const auto& x : *r) out.push_back(x.PointID + "@" + x.DeviceID);
    return out;
  };
  models::OperateRecordQueryRequest req;
  req.DeviceID = "D1";
  req.Start = Time::Local(2024, 3, 1, 9, 0);
  // Ends between the first two records, so the one from 10:05 is left out.
  req.End = Time::Local(2024, 3, 1, 10, 2);
  req.Limit = 10;
  EXPECT_EQ(ids(svc.GetList(req)), (std::vector<std::string>{"P1@D1"}));
  req.End = Time::Local(2024, 3, 1, 11, 0);
  auto both = svc.GetList(req);
  ASSERT_OK(both);
  // The newest record comes first, and the user is loaded along with it.
  EXPECT_EQ(ids(both), (std::vector<std::string>{"P2@D1", "P1@D1"}));
  ASSERT_TRUE((*both)[0].User);
  EXPECT_EQ((*both)[0].User->Username, "writer");
  EXPECT_EQ((*both)[0].CreatedAt, Time::Local(2024, 3, 1, 10, 5));
  EXPECT_EQ(*svc.GetTotal(req), 2);

  // Both bounds are included.
  req.Start = Time::Local(2024, 3, 1, 10, 0);
  req.End = Time::Local(2024, 3, 1, 10, 5);
  EXPECT_EQ(*svc.GetTotal(req), 2);

  models::OperateRecordQueryRequest all;
  all.Start = Time::Local(2024, 3, 1, 9, 0);
  all.End = Time::Local(2024, 3, 1, 11, 0);
  all.Limit = 0;
  EXPECT_TRUE(svc.GetList(all)->empty());  // a limit of 0 returns no record
  all.Limit = -1;
  // A negative limit lifts the limit, in contrast to 0.
  EXPECT_EQ(svc.GetList(all)->size(), 3u);
  all.Limit = 1;
  all.Offset = 1;
  // From newest to oldest the records are P1 of D2, P2 of D1 and P1 of D1. Skipping one and taking
  // one gives the middle one.
  EXPECT_EQ(ids(svc.GetList(all)), (std::vector<std::string>{"P2@D1"}));
  // The request still has a limit and an offset of 1; GetAll ignores both and returns all three.
  auto every = svc.GetAll(all);
  ASSERT_OK(every);
  ASSERT_EQ(every->size(), 3u);
  EXPECT_EQ((*every)[0].DeviceID, "D2");
  EXPECT_FALSE((*every)[0].User);  // its user no longer exists

  // A start after the end is not put right by swapping: the range is empty.
  models::OperateRecordQueryRequest reversed = all;
  std::swap(reversed.Start, reversed.End);
  EXPECT_EQ(*svc.GetTotal(reversed), 0);
  EXPECT_EQ(*svc.GetTotal(models::OperateRecordQueryRequest{}), 0);  // no times: nothing
  // The two ends behave differently when unset. A missing start leaves the range open towards the
  // past, while a request with neither time finds nothing.
  models::OperateRecordQueryRequest until = all;
  until.Start = Time();  // no start: from the earliest record
  EXPECT_EQ(*svc.GetTotal(until), 3);

  svc.DeleteByID(first.ID);
  EXPECT_EQ(*svc.GetTotal(all), 2);
  // The value column holds 50 characters at most on MySQL; SQLite keeps what it is given.
  auto big = Record("D1", "P1", std::string(51, 'v'), writer.ID, Time::Now());
  auto r = svc.Save(big);
  // The text is one character over the limit. MySQL refuses it, whereas SQLite does not enforce
  // the declared length.
  EXPECT_EQ(r.has_value(), !My());
}

// ---- link state and product -------------------------------------------------------------------

TEST_P(ConfigStore, LinkStateRow) {
  StartOk();
  // The last argument is in nanoseconds: 250000000 is 250 milliseconds, so the time passes through
  // millisecond storage unchanged and can be compared exactly.
  const Time t = Time::Local(2024, 6, 1, 12, 30, 45, 250000000);
  service::MqttStateStore{}.UpdateActiveTime(t);
  EXPECT_EQ(service::MqttStateStore{}.GetLastActiveTime(), t);
  ASSERT_OK(D()->Exec("DELETE FROM `mqtt_states`"));
  EXPECT_TRUE(service::MqttStateStore{}.GetLastActiveTime().IsZero());
  service::MqttStateStore{}.UpdateActiveTime(t);  // no row: nothing changes
  EXPECT_TRUE(service::MqttStateStore{}.GetLastActiveTime().IsZero());
  // Init creates the missing row, which an update does not do.
  service::MqttStateStore{}.Init();
  EXPECT_FALSE(service::MqttStateStore{}.GetLastActiveTime().IsZero());
}

TEST_P(ConfigStore, ProductSaveAndLoad) {
  StartOk();
  auto p = models::DefaultProduct();
  p.Title = "Plant 7";
  // A logo of 60022 characters, 22 for the prefix and 60000 for the data, has to come back whole.
  p.Logo = "data:image/png;base64," + std::string(60000, 'A');
  ASSERT_OK(service::ProductStore{}.Save(p));
  EXPECT_EQ(models::CurrentProduct(), p);
  // Clears the product in memory, so the next comparison can succeed only if Init has read it from
  // the database.
  models::SetCurrentProduct({});
  service::ProductStore{}.Init();
  EXPECT_EQ(models::CurrentProduct(), p);
  p.Title = "Plant 8";
  ASSERT_OK(service::ProductStore{}.Save(p));  // the row exists: updated
  ASSERT_OK(service::ProductStore{}.Save(p));  // unchanged values
  EXPECT_EQ(Count("products"), 1);

  // A failed save is reported and leaves the current product alone.
  ASSERT_OK(D()->Exec("DROP TABLE `products`"));
  // The change is made on a copy. The check of the current title must come before Init, which
  // replaces the current product.
  auto q = p;
  q.Title = "lost";
  EXPECT_FALSE(service::ProductStore{}.Save(q));
  EXPECT_EQ(models::CurrentProduct().Title, "Plant 8");
  service::ProductStore{}.Init();  // no table, no row: the default
  EXPECT_EQ(models::CurrentProduct(), models::DefaultProduct());
}

// ---- relations --------------------------------------------------------------------------------

TEST_P(ConfigStore, DeletingAChannelGroupCascadesOnMySQLOnly) {
  StartOk();
  // Sets up two chains: group g1 with channel c1 and the point of D1, and channel c2 without a
  // group with the point of D2. The second shows what a deleted group must leave alone.
  ASSERT_OK(D()->Exec("INSERT INTO `data_channel_groups` (`id`,`name`) VALUES (?,?)", {"g1", "Line 1"}));
  ASSERT_OK(D()->Exec("INSERT INTO `data_channels` (`id`,`name`,`protocol`,`group_id`) VALUES (?,?,?,?)",
                      {"c1", "ch", "Modbus TCP", "g1"}));
  ASSERT_OK(D()->Exec("INSERT INTO `data_channels` (`id`,`name`,`protocol`) VALUES (?,?,?)", {"c2", "free", "S7"}));
  ASSERT_OK(D()->Exec("INSERT INTO `device_points` (`device_id`,`point_id`,`name`,`type`,`access_mode`,"
                      "`data_channel_id`) VALUES (?,?,?,?,?,?)",
                      {"D1", "P1", "p", "int", "RW", "c1"}));
  ASSERT_OK(D()->Exec("INSERT INTO `device_points` (`device_id`,`point_id`,`name`,`type`,`access_mode`,"
                      "`data_channel_id`) VALUES (?,?,?,?,?,?)",
                      {"D2", "P1", "p", "int", "RW", "c2"}));
  // Changing a channel ID carries over to its points on MySQL.
  ASSERT_OK(D()->Exec("UPDATE `data_channels` SET `id` = ? WHERE `id` = ?", {"c2x", "c2"}));
  // Without foreign keys the point on SQLite keeps the old channel ID "c2", so none is found under
  // the new one.
  EXPECT_EQ(Count("device_points", "`data_channel_id` = ?", {"c2x"}), My() ? 1 : 0);

  ASSERT_OK(D()->Exec("DELETE FROM `data_channel_groups` WHERE `id` = ?", {"g1"}));
  // The deletion passes through two levels on MySQL: the group takes channel c1 with it, and the
  // channel takes the point of D1. On SQLite both stay.
  EXPECT_EQ(Count("data_channels", "`id` = ?", {"c1"}), My() ? 0 : 1);
  EXPECT_EQ(Count("device_points", "`device_id` = ?", {"D1"}), My() ? 0 : 1);
  EXPECT_EQ(Count("data_channels", "`id` = ?", {"c2x"}), 1);
  // On MySQL a point must name an existing channel.
  auto orphan = D()->Exec("INSERT INTO `device_points` (`device_id`,`point_id`,`name`,`type`,`access_mode`,"
                          "`data_channel_id`) VALUES (?,?,?,?,?,?)",
                          {"D9", "P9", "p", "int", "RW", "no-channel"});
  EXPECT_EQ(orphan.has_value(), !My());
}

TEST_P(ConfigStore, ShowSqlNeverPrintsPasswords) {
  opts_.ShowSQL = true;
  // Both the setting and the capture come before the start, so the statements that create the
  // administrator are covered too.
  LogCapture logs;
  StartOk();
  auto u = NewUser("dave", "plain-secret-pw");
  ASSERT_OK(users_.Insert(u));
  auto stored = *users_.FindByID(u.ID);
  ASSERT_OK(users_.ChangePassowrd(stored, "next-secret-pw"));
  std::string text = logs.Text();
  // These two checks show that statements and their values do reach the log. Without them the
  // searches below would also pass on an empty log.
  EXPECT_NE(text.find("INSERT INTO `users`"), std::string::npos);
  EXPECT_NE(text.find("dave"), std::string::npos);
  // Covers the passwords in plain text and, through its prefix, the bcrypt hash that is stored.
  for (const std::string& secret : {std::string("plain-secret-pw"), std::string("next-secret-pw"),
                                    std::string("$2a$10$"), std::string("qwyrt")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Creates one copy of each test per engine built into this binary, named after the engine.
INSTANTIATE_TEST_SUITE_P(Engines, ConfigStore, ::testing::ValuesIn(corvane::testing::CompiledEngines()),
                         corvane::testing::EngineName);

// ---- engine-specific start-up -----------------------------------------------------------------

#ifdef CORVANE_TEST_SQLITE
TEST(ConfigStoreSQLite, FileBelowTheDataFolderInWalMode) {
  Scratch s(Engine::SQLite);
  std::string why;
  ASSERT_TRUE(s.Prepare(&why));
  auto o = OptionsFor(s);
  o.DataBaseName = "plant";
  ASSERT_OK(service::Start(o));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(s.dir()) / "plant.db"));
  auto mode = models::DB()->QueryRow("PRAGMA journal_mode");
  // Two levels are checked: the query succeeded, and it returned a row. That is also why the value
  // is reached through two dereferences.
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((**mode).at(0).AsString(), "wal");
  // No foreign keys on SQLite.
  EXPECT_EQ(*models::DB()->QueryInt("SELECT count(*) FROM pragma_foreign_key_list('device_points')"), 0);
  service::Stop();
  EXPECT_FALSE(models::DB());
  service::Stop();  // without a handle: nothing
}

TEST(ConfigStoreSQLiteDeathTest, UnopenableFileEndsTheProcess) {
  // The threadsafe style runs the binary again for the child process instead of continuing after a
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  service::StartOptions o;
  o.DatabaseType = "SQLite";
  o.DataDir = "/nonexistent-corvane-dir/db";
  o.DataBaseName = "x";
  // The process ends with code 1 and the message on standard error. Unlike the MySQL connection
  // failures, this does not come back as an error from Start.
  EXPECT_EXIT((void)service::Start(o), ::testing::ExitedWithCode(1), "init database error");
}

#endif

#ifdef CORVANE_TEST_MYSQL
TEST(ConfigStoreMySQL, DatabaseCreatedWithUtf8) {
  Scratch s(Engine::MySQL);
  std::string why;
  if (!s.Prepare(&why)) GTEST_SKIP() << why;
  ASSERT_OK(service::Start(OptionsFor(s)));
  auto row = models::DB()->QueryRow(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {s.name()});
  ASSERT_TRUE(row && *row);
  // A prefix test, since servers report the character set as utf8, utf8mb3 or utf8mb4.
  EXPECT_EQ((**row).at(0).AsString().rfind("utf8", 0), 0u);
  EXPECT_NE((**row).at(1).AsString().find("unicode_ci"), std::string::npos);
  service::Stop();
}

TEST(ConfigStoreMySQL, ConnectionFailuresAreInitErrors) {
  Scratch s(Engine::MySQL);
  std::string why;
  if (!s.Prepare(&why)) GTEST_SKIP() << why;
  struct Case {
    std::string address;
    std::string name;
    std::string want;
  };
  // The failures arise at different stages: the login at the server, the connection to a port, the
  // check of the database name, and the parsing of the address. The timeout of 2 seconds keeps the
  // unreachable address from holding up the test.
  const Case cases[] = {
      {s.mysql()->user + ":wrong-password@(" + s.mysql()->addr + ")/", s.name(),
       "database init error: Error 1045 (28000): Access denied for user"},
      {"u:p@(127.0.0.1:1)/?timeout=2s", s.name(), "database init error: Error 2002"},
      {s.mysql()->ServerAddress(), "bad`name", "database init error: database name \"bad`name\" holds a backtick"},
      {"no-slash", s.name(), "database init error: invalid DSN: missing the slash"},
  };
  for (const auto& c : cases) {
    auto o = OptionsFor(s);
    o.MySQLAddress = c.address;
    o.DataBaseName = c.name;
    // A new capture for each case, so the search for the password covers the log of that start
    // alone.
    LogCapture logs;
    auto r = service::Start(o);
    ASSERT_FALSE(r) << c.address;
    // Just the beginning is compared, because the server and the client library add details such
    // as the user and host.
    EXPECT_EQ(r.error().What().rfind(c.want, 0), 0u) << r.error().What();
    EXPECT_FALSE(models::DB());
    EXPECT_EQ(logs.Text().find("wrong-password"), std::string::npos);
  }
}
#endif

}  // namespace
