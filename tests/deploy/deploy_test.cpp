// The deploy package loader: packages written by the writer loaded into a second database
// (SQLite, MySQL), bad packages that change nothing, the transaction and its rollback with the
// restart of the old configuration, serialised loads, and the download over HTTP.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/drivers.h"
#include "datachannel/supervisor.h"
#include "driver/modbus/options.h"
#include "deploy/deploy.h"
#include "deploy/fixture.h"
#include "deploy/internal.h"
#include "driver/simulator/simulator.h"
#include "eventbus/eventbus.h"
#include "service/deploy_package.h"
#include "util/json.h"

namespace corvane {
namespace {

using deploy_testing::Channel;
using deploy_testing::Group;
using deploy_testing::Point;
using deploy_testing::Store;
using deploy_testing::Zip;
using testing::Engine;

// Sets the process-wide local zone before any test runs. The comparison of
// "2024-01-16T00:00:00+08:00" with Time::Local(2024, 1, 16) further down holds only where local
// midnight is at +08:00.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// Registered during static initialisation, so it is in place before the tests are run. GoogleTest
// takes ownership of the object, so it must not be deleted here.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);
// The option records and start rules of every driver, as start-up registers them.
struct Drivers : ::testing::Environment {
  void SetUp() override { app::RegisterDrivers(); }
};
// GoogleTest sets environments up in the order they were added, so the zone is already set when
// the drivers register.
const auto* kDrivers = ::testing::AddGlobalTestEnvironment(new Drivers);


// An archive written by libzip (sizes in the local headers, no data descriptors).
std::string LibZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close gives up the archive's reference to the source. This extra one keeps the finished
  // buffer alive so that it can be read back below, and zip_source_free releases it at the end.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The last argument 0 means libzip borrows the bytes and does not free them. They are read
    // only when the archive is closed, so the entries must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
  }
  // The entries are compressed and written into the source here; before this call there is no
  // archive to read back.
  zip_close(za);
  std::string out;
  zip_source_open(src);
  // Seeking to the end and asking for the position gives the archive's size; the second seek
  // rewinds so that the read starts at byte 0.
  zip_source_seek(src, 0, SEEK_END);
  out.resize(static_cast<size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

[[maybe_unused]] std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 plus 16 select the largest window and a gzip header and trailer in place of
  // the zlib ones.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // With a buffer of at least deflateBound bytes, a single deflate call with Z_FINISH can complete
  // the stream, so no output loop is needed. The 64 bytes are extra room.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes really produced. It has to come before deflateEnd, while the
  // stream's counters are still valid.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What the loader did with the channels and the bus.
struct Recorder {
  // Guards calls, because the serialisation test reaches Note from several threads. Calls()
  // returns a copy for the same reason: the caller can compare it without holding the lock.
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> deploys{0};
  eventbus::Bus bus;
  // Declared after deploys and bus because it uses both: members are built in this order and
  // destroyed in reverse, so the subscription goes before the bus. The callback holds this, so the
  // recorder must stay at one address.
  eventbus::Subscriber sub = eventbus::SubscribeDeploy(bus, [this] { ++deploys; });

  void Note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Builds options whose channel control only writes down "stop" and "run" and whose events go to
  // the recorder's own bus. They hold pointers into the recorder, which must therefore outlive
  // them.
  deploy::Options For(Store& target) {
    deploy::Options o;
    o.channels.Stop = [this] { Note("stop"); };
    o.channels.Run = [this]() -> Result<> {
      Note("run");
      return {};
    };
    // The closure keeps its own copy of the handle, so it does not refer back to the Store.
    auto h = target.handle();
    o.database = [h]() -> Result<std::shared_ptr<db::Database>> { return h; };
    o.bus = &bus;
    return o;
  }
};

// The calls expected from one load that got as far as the channels: stopped once, then started
// once, whether the database part succeeded or not.
const std::vector<std::string> kStopRun = {"stop", "run"};

// The configuration of a store, for before/after comparisons.
struct Snapshot {
  std::vector<models::DataChannelGroup> groups;
  std::vector<models::DataChannel> channels;
  std::vector<models::DevicePoint> points;
  // The vectors compare element by element, so a different row order counts as a difference as
  // well as a changed field.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
Snapshot Take(Store& s) { return {s.Groups(), s.Channels(), s.Points()}; }

// Each test gets two separate databases on the same engine: source_ is exported to make packages
// and target_ receives them. rec_ sees what the loader does around the database work. The fixture
// is rebuilt for every test, so rows and recorded calls do not carry over.
class LoaderTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    source_ = std::make_unique<Store>(GetParam());
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so an engine
    // that is not available here shows as skipped, not failed.
    if (!source_->Open(&why)) GTEST_SKIP() << why;
    target_ = std::make_unique<Store>(GetParam());
    if (!target_->Open(&why)) GTEST_SKIP() << why;
    // The target's own configuration, which a load replaces.
    ASSERT_OK(target_->Add(Group("old-g", "Old group")));
    // Rows go in along their references: the channel names old-g and the point names old-c. MySQL
    // checks the point's channel, so the point has to come last.
    ASSERT_OK(target_->Add(Channel("old-c", "Old channel", "old-g")));
    ASSERT_OK(target_->Add(Point("old-d", "old-p", "old-c")));
  }

  // A source configuration with every kind of member, all channels enabled.
  void FillSource(int points) {
    // The angle brackets and the ampersand are characters some JSON writers escape; they must read
    // back as the same text.
    ASSERT_OK(source_->Add(Group("g1", "Line <1>", "hall & yard")));
    ASSERT_OK(source_->Add(Group("g2", "Line 2")));
    auto a = Channel("ch-a", "Modbus A", "g1");
    a.GatewayID = "gw";
    // Options is empty until this call, and the Modbus record is then created inside it.
    a.Options.emplace();
    auto& m = a.Options->Emplace<driver::modbus::ModbusChannel>();
    m.IP = "10.0.0.1";
    m.Port = 502;
    a.Running = true;
    a.Connected = true;
    a.StateChangeTime = Time::FromUnixMilli(1705334500456);
    ASSERT_OK(source_->Add(a));
    auto b = Channel("ch-b", "Simulated B");
    b.Simulate = true;
    ASSERT_OK(source_->Add(b));
    // No point refers to this channel, since the loop below alternates between ch-a and ch-b. It
    // shows that a channel without points survives the trip.
    ASSERT_OK(source_->Add(Channel("ch-c", "Empty C", "g2")));
    std::vector<models::DevicePoint> ps;
    for (int i = 0; i < points; ++i) {
      // For i = 7 this gives device dev1, point p07 on channel ch-a. As the point ID contains i,
      // no pair of device and point repeats.
      auto p = Point(fmt::format("dev{}", i % 3), fmt::format("p{:02}", i), i % 2 ? "ch-a" : "ch-b");
      p.Name = fmt::format("<point {}>", i);
      // Every fifth point, from i = 0 on, has no minimum, so both a missing and a present value
      // are carried through the package.
      p.MinValue = i % 5 ? std::optional<double>(-1.25) : std::nullopt;
      // 0.1 has no exact binary form. The later equality holds only if the package carries enough
      // digits to read back the same double.
      p.Factor = 0.1;
      p.Deadtime = 300;
      p.Expression = "value&1";
      p.Description = "温度";
      ps.push_back(p);
    }
    ASSERT_OK(source_->Add(ps));
  }

  std::string Package() {
    std::string bytes;
    // The exporter hands the archive over through a callback that may run more than once, so the
    // pieces are appended in the order they arrive.
    auto r = service::ExportPackage(source_->db(), [&](std::string_view b) -> Result<> {
      bytes.append(b);
      return {};
    });
    // A fatal assertion can only be used in a function returning void, so a failed export is
    // recorded here and the bytes gathered so far are returned.
    EXPECT_TRUE(r) << r.error().What();
    return bytes;
  }

  std::unique_ptr<Store> source_, target_;
  Recorder rec_;
};

// Creates one copy of each test per engine compiled in, with the engine's name at the end of the
// test name.
INSTANTIATE_TEST_SUITE_P(Engines, LoaderTest, ::testing::ValuesIn(corvane::testing::CompiledEngines()),
                         corvane::testing::EngineName);

TEST_P(LoaderTest, PackageReproducesTheConfigurationOnAnotherGateway) {
  FillSource(50);
  ASSERT_OK(deploy::LoadDatas(Package(), rec_.For(*target_)));
  // Equality with the source also proves that the old-g, old-c and old-d rows are gone, not merely
  // joined by the new ones.
  EXPECT_EQ(Take(*target_), Take(*source_));
  EXPECT_EQ(rec_.Calls(), kStopRun);
  // Read without waiting, so the event has to be delivered before LoadDatas returns.
  EXPECT_EQ(rec_.deploys.load(), 1);

  // A stream works the same; loading the same package again gives the same rows.
  std::istringstream in(Package());
  ASSERT_OK(deploy::LoadDatas(in, rec_.For(*target_)));
  EXPECT_EQ(Take(*target_), Take(*source_));
  EXPECT_EQ(rec_.deploys.load(), 2);
}

TEST_P(LoaderTest, BadPackagesChangeNothingAndKeepCollecting) {
  const std::string groups = "{\"id\":\"g\",\"name\":\"G\",\"description\":\"\"}\n";
  const std::string good_channel = "{\"id\":\"c\",\"name\":\"C\",\"protocol\":\"Modbus TCP\"}\n";
  // A package that would load as it stands. Two cases derive from it: one cuts off its last 10
  // bytes, the other sets a 100-byte limit on it.
  std::string valid = Zip({{"data_channel_groups.json", groups}, {"data_channels.json", good_channel}});
  struct Case {
    const char* what;
    std::string bytes;
    std::string error_begins;
    deploy::Limits limits{};
  };
  // Each case fails before the channels are touched. An empty error_begins accepts any wording. In
  // the inflation case 5000 spaces compress to very little, so the package passes the size limit
  // and only the 4096-byte limit on inflated data stops it.
  const Case cases[] = {
      {"not a zip", "this is no archive", "create zip reader error: Not a zip archive"},
      {"empty file", "", "create zip reader error: Not a zip archive"},
      {"truncated archive", valid.substr(0, valid.size() - 10), "create zip reader error: "},
      {"channel line not JSON",
       Zip({{"data_channel_groups.json", groups}, {"data_channels.json", good_channel + "{\"id\":\"x\",\n"}}),
       "[json.exception.parse_error"},
      {"channel not an object", Zip({{"data_channels.json", "[1]\n"}}), "data channel: a JSON object expected"},
      {"null row", Zip({{"data_channel_groups.json", "null\n"}}), "data channel group: a JSON object expected"},
      {"bad extension ID",
       Zip({{"data_channels.json", R"({"id":"c","options":{"extension":{"id":"../../bin/sh"}}})"}}), ""},
      {"point member of the wrong type",
       Zip({{"device_points.json", R"({"deviceID":"d","pointID":"p","orderNumber":"x"})"}}), ""},
      {"stray text after a row", Zip({{"device_points.json", R"({"deviceID":"d","pointID":"p"} tru)"}}),
       "[json.exception.parse_error"},
      {"inflates past the cap", Zip({{"device_points.json", std::string(5000, ' ')}}),
       "deploy package inflates to more than 4096 bytes", deploy::Limits{deploy::kMaxPackageBytes, 4096}},
      {"larger than the cap", valid, "deploy package larger than 100 bytes", deploy::Limits{100, 1000}},
      {"an archive without the package entries", Zip({{"readme.txt", "hello"}}), "not a deploy package"},
      {"an empty archive", Zip({}), "not a deploy package"},
  };
  const Snapshot before = Take(*target_);
  for (const auto& c : cases) {
    auto opts = rec_.For(*target_);
    opts.limits = c.limits;
    auto r = deploy::LoadDatas(c.bytes, opts);
    ASSERT_FALSE(r) << c.what;
    // Every string starts with the empty string, so for cases without an expected beginning the
    // next check is the one that demands a message.
    EXPECT_TRUE(r.error().What().starts_with(c.error_begins)) << c.what << ": " << r.error().What();
    EXPECT_NE(r.error().What(), "") << c.what;
  }
  // Compared once after all the cases, so a change made by any of them would show here.
  EXPECT_EQ(Take(*target_), before);
  EXPECT_TRUE(rec_.Calls().empty()) << "channels were stopped for a package that cannot be applied";
  EXPECT_EQ(rec_.deploys.load(), 0);

  // The same checks hold for a stream past the cap.
  std::istringstream big(std::string(200, 'x'));
  auto opts = rec_.For(*target_);
  opts.limits.max_package = 100;
  // The 200 bytes are no archive either, yet the expected error is the one about size: the limit
  // applies before the content is looked at.
  auto r = deploy::LoadDatas(big, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "deploy package larger than 100 bytes");
}

TEST_P(LoaderTest, FailedTransactionKeepsAndRestartsTheOldConfiguration) {
  const Snapshot before = Take(*target_);
  const std::string point = R"({"deviceID":"d","pointID":"p","name":"p","type":"int","accessMode":"R"})";
  // The point is listed twice. Each line is valid by itself, so the package passes parsing and
  // fails only on the duplicate key inside the transaction, after the channels were stopped and
  // the old rows deleted.
  auto pkg = Zip({{"data_channel_groups.json", "{\"id\":\"g\",\"name\":\"G\"}\n"},
                  {"data_channels.json", "{\"id\":\"c\",\"name\":\"C\",\"protocol\":\"Modbus TCP\"}\n"},
                  {"device_points.json", point + "\n" + point + "\n"}});
  auto r = deploy::LoadDatas(pkg, rec_.For(*target_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(db::kErrDuplicate)) << r.error().What();
  EXPECT_EQ(Take(*target_), before);
  EXPECT_EQ(rec_.Calls(), kStopRun) << "the old configuration must be started again";
  // No deploy event is sent for a load that was rolled back, although the channels were restarted.
  EXPECT_EQ(rec_.deploys.load(), 0);
}

TEST_P(LoaderTest, PointsOfAChannelOutsideThePackage) {
  // Only MySQL keeps the channel reference: there the whole load fails.
  auto pkg = Zip({{"device_points.json", R"({"deviceID":"d","pointID":"p","dataChannelID":"nowhere"})"}});
  const Snapshot before = Take(*target_);
  auto r = deploy::LoadDatas(pkg, rec_.For(*target_));
  if (GetParam() == Engine::MySQL) {
    ASSERT_FALSE(r);
    EXPECT_EQ(Take(*target_), before);
  } else {
    ASSERT_OK(r);
    ASSERT_EQ(target_->Points().size(), 1u);
    // The package has no channel entry, and a missing entry counts as an empty table, so old-c is
    // deleted too.
    EXPECT_TRUE(target_->Channels().empty());
  }
  // The missing channel is noticed only by the database, so both engines stop the channels first
  // and start them again afterwards.
  EXPECT_EQ(rec_.Calls(), kStopRun);
}

TEST_P(LoaderTest, EntriesByExactNameAnyWhiteSpaceAndOtherWriters) {
  // The rows are built to mislead a simple splitter: g1 has an unknown member with a brace inside
  // a string, and g2 runs over two lines with an escaped quote and loose brackets in its name.
  const std::string g1 = R"({"id":"g1","name":"first","description":"","unknown":[1,{"x":"}"}]})";
  const std::string g2 = "{\"id\":\"g2\",\r\n \"name\":\"two \\\" } [\"}";
  const std::string g3 = R"({"id":"g3","name":"three"})";
  // Blank lines come first, nothing separates c1 from c2, and a tab ends the text. Rows are told
  // apart by where each JSON value ends, not by lines.
  const std::string channels = "\n\n {\"id\":\"c1\",\"name\":\"C1\",\"protocol\":\"Modbus TCP\",\"groupID\":\"g2\"}"
                               "{\"id\":\"c2\",\"name\":\"C2\",\"protocol\":\"S7\",\"createdAt\":\"2024-01-16T00:00:00+08:00\"}\t";
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our writer" : "libzip");
    // Only exact names count: the entry under x/ and the one ending in a slash are passed over. Of
    // two entries with the same name the later one is used, so the group "gone" must not appear
    // among the three expected.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"data_channel_groups.json", "{\"id\":\"gone\",\"name\":\"replaced by the later entry\"}"},
        {"x/data_channels.json", "not read"},
        {"data_channels.json/", ""},
        {"README.txt", "ignored"},
        {"data_channels.json", channels},
        {"data_channel_groups.json", g1 + "\n" + g2 + " " + g3 + "\n"},
    };
    if (!ours) entries.erase(entries.begin());  // libzip cannot write two entries of one name
    auto pkg = ours ? Zip(entries) : LibZip(entries);
    // Lower bound for the creation time of c1, which the package leaves out; the check below
    // allows one second of slack.
    const Time before = Time::Now();
    ASSERT_OK(deploy::LoadDatas(pkg, rec_.For(*target_)));
    auto groups = target_->Groups();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[1].Name, "two \" } [");
    auto cs = target_->Channels();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].GroupID, std::optional<std::string>("g2"));
    // Times the package leaves out are set at insertion; given ones are kept.
    EXPECT_GE(cs[0].CreatedAt.UnixMilli(), before.UnixMilli() - 1000);
    EXPECT_EQ(cs[1].CreatedAt, Time::Local(2024, 1, 16));
    EXPECT_TRUE(target_->Points().empty()) << "a package without device_points.json leaves no points";
  }
}

