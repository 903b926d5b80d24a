// The IoTDB connector against a recording server that answers as IoTDB's REST interface (v2)
// documents: session over nodes, first-write storage group and TTL, insert records, query
// statements, history re-send.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "support/fake_http.h"
#include "tsdb/iotdb/connector.h"
#include "tsdb/iotdb/sql.h"

namespace corvane::tsdb::iotdb {
namespace {

using testing::Eventually;
using testing::FakeHttpServer;
using testing::Reply;
using testing::Request;

// Success is told by the code inside this JSON body: the tests that refuse an insert keep HTTP
// status 200 and change only the body.
const char* kOk = R"({"code":200,"message":"SUCCESS_STATUS"})";

// Stands in for one IoTDB node. The server is declared last because its handler uses mu, query and
// insert_answer: they are built before it and destroyed after it. Tests change the two answers
// under mu, as Handle reads them there.
struct FakeIoTDB {
  std::mutex mu;
  // sql -> JSON answer of /rest/v2/query; empty: an empty result.
  std::function<std::string(const std::string&)> query;
  std::string insert_answer = kOk;
  FakeHttpServer server;
  explicit FakeIoTDB(uint16_t port = 0) : server([this](const Request& r) { return Handle(r); }, port) {}

  // Holds mu for the whole request, the query function included, so that function must not call
  // Query() or lock mu itself: std::mutex is not recursive and the request would hang.
  Reply Handle(const Request& r) {
    std::lock_guard lk(mu);
    if (r.path == "/ping") return Reply{200, kOk, "application/json", {}};
    if (r.path == "/rest/v2/nonQuery") return Reply{200, kOk, "application/json", {}};
    if (r.path == "/rest/v2/insertRecords") return Reply{200, insert_answer, "application/json", {}};
    if (r.path == "/rest/v2/query") {
      std::string sql = OrderedJson::parse(r.body)["sql"];
      // The function is tested before the call because calling an empty std::function throws
      // std::bad_function_call. A test that sets none gets the empty result for each query.
      std::string a = query ? query(sql) : std::string();
      if (a.empty()) a = R"({"expressions":[],"column_names":null,"timestamps":[],"values":[]})";
      return Reply{200, a, "application/json", {}};
    }
    // An endpoint the connector is not expected to use gets 404, so a wrong path cannot pass for a
    // success.
    return Reply{404, R"({"code":404,"message":"not found"})", "application/json", {}};
  }
  void Query(std::function<std::string(const std::string&)> q) {
    std::lock_guard lk(mu);
    query = std::move(q);
  }
  // Fits the two statement endpoints, query and nonQuery, whose bodies carry the text under "sql".
  // An insertRecords body has no such key, so its tests read the body itself.
  std::vector<std::string> Sql(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests(path)) out.push_back(OrderedJson::parse(r.body)["sql"]);
    return out;
  }
};

// Short limits keep the tests with dead or stopped nodes from waiting long for an answer that will
// not come.
Tuning Fast() {
  Tuning t;
  t.open_timeout = std::chrono::milliseconds(1000);
  t.query_timeout = std::chrono::milliseconds(2000);
  t.write_timeout = std::chrono::milliseconds(2000);
  return t;
}

// Retention counts in days: 7 ends up as a TTL of 604800000 ms, while the default 0 makes the
// connector unset the TTL.
common::Settings Settings(const std::string& address, const std::string& db = "plant", int retention = 0) {
  common::Settings s;
  s.Enabled = true;
  s.Type = "IoTDB";
  s.Address = address;
  s.Database = db;
  s.Username = "root";
  s.Password = "root";
  s.Retention = retention;
  return s;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed
// creation is therefore recorded and comes back as a null pointer.
std::shared_ptr<Connector> Open(const common::Settings& s, Tuning t = Fast()) {
  auto c = Connector::New(s, std::move(t));
  EXPECT_TRUE(c) << c.error().What();
  return c ? *c : nullptr;
}

TEST(IoTDB, SessionOverTheConfiguredNodes) {
  auto none = Connector::New(Settings("127.0.0.1:1", ""), Fast());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "database is empty");

  // A port that nobody listens on, used first as the only node and then as the first of two.
  const uint16_t dead = testing::FreePort();
  auto down = Connector::New(Settings("127.0.0.1:" + std::to_string(dead)), Fast());
  ASSERT_FALSE(down);  // an unreachable store fails at creation

  FakeIoTDB f;
  // The nodes are separated by commas, and the blank after the comma must not become part of the
  // address. Creation has to get past the dead first node to succeed.
  auto c = Open(Settings("127.0.0.1:" + std::to_string(dead) + ", " + f.server.Address()));
  ASSERT_TRUE(c);
  // The dead node stays in the list, in its configured place, so the session can come back to it
  // later. The scheme is added to addresses given without one.
  EXPECT_EQ(c->session().Nodes(), (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(dead), f.server.Url()}));
  ASSERT_EQ(f.server.Requests("/ping").size(), 1u);
  // The Base64 text is "root:root", the user name and password from Settings() joined by a colon
  // as HTTP Basic authentication asks.
  EXPECT_EQ(f.server.Requests("/ping")[0].Header("authorization"), "Basic cm9vdDpyb290");

