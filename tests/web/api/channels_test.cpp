// The data channel and channel group APIs: rows, collectors, passwords, groups, browsing, the
// connect test, workbooks and hostile query text.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api_fixture.h"
#include "driver/database/options.h"
#include "driver/hj212/options.h"
#include "driver/mqtt/options.h"
#include "driver/opcua/options.h"
#include "errcodes/errcodes.h"
#include "service/data_channels_store.h"
#include "util/url.h"

namespace corvane::web::apitest {
namespace {

namespace fs = std::filesystem;
using driver::database::DatabaseChannel;
using driver::hj212::HJ212Channel;
using driver::mqtt::MQTTChannel;
using driver::opcua::OpcUaChannel;

// Adds ways to look at stored rows behind the API's back, so a test can compare what an answer
// says with what the database holds.
class Channels : public ApiTest {
 protected:
  std::optional<models::DataChannel> Stored(const std::string& id) { return service::DatachannelService{}.FindByID(id); }
  // Reads the column directly so that NULL (nullopt) can be told from an empty string. A missing
  // row also returns nullopt, but it records a failure first, so a passing test can take nullopt
  // to mean NULL.
  std::optional<std::string> GroupOf(const std::string& id) {
    auto row = db_->QueryRow("SELECT `group_id` FROM `data_channels` WHERE `id` = ?", {id});
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return std::nullopt;
    return (**row).OptText("group_id");
  }
  void AddPoint(const std::string& channel, const std::string& device, const std::string& point) {
    CreatePoint({{"dataChannelID", channel}, {"deviceID", device}, {"pointID", point}, {"name", point},
                 {"type", "int"}, {"accessMode", "rw"}});
  }
};

// The request carries an ID of its own and an empty group to show that the first is replaced and
// the second becomes NULL and is left out of the answer. The later parts use the same rows for the
// name conflict, the listing and the paging.
TEST_P(Channels, CreateGivesANewIDStoresNoGroupAndStartsNothing) {
  auto r = JsonCall("POST", "/api/v1/datachannel", admin_,
                    {{"id", "client-id"}, {"name", "line 1"}, {"protocol", "Simulator"}, {"simulate", true},
                     {"groupID", ""}, {"options", Json::object()}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json data = r.json()["data"];
  std::string id = data["id"];
  // Generated IDs have 20 characters, while "client-id" has 9.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_NE(id, "client-id");
  EXPECT_FALSE(data.contains("groupID")) << r.body;
  EXPECT_EQ(data["name"], "line 1");
  auto row = Stored(id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->GroupID.has_value());
  EXPECT_EQ(GroupOf(id), std::nullopt);
  EXPECT_FALSE(sup_->GetCollector(id)) << "a created channel runs only after enable, restart or update";

  // The name is taken now, whoever asks.
  r = JsonCall("POST", "/api/v1/datachannel", admin_, {{"name", "line 1"}, {"protocol", "Simulator"}});
  EXPECT_EQ(r.json(), J(R"({"code":"datachannel_1","msg":"name conflict","success":false})"));
  // The count shows that the conflict was found without a second row being left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channels`"), 1);

  // Listing, paging and one row.
  CreateSimulatedChannel("line 2");
  CreateSimulatedChannel("belt");
  auto list = Call("GET", "/api/v1/datachannel", user_).json()["data"];
  ASSERT_EQ(list.size(), 3u);
  // The list is ordered by name and not by creation: "belt" was created last and comes first.
  EXPECT_EQ(list[0]["name"], "belt");
  auto page = Call("GET", "/api/v1/datachannel/query?search=line&limit=1&offset=1", user_).json()["data"];
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["name"], "line 2");
  // The search text is also matched against the ID, so a full ID finds its one channel.
  EXPECT_EQ(Call("GET", "/api/v1/datachannel/query?search=" + id, user_).json()["data"].size(), 1u);
  EXPECT_EQ(Call("GET", "/api/v1/datachannel/one?id=" + id, user_).json()["data"]["name"], "line 1");
  // A limit that is no number is answered with 500, and the text has the form of Go's strconv
  // errors. Clients may compare it, so it is checked word for word.
  auto bad = Call("GET", "/api/v1/datachannel/query?limit=x", user_);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json(), J(R"({"msg":"strconv.ParseInt: parsing \"x\": invalid syntax","success":false})"));
}

TEST_P(Channels, PasswordsAreSentEmptyAndKeptWhenSentEmpty) {
  // One channel carries the options of four drivers at once, though its protocol is MQTT. That way
  // a single row shows for each kind of secret whether it is hidden in answers and kept in the
  // store.
  Json options = {{"mqtt", {{"address", "tcp://127.0.0.1:1"}, {"username", "u"}, {"password", "mq-secret"}}},
                  {"opcUa", {{"endpoint", "opc.tcp://127.0.0.1:1"}, {"password", "ua-secret"}}},
                  {"databaseChannel", {{"type", "mysql"}, {"password", "db-secret"}}},
                  {"hj212", {{"ip", "127.0.0.1"}, {"port", 1}, {"accessPassword", "hj-secret"}}}};
  auto r = JsonCall("POST", "/api/v1/datachannel", admin_,
                    {{"name", "secrets"}, {"protocol", "MQTT"}, {"disabled", true}, {"options", options}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw body is searched, not just the known fields, so a secret that turned up under another
  // key would be found too.
  for (std::string_view secret : {"mq-secret", "ua-secret", "db-secret", "hj-secret"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  }
  Json o = r.json()["data"]["options"];
  EXPECT_EQ(o["mqtt"]["password"], "");
  EXPECT_EQ(o["opcUa"]["password"], "");
  EXPECT_EQ(o["databaseChannel"]["password"], "");
  std::string id = r.json()["data"]["id"];
  // The list, the single row and the query are checked separately, since a secret blanked in one
  // answer could still show in another.
  for (const auto& target : {std::string("/api/v1/datachannel"), "/api/v1/datachannel/one?id=" + id,
                             std::string("/api/v1/datachannel/query")}) {
    auto g = Call("GET", target, user_);
    for (std::string_view secret : {"mq-secret", "ua-secret", "db-secret", "hj-secret"}) {
      EXPECT_EQ(g.body.find(secret), std::string::npos) << target << ": " << g.body;
    }
  }
  // The blanks exist in the answers alone. The stored row must still hold the real passwords, or
  // the driver could not log in.
  auto stored = Stored(id);
  ASSERT_TRUE(stored && stored->Options && stored->Options->Has<MQTTChannel>() && stored->Options->Has<HJ212Channel>());
  EXPECT_EQ(stored->Options->Get<MQTTChannel>()->Password, "mq-secret");
  EXPECT_EQ(stored->Options->Get<HJ212Channel>()->AccessPassword, "hj-secret");

  // An update that sends them empty keeps them; one that sends a new one replaces it.
  Json upd = Call("GET", "/api/v1/datachannel/one?id=" + id, admin_).json()["data"];
  upd["options"]["mqtt"]["password"] = "mq-new";
  // With "disabled" set, the update stops the channel instead of restarting it, so no driver tries
  // to connect to the made-up addresses.
  upd["disabled"] = true;
  r = JsonCall("PUT", "/api/v1/datachannel", admin_, upd);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("mq-new"), std::string::npos) << r.body;
  // The update leaves work running after its answer, so that work is waited for before the row is
  // read again.
  ctl::apicommon::WaitBackground();
  stored = Stored(id);
  ASSERT_TRUE(stored && stored->Options);
  ASSERT_TRUE(stored->Options->Has<OpcUaChannel>() && stored->Options->Has<DatabaseChannel>());
  EXPECT_EQ(stored->Options->Get<MQTTChannel>()->Password, "mq-new");
  EXPECT_EQ(stored->Options->Get<OpcUaChannel>()->Password, "ua-secret");
  EXPECT_EQ(stored->Options->Get<DatabaseChannel>()->Password, "db-secret");
  EXPECT_EQ(stored->Options->Get<HJ212Channel>()->AccessPassword, "hj-secret");
}

// An update changes the row at once and leaves the stop or restart to a background task. For that
// reason WaitBackground comes before each look at the collector.
TEST_P(Channels, UpdateWritesItsColumnsAndStopsOrRestartsInTheBackground) {
  std::string a = CreateSimulatedChannel("a");
  std::string b = CreateSimulatedChannel("b");
  Json row = Call("GET", "/api/v1/datachannel/one?id=" + a, admin_).json()["data"];

  // Keeping its own name is no conflict; taking another's is.
  row["name"] = "b";
  EXPECT_EQ(JsonCall("PUT", "/api/v1/datachannel", admin_, row).json(),
            J(R"({"code":"datachannel_1","msg":"name conflict","success":false})"));
  row["name"] = "a2";
  // This value would show up in the stored row if the update wrote the group. Moving a channel has
  // a route of its own, update_group.
  row["groupID"] = "not-written";
  row["running"] = true;
  auto r = JsonCall("PUT", "/api/v1/datachannel", admin_, row);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["name"], "a2");
  ctl::apicommon::WaitBackground();
  EXPECT_TRUE(sup_->GetCollector(a)) << "an update that does not disable restarts the channel";
  auto stored = Stored(a);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "a2");
  EXPECT_FALSE(stored->GroupID.has_value()) << "the group is not written by an update";

  // "disabled": true stops the collector but leaves the stored flag as it was.
  row["disabled"] = true;
  ASSERT_EQ(JsonCall("PUT", "/api/v1/datachannel", admin_, row).status, 200);
  ctl::apicommon::WaitBackground();
  EXPECT_FALSE(sup_->GetCollector(a));
  // This differs from POST /datachannel/disabled, which does set the stored flag. After this
  // update the channel is stopped, yet its row still says it is enabled.
  EXPECT_FALSE(Stored(a)->Disabled);

  // An ID that names no channel writes nothing and starts nothing.
  row["id"] = "no-such-channel";
  row["name"] = "ghost";
  row["disabled"] = false;
  r = JsonCall("PUT", "/api/v1/datachannel", admin_, row);
  // The answer repeats the row that was sent, even though no stored row matched. Success here does
  // not prove that the channel exists.
  EXPECT_EQ(r.json()["data"]["name"], "ghost");
  ctl::apicommon::WaitBackground();
  EXPECT_FALSE(sup_->GetCollector("no-such-channel"));
  // The two rows are "a2" and "b", so the update did not insert the ghost.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channels`"), 2);
  // An update without an ID is refused.
  row.erase("id");
  EXPECT_EQ(JsonCall("PUT", "/api/v1/datachannel", admin_, row).json(), J(R"({"msg":"id is required","success":false})"));
  (void)b;
}

// Restart answers before its work is done, so its checks come after WaitBackground. Enable and
// disable finish before they answer, and checking right after them is part of the test.
TEST_P(Channels, EnableDisableAndRestartDriveTheCollector) {
  std::string id = CreateSimulatedChannel("sim");
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/disabled", admin_, "id=" + id).status, 200);
  EXPECT_TRUE(Stored(id)->Disabled);
  // The channel had not been started yet, so disabling one without a collector has to succeed as
  // well.
  EXPECT_FALSE(sup_->GetCollector(id));
  // Restart of a disabled channel leaves it stopped.
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/restart", admin_, "id=" + id).status, 200);
  ctl::apicommon::WaitBackground();
  EXPECT_FALSE(sup_->GetCollector(id));
  // Enable waits for the start.
  auto r = FormCall("POST", "/api/v1/datachannel/enabled", admin_, "id=" + id);
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})"));
  EXPECT_FALSE(Stored(id)->Disabled);
  // The collector is kept for comparison, because after a restart the mere presence of one would
  // not show that anything was replaced.
  auto first = sup_->GetCollector(id);
  ASSERT_TRUE(first);
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/restart", admin_, "id=" + id).status, 200);
  ctl::apicommon::WaitBackground();
  auto second = sup_->GetCollector(id);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second) << "restart replaces the collector";
  // Disable waits for the stop.
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/disabled", admin_, "id=" + id).status, 200);
  EXPECT_FALSE(sup_->GetCollector(id));
  // IDs that name no channel are no error.
  EXPECT_EQ(FormCall("POST", "/api/v1/datachannel/enabled", admin_, "id=nope").json(),
            J(R"({"data":null,"success":true})"));
  // The ID is a form field of the body.
  EXPECT_EQ(Call("POST", "/api/v1/datachannel/enabled?id=" + id, admin_).status, 400);
}

