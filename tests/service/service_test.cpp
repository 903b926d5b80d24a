// The channel and point services, the channel row mapping and the LIKE helpers, on SQLite and
// on MySQL from one parameterised table (the binary decides which engines it runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/drivers.h"
#include "db/db.h"
#include "driver/bacnet/options.h"
#include "driver/database/options.h"
#include "driver/hj212/options.h"
#include "driver/modbus/options.h"
#include "driver/mqtt/options.h"
#include "driver/opcua/options.h"
#include "driver/plugin/options.h"
#include "driver/s7/options.h"
#include "db/engines.h"
#include "errcodes/errcodes.h"
#include "log/log.h"
#include "models/data_channel.h"
#include "models/like.h"
#include "models/models.h"
#include "service/data_channels_store.h"
#include "service/device_points_store.h"
#include "util/time.h"

namespace corvane {
namespace {

using corvane::testing::Engine;
using corvane::testing::Scratch;
using models::DataChannel;
using models::DevicePoint;

// Expected values such as Time::Local(2024, 1, 16) are compared with text that ends in +08:00, so
// the zone must not depend on the host.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// Initialising the variable registers the environment before main runs; googletest then owns and
// deletes the object.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);
// The option records of every driver, as start-up registers them.
struct Drivers : ::testing::Environment {
  // Tests read options as typed records such as S7Channel, so this has to run before the first of
  // them.
  void SetUp() override { app::RegisterDrivers(); }
};
const auto* kDrivers = ::testing::AddGlobalTestEnvironment(new Drivers);

using driver::s7::S7Channel;

// ---- LIKE helpers and the point-ID pattern (no database) ---------------------------------------

TEST(LikeHelpers, Escaping) {
  // The escape character goes in front of %, _ and itself. In 50%_a\b that touches three
  // characters and gives 50\%\_a\\b.
  EXPECT_EQ(models::QuoteForLikeEscape(R"(50%_a\b)", '\\'), R"(50\%\_a\\b)");
  EXPECT_EQ(models::QuoteForLikeEscape("a_b%c!", '!'), "a!_b!%c!!");
  EXPECT_EQ(models::QuoteForLikeEscape("a_b%c", '_'), "a__b_%c");  // "_" is doubled, not escaped again
  EXPECT_EQ(models::QuoteForLikeEscape("a_b%c", '%'), "a%_b%%c");
  // The text is escaped with a backslash first and wrapped in % afterwards. The outer signs stay
  // wildcards, while the one inside is matched as a plain character.
  EXPECT_EQ(models::QuoteForContain(R"(a_b%\)"), R"(%a\_b\%\\%)");

  // SQLite has no escape character by default, so the clause names one and binds it as a second
  // argument. MySQL already takes the backslash, so its clause has one argument.
  auto sqlite = models::ClauseExprForContain(db::Dialect::SQLite, "t.point_id", "a_b");
  ASSERT_TRUE(sqlite);
  EXPECT_EQ(sqlite->Sql, "`t`.`point_id` LIKE ? ESCAPE ?");
  ASSERT_EQ(sqlite->Args.size(), 2u);
  EXPECT_EQ(sqlite->Args[0].value, Value(R"(%a\_b%)"));
  EXPECT_EQ(sqlite->Args[1].value, Value("\\"));
  auto mysql = models::ClauseExprForContain(db::Dialect::MySQL, "addr", "a_b");
  ASSERT_TRUE(mysql);
  EXPECT_EQ(mysql->Sql, "`addr` LIKE ?");
  ASSERT_EQ(mysql->Args.size(), 1u);

  auto neg = models::LikeEscape{"name", "x%", ""}.NegationBuild();
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Sql, "`name` NOT LIKE ?");
  // A column name is quoted into the SQL and not bound, so one with a backtick in it is refused
  // instead of ending the quotes early.
  EXPECT_FALSE((models::LikeEscape{"na`me", "x", ""}.Build()));
}

TEST(LikeHelpers, PointIDPattern) {
  struct Case {
    std::string id;
    bool ok;
  };
  // 49 characters is the longest ID that passes and 50 the first that fails. The trailing line
  // break and the non-ASCII name check that the whole text must match and that letters mean ASCII
  // letters.
  const Case cases[] = {{"p1", true},          {"a_b-C9", true},      {std::string(49, 'x'), true},
                        {std::string(50, 'x'), false}, {"", false},  {"a b", false},
                        {"a.b", false},        {"点位", false},        {"p1\n", false},
                        {"a/b", false},        {"-", true},           {"%", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(service::IsValidPointID(c.id), c.ok) << c.id;
    // The pattern is also offered on its own, so it has to agree with the function in each case.
    EXPECT_EQ(std::regex_match(c.id, service::PointIDPattern()), c.ok) << c.id;
  }
}

TEST(ChannelJson, EnteringChannelsAreChecked) {
  // REST and deploy packages: the channel's own members are strict, its options lenient, and the
  // extension ID (a program file name) is validated.
  auto ok = ParseJson(R"({"id":"c1","name":"n","protocol":"Extension","running":true,"groupID":"g1",
    "stateChangeTime":"2024-01-16T00:00:00+08:00","options":{"extension":{"id":"drv-1","options":{}},
    "s7":{"port":"x"},"future":{}}})");
  ASSERT_TRUE(ok);
  models::JsonIssues issues;
  // The record is accepted although s7.port has the wrong type: the problem goes into the issue
  // list with its path. The unknown member "future" is dropped without an issue.
  auto c = models::DataChannelFromJson(*ok, &issues);
  ASSERT_OK(c);
  EXPECT_EQ(c->GroupID, std::optional<std::string>("g1"));
  ASSERT_TRUE(c->StateChangeTime);
  EXPECT_EQ(*c->StateChangeTime, Time::Local(2024, 1, 16));
  ASSERT_TRUE(c->Options && c->Options->Has<S7Channel>() && c->Options->Has<driver::plugin::ExtensionOption>());
  // Comparing the whole list also proves that nothing else was reported.
  EXPECT_EQ(issues, models::JsonIssues{"options.s7.port: a signed integer in range expected, got string"});

  // Refused in turn: an extension ID that climbs out of its directory, an empty one, options that
  // are a list, a flag given as text, a numeric ID, and a document that is not an object.
  for (const char* bad : {R"({"id":"c1","options":{"extension":{"id":"../../tmp/x"}}})",
                          R"({"id":"c1","options":{"extension":{"id":""}}})", R"({"id":"c1","options":[1]})",
                          R"({"id":"c1","running":"yes"})", R"({"id":5})", R"([1])"}) {
    auto j = ParseJson(bad);
    // Each text is valid JSON, so the refusal that follows must come from the mapping and not from
    // the parser.
    ASSERT_TRUE(j) << bad;
    EXPECT_FALSE(models::DataChannelFromJson(*j)) << bad;
  }
  auto g = models::DataChannelGroupFromJson(*ParseJson(R"({"id":"g","name":"G","description":"d"})"));
  ASSERT_OK(g);
  EXPECT_EQ(Dump(models::ToJson(*g)), R"({"id":"g","name":"G","description":"d"})");
}

// ---- database fixture ---------------------------------------------------------------------------

struct Filter {
  // The tests fill this by position, so the order of the members matters. An empty member other
  // than channel leaves its column unfiltered.
  std::string channel, device, point, dev_addr, addr, type;
};
// The default page of 100 rows holds everything a filter test inserts, so such tests can compare
// Total with the number of items.
models::DevicePointQueryRequest Req(const Filter& f, int64_t page_num = 1, int64_t page_size = 100) {
  models::DevicePointQueryRequest r;
  r.DataChannelID = f.channel;
  r.DeviceID = f.device;
  r.PointID = f.point;
  r.DevAddr = f.dev_addr;
  r.Addr = f.addr;
  r.Type = f.type;
  r.PageNum = page_num;
  r.PageSize = page_size;
  return r;
}
models::DevicePointDeleteRequest Del(const Filter& f) {
  models::DevicePointDeleteRequest r;
  r.DataChannelID = f.channel;
  r.DeviceID = f.device;
  r.PointID = f.point;
  r.DevAddr = f.dev_addr;
  r.Addr = f.addr;
  r.Type = f.type;
  return r;
}

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The tables must exist before the database is published through models::SetDB. The two services
  // are built without a handle and reach the database through that shared setting.
  void SetUp() override {
    scratch_ = std::make_unique<Scratch>(GetParam());
    std::string why;
    if (!scratch_->Prepare(&why)) GTEST_SKIP() << why;
    auto opened = scratch_->Open();
    ASSERT_OK(opened);
    db_ = *opened;
    for (const auto& t : models::Tables()) ASSERT_OK(db::Migrate(*db_, t));
    models::SetDB(db_);
  }
  // This also runs when SetUp skipped the test, so db_ may still be null. The shared setting is
  // cleared first so that nothing finds a closed database, and the scratch storage goes last.
  void TearDown() override {
    models::SetDB(nullptr);
    if (db_) db_->Close();
    db_.reset();
    scratch_.reset();
  }