  // An empty address falls back to localhost:18080. Something may really answer there on the
  // machine running the test, so success is accepted and only the text of a failure is checked.
  auto def = Connector::New(Settings(""), Fast());
  if (!def) {
    EXPECT_NE(def.error().What().find("localhost:18080"), std::string::npos) << def.error().What();
  }
}

TEST(IoTDB, FirstWriteSetsStorageGroupAndTtlOnce) {
  FakeIoTDB f;
  f.Query([](const std::string& sql) {
    if (sql.starts_with("count storage group"))
      return std::string(R"({"expressions":null,"column_names":["storage group"],"timestamps":null,"values":[[0]]})");
    return std::string();
  });
  // The count answer [[0]] says that root.plant does not exist yet, so the first write has to
  // create it before the TTL can be set on it.
  auto c = Open(Settings(f.server.Address(), "plant", 7));
  ASSERT_TRUE(c->SaveTSData({iot::PointData{"d", "p", Value(true), 0, Time::FromUnixMilli(1000), false}}));
  ASSERT_TRUE(c->SaveTSData({iot::PointData{"d", "p", Value(false), 0, Time::FromUnixMilli(2000), false}}));
  // SaveTSData does not wait for the server, so the connector is closed before the requests are
  // looked at; otherwise the checks could run ahead of the writes.
  c->Close();
  // Comparing the whole list also proves "once": a second count caused by the second write would
  // make it longer.
  EXPECT_EQ(f.Sql("/rest/v2/query"), std::vector<std::string>{"count storage group root.plant"});
  // Seven days are 7 * 86400000 = 604800000 ms. The group comes first, then its TTL.
  EXPECT_EQ(f.Sql("/rest/v2/nonQuery"),
            (std::vector<std::string>{"set storage group to root.plant", "set ttl to root.plant 604800000"}));

  FakeIoTDB g;
  g.Query([](const std::string&) {
    return std::string(R"({"expressions":null,"column_names":["storage group"],"timestamps":null,"values":[[1]]})");
  });
  // Here the group exists already (count 1), so no "set storage group" may follow, and retention 0
  // removes a TTL left from earlier. The dash in "my-db" makes the backticks around that path node
  // necessary.
  auto d = Open(Settings(g.server.Address(), "my-db", 0));
  ASSERT_TRUE(d->SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::FromUnixMilli(1000), false}}));
  d->Close();
  EXPECT_EQ(g.Sql("/rest/v2/query"), std::vector<std::string>{"count storage group root.`my-db`"});
  EXPECT_EQ(g.Sql("/rest/v2/nonQuery"), std::vector<std::string>{"unset ttl to root.`my-db`"});
}

