// A Logix tag server for tests, written from the EtherNet/IP encapsulation (TCP 44818) and CIP
// explicit messaging as the ODVA volumes and Rockwell's Logix data access manual describe them:
// RegisterSession, UnRegisterSession, NOP and SendRRData with a null address item and an
// unconnected data item; the Connection Manager's Unconnected Send (route: backplane port 1, the
// configured slot); Read Tag (0x4C), Read Tag Fragmented (0x52), Write Tag (0x4D) and Multiple
// Service Packet (0x0A) on symbolic tag paths with element segments; the atomic types BOOL to
// LREAL and the STRING structure. Replies are limited to 500 bytes: a longer read answers
// "partial transfer" (0x06) and is continued with fragmented reads.
//
//   cip_sim [--port N] [--slot S] [--tags N]
// prints "READY <port> <control port>". --tags N adds N tags of each atomic type and STRING
// named "<TYPE>_<i>" (e.g. "DINT_7"): BOOL i odd, SINT i-25, USINT 5i+3, REAL and LREAL i+0.25,
// STRING "text i", the other integers 100i+7. The control port takes lines:
//   get NAME            -> the elements as text, blank separated ("ok"-less)
//   set NAME v [v...]   -> "ok"; sets elements from the first
//   nops                -> NOP commands received so far
//   sessions            -> sessions registered so far
//   silent 0|1          -> 1: SendRRData requests get no reply
//   delay MS            -> SendRRData replies wait MS milliseconds
//   unknown NAME        -> "ok"; the tag disappears (reads answer path segment error)
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kReplyLimit = 500;  // bytes of one message router reply

struct Tag {
  uint16_t type = 0;      // atomic code, or 0x02A0 for STRING
  size_t size = 0;        // bytes per element
  size_t elements = 1;
  Bytes data;
};

std::mutex mu;
std::map<std::string, Tag> tags;
int slot = 0;
long nops = 0, sessions = 0;
bool silent = false;
int delay_ms = 0;
uint32_t next_session = 0x1A2B0001;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void P16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void P32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

size_t SizeOf(uint16_t type) {
  switch (type) {
    case 0xC1: case 0xC2: case 0xC6: return 1;
    case 0xC3: case 0xC7: return 2;
    case 0xC4: case 0xC8: case 0xCA: return 4;
    case 0xC5: case 0xC9: case 0xCB: return 8;
    case 0x02A0: return 88;
    default: return 0;
  }
}

// The element i as text.
std::string ElementText(const Tag& t, size_t i) {
  const uint8_t* p = t.data.data() + i * t.size;
  uint64_t u = 0;
  for (size_t k = 0; k < t.size && k < 8; ++k) u |= uint64_t{p[k]} << (8 * k);
  char buf[64];
  switch (t.type) {
    case 0xC1: return p[0] ? "1" : "0";
    case 0xC2: return std::to_string(static_cast<int8_t>(u));
    case 0xC3: return std::to_string(static_cast<int16_t>(u));
    case 0xC4: return std::to_string(static_cast<int32_t>(u));
    case 0xC5: return std::to_string(static_cast<int64_t>(u));
    case 0xCA: {
      float f;
      uint32_t w = static_cast<uint32_t>(u);
      std::memcpy(&f, &w, 4);
      std::snprintf(buf, sizeof buf, "%.9g", f);
      return buf;
    }
    case 0xCB: {
      double d;
      std::memcpy(&d, &u, 8);
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case 0x02A0: {
      uint32_t len = U32(p);
      if (len > 82) len = 82;
      return std::string(reinterpret_cast<const char*>(p + 4), len);
    }
    default: return std::to_string(u);
  }
}

void SetElement(Tag& t, size_t i, const std::string& text) {
  uint8_t* p = t.data.data() + i * t.size;
  if (t.type == 0x02A0) {
    std::memset(p, 0, 88);
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(text.size(), 82));
    for (int k = 0; k < 4; ++k) p[k] = (len >> (8 * k)) & 0xFF;
    std::memcpy(p + 4, text.data(), len);
    return;
  }
  uint64_t u = 0;
  if (t.type == 0xCA) {
    float f = std::strtof(text.c_str(), nullptr);
    uint32_t w;
    std::memcpy(&w, &f, 4);
    u = w;
  } else if (t.type == 0xCB) {
    double d = std::strtod(text.c_str(), nullptr);
    std::memcpy(&u, &d, 8);
  } else if (t.type == 0xC9 || t.type == 0xC8 || t.type == 0xC7 || t.type == 0xC6) {
    u = std::strtoull(text.c_str(), nullptr, 10);
  } else {
    u = static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
  }
  for (size_t k = 0; k < t.size; ++k) p[k] = (u >> (8 * k)) & 0xFF;
}

