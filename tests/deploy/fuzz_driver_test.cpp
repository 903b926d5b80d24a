// Runs the deploy package fuzz entry over malformed entries and seeded mutations of good ones and
// of whole packages (the compiler here has no libFuzzer; a clang build also gets the fuzzer).
#include <gtest/gtest.h>

#include "deploy/deploy.h"
#include "deploy/fixture.h"
#include "service/deploy_package.h"
#include "support/fuzz.h"
#include "support/stored_zip.h"

// Returns 0 both for input that is refused and for input that survives the round trip. A broken
// round trip calls abort instead, so it ends the whole test process and does not show up as a
// failed check on the return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The entry's control byte names the entry the rest replaces (3: the whole package).
enum Entry : char { kGroups = 0, kChannels = 1, kPoints = 2, kPackage = 3 };
// The control byte is the raw value 0 to 3, not a digit character. The fuzz entry takes it modulo
// 4, and SeededMutations uses it as an array index.
std::string In(Entry e, std::string_view rest) { return std::string(1, e) + std::string(rest); }

// Each row stays on one line because an entry holds one JSON object per line; the point seed below
// joins two with a newline.
const std::string kChannel =
    R"({"id":"c1","name":"C","protocol":"Modbus TCP","groupID":"g","enable":true,"address":"127.0.0.1:502",)"
    R"("options":{"timeout":1000,"extension":{"id":"modbus_tcp.v1","slave":1}},"createdAt":"2024-01-01T00:00:00Z"})";
const std::string kPoint =
    R"({"deviceID":"d","pointID":"p","dataChannelID":"c1","type":"float","dataType":"float32","address":"40001",)"
    R"("scale":0.5,"orderNumber":3,"virtual":false,"expression":"value*2"})";

}  // namespace

TEST(DeployFuzz, MalformedEntries) {
  // These cases only have to come back without a crash or an abort; whether each one is read or
  // refused is not checked. They include a bare end record of an empty zip, a local header filled
  // with 0xFF, 3000 nested brackets and an orderNumber one past the int64 maximum.
  const std::vector<std::string> cases = {
      In(kPackage, ""),
      In(kPackage, "PK\x05\x06" + std::string(18, '\0')),
      In(kPackage, "PK\x03\x04" + std::string(100, '\xff')),
      In(kGroups, "{"),
      In(kGroups, "null"),
      In(kGroups, std::string(3000, '[')),
      In(kChannels, R"({"id":"c","options":"not an object"})"),
      In(kChannels, R"({"id":"c","createdAt":"9999-99-99T99:99:99Z"})"),
      In(kChannels, R"({"id":"c","createdAt":1e400})"),
      In(kPoints, R"({"deviceID":"d","pointID":"p","orderNumber":9223372036854775808})"),
      In(kPoints, R"({"deviceID":"d","pointID":"p","scale":"x"} {"deviceID":1})"),
      In(kPoints, "{\"deviceID\":\"\xff\xfe\",\"pointID\":\"\\ud800\"}"),
      In(kPoints, std::string(5000, ' ')),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0) << c;
}

TEST(DeployFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      In(kGroups, R"({"id":"g","name":"G","description":"<&>"})" "\n" R"({"id":"h","name":"H"})"),
      In(kChannels, kChannel),
      In(kPoints, kPoint + "\n" + kPoint),
      In(kPackage, corvane::deploy_testing::Zip({{"data_channel_groups.json", R"({"id":"g","name":"G"})"},
                                                 {"data_channels.json", kChannel},
                                                 {"device_points.json", kPoint}})),
  };
  // The seeds read, so mutations start from packages that reach the round trip.
  for (const auto& s : seeds) {
    // The same text goes under all three names, but only the element picked by the control byte is
    // zipped below.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"data_channel_groups.json", s.substr(1)}, {"data_channels.json", s.substr(1)}, {"device_points.json", s.substr(1)}};
    // kPackage has to be sorted out first, since 3 would index past the three elements. The other
    // seeds become a package with a single entry, so ReadPackage must also accept one whose other
    // two entries are absent.
    const std::string pkg = s[0] == kPackage ? s.substr(1) : corvane::testing::StoredZip({entries[static_cast<size_t>(s[0])]});
    auto read = corvane::deploy::ReadPackage(pkg);
    ASSERT_TRUE(read) << read.error().What();
    EXPECT_FALSE(read->Groups.empty() && read->Channels.empty() && read->Points.empty());
  }
  // ASSERT_EQ returns from the lambda only, so one failing input does not by itself end the loop
  // that calls it.
  corvane::testing::FuzzSeeds(seeds, 3000, 20261226, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
