// Our datagrams judged by Wireshark's BACnet dissector: each is wrapped in Ethernet, IPv4 and
// UDP headers on port 47808, written to a pcap file and read back with `tshark -V`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/encoding/encoding.h"
#include "protocol/bacnet/testing/hex.h"

namespace corvane::protocol::bacnet::encoding {
namespace {

using namespace btypes;

// One UDP payload and its direction; `bvlc` holds the whole datagram from the BVLC type octet on,
// and WritePcap adds the lower headers.
struct Frame {
  bool from_client;
  Octets bvlc;
};

// Appends in network order, high octet first: 47808 (0xBAC0) becomes BA C0.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
// Shifts rather than copying memory, so the file is little-endian on any host. The magic number
// comes out as D4 C3 B2 A1, from which a reader learns the order of the other header fields.
void PutLE32(std::ofstream& f, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.put(static_cast<char>(v >> (8 * i)));
}

// A classic pcap with Ethernet frames: client 10.0.0.1:47808, device 10.0.0.2:47808.
void WritePcap(const std::string& path, const std::vector<Frame>& frames) {
  std::ofstream f(path, std::ios::binary);
  PutLE32(f, 0xA1B2C3D4);
  f.put(2), f.put(0), f.put(4), f.put(0);  // version 2.4
  // Time zone offset, timestamp accuracy, the longest packet kept, and link type 1 for Ethernet.
  PutLE32(f, 0), PutLE32(f, 0), PutLE32(f, 65535), PutLE32(f, 1);
  uint32_t t = 0;
  for (const auto& fr : frames) {
    std::string ip;
    const uint8_t src = fr.from_client ? 1 : 2, dst = fr.from_client ? 2 : 1;
    // Each length counts its own header: a 12-octet BVLC gives a UDP length of 20 and an IP total
    // of 40.
    const uint16_t udp_len = static_cast<uint16_t>(8 + fr.bvlc.size());
    const uint16_t total = static_cast<uint16_t>(20 + udp_len);
    // The zero octet is appended as a char because "\0" as a C string would add nothing.
    ip += "\x45"; ip += '\0';
    Put16(ip, total);
    Put16(ip, 0), Put16(ip, 0);
    // A time to live of 64, then protocol 17, which is UDP.
    ip += '\x40'; ip += '\x11';
    Put16(ip, 0);  // checksum, filled below
    ip += std::string{10, 0, 0, static_cast<char>(src)} + std::string{10, 0, 0, static_cast<char>(dst)};
    // The IPv4 header checksum adds the ten 16-bit words while the checksum field is still zero,
    // folds the carries back into the low 16 bits and stores the complement. It has to run before
    // the UDP header is appended only in the sense that it covers just the first 20 octets.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint8_t>(ip[i]) << 8 | static_cast<uint8_t>(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<char>(~sum >> 8);
    ip[11] = static_cast<char>(~sum & 0xFF);
    // Source port, destination port, length and checksum; a UDP checksum of zero over IPv4 means
    // that none was computed.
    Put16(ip, 47808), Put16(ip, 47808), Put16(ip, udp_len), Put16(ip, 0);
    ip.append(fr.bvlc.begin(), fr.bvlc.end());
    std::string eth(12, '\x02');
    eth[5] = static_cast<char>(src), eth[11] = static_cast<char>(dst);
    // EtherType 0x0800 for IPv4, with the zero octet again added as a char.
    eth += "\x08";
    eth += '\0';
    const std::string pkt = eth + ip;
    // The record header holds seconds, microseconds, the octets kept and the octets on the wire.
    // Frames are one second apart, and the two equal sizes mark the packet as complete.
    PutLE32(f, ++t), PutLE32(f, 0), PutLE32(f, static_cast<uint32_t>(pkt.size())),
        PutLE32(f, static_cast<uint32_t>(pkt.size()));
    f.write(pkt.data(), static_cast<std::streamsize>(pkt.size()));
  }
}

// NPDU + service, wrapped in an Original-Unicast (or -Broadcast) BVLC.
Octets Datagram(bool broadcast, bool expecting_reply, const std::function<Result<>(Encoder&)>& service) {
  // The NPDU goes into the encoder first because the service octets must follow it. The BVLC is
  // built last, since its length field depends on the finished body.
  Encoder body;
  NPDU n;
  n.Version = 1;
  n.ExpectingReply = expecting_reply;
  n.HopCount = 255;
  body.NPDU(n);
  auto r = service(body);
  // EXPECT is used because ASSERT can only return from a void function; after a failure the frame
  // is still built and returned.
  EXPECT_TRUE(r.has_value()) << r.error().What();
  Encoder out;
  // The 4 added octets are the BVLC header itself (type, function and a two-octet length), so a
  // 12-octet body is announced as 16.
  EXPECT_TRUE(out.BVLC(kBVLCTypeBacnetIP, broadcast ? kBacFuncBroadcast : kBacFuncUnicast,
                       static_cast<uint16_t>(body.Bytes().size() + 4), body.Bytes())
                  .has_value());
  return out.Bytes();
}

// Device answers are given as hex from the NPDU on, so only the BVLC header comes from our
// encoder.
Octets Device(const char* npdu_apdu_hex) {
  Octets body = testing::Hex(npdu_apdu_hex);
  Encoder out;
  (void)out.BVLC(kBVLCTypeBacnetIP, kBacFuncUnicast, static_cast<uint16_t>(body.size() + 4), body);
  return out.Bytes();
}

// Runs the command through the shell and collects its standard output. If the pipe cannot be
// opened the result is empty, which the caller must check; the exit status is not passed on.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(BacnetWire, TsharkDecodesOurFrames) {
  // A missing tshark fails the test instead of skipping it, so a run cannot pass without the
  // dissector.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_FAIL() << "tshark is not installed";