TEST(IoTDB, RecordsByKindInOneInsert) {
  FakeIoTDB f;
  auto c = Open(Settings(f.server.Address()));
  const Time t = Time::FromUnixMilli(1700000000123);
  // Eleven points go in and eight records come out. The map, the empty list and the NaN are left
  // out without failing the call or the points beside them.
  ASSERT_TRUE(c->SaveTSData({
      {"d", "b", Value(true), 0, t, false},
      {"d", "f", Value(2.5), 3, t, false},
      {"d", "i", Value(int64_t{-7}), 0, t, false},
      {"d", "s", Value("x\"y"), 0, t, false},
      {"d", "t", Value(Time::FromUnixMilli(42)), 0, t, false},
      {"d", "l", Value(ValueList{Value(1.5), Value(2.0)}), 0x8031, t, false},
      {"d", "m", Value(ValueMap{{"k", Value(1.0)}}), 0, t, false},   // not stored
      {"d", "e", Value(ValueList{}), 0, t, false},                    // not stored
      {"d", "n", Value(std::nan("")), 0, t, false},                   // not stored
      {"d", "w", Value(int32_t{5}), 0, t, false},                      // widened
      {"d", "g", Value(0.1f), 0, t, false},                           // widened as 0.1
  }));
  c->Close();
  auto ins = f.server.Requests("/rest/v2/insertRecords");
  ASSERT_EQ(ins.size(), 1u);
  // The body is compared as text, so the order of the keys counts too. The arrays run in parallel:
  // entry i of each one describes record i. The list point becomes one record with a v_n, q_n pair
  // per element, each pair repeating the point's quality 0x8031 = 32817. Its 2.0 is written as 2,
  // and the type DOUBLE beside it keeps the column a float.
  EXPECT_EQ(ins[0].body,
            R"({"timestamps":[1700000000123,1700000000123,1700000000123,1700000000123,1700000000123,1700000000123,1700000000123,1700000000123],)"
            R"("measurements_list":[["v","q"],["v","q"],["v","q"],["v","q"],["v","q"],["v_0","q_0","v_1","q_1"],["v","q"],["v","q"]],)"
            R"("data_types_list":[["BOOLEAN","INT32"],["DOUBLE","INT32"],["INT64","INT32"],["TEXT","INT32"],["INT64","INT32"],)"
            R"(["DOUBLE","INT32","DOUBLE","INT32"],["INT64","INT32"],["DOUBLE","INT32"]],)"
            R"("values_list":[[true,0],[2.5,3],[-7,0],["x\"y",0],[42,0],[1.5,32817,2,32817],[5,0],[0.1,0]],)"
            R"("is_aligned":false,"devices":["root.plant.d.b","root.plant.d.f","root.plant.d.i","root.plant.d.s",)"
            R"("root.plant.d.t","root.plant.d.l","root.plant.d.w","root.plant.d.g"]})");
}

TEST(IoTDB, WriteErrorsLoseOnlyTheirBatch) {
  FakeIoTDB f;
  {
    std::lock_guard lk(f.mu);
    // The refusal travels with HTTP status 200, so the connector must look at the code in the body
    // to notice it.
    f.insert_answer = R"({"code":507,"message":"storage group not set"})";
  }
  auto c = Open(Settings(f.server.Address()));
  // The call succeeds although the insert will be refused: it only reports that the values were
  // accepted for writing.
  ASSERT_TRUE(c->SaveTSData({{"d", "p", Value(1.0), 0, Time::FromUnixMilli(1), false}}));
  // The first insert has to arrive before the answer is changed below, or it might be accepted
  // instead of refused.
  ASSERT_TRUE(f.server.WaitFor("/rest/v2/insertRecords", 1));
  {
    std::lock_guard lk(f.mu);
    f.insert_answer = kOk;
  }
  ASSERT_TRUE(c->SaveTSData({{"d", "p", Value(2.0), 0, Time::FromUnixMilli(2), false}}));
  c->Close();
  auto ins = f.server.Requests("/rest/v2/insertRecords");
  // Exactly two inserts: the refused batch is not sent again, and it does not keep the next one
  // from going out.
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_NE(ins[1].body.find(R"("values_list":[[2,0]])"), std::string::npos) << ins[1].body;
}

