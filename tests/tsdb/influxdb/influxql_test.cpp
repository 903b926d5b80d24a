// InfluxQL statements, line-protocol lines and the raw-query check of the InfluxDB 1.x back end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tsdb/influxdb/influxql.h"

namespace corvane::tsdb::influxdb {
namespace {

using common::Point;
using common::QueryRequest;

// The half second makes rounding visible: a start rounded to the nearest second could read
// 00:00:01Z, while the expected statements hold 00:00:00Z.
const Time kStart = Time::Utc(2024, 1, 1, 0, 0, 0, 500000000);  // the fraction is not written
const Time kEnd = Time::Utc(2024, 1, 2);

// A request for one point with everything else left at its defaults, so each case shows the effect
// of just what it adds. The measurement name in the statements is both IDs joined by an
// underscore, here d1_p1.
QueryRequest One(std::string dev = "d1", std::string pt = "p1") {
  QueryRequest r;
  r.AppendPoint(std::move(dev), std::move(pt));
  return r;
}

// Compares whole statements, spacing included: GROUP BY follows the quoted name without a space
// when there are no bounds, and two spaces stand before ORDER BY after a where clause. The start
// bound is exclusive and the end bound inclusive, so two adjacent ranges don't return a shared
// instant twice.
TEST(InfluxQL, QueryForms) {
  struct Case {
    const char* name;
    QueryRequest req;
    const char* want;
  };
  // An interval alone is enough to group: the function then becomes first and the fill becomes
  // none.
  QueryRequest grouped = One();
  grouped.WithInterval("1m");
  QueryRequest own = One();
  // A point's own list gives one column per function, each named after its function instead of
  // value. The reader of the answer can tell max from min only by these names.
  own.Points[0].Aggregations = {"max", "min"};
  own.WithInterval("1h").WithStart(kStart).WithEnd(kEnd).WithFill("previous");
  QueryRequest start_only = One();
  // The function of the request replaces the default first, but its column is still called value.
  // A signed decimal is accepted as fill next to the keywords.
  start_only.WithInterval("5s").WithAggregation("mean").WithStart(kStart).WithFill("-1.5");
  QueryRequest end_only = One();
  end_only.WithInterval("5s").WithEnd(kEnd).WithFill("linear");
  QueryRequest raw = One();
  raw.Order = "desc";
  raw.WithLimit(10).WithOffset(20).WithStart(kStart).WithEnd(kEnd);
  QueryRequest raw_agg = One();
  raw_agg.WithAggregation("count").WithEnd(kEnd);
  // A word that is no known order drops the ORDER BY clause and the statement is still built,
  // unlike a bad function, interval or fill, which fail the build.
  raw_agg.Order = "sideways";
  QueryRequest big = One();
  // 6000 shows that the builder sets no ceiling of its own on the limit.
  big.WithLimit(6000);
  const Case cases[] = {
      {"grouped without function or bounds", grouped,
       R"(select first("v") as value from "d1_p1"GROUP BY time(1m) fill(none))"},
      {"own list", own,
       R"(select max("v") as max, min("v") as min from "d1_p1" where time > '2024-01-01T00:00:00Z' and time <= '2024-01-02T00:00:00Z' GROUP BY time(1h) fill(previous))"},
      {"start only", start_only,
       R"(select mean("v") as value from "d1_p1" where time > '2024-01-01T00:00:00Z' GROUP BY time(5s) fill(-1.5))"},
      {"end only", end_only,
       R"(select first("v") as value from "d1_p1" where time <= '2024-01-02T00:00:00Z' GROUP BY time(5s) fill(linear))"},
      {"raw desc limit offset", raw,
       R"(select "v" as value from "d1_p1" where time > '2024-01-01T00:00:00Z' and time <= '2024-01-02T00:00:00Z'  ORDER BY time desc limit 10 offset 20)"},
      {"raw aggregate, unknown order ignored", raw_agg,
       R"(select count("v") as value from "d1_p1" where time <= '2024-01-02T00:00:00Z' )"},
      {"limit passed unchanged", big, R"(select "v" as value from "d1_p1" limit 6000)"},
  };
  // The ASSERT has to come first, since the next line dereferences the result. The case name in
  // both messages tells which row failed.
  for (const auto& c : cases) {
    auto s = BuildQuery(c.req);
    ASSERT_TRUE(s) << c.name << ": " << s.error().What();
    EXPECT_EQ(*s, c.want) << c.name;
  }
}

// One statement per point, in the order they were appended and with no semicolon after the last.
// Answers can then be matched to points by position.
TEST(InfluxQL, StatementsOfAllPointsJoinedWithSemicolons) {
  QueryRequest r;
  r.AppendPoint("a", "1").AppendPoint("b", "2");
  auto s = BuildQuery(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"(select "v" as value from "a_1";select "v" as value from "b_2")");
}

TEST(InfluxQL, TimesKeepTheirZoneOffset) {
  // Must run before Time::Local below, which reads the zone set here. 08:00 in that zone is 00:00
  // UTC, and the statement keeps the local form with +08:00 instead of converting it to Z.
  SetLocalZone("Asia/Shanghai");
  QueryRequest r = One();
  r.WithStart(Time::Local(2024, 1, 1, 8));
  auto s = BuildQuery(r);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("time > '2024-01-01T08:00:00+08:00'"), std::string::npos) << *s;
}

// Two ways of handling request texts are checked. IDs may hold any character and are escaped
// inside quotes; functions, intervals and fills stand unquoted in a statement, so they are refused
// unless they have an accepted form.
TEST(InfluxQL, RequestTextsCannotChangeTheStatement) {
  // Identifiers are quoted: whatever the IDs hold stays inside one measurement name.
  auto s = BuildQuery(One("d\"; DROP DATABASE x; --", "p\\\n1"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "select \"v\" as value from \"d\\\"; DROP DATABASE x; --_p\\\\\\n1\"");
  EXPECT_EQ(QuoteIdent(R"(a"b\c)"), R"("a\"b\\c")");

  struct Bad {
    const char* what;
    std::string aggregation, interval, fill;
    std::vector<std::string> own;
  };
  // Each row spoils one text and leaves the others usable, so the refusal comes from that text.
  // MAX shows that names are matched by case, the own list that one bad entry fails the request
  // although max is fine, and 0 with a line break that the check must cover the text to its very
  // end.
  const Bad bad[] = {
      {"aggregation", "first(\"v\")) from x; drop database y; --", "", "", {}},
      {"aggregation case", "MAX", "", "", {}},
      {"grouped aggregation", "stddev", "1m", "", {}},
      {"own list", "", "1m", "", {"max", "min(\"q\")"}},
      {"interval", "", "1m) fill(none); DROP DATABASE x --", "", {}},
      {"interval unit", "", "1x", "", {}},
      {"interval sign", "", "-1m", "", {}},
      {"fill", "", "1m", "none); drop database x", {}},
      {"fill newline", "", "1m", "0\n", {}},
  };
  // The fields are set directly, so the texts reach BuildQuery as they stand in the table.
  for (const auto& b : bad) {
    QueryRequest r = One();
    r.Aggregation = b.aggregation;
    r.Interval = b.interval;
    r.Fill = b.fill;
    r.Points[0].Aggregations = b.own;
    EXPECT_FALSE(BuildQuery(r)) << b.what;
  }
}

// Database names go through the same escaping as measurements. CREATE and ALTER end in the same
// clause and name the same policy, rp, so the second can change what the first made; the number is
// a count of days, 7 becoming 7d.
TEST(InfluxQL, FirstWriteStatementsEscapeTheDatabase) {
  EXPECT_EQ(CreateDatabaseStatement("corvane"), R"(CREATE DATABASE "corvane")");
  EXPECT_EQ(CreateDatabaseStatement(R"(a"; DROP DATABASE "b)"), R"(CREATE DATABASE "a\"; DROP DATABASE \"b")");
  EXPECT_EQ(CreateRetentionStatement("db", 7), R"(CREATE RETENTION POLICY "rp" ON "db" DURATION 7d REPLICATION 1 DEFAULT)");
  EXPECT_EQ(AlterRetentionStatement("d\"b", 3), R"(ALTER RETENTION POLICY "rp" ON "d\"b" DURATION 3d REPLICATION 1 DEFAULT)");
  // The measurement comes already joined here and is only quoted. Bounds follow the rule of
  // BuildQuery, and limit 2000 offset 4000 asks for the third page of 2000.
  EXPECT_EQ(FetchStatement("a\"b_c", kStart, kEnd, 2000, 4000),
            R"(select "v", "q" from "a\"b_c" where time > '2024-01-01T00:00:00Z' and time <= '2024-01-02T00:00:00Z' limit 2000 offset 4000)");
}

TEST(LineProtocol, FieldsByKind) {
  // The lines below end in this same number, so times are written in milliseconds.
  const Time t = Time::FromUnixMilli(1700000000123);
  struct Case {
    const char* name;
    iot::PointData p;
    const char* want;  // nullptr: not written
  };
  // The suffix i marks an integer, so 3.0 is written as a bare 3 and stays a float. 0.1f must be
  // printed as a float: widened to double it would show about 0.100000001. A null still stores its
  // quality, 0x8031 is 32817 in decimal, and a zero time leaves the timestamp out, so the server
  // sets its own. Year 1600 lies before 1677, where 64-bit nanoseconds around 1970 begin.
  const Case cases[] = {
      {"int64", {"d", "p", Value(int64_t{-5}), 0, t, false}, "d_p v=-5i,q=0i 1700000000123\n"},
      {"int16", {"d", "p", Value(int16_t{7}), 0, t, false}, "d_p v=7i,q=0i 1700000000123\n"},
      {"uint", {"d", "p", Value(uint32_t{9}), 0x8031, t, false}, "d_p v=9i,q=32817i 1700000000123\n"},
      {"float", {"d", "p", Value(21.5), 0, t, false}, "d_p v=21.5,q=0i 1700000000123\n"},
      {"integral float", {"d", "p", Value(3.0), 0, t, false}, "d_p v=3,q=0i 1700000000123\n"},
      {"float32", {"d", "p", Value(0.1f), 0, t, false}, "d_p v=0.1,q=0i 1700000000123\n"},
      {"bool", {"d", "p", Value(true), 0, t, false}, "d_p v=true,q=0i 1700000000123\n"},
      {"string", {"d", "p", Value(R"(say "hi" \ bye)"), 0, t, false}, "d_p v=\"say \\\"hi\\\" \\\\ bye\",q=0i 1700000000123\n"},
      {"list", {"d", "p", Value(ValueList{Value(1.5), Value(int64_t{2})}), 0, t, false}, "d_p v=\"[1.5 2]\",q=0i 1700000000123\n"},
      {"null", {"d", "p", Value(), 2, t, false}, "d_p q=2i 1700000000123\n"},
      {"name escaping", {"a b,c", "p 1", Value(int64_t{1}), 0, t, false}, "a\\ b\\,c_p\\ 1 v=1i,q=0i 1700000000123\n"},
      {"zero time", {"d", "p", Value(int64_t{1}), 0, Time(), false}, "d_p v=1i,q=0i\n"},
      {"NaN", {"d", "p", Value(std::nan("")), 0, t, false}, nullptr},
      {"infinity", {"d", "p", Value(std::numeric_limits<double>::infinity()), 0, t, false}, nullptr},
      {"line break in a name", {"d\nx v=1i", "p", Value(int64_t{1}), 0, t, false}, nullptr},
      {"backslash in a name", {"d\\", "p", Value(int64_t{1}), 0, t, false}, nullptr},
      {"comment name", {"#d", "p", Value(int64_t{1}), 0, t, false}, nullptr},
      {"time out of range", {"d", "p", Value(int64_t{1}), 0, Time::Utc(1600, 1, 1), false}, nullptr},
  };
  for (const auto& c : cases) {
    // Text already in the buffer proves two things: a line is appended, not assigned, and a
    // refused value leaves no half-written line behind. A batch can therefore skip one value and
    // keep the rest.
    std::string out = "before\n";
    bool ok = AppendLine(out, c.p);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(out, "before\n") << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(out, std::string("before\n") + c.want) << c.name;
    }
  }
}

TEST(RawQuery, OnlyReadingStatementsPass) {
  // Words and semicolons count only outside strings, quoted names and comments, so 'into', "INTO"
  // and a DROP after -- pass. A slash has to be read by what precedes it: after v or 3 it divides,
  // after FROM, =~ or GROUP BY it opens a regular expression.
  const char* allowed[] = {
      "SHOW DATABASES",
      "show measurements; SHOW RETENTION POLICIES ON \"db\"",
      "SELECT \"v\" FROM \"d_p\" WHERE time > now() - 1h",
      "select mean(v) from m group by time(1m) fill(none);",
      "SELECT * FROM /cpu.*/ WHERE host =~ /^a\\/b$/",
      "SELECT \"v\" / 2 FROM m -- comment; DROP DATABASE x",
      "SELECT \"v\" FROM m WHERE tag = 'a;b' /* ; DROP DATABASE x */",
      "SELECT \"into\" FROM \"INTO\" WHERE t = 'into'",
      "SHOW TAG VALUES WITH KEY =~ /x/",
      "SELECT v FROM m GROUP BY /host/",
      "select v from m where v > 1.5 and v < 3/2",
  };
  for (const char* q : allowed) EXPECT_TRUE(CheckReadOnly(q)) << q;

  // The check refuses when it can't be sure where a token ends: open strings, a stray escape, a
  // line break in a string, or a semicolon in a regular expression. This costs some harmless
  // queries, such as a match on /into/. INTO counts in a subquery too, and a text without any
  // statement is refused as well.
  const char* refused[] = {
      "DROP DATABASE x",
      "SELECT * FROM m; DROP DATABASE x",
      "SELECT * FROM m;\nDROP MEASUREMENT m",
      "SELECT * INTO other FROM m",
      "select * into \"x\" from m",
      "SELECT * FROM (SELECT * INTO x FROM m)",
      "CREATE USER u WITH PASSWORD 'p' WITH ALL PRIVILEGES",
      "DELETE FROM m",
      "ALTER RETENTION POLICY rp ON db DURATION 1h",
      "SELECT * FROM m WHERE t = 'open",
      "SELECT * FROM m WHERE t = 'a\\x'",
      "SELECT * FROM m WHERE t = 'line\nbreak'",
      // The text after FROM is a regular expression to the server: what it hides is not trusted.
      "SELECT * FROM /'/; DROP DATABASE x; '/",
      "SELECT * FROM /x;/",
      "SELECT v./'/ + 'y; DROP DATABASE d; ' FROM m",
      "SELECT * FROM m WHERE v =~ /into/",
      "SELECT * FROM /unterminated",
      "",
      ";;",
      "-- only a comment",
      "EXPLAIN ANALYZE SELECT * FROM m",
  };
  for (const char* q : refused) EXPECT_FALSE(CheckReadOnly(q)) << q;
}

}  // namespace
}  // namespace corvane::tsdb::influxdb