void AddTag(const std::string& name, uint16_t type, size_t elements, const std::vector<std::string>& values) {
  Tag t;
  t.type = type;
  t.size = SizeOf(type);
  t.elements = elements;
  t.data.assign(t.size * elements, 0);
  for (size_t i = 0; i < values.size() && i < elements; ++i) SetElement(t, i, values[i]);
  tags[name] = std::move(t);
}

void Seed(int generated) {
  AddTag("BoolTag", 0xC1, 1, {"1"});
  AddTag("SintTag", 0xC2, 1, {"-5"});
  AddTag("IntTag", 0xC3, 1, {"-1234"});
  AddTag("DintTag", 0xC4, 1, {"123456"});
  AddTag("LintTag", 0xC5, 1, {"9000000000"});
  AddTag("UsintTag", 0xC6, 1, {"200"});
  AddTag("UintTag", 0xC7, 1, {"60000"});
  AddTag("UdintTag", 0xC8, 1, {"4000000000"});
  AddTag("UlintTag", 0xC9, 1, {"18000000000000000000"});
  AddTag("RealTag", 0xCA, 1, {"1.5"});
  AddTag("LrealTag", 0xCB, 1, {"2.25"});
  AddTag("StrTag", 0x02A0, 1, {"Hello Logix"});
  std::vector<std::string> v10, r10, big;
  for (int i = 0; i < 10; ++i) {
    v10.push_back(std::to_string(i * 10));
    r10.push_back(std::to_string(i) + ".5");
  }
  for (int i = 0; i < 300; ++i) big.push_back(std::to_string(i * 3));
  AddTag("DintArr", 0xC4, 10, v10);
  AddTag("RealArr", 0xCA, 10, r10);
  AddTag("BigArr", 0xC4, 300, big);  // 1200 bytes: more than one reply
  const std::pair<const char*, uint16_t> kinds[] = {{"BOOL", 0xC1}, {"SINT", 0xC2}, {"INT", 0xC3}, {"DINT", 0xC4},
                                                    {"LINT", 0xC5}, {"USINT", 0xC6}, {"UINT", 0xC7}, {"UDINT", 0xC8},
                                                    {"ULINT", 0xC9}, {"REAL", 0xCA}, {"LREAL", 0xCB}, {"STRING", 0x02A0}};
  for (const auto& [name, type] : kinds)
    for (int i = 0; i < generated; ++i) {
      std::string v;
      if (type == 0xC1) v = i % 2 ? "1" : "0";
      else if (type == 0xC2) v = std::to_string(i - 25);
      else if (type == 0xC6) v = std::to_string(i * 5 + 3);
      else if (type == 0xCA || type == 0xCB) v = std::to_string(i) + ".25";
      else if (type == 0x02A0) v = "text " + std::to_string(i);
      else v = std::to_string(i * 100 + 7);
      AddTag(std::string(name) + "_" + std::to_string(i), type, 1, {v});
    }
}

Bytes Status(uint8_t service, uint8_t status, std::vector<uint16_t> ext = {}) {
  Bytes b{static_cast<uint8_t>(service | 0x80), 0, status, static_cast<uint8_t>(ext.size())};
  for (uint16_t e : ext) P16(b, e);
  return b;
}

