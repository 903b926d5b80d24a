// The pure parts of the MQTT collector: topic filters, broker addresses, the compressed v3
// real-time payloads (read back from the northbound encoder), and the gateway state record.
#include <gtest/gtest.h>

#include "driver/mqtt/client.h"
#include "driver/mqtt/corvane_handler.h"
#include "driver/mqtt/decompress.h"
#include "driver/mqtt/router.h"
#include "transpond/common/compress.h"

namespace corvane::driver::mqtt {
namespace {

// "+" stands for exactly one level, which may be empty, so "real/+" matches "real/" but not
// "real/GW/x". "#" takes any number of levels including none, which is why "a/#" matches "a"
// itself. A filter that begins with a wildcard does not match topics starting with "$".
TEST(MqttTopics, FilterMatching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"api/v3/event/real/GW", "api/v3/event/real/GW", true},
      {"api/v3/event/real/GW", "api/v3/event/real/GW2", false},
      {"api/v3/event/real/+", "api/v3/event/real/GW", true},
      {"api/v3/event/real/+", "api/v3/event/real/GW/x", false},
      {"api/v3/event/real/+", "api/v3/event/real/", true},
      {"api/v3/event/dev_state/GW/+", "api/v3/event/dev_state/GW/d1", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "a/b", true},
      {"+/b", "a/b", true},
      {"+", "$SYS", false},
      {"#", "$SYS/x", false},
      {"a/b", "a", false},
      {"a", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
}

// Handlers are keyed by the filter text, so adding the same filter again swaps the handler and a
// message is not handled twice.
TEST(MqttTopics, RouterReplacesAFilterHandler) {
  Router r;
  int first = 0, second = 0;
  r.Add("a/+", [&](const std::string&, const std::string&) { ++first; });
  r.Add("a/+", [&](const std::string&, const std::string&) { ++second; });
  r.Add("b/#", [&](const std::string&, const std::string&) {});
  // Match only returns the handlers; calling them is left to the caller.
  for (const auto& h : r.Match("a/x")) h("a/x", "");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(r.Match("c").empty());
}

// Addresses are reduced to two schemes: mqtt becomes tcp and mqtts becomes ssl. A missing port is
// filled in by scheme, 1883 for tcp and 8883 for ssl. A lone trailing slash is dropped, but a real
// path, an empty host or a port above 65535 is an error.
TEST(MqttBroker, AddressForms) {
  struct Case {
    const char* in;
    const char* uri;  // nullptr: an error
    bool tls;
  } cases[] = {
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883", false},
      {"mqtt://broker:1884", "tcp://broker:1884", false},
      {"broker", "tcp://broker:1883", false},
      {"ssl://broker:8883", "ssl://broker:8883", true},
      {"mqtts://broker", "ssl://broker:8883", true},
      {"tcp://broker:1883/", "tcp://broker:1883", false},
      {"tcp://broker:port", nullptr, false},
      {"tcp://broker:70000", nullptr, false},
      {"tcp://:1883", nullptr, false},
      {"", nullptr, false},
      {"tcp://broker:1883/path", nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = ParseBrokerAddress(c.in);
    // Rows that expect an error have no address to compare, so they must leave the loop before the
    // result is read.
    if (!c.uri) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->uri, c.uri) << c.in;
    EXPECT_EQ(r->tls, c.tls) << c.in;
  }
}

TEST(MqttCompressed, ReadsWhatTheForwardingWrites) {
  std::string text = "[";
  // Each element takes 43 to 46 bytes, so the text passes 129,000 bytes, while a snappy frame
  // chunk holds at most 65,536 before compression. Reading it back therefore has to join several
  // chunks.
  for (int i = 0; i < 3000; ++i) text += R"({"deviceID":"d1","pointID":"p)" + std::to_string(i) + R"(","value":1},)";
  text.back() = ']';  // larger than one snappy chunk

  auto gz = transpond::common::Gzip(text);
  ASSERT_TRUE(gz);
  auto back = Gunzip(*gz);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, text);
  // A stream that stops half way must be an error, not a shorter text, or a cut message would pass
  // as complete.
  EXPECT_FALSE(Gunzip(gz->substr(0, gz->size() / 2)));
  EXPECT_FALSE(Gunzip("not gzip"));
  EXPECT_FALSE(Gunzip(*gz, text.size() - 1));  // bounded

  auto sn = transpond::common::SnappyFrame(text);
  auto unframed = SnappyUnframe(sn);
  ASSERT_TRUE(unframed) << unframed.error().What();
  EXPECT_EQ(*unframed, text);
  std::string bad = sn;
  bad[bad.size() - 1] ^= 0x01;  // the last chunk's bytes no longer match its checksum
  EXPECT_FALSE(SnappyUnframe(bad));
  EXPECT_FALSE(SnappyUnframe(sn.substr(0, sn.size() - 3)));
  EXPECT_FALSE(SnappyUnframe(text));
  // The second argument limits the unpacked size. One byte less than the text needs is enough to
  // refuse it.
  EXPECT_FALSE(SnappyUnframe(sn, text.size() - 1));
}

// Keys are matched without regard to case, but types are strict: a state given as text or a
// timestamp given as a number fails the whole record, and so does a timestamp that is no date.
TEST(MqttGatewayState, Decoding) {
  struct Case {
    const char* payload;
    bool ok;
    int64_t state;
    const char* gw;
  } cases[] = {
      {R"({"gatewayID":"G","state":1,"timestamp":"2024-05-01T08:00:00+08:00"})", true, 1, "G"},
      {R"({"GATEWAYID":"G","State":0})", true, 0, "G"},
      {R"({"gatewayID":"G"})", true, 0, "G"},  // no state counts as off line
      {R"({"state":"0"})", false, 0, ""},
      {R"({"state":0,"timestamp":12})", false, 0, ""},
      {R"({"state":0,"timestamp":"yesterday"})", false, 0, ""},
      {"offline", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeGatewayState(c.payload);
    ASSERT_EQ(r.has_value(), c.ok) << c.payload;
    // Where failure was expected there is no record to look into.
    if (!r) continue;
    EXPECT_EQ(r->State, c.state) << c.payload;
    EXPECT_EQ(r->GatewayID, c.gw) << c.payload;
  }
}

}  // namespace
}  // namespace corvane::driver::mqtt