  // Writes the row without going through the service, so a test controls the ID and both times.
  // Columns and values both come from models and are paired by position. A failed assertion here
  // leaves this helper only; the calling test goes on.
  void Insert(const DataChannel& c) {
    db::InsertSpec spec;
    spec.table = "data_channels";
    for (auto col : models::kDataChannelColumns) spec.columns.emplace_back(col);
    auto values = models::DataChannelColumnValues(c);
    ASSERT_OK(values);
    ASSERT_OK(db::InsertRows(*db_, spec, {*values}));
  }
  DataChannel Channel(std::string id, std::string name) {
    DataChannel c;
    c.ID = std::move(id);
    c.Name = std::move(name);
    c.Protocol = "Modbus TCP";
    c.CreatedAt = created_;
    c.UpdatedAt = created_;
    return c;
  }
  static DevicePoint Point(std::string device, std::string point, std::optional<std::string> channel,
                           std::string type = "int") {
    DevicePoint p;
    p.DeviceID = std::move(device);
    p.PointID = std::move(point);
    // Copied from the member and not from the parameter, which has just been moved from.
    p.Name = p.PointID;
    p.Type = std::move(type);
    p.AccessMode = "RW";
    p.DataChannelID = std::move(channel);
    return p;
  }
  // Keeps the order of the rows, so comparing the result also checks the sorting.
  static std::vector<std::string> IDs(const std::vector<DevicePoint>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.PointID);
    return out;
  }
  static std::vector<std::string> Names(const std::vector<DataChannel>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Name);
    return out;
  }

  std::unique_ptr<Scratch> scratch_;
  std::shared_ptr<db::Database> db_;
  // The value is 2024-01-16 00:00:00.123 in the test zone.
  const Time created_ = Time::FromUnixMilli(1705334400123);  // whole milliseconds survive both engines
  service::DatachannelService channels_;
  service::DevicePointsService points_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(corvane::testing::CompiledEngines()),
                         corvane::testing::EngineName);

