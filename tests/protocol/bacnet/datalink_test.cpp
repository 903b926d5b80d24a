// The UDP data link: addresses and broadcast computation, and datagrams on loopback, including a
// real BACnet device (@bacnet-js/client) answering requests built by our encoder.
#include "protocol/bacnet/datalink/datalink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "protocol/bacnet/encoding/encoding.h"
#include "protocol/bacnet/testing/hex.h"
#include "support/ports.h"
#include "support/process.h"

namespace corvane::protocol::bacnet::datalink {
namespace {

using namespace std::chrono_literals;
using namespace btypes;
using testing::ToHex;

uint16_t FreeUDPPort() { return static_cast<uint16_t>(corvane::testing::FreePort()); }

TEST(BacnetDatalink, BroadcastAddresses) {
  const std::tuple<const char*, const char*> cases[] = {
      {"192.168.1.10/24", "192.168.1.255"}, {"10.1.2.3/8", "10.255.255.255"}, {"172.16.5.4/32", "172.16.5.4"},
      {"172.16.5.4/20", "172.16.15.255"},   {"127.0.0.1/8", "127.255.255.255"}, {"8.8.8.8/0", "255.255.255.255"}};
  for (const auto& [cidr, bcast] : cases) {
    auto n = ParseCIDR(cidr);
    ASSERT_TRUE(n.has_value()) << cidr;
    EXPECT_EQ(fmt::format("{}.{}.{}.{}", n->Broadcast[0], n->Broadcast[1], n->Broadcast[2], n->Broadcast[3]), bcast)
        << cidr;
  }
  // In order: no prefix, a prefix above 32, three octets only, no address at all, and a slash with
  // nothing after it.
  for (const char* bad : {"192.168.1.10", "192.168.1.10/33", "192.168.1/24", "x/24", "192.168.1.10/"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
  // A well-formed IPv6 network is refused with a text of its own, apart from malformed input.
  auto v6 = ParseCIDR("fe80::1/64");
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().What(), "only IPv4 networks carry BACnet/IP here: fe80::1/64");

  // An IPv4 address in its 16-octet mapped form must give the same six octets as the short form:
  // the last four octets, then the port with the high octet first.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20};
  Address a = IPPortToAddress(mapped, 47808);
  EXPECT_EQ(ToHex(a.Mac), "C0 A8 01 14 BA C0");
  EXPECT_EQ(a.MacLen, 6);
  EXPECT_EQ(a.Net, 0);
  EXPECT_TRUE(a.Adr.empty());
}

TEST(BacnetDatalink, LinkAddressesAndLoopback) {
  const uint16_t port = FreeUDPPort();
  auto link = NewUDPDataLink("192.168.1.10/24", port);
  ASSERT_TRUE(link.has_value()) << link.error().What();
  const auto mine = (*link)->GetMyAddress();
  EXPECT_EQ(ToHex(Octets(mine.Mac.begin(), mine.Mac.begin() + 4)), "C0 A8 01 0A");
  EXPECT_EQ(mine.Mac[4] * 256 + mine.Mac[5], port);
  EXPECT_EQ(ToHex((*link)->GetBroadcastAddress().Mac), "C0 A8 01 FF BA C0");  // always 47808

  // The first link is still open here, so the second cannot bind the same port, and the error must
  // name the failed listen step.
  auto again = NewUDPDataLink("192.168.1.10/24", port);
  ASSERT_FALSE(again.has_value());  // the port is taken
  EXPECT_NE(again.error().What().find("listen udp"), std::string::npos) << again.error().What();

  const uint16_t peer_port = FreeUDPPort();
  auto peer = NewUDPDataLinkFromIP("127.0.0.1", 8, peer_port);
  ASSERT_TRUE(peer.has_value());
  Address to = IPPortToAddress(std::array<uint8_t, 4>{127, 0, 0, 1}, port);
  // The six octets are a complete datagram. Send passes them on as they are and adds no header of
  // its own, as the size and the content on the receiving side show.
  const Octets hello = {0x81, 0x0A, 0x00, 0x06, 0x01, 0x00};
  auto sent = (*peer)->Send(hello, NPDU{}, to);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, hello.size());
  std::array<uint8_t, 1500> buf{};
  auto got = (*link)->Receive(buf, 2s);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->Size, hello.size());
  EXPECT_EQ(Octets(buf.begin(), buf.begin() + 6), hello);
  // The sender's address includes its port, so a reply can be sent straight back to it.
  EXPECT_EQ(got->From, IPPortToAddress(std::array<uint8_t, 4>{127, 0, 0, 1}, peer_port));

