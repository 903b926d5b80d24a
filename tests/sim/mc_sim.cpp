// A MELSEC PLC that answers MC protocol frames, written from the MELSEC communication protocol
// reference (3E and 1E binary frames, 3C and 1C ASCII frames in formats 1 to 4).
//
//   mc_sim --frame 3E|1E|3C|1C [--form 1-4] [--port N | --serial PATH] [--dtu-sum] [--changing]
//          [--control N] [--station N]...
//
// Over TCP (--port; 0 or absent picks a free port on 127.0.0.1) every connection is served by a
// thread of its own; over a serial line (--serial, e.g. one end of a socat pty pair) one stream
// is served. --dtu-sum: every request ends with one more byte, the 8-bit sum of all its bytes but
// the first, as a DTU link sends it. --changing: word reads of D add the seconds since start to
// each value. --station: answer only these station numbers (3E, 3C, 1C; default all); requests
// to other stations get no answer.
//
// Devices: word devices D, W, R, ZR, SD, SW, TN, CN, Z; bit devices X, Y, M, B, L, SM, F, V, S,
// TS, TC, CS, CC, SB. Word access to a bit device packs 16 points per word, the lowest point in
// the lowest bit. D N starts as N & 0xFFFF; the rest start at 0.
//
// Control (--control; 0 picks a free port): a line protocol on a second TCP port for tests:
//   "get D 100 3"  -> "1 2 3" (bit devices answer 0/1 per point)
//   "set D 100 1 2 3" -> "ok"
// Prints "READY <port> <control port>" (port 0 for a serial line) once it serves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_server.h"