// ---- channels ----------------------------------------------------------------------------------

TEST_P(StoreTest, ChannelRowRoundTrip) {
  DataChannel c = Channel("ch1", "Line 1");
  c.GatewayID = "gw";
  c.Options.emplace();
  auto& m = c.Options->Emplace<driver::modbus::ModbusChannel>();
  m.IP = "10.0.0.1";
  m.Port = 502;
  c.Options->Set(driver::hj212::HJ212Channel{"", 10212, "pw"});
  // The extension's settings have no fixed shape. Nesting, an explicit null and markup characters
  // check that they come back unchanged.
  c.Options->Set(driver::plugin::ExtensionOption{"drv", Json::parse(R"({"b":[1,{"x":"<y>"}],"a":null})")});
  c.StateChangeTime = Time::FromUnixMilli(1705334500456);
  c.Running = true;
  c.Simulate = true;
  c.GroupID.reset();
  Insert(c);
  Insert(Channel("ch2", "Line 2"));  // no options: NULL column

  auto got = channels_.FindByID("ch1");
  ASSERT_TRUE(got);
  // Compares the whole record, so a column that is written but not read back would show here.
  EXPECT_EQ(*got, c);
  EXPECT_EQ(got->CreatedAt.UnixMilli(), created_.UnixMilli());
  const OrderedJson j = models::ToJson(*got);
  EXPECT_EQ(j["address"], "");
  // Absent values take two forms in the JSON: a missing group or gateway ID leaves its key out,
  // while missing options and a missing stateChangeTime are written as null.
  EXPECT_FALSE(j.contains("groupID"));
  EXPECT_EQ(j["gatewayID"], "gw");
  // Inside the options object, a kind that was not set is still listed, as null.
  EXPECT_EQ(j["options"]["mtConnect"], nullptr);

  auto plain = channels_.FindByID("ch2");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Options);
  EXPECT_FALSE(plain->StateChangeTime);
  EXPECT_EQ(models::ToJson(*plain)["options"], nullptr);
  EXPECT_EQ(models::ToJson(*plain)["stateChangeTime"], nullptr);
  EXPECT_FALSE(models::ToJson(*plain).contains("gatewayID"));

  // The JSON form reads back into the same record.
  auto back = models::DataChannelFromJson(j);
  ASSERT_OK(back);
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(channels_.FindByID("nope"));
}

