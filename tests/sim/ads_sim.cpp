// A Beckhoff TwinCAT controller that answers ADS commands over AMS/TCP, written from Beckhoff's
// ADS documentation (AMS/TCP header, AMS header, ADS Read Device Info, Read, Write, Read State).
//
//   ads_sim [--port N] [--control N] [--netid A.B.C.D.E.F] [--ads-port N] [--delay-ms N]
//
// Index groups: 0x4020 the %M field (byte offsets), 0x4021 its bits (%MX: the offset is a bit
// address, byte * 8 + bit, one byte 0/1 per bit), 0xF020 the inputs (%I), 0xF030 the outputs
// (%Q); 64 KiB each. Unknown index group: ADS error 0x702; beyond the area: 0x703; another
// command: 0x701. A request to another AMS port is answered with AMS error 0x6 (target port not
// found) and no ADS data. M N starts as N & 0xFF, the rest as 0.
//
// Control (a line protocol on a second TCP port): "get M 10 4" -> "10 11 12 13",
// "set M 10 1 2" -> "ok" (areas M, I, Q; byte values); "delay MS" every reply waits first;
// "drop N" the next N requests go unanswered; "result N" the next reply carries ADS error N;
// "huge 1" the next reply header announces 256 MiB; "requests" -> the number of requests served.
// Prints "READY <port> <control port>" once it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_server.h"

namespace {

using sim::ReadFull;
using sim::WriteAll;

using Bytes = std::vector<uint8_t>;
constexpr size_t kAreaSize = 65536;

std::mutex mu;
std::map<std::string, Bytes> memory;
std::array<uint8_t, 6> netID{127, 0, 0, 1, 1, 1};
uint16_t adsPort = 851;
std::atomic<int> delayMs{0}, dropNext{0}, resultNext{0}, requests{0}, hugeNext{0};

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const char* AreaOf(uint32_t group) {
  switch (group) {
    case 0x4020: case 0x4021: return "M";
    case 0xF020: return "I";
    case 0xF030: return "Q";
    default: return nullptr;
  }
}

// ADS Read (out gets the data) or Write: the ADS result.
uint32_t Access(bool write, uint32_t group, uint32_t offset, uint32_t length, const uint8_t* data, Bytes& out) {
  const char* area = AreaOf(group);
  if (!area) return 0x702;
  std::lock_guard lk(mu);
  Bytes& m = memory[area];
  if (group == 0x4021) {  // bit access
    if (uint64_t{offset} + length > kAreaSize * 8) return 0x703;
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t bit = offset + i;
      if (write) {
        if (data[i]) m[bit / 8] = static_cast<uint8_t>(m[bit / 8] | 1u << (bit % 8));
        else m[bit / 8] = static_cast<uint8_t>(m[bit / 8] & ~(1u << (bit % 8)));
      } else {
        out.push_back(static_cast<uint8_t>((m[bit / 8] >> (bit % 8)) & 1));
      }
    }
    return 0;
  }
  if (uint64_t{offset} + length > kAreaSize) return 0x703;
  if (write) std::memcpy(m.data() + offset, data, length);
  else out.insert(out.end(), m.begin() + offset, m.begin() + offset + length);
  return 0;
}

