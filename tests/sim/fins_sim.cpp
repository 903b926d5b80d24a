// An Omron CS/CJ PLC that answers FINS commands over FINS/TCP, written from Omron's FINS
// command reference (W342) and the FINS/TCP description of the Ethernet unit manuals (W421):
// the node-address handshake (command 0 answered by command 1), FINS frames (command 2),
// MEMORY AREA READ (01 01), MEMORY AREA WRITE (01 02) and CLOCK READ (07 01).
//
//   fins_sim [--port N] [--control N] [--node N] [--delay-ms N]
//
// Memory areas (word code / bit code): CIO B0/30, WR B1/31, HR B2/32, AR B3/33, DM 82/02,
// EM bank 0 A0/20, timer/counter present values 89 with their completion flags 09, index
// registers DC (one word each here), task flags 46 (one byte per flag). Bit access addresses a
// word and a bit 0-15; each item is one byte, 00 or 01, and items run on into the next word.
// Wrong area code: end code 11 01; address or bit out of range: 11 03; another command:
// 04 01. DM N starts as N & 0xFFFF, the rest as 0.
//
// Control (a line protocol on a second TCP port):
//   "get DM 100 3" -> "1 2 3" (flags of 09/46 as 0/1)      "set DM 100 1 2 3" -> "ok"
//   "delay MS"   every reply waits MS first                "drop N"  the next N frames go unanswered
//   "sid N"      replies carry the SID plus N              "endcode HEX" the next reply's end code
//   "tcperror N" the next frame reply has FINS/TCP error N "handshake N" the next handshake fails with N
//   "handshakes" -> the number of handshakes served
// Prints "READY <port> <control port>" once it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_server.h"