// Rows whose options were stored by something other than this code: wrong member types, unknown
// members, cut-off JSON, and bytes instead of text.
TEST_P(StoreTest, ChannelOptionsFromOtherWriters) {
  Insert(Channel("a", "A"));
  Insert(Channel("b", "B"));
  Insert(Channel("c", "C"));
  // An older writer with other member types, and a damaged document.
  ASSERT_OK(db_->Exec("UPDATE `data_channels` SET `options` = ? WHERE `id` = ?",
                      {R"({"s7":{"ip":"10.0.0.9","port":"102","rack":0,"slot":1},"legacy":{"x":1},"mtConnect":null})",
                       "a"}));
  if (GetParam() == Engine::SQLite) {
    // The text ends in the middle of an object. SQLite stores it without complaint, so the reader
    // has to cope with it.
    ASSERT_OK(db_->Exec("UPDATE `data_channels` SET `options` = ? WHERE `id` = ?", {"{\"s7\":", "b"}));
    // Stored as a blob by a writer that binds bytes.
    ASSERT_OK(db_->Exec("UPDATE `data_channels` SET `options` = ? WHERE `id` = ?",
                        {Value::Bytes(R"({"bacnet":{"port":47808}})"), "c"}));
  } else {
    // MySQL refuses invalid JSON in a json column, so a damaged document cannot be stored there.
    EXPECT_FALSE(db_->Exec("UPDATE `data_channels` SET `options` = ? WHERE `id` = ?", {"{\"s7\":", "b"}));
    ASSERT_OK(db_->Exec("UPDATE `data_channels` SET `options` = ? WHERE `id` = ?",
                        {R"({"bacnet":{"port":47808}})", "c"}));
  }

  auto a = channels_.FindByID("a");
  ASSERT_TRUE(a && a->Options && a->Options->Has<S7Channel>());
  EXPECT_EQ(a->Options->Get<S7Channel>()->IP, "10.0.0.9");
  // The port was stored as the text "102", which does not convert and leaves 0. The members beside
  // it, ip and slot, are still read.
  EXPECT_EQ(a->Options->Get<S7Channel>()->Port, 0);
  EXPECT_EQ(a->Options->Get<S7Channel>()->Slot, 1);
  auto c = channels_.FindByID("c");
  ASSERT_TRUE(c && c->Options && c->Options->Has<driver::bacnet::BacnetChannel>());
  EXPECT_EQ(c->Options->Get<driver::bacnet::BacnetChannel>()->Port, 47808);

  if (GetParam() == Engine::SQLite) {
    // The damaged row is left out; the channels after it are still found.
    EXPECT_FALSE(channels_.FindByID("b"));
    EXPECT_EQ(Names(channels_.FindAll()), (std::vector<std::string>{"A", "C"}));
  } else {
    // The refused update left row b with no options at all, so here it is an ordinary channel and
    // stays in the list.
    EXPECT_EQ(Names(channels_.FindAll()), (std::vector<std::string>{"A", "B", "C"}));
  }
}

