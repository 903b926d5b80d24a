// The BACnet client: replies matched to requests only from the station the request went to, the
// service table's tries and time-outs, the size check, and a real device (@bacnet-js/client)
// read, written and discovered.
#include "protocol/bacnet/client.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "protocol/bacnet/encoding/encoding.h"
#include "protocol/bacnet/helpers/helpers.h"
#include "protocol/bacnet/testing/device_peer.h"
#include "protocol/bacnet/testing/hex.h"
#include "protocol/bacnet/testing/mutate.h"
#include "protocol/bacnet/testing/station.h"
#include "support/ports.h"

namespace corvane::protocol::bacnet {
namespace {

using namespace std::chrono_literals;
using namespace btypes;
using testing::Hex;

uint16_t FreeUDPPort() { return static_cast<uint16_t>(corvane::testing::FreePort()); }

using testing::Answer;
using testing::InvokeOf;
using testing::Station;

// Complex-ACK of ReadProperty AV1 Present_Value = REAL 21.5.
std::vector<uint8_t> AckAV1(uint8_t invoke) {
  // Octet 1 of the APDU is the invoke ID. It is filled in for each request, since the client finds
  // the waiting request by it.
  auto a = Hex("30 00 0C 0C 00 80 00 01 19 55 3E 44 41 AC 00 00 3F");
  a[1] = invoke;
  return Answer(a);
}

// Each client takes a port of its own, so it does not compete with the simulated stations for one.
// The prefix is given explicitly because a client without one has to look the address up among the
// host's interfaces.
std::unique_ptr<Client> NewLocalClient() {
  ClientSettings s;
  s.Ip = "127.0.0.1";
  s.SubnetPrefix = 8;
  s.Port = FreeUDPPort();
  auto c = NewClient(s);
  EXPECT_TRUE(c.has_value()) << c.error().What();
  return c ? std::move(*c) : nullptr;
}

Device DeviceAt(uint16_t port, uint32_t instance = 1234) {
  Device d;
  d.Ip = "127.0.0.1";
  d.Port = port;
  d.ID.Instance = instance;
  auto made = NewDevice(d);
  EXPECT_TRUE(made.has_value());
  // ReadMultiProperty refuses a device whose MaxApdu is 0, so the helper sets a usable size on the
  // finished device.
  made->MaxApdu = 1476;
  return *made;
}

// The property has no value yet. Tests turn the same request into a write by filling in Data, or
// aim it at another property by changing Type.
PropertyData ReadAV1() {
  PropertyData rp;
  rp.Object.ID = {kAnalogValue, 1};
  Property p;
  p.Type = kPresentValue;
  rp.Object.Properties.push_back(p);
  return rp;
}

// Owns a client together with the thread that runs its receive loop; without that loop no reply
// would reach a waiting request. The member order matters: c is initialised first, because the
// thread's lambda takes its raw pointer.
struct Running {
  std::unique_ptr<Client> c;
  std::jthread reader;
  explicit Running(std::unique_ptr<Client> client) : c(std::move(client)), reader([p = c.get()] { p->ClientRun(); }) {}
  // Close has to come before join, because it is what makes ClientRun return; the loop is given no
  // stop token, so joining first would wait forever. The explicit join also ends the thread before
  // c is destroyed.
  ~Running() {
    (void)c->Close();
    reader.join();
  }
};

TEST(BacnetClient, SettingsAreChecked) {
  // The columns are address, port, prefix and expected text. The last row has no prefix, so the
  // address is looked up on the host, and it relies on no local interface having 10.99.99.99.
  const std::tuple<const char*, int, int, const char*> cases[] = {
      {"", 0, 0, "ip or iface is required"},
      {"300.1.1.1", 0, 0, "invalid ip address: 300.1.1.1"},
      {"127.0.0.1", 70000, 0, "invalid port: 70000"},
      {"127.0.0.1", 0, 40, "invalid ip address: 127.0.0.1"},
      {"10.99.99.99", 0, 0, "no valid broadcasting address was found by ip 10.99.99.99"},
  };
  for (const auto& [ip, port, prefix, text] : cases) {
    ClientSettings s;
    s.Ip = ip;
    s.Port = port;
    s.SubnetPrefix = prefix;
    auto c = NewClient(s);
    ASSERT_FALSE(c.has_value()) << ip;
    EXPECT_EQ(c.error().What(), text);
  }
}

// Only an ACK from the station the request went to completes it: a reply from another port of
// the same host, and a confirmed request carrying the invoke ID, are dropped.
TEST(BacnetClient, OnlyTheRequestsPeerCompletesIt) {
  Station device, intruder;
  Running r(NewLocalClient());
  // ReadProperty blocks until its reply arrives, so it runs in a second thread while the test body
  // plays the device.
  auto result = std::async(std::launch::async, [&] { return r.c->ReadProperty(DeviceAt(device.port()), ReadAV1()); });
  sockaddr_in client{};
  // Next also stores the sender's address in client, which lets both stations send to the very
  // socket that waits for the reply.
  auto req = device.Next(2s, &client);
  ASSERT_TRUE(req.has_value());
  const uint8_t id = InvokeOf(*req);
  // The first four octets are the BVLC header. What is left is the NPDU, whose 04 says that a
  // reply is expected, and the confirmed request with the client's invoke ID in its fifth octet.
  EXPECT_EQ(testing::ToHex(std::vector<uint8_t>(req->begin() + 4, req->end())),
            fmt::format("01 04 00 05 {:02X} 0C 0C 00 80 00 01 19 55", id));
  auto wrong = AckAV1(id);
  // Answer puts six octets of headers before the APDU, so 6 + 12 is the first octet of the REAL.
  // Changing it gives the foreign reply a value of its own, which the last check would notice.
  wrong[6 + 12] = 0x42;  // the intruder's value would be 48.5
  intruder.SendTo(client, wrong);
  auto confirmed = Hex("00 05 00 0C 0C 00 80 00 01 19 55");
  // In a confirmed request the invoke ID is octet 2, not octet 1 as in an ACK, because the octet
  // with the accepted sizes comes before it.
  confirmed[2] = id;
  intruder.SendTo(client, Answer(confirmed));
  // The right station sends the confirmed request too, so the PDU type has to be checked as well
  // as the source.
  device.SendTo(client, Answer(confirmed));
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "a foreign datagram completed the request";
  device.SendTo(client, AckAV1(id));
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  auto got = result.get();
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->Object.Properties.at(0).Data, PropertyValue(21.5f));
}

// A reply of a full 1476-octet APDU with its headers (1497 octets) arrives whole.
TEST(BacnetClient, FullSizeDatagramsArriveWhole) {
  Station device;
  Running r(NewLocalClient());
  PropertyData name = ReadAV1();
  name.Object.Properties[0].Type = kObjectName;
  auto got = std::async(std::launch::async, [&] { return r.c->ReadProperty(DeviceAt(device.port()), name); });
  sockaddr_in client{};
  auto req = device.Next(2s, &client);
  ASSERT_TRUE(req.has_value());
  // Character string of 1475 octets: the character set and 1474 letters.
  auto apdu = Hex("30 00 0C 0C 00 80 00 01 19 4D 3E 75 FE 05 C3 00");
  // The ID goes in before the text is appended. The 16 octets above, 1474 letters and the closing
  // tag 3F make 1491, and six octets of headers bring the datagram to 1497. The length field 05 C3
  // is 1475, as it also counts the character set.
  apdu[1] = InvokeOf(*req);
  apdu.insert(apdu.end(), 1474, 'x');
  apdu.push_back(0x3F);
  ASSERT_EQ(apdu.size(), 1491u);
  const auto datagram = Answer(apdu);
  ASSERT_EQ(datagram.size(), 1497u);
  device.SendTo(client, datagram);
  auto v = got.get();
  ASSERT_TRUE(v.has_value()) << v.error().What();
  const auto* text = v->Object.Properties.at(0).Data.As<std::string>();
  ASSERT_NE(text, nullptr);
  // The character set octet is not part of the decoded text, so one octet fewer than the encoded
  // length comes out.
  EXPECT_EQ(text->size(), 1474u);
}

// Error PDUs end ReadProperty and WriteProperty at once; ReadPropertyMultiple tries twice.
TEST(BacnetClient, ErrorPDUs) {
  Station device;
  Running r(NewLocalClient());
  const Device d = DeviceAt(device.port());
  // The class is 2 and the code 0x20 = 32, printed as PropertyError and UnknownProperty. The
  // service octet stays 0C even when this answers a write or a multiple request, so those cases
  // also show that an Error PDU is matched by its invoke ID and not by its service.
  auto error_for = [&](uint8_t id) {
    auto e = Hex("50 00 0C 91 02 91 20");
    e[1] = id;
    return Answer(e);
  };
  auto rp = std::async(std::launch::async, [&] { return r.c->ReadProperty(d, ReadAV1()); });
  sockaddr_in client{};
  auto req = device.Next(2s, &client);
  ASSERT_TRUE(req.has_value());
  device.SendTo(client, error_for(InvokeOf(*req)));
  auto got = rp.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "error class PropertyError code UnknownProperty");