  PropertyData rp;
  rp.Object.ID = {kAnalogInput, 1};
  rp.Object.Properties.push_back(Property{});
  rp.Object.Properties[0].Type = kPresentValue;

  MultiplePropertyData rpm;
  // Objects 1 and 3 are analog inputs and object 2 is a binary value. The third also asks for
  // element 8 of its priority array, so one request covers several properties and an array index.
  for (ObjectInstance i = 0; i < 3; ++i) {
    Object o;
    o.ID = {i == 1 ? kBinaryValue : kAnalogInput, i + 1};
    Property p;
    p.Type = kPresentValue;
    o.Properties.push_back(p);
    if (i == 2) {
      p.Type = kPriorityArray;
      p.ArrayIndex = 8;
      o.Properties.push_back(p);
    }
    rpm.Objects.push_back(o);
  }

  PropertyData wp;
  wp.Object.ID = {kAnalogValue, 3};
  wp.Object.Properties.push_back(Property{});
  wp.Object.Properties[0].Type = kPresentValue;
  wp.Object.Properties[0].Data = 21.5f;
  wp.Object.Properties[0].Priority = 8;

  // The copy keeps the present-value property. The value is an unsigned 1, while the text wanted
  // below shows it as an enum index.
  PropertyData wbo = wp;
  wbo.Object.ID = {kBinaryOutput, 1};
  wbo.Object.Properties[0].Data = uint32_t{1};
  wbo.Object.Properties[0].Priority = 0;

  IAm iam;
  iam.ID = {kDeviceType, 1234};
  iam.MaxApdu = 1476;
  iam.Segmentation = Enumerated{3};
  iam.Vendor = 260;

  // Frames are in conversation order, and the fourth octet of each hex answer repeats the invoke
  // ID (1 to 4) of the request before it.
  const std::vector<Frame> frames = {
      {true, Datagram(true, false, [](Encoder& e) { return e.WhoIs(0, 100); })},
      {true, Datagram(true, false, [](Encoder& e) { return e.WhoIs(-1, -1); })},
      {false, Datagram(true, false, [&](Encoder& e) { return e.IAm(iam); })},
      {true, Datagram(false, true, [&](Encoder& e) { return e.ReadProperty(1, rp); })},
      {false, Device("01 00 30 01 0C 0C 00 00 00 01 19 55 3E 44 42 28 00 00 3F")},
      {true, Datagram(false, true, [&](Encoder& e) { return e.ReadMultipleProperty(2, rpm); })},
      {false, Device("01 00 30 02 0E 0C 00 00 00 01 1E 29 55 4E 44 42 28 00 00 4F 29 1C 5E 91 02 91 20 5F 1F")},
      {true, Datagram(false, true, [&](Encoder& e) { return e.WriteProperty(3, wp); })},
      {false, Device("01 00 20 03 0F")},
      {true, Datagram(false, true, [&](Encoder& e) { return e.WriteProperty(4, wbo); })},
      {false, Device("01 00 50 04 0F 91 02 91 25")},
  };

  const std::string pcap = ::testing::TempDir() + "/bacnet_frames.pcap";
  WritePcap(pcap, frames);
  // Standard error is merged in so that tshark's own complaints appear in the failure messages.
  const std::string out = Output("tshark -r " + pcap + " -V 2>&1");
  ASSERT_FALSE(out.empty());
  // Every frame reached the application layer, with nothing malformed or flagged as an error.
  size_t apdus = 0;
  // Counts one heading per decoded APDU; the 11 frames must give 11.
  for (size_t at = out.find("Building Automation and Control Network APDU"); at != std::string::npos;
       at = out.find("Building Automation and Control Network APDU", at + 1)) {
    ++apdus;
  }
  EXPECT_EQ(apdus, frames.size()) << out;
  // The Expert Info strings have no closing bracket because tshark prints a group name after the
  // severity.
  for (const char* bad : {"Malformed", "Expert Info (Error", "Expert Info (Warning", "[Unknown"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
  }
  // These are searched in the whole output, so a match shows that the text occurs somewhere, not
  // in which frame.
  for (const char* want : {"who-Is", "i-Am", "readProperty", "readPropertyMultiple", "writeProperty",
                           "present-value", "priority-array", "analog-value, 3", "binary-output, 1",
                           "device, 1234", "unknown-property", "Present Value (enum index): 1", "Priority: (Unsigned) 8", "21.5", "42"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Keeps the full dissection next to the pcap when a check has failed.
  if (HasFailure()) std::ofstream(::testing::TempDir() + "/bacnet_tshark.txt") << out;
}

}  // namespace
}  // namespace corvane::protocol::bacnet::encoding