// Runs the three ways of writing a channel with SQL logging on, and searches the captured log for
// each password.
TEST_P(StoreTest, ShowSqlMasksOptionPasswords) {
  std::mutex mu;
  std::string logged;
  // The sink writes to locals of this test, so it is removed again below, before they go out of
  // scope. The mutex covers lines that arrive from another thread.
  log::Std().SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    logged += line;
  });
  db_->SetShowSQL(true);
  DataChannel c = Channel("", "Secrets");
  c.Options.emplace();
  // This reference is used again after more options have been added, so adding one must not move
  // those already there.
  auto& mqtt = c.Options->Emplace<driver::mqtt::MQTTChannel>();
  mqtt.Address = "tcp://10.0.0.7:1883";
  mqtt.Password = "mqtt-secret-pw";
  c.Options->Emplace<driver::opcua::OpcUaChannel>().Password = "opcua-secret-pw";
  c.Options->Emplace<driver::database::DatabaseChannel>().Password = "db-secret-pw";
  c.Options->Set(driver::hj212::HJ212Channel{"", 10212, "hj212-secret-pw"});
  ASSERT_OK(channels_.Create(c));
  // A new password gives the later statements a secret of their own to look for, separate from the
  // one in the insert.
  mqtt.Password = "mqtt-next-pw";
  ASSERT_OK(channels_.Update(c));
  ASSERT_OK(channels_.UpsertByName({c}));
  db_->SetShowSQL(false);
  log::Std().SetOutput(nullptr);

  // Shows that the statements were logged at all; in an empty log the search for passwords would
  // pass and prove nothing.
  EXPECT_NE(logged.find("INSERT INTO `data_channels`"), std::string::npos) << logged;
  EXPECT_NE(logged.find("UPDATE `data_channels`"), std::string::npos) << logged;
  EXPECT_NE(logged.find("tcp://10.0.0.7:1883"), std::string::npos) << logged;  // the rest stays readable
  for (const char* pw : {"mqtt-secret-pw", "opcua-secret-pw", "db-secret-pw", "hj212-secret-pw", "mqtt-next-pw"}) {
    EXPECT_EQ(logged.find(pw), std::string::npos) << pw;
  }
  // Stored as given: only the log is masked.
  auto stored = channels_.FindByID(c.ID);
  ASSERT_TRUE(stored && stored->Options && stored->Options->Has<driver::mqtt::MQTTChannel>() &&
              stored->Options->Has<driver::hj212::HJ212Channel>());
  EXPECT_EQ(stored->Options->Get<driver::mqtt::MQTTChannel>()->Password, "mqtt-next-pw");
  EXPECT_EQ(stored->Options->Get<driver::hj212::HJ212Channel>()->AccessPassword, "hj212-secret-pw");
}

TEST_P(StoreTest, ChannelStateAndDisabled) {
  Insert(Channel("ch1", "Line 1"));
  const Time at = Time::FromUnixMilli(1705334600789);
  ASSERT_OK(channels_.UpdateState("ch1", true, true, at));
  ASSERT_OK(channels_.SetDisabled("ch1", true));
  auto c = channels_.FindByID("ch1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Running);
  EXPECT_TRUE(c->Connected);
  EXPECT_TRUE(c->Disabled);
  ASSERT_TRUE(c->StateChangeTime);
  EXPECT_EQ(c->StateChangeTime->UnixMilli(), at.UnixMilli());
  // created_ lies in the past, so any update that stamps the current time makes this greater.
  // CreatedAt must stay as it was inserted.
  EXPECT_GT(c->UpdatedAt, created_);
  EXPECT_EQ(c->CreatedAt, created_);

  // Clears the flags again, since an update that left out false values would pass the first half
  // and fail here.
  ASSERT_OK(channels_.UpdateState("ch1", false, false, at));
  ASSERT_OK(channels_.SetDisabled("ch1", false));
  c = channels_.FindByID("ch1");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Running || c->Connected || c->Disabled);
  // No row with the ID: no error.
  EXPECT_OK(channels_.UpdateState("missing", true, true, at));
  EXPECT_OK(channels_.SetDisabled("missing", true));
}

TEST_P(StoreTest, ChannelListsAndNames) {
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "Main Line"}, {"c2", "Line-A"}, {"c3", "Line 1"}, {"c4", "Boiler"}, {"c5", "LineXB"}}) {
    Insert(Channel(id, name));
  }
  // Sorted by name: after "Line" comes a space, then a hyphen, then the letter X, whatever the
  // order of the IDs.
  EXPECT_EQ(Names(channels_.FindAll()), (std::vector<std::string>{"Boiler", "Line 1", "Line-A", "LineXB", "Main Line"}));

  struct Case {
    models::QueryRequest req;
    std::vector<std::string> want;
  };
  // The members are search text, limit and offset. A limit of -1 means no limit and 0 gives no
  // rows. The offset applies after sorting and filtering: {"", 2, 1} skips Boiler and takes the
  // next two, and {"Line", 10, 2} skips two of three matches. "Main Line" is not found by "Line"
  // because the search is by prefix.
  const Case cases[] = {
      {{"Line", -1, 0}, {"Line 1", "Line-A", "LineXB"}},
      {{"c4", -1, 0}, {"Boiler"}},  // a full channel ID
      {{"", 2, 1}, {"Line 1", "Line-A"}},
      {{"", 0, 0}, {}},
      {{"", -1, 3}, {"LineXB", "Main Line"}},
      {{"Line", 10, 2}, {"LineXB"}},
      {{"Line_", -1, 0}, {"Line 1", "Line-A", "LineXB"}},  // prefix search: "_" stays a wildcard
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(channels_.Query(c.req)), c.want) << c.req.Search << " " << c.req.Limit << " " << c.req.Offset;
  }

  // c3 itself holds the name, so keeping it is no clash. For another ID, or for an empty one, as
  // with a channel not yet stored, the same name counts as taken.
  EXPECT_FALSE(channels_.IsNameInUsed("c3", "Line 1"));
  EXPECT_TRUE(channels_.IsNameInUsed("c1", "Line 1"));
  EXPECT_TRUE(channels_.IsNameInUsed("", "Line 1"));
  EXPECT_FALSE(channels_.IsNameInUsed("", "Line 9"));
  // The name is compared for equality, so % is not a wildcard here, unlike in the search above.
  EXPECT_FALSE(channels_.IsNameInUsed("", "Line%"));
}