// Store: an answered refusal would come again for ever and counts as taken; a node that does not
// answer keeps the values, and the session opens again once one is back.
TEST(IoTDB, StoreKeepsValuesOnlyWhileNoNodeAnswers) {
  // Held by pointer so that the node can be destroyed in mid-test while the connector lives on.
  auto f = std::make_unique<FakeIoTDB>();
  const std::string address = f->server.Address();
  auto c = Open(Settings(address));
  {
    std::lock_guard lk(f->mu);
    f->insert_answer = R"({"code":507,"message":"storage group not set"})";
  }
  // True tells the caller that it may forget the values, even though the server refused them.
  EXPECT_TRUE(c->Store({{"d", "p", Value(1.0), 0, Time::FromUnixMilli(1), false}}));
  const uint16_t port = f->server.Port();
  f.reset();
  EXPECT_FALSE(c->Store({{"d", "p", Value(2.0), 0, Time::FromUnixMilli(2), false}}));
  // Takes the same port, because the connector knows only the address it was created with.
  FakeIoTDB back(port);
  // The caller offers the value again after the false above; this call has to reopen the session
  // by itself before it can insert.
  EXPECT_TRUE(c->Store({{"d", "p", Value(2.0), 0, Time::FromUnixMilli(2), false}}));
  auto ins = back.server.Requests("/rest/v2/insertRecords");
  // Store works synchronously, so the requests can be read without closing first. One insert shows
  // that the failed call left no copy behind in the connector to be sent as well.
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_NE(ins[0].body.find(R"("values_list":[[2,0]])"), std::string::npos) << ins[0].body;
}

