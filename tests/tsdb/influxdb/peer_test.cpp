// The InfluxDB 1.x connector against a real influxd (CORVANE_INFLUXDB_URL): database and retention
// policy, stored kinds, every query form, quoting of hostile IDs, the history re-send past 2000 values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "support/fake_http.h"
#include "tsdb/influxdb/client.h"
#include "tsdb/influxdb/connector.h"
#include "tsdb/tsdb.h"

namespace corvane::tsdb::influxdb {
namespace {

using testing::Eventually;

// Gives each test a database of its own, named after the test and the process, so tests and
// parallel runs don't see each other's data. Values are written through the connector, while
// admin_ is a separate client that inspects the server directly and cleans up; a mistake in the
// connector's reading can't hide one in its writing.
class InfluxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CORVANE_INFLUXDB_URL");
    // The null test must come before the dereference. Skipping here keeps the test body from
    // running, so admin_ stays null there.
    if (url == nullptr || *url == 0) GTEST_SKIP() << "CORVANE_INFLUXDB_URL not set (peers not started)";
    url_ = url;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = std::string("corvane_tsdb_") + info->name() + "_" + std::to_string(::getpid());
    admin_ = std::make_unique<Client>(url_, "", "", size_t{64} << 20);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, hence the test of admin_. The result is discarded
    // on purpose: a failed drop doesn't turn a passed test into a failed one.
    if (admin_) (void)admin_->Query("", "DROP DATABASE \"" + db_ + "\"", std::chrono::seconds(10));
  }

  common::Settings Settings(int retention = 0) const {
    common::Settings s;
    s.Enabled = true;
    s.Type = "InfluxDB";
    s.Address = url_;
    s.Database = db_;
    s.Retention = retention;
    return s;
  }
  // Returns only once the connector reports a connection, since a save before that could be
  // refused. The short ping interval keeps this wait brief and replaces whatever the given tuning
  // holds; its other settings, such as a resolver, are kept. The checks are EXPECT because ASSERT
  // can't be used in a function that returns a value.
  std::shared_ptr<Connector> Connect(int retention = 0, Tuning t = {}) {
    t.ping_interval = std::chrono::milliseconds(100);
    auto c = Connector::New(Settings(retention), std::move(t));
    EXPECT_TRUE(c) << c.error().What();
    EXPECT_TRUE(Eventually([&] { return (*c)->Connected(); }));
    return *c;
  }
  Response Ask(const std::string& q) {
    auto r = admin_->Query(db_, q, std::chrono::seconds(10));
    EXPECT_TRUE(r) << r.error().What();
    // A failed query is recorded as a test failure and yields an empty answer, which Rows turns
    // into no rows.
    return r ? *r : Response{};
  }
  // The rows of the first series of the first statement, as text.
  std::vector<std::vector<std::string>> Rows(const std::string& q) {
    std::vector<std::vector<std::string>> out;
    Response r = Ask(q);
    // An unknown measurement gives a result without series, so callers may test for empty instead
    // of handling an error. Cells keep the order of the server's columns, with the time first in a
    // SELECT.
    if (r.Results.empty() || r.Results[0].Series.empty()) return out;
    for (const auto& row : r.Results[0].Series[0].Values) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(v.ToText());
      out.push_back(std::move(cells));
    }
    return out;
  }

  std::string url_, db_;
  std::unique_ptr<Client> admin_;
};

// Milliseconds of a recent instant, so the values sit inside any retention policy.
int64_t Recent(int64_t back_ms) { return Time::Now().UnixMilli() / 1000 * 1000 - 3600000 + back_ms; }

// The first connector makes the database and its policy, the second meets both already there and
// has to change the duration.
TEST_F(InfluxPeer, FirstWriteCreatesTheDatabaseAndDefaultPolicyAndAltersItLater) {
  {
    auto c = Connect(7);
    ASSERT_TRUE(c->SaveTSData({iot::PointData{"d", "p", Value(1.5), 0, Time::FromUnixMilli(Recent(0)), false}}));
    // The server is asked only after Close, so that nothing saved is still on its way.
    c->Close();
  }
  auto policies = Rows("SHOW RETENTION POLICIES");
  // Looked up by name because the server may list other policies, such as its own default one.
  auto rp = std::find_if(policies.begin(), policies.end(), [](auto& r) { return r[0] == "rp"; });
  ASSERT_NE(rp, policies.end());
  // 7 days are 168 hours; the server reports durations in this form. After the second connector 3
  // days must show as 72h0m0s.
  EXPECT_EQ((*rp)[1], "168h0m0s");
  EXPECT_EQ((*rp)[4], "true");  // default
  {
    auto c = Connect(3);  // a later start with other days: CREATE fails, ALTER changes it
    // Recent is computed anew, but a second later than the first value at the least, so this point
    // can't overwrite that one and the count of 2 below holds. Both values are about an hour old,
    // well inside three days.
    ASSERT_TRUE(c->SaveTSData({iot::PointData{"d", "p", Value(2.5), 0, Time::FromUnixMilli(Recent(1000)), false}}));
    c->Close();
  }
  policies = Rows("SHOW RETENTION POLICIES");
  rp = std::find_if(policies.begin(), policies.end(), [](auto& r) { return r[0] == "rp"; });
  ASSERT_NE(rp, policies.end());
  EXPECT_EQ((*rp)[1], "72h0m0s");
  EXPECT_EQ(Rows("SELECT \"v\" FROM \"rp\".\"d_p\"").size(), 2u);  // writes went through the default policy
}