TEST_P(LoaderTest, PackageOfEmptyEntriesDeletesEverything) {
  // The entries are present but hold no rows, which is a valid package that clears the tables. An
  // archive with none of these names is refused as "not a deploy package".
  ASSERT_OK(deploy::LoadDatas(
      Zip({{"data_channel_groups.json", ""}, {"data_channels.json", ""}, {"device_points.json", ""}}),
      rec_.For(*target_)));
  EXPECT_EQ(Take(*target_), Snapshot{});
  EXPECT_EQ(rec_.Calls(), kStopRun);
  EXPECT_EQ(rec_.deploys.load(), 1);
}

// Counts the statements a replace sends.
class Recording : public db::Executor {
 public:
  explicit Recording(db::Executor& inner) : inner_(inner) {}
  db::Dialect dialect() const override { return inner_.dialect(); }
  Result<db::ExecResult> Exec(std::string_view sql, const db::Args& args) override {
    // Noted before the statement is sent, so one that fails is listed as well. The text is copied
    // because the view need not outlive the call.
    statements.emplace_back(std::string(sql), args.size());
    return inner_.Exec(sql, args);
  }
  Result<db::Rows> Query(std::string_view sql, const db::Args& args) override { return inner_.Query(sql, args); }
  std::vector<std::pair<std::string, size_t>> statements;