// The second channel has a point with the same ID, "p1", to show that points are removed by their
// channel and not by their name.
TEST_P(Channels, DeleteStopsTheCollectorAndRemovesItsPoints) {
  std::string id = CreateSimulatedChannel("doomed");
  std::string other = CreateSimulatedChannel("other");
  AddPoint(id, "del-dev", "p1");
  AddPoint(id, "del-dev", "p2");
  AddPoint(other, "keep-dev", "p1");
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/enabled", admin_, "id=" + id).status, 200);
  ASSERT_TRUE(sup_->GetCollector(id));

  auto r = Call("DELETE", "/api/v1/datachannel/" + id, admin_);
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})"));
  // There is no WaitBackground here: the collector must be gone by the time the delete has
  // answered.
  EXPECT_FALSE(sup_->GetCollector(id));
  EXPECT_FALSE(Stored(id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `data_channel_id` = ?", {id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `data_channel_id` = ?", {other}), 1);
  // Deleting the same channel again gives the same success answer, so a client can repeat the
  // request without special handling.
  EXPECT_EQ(Call("DELETE", "/api/v1/datachannel/" + id, admin_).json(), J(R"({"data":null,"success":true})"));
}

TEST_P(Channels, GroupMoveSetsAndClearsTheGroup) {
  auto g = JsonCall("POST", "/api/v1/datachannel_group", admin_, {{"name", "hall"}});
  std::string gid = g.json()["data"]["id"];
  std::string id = CreateSimulatedChannel("mover");
  // The route takes its fields as JSON here and as a form below, and both have to work. The empty
  // groupID in the form is stored as NULL, not as an empty string.
  ASSERT_EQ(JsonCall("PUT", "/api/v1/datachannel/update_group", admin_, {{"id", id}, {"groupID", gid}}).status, 200);
  EXPECT_EQ(GroupOf(id), gid);
  EXPECT_EQ(Call("GET", "/api/v1/datachannel/one?id=" + id, admin_).json()["data"]["groupID"], gid);
  ASSERT_EQ(FormCall("PUT", "/api/v1/datachannel/update_group", admin_, "id=" + id + "&groupID=").status, 200);
  EXPECT_EQ(GroupOf(id), std::nullopt);
  // Without a channel ID the request is refused with 400, although the group it names is valid.
  EXPECT_EQ(FormCall("PUT", "/api/v1/datachannel/update_group", admin_, "groupID=" + gid).status, 400);
}