namespace {

using sim::ReadFull;
using sim::WriteAll;

using Bytes = std::vector<uint8_t>;

struct Area {
  std::string name;
  bool flags;  // one byte per address (09, 46), else 16-bit words
  size_t size;
};

std::mutex mu;
std::map<std::string, std::vector<uint16_t>> memory;  // flags hold 0/1 per address
uint8_t serverNode = 1;
std::atomic<int> delayMs{0}, dropNext{0}, sidShift{0}, tcpErrorNext{0}, handshakeErrorNext{0}, handshakes{0};
std::atomic<int> endCodeNext{-1};

const std::map<std::string, Area> kAreas = {
    {"CIO", {"CIO", false, 6144}}, {"WR", {"WR", false, 512}},   {"HR", {"HR", false, 1536}},
    {"AR", {"AR", false, 960}},    {"DM", {"DM", false, 32768}}, {"EM", {"EM", false, 32768}},
    {"TC", {"TC", false, 8192}},   {"TS", {"TS", true, 8192}},   {"IR", {"IR", false, 16}},
    {"TK", {"TK", true, 128}},
};

// Area code -> (area, bit access).
std::optional<std::pair<std::string, bool>> AreaOf(uint8_t code) {
  switch (code) {
    case 0xB0: return std::pair{"CIO", false};
    case 0x30: return std::pair{"CIO", true};
    case 0xB1: return std::pair{"WR", false};
    case 0x31: return std::pair{"WR", true};
    case 0xB2: return std::pair{"HR", false};
    case 0x32: return std::pair{"HR", true};
    case 0xB3: return std::pair{"AR", false};
    case 0x33: return std::pair{"AR", true};
    case 0x82: return std::pair{"DM", false};
    case 0x02: return std::pair{"DM", true};
    case 0xA0: return std::pair{"EM", false};
    case 0x20: return std::pair{"EM", true};
    case 0x89: return std::pair{"TC", false};
    case 0x09: return std::pair{"TS", true};
    case 0xDC: return std::pair{"IR", false};
    case 0x46: return std::pair{"TK", true};
    default: return std::nullopt;
  }
}

void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// A memory area command: returns the end code; reads fill out.
uint16_t MemoryArea(bool write, const uint8_t* p, size_t n, Bytes& out) {
  if (n < 6) return 0x1001;  // command too short
  auto area = AreaOf(p[0]);
  if (!area) return 0x1101;
  const unsigned addr = unsigned{p[1]} << 8 | p[2], bit = p[3], count = unsigned{p[4]} << 8 | p[5];
  const Area& a = kAreas.at(area->first);
  const bool bitAccess = area->second;
  const bool perByte = bitAccess || a.flags;
  if (!a.flags && !bitAccess && bit != 0) return 0x1103;
  if (bitAccess && !a.flags && bit > 15) return 0x1103;
  const size_t itemBytes = perByte ? 1 : 2;
  if (write && n - 6 != count * itemBytes) return 0x1003;  // data does not match the count
  std::lock_guard lk(mu);
  auto& m = memory[a.name];
  for (unsigned i = 0; i < count; ++i) {
    size_t word = addr, b = bit;
    if (a.flags) {
      word = addr + i;
    } else if (bitAccess) {
      word = addr + (bit + i) / 16;
      b = (bit + i) % 16;
    } else {
      word = addr + i;
    }
    if (word >= a.size) return 0x1103;
    if (write) {
      const uint8_t* d = p + 6 + i * itemBytes;
      if (a.flags) {
        if (d[0] > 1) return 0x1104;
        m[word] = d[0];
      } else if (bitAccess) {
        if (d[0] > 1) return 0x1104;
        m[word] = static_cast<uint16_t>(d[0] ? m[word] | (1u << b) : m[word] & ~(1u << b));
      } else {
        m[word] = static_cast<uint16_t>(d[0] << 8 | d[1]);
      }
    } else if (a.flags) {
      out.push_back(static_cast<uint8_t>(m[word] ? 1 : 0));
    } else if (bitAccess) {
      out.push_back(static_cast<uint8_t>((m[word] >> b) & 1));
    } else {
      Put16(out, m[word]);
    }
  }
  return 0;
}

// The response frame to a FINS command frame (nothing for a frame too short to answer).
std::optional<Bytes> Handle(const Bytes& q) {
  if (q.size() < 12) return std::nullopt;
  Bytes data;
  uint16_t end = 0;
  const unsigned code = unsigned{q[10]} << 8 | q[11];
  if (code == 0x0101 || code == 0x0102) {
    end = MemoryArea(code == 0x0102, q.data() + 12, q.size() - 12, data);
    if (end != 0 || code == 0x0102) data.clear();
  } else if (code == 0x0701) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    data = {Bcd(tm.tm_year % 100), Bcd(tm.tm_mon + 1), Bcd(tm.tm_mday), Bcd(tm.tm_hour), Bcd(tm.tm_min),
            Bcd(tm.tm_sec), Bcd(tm.tm_wday)};
  } else {
    end = 0x0401;
  }
  if (int forced = endCodeNext.exchange(-1); forced >= 0) {
    end = static_cast<uint16_t>(forced);
    data.clear();
  }
  // ICF response; the addresses swapped; the SID echoed.
  Bytes r{static_cast<uint8_t>((q[0] & 0xBF) | 0x40), 0x00, 0x02, q[6], q[7], q[8], q[3], q[4], q[5],
          static_cast<uint8_t>(q[9] + sidShift.load()), q[10], q[11]};
  Put16(r, end);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes TcpHeader(uint32_t length, uint32_t command, uint32_t error) {
  Bytes b{'F', 'I', 'N', 'S'};
  Put32(b, length);
  Put32(b, command);
  Put32(b, error);
  return b;
}

void Serve(int fd) {
  bool joined = false;
  for (;;) {
    uint8_t h[16];
    if (!ReadFull(fd, h, sizeof h)) return;
    const uint32_t length = Get32(h + 4), command = Get32(h + 8);
    if (h[0] != 'F' || h[1] != 'I' || h[2] != 'N' || h[3] != 'S') {
      WriteAll(fd, TcpHeader(8, 3, 0x01));
      return;
    }
    if (length < 8 || length > 8 + 2012 + 64) {
      WriteAll(fd, TcpHeader(8, 3, 0x02));
      return;
    }
    Bytes body(length - 8);
    if (!ReadFull(fd, body.data(), body.size())) return;
    if (command == 0) {  // node address data send (client)
      if (body.size() != 4) {
        WriteAll(fd, TcpHeader(8, 3, 0x02));
        return;
      }
      ++handshakes;
      if (int e = handshakeErrorNext.exchange(0); e != 0) {
        Bytes r = TcpHeader(16, 1, static_cast<uint32_t>(e));
        Put32(r, 0);
        Put32(r, serverNode);
        WriteAll(fd, r);
        continue;
      }
      uint32_t client = Get32(body.data());
      if (client > 254) {
        WriteAll(fd, TcpHeader(8, 3, 0x23));
        return;
      }
      if (client == 0) client = 239;  // automatic assignment
      Bytes r = TcpHeader(16, 1, 0);
      Put32(r, client);
      Put32(r, serverNode);
      if (!WriteAll(fd, r)) return;
      joined = true;
      continue;
    }
    if (command != 2 || !joined) {
      WriteAll(fd, TcpHeader(8, 3, 0x03));
      return;
    }
    if (dropNext.load() > 0) {
      --dropNext;
      continue;
    }
    auto reply = Handle(body);
    if (!reply) continue;
    if (int d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (int e = tcpErrorNext.exchange(0); e != 0) {
      WriteAll(fd, TcpHeader(8, 2, static_cast<uint32_t>(e)));
      return;  // the unit closes the connection after an error
    }
    Bytes out = TcpHeader(static_cast<uint32_t>(8 + reply->size()), 2, 0);
    out.insert(out.end(), reply->begin(), reply->end());
    if (!WriteAll(fd, out)) return;
  }
}

std::string Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, area;
  in >> cmd;
  if (cmd == "delay" || cmd == "drop" || cmd == "sid" || cmd == "tcperror" || cmd == "handshake") {
    int v = 0;
    in >> v;
    (cmd == "delay" ? delayMs : cmd == "drop" ? dropNext : cmd == "sid" ? sidShift : cmd == "tcperror" ? tcpErrorNext
                                                                                                       : handshakeErrorNext) = v;
    return "ok";
  }
  if (cmd == "endcode") {
    std::string hex;
    in >> hex;
    endCodeNext = static_cast<int>(std::strtol(hex.c_str(), nullptr, 16));
    return "ok";
  }
  if (cmd == "handshakes") return std::to_string(handshakes.load());
  long start = 0;
  in >> area >> start;
  auto it = kAreas.find(area);
  if (it == kAreas.end() || start < 0) return "error unknown area";
  std::lock_guard lk(mu);
  auto& m = memory[area];
  if (cmd == "get") {
    long n = 1;
    in >> n;
    std::string out;
    for (long i = 0; i < n && static_cast<size_t>(start + i) < m.size(); ++i)
      out += (i ? " " : "") + std::to_string(m[static_cast<size_t>(start + i)]);
    return out;
  }
  if (cmd == "set") {
    long v;
    for (long i = 0; in >> v; ++i) {
      if (static_cast<size_t>(start + i) >= m.size()) return "error out of range";
      m[static_cast<size_t>(start + i)] = static_cast<uint16_t>(v);
    }
    return "ok";
  }
  return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, control = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--control") control = std::atoi(next().c_str());
    else if (a == "--node") serverNode = static_cast<uint8_t>(std::atoi(next().c_str()));
    else if (a == "--delay-ms") delayMs = std::atoi(next().c_str());
  }
  for (const auto& [name, a] : kAreas) memory[name].assign(a.size, 0);
  for (size_t i = 0; i < memory["DM"].size(); ++i) memory["DM"][i] = static_cast<uint16_t>(i);
  int control_port = 0;
  int cs = sim::Listen(control, &control_port);
  std::thread(sim::ControlLoop, cs, Control).detach();
  int bound = 0;
  int s = sim::Listen(port, &bound);
  std::printf("READY %d %d\n", bound, control_port);
  std::fflush(stdout);
  sim::AcceptLoop(s, Serve);
}