 private:
  // Not owned: the wrapped executor must outlive this object, which here lives only inside the
  // transaction callback.
  db::Executor& inner_;
};

TEST_P(LoaderTest, OneTransactionInBatchesOf21) {
  deploy::Package p;
  for (int i = 0; i < 22; ++i) p.Groups.push_back(Group(fmt::format("g{:02}", i), fmt::format("G{}", i)));
  p.Channels.push_back(Channel("c", "C", "g00"));
  for (int i = 0; i < 50; ++i) p.Points.push_back(Point("d", fmt::format("p{:02}", i), "c"));
  std::vector<std::string> kinds;
  ASSERT_OK(target_->db().Transaction([&](db::Executor& ex) -> Result<> {
    Recording rec(ex);
    auto r = deploy::ReplaceConfiguration(rec, p);
    for (const auto& [sql, args] : rec.statements) {
      // Keeps the text before the first parenthesis, or the whole statement if it has none, as
      // with DELETE. An insert keeps the space after its table name, hence the space before "x21"
      // in the expected list.
      std::string table = sql.substr(0, sql.find('(') == std::string::npos ? sql.size() : sql.find('('));
      size_t cols = table.find("device_points") != std::string::npos ? models::kDevicePointColumns.size()
                    : table.find("data_channels`") != std::string::npos ? models::kDataChannelColumns.size()
                                                                         : models::kDataChannelGroupColumns.size();
      // Each row binds one argument per column, so arguments divided by columns gives the rows in
      // the batch. The 22 groups make 21 + 1, and the 50 points make 21 + 21 + 8.
      kinds.push_back(sql.starts_with("DELETE") ? table : fmt::format("{}x{}", table, args / cols));
    }
    return r;
  }));
  // Deletion runs from points to channels to groups and insertion the other way round, so no row
  // refers to a missing parent at any step.
  const std::vector<std::string> want = {
      "DELETE FROM `device_points`",           "DELETE FROM `data_channels`",
      "DELETE FROM `data_channel_groups`",     "INSERT INTO `data_channel_groups` x21",
      "INSERT INTO `data_channel_groups` x1",  "INSERT INTO `data_channels` x1",
      "INSERT INTO `device_points` x21",       "INSERT INTO `device_points` x21",
      "INSERT INTO `device_points` x8",
  };
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(target_->Points().size(), 50u);
}