TEST(IoTDB, QueryStatements) {
  // The time literals are written in the local zone, so the expected texts depend on this:
  // midnight UTC becomes 08:00:00+08:00.
  SetLocalZone("Asia/Shanghai");
  const Time start = Time::Utc(2024, 1, 1), end = Time::Utc(2024, 1, 2);
  struct Case {
    const char* name;
    common::QueryRequest req;
    const char* want;
  };
  // The dot in the device name passes into the path, so "dev.sub" gives two path nodes:
  // root.plant.dev.sub.p.
  auto one = [] {
    common::QueryRequest r;
    r.AppendPoint("dev.sub", "p");
    return r;
  };
  // With an interval the statement groups by time windows. The start is used twice, in the where
  // clause and as the beginning of the first window.
  common::QueryRequest mean = one();
  mean.WithInterval("1m").WithAggregation("mean").WithStart(start).WithEnd(end).WithFill("previous");
  // The point's own list selects the functions, each with its own alias; "median" is answered with
  // avg. The fill is asked for but left out, as the request itself names no aggregation.
  common::QueryRequest own = one();
  own.Points[0].Aggregations = {"last", "max", "median"};
  own.WithInterval("1h").WithStart(start).WithFill("previous");
  // Differs from the case before only in the request's aggregation. The point's list still decides
  // the columns, but now fill(previous) appears.
  common::QueryRequest own_last = own;
  own_last.WithAggregation("last");
  // An interval without an aggregation takes last_value. Without an end the windows run up to
  // now(), and the fill "none" adds no clause.
  common::QueryRequest plain = one();
  plain.WithInterval("30s").WithStart(start).WithFill("none").WithLimit(5).WithOffset(2);
  // Without an interval there are no windows, so a missing start is no error here and only the
  // upper bound appears.
  common::QueryRequest raw_end = one();
  raw_end.WithEnd(end);
  // An aggregation without an interval gives a single value over the whole range, without a group
  // by clause.
  common::QueryRequest raw_agg = one();
  raw_agg.WithAggregation("count").WithStart(start).WithEnd(end).WithLimit(10);
  raw_agg.Order = "desc";  // not used
  const Case cases[] = {
      {"grouped mean", mean,
       "select avg(v) as value from root.plant.dev.sub.p where time > 2024-01-01T08:00:00+08:00 and time <= "
       "2024-01-02T08:00:00+08:00 group by([2024-01-01T08:00:00+08:00, 2024-01-02T08:00:00+08:00), 1m) fill(previous)"},
      {"own list", own,
       "select last_value(v) as la, max_value(v) as max, avg(v) as median from root.plant.dev.sub.p where time > "
       "2024-01-01T08:00:00+08:00 group by([2024-01-01T08:00:00+08:00, now()), 1h)"},
      {"own list with last", own_last,
       "select last_value(v) as la, max_value(v) as max, avg(v) as median from root.plant.dev.sub.p where time > "
       "2024-01-01T08:00:00+08:00 group by([2024-01-01T08:00:00+08:00, now()), 1h) fill(previous)"},
      {"default function, no fill", plain,
       "select last_value(v) as value from root.plant.dev.sub.p where time > 2024-01-01T08:00:00+08:00 "
       "group by([2024-01-01T08:00:00+08:00, now()), 30s) limit 5 offset 2"},
      {"raw up to the end", raw_end, "Select v as value FROM root.plant.dev.sub.p WHERE time <= 2024-01-02T08:00:00+08:00"},
      {"raw aggregate", raw_agg,
       "Select count(v) as value FROM root.plant.dev.sub.p WHERE time > 2024-01-01T08:00:00+08:00 AND time <= "
       "2024-01-02T08:00:00+08:00 limit 10"},
  };
  for (const auto& c : cases) {
    auto s = BuildStatement("plant", c.req, c.req.Points[0]);
    ASSERT_TRUE(s) << c.name << ": " << s.error().What();
    EXPECT_EQ(*s, c.want) << c.name;
  }
  // Windows need a point to begin at, so an interval without a start is refused rather than given
  // a made-up one.
  common::QueryRequest no_start = one();
  no_start.WithInterval("1m").WithEnd(end);
  auto r = BuildStatement("plant", no_start, no_start.Points[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "start time is needed");
}

TEST(IoTDB, RequestTextsCannotChangeTheStatement) {
  FakeIoTDB f;
  auto c = Open(Settings(f.server.Address()));
  // Each pair holds a character that could end a name or a path in the statement, or widen it to
  // other series. Such names are refused, not quoted.
  const std::pair<const char*, const char*> ids[] = {
      {"d;delete storage group root.**", "p"}, {"d", "p q"}, {"d'", "p"}, {"d\"", "p"},   {"d`", "p"},
      {"d,root", "p"},                        {"d(", "p"},  {"d", "p]"},  {"d", "*"},     {"d", "p/*"},
      {"d\n", "p"},
  };
  for (const auto& [dev, pt] : ids) {
    common::QueryRequest r;
    // The valid point comes first on purpose: all points must be checked before the first
    // statement is sent, or the count of queries at the end would not be zero.
    r.AppendPoint("ok", "ok").AppendPoint(dev, pt);
    EXPECT_FALSE(c->Query(r)) << dev << " " << pt;
  }
  // Only known function names pass, compared with their case: "max" is accepted elsewhere, "MAX"
  // is not.
  const char* bad_aggregations[] = {"stddev", "max_value(v) as x from root.** --", "MAX"};
  for (const char* a : bad_aggregations) {
    common::QueryRequest r;
    r.AppendPoint("d", "p").WithAggregation(a);
    EXPECT_FALSE(c->Query(r)) << a;
  }
  common::QueryRequest interval;
  // The text begins with a valid interval, so checking only its beginning would let the rest
  // through.
  interval.AppendPoint("d", "p").WithStart(Time::Utc(2024, 1, 1)).WithInterval("1m) ; delete timeseries root.**");
  EXPECT_FALSE(c->Query(interval));
  EXPECT_TRUE(f.server.Requests("/rest/v2/query").empty());
}

TEST(IoTDB, QueryResultsInTheLocalZone) {
  SetLocalZone("Asia/Shanghai");
  FakeIoTDB f;
  f.Query([](const std::string& sql) {
    // The blank after the path marks its end, so the statement for d.p is told apart from the one
    // for d.q and from longer paths.
    if (sql.find("root.plant.d.p ") != std::string::npos)
      return std::string(R"({"expressions":["la","max","other"],"column_names":null,)"
                         R"("timestamps":[1704067200000,1704067260000],"values":[[1.5,null],[9,8],[0,0]]})");
    return std::string(R"({"expressions":["value"],"column_names":null,"timestamps":[1704067200000],"values":[["txt"]]})");
  });
  auto c = Open(Settings(f.server.Address()));
  common::QueryRequest r;
  // The first point gets its own functions below and so fills named fields; the second has none
  // and fills the plain Value field.
  r.AppendPoint("d", "p").AppendPoint("d", "q").WithStart(Time::Utc(2023, 12, 31)).WithInterval("1m");
  r.Points[0].Aggregations = {"last", "max"};
  ::testing::internal::CaptureStdout();
  auto res = c->Query(r);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res) << res.error().What();
  auto sent = f.Sql("/rest/v2/query");
  ASSERT_EQ(sent.size(), 2u);
  // Query prints each statement on a line of its own to stdout, in the order of the points. That
  // output is part of what is tested here.
  EXPECT_EQ(printed, sent[0] + "\n" + sent[1] + "\n");
  const auto& rows = res->Results[0].Values;
  // The answer is stored by column, values[column][row], and has to be turned into one row per
  // timestamp. The column "other" matches no field and is passed over.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].Last, Value(1.5));
  // A JSON number without a fraction comes back as an integer, not as 9.0.
  EXPECT_EQ(*rows[0].Max, Value(int64_t{9}));
  EXPECT_FALSE(rows[0].Value);
  // A null in a column leaves the field unset; the row itself stays, since Max has a value at that
  // time.
  EXPECT_FALSE(rows[1].Last);
  EXPECT_EQ(rows[0].Time, Time::Utc(2024, 1, 1));
  // The instant is unchanged, 1704067200000 ms being 2024-01-01 00:00 UTC; only the offset it is
  // shown with is local.
  EXPECT_EQ(rows[0].Time.Offset(), 8 * 3600);
  EXPECT_EQ(OrderedJson(rows[0])["time"], "2024-01-01T08:00:00+08:00");
  EXPECT_EQ(*res->Results[1].Values[0].Value, Value("txt"));
}