namespace {

using sim::WriteAll;

using Bytes = std::vector<uint8_t>;

// These settings change only while main reads its arguments, before the control thread and the
// serving loops start, so the code below reads them without a lock.
std::string frameKind = "3E";
int form = 1;
bool dtuSum = false;
bool changing = false;
std::set<int> stations;  // empty: all
const auto started = std::chrono::steady_clock::now();

// ---- devices ----

struct Device {
  // True puts the memory in bits, one byte per point; false puts it in words. The flag also
  // decides whether Execute accepts point access.
  bool bit;
  // Number of points or words. Valid numbers run from 0 to size - 1, and Execute and Control both
  // hold requests to that range.
  size_t size;
};

const std::map<std::string, Device> kDevices = {
    {"D", {false, 1u << 16}},  {"W", {false, 1u << 16}},  {"R", {false, 1u << 16}}, {"ZR", {false, 1u << 20}},
    {"SD", {false, 1u << 16}}, {"SW", {false, 1u << 16}}, {"TN", {false, 1u << 16}}, {"CN", {false, 1u << 16}},
    {"Z", {false, 32}},        {"X", {true, 1u << 16}},   {"Y", {true, 1u << 16}},  {"M", {true, 1u << 16}},
    {"B", {true, 1u << 16}},   {"L", {true, 1u << 16}},   {"SM", {true, 1u << 16}}, {"F", {true, 1u << 16}},
    {"V", {true, 1u << 16}},   {"S", {true, 1u << 16}},   {"TS", {true, 1u << 16}}, {"TC", {true, 1u << 16}},
    {"CS", {true, 1u << 16}},  {"CC", {true, 1u << 16}},  {"SB", {true, 1u << 16}},
};

// Guards words and bits. Execute and Control each hold it for a whole request, so a read of
// several values never mixes the state before and after a concurrent write. InitMemory runs
// without it, before a thread exists.
std::mutex mu;
// InitMemory creates an entry for each word device and sizes it once. Later lookups use names
// already found in kDevices, so operator[] adds nothing.
std::map<std::string, std::vector<uint16_t>> words;
std::map<std::string, std::vector<uint8_t>> bits;

void InitMemory() {
  for (const auto& [name, d] : kDevices) {
    if (d.bit) {
      bits[name].assign(d.size, 0);
    } else {
      words[name].assign(d.size, 0);
    }
  }
  // D has 65536 words, so each index fits in 16 bits and D100 starts as 100. A test can thus tell
  // from a value which address was read.
  auto& dm = words["D"];
  for (size_t i = 0; i < dm.size(); ++i) dm[i] = static_cast<uint16_t>(i);
}

// Binary device codes of the 3E frame.
const std::map<uint8_t, std::string> kBinaryCodes = {
    {0x9C, "X"},  {0x9D, "Y"},  {0x90, "M"},  {0x92, "L"},  {0x93, "F"},  {0x94, "V"},  {0xA0, "B"},
    {0xA8, "D"},  {0xB4, "W"},  {0xC1, "TS"}, {0xC0, "TC"}, {0xC2, "TN"}, {0xC4, "CS"}, {0xC3, "CC"},
    {0xC5, "CN"}, {0xA1, "SB"}, {0xB5, "SW"}, {0x91, "SM"}, {0xA9, "SD"}, {0xAF, "R"},  {0xB0, "ZR"},
    {0x98, "S"},  {0xCC, "Z"},
};

// Device numbers of these are hexadecimal in ASCII frames; the others decimal.
bool HexNumbered(const std::string& d) {
  // The same digits name different points by device: "000010" is point 16 of X but point 10 of M.
  // The binary frames carry plain numbers and don't use this.
  return d == "X" || d == "Y" || d == "B" || d == "W" || d == "ZR" || d == "SB" || d == "SW";
}

// The common form into which all four frame handlers translate a request. With bit set, count is
// in points, otherwise in words, even on a bit device. For a write, the matching vector must hold
// at least count entries, because Execute indexes it without checking.
struct Request {
  bool write = false;
  bool bit = false;
  std::string device;
  uint32_t start = 0;
  uint32_t count = 0;
  std::vector<uint16_t> words;  // word write data
  std::vector<uint8_t> bits;    // bit write data
};

// Runs a request; 0 or an error code (3E end codes; the ASCII and 1E frames map them).
constexpr uint16_t kErrDevice = 0xC056, kErrCount = 0xC051, kErrCommand = 0xC059;

// All checks come before the lock and before memory is touched, so a refused request changes
// nothing. A read fills either wout or bout, depending on the access and not on the device; a
// write leaves both empty, which the handlers use to build a reply without data.
uint16_t Execute(const Request& r, std::vector<uint16_t>& wout, std::vector<uint8_t>& bout) {
  auto it = kDevices.find(r.device);
  if (it == kDevices.end()) return kErrDevice;
  const Device& d = it->second;
  if (r.count == 0) return kErrCount;
  if (r.bit && !d.bit) return kErrDevice;
  // A word access to a bit device covers 16 points per word, so the range check must use points.
  // One word at M65520 ends exactly at 65536 and passes; at M65521 it is refused.
  const size_t points = r.bit ? r.count : (d.bit ? size_t{r.count} * 16 : r.count);
  if (r.start + points > d.size) return kErrDevice;
  std::lock_guard lk(mu);
  if (d.bit) {
    auto& m = bits[r.device];
    if (r.bit) {
      if (r.write) {
        for (size_t i = 0; i < r.count; ++i) m[r.start + i] = r.bits[i] ? 1 : 0;
      } else {
        bout.assign(m.begin() + r.start, m.begin() + r.start + r.count);
      }
    } else {
      for (size_t w = 0; w < r.count; ++w) {
        if (r.write) {
          // Writing 0x0005 at M0 turns on M0 and M2 and turns off the other 14 points of the word.
          // The read below packs them back in the same order.
          for (size_t b = 0; b < 16; ++b) m[r.start + w * 16 + b] = (r.words[w] >> b) & 1;
        } else {
          uint16_t v = 0;
          for (size_t b = 0; b < 16; ++b) v |= static_cast<uint16_t>(m[r.start + w * 16 + b] << b);
          wout.push_back(v);
        }
      }
    }
    return 0;
  }
  auto& m = words[r.device];
  if (r.write) {
    for (size_t i = 0; i < r.count; ++i) m[r.start + i] = r.words[i];
  } else {
    wout.assign(m.begin() + r.start, m.begin() + r.start + r.count);
    // Only the copy in wout is altered. The stored words stay as they were, so the control port
    // still shows the plain values. The sum wraps at 16 bits: 65535 read after two seconds gives
    // 1.
    if (changing && r.device == "D") {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      for (auto& v : wout) v = static_cast<uint16_t>(v + secs.count());
    }
  }
  return 0;
}

bool Answers(int station) { return stations.empty() || stations.count(station) > 0; }

// ---- helpers ----

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Low byte first, the order Le16 reads: 0x1234 goes out as 34 12.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

std::string Hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

// Strict: an empty field or one foreign character, a blank included, gives no value. Overflow
// isn't checked. The longest field the callers pass has eight digits, which fits in 32 bits in
// either radix.
std::optional<unsigned> ParseNum(const uint8_t* p, size_t n, int radix) {
  if (n == 0) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    int c = p[i], d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return v;
}

// Keeps the low 8 bits and writes them as two uppercase digits: the two characters "00" are 0x30 +
// 0x30, so the result is "60".
std::string Sum(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return Hex(s & 0xFF, 2);
}

constexpr uint8_t ENQ = 0x05, STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15, CR = 0x0D, LF = 0x0A;

// ---- frame lengths (0: more bytes needed; -1: not a frame) ----

long Length3E(const Bytes& b) {
  if (b.size() < 2) return 0;
  if (b[0] != 0x50 || b[1] != 0x00) return -1;
  if (b.size() < 9) return 0;
  // The length field at bytes 7 and 8 counts what follows it. A value of 12 makes a frame of 21
  // bytes, the shortest one Handle3E goes on to decode.
  return 9 + Le16(&b[7]);
}

long Length1E(const Bytes& b) {
  if (b.empty()) return 0;
  if (b[0] > 0x03) return -1;
  if (b.size() < 12) return 0;
  // This frame has no length field, so its size follows from the command and the count. A count
  // byte of 0 stands for 256; Handle1E must read it the same way, since it indexes the data by
  // that count.
  const size_t count = b[10] == 0 ? 256 : b[10];
  switch (b[0]) {
    // Bit data packs two points in a byte and an odd count fills half of the last one: 3 points
    // take 2 bytes, 14 in all.
    case 0x02: return static_cast<long>(12 + (count + 1) / 2);
    case 0x03: return static_cast<long>(12 + count * 2);
    default: return 12;
  }
}

// Characters before the header: the control character, plus a two-digit block number in format 2.
size_t AsciiPrefix() { return 1 + (form == 2 ? 2 : 0); }
// Characters after the data: ETX in format 3, the two sum digits, and CR LF in format 4. That
// makes 2, 2, 3 and 4 for formats 1 to 4.
size_t AsciiTail() { return (form == 3 ? 1 : 0) + 2 + (form == 4 ? 2 : 0); }

long Length3C(const Bytes& b) {
  if (b.empty()) return 0;
  if (b[0] != (form == 3 ? STX : ENQ)) return -1;
  const size_t body = AsciiPrefix() + 10;  // F9, station, network, PC, self-station
  if (b.size() < body + 8) return 0;
  const std::string cmd(b.begin() + body, b.begin() + body + 4), sub(b.begin() + body + 4, b.begin() + body + 8);
  const bool r = sub == "0002" || sub == "0003";
  const bool bit = sub == "0001" || sub == "0003";
  // Subcommands 0002 and 0003 use a device field of 4 name characters and 8 digits, the others 2
  // and 6. Handle3C splits the field by the same widths, so both places must change together.
  const size_t dev = r ? 12 : 8;
  if (b.size() < body + 8 + dev + 4) return 0;
  // An unreadable count leaves the length unknown. Returning -1 makes Serve drop one byte and
  // search for the next start.
  auto count = ParseNum(&b[body + 8 + dev], 4, 16);
  if (!count) return -1;
  size_t data = 0;
  if (cmd == "1401") data = bit ? *count : *count * 4;
  // A format 1 read with subcommand 0000 has 11 + 8 + 8 + 4 + 0 + 2 = 33 characters. A write of
  // two words adds 8 and makes 41.
  return static_cast<long>(body + 8 + dev + 4 + data + AsciiTail());
}

// These commands have a device field of 7 characters instead of 5. Length1C and Handle1C both ask
// here, which keeps their offsets equal.
bool Extended1C(const std::string& cmd) { return cmd == "JR" || cmd == "QR" || cmd == "JW" || cmd == "QW"; }

long Length1C(const Bytes& b) {
  if (b.empty()) return 0;
  if (b[0] != (form == 3 ? STX : ENQ)) return -1;
  const size_t body = AsciiPrefix() + 4;  // station, PC
  if (b.size() < body + 2) return 0;
  const std::string cmd(b.begin() + body, b.begin() + body + 2);
  const size_t dev = Extended1C(cmd) ? 7 : 5;
  // The 3 covers the two-character command and one more character, which Handle1C skips. A format
  // 1 "WR" request has 5 + 3 + 5 + 2 + 2 = 17 characters. An unknown command is measured by the
  // same layout, so Handle1C can still refuse it.
  if (b.size() < body + 3 + dev + 2) return 0;
  auto c = ParseNum(&b[body + 3 + dev], 2, 16);
  if (!c) return -1;
  const size_t count = *c == 0 ? 256 : *c;
  size_t data = 0;
  if (cmd == "BW" || cmd == "JW") data = count;
  if (cmd == "WW" || cmd == "QW") data = count * 4;
  return static_cast<long>(body + 3 + dev + 2 + data + AsciiTail());
}

// Gives 0 for an empty buffer in each frame kind, which is what ends the inner loop of Serve. The
// 1E, 3C and 1C handlers read their data without bounds checks and rely on the length computed
// here from the same count field.
long FrameLength(const Bytes& b) {
  if (frameKind == "3E") return Length3E(b);
  if (frameKind == "1E") return Length1E(b);
  if (frameKind == "3C") return Length3C(b);
  return Length1C(b);
}

// ---- binary frames ----

std::optional<Bytes> Handle3E(const Bytes& q) {
  const uint8_t network = q[2], pc = q[3], station = q[6];
  const uint16_t io = Le16(&q[4]);
  if (!Answers(station)) return std::nullopt;
  auto reply = [&](uint16_t end, const Bytes& data) {
    Bytes b{0xD0, 0x00, network, pc};
    Put16(b, io);
    b.push_back(station);
    // The length counts the two bytes of the end code as well as the data: a reply with three
    // words carries 8.
    Put16(b, static_cast<uint16_t>(2 + data.size()));
    Put16(b, end);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  auto error = [&](uint16_t end) {
    // An error reply carries 9 bytes of data: the five routing bytes again, then the command and
    // subcommand that failed.
    Bytes info{network, pc};
    Put16(info, io);
    info.push_back(station);
    info.insert(info.end(), q.begin() + 11, q.begin() + 15);  // command, subcommand
    return reply(end, info);
  };
  if (q.size() < 21) return error(kErrCommand);
  const uint16_t command = Le16(&q[11]), sub = Le16(&q[13]);
  if ((command != 0x0401 && command != 0x1401) || sub > 3) return error(kErrCommand);
  Request r;
  r.write = command == 0x1401;
  r.bit = sub == 1 || sub == 3;
  size_t at = 15;
  uint8_t code;
  if (sub >= 2) {
    if (q.size() < 23) return error(kErrCommand);
    // Subcommands 2 and 3 have a four-byte device number and a two-byte code, of which the low
    // byte is used. That moves the count from byte 19 to 21. The cast keeps the top byte from
    // being shifted into the sign bit of an int.
    r.start = q[15] | q[16] << 8 | q[17] << 16 | static_cast<uint32_t>(q[18]) << 24;
    code = q[19];
    at = 21;
  } else {
    r.start = q[15] | q[16] << 8 | q[17] << 16;
    code = q[18];
    at = 19;
  }
  auto name = kBinaryCodes.find(code);
  if (name == kBinaryCodes.end()) return error(kErrDevice);
  r.device = name->second;
  r.count = Le16(&q[at]);
  at += 2;
  if (r.count > (r.bit ? 7168u : 960u)) return error(kErrCount);
  if (r.write) {
    // The count and the bytes present are separate fields of the frame, so they are compared
    // before the loop indexes the data. Five points need 3 bytes, five words 10.
    const size_t need = r.bit ? (r.count + 1) / 2 : size_t{r.count} * 2;
    if (q.size() < at + need) return error(kErrCount);
    for (size_t i = 0; i < r.count; ++i) {
      if (r.bit) {
        const uint8_t byte = q[at + i / 2];
        // The first point of each pair sits in the high half of the byte. Only the value 1 counts
        // as on; any other value is off.
        r.bits.push_back(((i % 2 == 0 ? byte >> 4 : byte) & 0x0F) == 1);
      } else {
        r.words.push_back(Le16(&q[at + 2 * i]));
      }
    }
  }
  std::vector<uint16_t> wout;
  std::vector<uint8_t> bout;
  if (uint16_t e = Execute(r, wout, bout)) return error(e);
  Bytes data;
  for (uint16_t w : wout) Put16(data, w);
  // Packs points as the write path unpacks them. Points 1, 0, 1 become 0x10 0x10, with the low
  // half of the last byte filled with 0.
  for (size_t i = 0; i < bout.size(); i += 2)
    data.push_back(static_cast<uint8_t>(bout[i] << 4 | (i + 1 < bout.size() ? bout[i + 1] : 0)));
  return reply(0, data);
}

std::optional<Bytes> Handle1E(const Bytes& q) {
  const uint8_t sub = q[0];
  // The reply code is the command with its top bit set, so a failed command 0x01 starts with 0x81.
  // Any error from Execute ends up as the one abnormal code passed below.
  auto error = [&](uint8_t abnormal) { return Bytes{static_cast<uint8_t>(sub | 0x80), 0x5B, abnormal, 0x00}; };
  Request r;
  r.write = sub >= 2;
  r.bit = sub == 0 || sub == 2;
  r.start = q[4] | q[5] << 8 | q[6] << 16 | static_cast<uint32_t>(q[7]) << 24;
  // The name arrives with its second character first: blank then 'D' is D, and 'N' then 'T' is TN.
  // The blank is dropped, since kDevices has the bare letter.
  const char hi = static_cast<char>(q[9]), lo = static_cast<char>(q[8]);
  r.device = std::string(1, hi) + (lo == ' ' ? "" : std::string(1, lo));
  r.count = q[10] == 0 ? 256 : q[10];
  for (size_t i = 0; r.write && i < r.count; ++i) {
    if (r.bit) {
      const uint8_t byte = q[12 + i / 2];
      r.bits.push_back(((i % 2 == 0 ? byte >> 4 : byte) & 0x0F) == 1);
    } else {
      r.words.push_back(Le16(&q[12 + 2 * i]));
    }
  }
  std::vector<uint16_t> wout;
  std::vector<uint8_t> bout;
  if (Execute(r, wout, bout) != 0) return error(0x12);
  Bytes b{static_cast<uint8_t>(sub | 0x80), 0x00};
  for (uint16_t w : wout) Put16(b, w);
  for (size_t i = 0; i < bout.size(); i += 2)
    b.push_back(static_cast<uint8_t>(bout[i] << 4 | (i + 1 < bout.size() ? bout[i + 1] : 0)));
  return b;
}

// ---- ASCII frames ----

// The reply around its header fields: control character, block number, header, data, and by
// form the end code, ETX, sum check and CR LF.
Bytes AsciiData(const std::string& header, const std::string& data) {
  Bytes b{STX};
  if (form == 2) Append(b, "00");
  Append(b, header);
  if (form == 3) Append(b, "QACK");
  Append(b, data);
  b.push_back(ETX);
  // The sum covers everything after STX, ETX included, so it must be added after ETX and before CR
  // LF.
  Append(b, Sum(b.data() + 1, b.size() - 1));
  if (form == 4) b.insert(b.end(), {CR, LF});
  return b;
}

Bytes AsciiAck(const std::string& header) {
  // Format 3 has no bare ACK: success is a data reply with nothing between "QACK" and ETX, sum
  // included. The other formats send no ETX and no sum here.
  if (form == 3) return AsciiData(header, "");
  Bytes b{ACK};
  if (form == 2) Append(b, "00");
  Append(b, header);
  if (form == 4) b.insert(b.end(), {CR, LF});
  return b;
}

// The caller sets the width of code: four characters for 3C, two for 1C. Only format 3 adds ETX
// and a sum.
Bytes AsciiNak(const std::string& header, const std::string& code) {
  if (form == 3) {
    Bytes b{STX};
    Append(b, header);
    Append(b, "QNAK");
    Append(b, code);
    b.push_back(ETX);
    Append(b, Sum(b.data() + 1, b.size() - 1));
    return b;
  }
  Bytes b{NAK};
  if (form == 2) Append(b, "00");
  Append(b, header);
  Append(b, code);
  if (form == 4) b.insert(b.end(), {CR, LF});
  return b;
}

// The sum check of a request: everything after the control character up to the sum.
bool SumOk(const Bytes& q) {
  // Finds the two sum digits from the end of the frame. In a 33-character format 1 request they
  // start at 31 and the sum covers characters 1 to 30. The comparison is with uppercase digits, so
  // a lowercase sum doesn't match.
  const size_t at = q.size() - 2 - (form == 4 ? 2 : 0);
  return Sum(q.data() + 1, at - 1) == std::string(q.begin() + at, q.begin() + at + 2);
}

std::string Words(const std::vector<uint16_t>& w) {
  std::string s;
  for (uint16_t v : w) s += Hex(v, 4);
  return s;
}

std::optional<Bytes> Handle3C(const Bytes& q) {
  const size_t p = AsciiPrefix();
  const std::string header(q.begin() + p, q.begin() + p + 10);
  auto station = ParseNum(&q[p + 2], 2, 16);
  // The station is checked before anything else, so a request for another station, or one with an
  // unreadable number, gets silence and not a NAK. On a shared line a NAK would collide with the
  // answer of the station addressed.
  if (!station || !Answers(static_cast<int>(*station))) return std::nullopt;
  if (header.substr(0, 2) != "F9") return AsciiNak(header, Hex(kErrCommand, 4));
  if (!SumOk(q)) return AsciiNak(header, "7F22");
  const size_t body = p + 10;
  const std::string cmd(q.begin() + body, q.begin() + body + 4), sub(q.begin() + body + 4, q.begin() + body + 8);
  if ((cmd != "0401" && cmd != "1401") || (sub != "0000" && sub != "0001" && sub != "0002" && sub != "0003"))
    return AsciiNak(header, Hex(kErrCommand, 4));
  Request r;
  r.write = cmd == "1401";
  r.bit = sub == "0001" || sub == "0003";
  const bool iqr = sub == "0002" || sub == "0003";
  const size_t name_len = iqr ? 4 : 2, digits = iqr ? 8 : 6;
  // Short names are padded with '*', so "D*" must become "D" before the lookup and before
  // HexNumbered picks the radix.
  std::string name(q.begin() + body + 8, q.begin() + body + 8 + name_len);
  while (!name.empty() && name.back() == '*') name.pop_back();
  r.device = name;
  auto start = ParseNum(&q[body + 8 + name_len], digits, HexNumbered(name) ? 16 : 10);
  auto count = ParseNum(&q[body + 8 + name_len + digits], 4, 16);
  if (!start || !count) return AsciiNak(header, Hex(kErrDevice, 4));
  r.start = *start;
  r.count = *count;
  const size_t data = body + 8 + name_len + digits + 4;
  for (size_t i = 0; r.write && i < r.count; ++i) {
    if (r.bit) {
      r.bits.push_back(q[data + i] == '1');
    } else {
      auto w = ParseNum(&q[data + 4 * i], 4, 16);
      if (!w) return AsciiNak(header, Hex(kErrDevice, 4));
      r.words.push_back(static_cast<uint16_t>(*w));
    }
  }
  std::vector<uint16_t> wout;
  std::vector<uint8_t> bout;
  if (uint16_t e = Execute(r, wout, bout)) return AsciiNak(header, Hex(e, 4));
  if (r.write) return AsciiAck(header);
  std::string out = Words(wout);
  for (uint8_t b : bout) out.push_back(b ? '1' : '0');
  return AsciiData(header, out);
}

std::optional<Bytes> Handle1C(const Bytes& q) {
  const size_t p = AsciiPrefix();
  const std::string header(q.begin() + p, q.begin() + p + 4);
  auto station = ParseNum(&q[p], 2, 16);
  // The silent exit comes before the sum check, as in Handle3C, so a damaged request for another
  // station isn't answered either.
  if (!station || !Answers(static_cast<int>(*station))) return std::nullopt;
  // The A-compatible frames carry two-character error codes.
  if (!SumOk(q)) return AsciiNak(header, "02");
  const size_t body = p + 4;
  const std::string cmd(q.begin() + body, q.begin() + body + 2);
  Request r;
  if (cmd == "BR" || cmd == "JR") {
    r.bit = true;
  } else if (cmd == "WR" || cmd == "QR") {
  } else if (cmd == "BW" || cmd == "JW") {
    r.bit = r.write = true;
  } else if (cmd == "WW" || cmd == "QW") {
    r.write = true;
  } else {
    return AsciiNak(header, "06");
  }
  const size_t dev = Extended1C(cmd) ? 7 : 5;
  const size_t dev_at = body + 3;
  // One-letter names are followed by a digit; two-letter names by a second letter.
  const size_t name_len = (q[dev_at + 1] >= 'A' && q[dev_at + 1] <= 'Z') ? 2 : 1;
  r.device = std::string(q.begin() + dev_at, q.begin() + dev_at + name_len);
  // The digits take what the name leaves of the field: "D0100" is D with "0100", number 100, while
  // "TN123" is TN with "123".
  auto start = ParseNum(&q[dev_at + name_len], dev - name_len, HexNumbered(r.device) ? 16 : 10);
  auto count = ParseNum(&q[dev_at + dev], 2, 16);
  if (!start || !count) return AsciiNak(header, "06");
  r.start = *start;
  // Two hex digits reach only 255, so "00" stands for 256. Length1C sized the data by the same
  // rule.
  r.count = *count == 0 ? 256 : *count;
  const size_t data = dev_at + dev + 2;
  for (size_t i = 0; r.write && i < r.count; ++i) {
    if (r.bit) {
      r.bits.push_back(q[data + i] == '1');
    } else {
      auto w = ParseNum(&q[data + 4 * i], 4, 16);
      if (!w) return AsciiNak(header, "06");
      r.words.push_back(static_cast<uint16_t>(*w));
    }
  }
  std::vector<uint16_t> wout;
  std::vector<uint8_t> bout;
  if (Execute(r, wout, bout) != 0) return AsciiNak(header, "06");
  if (r.write) return AsciiAck(header);
  std::string out = Words(wout);
  for (uint8_t b : bout) out.push_back(b ? '1' : '0');
  return AsciiData(header, out);
}

// No value means the request must stay unanswered, which differs from an error reply.
std::optional<Bytes> Handle(const Bytes& q) {
  if (frameKind == "3E") return Handle3E(q);
  if (frameKind == "1E") return Handle1E(q);
  if (frameKind == "3C") return Handle3C(q);
  return Handle1C(q);
}

// ---- streams ----

void Serve(int fd) {
  // Bytes left over between reads. One read may bring part of a frame or several frames, so the
  // inner loop takes out each complete one and leaves the rest for the next read.
  Bytes buf;
  uint8_t tmp[4096];
  for (;;) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return;
    buf.insert(buf.end(), tmp, tmp + n);
    for (;;) {
      const long len = FrameLength(buf);
      if (len < 0) {  // not a frame: drop the byte and look again
        buf.erase(buf.begin());
        continue;
      }
      // With the extra sum byte, whole is 1 even while the length is still unknown, which is why
      // len is tested for 0 on its own.
      const size_t whole = static_cast<size_t>(len) + (dtuSum ? 1 : 0);
      if (len == 0 || buf.size() < whole) break;
      // The copy leaves out the extra byte, so the handlers see the same frame with and without
      // --dtu-sum.
      Bytes q(buf.begin(), buf.begin() + len);
      bool sum_ok = true;
      if (dtuSum) {
        unsigned s = 0;
        for (long i = 1; i < len; ++i) s += q[static_cast<size_t>(i)];
        sum_ok = static_cast<uint8_t>(s) == buf[static_cast<size_t>(len)];
      }
      // Removed before the sum is judged, so a request with a bad sum is skipped as a whole and
      // not searched again for a frame start.
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(whole));
      if (!sum_ok) continue;  // a request the modem corrupted is not answered
      if (auto reply = Handle(q)) {
        if (!WriteAll(fd, *reply)) return;
      }
    }
  }
}