// The tag and first element a request path names; false when the path does not parse.
struct Target {
  Tag* tag = nullptr;
  size_t element = 0;
};
bool ParsePath(const uint8_t* p, size_t words, Target& out, bool& known) {
  const size_t n = words * 2;
  size_t at = 0;
  std::string name;
  known = false;
  while (at < n) {
    const uint8_t seg = p[at];
    if (seg == 0x91) {
      if (at + 2 > n) return false;
      const size_t len = p[at + 1];
      if (at + 2 + len > n) return false;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(p + at + 2), len);
      at += 2 + len + (len % 2);
    } else if (seg == 0x28) {
      if (at + 2 > n) return false;
      out.element = p[at + 1];
      at += 2;
    } else if (seg == 0x29) {
      if (at + 4 > n) return false;
      out.element = U16(p + at + 2);
      at += 4;
    } else if (seg == 0x2A) {
      if (at + 6 > n) return false;
      out.element = U32(p + at + 2);
      at += 6;
    } else {
      return false;
    }
  }
  auto it = tags.find(name);
  if (it == tags.end()) return true;
  known = true;
  out.tag = &it->second;
  return true;
}

Bytes TypeBytes(const Tag& t) {
  Bytes b;
  P16(b, t.type);
  if (t.type == 0x02A0) P16(b, 0x0FCE);
  return b;
}

// One tag service under mu; `room` bytes are left for its reply.
Bytes Serve(const uint8_t* req, size_t len, size_t room) {
  if (len < 2) return Status(0, 0x04);
  const uint8_t service = req[0];
  const size_t words = req[1];
  if (len < 2 + words * 2) return Status(service, 0x04);
  const uint8_t* data = req + 2 + words * 2;
  const size_t dlen = len - 2 - words * 2;
  Target t;
  bool known = false;
  if (service != 0x4C && service != 0x52 && service != 0x4D) return Status(service, 0x08);
  if (!ParsePath(req + 2, words, t, known)) return Status(service, 0x04);
  if (!known) return Status(service, 0x04);  // no such tag
  Tag& tag = *t.tag;
  if (service == 0x4D) {
    size_t at = 0;
    if (dlen < 4) return Status(service, 0x13);
    const uint16_t type = U16(data);
    at = 2;
    if (type == 0x02A0) {
      if (dlen < 6 || U16(data + 2) != 0x0FCE) return Status(service, 0xFF, {0x2107});
      at = 4;
    }
    if (type != tag.type) return Status(service, 0xFF, {0x2107});  // type mismatch
    const size_t count = U16(data + at);
    at += 2;
    if (t.element + count > tag.elements) return Status(service, 0xFF, {0x2105});
    if (dlen - at < count * tag.size) return Status(service, 0x13);
    if (dlen - at > count * tag.size) return Status(service, 0x15);
    std::memcpy(tag.data.data() + t.element * tag.size, data + at, count * tag.size);
    return Status(service, 0);
  }
  if (dlen < (service == 0x52 ? 6u : 2u)) return Status(service, 0x13);
  const size_t count = U16(data);
  const size_t offset = service == 0x52 ? U32(data + 2) : 0;
  if (count == 0 || t.element + count > tag.elements) return Status(service, 0xFF, {0x2105});
  const size_t begin = t.element * tag.size, total = count * tag.size;
  if (offset > total) return Status(service, 0xFF, {0x2105});
  const Bytes type = TypeBytes(tag);
  const size_t head = 4 + type.size();
  size_t fit = room > head ? room - head : 0;
  size_t n = total - offset;
  uint8_t status = 0;
  if (n > fit) {
    n = fit - fit % tag.size;  // whole elements
    status = 0x06;
  }
  Bytes b = Status(service, status);
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), tag.data.begin() + static_cast<long>(begin + offset),
           tag.data.begin() + static_cast<long>(begin + offset + n));
  return b;
}