TEST(IoTDB, FetchHistoryReadsEveryDeviceInPagesAndResolvesPaths) {
  FakeIoTDB f;
  // Guards what the data callback collects, as that callback may be called from several threads at
  // once.
  std::mutex mu;
  f.Query([&](const std::string& sql) {
    if (sql == "show devices root.plant.**")
      return std::string(R"({"expressions":null,"column_names":["devices","isAligned"],"timestamps":null,)"
                         R"("values":[["root.plant.a.b.c","root.plant.dev1.p1","root.plant.ghost.p","root.plant.`x-y`.p"],)"
                         R"(["false","false","false","false"]]})");
    // Five rows per device, handed out in pages.
    size_t off = sql.find(" offset ");
    // Relies on an offset clause in each page statement, the first included. Without one, npos + 8
    // wraps round to 7, and stoi throws on the text found there.
    int offset = std::stoi(sql.substr(off + 8));
    std::string ts, v, q;
    // Pages hold two rows at most: offset 0 gives rows 0 and 1, offset 2 gives 2 and 3, offset 4
    // gives row 4 alone.
    for (int i = offset; i < std::min(offset + 2, 5); ++i) {
      if (!ts.empty()) ts += ",", v += ",", q += ",";
      ts += std::to_string(1000 + i);
      v += i == 1 ? "null" : std::to_string(i);
      q += std::to_string(i == 0 ? 32817 : 0);
    }
    // The columns are named after the full path, so it is cut out of the statement, between "from
    // " and the next blank.
    std::string path = sql.substr(std::string("select v, q from ").size());
    path = path.substr(0, path.find(' '));
    return R"({"expressions":[")" + path + R"(.v",")" + path + R"(.q"],"column_names":null,"timestamps":[)" + ts +
           R"(],"values":[[)" + v + "],[" + q + "]]}";
  });
  Tuning t = Fast();
  t.page_size = 2;
  // A path alone does not tell where the device ends: root.plant.a.b.c could be "a" with "b.c" or
  // "a.b" with "c". The configured points settle it, and `x-y` must match without its backticks.
  t.resolver = [] { return std::vector<common::PointKey>{{"a.b", "c"}, {"dev1", "p1"}, {"x-y", "p"}}; };
  auto c = Open(Settings(f.server.Address()), t);
  std::map<std::string, std::vector<int64_t>> seen;
  std::vector<size_t> calls;
  int done = 0;
  c->FetchHistory(Time::FromUnixMilli(500), Time::FromUnixMilli(5000),
                  [&](std::vector<iot::PointData> l) {
                    std::lock_guard lk(mu);
                    calls.push_back(l.size());
                    for (const auto& p : l) seen[p.DeviceID + "|" + p.PointID].push_back(p.Value.AsInt());
                  },
                  [&] { ++done; });
  // The results are read right after the call, so FetchHistory must have finished by the time it
  // returns, with the end callback called once and not per device.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(seen.size(), 3u);  // "ghost" matches no configured point
  for (const auto& key : {"a.b|c", "dev1|p1", "x-y|p"}) {
    auto v = seen[key];
    // Sorted first, so that the check does not depend on the order in which pages arrive.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<int64_t>{0, 2, 3, 4})) << key;  // the row without a value is skipped
  }
  auto sql = f.Sql("/rest/v2/query");
  // The third page must be asked for, as the second was full. The range leaves out its start and
  // includes its end.
  EXPECT_NE(std::find(sql.begin(), sql.end(), "select v, q from root.plant.dev1.p1 where time > 500 and time <= 5000 limit 2 offset 4"),
            sql.end());
  // A device without a configured point is dropped before any of its rows are read, not filtered
  // out afterwards.
  EXPECT_EQ(std::count_if(sql.begin(), sql.end(), [](const std::string& s) { return s.find("ghost") != std::string::npos; }), 0);
}