// One command line of the control port.
std::string Control(const std::string& line) {
  std::istringstream in(line);
  std::string op, dev;
  unsigned long start = 0;
  in >> op >> dev >> start;
  auto it = kDevices.find(dev);
  if (it == kDevices.end()) return "error unknown device";
  std::lock_guard lk(mu);
  if (op == "get") {
    // Without a count in the line, n stays 1 and "get D 100" answers one value.
    unsigned long n = 1;
    in >> n;
    std::string out;
    // Stops at the end of the device: "get D 65534 5" gives two values, not an error.
    for (unsigned long i = 0; i < n && start + i < it->second.size; ++i) {
      if (!out.empty()) out += ' ';
      out += std::to_string(it->second.bit ? bits[dev][start + i] : words[dev][start + i]);
    }
    return out;
  }
  if (op == "set") {
    unsigned long v;
    // Takes values until the line runs out or the device ends. Values beyond the end are dropped
    // and the answer is still "ok".
    for (unsigned long i = 0; in >> v && start + i < it->second.size; ++i) {
      if (it->second.bit) {
        bits[dev][start + i] = v ? 1 : 0;
      } else {
        words[dev][start + i] = static_cast<uint16_t>(v);
      }
    }
    return "ok";
  }
  return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, control = 0;
  std::string serial;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps over the value, so it isn't taken for an option in the next round. An option at the
    // end of the line gets an empty string, which atoi turns into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--frame") frameKind = next();
    else if (a == "--form") form = std::atoi(next().c_str());
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--serial") serial = next();
    else if (a == "--control") control = std::atoi(next().c_str());
    else if (a == "--station") stations.insert(std::atoi(next().c_str()));
    else if (a == "--dtu-sum") dtuSum = true;
    else if (a == "--changing") changing = true;
  }
  if (form < 1 || form > 4) form = 1;
  if (frameKind != "3E" && frameKind != "1E" && frameKind != "3C" && frameKind != "1C") {
    std::fprintf(stderr, "unknown frame %s\n", frameKind.c_str());
    return 2;
  }
  // Must come before the control thread starts, since Control indexes the vectors that are filled
  // here.
  InitMemory();
  int control_port = 0;
  int cs = sim::Listen(control, &control_port);
  std::thread(sim::ControlLoop, cs, Control).detach();
  if (!serial.empty()) {
    // O_NOCTTY keeps the line from becoming the controlling terminal of the process.
    int fd = ::open(serial.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
      std::perror("open serial");
      return 1;
    }
    // Raw mode is needed because a terminal line otherwise echoes input, translates CR and acts on
    // control characters; byte 0x03 is ETX in these frames but would be an interrupt.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    std::printf("READY 0 %d\n", control_port);
    // Output to a pipe is buffered in blocks, so without the flush a parent waiting for READY
    // would not see it while the simulator runs.
    std::fflush(stdout);
    // The single serial stream is served on the main thread. When it ends, main returns and the
    // detached control thread ends with the process.
    Serve(fd);
    return 0;
  }
  int bound = 0;
  int s = sim::Listen(port, &bound);
  std::printf("READY %d %d\n", bound, control_port);
  std::fflush(stdout);
  sim::AcceptLoop(s, Serve);
}
