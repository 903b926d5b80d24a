// Reading of MTConnect current documents: the Samples and Events of every ComponentStream in
// document order, namespaced or not; conditions and other elements left out; base addresses.
#include <gtest/gtest.h>

#include "driver/mtconnect/collector.h"

using namespace corvane::driver::mtconnect;

namespace {
// The first stream puts Events before Samples and repeats the id "exec" inside a Condition, and
// the second holds an empty Speed element. Each of these would change the expected list if order,
// filtering or empty values were handled differently.
constexpr const char* kDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<MTConnectStreams xmlns:m="urn:mtconnect.org:MTConnectStreams:1.3" xmlns="urn:mtconnect.org:MTConnectStreams:1.3">
  <Header creationTime="2026-12-19T10:00:00Z" sender="agent" instanceId="1" version="1.3" bufferSize="131072"/>
  <Streams>
    <DeviceStream name="mill" uuid="m1">
      <ComponentStream component="Linear" name="X" componentId="x">
        <Events><Execution dataItemId="exec" timestamp="2026-12-19T10:00:01Z">ACTIVE</Execution></Events>
        <Samples>
          <Position dataItemId="Xpos" timestamp="2026-12-19T10:00:02Z">12.5</Position>
          <Load dataItemId="Xload" timestamp="2026-12-19T10:00:02Z">UNAVAILABLE</Load>
        </Samples>
        <Condition><Fault dataItemId="exec" timestamp="2026-12-19T10:00:03Z">overheat</Fault></Condition>
      </ComponentStream>
    </DeviceStream>
    <DeviceStream name="lathe" uuid="l1">
      <ComponentStream component="Controller" name="c" componentId="c">
        <Samples><Speed dataItemId="S1" timestamp="t"></Speed></Samples>
        <Events><Program dataItemId="prog" timestamp="t">O1234</Program></Events>
      </ComponentStream>
    </DeviceStream>
  </Streams>
</MTConnectStreams>)";
}  // namespace

// Within a ComponentStream, Samples come before Events whatever their order in the text; the
// streams themselves follow document order. That is why "exec", written first in the document,
// comes third here.
TEST(MTConnectDocument, SamplesThenEventsOfEveryComponentStream) {
  auto items = ReadItems(kDocument);
  ASSERT_TRUE(items) << items.error().What();
  struct Want {
    const char* id;
    const char* value;
  };
  // "UNAVAILABLE" is still returned as an ordinary value at this level, and an element without
  // text gives an item with an empty value instead of being dropped. The "overheat" fault must not
  // appear as a second "exec".
  const Want want[] = {{"Xpos", "12.5"}, {"Xload", "UNAVAILABLE"}, {"exec", "ACTIVE"}, {"S1", ""}, {"prog", "O1234"}};
  // Stops the test on a different count, since the loop below indexes want by the position in
  // items.
  ASSERT_EQ(items->size(), std::size(want));
  for (size_t i = 0; i < items->size(); ++i) {
    EXPECT_EQ((*items)[i].id, want[i].id) << i;
    EXPECT_EQ((*items)[i].value, want[i].value) << i;
  }
  // The timestamp is compared as the text of the attribute.
  EXPECT_EQ((*items)[0].timestamp, "2026-12-19T10:00:02Z");
}

TEST(MTConnectDocument, PlainErrorAndBrokenDocuments) {
  // Without a namespace the same paths match.
  auto plain = ReadItems(
      "<MTConnectStreams><Streams><DeviceStream><ComponentStream><Samples><A dataItemId=\"a\">1</A></Samples>"
      "</ComponentStream></DeviceStream></Streams></MTConnectStreams>");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].id, "a");
  // An agent's error document parses and holds nothing.
  auto error = ReadItems(
      "<MTConnectError xmlns=\"urn:mtconnect.org:MTConnectError:1.3\"><Errors><Error errorCode=\"NO_DEVICE\">x</Error>"
      "</Errors></MTConnectError>");
  // Well-formed XML without any streams is a success with no items, so callers can't take success
  // to mean that data arrived. Only text that doesn't parse, such as the unclosed HTML below, is
  // an error.
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->empty());
  EXPECT_FALSE(ReadItems("<html><body>502 Bad Gateway"));
  EXPECT_FALSE(ReadItems("not xml at all <"));
}

TEST(MTConnectDocument, BaseAddresses) {
  EXPECT_EQ(BaseAddress("192.168.0.100:5000"), "http://192.168.0.100:5000");
  EXPECT_EQ(BaseAddress("https://agent.example:5000"), "https://agent.example:5000");
  EXPECT_EQ(BaseAddress("http://agent:5000/"), "http://agent:5000/");  // polled as ...//current
}