TEST_P(Channels, BadBodiesAnswer400WithTheDecoderText) {
  struct Case {
    std::string body;
    std::string msg_part;
  };
  // Each case pairs a body with a piece of the message it must produce: nothing at all, an array
  // in place of an object, a number where text belongs, and an extension ID shaped like a path.
  // The last one is well-formed JSON, so the refusal has to come from the check of the ID.
  for (const auto& c : std::vector<Case>{
           {"", "EOF"},
           {"[1,2]", "cannot unmarshal array"},
           {R"({"name":5})", "name"},
           {R"({"name":"x","options":{"extension":{"id":"../../bin/sh"}}})", "extension"},
       }) {
    SCOPED_TRACE(c.body);
    // Create and update must refuse these bodies in the same way. For PUT this also means that
    // decoding fails before the missing ID is noticed.
    for (const std::string method : {"POST", "PUT"}) {
      auto r = Call(method, "/api/v1/datachannel", admin_, c.body, "application/json");
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json()["success"], false);
      EXPECT_NE(r.json().value("msg", "").find(c.msg_part), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channels`"), 0);
  auto r = Call("DELETE", "/api/v1/datachannel/", admin_);
  // The ID is missing from the path. Which error comes back is left open, as long as it is not a
  // success.
  EXPECT_NE(r.status, 200);
}

// Sends texts with SQL meaning through the channel, group, point and data routes. The stored
// channel and point must come through unharmed, which the counts after the loop confirm.
TEST_P(Channels, SqlLookingParametersChangeNothing) {
  std::string id = CreateSimulatedChannel("safe");
  AddPoint(id, "sql-dev", "p1");
  const std::vector<std::string> hostile = {"' OR '1'='1", "x'; DROP TABLE `data_channels`; --", "%", "_",
                                            "\\", "1) OR (1=1"};
  for (const auto& h : hostile) {
    SCOPED_TRACE(h);
    // Encoding keeps characters such as "%", "'" and ";" from being read as part of the URL, so
    // the handler receives the text exactly as listed.
    std::string q = PercentEncode(h);
    // The channel search matches names beginning with the text, where the service lets "%" and
    // "_" act as LIKE wildcards; no text becomes SQL.
    auto found = Call("GET", "/api/v1/datachannel/query?search=" + q, admin_).json()["data"];
    // The single channel is named "safe". "%" matches any name and "_" matches its first letter,
    // so both find 1 row; no name begins with the other texts, so they find 0.
    EXPECT_EQ(found.size(), h == "%" || h == "_" ? 1u : 0u) << found;
    EXPECT_TRUE(Call("GET", "/api/v1/datachannel/one?id=" + q, admin_).json()["data"].is_null());
    auto page = Call("GET", "/api/v1/device_point/paged?dataChannelID=" + PercentEncode(id) + "&pointID=" + q, admin_);
    // Unlike the channel search, this filter finds nothing even for "%" and "_", so wildcards have
    // no effect on point IDs here.
    EXPECT_EQ(page.json()["data"]["total"], 0) << page.body;
    // A delete that matches nothing still answers 200, so the status says little. The proof is the
    // one point that is left after the loop.
    EXPECT_EQ(Call("DELETE", "/api/v1/device_point?dataChannelID=" + PercentEncode(id) + "&pointID=" + q, admin_).status,
              200);
    EXPECT_EQ(Call("DELETE", "/api/v1/datachannel/" + q, admin_).status, 200);
    EXPECT_EQ(Call("DELETE", "/api/v1/datachannel_group/" + q, admin_).status, 200);
    EXPECT_EQ(FormCall("POST", "/api/v1/datachannel/disabled", admin_, "id=" + q).status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/device_point/get/" + q + "/" + q, admin_).json()["data"], nullptr);
    auto last = Call("GET", "/api/v1/data/findLast?deviceID=" + q + "&pointID=" + q, admin_);
    // A lookup of the last value reports an unknown point as an error, whereas device_point/get
    // above answers with null data.
    EXPECT_EQ(last.json(), J(R"({"msg":"point not found","success":false})"));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channels`"), 1);
  EXPECT_FALSE(Stored(id)->Disabled);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points`"), 1);
}

// Walks through the states in order: channel not running, running without a browser installed,
// then a fake browser of the OPC DA kind and of the OPC UA kind. Each state has an error text of
// its own.
TEST_P(Channels, VariableBrowsingNeedsARunningBrowsableCollector) {
  std::string id = CreateSimulatedChannel("browse");
  auto r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id, user_);
  // The channel exists in the database, but nothing has started it. For browsing, "not found"
  // therefore means that there is no running collector.
  EXPECT_EQ(r.json(), J(R"({"msg":"data channel not found","success":false})"));
  ASSERT_EQ(FormCall("POST", "/api/v1/datachannel/enabled", admin_, "id=" + id).status, 200);
  r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id, user_);
  EXPECT_EQ(r.json(), J(R"({"msg":"not supported","success":false})"));
  // The browse of a collector that cannot browse is the supervisor's "not supported".
  r = Call("GET", "/api/v1/datachannel/browse?id=" + id, user_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"not supported","success":false})"));
  EXPECT_EQ(Call("GET", "/api/v1/datachannel/getOPCServers?id=" + id, user_).json(), J(R"({"data":null,"success":true})"));

  // With the OPC collectors' browser in place.
  ctl::datachannel::BrowseKind kind = ctl::datachannel::BrowseKind::OpcDa;
  std::vector<std::string> seen_tags;
  ctl::datachannel::VarBrowser b;
  b.Kind = [&](const driver::Collector&) { return kind; };
  b.OpcDa = [&](driver::Collector&, const std::vector<std::string>& tags) -> Result<OrderedJson> {
    // The tags are recorded for a later comparison. The answer is fixed and holds just "a.b",
    // whatever was asked for.
    seen_tags = tags;
    return OrderedJson{{"a.b", {{"Value", "1"}, {"Quality", 192}, {"Timestamp", 1700000000000}}}};
  };
  b.OpcUa = [&](driver::Collector&, std::string_view node) -> Result<OrderedJson> {
    if (node == "bad") return Fail("invalid node id: bad");
    return OrderedJson::array({{{"nodeID", std::string(node)}}});
  };
  ctl::datachannel::SetVarBrowser(b);
  r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id, user_);
  EXPECT_EQ(r.json(), J(R"({"msg":"tags is required","success":false})"));
  // Repeated tags parameters add up to a list, and their order is kept.
  r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id + "&tags=a.b&tags=c", user_);
  EXPECT_EQ(r.json()["data"]["a.b"]["Quality"], 192) << r.body;
  EXPECT_EQ(seen_tags, (std::vector<std::string>{"a.b", "c"}));
  r = JsonCall("POST", "/api/v1/datachannel/browseVars", admin_, {{"dataChannelID", id}, {"tags", {"x"}}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The plain user may browse with GET, as above, but the POST form of the same route needs a
  // higher role and answers 403.
  EXPECT_EQ(JsonCall("POST", "/api/v1/datachannel/browseVars", user_, {{"dataChannelID", id}}).status, 403);
  kind = ctl::datachannel::BrowseKind::OpcUa;
  r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id, user_);
  EXPECT_EQ(r.json(), J(R"({"msg":"node id is required","success":false})"));
  // The node ID is sent encoded because it contains "=" and ";": ns%3D2%3Bs%3Dx must reach the
  // browser as ns=2;s=x.
  r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id + "&nodeID=ns%3D2%3Bs%3Dx", user_);
  EXPECT_EQ(r.json()["data"][0]["nodeID"], "ns=2;s=x") << r.body;
  r = Call("GET", "/api/v1/datachannel/browseVars?dataChannelID=" + id + "&nodeID=bad", user_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"invalid node id: bad","success":false})"));
  // The browser's callbacks refer to locals of this test, and TearDown does not clear this hook,
  // so it has to be removed here.
  ctl::datachannel::SetVarBrowser({});
}

// Stands in for a database pool: Ping returns the result given at construction and notes the
// deadline it was called with, so the test can check both without a server.
class FakePool : public ctl::datachannel::DatabasePool {
 public:
  explicit FakePool(Result<> ping) : ping_(std::move(ping)) {}
  Result<> Ping(std::chrono::milliseconds deadline) override {
    deadline_ = deadline;
    return ping_;
  }
  Result<> ping_;
  std::chrono::milliseconds deadline_{0};
};

// Covers the three places where the connect test can fail: no connector for the type, a connector
// that refuses the options, and a ping that fails. The error code in the answer depends on the
// place and on the kind of ping error.
TEST_P(Channels, ConnectTestAnswers) {
  auto test = [&](const Json& body) { return JsonCall("POST", "/api/v1/datachannel/database/connect_test", admin_, body); };
  EXPECT_EQ(test({{"type", "mysql"}, {"host", "127.0.0.1"}}).json(),
            J(R"({"code":"err_database_connect","msg":"not supported","success":false})"));
  EXPECT_EQ(Call("POST", "/api/v1/datachannel/database/connect_test", admin_, "{", "application/json").status, 400);
  // A port given as text fails while the body is decoded, so the answer is 400 and no connector is
  // consulted.
  EXPECT_EQ(test({{"type", "mysql"}, {"port", "x"}}).status, 400);

  // The connector below captures pool and refuse by reference. The test sets them before each call
  // to choose the next outcome, without installing a new connector.
  std::shared_ptr<FakePool> pool;
  Result<> refuse;
  ctl::datachannel::SetDatabaseConnector("postgres", [&](const DatabaseChannel& o)
                                                         -> Result<std::shared_ptr<ctl::datachannel::DatabasePool>> {
    // A default Result<> counts as success, so this branch is taken only after refuse has been
    // given an error.
    if (!refuse) return Fail(refuse.error());
    EXPECT_EQ(o.Host, "db.local");
    return pool;
  });
  refuse = Fail("failed parsing postgresql config: bad");
  EXPECT_EQ(test({{"type", "postgres"}, {"host", "db.local"}}).json(),
            J(R"({"code":"err_database_connect","msg":"failed parsing postgresql config: bad","success":false})"));
  refuse = {};
  pool = std::make_shared<FakePool>(Result<>{});
  EXPECT_EQ(test({{"type", "postgres"}, {"host", "db.local"}}).json(), J(R"({"data":null,"success":true})"));
  // The handler has to pass its own limit of 5 seconds to the ping. FakePool starts with 0, so the
  // value also proves that Ping was called.
  EXPECT_EQ(pool->deadline_, std::chrono::seconds(5));
  Error late("context deadline exceeded");
  // The kPingTimeout code marks the error as a timeout, and the handler answers it with
  // err_database_connect. The next error has no such code and goes out as a plain 500 with its
  // message alone.
  late.WithCode(std::string(ctl::datachannel::kPingTimeout));
  pool = std::make_shared<FakePool>(Fail(late));
  EXPECT_EQ(test({{"type", "postgres"}, {"host", "db.local"}}).json(),
            J(R"({"code":"err_database_connect","msg":"context deadline exceeded","success":false})"));
  pool = std::make_shared<FakePool>(Fail("password authentication failed"));
  auto r = test({{"type", "postgres"}, {"host", "db.local"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"password authentication failed","success":false})"));
  // The connector refers to locals of this test and TearDown does not remove it, so it is taken
  // out before they go out of scope.
  ctl::datachannel::SetDatabaseConnector("postgres", nullptr);
}

TEST_P(Channels, PluginSchemasAndTheClientCertificate) {
  // The schemas are passed on as JSON strings inside the array, not as nested objects, which is
  // why the expected answer has escaped quotes.
  ctl::datachannel::SetPluginSchemas([] { return std::vector<std::string>{R"({"id":"demo"})", "{}"}; });
  EXPECT_EQ(Call("GET", "/api/v1/datachannel/plugins", user_).json(),
            J(R"({"data":["{\"id\":\"demo\"}","{}"],"success":true})"));
  ctl::datachannel::SetPluginSchemas({});

  // The certificate is read from the working folder.
  fs::path dir = fs::temp_directory_path() / ("corvane-api-cert-" + std::to_string(::getpid()));
  fs::create_directories(dir / "opcua" / "client");
  // The explicit length of 6 is needed because the data contains a zero byte; without it the
  // string would end after 4 bytes. It also shows that the route passes binary content through
  // unchanged.
  std::string der("\x30\x82\x01\x0a\x00\xff", 6);
  // The stream is a temporary, so it is closed and its data written at the end of this statement,
  // before the request reads the file.
  std::ofstream(dir / "opcua" / "client" / "cert.der", std::ios::binary) << der;
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  auto r = Call("GET", "/api/v1/datachannel/export_opc_ua_client_cert", user_);
  // The working folder belongs to the whole process. It is restored before the checks, so a failed
  // one cannot leave later tests in a folder that has been deleted.
  fs::current_path(cwd);
  fs::remove_all(dir);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, der);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  // The space after "filename=" is part of the header the route sends, so the comparison includes
  // it.
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename= client_cert.der");
}

// The workbook functions are replaced by fakes, so this test covers just the routes: the upload
// limit, the shape of the errors and the download headers.
TEST_P(Channels, WorkbookRoutesBoundTheUploadAndPassTheStoreErrors) {
  std::vector<size_t> imported;
  ctl::datachannel::ChannelWorkbooks w;
  // Records the size of each book it is given, which shows both that the whole file arrived and
  // how many times the import was reached.
  w.Import = [&](std::string_view book) -> Result<> {
    imported.push_back(book.size());
    return {};
  };
  w.ImportPoints = [&](std::string_view) -> Result<> {
    return errcodes::ErrorResponse{200, "import-file-broken", "", nullptr}.Fail();
  };
  std::pair<std::string, std::string> asked;
  w.Export = [&](std::string_view protocol, std::string_view search) -> Result<std::string> {
    asked = {std::string(protocol), std::string(search)};
    return std::string("PK-book");
  };
  ctl::datachannel::SetChannelWorkbooks(w);

  // Tests both sides of the limit: a file of exactly kMaxImportFileSize bytes goes through, and
  // one byte more is refused.
  std::string limit(ctl::apicommon::kMaxImportFileSize, 'x');
  auto r = Upload("/api/v1/datachannel/import", admin_, {}, limit);
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})"));
  EXPECT_EQ(imported, std::vector<size_t>{limit.size()});
  r = Upload("/api/v1/datachannel/import", admin_, {}, limit + "x");
  EXPECT_EQ(r.status, 200);
  // The raw text is compared so that the key order and the "errArgs":null are checked too. The
  // status stays 200, so a client has to look at "success".
  EXPECT_EQ(r.body, R"({"success":false,"code":"import-file-too-large","errArgs":null})");
  // The count is still 1, so the oversized file was turned away before Import saw it.
  EXPECT_EQ(imported.size(), 1u);
  r = Upload("/api/v1/datachannel/import_points", admin_, {}, limit + "x");
  EXPECT_EQ(r.body, R"({"success":false,"code":"import-file-too-large","errArgs":null})");
  r = Upload("/api/v1/datachannel/import_points", admin_, {}, "not a workbook");
  EXPECT_EQ(r.status, 200);
  // This error comes from the store function and goes out without "errArgs", unlike the size error
  // above.
  EXPECT_EQ(r.body, R"({"success":false,"code":"import-file-broken"})");

  r = Call("GET", "/api/v1/datachannel/export?protocol=Modbus%20TCP&search=line", admin_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PK-book");
  // Protocol and search arrive decoded, with "%20" turned back into a space.
  EXPECT_EQ(asked, (std::pair<std::string, std::string>{"Modbus TCP", "line"}));
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=数据通道表.xlsx");
  w.Export = [](std::string_view, std::string_view) -> Result<std::string> { return Fail("disk full"); };
  ctl::datachannel::SetChannelWorkbooks(w);
  r = Call("GET", "/api/v1/datachannel/export", admin_);
  // An ordinary error from Export becomes a 500 with its message, while the import errors above
  // are coded answers with status 200.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), J(R"({"msg":"disk full","success":false})"));
}

// A separate suite for the group routes that reuses the helpers of Channels. GoogleTest ties tests
// to the suite they are declared in, so the Channels tests are not run a second time here.
class Groups : public Channels {};

TEST_P(Groups, ListCreateUpdateAndDelete) {
  // With no groups the data is an empty array and not null, so a client can loop over it without a
  // check.
  EXPECT_EQ(Call("GET", "/api/v1/datachannel_group", user_).json(), J(R"({"data":[],"success":true})"));
  auto r = JsonCall("POST", "/api/v1/datachannel_group", admin_, {{"id", "mine"}, {"name", "north"}, {"description", "d"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string north = r.json()["data"]["id"];
  // As with channels, the ID sent by the client ("mine") is replaced by a generated one of 20
  // characters.
  EXPECT_EQ(north.size(), 20u);
  EXPECT_EQ(r.json()["data"], (Json{{"id", north}, {"name", "north"}, {"description", "d"}}));
  JsonCall("POST", "/api/v1/datachannel_group", admin_, {{"name", "east"}});

  // A name another group bears is the database's error, and nothing changes.
  r = JsonCall("POST", "/api/v1/datachannel_group", admin_, {{"name", "north"}});
  EXPECT_EQ(r.status, 500) << r.body;
  // The text comes from the database and differs between engines, so the test asks only that there
  // is one.
  EXPECT_FALSE(r.json().value("msg", "").empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channel_groups`"), 2);
  r = JsonCall("PUT", "/api/v1/datachannel_group", admin_, {{"id", north}, {"name", "east"}});
  EXPECT_EQ(r.status, 500) << r.body;
  auto list = Call("GET", "/api/v1/datachannel_group", user_).json()["data"];
  ASSERT_EQ(list.size(), 2u);
  // Groups are listed by name: "east" was created after "north" but comes first.
  EXPECT_EQ(list[0]["name"], "east");
  EXPECT_EQ(list[1]["name"], "north");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channel_groups` WHERE `name` = 'east'"), 1);

  // Update saves the record whole; an unknown ID inserts it.
  r = JsonCall("PUT", "/api/v1/datachannel_group", admin_, {{"id", north}, {"name", "north 2"}});
  // The description was left out of the request, so the stored "d" is replaced by an empty text. A
  // client has to send the fields it wants to keep.
  EXPECT_EQ(r.json(), (Json{{"data", {{"id", north}, {"name", "north 2"}, {"description", ""}}}, {"success", true}}));
  r = JsonCall("PUT", "/api/v1/datachannel_group", admin_, {{"id", "fresh-id"}, {"name", "south"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // Here the client's ID is kept, in contrast to a create, which replaces it. An update with an ID
  // that was mistyped therefore adds a group.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channel_groups` WHERE `id` = 'fresh-id'"), 1);
  EXPECT_EQ(JsonCall("PUT", "/api/v1/datachannel_group", admin_, {{"name", "x"}}).status, 400);
}

TEST_P(Groups, DeleteDetachesItsChannelsAndKeepsThemAndTheirPoints) {
  std::string gid = JsonCall("POST", "/api/v1/datachannel_group", admin_, {{"name", "g"}}).json()["data"]["id"];
  // This also covers a group given at creation: a non-empty groupID is stored right away, without
  // a call to update_group.
  std::string id = CreateChannel({{"name", "grouped"}, {"protocol", "Simulator"}, {"simulate", true},
                                  {"groupID", gid}, {"options", Json::object()}});
  AddPoint(id, "grp-dev", "p1");
  ASSERT_EQ(GroupOf(id), gid);
  auto r = Call("DELETE", "/api/v1/datachannel_group/" + gid, admin_);
  EXPECT_EQ(r.json(), J(R"({"data":null,"success":true})"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `data_channel_groups`"), 0);
  ASSERT_TRUE(Stored(id));
  // The channel's group has to become NULL, or the row would go on pointing to a group that no
  // longer exists.
  EXPECT_EQ(GroupOf(id), std::nullopt);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `device_points` WHERE `data_channel_id` = ?", {id}), 1);
  EXPECT_EQ(Call("DELETE", "/api/v1/datachannel_group/" + gid, admin_).json(), J(R"({"data":null,"success":true})"));
}

// Parameterised tests run only for suites that are instantiated, so Groups needs a line of its own
// although it derives from Channels.
CORVANE_API_ENGINES(Channels);
CORVANE_API_ENGINES(Groups);

}  // namespace
}  // namespace corvane::web::apitest
