// Runs the MTConnect document fuzz entry over malformed documents and seeded mutations of good
// ones (the compiler here has no libFuzzer; a clang build also gets the fuzzer binary itself).
#include <gtest/gtest.h>

#include "driver/mtconnect/collector.h"
#include "support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string Streams(const std::string& inner) {
  return "<MTConnectStreams xmlns=\"urn:mtconnect.org:MTConnectStreams:1.3\"><Streams><DeviceStream name=\"d\">" + inner +
         "</DeviceStream></Streams></MTConnectStreams>";
}

}  // namespace

TEST(MTConnectFuzz, MalformedDocuments) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<ComponentStream>";
  const std::vector<std::string> cases = {
      "",
      "<",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
      Streams(deep),                                                        // deep, never closed
      Streams("<ComponentStream><Samples><A dataItemId=\"&#xFFFFFF;&amp\">&lt;</A></Samples></ComponentStream>"),
      "<!DOCTYPE a [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;\">]><a>&y;&y;&y;</a>",  // entities
      Streams("<ComponentStream><Samples>" + std::string(2000, '<') + "</Samples></ComponentStream>"),
      std::string(3000, '\0'),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0);
}

TEST(MTConnectFuzz, SeededMutations) {
  const std::vector<std::string> seeds = {
      Streams("<ComponentStream component=\"Linear\"><Events><Execution dataItemId=\"exec\" timestamp=\"t\">ACTIVE</Execution>"
              "</Events><Samples><Position dataItemId=\"Xpos\" timestamp=\"t\">12.5</Position><Load dataItemId=\"L\"/>"
              "</Samples><Condition><Fault dataItemId=\"exec\">overheat</Fault></Condition></ComponentStream>"),
      "<m:MTConnectStreams xmlns:m=\"urn:x\"><m:Streams><m:DeviceStream><m:ComponentStream><m:Samples><m:A dataItemId=\"a\">1"
      "</m:A></m:Samples></m:ComponentStream></m:DeviceStream></m:Streams></m:MTConnectStreams>",
      "<MTConnectError><Errors><Error errorCode=\"NO_DEVICE\">x</Error></Errors></MTConnectError>",
  };
  // The seeds read to items, so mutations start from documents that reach the item paths.
  EXPECT_EQ(corvane::driver::mtconnect::ReadItems(seeds[0])->size(), 3u);
  EXPECT_EQ(corvane::driver::mtconnect::ReadItems(seeds[1])->size(), 1u);
  corvane::testing::FuzzSeeds(seeds, 10000, 20261233, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}