TEST_F(InfluxPeer, KindsAreStoredAndNaNIsDroppedFromItsBatch) {
  auto c = Connect();
  const int64_t t = Recent(0);
  // Each kind gets its own measurement, because the server fixes a field's type and would reject a
  // second kind under the same name. k_float has a NaN between two good values, which shows that
  // one bad value costs neither its neighbours nor the batch.
  std::vector<iot::PointData> v = {
      {"k", "int", Value(int64_t{-42}), 0, Time::FromUnixMilli(t), false},
      {"k", "float", Value(21.25), 0, Time::FromUnixMilli(t), false},
      {"k", "bool", Value(true), 0, Time::FromUnixMilli(t), false},
      {"k", "text", Value("say \"hi\"\\ \nnext line, ok"), 0x8031, Time::FromUnixMilli(t), false},
      {"k", "list", Value(ValueList{Value(1.5), Value(int64_t{2})}), 0, Time::FromUnixMilli(t), false},
      {"k", "nan", Value(std::nan("")), 0, Time::FromUnixMilli(t), false},
      {"k", "float", Value(std::nan("")), 0, Time::FromUnixMilli(t + 1), false},
      {"k", "float", Value(22.75), 0, Time::FromUnixMilli(t + 2), false},
  };
  ASSERT_TRUE(c->SaveTSData(v));
  c->Close();
  auto one = [&](const std::string& m) { return Rows("SELECT \"v\", \"q\" FROM \"" + m + "\""); };
  // The whole row is compared: time in UTC, value, quality.
  EXPECT_EQ(one("k_int"), (std::vector<std::vector<std::string>>{{Time::FromUnixMilli(t).InUtc().Rfc3339Nano(), "-42", "0"}}));
  auto f = one("k_float");
  // Three values were given, at t, t+1 and t+2; the NaN in the middle is gone.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0][1], "21.25");
  EXPECT_EQ(f[1][1], "22.75");
  EXPECT_EQ(one("k_bool")[0][1], "true");
  auto text = one("k_text");
  ASSERT_EQ(text.size(), 1u);
  // Quotes, backslash and line break come back as they were given, so the escaping of the writer
  // matches what the server undoes.
  EXPECT_EQ(text[0][1], "say \"hi\"\\ \nnext line, ok");
  EXPECT_EQ(text[0][2], "32817");
  EXPECT_EQ(one("k_list")[0][1], "[1.5 2]");
  // A NaN writes nothing, not even its quality, unlike a null.
  EXPECT_TRUE(one("k_nan").empty());
  auto types = Rows("SHOW FIELD KEYS FROM \"k_int\"");
  ASSERT_FALSE(types.empty());
  // A missing i suffix would have stored -42 as float, and its text alone would not show the
  // difference.
  EXPECT_EQ(types[0][1], "integer");
}