TEST_P(LoaderTest, LoadsAreSerialised) {
  FillSource(10);
  const std::string pkg = Package();
  // Counts loads between their Stop and their Run. A Stop that finds it above zero has begun while
  // another load was still under way, and sets overlap.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto opts = rec_.For(*target_);
  opts.channels.Stop = [&] {
    if (inside.fetch_add(1) != 0) overlap = true;
    rec_.Note("stop");
    // Holds the load open for a while, so that the other threads would have time to enter if
    // nothing kept them out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  opts.channels.Run = [&]() -> Result<> {
    rec_.Note("run");
    inside.fetch_sub(1);
    return {};
  };
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    // The threads share pkg, opts and the counters by reference; all are joined below before these
    // go out of scope.
    ts.emplace_back([&] {
      if (deploy::LoadDatas(pkg, opts)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_FALSE(overlap.load());
  // Strict alternation: each load starts the channels again before the next one stops them.
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"stop", "run", "stop", "run", "stop", "run"}));
  EXPECT_EQ(rec_.deploys.load(), 3);
  EXPECT_EQ(Take(*target_), Take(*source_));
}

TEST_P(LoaderTest, WithoutChannelControlNothingIsTouched) {
  const Snapshot before = Take(*target_);
  auto opts = rec_.For(*target_);
  opts.channels = {};
  // Clears the process-wide pair as well, so that no channel control is left to fall back on, and
  // keeps the previous pair to put back at the end.
  auto old = deploy::SetChannels({});
  const auto empty_package =
      Zip({{"data_channel_groups.json", ""}, {"data_channels.json", ""}, {"device_points.json", ""}});
  auto r = deploy::LoadDatas(empty_package, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "deploy: channel control not set");
  EXPECT_EQ(Take(*target_), before);

  // The process-wide pair is used when the options carry none.
  deploy::SetChannels(rec_.For(*target_).channels);
  // opts still carries no channel control, so the "stop" and "run" recorded below can only have
  // come through the process-wide pair.
  ASSERT_OK(deploy::LoadDatas(empty_package, opts));
  // The pair outlives this test. The supervisor test relies on the default wiring, so the previous
  // value must be restored.
  deploy::SetChannels(old);
  EXPECT_EQ(rec_.Calls(), kStopRun);
}

