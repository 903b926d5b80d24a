/*
 * Tests the Elasticsearch log sink end to end over real HTTP on the loopback address. A scripted
 * fake server answers the sink's requests and records them; a fixture builds a factory and
 * attaches its hook to a logger, and the tests then compare the recorded requests with expected
 * JSON. Entries are sent in the background, so a test has to poll with WaitFor before it looks at
 * bulk requests, whereas index creation and queries can be checked as soon as the call returns.
 * Scripted answers must be set before the traffic they are meant for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "log/elastic/elastic.h"
#include "support/fake_http.h"
#include "log/factory.h"

using namespace corvane;
using namespace corvane::log;
using namespace std::chrono_literals;
using corvane::testing::FakeHttpServer;

namespace {

// An Elasticsearch stand-in: health check, index HEAD/PUT, _bulk and _search.
struct FakeEs {
  // Held for the whole of Answer, because several bulk workers can have requests open at once and
  // would otherwise take the same scripted status from the front of a list.
  std::mutex mu;
  // Starts false, so the first HEAD on /logs gets 404 and the sink goes on to create the index; an
  // acknowledged PUT turns it true.
  bool index_exists = false;
  bool acknowledge = true;
  std::vector<int> bulk_statuses;                 // answers of the next _bulk calls (then 200)
  std::vector<std::vector<int>> bulk_item_statuses;  // item statuses of the next 2xx _bulk answers
  bool bulk_hangs = false;
  int search_status = 200;
  std::string search_body = R"({"hits":{"total":{"value":0},"hits":[]}})";

  // Declared last on purpose of lifetime: the handler reads the fields above, so they must exist
  // before the server starts and must still exist while it shuts down. Members are destroyed in
  // reverse order, which gives both.
  FakeHttpServer server{[this](const corvane::testing::Request& r) { return Answer(r); }};

  // Routes by method and exact path; a request that matches no branch gets a 404 with an error
  // body, so a wrong URL in the sink shows up as a failure and not as a silent success.
  corvane::testing::Reply Answer(const corvane::testing::Request& r) {
    std::lock_guard lk(mu);
    if (r.method == "HEAD" && r.path == "/") return {200, ""};
    if (r.method == "HEAD" && r.path == "/logs") return {index_exists ? 200 : 404, ""};
    if (r.method == "PUT" && r.path == "/logs") {
      index_exists = acknowledge;
      return {200, acknowledge ? R"({"acknowledged":true,"index":"logs"})" : R"({"acknowledged":false})"};
    }
    if (r.method == "POST" && r.path == "/_bulk") {
      if (bulk_hangs) return {.status = 200, .body = "", .content_type = "application/json", .hang = true};
      // One status is used up per request. With {503, 500} the first two calls fail and the third
      // finds the list empty and gets the normal answer. A listed 200 also falls through to that
      // answer.
      if (!bulk_statuses.empty()) {
        int s = bulk_statuses.front();
        bulk_statuses.erase(bulk_statuses.begin());
        if (s != 200) return {s, R"({"error":"busy"})"};
      }
      // A bulk body has two lines for each document, the action and then the source, so a body of
      // 6 lines gets 3 item results.
      size_t n = Split(r.body).size() / 2;
      std::vector<int> items(n, 201);
      // The scripted list replaces the default 201s completely, so its length should equal the
      // number of documents in the batch it is meant for.
      if (!bulk_item_statuses.empty()) {
        items = bulk_item_statuses.front();
        bulk_item_statuses.erase(bulk_item_statuses.begin());
      }
      Json out = {{"took", 1}, {"errors", false}, {"items", Json::array()}};
      for (int s : items) {
        out["items"].push_back({{"index", {{"status", s}}}});
        // The HTTP status stays 200 even when items fail; the sink learns of the failure from this
        // flag and the status of each item.
        if (s >= 300) out["errors"] = true;
      }
      return {200, out.dump()};
    }
    if (r.method == "POST" && r.path == "/logs/_search") return {search_status, search_body};
    return {404, R"({"error":"no handler"})"};
  }

  // The newline that ends the body yields no extra empty element, so a well-formed bulk body
  // splits into an even number of lines.
  static std::vector<std::string> Split(const std::string& ndjson) {
    std::vector<std::string> lines;
    std::istringstream in(ndjson);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The documents of all _bulk requests so far (each request's action line checked).
  std::vector<Json> Documents() {
    std::vector<Json> docs;
    for (const auto& r : server.Requests("POST", "/_bulk")) {
      auto lines = Split(r.body);
      // Steps over action and source pairs; the i + 1 bound keeps an action line without a source
      // from reading past the end.
      for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        EXPECT_EQ(Json::parse(lines[i]), Json::parse(R"({"index":{"_index":"logs"}})"));
        docs.push_back(Json::parse(lines[i + 1]));
      }
    }
    return docs;
  }
};

// Short flush and back-off times keep the tests quick: a lone entry leaves after about 50 ms, and
// retries wait tens of milliseconds at most.
elastic::Settings TestSettings(const std::string& addr) {
  elastic::Settings s;
  s.addr = addr;
  s.bulk.flush_interval = 50ms;
  s.bulk.backoff_initial = 10ms;
  s.bulk.backoff_max = 40ms;
  return s;
}

class ElasticSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.SetOutput([](std::string_view) {});
    // The logger lets everything through, so when a debug entry does not arrive it is the hook
    // that left it out, not the logger's own threshold.
    logger.SetLevel(Level::Trace);
  }
  // Records a failure and returns null when the sink cannot start, so callers must assert the
  // result before they use it.
  std::shared_ptr<elastic::Factory> Factory(const elastic::Settings& s) {
    auto f = elastic::CreateFactory("logs", s, exit_logger);
    EXPECT_TRUE(f) << f.error().What();
    return f ? *f : nullptr;
  }
  // Adds the hook straight to the logger without SetLoggerFactory, which leaves the current
  // factory alone and gives the test the concrete type it needs for Stats and Cancel.
  std::shared_ptr<elastic::ElasticHook> Hook(elastic::Factory& f) {
    auto h = f.CreateHook();
    EXPECT_TRUE(h) << h.error().What();
    logger.AddHook(*h);
    return std::static_pointer_cast<elastic::ElasticHook>(*h);
  }
  Log Mod(std::string_view module) { return Log(logger, {{"module", Value(module)}}); }

  // Comes before the loggers so that it is destroyed after them, and the server is still there
  // while they go away.
  FakeEs es;
  Logger logger;
  Logger exit_logger;
};

// Each address must fail in CreateFactory itself, before any hook exists. The last case shows that
// a trailing comma counts as an empty, invalid URL and is not ignored. Only the prefix is
// compared, since the rest of the message may vary.
TEST_F(ElasticSinkTest, StartFailuresAreErrors) {
  struct Case {
    std::string addr;
    std::string error_prefix;
  } cases[] = {
      {"", "elastic address is empty"},
      {"http://127.0.0.1:" + std::to_string(corvane::testing::ClosedPort()),
       "connect elastic error: no Elasticsearch node available"},
      {"ftp://127.0.0.1:1", "connect elastic error: invalid elasticsearch URL"},
      {es.server.Url() + ",", "connect elastic error: invalid elasticsearch URL"},
  };
  for (const auto& c : cases) {
    auto f = elastic::CreateFactory("logs", TestSettings(c.addr), exit_logger);
    ASSERT_FALSE(f) << c.addr;
    EXPECT_TRUE(f.error().What().starts_with(c.error_prefix)) << c.addr << ": " << f.error().What();
  }
}

// Creating the factory does not touch the index; the HEAD and PUT come from creating the hook. The
// bodies are compared as parsed JSON, so the order of keys does not matter.
TEST_F(ElasticSinkTest, IndexIsCreatedWithTheMappingWhenAbsent) {
  auto f = Factory(TestSettings(es.server.Url()));
  ASSERT_TRUE(f);
  ASSERT_TRUE(SetLoggerFactory(f, logger));
  auto puts = es.server.Requests("PUT", "/logs");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers["content-type"], "application/json");
  EXPECT_EQ(Json::parse(puts[0].body), Json::parse(R"({"mappings":{"properties":{
      "module":{"type":"keyword"},"host":{"type":"keyword"},"level":{"type":"keyword"},
      "message":{"type":"text"},"error":{"type":"text"},"timestamp":{"type":"date"}}}})"));

  // Present already: only checked.
  auto again = f->CreateHook();
  // The second hook repeats the HEAD, now answered 200, and therefore sends no PUT: two HEADs in
  // total but still one PUT.
  ASSERT_TRUE(again);
  EXPECT_EQ(es.server.Requests("PUT", "/logs").size(), 1u);
  EXPECT_EQ(es.server.Requests("HEAD", "/logs").size(), 2u);
}

// The PUT is answered with status 200 but "acknowledged":false, so the sink has to read the body
// and cannot rely on the status alone.
TEST_F(ElasticSinkTest, UnacknowledgedCreationFailsTheHook) {
  es.acknowledge = false;
  auto f = Factory(TestSettings(es.server.Url()));
  ASSERT_TRUE(f);
  auto r = SetLoggerFactory(f, logger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot create index");
}

TEST(ElasticDocument, BuiltAsStored) {
  Entry e;
  // The local time must come out in UTC, and 123'400'000 ns must be written as .1234 without
  // trailing zeros.
  e.time = Time::Utc(2024, 5, 6, 7, 8, 9, 123'400'000).InLocal();
  e.level = Level::Warn;
  e.message = "write failed";
  // Module and error become fields of their own in the document; what is left, here channel, goes
  // into tags.
  e.fields = {{"module", Value("tsdb")}, {"error", Value("save: timeout")}, {"channel", Value("c1")}};
  auto m = elastic::BuildDocument(e, "gw1");
  EXPECT_EQ(Dump(ToJson(m)),
            R"({"host":"gw1","module":"tsdb","timestamp":"2024-05-06T07:08:09.1234Z","message":"write failed",)"
            R"("error":"save: timeout","tags":{"channel":"c1"},"level":"WARNING"})");

  // A level outside the enumeration must still give a document, with the text UNKNOWN. The numeric
  // module is neither converted to text nor kept among the tags.
  e.level = static_cast<Level>(42);
  e.fields = {{"module", Value(int64_t{7})}, {"n", Value(int64_t{3})}};
  m = elastic::BuildDocument(e, "");
  EXPECT_EQ(m.Level, "UNKNOWN");
  EXPECT_EQ(m.Module, "");  // not text
  EXPECT_EQ(m.Tags, (ValueMap{{"n", Value(int64_t{3})}}));
}

TEST_F(ElasticSinkTest, EntriesReachBulkAsDocumentsDebugExcluded) {
  auto f = Factory(TestSettings(es.server.Url()));
  ASSERT_TRUE(f);
  ASSERT_TRUE(SetLoggerFactory(f, logger));
  auto before = Time::Now();
  // The nested error is flattened to "save points: timeout", outer text first, and the channel
  // field ends up in tags.
  Mod("tsdb").WithError(Error("save points", Error("timeout"))).WithField("channel", "c1").Info("saved {}", 3);
  Mod("tsdb").Debug("not sent");
  Mod("tsdb").Trace("not sent");
  Mod("web").Error("boom");
  ASSERT_TRUE(es.server.WaitFor([&](auto&) { return es.Documents().size() >= 2; }));
  std::this_thread::sleep_for(100ms);  // a late debug document would show up here
  auto docs = es.Documents();
  ASSERT_EQ(docs.size(), 2u);
  const Json* info = &docs[0];
  const Json* err = &docs[1];
  if ((*info)["level"] != "INFO") std::swap(info, err);  // two workers: any order
  EXPECT_EQ((*info)["level"], "INFO");
  EXPECT_EQ((*info)["module"], "tsdb");
  EXPECT_EQ((*info)["error"], "save points: timeout");
  EXPECT_EQ((*info)["tags"], Json::parse(R"({"channel":"c1"})"));
  EXPECT_EQ((*info)["message"], "saved 3");
  EXPECT_EQ((*info)["host"], "");
  std::string ts = (*info)["timestamp"];
  EXPECT_TRUE(ts.ends_with("Z")) << ts;
  auto t = Time::ParseRfc3339(ts);
  ASSERT_TRUE(t) << ts;
  // The lower bound is cut to the whole second, so the check still holds if the stored timestamp
  // is less precise than the clock reading.
  EXPECT_GE(*t, before.Truncate(std::chrono::seconds(1)));
  EXPECT_EQ((*err)["level"], "ERROR");
  EXPECT_EQ((*err)["module"], "web");
  EXPECT_EQ((*err)["tags"], Json::object());
  EXPECT_EQ(es.server.Requests("POST", "/_bulk")[0].headers["content-type"], "application/x-ndjson");
}

// With the flush interval at an hour, a batch can only leave because of the number of requests in
// it or its size in bytes. Each case gets its own server and logger, so the recorded requests
// start from zero.
TEST_F(ElasticSinkTest, BulkFlushesAtCountAndAtSize) {
  struct Case {
    size_t actions;
    size_t bytes;
    int entries;
    size_t want_first_batch;
  } cases[] = {
      {1000, 5'242'880, 1000, 1000},  // the 1000th request sends the batch
      {1000, 2000, 40, 0},            // a few kB: several batches, none above the size by more than one request
  };
  for (const auto& c : cases) {
    FakeEs fake;
    auto s = TestSettings(fake.server.Url());
    s.bulk.workers = 1;
    s.bulk.flush_interval = 1h;  // only count and size send
    s.bulk.bulk_actions = c.actions;
    s.bulk.bulk_size = c.bytes;
    auto f = Factory(s);
    ASSERT_TRUE(f);
    Logger lg;
    lg.SetOutput([](std::string_view) {});
    ASSERT_TRUE(SetLoggerFactory(f, lg));
    Log l(lg, {{"module", Value("bulk")}});
    for (int i = 0; i < c.entries; ++i) l.Info("entry {}", i);
    if (c.want_first_batch) {
      ASSERT_TRUE(fake.server.WaitFor([&](auto& rs) {
        for (auto& r : rs) {
          if (r.path == "/_bulk") return true;
        }
        return false;
      }));
      auto bulks = fake.server.Requests("POST", "/_bulk");
      ASSERT_EQ(bulks.size(), 1u);
      // Two lines per document: 1000 entries in one batch make 2000 lines.
      EXPECT_EQ(FakeEs::Split(bulks[0].body).size(), 2 * c.want_first_batch);
    } else {
      // Waits for 30 of the 40 documents only, because the last batch may stay below 2000 bytes
      // and would then wait for the hour-long timer.
      ASSERT_TRUE(fake.server.WaitFor([&](auto&) { return fake.Documents().size() >= 30; }));
      auto bulks = fake.server.Requests("POST", "/_bulk");
      EXPECT_GT(bulks.size(), 1u);
      // The size is checked after a request is added, so a batch may pass the limit by its last
      // request; 400 bytes leave room for one such document with its action line.
      for (auto& b : bulks) EXPECT_LT(b.body.size(), c.bytes + 400);
    }
  }
}

// Covers both kinds of retry: the whole batch after a failed HTTP status, and single items after a
// 200 answer that reports item errors.
TEST_F(ElasticSinkTest, FailedBulkIsRetriedAndOnlyRetryableItemsAgain) {
  es.bulk_statuses = {503, 500};
  auto f = Factory(TestSettings(es.server.Url()));
  ASSERT_TRUE(f);
  auto hook = Hook(*f);
  Mod("a").Info("first");
  // Waiting for the indexed counter and not for a request count makes sure the third, successful
  // attempt has been answered and handled. The requests are then 503, 500 and 200.
  ASSERT_TRUE(es.server.WaitFor([&](auto&) { return hook->Stats().indexed == 1; }));
  auto bulks = es.server.Requests("POST", "/_bulk");
  ASSERT_EQ(bulks.size(), 3u);
  EXPECT_EQ(bulks[0].body, bulks[2].body);

  // Item statuses: 429 is sent again, 400 is given up.
  es.bulk_item_statuses = {{201, 429, 400}};
  auto s = TestSettings(es.server.Url());
  // One worker and a batch size of three put m1, m2 and m3 into one request in that order, so the
  // statuses 201, 429 and 400 fall on them one by one.
  s.bulk.workers = 1;
  s.bulk.flush_interval = 1h;
  s.bulk.bulk_actions = 3;
  auto f2 = Factory(s);
  ASSERT_TRUE(f2);
  Logger lg;
  lg.SetOutput([](std::string_view) {});
  ASSERT_TRUE(SetLoggerFactory(f2, lg));
  Log l(lg, {});
  l.Info("m1");
  l.Info("m2");
  l.Info("m3");
  // Three requests from the first part, one for the full batch and one for the retry make five;
  // the retry is therefore at index 4. It must come without waiting for the hour-long flush timer.
  ASSERT_TRUE(es.server.WaitFor([&](auto&) { return es.server.Requests("POST", "/_bulk").size() == 5; }));
  auto last = FakeEs::Split(es.server.Requests("POST", "/_bulk")[4].body);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(Json::parse(last[1])["message"], "m2");
}

TEST_F(ElasticSinkTest, DeadServerNeverStallsLogging) {
  es.bulk_hangs = true;
  auto s = TestSettings(es.server.Url());
  s.bulk.queue_capacity = 50;
  s.bulk.bulk_actions = 10;
  s.bulk.close_timeout = 200ms;
  auto f = Factory(s);
  ASSERT_TRUE(f);
  auto hook = Hook(*f);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) Mod("x").Info("entry {}", i);
  auto took = std::chrono::steady_clock::now() - start;
  // 5000 entries against a server that never answers: no entry waits for it.
  EXPECT_LT(took, 3s);
  // The queue holds 50 and the two workers at most 10 each, so no more than 70 of the 5000 entries
  // can be pending and the others must have been counted as dropped.
  auto st = hook->Stats();
  EXPECT_GT(st.dropped, 0u);
  EXPECT_LE(st.queued, 50u + 2 * 10u);  // the queue and one batch per worker
  start = std::chrono::steady_clock::now();
  // Cancel must give up on the hanging requests after the close time-out of 200 ms; the 3 s bound
  // leaves slack for slow machines.
  hook->Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(hook->Stats().indexed, 0u);
}

// Checks the exact search body for a query with all filters set, then one with none, then an error
// status from the server.
TEST_F(ElasticSinkTest, QuerySendsTheBooleanSearchAndDecodesHits) {
  es.search_body = R"({"hits":{"total":{"value":42,"relation":"eq"},"hits":[
      {"_source":{"host":"h1","module":"tsdb","timestamp":"2024-05-06T07:08:09Z","message":"m1","error":"",
                  "tags":{"channel":"c1"},"level":"INFO"}},
      {"_source":{"level":5}},
      {"_source":{"module":"tsdb","message":"m2","level":"INFO"}}]}})";
  auto f = Factory(TestSettings(es.server.Url()));
  ASSERT_TRUE(f);
  Condition cond;
  // The clauses come out in key order, ip before log_username, although they were added the other
  // way round. The log_username key gives a prefix clause, the other keys a match clause.
  cond.Ands.And("log_username", "adm").And("ip", "10.0.0.1");
  // The empty second alternative must add nothing: the should list in the expected body has a
  // single entry.
  cond.Or(Ands{{"a", Value("1")}, {"b", Value(int64_t{2})}}).Or(Ands{});
  auto start = Time::Utc(2024, 5, 6, 0, 0, 0).InLocal();
  // The half second is dropped in the request, so the upper bound reads 2024-05-07T00:00:00Z.
  auto end = Time::Utc(2024, 5, 7, 0, 0, 0, 500'000'000).InLocal();
  auto page = f->Query("logs", "h1", "tsdb", "info", "boom", start, end, 20, 10, &cond);
  ASSERT_TRUE(page) << page.error().What();
  // The total is the count reported by the server, not the number of hits on this page, which is
  // why it is 42 with two messages.
  EXPECT_EQ(page->Total, 42);
  ASSERT_EQ(page->Messages.size(), 2u);  // the undecodable document is skipped
  EXPECT_EQ(page->Messages[0].Msg, "m1");
  EXPECT_EQ(page->Messages[0].Tags, (ValueMap{{"channel", Value("c1")}}));
  EXPECT_EQ(page->Messages[1].Msg, "m2");

  auto searches = es.server.Requests("POST", "/logs/_search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(Json::parse(searches[0].body), Json::parse(R"({
    "query":{"bool":{"must":[
      {"term":{"host":"h1"}},
      {"term":{"module":"tsdb"}},
      {"terms":{"level":["INFO"]}},
      {"match":{"tags.ip":{"query":"10.0.0.1"}}},
      {"prefix":{"tags.log_username":"adm"}},
      {"bool":{"should":[{"bool":{"must":[{"match":{"tags.a":{"query":"1"}}},{"match":{"tags.b":{"query":2}}}]}}]}},
      {"match":{"message":{"query":"boom"}}},
      {"range":{"timestamp":{"gte":"2024-05-06T00:00:00Z","lte":"2024-05-07T00:00:00Z","time_zone":"UTC"}}}]}},
    "sort":[{"timestamp":{"order":"desc"}}],
    "from":20,"size":10})"));

  // No filters, no paging: only the time range, and the engine's default page.
  es.search_body = R"({"hits":{"total":7,"hits":[]}})";
  // Here the total is a plain number and not an object with a value; both forms must be read. Zero
  // for offset and limit leaves from and size out of the body.
  page = f->Query("logs", "", "", "", "", start, end, 0, 0, nullptr);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 7);
  auto body = Json::parse(es.server.Requests("POST", "/logs/_search")[1].body);
  EXPECT_FALSE(body.contains("from"));
  EXPECT_FALSE(body.contains("size"));
  EXPECT_EQ(body["query"]["bool"]["must"].size(), 1u);

  es.search_status = 500;
  page = f->Query("logs", "", "", "", "", start, end, 0, 0, nullptr);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().What().starts_with("elastic search: status 500")) << page.error().What();
}

TEST_F(ElasticSinkTest, EveryNodeOfEsAddrIsUsed) {
  FakeEs second;
  ::setenv("ES_ADDR", (es.server.Url() + "," + second.server.Url()).c_str(), 1);
  // The settings take the address from the environment at this call, so it has to stand between
  // setting and clearing the variable.
  auto s = elastic::DefaultSettings();
  ::unsetenv("ES_ADDR");
  EXPECT_EQ(s.addr, es.server.Url() + "," + second.server.Url());
  auto f = Factory(s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->client()->Nodes().size(), 2u);
  // Four queries over two nodes must split evenly, two each, so requests take turns between the
  // nodes.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->Query("logs", "", "", "", "", Time::Now(), Time::Now(), 0, 0, nullptr));
  EXPECT_EQ(es.server.Requests("POST", "/logs/_search").size(), 2u);
  EXPECT_EQ(second.server.Requests("POST", "/logs/_search").size(), 2u);

  // A node that is down is skipped.
  auto dead = "http://127.0.0.1:" + std::to_string(corvane::testing::ClosedPort());
  // The factory starts although one node refuses connections. Both queries then go to the live
  // one, which raises its count from 2 to 4.
  auto f2 = Factory(TestSettings(dead + "," + second.server.Url()));
  ASSERT_TRUE(f2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f2->Query("logs", "", "", "", "", Time::Now(), Time::Now(), 0, 0, nullptr));
  EXPECT_EQ(second.server.Requests("POST", "/logs/_search").size(), 4u);

  // The flag replaces the address.
  elastic::ApplyAddrFlag(s, "");
  // An empty flag value also replaces the address; it does not mean that the earlier one is kept.
  EXPECT_EQ(s.addr, "");
  EXPECT_EQ(elastic::Settings{}.addr, "http://127.0.0.1:9200");
}

// Exit code 1 tells the expected end from a maker that returns or is not registered, since both of
// those reach _Exit(0).
TEST(ElasticSinkDeathTest, RegisteredMakerEndsTheProcessWhenTheSinkCannotStart) {
  // This style runs the test binary anew for the child process, which avoids forking while threads
  // from other tests exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        elastic::Settings s;
        s.addr = "";
        elastic::RegisterElasticSink(s);
        auto maker = FindSinkFactory("es");
        if (maker) (void)(*maker)();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "elastic address is empty");
}

}  // namespace