  PropertyData wp = ReadAV1();
  wp.Object.Properties[0].Data = 1.5f;
  auto w = std::async(std::launch::async, [&] { return r.c->WriteProperty(d, wp); });
  req = device.Next(2s, &client);
  ASSERT_TRUE(req.has_value());
  device.SendTo(client, error_for(InvokeOf(*req)));
  auto wr = w.get();
  ASSERT_FALSE(wr.has_value());
  EXPECT_EQ(wr.error().What(), "error class PropertyError code UnknownProperty");
  // Silence makes WriteProperty send again, as the next test shows, but an answered refusal must
  // not. The wait of 300 ms would catch an immediate second try.
  EXPECT_FALSE(device.Next(300ms).has_value()) << "a refused write was sent again";

  MultiplePropertyData rpm;
  rpm.Objects.push_back(ReadAV1().Object);
  auto m = std::async(std::launch::async, [&] { return r.c->ReadMultiProperty(d, rpm); });
  // Each try is a request of its own, so the error is built from the ID of the datagram just
  // received. Left unanswered, a try would end in a time-out and change the final text.
  for (int i = 0; i < 2; ++i) {
    req = device.Next(2s, &client);
    ASSERT_TRUE(req.has_value()) << "try " << i + 1;
    device.SendTo(client, error_for(InvokeOf(*req)));
  }
  auto mr = m.get();
  ASSERT_FALSE(mr.has_value());
  EXPECT_EQ(mr.error().What(), "failed 2 tries: error class PropertyError code UnknownProperty");