// A message router request: a tag service or a Multiple Service Packet.
Bytes Message(const uint8_t* req, size_t len) {
  if (len < 2) return Status(0, 0x04);
  std::lock_guard lk(mu);
  if (req[0] == 0x0A) {
    static const uint8_t kRouter[] = {0x20, 0x02, 0x24, 0x01};
    if (len < 6 || req[1] != 2 || std::memcmp(req + 2, kRouter, 4) != 0) return Status(0x0A, 0x05);
    const uint8_t* d = req + 6;
    const size_t dlen = len - 6;
    if (dlen < 2) return Status(0x0A, 0x13);
    const size_t n = U16(d);
    if (dlen < 2 + 2 * n) return Status(0x0A, 0x13);
    std::vector<Bytes> replies;
    size_t used = 4 + 2 + 2 * n;
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
      const size_t off = U16(d + 2 + 2 * i);
      const size_t end = i + 1 < n ? U16(d + 4 + 2 * i) : dlen;
      if (off > end || end > dlen) return Status(0x0A, 0x13);
      Bytes r = Serve(d + off, end - off, used < kReplyLimit ? kReplyLimit - used : 0);
      used += r.size();
      failed |= r[2] != 0;
      replies.push_back(std::move(r));
    }
    Bytes b = Status(0x0A, failed ? 0x1E : 0);
    P16(b, static_cast<uint16_t>(n));
    size_t off = 2 + 2 * n;
    for (const auto& r : replies) {
      P16(b, static_cast<uint16_t>(off));
      off += r.size();
    }
    for (const auto& r : replies) b.insert(b.end(), r.begin(), r.end());
    return b;
  }
  return Serve(req, len, kReplyLimit);
}

// The unconnected data item of a SendRRData request: an Unconnected Send to the Connection
// Manager (checked route), or a message for the router itself.
Bytes Unconnected(const uint8_t* p, size_t len) {
  static const uint8_t kCM[] = {0x20, 0x06, 0x24, 0x01};
  if (len >= 6 && p[0] == 0x52 && p[1] == 2 && std::memcmp(p + 2, kCM, 4) == 0) {
    const uint8_t* d = p + 6;
    const size_t dlen = len - 6;
    if (dlen < 4) return Status(0x52, 0x13);
    const size_t msize = U16(d + 2);
    size_t at = 4 + msize + (msize % 2);
    if (dlen < at + 2) return Status(0x52, 0x13);
    const size_t rwords = d[at];
    if (dlen < at + 2 + 2 * rwords) return Status(0x52, 0x13);
    const uint8_t* route = d + at + 2;
    Bytes fail;
    if (rwords != 1 || route[0] != 0x01) {
      fail = Status(0x52, 0x01, {0x0311});  // the port is not ours
    } else if (route[1] != slot) {
      fail = Status(0x52, 0x01, {0x0312});  // no controller in that slot
    }
    if (!fail.empty()) {
      fail.push_back(0);  // remaining path size
      fail.push_back(0);
      return fail;
    }
    return Message(d + 4, msize);
  }
  return Message(p, len);
}

