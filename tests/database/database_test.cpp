// The external database connectors: server addresses, the PostgreSQL URL, the SQL Server
// connection string, the ClickHouse URL, identifier checks, and real handles on MariaDB (the test
// peer), PostgreSQL and ClickHouse (servers of the test's own): ping, typed rows, quoted tables,
// the session settings, a wrong password, a refused connection and a server that never answers.
// SQL Server has no server here: its handle is tested as far as a refused connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "clickhouse.h"
#include "database/database.h"
#include "postgres.h"
#include "silent.h"
#include "support/ports.h"

using namespace corvane;
using namespace corvane::database;
using namespace std::chrono_literals;

namespace {

// Takes its strings in the order driver, host, database, user, password, with the port after the
// host; a swapped pair would still compile. Schema and Params stay as the struct sets them, so a
// test that needs them assigns them on the returned object before it connects.
DatabaseChannel Channel(std::string driver, std::string host, uint16_t port, std::string db, std::string user,
                        std::string password) {
  DatabaseChannel o;
  o.Driver = std::move(driver);
  o.Host = std::move(host);
  o.Port = port;
  o.Database = std::move(db);
  o.Username = std::move(user);
  o.Password = std::move(password);
  return o;
}

// Gives 0 to 999999 without padding, so 4000123 becomes "123". It keeps the database names of
// separate runs on a shared server apart; a rare clash shows up as a failing CREATE DATABASE.
std::string Suffix() {
  std::random_device rd;
  return std::to_string(rd() % 1000000);
}

// True when this host can listen on ::1.
bool Ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zeroing the address leaves the port at 0, so the system picks a free one and the bind cannot
  // fail over a port in use; what it tests is whether the address exists here.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A ping of the handle against a server that never answers: a time-out within about the deadline.
void ExpectPingTimesOut(Handle& h) {
  // The steady clock is used because a change of the wall clock during the ping must not alter the
  // measured time.
  const auto t0 = std::chrono::steady_clock::now();
  auto ping = h.Ping(400ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  // An ASSERT returns from this helper alone, which is why the helper must be void; the calling
  // test carries on with its next step.
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(kErrTimeout)) << ping.error().What() << " " << ping.error().Code();
  // The 400 ms deadline gets a wide margin, so a slow machine passes while a ping that ignores its
  // deadline does not.
  EXPECT_LT(took, 3s);
}

}  // namespace