  // WritePropertyMultiple: two tries against an Error PDU; a Simple-ACK is success.
  MultiplePropertyData wpm;
  wpm.Objects.push_back(wp.Object);
  auto wm = std::async(std::launch::async, [&] { return r.c->WriteMultiProperty(d, wpm); });
  for (int i = 0; i < 2; ++i) {
    req = device.Next(2s, &client);
    ASSERT_TRUE(req.has_value()) << "try " << i + 1;
    EXPECT_EQ(testing::ServiceOf(*req), kWritePropertyMultiple);
    device.SendTo(client, error_for(InvokeOf(*req)));
  }
  auto wmr = wm.get();
  ASSERT_FALSE(wmr.has_value());
  EXPECT_EQ(wmr.error().What(), "failed 2 tries: error class PropertyError code UnknownProperty");
  wm = std::async(std::launch::async, [&] { return r.c->WriteMultiProperty(d, wpm); });
  req = device.Next(2s, &client);
  ASSERT_TRUE(req.has_value());
  // The Simple-ACK carries only the invoke ID and the service, 0x10 for WritePropertyMultiple.
  // This first answer ends the call, so no second try is awaited.
  auto ack = Hex("20 00 10");
  ack[1] = InvokeOf(*req);
  device.SendTo(client, Answer(ack));
  EXPECT_TRUE(wm.get().has_value());
}

