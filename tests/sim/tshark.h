// Wireshark's dissectors as an independent judge of our frames: packets are written as a
// text2pcap dump with dummy Ethernet, IP and TCP headers on the protocol's port, then read back
// by tshark, whose verbose tree of the named protocol is returned.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct Packet {
  bool toServer;  // client to server, else server to client
  std::vector<uint8_t> bytes;
};

// Hex bytes as a trace line prints them ("46 49 4e 53 ..."), back to bytes.
inline std::vector<uint8_t> FromHexSpaced(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The verbose tshark tree (-V -O proto) of the packets on TCP port `port` ("" on failure).
inline std::string Dissect(uint16_t port, const std::vector<Packet>& packets, const std::string& proto) {
  char dir[] = "/tmp/corvane-tshark-XXXXXX";
  if (!::mkdtemp(dir)) return "";
  const std::string txt = std::string(dir) + "/frames.txt", pcap = std::string(dir) + "/frames.pcap";
  {
    std::ofstream f(txt);
    for (const auto& p : packets) {
      // text2pcap -D: "O" packets get the ports swapped, so server-bound ones are marked "O".
      f << (p.toServer ? "O" : "I") << "\n";
      for (size_t i = 0; i < p.bytes.size(); i += 16) {
        char line[24];
        std::snprintf(line, sizeof line, "%06zx", i);
        f << line;
        for (size_t j = i; j < i + 16 && j < p.bytes.size(); ++j) {
          char b[4];
          std::snprintf(b, sizeof b, " %02x", p.bytes[j]);
          f << b;
        }
        f << "\n";
      }
    }
  }
  const std::string ports = std::to_string(40000) + "," + std::to_string(port);
  std::string out;
  const std::string cmd = "text2pcap -q -D -T " + ports + " " + txt + " " + pcap + " >/dev/null 2>&1 && tshark -r " +
                          pcap + " -V -O " + proto + " 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace corvane::testing