TEST(DatabaseConnectors, AddressesUrlsAndIdentifiers) {
  // A host that holds colons needs brackets, or its last group could not be told from the port. A
  // port of 0 is still written out, not dropped.
  EXPECT_EQ(ServerAddress("::1", 5432), "[::1]:5432");
  EXPECT_EQ(ServerAddress("db.plant", 3306), "db.plant:3306");
  EXPECT_EQ(ServerAddress("10.0.0.5", 0), "10.0.0.5:0");

  auto o = Channel("postgres", "::1", 5432, "plant data/x", "", "");
  // The slash in the database name becomes %2F so that it does not start another path segment.
  // Without user and password there is no "@" part, and a channel whose schema was not set asks
  // for the search path "public".
  EXPECT_EQ(PostgresURL(o), "postgres://[::1]:5432/plant%20data%2Fx?connect_timeout=10&options=-c%20search_path%3Dpublic");
  o.Username = "op";
  o.Password = "p@ss:w/rd";
  o.Schema = "line 1";
  EXPECT_EQ(PostgresURL(o),
            "postgres://op:p%40ss%3Aw%2Frd@[::1]:5432/plant%20data%2Fx?connect_timeout=10&options=-c%20search_path%3Dline%5C%201");

  for (const char* good : {"readings", "plant.readings", "T_1"}) EXPECT_TRUE(PlainTableName(good)) << good;
  // One dot at most is accepted, with a name on both sides of it: "plant.readings" passes, while
  // "a.", ".a" and "a.b.c" do not. Quotes, spaces, semicolons and dashes are refused, not escaped.
  for (const char* bad : {"", "a.b.c", "readings;DROP TABLE x", "read ings", "`x`", "a.", ".a", "x--"}) {
    EXPECT_FALSE(PlainTableName(bad)) << bad;
  }
  // A single identifier takes no dot at all, unlike a table name, which may carry its schema.
  EXPECT_FALSE(PlainIdentifier("ts.x"));

  // Driver names are matched with their case: "MySQL" is refused although "mysql" connects in a
  // later test. The message repeats the name just as it was given.
  for (const char* kind : {"sqlite", "MySQL", ""}) {
    auto unknown = Connect(Channel(kind, "h", 1, "d", "u", "p"));
    ASSERT_FALSE(unknown) << kind;
    EXPECT_EQ(unknown.error().What(), std::string("unsupported database driver: ") + kind);
  }
  auto unknown = Connect(Channel("sqlite", "h", 1, "d", "u", "p"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "unsupported database driver: sqlite");
  // Oracle is a known name with an error of its own, so it can be told from a misspelled driver.
  auto oracle = Connect(Channel("oracle", "h", 1521, "svc", "u", "p"));
  ASSERT_FALSE(oracle);
  EXPECT_EQ(oracle.error().What(), "oracle client not available");
}

TEST(DatabaseConnectors, SqlServerConnectionStrings) {
  struct Case {
    std::string host;
    std::optional<std::map<std::string, std::string>> params;
    std::string want;
  };
  // A value with ";" or a brace goes in braces (closing braces doubled); plain values stay plain,
  // since the driver takes braces off text attributes only.
  const std::string tail = "UID=sa;PWD={p;w}}d};TDS_Version=7.4;ClientCharset=UTF-8";
  // The password p;w}d is written as {p;w}}d}: the braces keep the semicolon from ending the
  // value, and the doubled brace stands for one. An IPv6 host gets no brackets here, as the port
  // has its own key. A given TDS_Version replaces the default in place, whereas the application
  // name and encryption are appended. Outer spaces, as in " gw ", also call for braces.
  const std::vector<Case> cases = {
      {"db.plant", std::nullopt, "Driver={FreeTDS};Server=db.plant;Port=1433;Database=plant;" + tail},
      {"::1", std::nullopt, "Driver={FreeTDS};Server=::1;Port=1433;Database=plant;" + tail},
      // A "database" parameter names another database; parameters follow in key order; the
      // driver, a data source, a dump file or any unknown name cannot be set.
      {"db.plant",
       std::map<std::string, std::string>{{"database", "other"}, {"encrypt", "true"}, {"app name", "gw;x=1"},
                                          {"Driver", "/tmp/evil.so"}, {"x;Driver", "y"}, {"DSN", "other"},
                                          {"DumpFile", "/tmp/tds.dump"}, {"FILEDSN", "/tmp/x.dsn"}},
       "Driver={FreeTDS};Server=db.plant;Port=1433;Database=other;" + tail + ";APP={gw;x=1};Encryption=require"},
      {"db.plant", std::map<std::string, std::string>{{"encrypt", "disable"}, {"TDS_Version", "7.3"}},
       "Driver={FreeTDS};Server=db.plant;Port=1433;Database=plant;UID=sa;PWD={p;w}}d};TDS_Version=7.3;"
       "ClientCharset=UTF-8;Encryption=off"},
      {"db.plant", std::map<std::string, std::string>{{"app name", " gw "}, {"database", "a{b"}},
       "Driver={FreeTDS};Server=db.plant;Port=1433;Database={a{b};" + tail + ";APP={ gw }"},
  };
  for (const auto& c : cases) {
    auto o = Channel("mssql", c.host, 1433, "plant", "sa", "p;w}d");
    o.Params = c.params;
    EXPECT_EQ(MsSQLConnString(o), c.want) << c.host;
  }
}

TEST(DatabaseConnectors, ClickHouseUrls) {
  struct Case {
    std::string host;
    std::optional<std::map<std::string, std::string>> params;
    std::string want;
  };
  // Just the exact text "yes" switches to https; "Yes" and "true" stay on http, and the port is
  // the same in both. The parameter itself is not passed on in the query, and user and password do
  // not show up in the URL.
  const std::vector<Case> cases = {
      {"ch.plant", std::nullopt, "http://ch.plant:8123/?database=plant%20a&max_execution_time=60"},
      {"::1", std::nullopt, "http://[::1]:8123/?database=plant%20a&max_execution_time=60"},
      {"ch.plant", std::map<std::string, std::string>{{"enable_tls", "yes"}},
       "https://ch.plant:8123/?database=plant%20a&max_execution_time=60"},
      {"ch.plant", std::map<std::string, std::string>{{"enable_tls", "Yes"}},
       "http://ch.plant:8123/?database=plant%20a&max_execution_time=60"},
      {"ch.plant", std::map<std::string, std::string>{{"enable_tls", "true"}},
       "http://ch.plant:8123/?database=plant%20a&max_execution_time=60"},
  };
  for (const auto& c : cases) {
    auto o = Channel("clickhouse", c.host, 8123, "plant a", "u", "p");
    o.Params = c.params;
    EXPECT_EQ(ClickHouseURL(o), c.want);
  }
}

TEST(DatabaseConnectors, RefusedAndSilentServers) {
  // The test relies on nobody taking this port between the pick and the pings.
  const auto closed = static_cast<uint16_t>(corvane::testing::FreePort());
  for (const char* kind : {"postgres", "mssql", "clickhouse", "mysql"}) {
    auto h = Connect(Channel(kind, "127.0.0.1", closed, "plant", "u", "p"));
    ASSERT_TRUE(h) << kind;  // nothing is dialled before the first use
    const auto t0 = std::chrono::steady_clock::now();
    // The deadline of 5 s is longer than the 2 s allowed below, so a driver that sits out its
    // deadline on a refused connection fails the test. The error must also not count as a
    // time-out, so that callers can tell the two apart.
    auto ping = (*h)->Ping(5s);
    ASSERT_FALSE(ping) << kind;
    EXPECT_FALSE(ping.error().What().empty()) << kind;
    EXPECT_FALSE(ping.error().Is(kErrTimeout)) << kind << ": " << ping.error().What();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << kind << ": a refusal is not waited for";
  }
  corvane::testing::Silent silent;
  // With port 0 the pings below would fail for another reason than a silent peer.
  ASSERT_NE(silent.Port(), 0);
  for (const char* kind : {"postgres", "clickhouse", "mssql"}) {
    // Puts the driver's name into failures reported from inside the helper, which does not know
    // it.
    SCOPED_TRACE(kind);
    auto h = Connect(Channel(kind, "127.0.0.1", silent.Port(), "plant", "u", "p"));
    ASSERT_TRUE(h);
    ExpectPingTimesOut(**h);
  }
  {
    // MySQL's client waits for the server's greeting up to its connect time-out.
    auto my = ConnectMySQL(Channel("mysql", "127.0.0.1", silent.Port(), "plant", "u", "p"));
    ASSERT_TRUE(my);
    const auto t0 = std::chrono::steady_clock::now();
    // The kind of error is left open here, unlike for the other drivers, and the bound of 7 s
    // leaves 2 s beyond the deadline given to the ping.
    EXPECT_FALSE((*my)->Ping(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  }
  // A cancel signal ends the wait well before the deadline.
  auto h = ConnectPG(Channel("postgres", "127.0.0.1", silent.Port(), "plant", "u", "p"));
  ASSERT_TRUE(h);
  const auto t0 = std::chrono::steady_clock::now();
  (*h)->SetCancel([t0] { return std::chrono::steady_clock::now() - t0 > 200ms; });
  // The signal turns true 200 ms after t0, while the deadline is 30 s away. Ending within 3 s can
  // therefore come from the signal and not from the deadline.
  EXPECT_FALSE((*h)->Ping(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(DatabaseMySQL, TypedRowsQuotedTableWrongPasswordRefused) {
  const char* addr = std::getenv("CORVANE_MYSQL_ADDR");
  const char* user = std::getenv("CORVANE_MYSQL_USER");
  const char* pass = std::getenv("CORVANE_MYSQL_PASSWORD");
  if (!addr || !user || !pass) GTEST_SKIP() << "CORVANE_MYSQL_ADDR, CORVANE_MYSQL_USER, CORVANE_MYSQL_PASSWORD not set";
  std::string a = addr;
  const auto colon = a.rfind(':');
  const std::string host = a.substr(0, colon);
  const auto port = static_cast<uint16_t>(std::stoi(a.substr(colon + 1)));
  const std::string dbname = "corvane_ext_" + Suffix();

  // This handle names no database, because the one for the test does not exist yet. It stays open
  // past the inner block to drop that database at the end.
  auto server = ConnectMySQL(Channel("mysql", host, port, "", user, pass));
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Query("CREATE DATABASE `" + dbname + "`")) << "needs CREATE rights";
  {
    auto h = ConnectMySQL(Channel("mysql", host, port, dbname, user, pass));
    ASSERT_TRUE(h);
    ASSERT_TRUE((*h)->Ping(5s));
    ASSERT_TRUE((*h)->Query("CREATE TABLE `Readings` (dev VARCHAR(20), temp DOUBLE, cnt BIGINT, ok TINYINT, "
                            "label VARCHAR(40), ts DATETIME(3), nothing INT NULL)"));
    ASSERT_TRUE((*h)->Query("INSERT INTO `Readings` VALUES ('m1', 21.5, 7, 1, 'Grüße', '2026-12-19 10:00:00.250', NULL)"));
    EXPECT_EQ((*h)->QuoteTable("Readings"), "`Readings`");
    // The bound time of 09:00 lies before the row's 10:00, so one row must come back; this checks
    // the parameter on its way in as well as the values on their way out.
    auto rows = (*h)->Query("SELECT * FROM " + (*h)->QuoteTable("Readings") + " WHERE ts > ?",
                            {Time::Local(2026, 12, 19, 9, 0, 0)});
    ASSERT_TRUE(rows) << rows.error().What();
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = (*rows)[0];
    EXPECT_EQ(r["dev"].ToText(), "m1");
    EXPECT_DOUBLE_EQ(r["temp"].AsDouble(), 21.5);
    EXPECT_EQ(r.Int("cnt"), 7);
    EXPECT_EQ(r["label"].AsString(), "Grüße");  // utf8mb4 both ways
    EXPECT_EQ(r["ts"].kind(), Kind::Time);
    // The column keeps milliseconds, and .250 is 250000000 in the nanoseconds that Time takes.
    // DATETIME carries no zone, so the value is read as local time.
    EXPECT_EQ(r["ts"].AsTime(), Time::Local(2026, 12, 19, 10, 0, 0, 250000000));
    EXPECT_TRUE(r["nothing"].IsNull());
    // Asks the server for the settings of this very connection; the round trip of the label alone
    // would not show the collation.
    auto session = (*h)->Query("SELECT @@character_set_connection AS cs, @@collation_connection AS coll");
    ASSERT_TRUE(session) << session.error().What();
    EXPECT_EQ((*session)[0].Text("cs"), "utf8mb4");
    EXPECT_EQ((*session)[0].Text("coll"), "utf8mb4_general_ci");
    (*h)->Close();
  }
  // The database still exists at this point, so the password is the one thing wrong with this
  // channel. That is why the drop comes last.
  auto wrong = ConnectMySQL(Channel("mysql", host, port, dbname, user, "wrong-password"));
  ASSERT_TRUE(wrong);  // the handle dials at its first use
  auto ping = (*wrong)->Ping(5s);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().What().find("Access denied"), std::string::npos) << ping.error().What();
  EXPECT_TRUE((*server)->Query("DROP DATABASE `" + dbname + "`"));
}

TEST(DatabasePostgres, TypedRowsSearchPathWrongPasswordRefused) {
  corvane::testing::Postgres pg;
  ASSERT_TRUE(pg.Start()) << pg.Output();
  ASSERT_EQ(pg.Exec("postgres", "CREATE DATABASE plant"), "");
  // PostgreSQL folds unquoted names to lower case, so this mixed-case table can be found only if
  // the handle quotes its name. It lives outside "public" to make the later query depend on the
  // search path.
  ASSERT_EQ(pg.Exec("plant", "CREATE SCHEMA line1; CREATE TABLE line1.\"Readings\" (dev text, temp float8, cnt int8, "
                             "ok boolean, small int2, amount numeric(10,2), raw bytea, ts timestamp(3), nothing int4); "
                             "INSERT INTO line1.\"Readings\" VALUES ('m1', 21.5, 7, true, 3, 12.30, '\\x0102', "
                             "'2026-12-19 10:00:00.250', NULL)"),
            "");
  auto o = Channel("postgres", "127.0.0.1", static_cast<uint16_t>(pg.Port()), "plant", corvane::testing::kPgUser,
                   corvane::testing::kPgPassword);
  o.Schema = "line1";
  auto h = ConnectPG(o);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Ping(5s));
  // The name is split at the dot and both parts are quoted; quoting it whole would name one table
  // with a dot in it.
  EXPECT_EQ((*h)->QuoteTable("line1.Readings"), "\"line1\".\"Readings\"");
  // The search path finds the table without its schema.
  auto rows = (*h)->Query("SELECT * FROM " + (*h)->QuoteTable("Readings") + " WHERE ts > ? ORDER BY ts ASC",
                          {Time::Local(2026, 12, 19, 9, 0, 0)});
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r["dev"].AsString(), "m1");
  EXPECT_DOUBLE_EQ(r["temp"].AsDouble(), 21.5);
  EXPECT_EQ(r["cnt"].kind(), Kind::Int64);
  EXPECT_EQ(r["cnt"].AsInt(), 7);
  EXPECT_EQ(r["ok"].kind(), Kind::Bool);
  EXPECT_EQ(r["small"].kind(), Kind::Int16);
  // The numeric column keeps its scale, so the trailing zero survives; read through a double it
  // would be lost.
  EXPECT_EQ(r["amount"].ToText(), "12.30");
  EXPECT_EQ(r["raw"].kind(), Kind::Bytes);
  EXPECT_EQ(r["raw"].AsString(), std::string("\x01\x02", 2));
  EXPECT_EQ(r["ts"].AsTime(), Time::Local(2026, 12, 19, 10, 0, 0, 250000000));
  EXPECT_TRUE(r["nothing"].IsNull());
  auto path = (*h)->Query("SHOW search_path");
  ASSERT_TRUE(path) << path.error().What();
  EXPECT_EQ((*path)[0].at(0).ToText(), "line1");
  // A zoned column compares and reads as the instant.
  ASSERT_EQ(pg.Exec("plant", "CREATE TABLE public.zoned (ts timestamptz); "
                             "INSERT INTO public.zoned VALUES ('2026-12-19 02:00:00+00')"),
            "");
  // The row is the instant 02:00:00 UTC. A bound one second earlier finds it and one second later
  // does not, so a parameter shifted by the local zone would fail one of the two checks in any
  // zone but UTC.
  auto zoned = (*h)->Query("SELECT ts FROM public.zoned WHERE ts > ?", {Time::Utc(2026, 12, 19, 1, 59, 59)});
  ASSERT_TRUE(zoned) << zoned.error().What();
  ASSERT_EQ(zoned->size(), 1u);
  EXPECT_EQ((*zoned)[0].at(0).AsTime(), Time::Utc(2026, 12, 19, 2, 0, 0));
  EXPECT_EQ((*h)->Query("SELECT ts FROM public.zoned WHERE ts > ?", {Time::Utc(2026, 12, 19, 2, 0, 1)})->size(), 0u);
  // A statement error leaves the connection usable.
  EXPECT_FALSE((*h)->Query("SELECT * FROM missing_table"));
  EXPECT_TRUE((*h)->Ping(5s));

  // An IPv6 literal goes in brackets into the URL.
  if (Ipv6Loopback()) {
    // A copy keeps the login and schema and leaves the original channel as it was for the
    // wrong-password case below.
    auto v6 = o;
    v6.Host = "::1";
    auto h6 = ConnectPG(v6);
    ASSERT_TRUE(h6);
    EXPECT_TRUE((*h6)->Ping(5s)) << PostgresURL(v6);
  }

  // The server goes away and comes back: the handle dials again by itself.
  pg.Kill();
  // The handle still holds its old connection here, so this ping has to report the loss. The next
  // one succeeds with the same handle and no new Connect call, which requires the restarted server
  // to listen on the same port.
  EXPECT_FALSE((*h)->Ping(5s));
  ASSERT_TRUE(pg.Start()) << pg.Output();
  EXPECT_TRUE((*h)->Ping(5s));

  auto bad = o;
  bad.Password = "wrong-password";
  auto wrong = ConnectPG(bad);
  ASSERT_TRUE(wrong);
  auto ping = (*wrong)->Ping(5s);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().What().find("password authentication failed"), std::string::npos) << ping.error().What();

  auto refused = ConnectPG(Channel("postgres", "127.0.0.1", 1, "plant", "u", "p"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Ping(5s));
}

TEST(DatabaseClickHouse, TypedRowsLiteralsWrongPassword) {
  corvane::testing::ClickHouse ch;
  // Start returns true once the server has answered a statement, so the fixtures can follow
  // without a wait.
  ASSERT_TRUE(ch.Start()) << ch.Output();
  ASSERT_EQ(ch.Exec("CREATE DATABASE plant"), "");
  ASSERT_EQ(ch.Exec("CREATE TABLE plant.Readings (dev String, temp Float64, cnt Int64, small UInt8, "
                    "amount Decimal(10,2), ts DateTime, note Nullable(String)) ENGINE = Memory"),
            "");
  // The second row, at 08:00, is there to be filtered out by the 09:00 bound below. The count
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a detour through
  // one would give ...992.
  ASSERT_EQ(ch.Exec("INSERT INTO plant.Readings VALUES ('m1', 21.5, 9007199254740993, 3, 12.30, "
                    "'2026-12-19 10:00:00', NULL), ('m2', -1, 1, 1, 0, '2026-12-19 08:00:00', 'x')"),
            "");
  auto o = Channel("clickhouse", "127.0.0.1", static_cast<uint16_t>(ch.Port()), "plant", corvane::testing::kChUser,
                   corvane::testing::kChPassword);
  auto h = ConnectClickHouse(o);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Ping(5s));
  EXPECT_EQ((*h)->QuoteTable("plant.Readings"), "`plant`.`Readings`");
  // The bound is local wall clock, which matches the stored times because the fixture passes this
  // process's TZ on to the server.
  auto rows = (*h)->Query("SELECT * FROM " + (*h)->QuoteTable("Readings") + " WHERE ts > ? ORDER BY ts ASC",
                          {Time::Local(2026, 12, 19, 9, 0, 0)});
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r["dev"].AsString(), "m1");
  EXPECT_DOUBLE_EQ(r["temp"].AsDouble(), 21.5);
  EXPECT_EQ(r["cnt"].kind(), Kind::Int64);
  EXPECT_EQ(r["cnt"].AsInt(), 9007199254740993);  // quoted in the JSON answer, read exactly
  EXPECT_EQ(r["small"].kind(), Kind::Uint8);
  EXPECT_EQ(r["amount"].kind(), Kind::Number);
  EXPECT_EQ(r["amount"].ToText(), "12.3");  // the server writes decimals as JSON numbers
  EXPECT_EQ(r["ts"].AsTime(), Time::Local(2026, 12, 19, 10, 0, 0));
  EXPECT_TRUE(r["note"].IsNull());

  // Text values become literals that cannot leave their quotes.
  for (const std::string text : {"it's", "back\\slash", "x' OR '1'='1", "a\\' ; DROP TABLE Readings --"}) {
    // Getting the same text back shows that quotes and backslashes are both escaped. For a\' the
    // quote alone would not do: a\\' reads as one backslash followed by a closing quote, and the
    // rest would run as SQL.
    auto echo = (*h)->Query("SELECT ? AS t", {text});
    ASSERT_TRUE(echo) << text << ": " << echo.error().What();
    EXPECT_EQ((*echo)[0].Text("t"), text);
  }
  // Counted through curl and not through the handle, this shows that the DROP TABLE text above
  // stayed data.
  EXPECT_EQ(ch.Exec("SELECT count() FROM plant.Readings"), "2\n");

  auto bad = o;
  bad.Password = "wrong-password";
  auto wrong = ConnectClickHouse(bad);
  ASSERT_TRUE(wrong);
  auto ping = (*wrong)->Ping(5s);
  ASSERT_FALSE(ping);
  EXPECT_NE(ping.error().What().find("Wrong password"), std::string::npos) << ping.error().What();
  auto missing = (*h)->Query("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  // The server's own message must reach the caller, here recognised by the name of the table it
  // could not find.
  EXPECT_NE(missing.error().What().find("nowhere"), std::string::npos) << missing.error().What();
}