TEST_F(InfluxPeer, QueryFormsAgainstTheServer) {
  auto c = Connect();
  // The server aligns windows of one minute to whole minutes, so the first window starts exactly
  // at base and its contents are known.
  const int64_t base = Recent(0) / 60000 * 60000;  // a whole minute
  std::vector<iot::PointData> v;
  // Values 0 to 5, 20 seconds apart: 0, 1, 2 fall into the first minute and 3, 4, 5 into the
  // second.
  for (int i = 0; i < 6; ++i) v.push_back({"q", "p", Value(double(i)), 0, Time::FromUnixMilli(base + i * 20000), false});
  ASSERT_TRUE(c->SaveTSData(v));
  c->Close();
  c = Connect();
  // The start bound is exclusive, so it must lie before base for value 0 to be found. Written in
  // whole seconds it becomes one second before base, which is still early enough.
  const Time start = Time::FromUnixMilli(base - 1);
  const Time end = Time::FromUnixMilli(base + 120000);

  common::QueryRequest raw;
  // The second point has no data but must keep its place in the results. Limit and offset apply to
  // each point's statement: newest first is 5, 4, 3, and skipping one and taking two leaves 4 and
  // 3, with 4 at base + 4 × 20000 ms.
  raw.AppendPoint("q", "p").AppendPoint("q", "missing").WithStart(start).WithEnd(end);
  raw.Order = "desc";
  raw.WithLimit(2).WithOffset(1);
  auto r = c->Query(raw);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->Results.size(), 2u);
  ASSERT_EQ(r->Results[0].Values.size(), 2u);
  EXPECT_EQ(r->Results[0].Values[0].Value->ToText(), "4");
  EXPECT_EQ(r->Results[0].Values[1].Value->ToText(), "3");
  EXPECT_EQ(r->Results[0].Values[0].Time, Time::FromUnixMilli(base + 80000));
  EXPECT_TRUE(r->Results[1].Values.empty());

  common::QueryRequest grouped;
  grouped.AppendPoint("q", "p").WithStart(start).WithEnd(end).WithInterval("1m");
  // With an own list the answers go to the fields named after the functions and Value stays unset.
  // The first minute holds 0, 1 and 2, hence 2, 0, 1 and 3.
  grouped.Points[0].Aggregations = {"max", "min", "mean", "count"};
  r = c->Query(grouped);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_GE(r->Results[0].Values.size(), 2u);
  const auto& first = r->Results[0].Values[0];
  EXPECT_FALSE(first.Value);
  EXPECT_EQ(first.Max->ToText(), "2");
  EXPECT_EQ(first.Min->ToText(), "0");
  EXPECT_EQ(first.Mean->ToText(), "1");
  EXPECT_EQ(first.Count->ToText(), "3");
  EXPECT_EQ(first.Time, Time::FromUnixMilli(base));

  common::QueryRequest agg;
  // Without an interval the function covers all values and gives a single row: 0+1+2+3+4+5 = 15.
  agg.AppendPoint("q", "p").WithAggregation("sum");
  r = c->Query(agg);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->Results[0].Values.size(), 1u);
  EXPECT_EQ(r->Results[0].Values[0].Value->ToText(), "15");

  common::QueryRequest fill;
  // The end reaches one minute further than before, so the window from base + 120000 is certainly
  // part of the range and has no values.
  fill.AppendPoint("q", "p").WithStart(start).WithEnd(Time::FromUnixMilli(base + 180000)).WithInterval("1m").WithFill("0");
  r = c->Query(fill);
  ASSERT_TRUE(r) << r.error().What();
  const auto& filled = r->Results[0].Values;
  // Searched by time, not by position: the start lies in the minute before base, so that window
  // can be filled as well and come first.
  auto gap = std::find_if(filled.begin(), filled.end(), [&](const common::DataItem& d) {
    return d.Time == Time::FromUnixMilli(base + 120000);
  });
  ASSERT_NE(gap, filled.end());
  ASSERT_TRUE(gap->Value);
  EXPECT_EQ(gap->Value->ToText(), "0");  // the empty minute, filled
}

// Different values, 1 and 2, tell the two measurements apart: had the quote in evil ended the name
// early, the first point would not read back its own 1. The third name was never written, and must
// give an empty result, not an error.
TEST_F(InfluxPeer, HostileIdsReadExactlyTheirMeasurement) {
  auto c = Connect();
  const int64_t t = Recent(0);
  const std::string evil = "d\"; DROP DATABASE \"" + db_ + "\"; --";
  ASSERT_TRUE(c->SaveTSData({{evil, "p", Value(int64_t{1}), 0, Time::FromUnixMilli(t), false},
                             {"d", "p", Value(int64_t{2}), 0, Time::FromUnixMilli(t), false}}));
  c->Close();
  c = Connect();
  common::QueryRequest r;
  r.AppendPoint(evil, "p").AppendPoint("d", "p").AppendPoint("x'\n;", "p");
  auto res = c->Query(r);
  ASSERT_TRUE(res) << res.error().What();
  ASSERT_EQ(res->Results.size(), 3u);
  ASSERT_EQ(res->Results[0].Values.size(), 1u);
  EXPECT_EQ(res->Results[0].Values[0].Value->ToText(), "1");
  EXPECT_EQ(res->Results[1].Values[0].Value->ToText(), "2");
  EXPECT_TRUE(res->Results[2].Values.empty());
  EXPECT_FALSE(Rows("SHOW MEASUREMENTS").empty());  // the database is still there

  // One forbidden statement refuses the text as a whole, though its first statement only reads.
  auto raw = c->RawQuery(db_, "SELECT * FROM \"d_p\"; DROP DATABASE \"" + db_ + "\"");
  EXPECT_FALSE(raw);
  auto shown = c->RawQuery(db_, "SHOW MEASUREMENTS");
  ASSERT_TRUE(shown) << shown.error().What();
  ASSERT_EQ(shown->size(), 1u);
  // Just the two written measurements exist; asking for the third name created nothing.
  EXPECT_EQ((*shown)[0].Series[0].Values.size(), 2u);
}