  Address one;
  // A usable address needs four octets of IP and two of port, so Send refuses this one before
  // anything goes out.
  one.Mac = {1};
  auto short_mac = (*peer)->Send(hello, NPDU{}, one);
  ASSERT_FALSE(short_mac.has_value());
  EXPECT_EQ(short_mac.error().What(), "mac is too short at 1");

  EXPECT_FALSE((*link)->Receive(buf, 100ms).has_value());  // nothing more: the deadline ends the wait
  // Close ends a receive that waits in another task.
  auto waiting = std::async(std::launch::async, [&] { return (*link)->Receive(buf, 10s); });
  // The pause gives the other task time to enter Receive, so that Close meets a receive that is
  // really waiting. The result must be there within 2 s, well before the receive's own limit of 10
  // s, which shows that Close ended it.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*link)->Close().has_value());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

TEST(BacnetDatalink, InterfaceLookups) {
  auto lo = FindCIDRAddress("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().What();
  EXPECT_EQ(*lo, "127.0.0.1/8");
  auto by_ip = FindCIDRAddressByIP("127.0.0.1");
  ASSERT_TRUE(by_ip.has_value());
  EXPECT_EQ(*by_ip, "127.0.0.1/8");
  auto none = NewUDPDataLinkFromIPV4("127.000.000.001", 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), "no valid broadcasting address was found by ip 127.000.000.001");
  EXPECT_FALSE(FindCIDRAddress("no-such-if0").has_value());
}

// Requests from our encoder, through our link, answered by an independent BACnet stack.
TEST(BacnetPeer, DeviceAnswersOurRequests) {
  const std::string js = std::string(CORVANE_SOURCE_DIR) + "/tests/peers-js";
  ASSERT_TRUE(std::filesystem::exists(js + "/node_modules/@bacnet-js/client"))
      << "tests/peers-js/node_modules/@bacnet-js/client is missing (scripts/install-deps.sh --peers runs npm ci)";
  const uint16_t device_port = FreeUDPPort();
  corvane::testing::ChildProcess node;
  ASSERT_TRUE(node.Start({"/usr/bin/node", js + "/bacnet_device.js", std::to_string(device_port), "1234"}));
  // Datagrams sent before the device listens would be lost, as nothing here sends them again, so
  // the first request waits for this line.
  ASSERT_TRUE(node.WaitFor("READY", 20s)) << node.Output();

  auto link = NewUDPDataLinkFromIP("127.0.0.1", 8, FreeUDPPort());
  ASSERT_TRUE(link.has_value());
  const Address device = IPPortToAddress(std::array<uint8_t, 4>{127, 0, 0, 1}, device_port);
  // Declared outside the lambda because the decoder it returns is built over this buffer. Each
  // reply has to be read before the next exchange fills the buffer again.
  std::array<uint8_t, 1500> buf{};

  // One confirmed request and its reply, decoded down to the service data.
  auto exchange = [&](uint8_t invoke, const std::function<Result<>(encoding::Encoder&)>& service,
                      APDU& apdu) -> std::optional<encoding::Decoder> {
    // The body is encoded first because the BVLC header placed before it states the total length:
    // the body plus its own four octets, so 13 octets are announced as 17.
    encoding::Encoder body;
    NPDU n;
    n.ExpectingReply = true;
    n.HopCount = 255;
    body.NPDU(n);
    if (!service(body)) return std::nullopt;
    encoding::Encoder dgram;
    (void)dgram.BVLC(kBVLCTypeBacnetIP, kBacFuncUnicast, static_cast<uint16_t>(body.Bytes().size() + 4), body.Bytes());
    if (!(*link)->Send(dgram.Bytes(), n, device)) return std::nullopt;
    auto got = (*link)->Receive(buf, 3s);
    if (!got) return std::nullopt;
    EXPECT_EQ(got->From, device);
    // Only the octets received are handed over; the rest of the buffer may still hold parts of an
    // earlier, longer reply.
    encoding::Decoder d(std::span<const uint8_t>(buf.data(), got->Size));
    BVLC b;
    NPDU rn;
    // The layers are decoded from the outside inwards with one decoder, each starting where the
    // last one ended. Afterwards it stands at the service data, which the caller decodes itself.
    if (!d.BVLC(b) || !d.NPDU(rn).second) return std::nullopt;
    auto a = d.APDU(apdu);
    EXPECT_TRUE(a.has_value()) << a.error().What();
    EXPECT_EQ(apdu.InvokeID, invoke);
    return d;
  };

  PropertyData rp;
  rp.Object.ID = {kAnalogValue, 1};
  rp.Object.Properties.resize(1);
  rp.Object.Properties[0].Type = kPresentValue;
  APDU a;
  auto d = exchange(1, [&](encoding::Encoder& e) { return e.ReadProperty(1, rp); }, a);
  ASSERT_TRUE(d.has_value()) << node.Output();
  // The PDU type is checked before the service data is decoded, because only a Complex-ACK carries
  // the property value.
  ASSERT_EQ(a.DataType, kComplexAck);
  PropertyData ack;
  ASSERT_TRUE(d->ReadProperty(ack).has_value());
  EXPECT_EQ(ack.Object.Properties.at(0).Data, PropertyValue(21.5f));

  // The object list with an array index, then the whole list.
  PropertyData count = rp;
  count.Object.ID = {kDeviceType, 1234};
  count.Object.Properties[0].Type = kObjectList;
  // Index 0 of an array property asks for the number of its elements and not for an element.
  count.Object.Properties[0].ArrayIndex = 0;
  d = exchange(2, [&](encoding::Encoder& e) { return e.ReadProperty(2, count); }, a);
  ASSERT_TRUE(d.has_value()) << node.Output();
  // The index is compared only when the device answers with data; a reply of another PDU type also
  // passes here.
  if (a.DataType == kComplexAck) {
    PropertyData c;
    ASSERT_TRUE(d->ReadProperty(c).has_value());
    EXPECT_EQ(c.Object.Properties.at(0).ArrayIndex, 0u);
  }
  count.Object.Properties[0].ArrayIndex = kArrayAll;
  d = exchange(3, [&](encoding::Encoder& e) { return e.ReadProperty(3, count); }, a);
  ASSERT_TRUE(d.has_value());
  PropertyData list;
  ASSERT_TRUE(d->ReadProperty(list).has_value());
  // As returns null when the value has another type, so the pointer is checked before the list is
  // used.
  const auto* objects = list.Object.Properties.at(0).Data.As<ValueList>();
  ASSERT_NE(objects, nullptr);
  ASSERT_EQ(objects->size(), 18u);
  EXPECT_EQ((*objects)[5], PropertyValue(ObjectID{kMultiStateValue, 1}));

  // WriteProperty with priority 8, then read back.
  PropertyData wp = rp;
  wp.Object.Properties[0].Data = 42.25f;
  wp.Object.Properties[0].Priority = 8;
  d = exchange(4, [&](encoding::Encoder& e) { return e.WriteProperty(4, wp); }, a);
  ASSERT_TRUE(d.has_value());
  // A Simple-ACK carries no value, so the device's log and the read-back have to show that the
  // write took effect.
  EXPECT_EQ(a.DataType, kSimpleAck);
  EXPECT_TRUE(node.WaitFor("WROTE 2:1", 2s)) << node.Output();
  EXPECT_NE(node.Output().find("priority 8"), std::string::npos) << node.Output();
  d = exchange(5, [&](encoding::Encoder& e) { return e.ReadProperty(5, rp); }, a);
  ASSERT_TRUE(d.has_value());
  // ack still holds 21.5 from the first read, so 42.25 at index 0 also shows that decoding
  // replaces the old property and does not append to it.
  ASSERT_TRUE(d->ReadProperty(ack).has_value());
  EXPECT_EQ(ack.Object.Properties.at(0).Data, PropertyValue(42.25f));

  // A BinaryOutput present value goes out as Enumerated.
  PropertyData bo = wp;
  bo.Object.ID = {kBinaryOutput, 1};
  // The value is a plain unsigned integer. The encoder has to choose the type from the object and
  // property, and the device reports type 9, the application tag of Enumerated.
  bo.Object.Properties[0].Data = uint32_t{1};
  d = exchange(6, [&](encoding::Encoder& e) { return e.WriteProperty(6, bo); }, a);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(a.DataType, kSimpleAck);
  EXPECT_TRUE(node.WaitFor("WROTE 4:1 [{\"type\":9,\"value\":1}]", 2s)) << node.Output();

  // An unknown property answers an error PDU.
  PropertyData desc = rp;
  desc.Object.Properties[0].Type = kDescription;
  d = exchange(7, [&](encoding::Encoder& e) { return e.ReadProperty(7, desc); }, a);
  ASSERT_TRUE(d.has_value());
  // An Error PDU still counts as an exchange that worked. Class 2 and code 32 are already in the
  // decoded APDU, so no service data is read afterwards.
  EXPECT_EQ(a.DataType, kErrorPDU);
  EXPECT_EQ(a.Error.Class, 2);
  EXPECT_EQ(a.Error.Code, 32u);
}

}  // namespace
}  // namespace corvane::protocol::bacnet::datalink