// The reply to one AMS message (AMS header and ADS data), without the AMS/TCP header.
Bytes Handle(const Bytes& q) {
  const uint16_t command = Get16(&q[16]);
  const uint32_t n = Get32(&q[20]), invoke = Get32(&q[28]);
  const uint8_t* d = q.data() + 32;
  Bytes data;
  uint32_t amsError = 0;
  const bool ours = Get16(&q[6]) == adsPort;
  if (!ours) {
    amsError = 0x6;
  } else if (command == 1) {  // Read Device Info
    Put32(data, 0);
    data.push_back(3);
    data.push_back(1);
    Put16(data, 4024);
    const char name[16] = "Corvane sim";
    data.insert(data.end(), name, name + 16);
  } else if (command == 2 || command == 3) {
    uint32_t result = 0x705;  // invalid size
    Bytes out;
    if (n >= 12) {
      const uint32_t group = Get32(d), offset = Get32(d + 4), length = Get32(d + 8);
      if (command == 2 || n == 12 + length) result = Access(command == 3, group, offset, length, d + 12, out);
    }
    if (int forced = resultNext.exchange(0); forced != 0) result = static_cast<uint32_t>(forced);
    Put32(data, result);
    if (command == 2) {
      if (result != 0) out.clear();
      Put32(data, static_cast<uint32_t>(out.size()));
      data.insert(data.end(), out.begin(), out.end());
    }
  } else if (command == 4) {  // Read State: RUN
    Put32(data, 0);
    Put16(data, 5);
    Put16(data, 0);
  } else {
    Put32(data, 0x701);
  }
  Bytes r;
  r.insert(r.end(), q.begin() + 8, q.begin() + 16);  // the source becomes the target
  r.insert(r.end(), q.begin(), q.begin() + 8);
  Put16(r, command);
  Put16(r, 0x0005);  // response, ADS command
  Put32(r, amsError ? 0 : static_cast<uint32_t>(data.size()));
  Put32(r, amsError);
  Put32(r, invoke);
  if (!amsError) r.insert(r.end(), data.begin(), data.end());
  return r;
}

void Serve(int fd) {
  for (;;) {
    uint8_t h[6];
    if (!ReadFull(fd, h, sizeof h)) return;
    const uint32_t length = Get32(h + 2);
    if (Get16(h) != 0 || length < 32 || length > 32 + 12 + kAreaSize) return;  // not AMS/TCP: drop the connection
    Bytes q(length);
    if (!ReadFull(fd, q.data(), q.size())) return;
    if (Get32(&q[20]) != length - 32) return;
    ++requests;
    if (dropNext.load() > 0) {
      --dropNext;
      continue;
    }
    Bytes r = Handle(q);
    if (int d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    Bytes out;
    Put16(out, 0);
    if (hugeNext.exchange(0)) {  // a reply header announcing 256 MiB
      Put32(out, 0x10000000);
      WriteAll(fd, out);
      return;
    }
    Put32(out, static_cast<uint32_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
    if (!WriteAll(fd, out)) return;
  }
}

std::string Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, area;
  in >> cmd;
  if (cmd == "delay" || cmd == "drop" || cmd == "result" || cmd == "huge") {
    int v = 0;
    in >> v;
    (cmd == "delay" ? delayMs : cmd == "drop" ? dropNext : cmd == "result" ? resultNext : hugeNext) = v;
    return "ok";
  }
  if (cmd == "requests") return std::to_string(requests.load());
  long start = 0;
  in >> area >> start;
  if (area != "M" && area != "I" && area != "Q") return "error unknown area";
  std::lock_guard lk(mu);
  Bytes& m = memory[area];
  if (start < 0 || static_cast<size_t>(start) >= m.size()) return "error out of range";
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
      m[static_cast<size_t>(start + i)] = static_cast<uint8_t>(v);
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
    else if (a == "--ads-port") adsPort = static_cast<uint16_t>(std::atoi(next().c_str()));
    else if (a == "--delay-ms") delayMs = std::atoi(next().c_str());
    else if (a == "--netid") {
      unsigned v[6];
      if (std::sscanf(next().c_str(), "%u.%u.%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        for (int k = 0; k < 6; ++k) netID[k] = static_cast<uint8_t>(v[k]);
    }
  }
  for (const char* a : {"M", "I", "Q"}) memory[a].assign(kAreaSize, 0);
  for (size_t i = 0; i < kAreaSize; ++i) memory["M"][i] = static_cast<uint8_t>(i);
  int control_port = 0;
  int cs = sim::Listen(control, &control_port);
  std::thread(sim::ControlLoop, cs, Control).detach();
  int bound = 0;
  int s = sim::Listen(port, &bound);
  std::printf("READY %d %d\n", bound, control_port);
  std::fflush(stdout);
  sim::AcceptLoop(s, Serve);
}