TEST_P(StoreTest, FailingDatabase) {
  Insert(Channel("ch1", "Line 1"));
  ASSERT_OK(points_.Create(Point("D1", "p1", "ch1")));
  // With no database set, lists come back empty, lookups find nothing and writes return an error.
  // IsNameInUsed answers false as well, so on a failure its false does not prove that a name is
  // free.
  models::SetDB(nullptr);
  EXPECT_TRUE(channels_.FindAll().empty());
  EXPECT_TRUE(channels_.Query({"", -1, 0}).empty());
  EXPECT_FALSE(channels_.FindByID("ch1"));
  EXPECT_FALSE(channels_.IsNameInUsed("", "Line 1"));
  EXPECT_FALSE(channels_.SetDisabled("ch1", true));
  EXPECT_FALSE(channels_.UpdateState("ch1", true, true, Time::Now()));
  EXPECT_FALSE(points_.GetOne("D1", "p1"));
  EXPECT_FALSE(points_.Create(Point("D1", "p2", "ch1")));
  EXPECT_FALSE(points_.Query(Req({"ch1", "", "", "", "", ""})));
  EXPECT_FALSE(points_.Delete(Del({"ch1", "", "", "", "", ""})));
  EXPECT_FALSE(points_.UpdateComm(Point("D1", "p1", "ch1")));

  // A failing statement: GetOne tells the failure from a missing point.
  models::SetDB(db_);
  ASSERT_OK(db_->Exec("DROP TABLE `device_points`"));
  auto one = points_.GetOne("D1", "p1");
  // The result itself is a failure here. For a point that merely does not exist, GetOne succeeds
  // and holds an empty value.
  EXPECT_FALSE(one);
  ASSERT_OK(db_->Exec("DROP TABLE `data_channels`"));
  // A failing statement looks like an empty table to callers of FindAll, which has no way to
  // return an error.
  EXPECT_TRUE(channels_.FindAll().empty());
  EXPECT_FALSE(channels_.FindByID("ch1"));
  EXPECT_FALSE(channels_.IsNameInUsed("", "Line 1"));
  EXPECT_FALSE(channels_.SetDisabled("ch1", true));
}

// ---- points ------------------------------------------------------------------------------------

TEST_P(StoreTest, CreateAndConflicts) {
  Insert(Channel("ch1", "Line 1"));
  Insert(Channel("ch2", "Line 2"));
  DevicePoint p = Point("D1", "p1", "ch1", "float");
  p.MinValue = -1.5;
  p.Factor = 0.1;
  p.Expression = "value*2";
  p.Unit = "℃";
  ASSERT_OK(points_.Create(p));
  // A point may have no channel; this one provides the cases below in which one side or both sides
  // lack it.
  ASSERT_OK(points_.Create(Point("D9", "free", std::nullopt)));

  auto got = points_.GetOne("D1", "p1");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, p);
  auto missing = points_.GetOne("D1", "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    DevicePoint p;
    std::string_view code;
  };
  // The key is device and point. If it is taken within the same channel, the point is a duplicate;
  // if the stored point belongs elsewhere, it is a conflict. A missing channel equals nothing, not
  // even another missing one, so the last case is a conflict too.
  const Case cases[] = {
      {Point("D1", "p1", "ch1", "bool"), service::kErrDuplicatedDevicePoint},
      {Point("D1", "p1", "ch2", "bool"), service::kErrConflictedDevicePoint},
      {Point("D1", "p1", std::nullopt, "bool"), service::kErrConflictedDevicePoint},
      {Point("D9", "free", "ch1", "bool"), service::kErrConflictedDevicePoint},
      {Point("D9", "free", std::nullopt, "bool"), service::kErrConflictedDevicePoint},
  };
  for (const auto& c : cases) {
    auto r = points_.Create(c.p);
    ASSERT_FALSE(r) << c.p.PointID;
    auto resp = errcodes::ErrorResponse::From(r.error());
    ASSERT_TRUE(resp);
    // The refusal is a business answer: the status stays 200, and a caller has to look at the
    // error code to notice it.
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->ErrorCode, c.code);
    EXPECT_EQ(resp->ErrorMsg, "");
    EXPECT_TRUE(resp->ErrorArgs.IsNull());
  }
  // The stored points are unchanged.
  EXPECT_EQ(**points_.GetOne("D1", "p1"), p);
  // The attempts all carried the type "bool", so finding "int" shows that a refused Create does
  // not overwrite the row.
  EXPECT_EQ((*points_.GetOne("D9", "free"))->Type, "int");
}