// A silent device: ReadProperty sends once and times out after 5 s, ReadPropertyMultiple and
// WriteProperty send twice; every request gives its invoke ID back.
TEST(BacnetClient, SilentDeviceTriesAndTimeOuts) {
  Station device;
  Running r(NewLocalClient());
  const Device d = DeviceAt(device.port());
  MultiplePropertyData rpm;
  rpm.Objects.push_back(ReadAV1().Object);
  PropertyData wp = ReadAV1();
  wp.Object.Properties[0].Data = 1.5f;
  // The clock starts before the three calls are launched. They run side by side, so the test lasts
  // as long as the slowest one, about 10 s, and not the sum of 5, 10 and 10 s.
  const auto t0 = std::chrono::steady_clock::now();
  auto rp = std::async(std::launch::async, [&] { return r.c->ReadProperty(d, ReadAV1()); });
  auto m = std::async(std::launch::async, [&] { return r.c->ReadMultiProperty(d, rpm); });
  auto w = std::async(std::launch::async, [&] { return r.c->WriteProperty(d, wp); });
  int sent = 0;
  // The wait shrinks with the time already spent: after 3 s it is 8 s, and past 11 s it is 0. A
  // fixed wait would start anew with each datagram. Eleven seconds cover the second tries at about
  // 5 s and leave one second to catch a third one after 10 s.
  while (device.Next(11s - (std::chrono::steady_clock::now() - t0) > 0s
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               11s - (std::chrono::steady_clock::now() - t0))
                         : 0ms)) {
    ++sent;
  }
  auto a = rp.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().What(), "receive timed out (5s)");
  auto b = m.get();
  ASSERT_FALSE(b.has_value());
  // ReadMultiProperty wraps the last error with the number of tries and the invoke ID. The ID
  // depends on the order in which the three threads started, so only the start and the end of the
  // text are compared.
  EXPECT_TRUE(b.error().What().starts_with("failed 2 tries: unable to receive id ")) << b.error().What();
  EXPECT_TRUE(b.error().What().ends_with(": receive timed out (5s)")) << b.error().What();
  // WriteProperty also tried twice, but it returns the last error without the count.
  auto c = w.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "receive timed out (5s)");
  EXPECT_EQ(sent, 5);  // 1 + 2 + 2
  const auto took = std::chrono::steady_clock::now() - t0;
  // Two tries of 5 s each put the lower bound at 10 s.
  EXPECT_GE(took, 10s);
  // The IDs came back: 20 more requests at once still get theirs.
  std::vector<std::future<Result<PropertyData>>> more;
  for (int i = 0; i < 20; ++i) more.push_back(std::async(std::launch::async, [&] { return r.c->ReadProperty(d, ReadAV1()); }));
  std::set<uint8_t> ids;
  sockaddr_in client{};
  for (int i = 0; i < 20; ++i) {
    auto req = device.Next(2s, &client);
    ASSERT_TRUE(req.has_value()) << i;
    ids.insert(InvokeOf(*req));
    device.SendTo(client, AckAV1(InvokeOf(*req)));
  }
  // A set drops repeats, so 20 entries mean that no two of these requests had the same ID.
  EXPECT_EQ(ids.size(), 20u);
  for (auto& f : more) EXPECT_TRUE(f.get().has_value());
}

TEST(BacnetClient, MultipleReadsRespectTheDevicesMaxApdu) {
  Station device;
  Running r(NewLocalClient());
  Device d = DeviceAt(device.port());
  MultiplePropertyData rpm;
  // The instance number differs per object, so nothing can be merged. At about nine octets for
  // each object the request comes to more than 140 octets, far above the limit of 50.
  for (uint32_t i = 1; i <= 16; ++i) {
    Object o;
    o.ID = {kAnalogInput, i};
    o.Properties.push_back(ReadAV1().Object.Properties[0]);
    rpm.Objects.push_back(o);
  }
  d.MaxApdu = 50;
  auto big = r.c->ReadMultiProperty(d, rpm);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().What().starts_with("read multiple property is too large (max: 50 given: "))
      << big.error().What();
  // A size of 0 is not read as "no limit"; it is refused with a text of its own.
  d.MaxApdu = 0;
  auto zero = r.c->ReadMultiProperty(d, rpm);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().What(), "device.CheckADPU() incorrect ADPU size: 0");
  // Both refusals happen before anything is sent, so the station must have received nothing.
  EXPECT_FALSE(device.Next(200ms).has_value()) << "a refused request was sent";
}