TEST(IoTDB, FetchHistoryWithoutPointsTakesTheLastTwoNodes) {
  FakeIoTDB f;
  f.Query([](const std::string& sql) {
    if (sql.starts_with("show devices"))
      return std::string(R"({"expressions":null,"column_names":["devices"],"timestamps":null,"values":[["root.plant.a.b.c"]]})");
    return std::string(R"({"expressions":["root.plant.a.b.c.v","root.plant.a.b.c.q"],"column_names":null,)"
                       R"("timestamps":[1000],"values":[[true],[5]]})");
  });
  auto c = Open(Settings(f.server.Address()));
  std::vector<iot::PointData> got;
  // Fast() sets no resolver, so the path has to be split by position: of root.plant.a.b.c only b
  // and c are used. A zero start time is accepted.
  c->FetchHistory(Time(), Time::Now(), [&](std::vector<iot::PointData> l) { got = l; }, [] {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].DeviceID, "b");
  EXPECT_EQ(got[0].PointID, "c");
  EXPECT_EQ(got[0].Value, Value(true));
  EXPECT_EQ(got[0].Quality, 5);
  EXPECT_EQ(got[0].Timestamp, Time::FromUnixMilli(1000));
}

TEST(IoTDB, ABrokenNodeIsLeftForTheNextOnceAndTheInsertRepeated) {
  FakeIoTDB second;
  auto first = std::make_unique<FakeIoTDB>();
  auto c = Open(Settings(first->server.Address() + "," + second.server.Address()));
  ASSERT_TRUE(c);
  // Opening stops at the first node that answers, so the second has not been contacted yet.
  EXPECT_EQ(second.server.Requests("/ping").size(), 0u);
  first->server.Stop();
  ASSERT_TRUE(c->SaveTSData({{"d", "p", Value(1.0), 0, Time::FromUnixMilli(1), false}}));
  c->Close();
  // Changing nodes opens a new session with one ping, then the insert that failed on the first
  // node is sent again. The caller of SaveTSData sees nothing of this.
  EXPECT_EQ(second.server.Requests("/ping").size(), 1u);
  EXPECT_EQ(second.server.Requests("/rest/v2/insertRecords").size(), 1u);
}

TEST(IoTDB, ClosedConnectorRefuses) {
  FakeIoTDB f;
  auto c = Open(Settings(f.server.Address()));
  // After Close both writing and reading return an error instead of opening the session again,
  // each with its own text.
  c->Close();
  auto s = c->SaveTSData({{"d", "p", Value(1.0), 0, Time::FromUnixMilli(1), false}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "session not opened");
  common::QueryRequest r;
  r.AppendPoint("d", "p");
  auto q = c->Query(r);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().What(), "iotdb session not opened");
}

}  // namespace
}  // namespace corvane::tsdb::iotdb
