// The script host and the custom family's pure parts: values handed to scripts stay values,
// runaway scripts are stopped, results are read as records, write payloads are compacted.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/mqtt/custom_handler.h"
#include "driver/mqtt/script_host.h"

namespace corvane::driver::mqtt::test {
namespace {

using namespace std::chrono_literals;

// Builds a host for one test, so globals that one test installs don't reach another. Without an
// argument it runs under the default limits declared by the host type.
std::unique_ptr<ScriptHost> Host(ScriptHost::Limits l = {}) {
  auto h = ScriptHost::New(l);
  EXPECT_TRUE(h) << h.error().What();
  return std::move(*h);
}

TEST(ScriptHost, CallsWithValuesAndReturnsJson) {
  auto h = Host();
  // The flag in each argument decides its form: false passes the text as a string, true parses it
  // as JSON first. So payload.k is "t1" and payload.v the number 21, which gives "dev/" + "t1" and
  // 21 * 2 = 42.
  ASSERT_TRUE(h->Install("\nfunction input(topic, payload) {\nreturn [{addr: topic + payload.k, value: payload.v * 2}];\n}\n"));
  const ScriptArg args[] = {{"dev/", false}, {R"({"k":"t1","v":21})", true}};
  auto r = h->Call("input", args);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, OrderedJson::parse(R"([{"addr":"dev/t1","value":42}])"));

  // Text that looks like script reaches the function as a string and is never run.
  ASSERT_TRUE(h->Install("function echo(a) { return a; }\nvar hits = 0;\nfunction count() { return hits; }"));
  // Pasted into a quoted call, this text would close the string and the call, then set hits to 99.
  // Getting it back unchanged and hits still 0 shows that it stayed a value.
  const ScriptArg evil[] = {{"\"); hits = 99; (\"", false}};
  auto e = h->Call("echo", evil);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, "\"); hits = 99; (\"");
  auto hits = h->Call("count", {});
  ASSERT_TRUE(hits && *hits);
  EXPECT_EQ(**hits, 0);
}

TEST(ScriptHost, ErrorsAreReportedAndLeaveTheHostUsable) {
  auto h = Host();
  auto bad = h->Install("function (");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("SyntaxError"), std::string::npos) << bad.error().What();

  // One function covers three outcomes: an argument that is not JSON fails as a SyntaxError, 1
  // throws, 2 returns undefined. The strict === matches only because "1" arrives as a number.
  ASSERT_TRUE(h->Install("function f(p) { if (p === 1) throw new Error('boom'); return undefined; }"));
  const ScriptArg not_json[] = {{"{oops", true}};
  auto parse = h->Call("f", not_json);
  ASSERT_FALSE(parse);
  EXPECT_NE(parse.error().What().find("SyntaxError"), std::string::npos) << parse.error().What();
  const ScriptArg one[] = {{"1", true}};
  auto thrown = h->Call("f", one);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().What(), "Error: boom");
  auto missing = h->Call("nothere", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("ReferenceError"), std::string::npos);
  const ScriptArg two[] = {{"2", true}};
  auto undef = h->Call("f", two);
  ASSERT_TRUE(undef) << undef.error().What();
  // Undefined is a successful call with an empty optional, so callers must test both levels before
  // reading a value.
  EXPECT_FALSE(*undef);
  // ES5.1 only: the language of this interpreter.
  EXPECT_FALSE(h->Install("let x = 1;"));
}

TEST(ScriptHost, RunawayScriptsAreStopped) {
  auto h = Host({.Run = 200ms, .Heap = 8u << 20});
  // Adding a.length makes each pushed string different, so the array keeps taking new memory. The
  // check on grow accepts any error text, while spin must end in a RangeError.
  ASSERT_TRUE(h->Install("function spin() { while (true) {} }\n"
                         "function grow() { var a = []; while (true) a.push('xxxxxxxxxxxxxxxx' + a.length); }\n"
                         "function ok() { return 7; }"));
  auto t0 = std::chrono::steady_clock::now();
  auto spin = h->Call("spin", {});
  ASSERT_FALSE(spin);
  EXPECT_NE(spin.error().What().find("RangeError"), std::string::npos) << spin.error().What();
  // The bound is far above the 200 ms limit to allow for slow machines, yet still catches a loop
  // that isn't stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto grow = h->Call("grow", {});
  ASSERT_FALSE(grow);
  EXPECT_NE(grow.error().What().find("Error"), std::string::npos) << grow.error().What();
  auto ok = h->Call("ok", {});
  ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().What());
  EXPECT_EQ(**ok, 7);
  // A top-level loop in installed text is bounded too.
  EXPECT_FALSE(h->Install("for (;;) {}"));
}

TEST(CustomFamily, ValueItemsFromScriptResults) {
  struct Case {
    const char* json;  // nullptr: undefined
    bool ok;
    size_t items;
  };
  // Undefined and null both mean no items, and a null element is skipped. A missing addr or value
  // still counts as an item, but a bare object, a numeric addr or a non-object element fails the
  // whole result.
  const Case cases[] = {
      {nullptr, true, 0},
      {"null", true, 0},
      {R"([{"addr":"a","value":1,"time":"2024-01-01T00:00:00Z"},{"addr":"b"}])", true, 2},
      {R"([null,{"value":true}])", true, 1},
      {R"({"addr":"a","value":1})", false, 0},
      {R"([{"addr":5,"value":1}])", false, 0},
      {R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    std::optional<OrderedJson> j;
    if (c.json) j = OrderedJson::parse(c.json);
    auto r = CustomValueItems(j);
    EXPECT_EQ(bool(r), c.ok) << (c.json ? c.json : "undefined");
    if (r) EXPECT_EQ(r->size(), c.items) << c.json;
  }
  auto r = CustomValueItems(OrderedJson::parse(R"([{"addr":"d1.t","value":2.5}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Addr, "d1.t");
  EXPECT_EQ((*r)[0].Value.ToText(), "2.5");
}

TEST(CustomFamily, CompactJsonKeepsStringsAndNumbers) {
  EXPECT_EQ(*CompactJson(" {\n  \"a b\" : [ 1e3 , \"x \\\" y\" ],\r\n\t\"c\": \"\\u00e9 \" } "),
            R"({"a b":[1e3,"x \" y"],"c":"\u00e9 "})");
  EXPECT_FALSE(CompactJson("{\"a\":"));
  EXPECT_FALSE(CompactJson(""));
}

}  // namespace
}  // namespace corvane::driver::mqtt::test