// Mutated datagrams (seeded, bounded) from another station through the real receive path while
// a request waits: the client neither crashes nor completes the request with them, and the
// device's reply still gets through.
TEST(BacnetClient, SurvivesMutatedDatagrams) {
  Station device, other;
  Running r(NewLocalClient());
  const Device d = DeviceAt(device.port());
  const char* const seeds[] = {
      "81 0A 00 17 01 00 30 01 0C 0C 00 00 00 01 19 55 3E 44 42 28 00 00 3F",
      "81 0A 00 21 01 00 30 02 0E 0C 00 00 00 01 1E 29 55 4E 44 42 28 00 00 4F 29 1C 5E 91 02 91 20 5F 1F",
      "81 0A 00 0D 01 00 50 04 0F 91 02 91 25",
      "81 0B 00 19 01 00 10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01 04",
      "81 0B 00 0C 01 00 10 08 09 00 19 64",
      "81 04 00 1F 0A 00 00 05 BA C0 01 00 10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01 04",
      "81 0B 00 09 01 88 FF FF 00 13 00 05",  // Network-Number-Is from a source
      "81 0B 00 0B 01 88 00 07 01 2A 01 00 05",  // I-Am-Router-To-Network
      "81 0A 00 0F 01 00 00 05 01 0C 0C 00 80 00 01 19 55",  // a confirmed request
  };
  // This request stays open during the whole flood. ReadProperty gives up after 5 s, so the
  // sending loop and the 200 ms check below have to fit into that time.
  auto pending = std::async(std::launch::async, [&] { return r.c->ReadProperty(d, ReadAV1()); });
  sockaddr_in client{};
  auto req = device.Next(2s, &client);
  ASSERT_TRUE(req.has_value());
  // The fixed seed makes a failing run repeatable with the same mutations.
  std::mt19937 rng(20261219);
  for (int i = 0; i < 3000; ++i) {
    // The index walks through the nine seeds in turn, so each kind of message is mutated at least
    // 333 times.
    auto b = Hex(seeds[static_cast<size_t>(i) % std::size(seeds)]);
    testing::Mutate(b, rng);
    other.SendTo(client, b);
    // A pause of 5 ms after each 200 datagrams gives the receive loop time to empty the socket;
    // otherwise many would be dropped by the system before the client had parsed them.
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "completed by another station";
  device.SendTo(client, AckAV1(InvokeOf(*req)));
  auto got = pending.get();
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->Object.Properties.at(0).Data, PropertyValue(21.5f));
}

