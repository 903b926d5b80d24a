/*
 * Tests the database layer in two groups. Plain tests check text work that needs no server:
 * connection strings, quoting, type names, log rendering and time formats. The parameterized ones
 * run the same statements through one handle on each engine compiled in, so differences between
 * MySQL and SQLite show up as failures. For these, DbTest prepares a scratch database, opens it
 * and closes it again after each test; most of them first migrate the Sample table. A few
 * engine-specific tests on files, connections and driver errors stand at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "db/db.h"
#include "db/engines.h"
#include "db/schema.h"
#include "log/log.h"
#include "util/time.h"

using namespace corvane;
using corvane::testing::Engine;
using corvane::testing::Scratch;

namespace {

// Expected texts such as +08:00 depend on the local zone, so it is fixed for the whole run and
// does not follow the machine.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// ---- engine-independent pieces ----------------------------------------------------------------

#ifdef CORVANE_TEST_SQLITE

TEST(MySQLDsn, ParsesTheGoForms) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* net;
    const char* address;
    const char* database;
  };
  const Case cases[] = {
      {"root:vexq@(127.0.0.1:3306)/", "root", "vexq", "tcp", "127.0.0.1:3306", ""},
      {"u:p@tcp(db.local:3307)/iot-quillmark?charset=utf8", "u", "p", "tcp", "db.local:3307", "iot-quillmark"},
      {"u:p:with:colons@(h)/x", "u", "p:with:colons", "tcp", "h:3306", "x"},
      {"u:p@ss@(h:1)/d", "u", "p@ss", "tcp", "h:1", "d"},
      {"u:p/sl@sh@(h:1)/d", "u", "p/sl@sh", "tcp", "h:1", "d"},
      {"/d", "", "", "tcp", "127.0.0.1:3306", "d"},
      {"u@unix(/run/mysqld/mysqld.sock)/d", "u", "", "unix", "/run/mysqld/mysqld.sock", "d"},
      {"u@(::1)/d", "u", "", "tcp", "[::1]:3306", "d"},
      {"u@([::1]:3310)/d", "u", "", "tcp", "[::1]:3310", "d"},
  };
  for (const auto& c : cases) {
    auto d = db::ParseMySQLDsn(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().What();
    EXPECT_EQ(d->user, c.user) << c.text;
    EXPECT_EQ(d->password, c.password) << c.text;
    EXPECT_EQ(d->net, c.net) << c.text;
    EXPECT_EQ(d->address, c.address) << c.text;
    EXPECT_EQ(d->database, c.database) << c.text;
  }
  auto d = db::ParseMySQLDsn("u:p@(h:4000)/db?charset=utf8&parseTime=True&loc=Local&timeout=1500ms&readTimeout=2s");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host(), "h");
  EXPECT_EQ(d->port(), 4000u);
  EXPECT_EQ(d->charset(), "utf8");
  EXPECT_FALSE(d->utc());
  EXPECT_EQ(d->connect_timeout(), std::chrono::milliseconds(1500));
  EXPECT_EQ(d->read_timeout(), std::chrono::seconds(2));
  // No write timeout stands in the text, so this is the default.
  EXPECT_EQ(d->write_timeout(), std::chrono::seconds(60));
  // Parameters come out sorted by name, not in the order given, so equal settings give equal text.
  EXPECT_EQ(d->Redacted(), "u:****@tcp(h:4000)/db?charset=utf8&loc=Local&parseTime=True&readTimeout=2s&timeout=1500ms");
  // Format is the form to connect with and must keep the real password; Redacted is the one for
  // logs.
  EXPECT_EQ(d->Format().find("****"), std::string::npos);
}

TEST(MySQLDsn, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text breaks one rule, and the messages are compared in full. The last one fails on a
  // parameter's value after the text itself was accepted, so it lacks the "invalid DSN" prefix.
  const Case cases[] = {
      {"root:pw@(127.0.0.1:3306)", "invalid DSN: missing the slash separating the database name"},
      {"u:p@(h:1/d", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)x/d", "invalid DSN: did you forget to escape a param value?"},
      {"u@(h)/d?novalue", "invalid DSN: invalid parameter \"novalue\""},
      {"u@bogus(h)/d", "invalid DSN: unknown network bogus"},
      {"u@(h)/d?loc=Mars", "invalid value for loc: unsupported time zone Mars"},
  };
  for (const auto& c : cases) {
    auto d = db::ParseMySQLDsn(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().What(), c.error) << c.text;
  }
}

TEST(Sql, QuotingClausesAndLikeEscapes) {
  EXPECT_EQ(*db::QuoteIdent("group"), "`group`");
  EXPECT_EQ(*db::QuoteIdent("iot-quillmark"), "`iot-quillmark`");
  // A backtick, an empty name and a NUL byte are refused instead of escaped.
  EXPECT_FALSE(db::QuoteIdent("a`b"));
  EXPECT_FALSE(db::QuoteIdent(""));
  // The length is given because a plain literal would end at the NUL and test just "a".
  EXPECT_FALSE(db::QuoteIdent(std::string("a\0b", 3)));
  // The parts are quoted one by one; quoting the whole would name a single column with a dot in
  // it.
  EXPECT_EQ(*db::QuoteQualified("t.device_id"), "`t`.`device_id`");
  EXPECT_FALSE(db::QuoteQualified("t.`x"));

  EXPECT_EQ(db::EscapeLike("50%_a\\b"), "50\\%\\_a\\\\b");
  // With _ as the escape character, the underscore is doubled as the escape itself and % gets one
  // in front: a_b% becomes a__b_%.
  EXPECT_EQ(db::EscapeLike("a_b%", '_'), "a__b_%");

  EXPECT_EQ(db::LimitClause(db::Dialect::SQLite, 10, 0), " LIMIT 10");
  EXPECT_EQ(db::LimitClause(db::Dialect::MySQL, 10, 20), " LIMIT 10 OFFSET 20");
  // A negative limit means no limit, but both engines need a LIMIT before OFFSET. SQLite takes -1;
  // MySQL gets the largest unsigned 64-bit number. With no offset either, the clause is empty.
  EXPECT_EQ(db::LimitClause(db::Dialect::SQLite, -1, 20), " LIMIT -1 OFFSET 20");
  EXPECT_EQ(db::LimitClause(db::Dialect::MySQL, -1, 20), " LIMIT 18446744073709551615 OFFSET 20");
  EXPECT_EQ(db::LimitClause(db::Dialect::MySQL, -1, 0), "");
}

TEST(Sql, TypeMapOfBothEngines) {
  struct Case {
    db::ColType t;
    int size;
    const char* mysql;
    const char* sqlite;
  };
  // The size matters in MySQL's varchar alone. SQLite uses one text type for the four kinds of
  // text, so it does not enforce the length.
  const Case cases[] = {
      {db::ColType::Text, 50, "varchar(50)", "text"},       {db::ColType::LongText, 0, "longtext", "text"},
      {db::ColType::KeyText, 0, "varchar(191)", "text"},    {db::ColType::Text64K, 0, "text", "text"},
      {db::ColType::Bool, 0, "boolean", "numeric"},         {db::ColType::Int, 0, "bigint", "integer"},
      {db::ColType::Float, 0, "double", "real"},            {db::ColType::Time, 0, "datetime(3) NULL", "datetime"},
      {db::ColType::Json, 0, "json", "json"},
  };
  for (const auto& c : cases) {
    db::Column col{"c", c.t, c.size};
    EXPECT_EQ(db::ColumnType(db::Dialect::MySQL, col), c.mysql);
    EXPECT_EQ(db::ColumnType(db::Dialect::SQLite, col), c.sqlite);
  }
}

TEST(Sql, RenderShowsValuesAndHidesSecrets) {
  // Values fill the question marks from left to right. The last one stands inside quotes and must
  // stay, or the rendering would look for a fifth value. The quote in O'Neil is doubled, and the
  // empty Value shows as NULL.
  auto text = db::RenderSQL("INSERT INTO `u` (`name`,`password`,`n`,`t`) VALUES (?,?,?,?) -- '?'",
                            {std::string("O'Neil"), db::Secret("$2a$10$abc"), 7, Value()});
  EXPECT_EQ(text, "INSERT INTO `u` (`name`,`password`,`n`,`t`) VALUES ('O''Neil','***',7,NULL) -- '?'");
}

TEST(Sql, RenderMasksSecretMembersOfBoundJson) {
  struct Case {
    Value bound;
    std::string want;
  };
  // Member names match regardless of case and as part of longer names, as accessPassword and
  // Secret_Key show. A number is hidden as well: the token 7 turns into the text ***.
  const Case cases[] = {
      // Channel options: the password-like members of every record, at any depth.
      {Value(R"({"mqtt":{"address":"tcp://h:1883","username":"u","password":"mq-pw"},)"
             R"("hj212":{"port":10212,"accessPassword":"hj-pw"},"list":[{"Secret_Key":"k"},{"token":7}]})"),
       R"('{"mqtt":{"address":"tcp://h:1883","username":"u","password":"***"},)"
       R"("hj212":{"port":10212,"accessPassword":"***"},"list":[{"Secret_Key":"***"},{"token":"***"}]}')"},
      // Nothing secret, or only empty secrets: the text stays as bound.
      {Value(R"({ "ip": "10.0.0.1", "password": "" , "passwd": null })"),
       R"('{ "ip": "10.0.0.1", "password": "" , "passwd": null }')"},
      // Text that is not JSON is not touched, even when it names a password.
      {Value(R"({"password": "cut)"), R"('{"password": "cut')"},
      {Value("password=plain"), "'password=plain'"},
      // Maps and lists bound as their JSON text are masked the same way.
      {Value(ValueMap{{"user", Value("x")}, {"password", Value("map-pw")}}), R"('{"password":"***","user":"x"}')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::RenderSQL("UPDATE `t` SET `options` = ?", {c.bound}), "UPDATE `t` SET `options` = " + c.want)
        << c.want;
  }
}

TEST(Sql, DbTimeTexts) {
  // Nanoseconds beyond the millisecond are dropped: .123456789 is written as .123.
  Time t = Time::Local(2024, 1, 16, 8, 30, 15, 123456789);
  EXPECT_EQ(db::FormatDbTime(t), "2024-01-16 08:30:15.123+08:00");
  struct Case {
    const char* text;
    Time want;
  };
  // Text without an offset is read as local time, and text with one is converted: 00:30:15Z is
  // 08:30:15 at +08:00, and 08:30:15.5-01:00 is 09:30:15.5 in UTC. A bare date means local
  // midnight.
  const Case cases[] = {
      {"2024-01-16 08:30:15.123+08:00", Time::Local(2024, 1, 16, 8, 30, 15, 123000000)},
      {"2024-01-16 08:30:15", Time::Local(2024, 1, 16, 8, 30, 15)},
      {"2024-01-16T00:30:15Z", Time::Local(2024, 1, 16, 8, 30, 15)},
      {"2024-01-16 08:30:15.5-01:00", Time::Utc(2024, 1, 16, 9, 30, 15, 500000000)},
      {"2024-01-16", Time::Local(2024, 1, 16)},
  };
  for (const auto& c : cases) {
    auto got = db::ParseDbTime(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Out-of-range fields are refused and not carried over: month 13 does not become January. The
  // offset +8 is refused too, as it lacks its full form.
  for (const char* bad : {"", "x", "2024-13-01", "2024-01-16 25:00:00", "2024-01-16 08:30:15+8"})
    EXPECT_FALSE(db::ParseDbTime(bad)) << bad;
}

#endif  // CORVANE_TEST_SQLITE

// ---- against each engine ----------------------------------------------------------------------

class DbTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the bodies may use db_
  // without testing it.
  void SetUp() override {
    std::string why;
    if (!scratch_.Prepare(&why)) GTEST_SKIP() << why;
    auto d = scratch_.Open(pool_);
    ASSERT_TRUE(d) << d.error().What();
    db_ = *d;
  }
  void TearDown() override {
    // TearDown also runs after a skip or failure in SetUp, when db_ is still null.
    if (db_) db_->Close();
    db_.reset();
    // Resets the logger even when a test ended early, since its callback may refer to locals of
    // that test.
    log::Std().SetOutput(nullptr);
  }
  bool My() const { return GetParam() == Engine::MySQL; }

  // One column for most of the types, with id as key and a unique index on name. Both engines
  // allow several NULLs in a unique index, so tests may insert many rows without a name.
  db::Table Sample() {
    return db::Table{"samples",
                     {db::Column{"id", db::ColType::Text, 36},
                      db::Column{"name", db::ColType::Text, 50},
                      db::Column{"body", db::ColType::LongText},
                      db::Column{"n", db::ColType::Int},
                      db::Column{"f", db::ColType::Float},
                      db::Column{"flag", db::ColType::Bool},
                      db::Column{"at", db::ColType::Time},
                      db::Column{"doc", db::ColType::Json},
                      db::Column{"raw", db::ColType::Text64K}},
                     {"id"},
                     {db::Index{"idx_samples_name", {"name"}, true}}};
  }

  // Declared before db_ so that the handle is destroyed first and the scratch database under it
  // afterwards.
  Scratch scratch_{GetParam()};
  db::PoolOptions pool_;
  std::shared_ptr<db::Database> db_;
};

TEST_P(DbTest, ValuesRoundTripWithTheirTypes) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  const Time at = Time::Local(2024, 1, 16, 10, 0, 5, 123456789);
  // Larger than the 65535 bytes that MySQL's text type holds, so the body column must really be
  // longtext.
  const std::string big(100000, 'x');
  // The smallest 64-bit integer is written as a subtraction because its positive digits do not fit
  // a signed literal.
  ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`name`,`body`,`n`,`f`,`flag`,`at`,`doc`,`raw`) VALUES "
                        "(?,?,?,?,?,?,?,?,?)",
                        {"a", "管理员 O'Brien \"q\"", big, int64_t{-9223372036854775807LL - 1}, 0.1, true, at,
                         R"({"k":[1,2]})", Value()}));
  // The columns left out become NULL, and the zero Time is bound on purpose: it must be stored as
  // NULL too.
  ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`name`,`n`,`f`,`flag`,`at`) VALUES (?,?,?,?,?,?)",
                        {"b", "plain", int64_t{9223372036854775807LL}, -1.5e300, false, Time()}));
  auto rows = db_->Query("SELECT * FROM `samples` ORDER BY `id`");
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 2u);
  const db::Row& a = (*rows)[0];
  EXPECT_EQ(a.Text("name"), "管理员 O'Brien \"q\"");
  EXPECT_EQ(a.Text("body"), big);
  EXPECT_EQ(a.Int("n"), -9223372036854775807LL - 1);
  EXPECT_DOUBLE_EQ(a.Float("f"), 0.1);
  EXPECT_TRUE(a.Bool("flag"));
  EXPECT_EQ(a.TimeAt("at"), Time::Local(2024, 1, 16, 10, 0, 5, 123000000));  // milliseconds kept
  EXPECT_TRUE(a["at"].IsTime());
  // Only the start is compared, the key right after the opening brace, because an engine may store
  // JSON with its own spacing.
  EXPECT_EQ(a.Text("doc").find("\"k\""), 1u);
  EXPECT_FALSE(a.OptText("raw"));
  const db::Row& b = (*rows)[1];
  EXPECT_EQ(b.Int("n"), 9223372036854775807LL);
  EXPECT_DOUBLE_EQ(b.Float("f"), -1.5e300);
  EXPECT_FALSE(b.Bool("flag"));
  // OptTime tells NULL from a value, whereas TimeAt turns NULL into the zero time.
  EXPECT_FALSE(b.OptTime("at"));
  EXPECT_TRUE(b.TimeAt("at").IsZero());
  EXPECT_FALSE(b.OptText("body"));
  // A column that is not in the result reads as no value and raises no error.
  EXPECT_FALSE(b.OptFloat("missing_column"));
}

TEST_P(DbTest, BoundTextNeverBecomesSql) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  // Holds the characters that could end or alter a statement: a quote, a semicolon, a comment
  // mark, a question mark and a backslash. Finding the row by the same text shows that it was
  // stored unchanged.
  const std::string evil = "x'); DROP TABLE `samples`; -- ? \\";
  ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`name`) VALUES (?,?)", {"1", evil}));
  auto n = db_->QueryInt("SELECT count(*) FROM `samples` WHERE `name` = ?", {evil});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Two statements in one call are refused; a wrong argument count too.
  EXPECT_FALSE(db_->Exec("DELETE FROM `samples`; DELETE FROM `samples`", {}));
  // The argument count fits the single question mark, so the refusal can come only from the second
  // statement.
  EXPECT_FALSE(db_->Exec("DELETE FROM `samples` WHERE `id` = ?; DELETE FROM `samples`", {"1"}));
  EXPECT_FALSE(db_->Query("SELECT * FROM `samples` WHERE `id` = ?", {}));
  // The row is still there, so the first DELETE of the refused pair was not run either.
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `samples`"), 1);
}

TEST_P(DbTest, MigrateCreatesThenCompletesATable) {
  // Starts with the key column alone, as a table made for a smaller definition would look.
  db::Table small{"samples", {db::Column{"id", db::ColType::Text, 36}}, {"id"}};
  ASSERT_OK(db::Migrate(*db_, small));
  ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`) VALUES ('kept')"));
  auto r = db::Migrate(*db_, Sample());
  ASSERT_TRUE(r) << r.error().What();
  auto cols = db::TableColumns(*db_, "samples");
  ASSERT_TRUE(cols);
  // New columns are appended in the order of the definition, behind the existing id.
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "name", "body", "n", "f", "flag", "at", "doc", "raw"}));
  auto idx = db::TableIndexes(*db_, "samples");
  ASSERT_TRUE(idx);
  EXPECT_NE(std::find(idx->begin(), idx->end(), "idx_samples_name"), idx->end());
  // The row from before the second migration must survive: the table is altered in place and not
  // created anew.
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `samples` WHERE `id` = 'kept'"), 1);
  ASSERT_OK(db::Migrate(*db_, Sample()));  // nothing left to do
  EXPECT_TRUE(*db::HasTable(*db_, "samples"));
  EXPECT_FALSE(*db::HasTable(*db_, "nothing_here"));
}

TEST_P(DbTest, DuplicateKeysCarryTheirCode) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`name`) VALUES (?,?)", {"1", "a"}));
  // The two inserts clash on different rules: this one repeats the key 1 with a new name, the next
  // repeats the name under a new key. Callers get the same code for both.
  auto pk = db_->Exec("INSERT INTO `samples` (`id`,`name`) VALUES (?,?)", {"1", "b"});
  auto uq = db_->Exec("INSERT INTO `samples` (`id`,`name`) VALUES (?,?)", {"2", "a"});
  ASSERT_FALSE(pk);
  ASSERT_FALSE(uq);
  EXPECT_TRUE(pk.error().Is(db::kErrDuplicate)) << pk.error().What();
  EXPECT_TRUE(uq.error().Is(db::kErrDuplicate)) << uq.error().What();
  // A failure of another kind must not carry the code, or callers would report a missing table as
  // a duplicate.
  auto other = db_->Exec("INSERT INTO `no_such_table` (`id`) VALUES (?)", {"1"});
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(db::kErrDuplicate));
}

TEST_P(DbTest, TransactionsCommitOrRollBack) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  // The callback's result decides: success commits, an error rolls back and is handed to the
  // caller as it is.
  auto ok = db_->Transaction([](db::Executor& tx) -> Result<> {
    if (auto r = tx.Exec("INSERT INTO `samples` (`id`) VALUES (?)", {"committed"}); !r) return Fail(r.error());
    return {};
  }, db::Isolation::RepeatableRead);
  ASSERT_TRUE(ok) << ok.error().What();
  // The insert itself succeeds; the rollback is caused by the returned error alone.
  auto failed = db_->Transaction([](db::Executor& tx) -> Result<> {
    if (auto r = tx.Exec("INSERT INTO `samples` (`id`) VALUES (?)", {"failed"}); !r) return Fail(r.error());
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "stop");
  EXPECT_THROW((void)db_->Transaction([](db::Executor& tx) -> Result<> {
    (void)tx.Exec("INSERT INTO `samples` (`id`) VALUES (?)", {"thrown"});
    // An exception rolls back as well and then goes on to the caller with its type kept.
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  auto rows = db_->Query("SELECT `id` FROM `samples` ORDER BY `id`");
  ASSERT_TRUE(rows);
  // One row is left, so both the failed and the thrown insert were undone.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text("id"), "committed");
}

TEST_P(DbTest, BatchedUpsertsOnACompositeKey) {
  db::Table pts{"pts",
                {db::Column{"device_id", db::ColType::Text, 50}, db::Column{"point_id", db::ColType::Text, 50},
                 db::Column{"name", db::ColType::Text, 50}, db::Column{"n", db::ColType::Int}},
                {"device_id", "point_id"}};
  ASSERT_OK(db::Migrate(*db_, pts));
  // The third list is the key on which rows conflict, the fourth the columns overwritten when they
  // do.
  db::InsertSpec spec{"pts", {"device_id", "point_id", "name", "n"}, {"device_id", "point_id"}, {"name", "n"}};
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 250; ++i) rows.push_back({"D1", fmt::format("P{:03}", i), "old", i});
  // With batches of 100, the 250 rows go out as 100, 100 and 50, so the short last batch is
  // covered too.
  auto w = db::InsertRows(*db_, spec, rows, 100);
  ASSERT_TRUE(w) << w.error().What();
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `pts`"), 250);
  // Overlapping batch: 50 updated, 50 new.
  rows.clear();
  // Rows 200 to 249 exist and 250 to 299 are new, which gives 250 + 50 = 300 in total and 100
  // named "new". The negative n shows whether a row was overwritten: P210 turns to -210 while P199
  // keeps 199.
  for (int i = 200; i < 300; ++i) rows.push_back({"D1", fmt::format("P{:03}", i), "new", -i});
  ASSERT_OK(db::InsertRows(*db_, spec, rows, 20));
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `pts`"), 300);
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `pts` WHERE `name` = 'new'"), 100);
  EXPECT_EQ(*db_->QueryInt("SELECT `n` FROM `pts` WHERE `point_id` = 'P210'"), -210);
  EXPECT_EQ(*db_->QueryInt("SELECT `n` FROM `pts` WHERE `point_id` = 'P199'"), 199);
  // Ignoring conflicts keeps the stored rows.
  db::InsertSpec keep{"pts", {"device_id", "point_id", "name", "n"}, {"device_id", "point_id"}, {}, true};
  // D1 with P000 is stored already and keeps its n of 0. D2 with P000 counts as new because the
  // key is the pair, so the total goes from 300 to 301.
  ASSERT_OK(db::InsertRows(*db_, keep, {{"D1", "P000", "ignored", 5}, {"D2", "P000", "added", 6}}));
  EXPECT_EQ(*db_->QueryInt("SELECT `n` FROM `pts` WHERE `device_id` = 'D1' AND `point_id` = 'P000'"), 0);
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `pts`"), 301);
  // A row of the wrong width stops before anything of its batch is written.
  EXPECT_FALSE(db::InsertRows(*db_, spec, {{"D3", "P1", "x"}}));
}

TEST_P(DbTest, LikeMatchesWildcardsOnlyAsThemselves) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  int i = 0;
  // "axb" and "5000" are the traps: they match a_b and 50% when _ and % act as wildcards.
  for (const char* name : {"a_b", "xa_by", "axb", "50%", "5000", "a\\b", "ab"})
    ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`name`) VALUES (?,?)", {std::to_string(i++), name}));
  auto find = [&](const std::string& text, bool negate = false) {
    std::set<std::string> got;
    // The text is escaped before the outer percent signs are added, so those two are the sole
    // wildcards. LikeExpr has to name the same escape character that EscapeLike uses.
    auto rows = db_->Query("SELECT `name` FROM `samples` WHERE " + db::LikeExpr(db_->dialect(), "`name`", negate),
                           {"%" + db::EscapeLike(text) + "%"});
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows)
      for (const auto& r : *rows) got.insert(r.Text("name"));
    return got;
  };
  EXPECT_EQ(find("a_b"), (std::set<std::string>{"a_b", "xa_by"}));
  EXPECT_EQ(find("50%"), (std::set<std::string>{"50%"}));
  EXPECT_EQ(find("a\\b"), (std::set<std::string>{"a\\b"}));
  // Negated, the search gives the five names without an underscore. Unescaped, _ would match any
  // character and the set would be empty.
  EXPECT_EQ(find("_", true), (std::set<std::string>{"axb", "50%", "5000", "a\\b", "ab"}));
}

TEST_P(DbTest, PagesWithLimitAndOffset) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  for (int i = 0; i < 25; ++i)
    ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`n`) VALUES (?,?)", {fmt::format("{:02}", i), i}));
  auto page = [&](int64_t limit, int64_t offset) {
    // The ORDER BY is needed: without it the engine may return rows in a different order from page
    // to page.
    auto rows = db_->Query("SELECT `n` FROM `samples` ORDER BY `n`" + db::LimitClause(db_->dialect(), limit, offset));
    EXPECT_TRUE(rows);
    std::vector<int64_t> out;
    for (const auto& r : *rows) out.push_back(r.Int("n"));
    return out;
  };
  // Rows 20 to 24 are the rest of 25, so a page past the middle may come back shorter than its
  // limit.
  EXPECT_EQ(page(10, 20), (std::vector<int64_t>{20, 21, 22, 23, 24}));
  EXPECT_EQ(page(-1, 22), (std::vector<int64_t>{22, 23, 24}));
  // A limit of 0 asks for no rows; a negative value is what lifts the limit.
  EXPECT_TRUE(page(0, 0).empty());
  EXPECT_EQ(page(-1, 0).size(), 25u);
}

TEST_P(DbTest, ConcurrentWritersThroughOneHandle) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  // Threads just count their failures; the expectations run on the test's own thread once they are
  // done.
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread and step number form the id, as in "3-7", so no two inserts can clash and a
        // failure points to the shared handle.
        auto r = db_->Exec("INSERT INTO `samples` (`id`,`n`) VALUES (?,?)", {fmt::format("{}-{}", t, i), i});
        if (!r) ++failures;
        auto q = db_->QueryInt("SELECT count(*) FROM `samples`");
        if (!q) ++failures;
      }
    });
  // Clearing joins the threads, so the count of 8 times 20 = 160 rows is taken after the last
  // insert.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM `samples`"), 160);
}

TEST_P(DbTest, ShowSqlLogsStatementsWithoutSecrets) {
  ASSERT_OK(db::Migrate(*db_, Sample()));
  std::mutex mu;
  std::string logged;
  // Attached after the migration, so the statements that create the table are not in the collected
  // text.
  log::Std().SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    logged += line;
  });
  db_->SetShowSQL(true);
  ASSERT_OK(db_->Exec("INSERT INTO `samples` (`id`,`name`,`body`) VALUES (?,?,?)",
                        {"1", "alice", db::Secret("$2a$10$SECRETHASH")}));
  // Statements run through the transaction's executor have to be logged and masked like those on
  // the database itself.
  ASSERT_TRUE(db_->Transaction([](db::Executor& tx) -> Result<> {
    auto r = tx.Exec("UPDATE `samples` SET `body` = ? WHERE `id` = ?", {db::Secret("other-secret"), "1"});
    if (!r) return Fail(r.error());
    return {};
  }));
  // Switched off before the DELETE, whose bound text must therefore be absent from the log.
  db_->SetShowSQL(false);
  ASSERT_OK(db_->Exec("DELETE FROM `samples` WHERE `id` = ?", {"not-logged"}));
  // The callback refers to the local mutex and string, so it is detached before they go out of
  // scope.
  log::Std().SetOutput(nullptr);
  EXPECT_NE(logged.find("INSERT INTO `samples`"), std::string::npos) << logged;
  EXPECT_NE(logged.find("alice"), std::string::npos);
  EXPECT_NE(logged.find("***"), std::string::npos);
  EXPECT_NE(logged.find("[rows:1]"), std::string::npos);
  // Searching for part of the hash also catches a value that was masked only in part.
  EXPECT_EQ(logged.find("SECRETHASH"), std::string::npos);
  EXPECT_EQ(logged.find("other-secret"), std::string::npos);
  EXPECT_EQ(logged.find("not-logged"), std::string::npos);
}

TEST_P(DbTest, ClosedDatabaseRefusesWork) {
  // TearDown closes the handle once more, so a second Close has to be harmless.
  db_->Close();
  auto r = db_->Exec("SELECT 1");
  ASSERT_FALSE(r);
  // The code is for callers to test and the text is for people; both are fixed here.
  EXPECT_TRUE(r.error().Is(db::kErrClosed));
  EXPECT_EQ(r.error().What(), "sql: database is closed");
}

class DbPoolTest : public DbTest {
 protected:
  // The pool limits must be set before the base SetUp, because that is where the database is
  // opened with them.
  void SetUp() override {
    pool_.max_open = 1;
    pool_.max_idle = 1;
    pool_.wait_timeout = std::chrono::milliseconds(200);
    DbTest::SetUp();
  }
};

TEST_P(DbPoolTest, AtMostMaxOpenConnections) {
  if (GetParam() == Engine::SQLite) GTEST_SKIP() << "SQLite keeps its single connection";
  ASSERT_OK(db::Migrate(*db_, Sample()));
  std::string err;
  auto r = db_->Transaction([&](db::Executor&) -> Result<> {
    // The only connection is taken: another statement waits, then gives up.
    std::jthread other([&] {
      auto e = db_->Exec("SELECT 1");
      err = e ? "" : e.error().What();
    });
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_NE(err.find("no free connection"), std::string::npos) << err;
  // Once the transaction is over, its connection is back in the pool and the same statement
  // succeeds.
  EXPECT_TRUE(db_->Exec("SELECT 1"));
}

#ifdef CORVANE_TEST_SQLITE
TEST(SQLite, FileInWalModeWithBusyTimeout) {
  Scratch s(Engine::SQLite);
  std::string why;
  ASSERT_TRUE(s.Prepare(&why));
  auto d = s.Open();
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::filesystem::exists(s.SQLitePath()));
  auto mode = (*d)->QueryRow("PRAGMA journal_mode");
  // Two conditions in one: the query succeeded and it returned a row.
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((**mode).at(0).AsString(), "wal");
  EXPECT_EQ(*(*d)->QueryInt("PRAGMA busy_timeout"), 5000);
  // A missing folder fails at open.
  auto bad = db::Database::OpenSQLite(s.dir() + "/missing/x.db");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("unable to open database file"), std::string::npos);
}

TEST(SQLite, NewFilesAreReadableByTheOwnerOnly) {
  Scratch s(Engine::SQLite);
  std::string why;
  ASSERT_TRUE(s.Prepare(&why));
  const mode_t old_mask = ::umask(022);  // the usual mask, under which SQLite's default is 0644
  auto d = s.Open();
  ::umask(old_mask);
  ASSERT_OK(d);
  // Writing is what brings the -wal and -shm files into being, so the table and row come before
  // the mode checks.
  ASSERT_OK((*d)->Exec("CREATE TABLE `secrets` (`v` text)"));
  ASSERT_OK((*d)->Exec("INSERT INTO `secrets` (`v`) VALUES (?)", {"pw"}));
  // Checked while the database is open, because SQLite normally removes the two side files when
  // the last connection closes. They hold the same data as the main file, so their modes count as
  // much.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((s.SQLitePath() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  (*d)->Close();
  // An existing file keeps its mode and its content.
  ASSERT_EQ(::chmod(s.SQLitePath().c_str(), 0640), 0);
  auto again = db::Database::OpenSQLite(s.SQLitePath());
  ASSERT_OK(again);
  EXPECT_EQ(*(*again)->QueryInt("SELECT count(*) FROM `secrets`"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(s.SQLitePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}
#endif

#ifdef CORVANE_TEST_MYSQL
TEST(MySQL, ConnectionErrorsAreTheDriversText) {
  auto env = corvane::testing::MySQLFromEnv();
  if (!env) GTEST_SKIP() << "CORVANE_MYSQL_ADDR not set";
  auto wrong = db::ParseMySQLDsn(env->user + ":wrong-password@(" + env->addr + ")/");
  ASSERT_TRUE(wrong);
  auto r = db::Database::OpenMySQL(*wrong);
  ASSERT_FALSE(r);
  // The position argument 0 makes rfind a test for the beginning; the rest of the message names
  // user and host, which vary.
  EXPECT_EQ(r.error().What().rfind("Error 1045 (28000): Access denied for user", 0), 0u) << r.error().What();
  // Nothing is expected to listen on port 1, so connecting fails in the client, with a client
  // error number and not one from the server.
  auto down = db::ParseMySQLDsn("u:p@(127.0.0.1:1)/?timeout=2s");
  ASSERT_TRUE(down);
  auto d = db::Database::OpenMySQL(*down);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What().rfind("Error 2002", 0), 0u) << d.error().What();
}

TEST(MySQL, DroppedConnectionIsReplaced) {
  Scratch s(Engine::MySQL);
  std::string why;
  if (!s.Prepare(&why)) GTEST_SKIP() << why;
  auto d = s.Open();
  ASSERT_TRUE(d) << d.error().What();
  // The server's connection id shows later whether a statement ran on the same connection.
  auto id = (*d)->QueryInt("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  // A separate connection does the killing, so the pool under test gets no notice that its idle
  // connection has gone.
  auto killer = s.Server();
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->Exec(fmt::format("KILL {}", *id)));
  // The idle connection is dead; the next statement runs on a fresh one.
  auto again = (*d)->QueryInt("SELECT CONNECTION_ID()");
  // The caller must not see the dropped connection as an error; the changed id then proves that a
  // new one took its place.
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_NE(*again, *id);
  (*d)->Close();
}
#endif

// Runs the DbTest cases once per engine built into this binary. The pool suite needs its own line
// because a derived fixture is a suite of its own, and it does not repeat the tests of its base.
INSTANTIATE_TEST_SUITE_P(Engines, DbTest, ::testing::ValuesIn(corvane::testing::CompiledEngines()), corvane::testing::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, DbPoolTest, ::testing::ValuesIn(corvane::testing::CompiledEngines()), corvane::testing::EngineName);

}  // namespace
