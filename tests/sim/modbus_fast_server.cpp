// A fast Modbus TCP slave for benchmarks: every unit ID answers from one shared data model.
//
//   modbus_fast_server [PORT] [--changing | --per-read | --clock MS [--served FILE]]   (port 0 or absent: a free port on 127.0.0.1)
//
// Prints "READY <port>" once it listens. One thread per connection. Functions 1, 2, 3, 4, 5, 6,
// 15 and 16 over 65536 coils, inputs, holding and input registers; holding and input register N
// start as N & 0xFFFF, coils and inputs as N % 2. With --changing, register reads add the
// seconds since start to every value, so each value changes once a second; with --per-read they
// add the number of earlier register reads of that unit ID, so every read of a unit sees new
// values (a client's reads per unit can be counted from the values); with --clock MS they add the
// wall-clock time in units of MS milliseconds (Unix time / MS), so the value of every register at
// any moment is known outside, across restarts of the server. With --served, the first register
// read of each unit, function, start and quantity in each clock period whose reply was sent is
// appended to FILE as "<unit> <period> <function> <start> <quantity>", so a client's missed periods
// can be told from values it lost after reading them. Quantities outside the protocol's limits get
// exception 3, other functions exception 1. Written from the Modbus application protocol and
// Modbus TCP messaging specifications.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

std::mutex mu;
std::array<uint16_t, 65536> holding, input;
std::array<uint8_t, 65536> coils, discrete;
bool changing = false;
bool per_read = false;
int64_t clock_ms = 0;
std::array<uint16_t, 256> reads{};  // register reads per unit ID
const auto started = std::chrono::steady_clock::now();
std::FILE* served = nullptr;
// (unit, function, start, quantity) already written, per clock period; older periods are dropped.
std::map<int64_t, std::set<std::tuple<int, int, int, int>>> served_in;

int64_t ClockPeriod() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         clock_ms;
}

// A register read whose reply went out.
void NoteServed(int unit, int fc, int start, int quantity, int64_t period) {
  std::lock_guard lk(mu);
  if (!served_in[period].emplace(unit, fc, start, quantity).second) return;
  while (served_in.size() > 3) served_in.erase(served_in.begin());
  std::fprintf(served, "%d %lld %d %d %d\n", unit, static_cast<long long>(period), fc, start, quantity);
  std::fflush(served);
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The reply PDU for a request PDU (function code first).
// `period` gets the clock period a register read answered from (-1 otherwise).
std::vector<uint8_t> Handle(uint8_t unit, const uint8_t* pdu, size_t n, int64_t& period) {
  std::vector<uint8_t> out;
  const uint8_t fc = pdu[0];
  auto exception = [&](uint8_t code) { return std::vector<uint8_t>{static_cast<uint8_t>(fc | 0x80), code}; };
  std::lock_guard lk(mu);
  switch (fc) {
    case 1:
    case 2: {
      if (n < 5) return exception(3);
      uint16_t a = Get16(pdu + 1), q = Get16(pdu + 3);
      if (q < 1 || q > 2000 || a + q > 65536) return exception(q < 1 || q > 2000 ? 3 : 2);
      auto& bits = fc == 1 ? coils : discrete;
      out = {fc, static_cast<uint8_t>((q + 7) / 8)};
      out.resize(2 + (q + 7) / 8, 0);
      for (uint16_t i = 0; i < q; ++i)
        if (bits[a + i]) out[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      return out;
    }
    case 3:
    case 4: {
      if (n < 5) return exception(3);
      uint16_t a = Get16(pdu + 1), q = Get16(pdu + 3);
      if (q < 1 || q > 125 || a + q > 65536) return exception(q < 1 || q > 125 ? 3 : 2);
      auto& regs = fc == 3 ? holding : input;
      uint16_t add = 0;
      if (changing)
        add = static_cast<uint16_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
      if (per_read) add = reads[unit]++;
      if (clock_ms > 0) {
        period = ClockPeriod();
        add = static_cast<uint16_t>(period);
      }
      out = {fc, static_cast<uint8_t>(2 * q)};
      for (uint16_t i = 0; i < q; ++i) Put16(out, static_cast<uint16_t>(regs[a + i] + add));
      return out;
    }
    case 5: {
      if (n < 5) return exception(3);
      uint16_t a = Get16(pdu + 1), v = Get16(pdu + 3);
      if (v != 0 && v != 0xFF00) return exception(3);
      coils[a] = v != 0;
      return {pdu, pdu + 5};
    }
    case 6: {
      if (n < 5) return exception(3);
      holding[Get16(pdu + 1)] = Get16(pdu + 3);
      return {pdu, pdu + 5};
    }
    case 15: {
      if (n < 6) return exception(3);
      uint16_t a = Get16(pdu + 1), q = Get16(pdu + 3);
      uint8_t bytes = pdu[5];
      if (q < 1 || q > 1968 || bytes != (q + 7) / 8 || n < 6u + bytes) return exception(3);
      if (a + q > 65536) return exception(2);
      for (uint16_t i = 0; i < q; ++i) coils[a + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
      return {pdu, pdu + 5};
    }
    case 16: {
      if (n < 6) return exception(3);
      uint16_t a = Get16(pdu + 1), q = Get16(pdu + 3);
      uint8_t bytes = pdu[5];
      if (q < 1 || q > 123 || bytes != 2 * q || n < 6u + bytes) return exception(3);
      if (a + q > 65536) return exception(2);
      for (uint16_t i = 0; i < q; ++i) holding[a + i] = Get16(pdu + 6 + 2 * i);
      return {pdu, pdu + 5};
    }
    default: return exception(1);
  }
}

void Serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t head[7];
  uint8_t pdu[260];
  while (ReadFull(fd, head, 7)) {
    uint16_t len = Get16(head + 4);
    if (len < 2 || len > 254) break;
    if (!ReadFull(fd, pdu, len - 1u)) break;
    int64_t period = -1;
    std::vector<uint8_t> reply = Handle(head[6], pdu, len - 1u, period);
    std::vector<uint8_t> adu(head, head + 4);
    Put16(adu, static_cast<uint16_t>(reply.size() + 1));
    adu.push_back(head[6]);
    adu.insert(adu.end(), reply.begin(), reply.end());
    if (!WriteFull(fd, adu.data(), adu.size())) break;
    if (served && period >= 0) NoteServed(head[6], pdu[0], Get16(pdu + 1), Get16(pdu + 3), period);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (size_t i = 0; i < holding.size(); ++i) {
    holding[i] = input[i] = static_cast<uint16_t>(i);
    coils[i] = discrete[i] = i % 2;
  }
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--changing") == 0) {
      changing = true;
    } else if (std::strcmp(argv[i], "--per-read") == 0) {
      per_read = true;
    } else if (std::strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
      clock_ms = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--served") == 0 && i + 1 < argc) {
      served = std::fopen(argv[++i], "a");
      if (!served) {
        std::perror("served");
        return 1;
      }
    } else {
      port = std::atoi(argv[i]);
    }
  }
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("READY %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::vector<std::jthread> conns;  // the process ends by a signal
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    conns.emplace_back(Serve, fd);
  }
}