// The object walk: the list length, its elements in batches, then names and descriptions.
TEST(BacnetClient, ObjectsWalksTheObjectList) {
  Station device;
  Running r(NewLocalClient());
  // The serving thread fills this without a lock. The test may read it only after the join below.
  std::vector<std::vector<uint8_t>> seen;
  std::jthread serve([&](std::stop_token st) {
    // Counts the multiple requests, because the first one asks for list elements and the later
    // ones for names and descriptions; the service number alone does not separate them.
    int rpm = 0;
    while (!st.stop_requested()) {
      sockaddr_in from{};
      // The short wait brings the loop back to its stop check at least every 50 ms while no
      // request arrives.
      auto d = device.Next(50ms, &from);
      if (!d) continue;
      seen.push_back(*d);
      std::vector<uint8_t> apdu;
      if (testing::ServiceOf(*d) == kReadProperty) {
        apdu = Hex("30 00 0C 0C 02 00 00 07 19 4C 29 00 3E 21 02 3F");  // 2 objects
      } else if (++rpm == 1) {  // elements 1 and 2: AV1, AI5
        apdu = Hex("30 00 0E 0C 02 00 00 07 1E 29 4C 39 01 4E C4 00 80 00 01 4F 29 4C 39 02 4E C4 00 00 00 05 4F 1F");
      } else {  // names and descriptions, AI5 then AV1 (by type)
        apdu = Hex("30 00 0E 0C 00 00 00 05 1E 29 4D 4E 74 00 54 30 31 4F 29 1C 4E 73 00 61 62 4F 1F"
                   " 0C 00 80 00 01 1E 29 4D 4E 73 00 53 50 4F 29 1C 4E 71 00 4F 1F");
      }
      apdu[1] = InvokeOf(*d);
      device.SendTo(from, Answer(apdu));
    }
  });
  Device d = DeviceAt(device.port(), 7);
  auto got = r.c->Objects(d);
  // The thread is stopped and joined before any assertion, which also makes the reads of seen
  // below free of a data race.
  serve.request_stop();
  serve.join();
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->Objects.Len(), 2u);
  EXPECT_EQ(got->Objects.Types[kAnalogInput][5].Name, "T01");
  EXPECT_EQ(got->Objects.Types[kAnalogInput][5].Description, "ab");
  EXPECT_EQ(got->Objects.Types[kAnalogValue][1].Name, "SP");
  EXPECT_EQ(got->Objects.Types[kAnalogValue][1].Description, "");
  EXPECT_EQ(got->ObjectSlice().size(), 2u);
  // One request for the length, one for both elements, and one for both objects' names and
  // descriptions. Fetching them singly would have taken more.
  ASSERT_EQ(seen.size(), 3u);
  // Object_List[0] of device 7, then elements 1 and 2 in one request.
  EXPECT_EQ(testing::ToHex(std::vector<uint8_t>(seen[0].begin() + 10, seen[0].end())), "0C 02 00 00 07 19 4C 29 00");
  // Ten octets are skipped: four of BVLC, two of NPDU and four of the request header up to the
  // service number. The two indexes, 09 4C 19 01 and 09 4C 19 02, share one object identifier.
  EXPECT_EQ(testing::ToHex(std::vector<uint8_t>(seen[1].begin() + 10, seen[1].end())),
            "0C 02 00 00 07 1E 09 4C 19 01 09 4C 19 02 1F");

  // A device that cannot say how long its list is.
  Station silent_list;
  std::jthread refuse([&](std::stop_token st) {
    while (!st.stop_requested()) {
      sockaddr_in from{};
      auto q = silent_list.Next(50ms, &from);
      if (!q) continue;
      auto e = Hex("50 00 0C 91 02 91 20");
      e[1] = InvokeOf(*q);
      silent_list.SendTo(from, Answer(e));
    }
  });
  // The error text lists the failed steps from the outermost inwards. The refusing thread needs no
  // explicit stop, as its destructor requests one and joins while silent_list still exists.
  auto bad = r.c->Objects(DeviceAt(silent_list.port(), 7));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(),
            "unable to get object list: unable to get list length: reading property failed: error class PropertyError "
            "code UnknownProperty");
}

using testing::DevicePeer;