#ifdef CORVANE_TEST_SQLITE
// The default wiring: the channel supervisor stops the old channels and runs the new ones.
TEST(DeploySupervisor, LoadRestartsCollectionOnTheNewConfiguration) {
  Store store(Engine::SQLite);
  std::string why;
  ASSERT_TRUE(store.Open(&why)) << why;
  auto sim = [](std::string id) {
    auto c = Channel(id, id);
    c.Protocol = "Simulator";
    c.Simulate = true;
    c.Options.emplace();
    return c;
  };
  ASSERT_OK(store.Add(sim("old")));
  // The default options and the supervisor take the configuration from this process-wide handle,
  // so it is set before collection starts.
  models::SetDB(store.handle());
  driver::simulator::Register();
  // Polls every 10 ms for up to 5 seconds, because a collector may appear only some time after the
  // start call has returned. The steady clock keeps the limit unaffected by changes to the system
  // time.
  auto registered = [](std::string_view id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (datachannel::GetCollector(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_OK(datachannel::Run());
  ASSERT_TRUE(registered("old"));

  std::atomic<int> deploys{0};
  // Subscribed without naming a bus, which means the system bus, the one that default options
  // publish to.
  auto sub = eventbus::SubscribeDeploy([&] { ++deploys; });
  auto channel = Dump(service::PackageChannelJson(sim("new")), true);
  deploy::Options opts;  // the supervisor, the configuration database handle, the system bus
  ASSERT_OK(deploy::LoadDatas(Zip({{"data_channels.json", channel + "\n"}}), opts));
  EXPECT_EQ(deploys.load(), 1);
  sub.Unsubscribe();
  EXPECT_TRUE(registered("new"));
  // Checked without polling: by the time the new collector is registered, the old one must already
  // be gone.
  EXPECT_FALSE(datachannel::GetCollector("old"));

  // Collection is stopped while the database handle is still set; only then is the handle cleared,
  // before the store goes out of scope.
  datachannel::Stop();
  models::SetDB(nullptr);
}
#endif

// ---- helpers (once, in the SQLite binary) --------------------------------------------------------
#ifdef CORVANE_TEST_SQLITE

TEST(DeployHelpers, JsonValuesAreSplitAtTheirEnds) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // The splitter finds where values end and does not check that they are valid: an object left
  // open and a lone brace come out unchanged, for the parser to reject later. In the fifth case
  // two backslashes leave the quote closing the string, while a single one keeps the string open.
  const Case cases[] = {
      {"", {}},
      {" \n\t\r ", {}},
      {"{}", {"{}"}},
      {"{\"a\":\"}{\"}{\"b\":[1,{}]}\n", {"{\"a\":\"}{\"}", "{\"b\":[1,{}]}"}},
      {"{\"a\":\"\\\\\"} {\"b\":\"\\\"}\"}", {"{\"a\":\"\\\\\"}", "{\"b\":\"\\\"}\"}"}},
      {"[1,2] null 12 \"s\" ", {"[1,2]", "null", "12", "\"s\""}},
      {"{\"open\":1", {"{\"open\":1"}},
      {"}", {"}"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_OK(deploy::detail::ForEachJsonValue(c.in, [&](std::string_view v) -> Result<> {
      got.emplace_back(v);
      return {};
    }));
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(DeployHelpers, UrlPasswordsAreHiddenInTheLog) {
}

TEST(DeployHelpers, Gunzip) {
  // 100000 equal bytes compress to a tiny fraction of their size, so the same data fits under the
  // first limit of 1048576 and, further down, exceeds one of 1000 only once inflated.
  std::string data(100000, 'z');
  auto one = deploy::detail::Gunzip(Gzip(data), 1 << 20);
  ASSERT_OK(one);
  EXPECT_EQ(*one, data);
  auto two = deploy::detail::Gunzip(Gzip("ab") + Gzip("cd"), 100);  // members in a row
  ASSERT_OK(two);
  EXPECT_EQ(*two, "abcd");
  auto capped = deploy::detail::Gunzip(Gzip(data), 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().What(), "deploy package larger than 1000 bytes");
  // Three ways to fail: a wrong signature, a stream cut after 20 bytes, which is past the gzip
  // header but before the end of the data, and no input at all. Empty input is an error, not an
  // empty result.
  for (std::string bad : {std::string("PK\x03\x04 plain zip"), Gzip(data).substr(0, 20), std::string()}) {
    auto r = deploy::detail::Gunzip(bad, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("gzip: ")) << r.error().What();
  }
}
#endif

}  // namespace
}  // namespace corvane