TEST_P(StoreTest, QueryFiltersAndPages) {
  Insert(Channel("ch1", "Line 1"));
  Insert(Channel("ch2", "Line 2"));
  // The IDs come in groups that differ only if the special characters are taken literally: an
  // unescaped a_b would also match axb, and 50% would also match 500.
  for (const char* id : {"a_b", "xa_by", "axb", "50%", "x50%y", "500", R"(a\b)", "ab"}) {
    DevicePoint p = Point("D1", id, "ch1");
    // Address and device address carry the same text, so the escaping can be checked on those
    // columns as well.
    p.Addr = std::string("40001/") + id;
    p.DevAddr = id;
    ASSERT_OK(points_.Create(p));
  }
  ASSERT_OK(points_.Create(Point("D2", "a_b", "ch1", "bool")));
  ASSERT_OK(points_.Create(Point("D3", "a_b", "ch2")));  // another channel

  // Fills in ch1 when a filter names no channel, and sorts the result so that these checks do not
  // depend on row order. All matches fit on one page, which is why Total must equal the number of
  // items.
  auto ids = [&](Filter f) {
    if (f.channel.empty()) f.channel = "ch1";
    auto r = points_.Query(Req(f));
    EXPECT_TRUE(r) << r.error().What();
    if (!r) return std::vector<std::string>{};
    EXPECT_EQ(r->Total, static_cast<int64_t>(r->Items.size()));
    std::vector<std::string> out;
    for (const auto& p : r->Items) out.push_back(p.DeviceID + "/" + p.PointID);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // The filter looks for the text anywhere, so xa_by matches as well. D2 has an a_b too, but the
  // device filter leaves it out.
  EXPECT_EQ(ids(Filter{"", "D1", "a_b", "", "", ""}), (V{"D1/a_b", "D1/xa_by"}));
  EXPECT_EQ(ids(Filter{"", "", "a_b", "", "", ""}), (V{"D1/a_b", "D1/xa_by", "D2/a_b"}));
  EXPECT_EQ(ids(Filter{"", "", "50%", "", "", ""}), (V{"D1/50%", "D1/x50%y"}));
  EXPECT_EQ(ids(Filter{"", "", R"(a\b)", "", "", ""}), (V{R"(D1/a\b)"}));
  EXPECT_EQ(ids(Filter{"", "", "", "a_b", "", ""}), (V{"D1/a_b", "D1/xa_by"}));
  // The slash has to stand right before the 5: 40001/50% matches and 40001/x50%y does not.
  // 40001/500 would match too if % were a wildcard.
  EXPECT_EQ(ids(Filter{"", "", "", "", "/50%", ""}), (V{"D1/50%"}));
  EXPECT_EQ(ids(Filter{"", "D2", "", "", "", "bool"}), (V{"D2/a_b"}));
  EXPECT_EQ(ids(Filter{"", "D1", "", "", "", "bool"}), V{});
  EXPECT_EQ(ids(Filter{"ch2", "", "", "", "", ""}), (V{"D3/a_b"}));
  // Filters are combined: D2/a_b matches the text, but its type is bool.
  EXPECT_EQ(ids(Filter{"", "", "a_b", "", "", "int"}), (V{"D1/a_b", "D1/xa_by"}));

  // Pages: 25 points in ch9, 10 per page, ordered by dev_addr, device_id, addr, point_id.
  Insert(Channel("ch9", "Line 9"));
  // The other sort columns are equal for all 25 points, so point_id decides. The padding to two
  // digits puts p02 before p10.
  for (int i = 1; i <= 25; ++i) ASSERT_OK(points_.Create(Point("D1", fmt::format("p{:02}", i), "ch9")));
  struct Page {
    int64_t num, size;
    std::vector<std::string> want;
  };
  // Page 3 of 10 skips 20 rows and has the last five. Page 0 of 2 works out as -2 rows to skip and
  // starts at the first row. A size of 0 returns no rows.
  const Page pages[] = {
      {3, 10, {"p21", "p22", "p23", "p24", "p25"}},
      {4, 10, {}},
      {1, 3, {"p01", "p02", "p03"}},
      {0, 2, {"p01", "p02"}},  // no rows skipped when (num - 1) * size is not positive
      {2, 0, {}},
  };
  for (const auto& pg : pages) {
    auto r = points_.Query(Req({"ch9", "", "", "", "", ""}, pg.num, pg.size));
    ASSERT_OK(r);
    // The total counts all matches, so it stays 25 even for a page past the end.
    EXPECT_EQ(r->Total, 25);
    EXPECT_EQ(IDs(r->Items), pg.want) << pg.num << "/" << pg.size;
  }
  auto empty = points_.Query(Req({"ch9", "", "", "", "", ""}, 4, 10));
  ASSERT_OK(empty);
  // An empty page is written as an empty list and not as null, so a client can loop over it
  // without a check.
  EXPECT_EQ(Dump(models::ToJson(*empty)), R"({"total":25,"items":[]})");
}

TEST_P(StoreTest, DeleteByChannelAndFilters) {
  Insert(Channel("ch1", "Line 1"));
  Insert(Channel("ch2", "Line 2"));
  for (const char* id : {"a_b", "axb", "xa_by", "k1"}) ASSERT_OK(points_.Create(Point("D1", id, "ch1")));
  ASSERT_OK(points_.Create(Point("D2", "a_b", "ch2")));
  ASSERT_OK(points_.Create(Point("D3", "a_b", std::nullopt)));

  // The point filter works as in the query: a_b and xa_by go, while axb stays because the
  // underscore is literal.
  ASSERT_OK(points_.Delete(Del({"ch1", "", "a_b", "", "", ""})));
  auto left = points_.Query(Req({"ch1", "", "", "", "", ""}));
  ASSERT_OK(left);
  EXPECT_EQ(IDs(left->Items), (std::vector<std::string>{"axb", "k1"}));

  // Nothing matches: no error. An empty channel ID matches only the empty text, not NULL.
  ASSERT_OK(points_.Delete(Del({"ch1", "D7", "", "", "", ""})));
  ASSERT_OK(points_.Delete(Del({"", "", "", "", "", ""})));
  EXPECT_TRUE(*points_.GetOne("D3", "a_b"));

  // A channel with no further filter removes all of its points. D2 in another channel and D3
  // without one must survive.
  ASSERT_OK(points_.Delete(Del({"ch1", "", "", "", "", ""})));
  left = points_.Query(Req({"ch1", "", "", "", "", ""}));
  ASSERT_OK(left);
  EXPECT_EQ(left->Total, 0);
  EXPECT_TRUE(*points_.GetOne("D2", "a_b"));
  EXPECT_TRUE(*points_.GetOne("D3", "a_b"));
}

TEST_P(StoreTest, UpdateCommUpserts) {
  Insert(Channel("ch1", "Line 1"));
  DevicePoint p = Point("D1", "p1", "ch1");
  ASSERT_OK(points_.UpdateComm(p));  // inserts
  EXPECT_EQ(**points_.GetOne("D1", "p1"), p);

  // Differs from the stored row in every member set below and has no channel, so a column left out
  // of the update would keep its old value and fail the comparison.
  DevicePoint changed = Point("D1", "p1", std::nullopt, "double");
  changed.Name = "温度";
  changed.Description = "d";
  changed.Group = "g";
  changed.IsArray = true;
  changed.Edge = true;
  changed.MaxValue = 100;
  changed.Virtual = true;
  changed.Addr = "D1.p0 * 2";
  changed.Deadband = 0.5;
  changed.Deadtime = 300;
  changed.SaveInterval = -1;
  changed.Not = true;
  changed.OrderNumber = 7;
  ASSERT_OK(points_.UpdateComm(changed));  // every non-key column replaced, the channel cleared
  EXPECT_EQ(**points_.GetOne("D1", "p1"), changed);
  auto n = db_->QueryInt("SELECT COUNT(*) FROM `device_points`");
  ASSERT_OK(n);
  // The second call replaced the row with the same device and point instead of adding another.
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace corvane
