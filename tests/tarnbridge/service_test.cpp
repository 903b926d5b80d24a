// The OpcProxy service over our RPC connection with the simulated OPC DA layer: the channel
// table's states and call errors, item reads (value text, time, quality) and writes, browsing
// and server lists, state that outlives the connection, replies that overtake slower calls, the
// shared key; and the parts of the program that need no process: value texts, flags, the
// component's installation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "tarnbridge/program.h"
#include "tarnbridge/server_fixture.h"

using namespace corvane;
using namespace corvane::tarnbridge;
using namespace std::chrono_literals;
namespace op = corvane::protocol::opcproxy;
using corvane::tarnbridge::testing::ProxyServer;

namespace {

// Exercises the service end to end: a Caller dials a ProxyServer, sends calls with JSON parameters
// and turns the outcome into a Reply, which keeps a failed call apart from an answer whose body
// may carry a failure in Err. The ServiceCalls tests build up channel state with Init, then
// Connect, then item calls, so their steps depend on order. ServiceLimits and ServiceKey start
// servers with other settings. The remaining tests call ValueText, ParseFlags, Usage and
// InstallComponent directly, without a server.
struct Reply {
  bool call_error = false;
  std::string error;  // call-error text
  Json body;
};

// One client connection. A failed dial leaves client_ null and keeps the error text; the call
// methods dereference client_ unchecked, so a test has to assert Ok() first.
class Caller {
 public:
  explicit Caller(const std::string& addr, const std::string& key = {}) {
    auto c = op::RpcClient::Dial(addr, key, 5s);
    if (c) {
      client_ = *c;
    } else {
      dial_error_ = c.error().What();
    }
  }
  bool Ok() const { return client_ != nullptr; }
  const std::string& DialError() const { return dial_error_; }
  // Prefixes the service name and waits up to 10 s. A refused or failed call fills error and
  // leaves body empty; an answer from the service leaves call_error false even when its Err member
  // reports a failure.
  Reply Call(const std::string& op, const Json& params) {
    auto r = client_->Call("OpcProxy." + op, params, 10s);
    if (!r) return {true, r.error().Message(), {}};
    return {false, {}, *r};
  }
  // Sends the method name as given, which lets a test address a service other than OpcProxy.
  Reply Raw(const std::string& method, const Json& params) {
    auto r = client_->Call(method, params, 10s);
    if (!r) return {true, r.error().Message(), {}};
    return {false, {}, *r};
  }
  void Close() { client_->Close(); }

 private:
  std::shared_ptr<op::RpcClient> client_;
  std::string dial_error_;
};

Json Ch(const std::string& id) { return {{"ChannelID", id}}; }

// The server is a member, so each test gets a fresh one with an empty channel table and console.
// The assertion in SetUp ends a test early when no port could be opened.
class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Listening()); }
  ProxyServer server_;
};