Bytes Encap(uint16_t cmd, uint32_t session, uint32_t status, const uint8_t* context, const Bytes& data) {
  Bytes b;
  P16(b, cmd);
  P16(b, static_cast<uint16_t>(data.size()));
  P32(b, session);
  P32(b, status);
  b.insert(b.end(), context, context + 8);
  P32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void ServeConnection(int fd) {
  uint32_t session = 0;
  for (;;) {
    uint8_t h[24];
    if (!sim::ReadFull(fd, h, 24)) return;
    const uint16_t cmd = U16(h), len = U16(h + 2);
    const uint32_t sess = U32(h + 4);
    Bytes body(len);
    if (len && !sim::ReadFull(fd, body.data(), len)) return;
    if (cmd == 0x0065) {  // RegisterSession
      if (len != 4 || U16(body.data()) != 1) {
        if (!sim::WriteAll(fd, Encap(cmd, 0, 0x0069, h + 12, body))) return;
        continue;
      }
      {
        std::lock_guard lk(mu);
        session = next_session++;
        ++sessions;
      }
      if (!sim::WriteAll(fd, Encap(cmd, session, 0, h + 12, body))) return;
    } else if (cmd == 0x0066) {  // UnRegisterSession
      return;
    } else if (cmd == 0x0000) {  // NOP: no reply
      std::lock_guard lk(mu);
      ++nops;
    } else if (cmd == 0x006F) {  // SendRRData
      if (session == 0 || sess != session) {
        if (!sim::WriteAll(fd, Encap(cmd, sess, 0x0064, h + 12, {}))) return;
        continue;
      }
      {
        std::lock_guard lk(mu);
        if (silent) continue;
      }
      // interface handle, time-out, item count, then the items
      if (len < 8) {
        if (!sim::WriteAll(fd, Encap(cmd, sess, 0x0003, h + 12, {}))) return;
        continue;
      }
      const size_t items = U16(body.data() + 6);
      size_t at = 8;
      const uint8_t* udata = nullptr;
      size_t ulen = 0;
      for (size_t i = 0; i < items && at + 4 <= len; ++i) {
        const uint16_t type = U16(body.data() + at), ilen = U16(body.data() + at + 2);
        if (at + 4 + ilen > len) break;
        if (type == 0x00B2) {
          udata = body.data() + at + 4;
          ulen = ilen;
        }
        at += 4 + ilen;
      }
      if (!udata) {
        if (!sim::WriteAll(fd, Encap(cmd, sess, 0x0003, h + 12, {}))) return;
        continue;
      }
      int delay = 0;
      {
        std::lock_guard lk(mu);
        delay = delay_ms;
      }
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const Bytes reply = Unconnected(udata, ulen);
      Bytes out;
      P32(out, 0);
      P16(out, 0);
      P16(out, 2);
      P16(out, 0x0000);
      P16(out, 0);
      P16(out, 0x00B2);
      P16(out, static_cast<uint16_t>(reply.size()));
      out.insert(out.end(), reply.begin(), reply.end());
      if (!sim::WriteAll(fd, Encap(cmd, sess, 0, h + 12, out))) return;
    } else {
      if (!sim::WriteAll(fd, Encap(cmd, sess, 0x0001, h + 12, {}))) return;
    }
  }
}

std::string Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, name;
  in >> cmd;
  std::lock_guard lk(mu);
  if (cmd == "nops") return std::to_string(nops);
  if (cmd == "sessions") return std::to_string(sessions);
  if (cmd == "delay") {
    in >> delay_ms;
    return "ok";
  }
  if (cmd == "silent") {
    int v = 0;
    in >> v;
    silent = v != 0;
    return "ok";
  }
  in >> name;
  auto it = tags.find(name);
  if (it == tags.end()) return "no such tag";
  if (cmd == "get") {
    std::string out;
    for (size_t i = 0; i < it->second.elements; ++i) out += (i ? " " : "") + ElementText(it->second, i);
    return out;
  }
  if (cmd == "set") {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (it->second.type == 0x02A0) {
      SetElement(it->second, 0, rest);
      return "ok";
    }
    std::istringstream values(rest);
    std::string v;
    for (size_t i = 0; values >> v && i < it->second.elements; ++i) SetElement(it->second, i, v);
    return "ok";
  }
  if (cmd == "unknown") {
    tags.erase(it);
    return "ok";
  }
  return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, generated = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--slot") slot = std::atoi(argv[i + 1]);
    if (a == "--tags") generated = std::atoi(argv[i + 1]);
  }
  Seed(generated);
  int bound = 0, control = 0;
  const int s = sim::Listen(port, &bound);
  const int c = sim::Listen(0, &control);
  std::printf("READY %d %d\n", bound, control);
  std::fflush(stdout);
  std::thread([c] { sim::ControlLoop(c, Control); }).detach();
  sim::AcceptLoop(s, ServeConnection);
}