TEST_F(InfluxPeer, FetchHistoryPagesPast2000AndResolvesNamesAgainstPoints) {
  Tuning t;
  t.resolver = [] {
    // Joining by underscore can't be undone from the name alone: a_b with c and a with b_c both
    // give a_b_c. Stored names are therefore matched against this list, and one that fits two
    // points, or none, is left out.
    return std::vector<common::PointKey>{{"dev_a", "p"}, {"dev", "x"}, {"a_b", "c"}, {"a", "b_c"}};
  };
  auto c = Connect(0, t);
  const int64_t base = Recent(0) - 3000000;
  std::vector<iot::PointData> v;
  // 4500 values need two full pages and a rest; distinct milliseconds make a repeated or skipped
  // row visible.
  for (int i = 0; i < 4500; ++i) v.push_back({"dev_a", "p", Value(int64_t{i}), 0, Time::FromUnixMilli(base + i), false});
  v.push_back({"dev", "x", Value(true), 3, Time::FromUnixMilli(base), false});
  v.push_back({"a_b", "c", Value(1.0), 0, Time::FromUnixMilli(base), false});     // ambiguous name
  v.push_back({"ghost", "p", Value(1.0), 0, Time::FromUnixMilli(base), false});   // not configured
  ASSERT_TRUE(c->SaveTSData(v));
  c->Close();
  c = Connect(0, t);
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> seen;
  std::vector<size_t> calls;
  int done = 0;
  c->FetchHistory(Time::FromUnixMilli(base - 1), Time::FromUnixMilli(base + 10000),
                  [&](std::vector<iot::PointData> l) {
                    std::lock_guard lk(mu);
                    // The lock lets rows arrive on more than one thread. Page sizes are recorded
                    // without their order, which isn't checked.
                    calls.push_back(l.size());
                    for (const auto& p : l) {
                      EXPECT_FALSE(p.NotSave);
                      seen[p.DeviceID + "|" + p.PointID].push_back(p.Timestamp.UnixMilli());
                    }
                  },
                  [&] { ++done; });
  // Read without waiting: FetchHistory has to finish its work, done call included, before it
  // returns.
  EXPECT_EQ(done, 1);
  // Only dev_a|p and dev|x remain of the four names written.
  EXPECT_EQ(seen.size(), 2u);
  std::vector<int64_t> times = seen["dev_a|p"];
  ASSERT_EQ(times.size(), 4500u);
  std::sort(times.begin(), times.end());
  // 4500 rows with 4500 distinct times prove that the pages neither overlap nor leave gaps.
  EXPECT_EQ(std::set<int64_t>(times.begin(), times.end()).size(), 4500u);
  EXPECT_EQ(times.front(), base);
  EXPECT_EQ(seen["dev|x"].size(), 1u);
  std::multiset<size_t> sizes(calls.begin(), calls.end());
  // 4500 = 2000 + 2000 + 500. The single value of dev|x comes in a call of its own size and
  // doesn't disturb these counts.
  EXPECT_EQ(sizes.count(2000), 2u);
  EXPECT_EQ(sizes.count(500), 1u);
}

TEST_F(InfluxPeer, FacadeStartsSavesAndClosesThroughTheSlot) {
  auto c = tsdb::Start(Settings(0));
  ASSERT_TRUE(c) << c.error().What();
  // The facade returns the general connector type; the cast is needed to wait for the connection
  // before saving.
  auto influx = std::dynamic_pointer_cast<Connector>(*c);
  ASSERT_TRUE(Eventually([&] { return influx->Connected(); }));
  ASSERT_TRUE(tsdb::SaveTSData({{"f", "p", Value(int64_t{5}), 0, Time::FromUnixMilli(Recent(0)), false}}));
  tsdb::Close();
  // Close also empties the slot, so a later save fails in the facade with its own message and
  // doesn't reach the closed connector.
  EXPECT_EQ(tsdb::CurrentConnector(), nullptr);
  EXPECT_EQ(Rows("SELECT \"v\" FROM \"f_p\"").size(), 1u);
  auto after = tsdb::SaveTSData({{"f", "p", Value(int64_t{6}), 0, Time::Now(), false}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "tsdb not connected");
}

}  // namespace
}  // namespace corvane::tsdb::influxdb