// Follows channel "a" through its states: absent, initialised, connected, refused, closed and
// connected again. Later steps rely on what earlier ones left in the table, so a step can't be
// moved or removed alone.
TEST_F(ServiceCalls, ChannelTableStatesAndCallErrors) {
  Caller c(server_.Address());
  ASSERT_TRUE(c.Ok()) << c.DialError();

  // Not in the table: every operation that needs the entry fails with the same call error.
  struct Case {
    const char* op;
    Json params;
  };
  // Used twice: first with no entry for "a", then after Init, when the same requests fail for a
  // different reason.
  const std::vector<Case> need_entry = {
      {"Connect", {{"ChannelID", "a"}, {"Tags", Json::array()}}},
      {"Browser", Ch("a")},
      {"AddTags", {{"ChannelID", "a"}, {"Tags", {"Line1.Speed"}}}},
      {"ReadItem", {{"ChannelID", "a"}, {"Tag", "Line1.Speed"}}},
      {"WriteItem", {{"ChannelID", "a"}, {"Tag", "Line1.Speed"}, {"Value", "1"}}},
  };
  for (const auto& k : need_entry) {
    auto r = c.Call(k.op, k.params);
    EXPECT_TRUE(r.call_error) << k.op;
    EXPECT_EQ(r.error, "channel not inited") << k.op;
  }
  auto closed = c.Call("Close", Ch("a"));
  // Closing an unknown channel counts as success for the caller; that it was already closed shows
  // only in the console.
  EXPECT_FALSE(closed.call_error);
  EXPECT_EQ(closed.body["Err"], "");
  EXPECT_NE(server_.Console().find("close channel: a\nchannel already closed\n"), std::string::npos) << server_.Console();
  EXPECT_FALSE(c.Call("Keepalive", Ch("a")).call_error);
  EXPECT_FALSE(server_.Service().Entry("a")) << "Close and Keepalive create no entry";

  // Init: an empty node list becomes ["localhost"]; one empty name is kept.
  EXPECT_EQ(c.Call("Init", {{"ChannelID", "a"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", Json::array()}}).body["Err"], "");
  EXPECT_EQ(server_.Service().Entry("a")->nodes, std::vector<std::string>{"localhost"});
  EXPECT_NE(server_.Console().find("init opc proxy:Corvane.Simulation.1\n"), std::string::npos);
  c.Call("Init", {{"ChannelID", "b"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", {""}}});
  EXPECT_EQ(server_.Service().Entry("b")->nodes, std::vector<std::string>{""});

  // Initialised, not connected.
  for (const auto& k : need_entry) {
    // Connect and Browser are left out because they need the entry but no existing connection:
    // Connect makes it, and Browser opens one of its own.
    if (std::string(k.op) == "Connect" || std::string(k.op) == "Browser") continue;
    auto r = c.Call(k.op, k.params);
    EXPECT_EQ(r.error, "opc server not connected") << k.op;
  }

  // Connected with two items; the others are not added yet.
  auto conn = c.Call("Connect", {{"ChannelID", "a"}, {"Tags", {"Line1.Speed", "Line1.Diag.Offline"}}});
  ASSERT_FALSE(conn.call_error) << conn.error;
  EXPECT_EQ(conn.body["Err"], "");
  EXPECT_TRUE(server_.Service().Entry("a")->connected);
  auto speed = c.Call("ReadItem", {{"ChannelID", "a"}, {"Tag", "Line1.Speed"}}).body;
  EXPECT_EQ(speed["Value"], "12.5");
  EXPECT_EQ(speed["Quality"], 192);
  // This text is the zero time, which the read of an item that was not added returns below. A real
  // read must therefore carry some other time.
  EXPECT_NE(speed["Time"], "0001-01-01T00:00:00Z");
  EXPECT_NE(server_.Console().find("read: Line1.Speed 12.5\n"), std::string::npos) << server_.Console();
  auto not_added = c.Call("ReadItem", {{"ChannelID", "a"}, {"Tag", "Line1.Count"}});
  // Reading an item that was not added is an ordinary answer with empty value, zero time and
  // quality 0, and Err stays empty. A client can't detect the case from Err; the write that
  // follows does report it.
  ASSERT_FALSE(not_added.call_error);
  EXPECT_EQ(not_added.body["Value"], "");
  EXPECT_EQ(not_added.body["Time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(not_added.body["Quality"], 0);
  EXPECT_EQ(not_added.body["Err"], "");
  EXPECT_EQ(c.Call("WriteItem", {{"ChannelID", "a"}, {"Tag", "Line1.Count"}, {"Value", "1"}}).body["Err"],
            "No Write performed");

  // AddTags: the failures joined, latest first, without separators.
  auto add = c.Call("AddTags", {{"ChannelID", "a"}, {"Tags", {"Nope.A", "Line1.Count", "Nope.B"}}});
  // Nope.A fails, Line1.Count is added, then Nope.B fails and its text is put in front. One bad
  // tag doesn't stop the rest, as the read of 42 shows.
  EXPECT_EQ(add.body["Err"], "Nope.B:OPC_E_UNKNOWNITEMIDNope.A:OPC_E_UNKNOWNITEMID");
  EXPECT_EQ(c.Call("ReadItem", {{"ChannelID", "a"}, {"Tag", "Line1.Count"}}).body["Value"], "42");

  // Empty ProgID: refused, and the old connection is gone too.
  c.Call("Init", {{"ChannelID", "a"}, {"Server", ""}, {"Nodes", Json::array()}});
  EXPECT_TRUE(server_.Service().Entry("a")->connected) << "Init keeps the connection";
  EXPECT_EQ(c.Call("Connect", {{"ChannelID", "a"}, {"Tags", Json::array()}}).body["Err"], "opc server progId is empty");
  EXPECT_FALSE(server_.Service().Entry("a")->connected);

  // A server no node reaches: each node's failure on a line of its own.
  c.Call("Init", {{"ChannelID", "a"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", {"far.away", "also.far"}}});
  // Two nodes are tried and both fail, so "Connection failed" and its newline appear twice after
  // the single prefix.
  EXPECT_EQ(c.Call("Connect", {{"ChannelID", "a"}, {"Tags", Json::array()}}).body["Err"],
            "TryConnect was not successful: Connection failed\nConnection failed\n");
  EXPECT_NE(server_.Console().find("connect failure: TryConnect"), std::string::npos);

  // Close, then Connect again without a new Init.
  c.Call("Init", {{"ChannelID", "a"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", {"localhost"}}});
  EXPECT_EQ(c.Call("Connect", {{"ChannelID", "a"}, {"Tags", {"Line1.Count"}}}).body["Err"], "");
  EXPECT_EQ(c.Call("Close", Ch("a")).body["Err"], "");
  EXPECT_FALSE(server_.Service().Entry("a")->connected);
  // The error is "not connected" and not "not inited": Close drops the connection but keeps the
  // entry with its server and nodes, which is what allows the Connect below to succeed without
  // Init.
  EXPECT_EQ(c.Call("ReadItem", {{"ChannelID", "a"}, {"Tag", "Line1.Count"}}).error, "opc server not connected");
  EXPECT_EQ(c.Call("Connect", {{"ChannelID", "a"}, {"Tags", {"Line1.Count"}}}).body["Err"], "");
  EXPECT_EQ(c.Call("ReadItem", {{"ChannelID", "a"}, {"Tag", "Line1.Count"}}).body["Value"], "42");

  // Methods the service does not offer and requests that do not decode: call errors.
  EXPECT_TRUE(c.Call("Shutdown", Ch("a")).call_error);
  EXPECT_TRUE(c.Raw("Other.Init", Ch("a")).call_error);
  // Tags is a string here where a list is required. The decoding error has to name the member, so
  // that a client can tell which one was wrong.
  auto bad = c.Call("Connect", {{"ChannelID", "a"}, {"Tags", "Line1.Count"}});
  EXPECT_TRUE(bad.call_error);
  EXPECT_NE(bad.error.find("Tags"), std::string::npos) << bad.error;
}

// Reads items of several types and qualities, then writes some of them and reads back the result.
// It uses the second simulated server.
TEST_F(ServiceCalls, ItemValuesQualitiesAndWrites) {
  Caller c(server_.Address());
  ASSERT_TRUE(c.Ok()) << c.DialError();
  // The first node can't be reached, so Connect succeeds only if it goes on to the next one.
  c.Call("Init", {{"ChannelID", "v"}, {"Server", "Corvane.Simulation.2"}, {"Nodes", {"unreachable", "127.0.0.1"}}});
  struct Item {
    const char* tag;
    const char* value;
    int quality;
  };
  // Value and quality are independent: Line1.Diag.Bad returns the text 3 together with quality 0.
  // The Tiny and Big rows show that numbers are sent in the same text form that the ValueText
  // cases below check.
  const std::vector<Item> items = {
      {"Line1.Count", "42", 192},          {"Line1.Running", "true", 192},      {"Line1.Name", "mixer", 192},
      {"Line1.Diag.Offline", "7", 8},      {"Line1.Diag.Bad", "3", 0},          {"Line1.Diag.Uncertain", "1.5", 84},
      {"Line1.Diag.Limited", "5", 64},     {"Line1.Diag.Tiny", "1e-05", 192},   {"Line1.Diag.Big", "1.234567e+06", 192},
  };
  Json tags = Json::array();
  for (const auto& i : items) tags.push_back(i.tag);
  ASSERT_EQ(c.Call("Connect", {{"ChannelID", "v"}, {"Tags", tags}}).body["Err"], "");  // the second node answers
  for (const auto& i : items) {
    auto r = c.Call("ReadItem", {{"ChannelID", "v"}, {"Tag", i.tag}}).body;
    EXPECT_EQ(r["Value"], i.value) << i.tag;
    EXPECT_EQ(r["Quality"], i.quality) << i.tag;
  }

  struct Write {
    const char* tag;
    const char* value;
    const char* err_prefix;  // "" when it succeeds
    const char* read_back;
  };
  c.Call("AddTags", {{"ChannelID", "v"}, {"Tags", {"Line1.Setpoint", "Line1.Status"}}});
  // Row order matters for Line1.Status. It is first set to 3, so the refused "three" must read
  // back 3, which proves that a failed conversion leaves the value alone. The refused write to
  // Line1.Diag.Bad likewise leaves its initial 3.
  const std::vector<Write> writes = {
      {"Line1.Setpoint", "61.25", "", "61.25"},
      {"Line1.Status", "3", "", "3"},
      {"Line1.Running", "false", "", "false"},
      {"Line1.Name", "kiln", "", "kiln"},
      {"Line1.Status", "three", "DISP_E_TYPEMISMATCH", "3"},
      {"Line1.Diag.Bad", "4", "OPC_E_BADRIGHTS", "3"},
  };
  for (const auto& w : writes) {
    auto r = c.Call("WriteItem", {{"ChannelID", "v"}, {"Tag", w.tag}, {"Value", w.value}});
    ASSERT_FALSE(r.call_error) << w.tag;
    EXPECT_TRUE(r.body["Err"].get<std::string>().starts_with(w.err_prefix)) << w.tag << ": " << r.body.dump();
    // Every string starts with the empty prefix, so the check above proves nothing for rows
    // expected to succeed. They need this exact comparison.
    if (!*w.err_prefix) {
      EXPECT_EQ(r.body["Err"], "") << w.tag;
    }
    EXPECT_EQ(c.Call("ReadItem", {{"ChannelID", "v"}, {"Tag", w.tag}}).body["Value"], w.read_back) << w.tag;
  }
  // The request is logged before its outcome, so the error text directly follows the tag and the
  // value that was attempted.
  EXPECT_NE(server_.Console().find("write: Line1.Diag.Bad 4\nOPC_E_BADRIGHTS"), std::string::npos) << server_.Console();

  // Values belong to the server, not to the connection: another channel sees the write.
  c.Call("Init", {{"ChannelID", "w"}, {"Server", "Corvane.Simulation.2"}, {"Nodes", {"localhost"}}});
  c.Call("Connect", {{"ChannelID", "w"}, {"Tags", {"Line1.Setpoint"}}});
  EXPECT_EQ(c.Call("ReadItem", {{"ChannelID", "w"}, {"Tag", "Line1.Setpoint"}}).body["Value"], "61.25");
}

// Checks the browse tree through the typed BrowseResponse, then the server lists of a known and an
// unknown node.
TEST_F(ServiceCalls, BrowseAndServerLists) {
  Caller c(server_.Address());
  ASSERT_TRUE(c.Ok()) << c.DialError();
  c.Call("Init", {{"ChannelID", "t"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", Json::array()}});
  // Never connected: the browse opens its own connection.
  auto b = c.Call("Browser", Ch("t"));
  ASSERT_FALSE(b.call_error) << b.error;
  auto tree = op::FromJson<op::BrowseResponse>(b.body);
  ASSERT_TRUE(tree) << tree.error().What();
  ASSERT_TRUE(tree->HasRoot);
  EXPECT_EQ(tree->Root.Name, "root");
  ASSERT_EQ(tree->Root.Branches.size(), 1u);
  const auto& line = tree->Root.Branches[0];
  EXPECT_EQ(line.Name, "Line1");
  ASSERT_FALSE(line.Leaves.empty());
  bool found = false;
  // A leaf carries both its short name and the full tag. ReadItem and AddTags take the full form,
  // Line1.Speed, and not the bare Speed.
  for (const auto& l : line.Leaves) found = found || (l.Name == "Speed" && l.Tag == "Line1.Speed");
  EXPECT_TRUE(found) << b.body.dump();
  ASSERT_EQ(line.Branches.size(), 1u);
  EXPECT_EQ(line.Branches[0].Name, "Diag");
  // The connection opened for browsing isn't kept for the channel: item calls would still need a
  // Connect.
  EXPECT_FALSE(server_.Service().Entry("t")->connected);

  // No node reaches the server: an empty tree, no error.
  c.Call("Init", {{"ChannelID", "t"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", {"far.away"}}});
  auto empty = op::FromJson<op::BrowseResponse>(c.Call("Browser", Ch("t")).body);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Err, "");
  // Equality with a default NodeTree means no name, no branches and no leaves, so the "root" seen
  // above is absent as well. Since Err is empty too, an unreachable server shows itself only by
  // the empty tree.
  EXPECT_EQ(empty->Root, op::NodeTree{});

  auto list = c.Call("GetOPCServers", {{"Node", "localhost"}}).body;
  EXPECT_EQ(list["Servers"], Json({"Corvane.Simulation.1", "Corvane.Simulation.2"}));
  auto none = c.Call("GetOPCServers", {{"Node", "far.away"}});
  ASSERT_FALSE(none.call_error);
  // An unknown node must give an empty JSON array, not null or a missing member; the comparison
  // with Json::array() tells these apart.
  EXPECT_EQ(none.body["Servers"], Json::array());
  EXPECT_EQ(none.body["Err"], "");
}

// The channel table belongs to the service and not to a connection. The first caller closes before
// the second dials, and the second reads without its own Init or Connect.
TEST_F(ServiceCalls, ChannelOutlivesItsConnection) {
  {
    Caller first(server_.Address());
    ASSERT_TRUE(first.Ok());
    first.Call("Init", {{"ChannelID", "keep"}, {"Server", "Corvane.Simulation.1"}, {"Nodes", Json::array()}});
    first.Call("Connect", {{"ChannelID", "keep"}, {"Tags", {"Line1.Count"}}});
    first.Close();
  }
  Caller second(server_.Address());
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second.Call("ReadItem", {{"ChannelID", "keep"}, {"Tag", "Line1.Count"}}).body["Value"], "42");
}

// Both calls share one connection but use different channels, so an answer to the fast read can
// come first only if the connection doesn't handle its calls strictly one after another.
TEST_F(ServiceCalls, RepliesOvertakeSlowerCallsOnOneConnection) {
  Caller c(server_.Address());
  ASSERT_TRUE(c.Ok());
  for (const char* id : {"slow", "fast"}) {
    c.Call("Init", {{"ChannelID", id}, {"Server", "Corvane.Simulation.1"}, {"Nodes", Json::array()}});
    c.Call("Connect", {{"ChannelID", id}, {"Tags", {"Line1.Diag.Slow", "Line1.Count"}}});
  }
  // Taken before the slow call starts, so the difference checked at the end covers the whole slow
  // read.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    auto r = c.Call("ReadItem", {{"ChannelID", "slow"}, {"Tag", "Line1.Diag.Slow"}});
    // The time is taken inside the task, as soon as the reply arrives. Taken after get() it would
    // be later than fast_done whatever the real order was, and the comparison would prove nothing.
    return std::pair{r, std::chrono::steady_clock::now()};
  });
  std::this_thread::sleep_for(50ms);  // the slow read is in the service
  auto fast = c.Call("ReadItem", {{"ChannelID", "fast"}, {"Tag", "Line1.Count"}});
  auto fast_done = std::chrono::steady_clock::now();
  auto [slow_reply, slow_done] = slow.get();
  EXPECT_EQ(fast.body["Value"], "42");
  EXPECT_EQ(slow_reply.body["Value"], "1");
  EXPECT_LT(fast_done, slow_done) << "the later call's reply came back first";
  EXPECT_GE(slow_done - t0, 300ms);
}

TEST(ServiceLimits, CallsInFlightPerConnectionAreBounded) {
  ProxyServer server("", 0, 2);  // two calls of a connection at once
  ASSERT_TRUE(server.Listening());
  Caller c(server.Address());
  ASSERT_TRUE(c.Ok());
  constexpr int kCalls = 4;
  // Setup calls run one by one and so stay within the limit of two. A separate channel for each
  // read leaves the connection limit as the thing that holds the reads back.
  for (int i = 0; i < kCalls; ++i) {
    std::string id = "many" + std::to_string(i);
    c.Call("Init", {{"ChannelID", id}, {"Server", "Corvane.Simulation.1"}, {"Nodes", Json::array()}});
    ASSERT_EQ(c.Call("Connect", {{"ChannelID", id}, {"Tags", {"Line1.Diag.Slow"}}}).body["Err"], "");
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // The counter is captured by value because the loop changes it while earlier tasks may still
    // be running; the caller is captured by reference because all tasks must share its one
    // connection.
    replies.push_back(std::async(std::launch::async, [&c, i] {
      return c.Call("ReadItem", {{"ChannelID", "many" + std::to_string(i)}, {"Tag", "Line1.Diag.Slow"}});
    }));
  }
  // Calls above the limit wait and are still answered: all four replies must carry the value.
  for (auto& r : replies) EXPECT_EQ(r.get().body["Value"], "1");
  // Each read takes 300 ms on a channel of its own: all four at once would end in one round;
  // two at a time take two.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
}

// Covers a matching key, a wrong key and no key. The last two fail at different moments: the wrong
// key while dialling, the missing one at the first call.
TEST(ServiceKey, OnlyClientsWithTheKeyAreServed) {
  ProxyServer server("s3cret-key");
  ASSERT_TRUE(server.Listening());
  Caller good(server.Address(), "s3cret-key");
  ASSERT_TRUE(good.Ok()) << good.DialError();
  EXPECT_FALSE(good.Call("Keepalive", Ch("k")).call_error);

  Caller wrong(server.Address(), "guess");
  EXPECT_FALSE(wrong.Ok());
  EXPECT_NE(wrong.DialError().find("unauthorized"), std::string::npos) << wrong.DialError();

  Caller none(server.Address());
  ASSERT_TRUE(none.Ok());  // the hello comes first; the first call is refused
  auto r = none.Call("Init", {{"ChannelID", "k"}, {"Server", "x"}});
  EXPECT_TRUE(r.call_error);
  EXPECT_EQ(r.error, "unauthorized");
  // An Init that got through would have created an entry for "k", so its absence shows that the
  // refusal came before the service acted.
  EXPECT_FALSE(server.Service().Entry("k")) << "a refused call changes nothing";
  // Keepalive with this same channel id succeeded for the caller with the key, so its failure here
  // comes from the refused connection and not from the request.
  auto after = none.Call("Keepalive", Ch("k"));
  EXPECT_TRUE(after.call_error) << "the refused connection is closed";
}

TEST(ValueText, DefaultTextForms) {
  struct Case {
    ItemData v;
    const char* text;
  };
  // The numbers bracket the change to exponent form: 0.0001 and 123456 stay plain, 0.00001 and
  // 1000000 do not. Exponents have a sign and at least two digits, as in 1e-05. A float is printed
  // at its own precision, so 0.1f gives 0.1 and not the longer digits it would have after widening
  // to double.
  const std::vector<Case> cases = {
      {true, "true"},          {false, "false"},          {int64_t{-42}, "-42"},       {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::string("a b"), "a b"}, {12.5, "12.5"},        {0.0001, "0.0001"},          {0.00001, "1e-05"},
      {100000.0, "100000"},    {123456.0, "123456"},      {1000000.0, "1e+06"},        {1234567.0, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},   {1e21, "1e+21"},           {1.5e300, "1.5e+300"},       {0.0, "0"},
      {0.1f, "0.1"},           {1.5f, "1.5"},             {3.4028235e38f, "3.4028235e+38"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.text) << c.text;
}

TEST(Flags, ParsedAsTheCommandLineParserDoes) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    bool regist;
    const char* error;  // "" when accepted
  };
  // One dash or two are equal, and a value may follow "=" or be the next word. A boolean flag
  // takes a value only with "=": in "--regist --rpc.port 7" the next word is read as a new flag.
  // For the same reason "extra" ends the parsing, so the port in that row stays 5000.
  const std::vector<Case> cases = {
      {{}, 5000, false, ""},
      {{"-rpc.port", "5001"}, 5001, false, ""},
      {{"-rpc.port=5002", "-regist"}, 5002, true, ""},
      {{"--regist", "--rpc.port", "7"}, 7, true, ""},
      {{"-regist=false"}, 5000, false, ""},
      {{"-regist", "extra", "-rpc.port", "9"}, 5000, true, ""},  // flags end at the first other word
      {{"-rpc.port", "x"}, 0, false, "invalid value \"x\" for flag -rpc.port"},
      {{"-rpc.port"}, 0, false, "flag needs an argument: -rpc.port"},
      {{"-nope"}, 0, false, "flag provided but not defined: -nope"},
      {{"-regist=maybe"}, 0, false, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    // In rows with an error the port and regist columns are not compared. The message is matched
    // by its beginning, which leaves room for detail after it.
    if (*c.error) {
      ASSERT_FALSE(r) << name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(r->flags.port, c.port) << name;
    EXPECT_EQ(r->flags.regist, c.regist) << name;
  }
  // Ties each text flag to the field it fills, with both ways of giving a value mixed in one
  // command line.
  auto more = ParseFlags({"-rpc.addr", "127.0.0.1", "-rpc.keyfile=/k", "-regist.dll", "/d.dll", "-regist.sha256", "AB"});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->flags.listen, "127.0.0.1");
  EXPECT_EQ(more->flags.key_file, "/k");
  EXPECT_EQ(more->flags.dll, "/d.dll");
  EXPECT_EQ(more->flags.dll_sha256, "AB");
  std::string usage = Usage("tarnbridge");
  // The usage text is compared with its spaces, tab and line breaks, so a change of layout fails
  // here as well as a change of wording.
  EXPECT_NE(usage.find("  -rpc.port int\n    \trpc server port (default 5000)\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -regist\n    \tauto regist gbda_aut.dll\n"), std::string::npos) << usage;
}

TEST(InstallComponent, ChecksTheOperatorsFileBeforeWritingIt) {
  corvane::testing::TempDir dir("tarnbridge");
  const std::filesystem::path d = dir.Path();
  // The length 13 is given because the fourth byte is zero and would end a plain C string: four
  // leading bytes plus the nine of "component". The temporary stream closes at the end of the
  // statement, so the file is complete before it is hashed.
  std::ofstream(d / "component.dll", std::ios::binary) << std::string("MZ\x90\0component", 13);
  auto sha = FileSha256((d / "component.dll").string());
  ASSERT_TRUE(sha);
  // sha256 of the same 13 bytes, computed apart (python hashlib)
  ASSERT_EQ(*sha, "d124546d7379af11523d55e43504582c488641522c8ce9b948db0f9cc19a6499");

  std::ostringstream out;
  auto wrong = InstallComponent((d / "component.dll").string(), std::string(64, '0'), (d / "out.dll").string(), out);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected " + std::string(64, '0')), std::string::npos) << wrong.error();
  // A mismatch must be found before the target is opened. The actual sum is printed all the same,
  // so the operator can compare it with the expected one.
  EXPECT_FALSE(std::filesystem::exists(d / "out.dll"));
  EXPECT_NE(out.str().find("sha256: " + *sha), std::string::npos) << out.str();

  std::string upper = *sha;
  // The sum is accepted in capitals too. The cast to unsigned char is required because toupper is
  // undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::ofstream(d / "out.dll") << "an older, longer file that must be replaced whole";
  ASSERT_TRUE(InstallComponent((d / "component.dll").string(), upper, (d / "out.dll").string(), out));
  std::ifstream in(d / "out.dll", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old file was longer than 13 bytes, so an overwrite without truncation would leave its tail
  // here and fail the comparison.
  EXPECT_EQ(bytes, std::string("MZ\x90\0component", 13));
  struct stat st{};
  ASSERT_EQ(::stat((d / "out.dll").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, read for the others.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without an expected sum it is installed, and the sum still printed.
  std::ostringstream out2;
  ASSERT_TRUE(InstallComponent((d / "component.dll").string(), "", (d / "out2.dll").string(), out2));
  EXPECT_NE(out2.str().find(*sha), std::string::npos);
  EXPECT_FALSE(InstallComponent((d / "missing.dll").string(), "", (d / "out3.dll").string(), out2));
}

}  // namespace
