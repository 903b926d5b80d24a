// Drives the northbound fuzz entry with a seed corpus and a bounded, seeded mutation run (the
// compiler here has no libFuzzer).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// Runs the entry over each seed as it stands, then over 4000 variants made by one to six random
// edits of a randomly picked seed. Text goes from the seed table through the edit loop into Feed,
// which passes its bytes and length on. The entry returns 0 for any input, so the assertions only
// show that it came back, and a crash ends the whole test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

const std::vector<std::string> kSeeds = {
    R"({"object_device_id":"gw-fuzz","service_id":"gateway","command_name":"SetValue",)"
    R"("paras":{"deviceID":"d","pointID":"p","value":"1"}})",
    R"({"command_name":"BatchSetValue","paras":{"id":"b","devices":{"d":{"p":"1","q":"x"}}}})",
    R"({"command_name":"GatewayDeploy","paras":{"fileUrl":"http://127.0.0.1:1/pkg.zip"}})",
    R"({"command_name":"DataChannelRestart","paras":{"dataChannelID":"c1"}})",
    R"({"command_name":"PTZRequest","paras":{"deviceID":"cam","funcCode":"up","speed":3}})",
    R"({"command_name":"UploadRequest","paras":"token"})",
    R"({"command_name":"UploadRequest","paras":{"a":[1,2,{"b":null}]}})",
    R"({"code":"E1","msg":"quota"})",
    R"({"id":"0123456789abcdef0123456789abcdef","deviceSendTime":1,"serverRecvTime":2,"serverSendTime":3})",
    "$oc/devices/gw-fuzz/sys/commands/request_id=abc",
    "",
};

TEST(NorthboundFuzz, SeedsAndMutations) {
  for (const auto& s : kSeeds) ASSERT_EQ(Feed(s), 0) << s;
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string specials = "{}[]\":,\\0123456789-.eEtrufalsn ";
  for (int i = 0; i < 4000; ++i) {
    std::string s = kSeeds[static_cast<size_t>(rng() % kSeeds.size())];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // An earlier edit may have emptied the text, so at falls back to 0, which insert, substr and
      // resize accept.
      size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 5) {
        case 0: if (!s.empty()) s[at] = static_cast<char>(byte(rng)); break;
        case 1: if (!s.empty()) s.erase(at, 1 + rng() % 8); break;
        case 2: s.insert(at, 1, specials[rng() % specials.size()]); break;
        // The run is copied before it goes in: "abcd" with at 1 and length 2 becomes "abcbcd".
        case 3: s.insert(at, s.substr(at, rng() % 16)); break;  // repeat a run
        case 4: s.resize(at); break;                            // truncate
      }
    }
    ASSERT_EQ(Feed(s), 0) << s;
  }
}

}  // namespace
