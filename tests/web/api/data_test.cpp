// The data API: latest values, writes through a simulated channel with their audit records,
// uploads, history queries and the three CSV exports (against a recording store).
#include <mutex>

#include "api_fixture.h"

namespace corvane::web::apitest {
namespace {

// A history store that records what it is asked and answers from a function.
class RecordingStore : public tsdb::Connector {
 public:
  // The data tests install this as the active store. The raw query test still expects the InfluxDB
  // client to be nil with it in place.
  std::string_view Type() const override { return "IoTDB"; }
  void Close() override {}
  // No rows are handed over, but the completion callback still runs so a caller waiting for it can
  // go on. The check matters because calling an empty std::function throws.
  void FetchHistory(Time, Time, tsdb::RowsFunc, tsdb::DoneFunc done) override {
    if (done) done();
  }
  // Records the request first, so even one that is answered with an error is counted. The mutex
  // stays locked while answer runs, so an answer function must not lock mu or call Query itself.
  Result<tsdb::QueryResponse> Query(const tsdb::QueryRequest& req) override {
    std::lock_guard lk(mu);
    requests.push_back(req);
    if (!answer) return tsdb::QueryResponse{};
    return answer(req);
  }
  // Appends and never replaces, so the size of saved is a running total over all uploads of a
  // test.
  Result<> SaveTSData(const std::vector<iot::PointData>& values) override {
    std::lock_guard lk(mu);
    saved.insert(saved.end(), values.begin(), values.end());
    return {};
  }
  std::mutex mu;
  // May be left empty: Query then returns a response without results.
  std::function<Result<tsdb::QueryResponse>(const tsdb::QueryRequest&)> answer;
  std::vector<tsdb::QueryRequest> requests;
  std::vector<iot::PointData> saved;
};

class Data : public ApiTest {
 protected:
  // Makes the store the one the server uses and hands back a shared pointer, so the test can set
  // answers and inspect what arrived. Call it before the requests that should reach the store.
  std::shared_ptr<RecordingStore> InstallStore() {
    auto s = std::make_shared<RecordingStore>();
    tsdb::ExchangeConnector(s);
    return s;
  }
  // Counts the whole table, not one user or device, so the write test compares running totals and
  // depends on the order of its steps.
  int64_t AuditRows() { return Count("SELECT COUNT(*) FROM `operate_records`"); }
  // The ids go into the query string unescaped, so pass only ids that are legal there as they
  // stand.
  Json Last(const std::string& device, const std::string& point) {
    return Call("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + point, user_).json();
  }
};

// The steps build on each other: the audit total goes to 1 and then 2, and must stay at 2 through
// failed, application and batch writes. A new audited write in between shifts every later total.
TEST_P(Data, WritesReachTheSimulatorAndSingleWritesLeaveOneAuditRecord) {
  // The engine number is part of the device id, so a value cached during one engine's run cannot
  // satisfy a wait in another's.
  const std::string dev = "wr-" + std::to_string(static_cast<int>(GetParam()));
  std::string ch = CreateSimulatedChannel("writes");
  auto point = [&](const std::string& id, const std::string& type, const std::string& mode, const std::string& gen) {
    CreatePoint({{"dataChannelID", ch}, {"deviceID", dev}, {"pointID", id}, {"name", id}, {"type", type},
                 {"accessMode", mode}, {"generator", gen}});
  };
  // Only gen has a generator and changes by itself. The other three tell apart a writable integer,
  // a read-only point and a writable text, and sp and txt get the values checked below from
  // writes.
  point("gen", "int", "r", "RAMP(100,0,1000,1)");
  point("sp", "int", "rw", "");
  point("ro", "int", "r", "");
  point("txt", "string", "rw", "");
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/enabled", admin_, "id=" + ch).status, 200);

  // Values of the running channel are the latest values of the cache.
  ASSERT_TRUE(Eventually([&] {
    // Flushed on every attempt, so values still queued in the processor can reach the cache before
    // the lookup. A miss answers success false, which makes Eventually try again.
    processor::Default().Flush();
    return Last(dev, "gen").value("success", false);
  }));
  Json gen = Last(dev, "gen")["data"];
  EXPECT_EQ(gen["deviceID"], dev);
  EXPECT_EQ(gen["quality"], 0);
  // The generator keeps running, so the test can fix the type of the value but not the number.
  EXPECT_TRUE(gen["value"].is_number_integer()) << gen;

  // A single write by an operator: the value reaches the point, one audit record names the user.
  auto r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", dev}, {"pointID", "sp"}, {"value", "42"}});
  ASSERT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  // The request carries the text "42", yet the cached value is the integer 42, because the point
  // is of type int. The test waits because the new value need not be in the cache when the reply
  // arrives.
  EXPECT_TRUE(WaitCached(dev, "sp", [](const iot::PointData& d) { return d.Value == Value(int64_t{42}); }));
  ASSERT_EQ(AuditRows(), 1);
  auto rec = db_->QueryRow("SELECT `id`, `device_id`, `point_id`, `value`, `user_id`, `created_at` FROM `operate_records`");
  // The first test asks whether the query succeeded, the second whether it found a row. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((**rec).Text("id").size(), 32u);
  EXPECT_EQ((**rec).Text("device_id"), dev);
  EXPECT_EQ((**rec).Text("point_id"), "sp");
  EXPECT_EQ((**rec).Text("value"), "42");
  EXPECT_EQ((**rec).Text("user_id"), "id-op");
  EXPECT_FALSE((**rec).TimeAt("created_at").IsZero());

  // Form fields, and the same route under /ws/api.
  r = FormCall("POST", "/ws/api/v1/data/setValue", admin_, "deviceID=" + dev + "&pointID=sp&value=7&time=x");
  // The extra field time=x, which is no valid time, does not make the write fail.
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  EXPECT_EQ(AuditRows(), 2);

  // Failed writes answer the router's error and leave no record.
  struct Fault {
    Json body;
    std::string msg;
  };
  for (const auto& f : std::vector<Fault>{
           {{{"deviceID", dev}, {"pointID", "ro"}, {"value", "1"}}, "point is read only: ro"},
           {{{"deviceID", "nodev"}, {"pointID", "sp"}, {"value", "1"}}, "point not found:nodev"},
       }) {
    SCOPED_TRACE(f.body.dump());
    r = JsonCall("POST", "/api/v1/data/setValue", op_, f.body);
    // A refused write still has HTTP status 200. The failure shows only in the body, by its code
    // and message.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["code"], "device_10") << r.body;
    if (!f.msg.empty()) {
      EXPECT_EQ(r.json()["msg"], f.msg);
    }
  }
  EXPECT_EQ(AuditRows(), 2);
  // A value that is not text cannot be read.
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", dev}, {"pointID", "sp"}, {"value", 5}});
  EXPECT_EQ(r.status, 500) << r.body;

  // The application identity writes without a record; so do batches.
  r = JsonCall("POST", "/api/v1/data/setValue", testing::kAppSecret, {{"deviceID", dev}, {"pointID", "sp"}, {"value", "8"}});
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  // The body maps device to point to text, here {"<dev>":{"sp":"9","txt":"hello"}}, so one call
  // can write several points.
  r = JsonCall("POST", "/api/v1/data/batchSetValue", user_, {{dev, {{"sp", "9"}, {"txt", "hello"}}}});
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  // Waiting for exactly 9 also gets past the 8 written just before, which may still be the cached
  // value at first.
  EXPECT_TRUE(WaitCached(dev, "sp", [](const iot::PointData& d) { return d.Value == Value(int64_t{9}); }));
  EXPECT_EQ(AuditRows(), 2);
  r = JsonCall("POST", "/api/v1/data/batchSetValue", user_, {{dev, {{"sp", "1"}, {"ro", "2"}}}});
  // Unlike a single write, a refused batch answers without a code field.
  EXPECT_EQ(r.json(), J(R"({"msg":"point is read only: ro","success":false})")) << r.body;
  r = JsonCall("POST", "/api/v1/data/batchSetValue", user_, {{dev, {{"sp", 1}}}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Call("POST", "/api/v1/data/batchSetValue", user_, "null", "application/json").status, 400);

  // A value longer than the audit column: written, then "op_1" where the engine enforces the column.
  std::string long_text(60, 'v');
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", dev}, {"pointID", "txt"}, {"value", long_text}});
  // Only MySQL rejects the 60 characters here. The point has been written by the time the record
  // fails, so the wait for the long text below holds for both outcomes.
  if (GetParam() == Engine::MySQL) {
    EXPECT_EQ(r.json()["code"], "op_1") << r.body;
    EXPECT_TRUE(r.json().value("msg", "").starts_with("create operate record error:")) << r.body;
  } else {
    EXPECT_EQ(r.json()["success"], true) << r.body;
  }
  EXPECT_TRUE(WaitCached(dev, "txt", [&](const iot::PointData& d) { return d.Value == Value(long_text); }));

  // A stopped channel.
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/disabled", admin_, "id=" + ch).status, 200);
  // Taken afresh because the total now depends on the engine: the long text added a record where
  // the column accepted it and none on MySQL.
  int64_t before = AuditRows();
  r = JsonCall("POST", "/api/v1/data/setValue", op_, {{"deviceID", dev}, {"pointID", "sp"}, {"value", "3"}});
  EXPECT_EQ(r.json(), J(R"({"code":"device_10","msg":"data channel not start","success":false})"));
  EXPECT_EQ(AuditRows(), before);
}

// An upload fills the cache, then hits and misses are read through both lookups. A batch keeps the
// order of the request, so the miss asked for first comes back first.
TEST_P(Data, FindLastBatchAnswersMissesInTheirPlace) {
  auto r = JsonCall("POST", "/api/v1/data/upload/real", op_,
                    Json::array({{{"deviceID", "up-dev"}, {"pointID", "a"}, {"value", 1.5}, {"timestamp", 1700000000123}}}));
  ASSERT_EQ(r.json(), J(R"({"data":null,"success":true})")) << r.body;
  // Any value will do, since the device is written only once here. The wait is needed because the
  // upload's reply may come before the cache has the value.
  ASSERT_TRUE(WaitCached("up-dev", "a", [](const iot::PointData&) { return true; }));
  r = JsonCall("POST", "/api/v1/data/findLastBatch", user_,
               Json::array({{{"deviceID", "up-dev"}, {"pointID", "never"}}, {{"deviceID", "up-dev"}, {"pointID", "a"}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = r.json()["data"];
  ASSERT_EQ(list.size(), 2u);
  // A miss in a batch is an entry with null value, quality 1 and the zero time, while findLast
  // answers the same miss with status 500.
  EXPECT_EQ(list[0], J(R"({"deviceID":"up-dev","pointID":"never","value":null,"quality":1,"timestamp":"0001-01-01T00:00:00Z"})"));
  EXPECT_EQ(list[1]["value"], 1.5);
  // The upload's number is read as Unix milliseconds: 1700000000123 is 2023-11-14 22:13:20.123
  // UTC, shown here eight hours ahead, which moves it to the next day.
  EXPECT_EQ(list[1]["timestamp"], "2023-11-15T06:13:20.123+08:00");
  // findLast by POST form, and its miss.
  r = FormCall("POST", "/api/v1/data/findLast", user_, "deviceID=up-dev&pointID=a");
  EXPECT_EQ(r.json()["data"]["value"], 1.5) << r.body;
  r = Call("GET", "/api/v1/data/findLast?deviceID=up-dev", user_);
  EXPECT_EQ(r.json(), J(R"({"msg":"pointID is required","success":false})"));
  r = Call("GET", "/api/v1/data/findLast?deviceID=up-dev&pointID=never", user_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"point not found","success":false})"));
  EXPECT_EQ(Call("POST", "/api/v1/data/findLastBatch", user_, "{}", "application/json").status, 500);
}

// The first flag enables the store and the second makes it read-only, so only {true, false} lets
// uploads through to it. The saved total stays 0 under the other two settings, then grows by one
// per upload.
TEST_P(Data, UploadsGoToTheCacheAndTheStoreAsTheSettingsSay) {
  auto store = InstallStore();
  const std::string body = R"([{"deviceID":"hs","pointID":"p","value":3,"timestamp":"2024-01-02T03:04:05Z"}])";
  // Sent as text/plain on purpose of the check: the JSON body has to be accepted whatever its
  // content type.
  auto up = [&](const std::string& route) { return Call("POST", "/api/v1/data/upload/" + route, op_, body, "text/plain"); };
  // The totals are compared right after each reply without waiting, so the test relies on uploads
  // reaching the store before they are answered.
  auto saved = [&] {
    std::lock_guard lk(store->mu);
    return store->saved.size();
  };
  flags_ = {false, false};
  EXPECT_EQ(up("his").status, 200);
  EXPECT_EQ(up("real").status, 200);
  EXPECT_EQ(saved(), 0u) << "a store that is not enabled is skipped";
  flags_ = {true, true};
  up("his");
  up("real");
  EXPECT_EQ(saved(), 0u) << "nor one that is read-only";
  flags_ = {true, false};
  // Needs a device of its own: "hs" has already gone through the real-time route, so its absence
  // from the cache could not be expected.
  auto his_only = Call("POST", "/api/v1/data/upload/his", op_,
                       R"([{"deviceID":"his-only","pointID":"p","value":3,"timestamp":"2024-01-02T03:04:05Z"}])",
                       "application/json");
  EXPECT_EQ(his_only.status, 200);
  EXPECT_EQ(saved(), 1u);
  // Without the flush, a value wrongly queued for the cache might not have arrived yet and the
  // next check would pass by luck.
  processor::Default().Flush();
  EXPECT_FALSE(cache::GetPointData("his-only", "p")) << "history uploads do not touch the cache";
  up("real");
  EXPECT_EQ(saved(), 2u);
  {
    std::lock_guard lk(store->mu);
    EXPECT_EQ(store->saved[1].Timestamp, Time::Utc(2024, 1, 2, 3, 4, 5));
  }
  // The three bodies fail in different ways: a timestamp that is an object, JSON that breaks off,
  // and a single object where a list is required.
  for (const std::string bad : {R"([{"deviceID":"x","timestamp":{"a":1}}])", "{", R"({"deviceID":"x"})"}) {
    auto r = Call("POST", "/api/v1/data/upload/real", op_, bad, "application/json");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["success"], false);
  }
  auto r = Call("POST", "/api/v1/data/upload/his", op_, R"([{"timestamp":true}])", "application/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.json().value("msg", "").starts_with("invalid timestamp: ")) << r.body;
  // Still the two good uploads, so none of the rejected bodies left anything in the store.
  EXPECT_EQ(saved(), 2u);
}

TEST_P(Data, QueryHandsTheRequestToTheStore) {
  auto store = InstallStore();
  // Echoes each requested point with one item. Only Max and Time are set, and the expected reply
  // shows that unset fields are left out and that the number text 7.25 becomes a bare JSON number.
  store->answer = [](const tsdb::QueryRequest& req) -> Result<tsdb::QueryResponse> {
    tsdb::QueryResponse res;
    for (const auto& p : req.Points) {
      tsdb::DataItem d;
      d.Max = Value::NumberText("7.25");
      d.Time = Time::Utc(2024, 3, 5, 6, 7, 9);
      res.Results.push_back({p.DeviceID, p.PointID, {d}});
    }
    return res;
  };
  Json q = {{"points", {{{"deviceID", "d"}, {"pointID", "p"}, {"aggregations", {"max"}}}}},
            {"start", "2024-03-05T00:00:00Z"}, {"interval", "1m"}, {"fill", "null"}, {"limit", 5},
            {"offset", 2}, {"order", "desc"}, {"aggregation", "mean"}};
  auto r = JsonCall("POST", "/api/v1/data/query", user_, q);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), J(R"({"data":{"results":[{"deviceID":"d","pointID":"p","values":[{"max":7.25,"time":"2024-03-05T06:07:09Z"}]}]},"success":true})"));
  ASSERT_EQ(store->requests.size(), 1u);
  // Refers into the requests vector, so it must not be used after the next query: recording
  // another request may move the elements.
  const auto& got = store->requests[0];
  EXPECT_EQ(got.Interval, "1m");
  EXPECT_EQ(got.Limit, 5);
  EXPECT_EQ(got.Offset, 2);
  EXPECT_EQ(got.Order, "desc");
  EXPECT_EQ(got.Start, Time::Utc(2024, 3, 5));
  EXPECT_EQ(got.Points[0].Aggregations, std::vector<std::string>{"max"});
  // Query fields carry the record's field names; a GET names no points.
  r = Call("GET", "/ws/api/v1/data/query?Interval=5s&Limit=3&Start=2024-01-01T00:00:00Z", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store->requests.back().Interval, "5s");
  EXPECT_EQ(store->requests.back().Limit, 3);
  EXPECT_TRUE(store->requests.back().Points.empty());
  // A limit that is no number, like the start that is no time below, fails the call with status
  // 500 instead of falling back to a default.
  EXPECT_EQ(Call("GET", "/api/v1/data/query?Limit=many", user_).status, 500);
  EXPECT_EQ(JsonCall("POST", "/api/v1/data/query", user_, {{"start", "yesterday"}}).status, 500);
  store->answer = [](const tsdb::QueryRequest&) -> Result<tsdb::QueryResponse> { return Fail("store down"); };
  r = JsonCall("POST", "/api/v1/data/query", user_, q);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"store down","success":false})"));
  // Raw queries need the InfluxDB 1.x store.
  r = Call("GET", "/api/v1/data/raw_query?sql=SHOW%20DATABASES", admin_);
  EXPECT_EQ(r.json(), J(R"({"msg":"influxdb client is nil","success":false})"));
}

// ---- CSV exports ------------------------------------------------------------------------------

tsdb::DataItem Item(Time t, std::optional<Value> value) {
  // Sets only the plain value and its time. The aggregate fields stay unset.
  tsdb::DataItem d;
  d.Time = t;
  d.Value = std::move(value);
  return d;
}

TEST_P(Data, ExportsWithoutAStoreHoldTheHeaderOnly) {
  flags_ = {true, false};
  auto r = JsonCall("POST", "/api/v1/data/exportReport", user_, Json::object());
  EXPECT_EQ(r.status, 200);
  // The report starts with the UTF-8 byte order mark, the snapshot below does not, and both have a
  // time column even without points.
  EXPECT_EQ(r.body, "\xEF\xBB\xBFtime\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=数据导出.csv");
  EXPECT_EQ(JsonCall("POST", "/api/v1/data/exportSnapshot", user_, Json::object()).body, "time\n");
  r = JsonCall("POST", "/ws/api/v1/data/exportStatistic", user_,
               {{"points", {{{"deviceID", "d"}, {"pointID", "p"}}}}, {"aggregations", {"max", "min"}}});
  // Each point gets one column per requested aggregation, named device.point.aggregation, in the
  // order of the request.
  EXPECT_EQ(r.body, "time,d.p.max,d.p.min\n");
  EXPECT_EQ(Call("POST", "/api/v1/data/exportSnapshot", user_, "{", "application/json").status, 500);
}

TEST_P(Data, ExportsPageThroughTheStoreAndRowsFollowTheFirstPoint) {
  flags_ = {true, false};
  auto store = InstallStore();
  const Time t0 = Time::Utc(2024, 3, 5, 6, 7, 9);
  // One full page of 1000 and a rest of 3. The answer captures this variable by reference, so
  // changing it later changes what the store holds.
  size_t first_total = 1003;
  store->answer = [&](const tsdb::QueryRequest& req) -> Result<tsdb::QueryResponse> {
    tsdb::QueryResponse res;
    // First point: first_total values in all; second point: always 5 values per page.
    tsdb::QueryResult a{req.Points[0].DeviceID, req.Points[0].PointID, {}};
    // Serves the part of the series the page asks for: offset 1000 with limit 1000 and a total of
    // 1003 gives the values 1000 to 1002.
    for (int64_t i = req.Offset; i < std::min<int64_t>(first_total, req.Offset + req.Limit); ++i) {
      a.Values.push_back(Item(t0.Add(std::chrono::seconds(i)), Value(i)));
    }
    tsdb::QueryResult b{req.Points[1].DeviceID, req.Points[1].PointID, {}};
    // These values ignore offset and limit and all carry t0, so a row whose time moves on must
    // have taken it from the first point.
    for (int i = 0; i < 5; ++i) b.Values.push_back(Item(t0, Value(std::string("b") + std::to_string(i))));
    res.Results = {a, b};
    return res;
  };
  // The limit 7 and offset 99 must have no effect: the export pages with its own, as the recorded
  // requests show.
  Json q = {{"points", {{{"deviceID", "d"}, {"pointID", "a"}}, {{"deviceID", "d"}, {"pointID", "b"}}}},
            {"limit", 7}, {"offset", 99}};
  auto r = JsonCall("POST", "/api/v1/data/exportSnapshot", user_, q);
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines;
  // Every record has to end in a newline for this loop to finish. If find returned npos, nl + 1
  // would wrap to 0 and the split would start over.
  for (size_t pos = 0; pos < r.body.size();) {
    size_t nl = r.body.find('\n', pos);
    lines.push_back(r.body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 1 + 1003u);
  EXPECT_EQ(lines[0], "time,d.a,d.b");
  EXPECT_EQ(lines[1], "2024-03-05 06:07:09,0,b0") << "snapshot times stay in the store's zone";
  EXPECT_EQ(lines[5], "2024-03-05 06:07:13,4,b4");
  // The second point has five values, so from the sixth row on its cell is missing altogether,
  // without even a trailing comma.
  EXPECT_EQ(lines[6], "2024-03-05 06:07:14,5") << "later points add cells only to rows they have";
  EXPECT_EQ(lines[1001], "2024-03-05 06:23:49,1000,b0") << "the second page starts again with the second point";
  ASSERT_EQ(store->requests.size(), 2u);
  EXPECT_EQ(store->requests[0].Limit, 1000);
  EXPECT_EQ(store->requests[0].Offset, 0);
  EXPECT_EQ(store->requests[1].Offset, 1000);

  // Exactly 1000 values ask for a second page, which ends the file when it is shorter.
  store->requests.clear();
  first_total = 1000;
  r = JsonCall("POST", "/api/v1/data/exportSnapshot", user_, q);
  EXPECT_EQ(store->requests.size(), 2u);
  // The header and 1000 rows. The second page still brings five values of the second point, but
  // without rows of the first they add no lines.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1001);

  // A failed page ends the file early, with status 200.
  first_total = 5000;
  int calls = 0;
  // Must be a copy, because the assignment below replaces the function that the new answer calls
  // for every page but the second.
  auto full = store->answer;
  store->answer = [&](const tsdb::QueryRequest& req) -> Result<tsdb::QueryResponse> {
    if (++calls == 2) return Fail("store down");
    return full(req);
  };
  r = JsonCall("POST", "/api/v1/data/exportSnapshot", user_, q);
  EXPECT_EQ(r.status, 200);
  // Just the header and the first page, though 5000 values were on offer. A client cannot tell the
  // shortened file by its status.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1001);
}

TEST_P(Data, ExportColumnsCellsAndTimes) {
  flags_ = {true, false};
  auto store = InstallStore();
  const Time t = Time::Utc(2024, 3, 5, 6, 7, 9);
  store->answer = [&](const tsdb::QueryRequest& req) -> Result<tsdb::QueryResponse> {
    tsdb::QueryResponse res;
    // All points get the same item, so differences between columns come only from how each export
    // picks and formats the fields.
    for (const auto& p : req.Points) {
      tsdb::DataItem d;
      d.Time = t;
      d.Value = Value(std::string("a,b \"c\""));
      // Built from text, so the trailing zero survives into the file as 10.50. The doubles below
      // are printed in short exponent form, 1e+06 and 1.5e-05.
      d.Max = Value::NumberText("10.50");
      d.Min = Value(1e6);
      d.Sum = Value(1.5e-5);
      d.Median = Value(true);
      d.Count = Value(int64_t{3});
      d.First = Value(" lead");
      // Mean absent: the store returned null.
      res.Results.push_back({p.DeviceID, p.PointID, {d}});
    }
    return res;
  };
  // The points vary in what decides a report heading: two aggregations, an empty name, a single
  // aggregation, and none at all.
  Json points = {{{"name", "Temp"}, {"deviceID", "d"}, {"pointID", "t"}, {"aggregations", {"max", "min"}}},
                 {{"name", ""}, {"deviceID", "d"}, {"pointID", "p"}, {"aggregations", {"mean"}}},
                 {{"name", "Cnt"}, {"deviceID", "d"}, {"pointID", "c"}, {"aggregations", {"count"}}},
                 {{"name", "Bare"}, {"deviceID", "d"}, {"pointID", "b"}},
                 {{"name", "One"}, {"deviceID", "d"}, {"pointID", "o"}, {"aggregations", {"first"}}}};
  auto r = JsonCall("POST", "/api/v1/data/exportReport", user_, {{"points", points}});
  // Two aggregations give one column each, with the aggregation after the name, while a single one
  // uses the name alone. An empty name falls back to device.point, and the absent mean prints
  // <nil>. Report times are shifted eight hours, from 06:07:09 to 14:07:09.
  EXPECT_EQ(r.body,
            "\xEF\xBB\xBF"
            "time,Temp max,Temp min,d.p,Cnt,Bare,One\n"
            "2024-03-05 14:07:09,10.50,1e+06,<nil>,,\" lead\"\n");
  r = JsonCall("POST", "/api/v1/data/exportSnapshot", user_, {{"points", points}});
  // The snapshot ignores names and aggregations and prints the plain value under device.point. The
  // comma and quotes in it force quoting, with each inner quote doubled.
  EXPECT_EQ(r.body,
            "time,d.t,d.p,d.c,d.b,d.o\n"
            "2024-03-05 06:07:09,\"a,b \"\"c\"\"\",\"a,b \"\"c\"\"\",\"a,b \"\"c\"\"\",\"a,b \"\"c\"\"\",\"a,b \"\"c\"\"\"\n");
  r = JsonCall("POST", "/api/v1/data/exportStatistic", user_,
               {{"points", {points[0]}}, {"aggregations", {"max", "first", "median", "sum", "mean"}}});
  // The columns follow the aggregations of the request, not the max and min listed on the point
  // itself.
  EXPECT_EQ(r.body,
            "time,d.t.max,d.t.first,d.t.median,d.t.sum,d.t.mean\n"
            "2024-03-05 06:07:09,10.50,,true,1.5e-05,<nil>\n");
}

TEST(Csv, RecordsQuoteWhatNeedsIt) {
  struct Case {
    std::vector<std::string> fields;
    std::string line;
  };
  // A comma, quote, line feed or carriage return anywhere forces quotes, and so does leading white
  // space, including a tab and the Unicode spaces. A trailing space does not. A field that is
  // exactly backslash and dot is quoted, a lone backslash is not.
  for (const auto& c : std::vector<Case>{
           {{"a", "b"}, "a,b\n"},
           {{"", "x"}, ",x\n"},
           {{"a,b"}, "\"a,b\"\n"},
           {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
           {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\n"},
           {{" lead", "\tab", "trail "}, "\" lead\",\"\tab\",trail \n"},
           {{"\xC2\xA0nbsp", "\xE3\x80\x80wide"}, "\"\xC2\xA0nbsp\",\"\xE3\x80\x80wide\"\n"},
           {{"\\.", "\\"}, "\"\\.\",\\\n"},
           {{"温度,℃"}, "\"温度,℃\"\n"},
       }) {
    // A new string for every case, because the function appends to what is already there.
    std::string out;
    web::controller::apicommon::AppendCsvRecord(out, c.fields);
    EXPECT_EQ(out, c.line);
  }
}

// TEST_P bodies run only when their suite is instantiated with parameters. The Csv test is a plain
// TEST and does not depend on this.
CORVANE_API_ENGINES(Data);

}  // namespace
}  // namespace corvane::web::apitest