// The real device answers ReadPropertyMultiple property by property: an error marks its own
// property, the others keep their values; a write with priority 8 is read back.
TEST(BacnetPeer, ClientReadsAndWritesTheDevice) {
  const uint16_t port = FreeUDPPort();
  DevicePeer peer(port);
  // The device runs in a separate process, so its output is added to the message when it does not
  // start.
  ASSERT_TRUE(peer.Start()) << "tests/peers-js needs npm ci\n" << peer.Output();
  Running r(NewLocalClient());
  const Device d = DeviceAt(port);

  PropertyData max;
  max.Object.ID = {kDeviceType, 1234};
  Property p62;
  p62.Type = 62;
  max.Object.Properties.push_back(p62);
  auto m = r.c->ReadProperty(d, max);
  ASSERT_TRUE(m.has_value()) << m.error().What();
  // The helper returns a flag and the number; the flag shows that the value could be read as an
  // unsigned integer.
  EXPECT_EQ(helpers::data::ToUint32(*m), std::make_pair(true, uint32_t{1476}));

  MultiplePropertyData rpm;
  // Adds an object entry per property, even for an object already in the list. AnalogValue 1
  // therefore appears twice, and the checks below rely on the answers coming back as five entries
  // in the order of the request.
  auto add = [&](ObjectType t, ObjectInstance i, PropertyType prop) {
    Object o;
    o.ID = {t, i};
    Property p;
    p.Type = prop;
    o.Properties.push_back(p);
    rpm.Objects.push_back(o);
  };
  add(kAnalogValue, 1, kPresentValue);
  add(kAnalogValue, 1, kDescription);  // answers an error
  add(kBinaryValue, 1, kPresentValue);
  add(kMultiStateValue, 1, kPresentValue);
  add(kAnalogInput, 13, kPresentValue);
  auto got = r.c->ReadMultiProperty(d, rpm);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  ASSERT_EQ(got->Objects.size(), 5u);
  EXPECT_EQ(got->Objects[0].Properties.at(0).Data, PropertyValue(21.5f));
  // The refused description is stored as an error in its own property, with code 32 for an unknown
  // property, and the call as a whole still succeeds.
  ASSERT_TRUE(got->Objects[1].Properties.at(0).Error.has_value());
  EXPECT_EQ(got->Objects[1].Properties[0].Error->Code, 32u);
  EXPECT_EQ(got->Objects[2].Properties.at(0).Data, PropertyValue(uint32_t{1}));  // Enumerated reads as unsigned
  EXPECT_EQ(got->Objects[3].Properties.at(0).Data, PropertyValue(uint32_t{3}));
  EXPECT_EQ(got->Objects[4].Properties.at(0).Data, PropertyValue(32.5f));

  PropertyData wp = ReadAV1();
  wp.Object.Properties[0].Data = 55.5f;
  wp.Object.Properties[0].Priority = 8;
  ASSERT_TRUE(r.c->WriteProperty(d, wp).has_value());
  // The device logs object type 2, which is AnalogValue, and instance 1. Waiting for this line
  // comes before the priority check, because that one looks only at output already collected.
  EXPECT_TRUE(peer.node->WaitFor("WROTE 2:1", 2s));
  EXPECT_NE(peer.Output().find("priority 8"), std::string::npos) << peer.Output();
  auto back = r.c->ReadProperty(d, ReadAV1());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Object.Properties.at(0).Data, PropertyValue(55.5f));

  // The copy keeps the value and the priority and changes only the instance, so the refusal comes
  // from the object that is addressed.
  PropertyData unknown = wp;
  unknown.Object.ID = {kAnalogValue, 99};
  auto e = r.c->WriteProperty(d, unknown);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().What(), "error class PropertyError code WriteAccessDenied");
}

// Who-Is finds the device: with a /32 link the broadcast address is the host itself on 47808,
// where the device listens (lock bacnet_47808).
TEST(BacnetDiscovery, WhoIsFindsTheDevice) {
  // The device must use 47808 here, since the link sends its broadcasts to that port whatever port
  // the client itself is bound to.
  DevicePeer peer(47808);
  ASSERT_TRUE(peer.Start()) << peer.Output();
  ClientSettings s;
  s.Ip = "127.0.0.1";
  s.SubnetPrefix = 32;
  s.Port = FreeUDPPort();
  auto c = NewClient(s);
  ASSERT_TRUE(c.has_value()) << c.error().What();
  Running r(std::move(*c));
  const auto t0 = std::chrono::steady_clock::now();
  auto found = r.c->WhoIs({});
  ASSERT_TRUE(found.has_value()) << found.error().What();
  ASSERT_EQ(found->size(), 1u) << peer.Output();
  // This refers to an element of found, which therefore has to stay alive and unchanged until the
  // last read.
  const Device& d = found->front();
  EXPECT_EQ(d.DeviceID, 1234);
  EXPECT_EQ(d.Ip, "127.0.0.1");
  EXPECT_EQ(d.Port, 47808);
  EXPECT_EQ(d.Vendor, 999u);
  // The size comes from the device's answer, not from a test helper; a zero would make later
  // multiple reads fail.
  EXPECT_GT(d.MaxApdu, 0u);
  // It ends 2 s after the last answer, not at the 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A range that leaves the device out gets no answer.
  auto none = r.c->WhoIs({.Low = 1, .High = 1000});
  // No answer is a successful, empty result and not an error. Device 1234 lies above the upper
  // limit of 1000.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The device read through the found address.
  auto v = r.c->ReadProperty(d, ReadAV1());
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_EQ(v->Object.Properties.at(0).Data, PropertyValue(21.5f));
}

}  // namespace
}  // namespace corvane::protocol::bacnet
