/*
 * Draws random bytes from the kernel and turns them into hex strings, alphanumeric strings, UUIDs
 * and time-ordered IDs. FillRandom is the one source of randomness here. XIDAt also needs machine
 * bytes, a process ID and a counter; these are gathered on the first call and then shared by later
 * calls. Only the counter changes after that, and it does so atomically, so several threads may
 * ask for IDs at once.
 */
#include "random/random.h"

#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <fstream>
#include <string_view>

#include "log/log.h"

namespace corvane::random {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kXidAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

std::string Hex(const uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
  return out;
}

// A file that cannot be opened and a blank first line both give an empty string, which MachineID
// takes as the signal to try its next source.
std::string ReadFirstLine(const char* path) {
  std::ifstream f(path);
  std::string line;
  if (f) std::getline(f, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// First 3 bytes of the MD5 of the platform's machine ID (or the host name); random when neither
// is available.
std::array<uint8_t, 3> MachineID() {
  std::string hid = ReadFirstLine("/etc/machine-id");
  if (hid.empty()) hid = ReadFirstLine("/sys/class/dmi/id/product_uuid");
  if (hid.empty()) {
    char host[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and its last byte is withheld from the call, so host stays terminated
    // even when the name is cut short.
    if (::gethostname(host, sizeof host - 1) == 0) hid = host;
  }
  std::array<uint8_t, 3> id{};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest ends in the same random fallback as a missing host identity. Those random
  // bytes last as long as the process, because XidState calls MachineID once.
  if (!hid.empty() && EVP_Digest(hid.data(), hid.size(), md, &len, EVP_md5(), nullptr) == 1 && len >= 3) {
    for (int i = 0; i < 3; ++i) id[i] = md[i];
  } else {
    FillRandom(id.data(), id.size());
  }
  return id;
}

// Only the low 16 bits of the process ID are kept: 70000 is stored as 4464.
struct XidState {
  std::array<uint8_t, 3> machine = MachineID();
  uint16_t pid = static_cast<uint16_t>(::getpid());
  std::atomic<uint32_t> counter{[] {
    uint8_t b[3];
    FillRandom(b, sizeof b);
    return uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | uint32_t{b[2]};
  }()};
};

XidState& Xid() {
  static XidState s;
  return s;
}

}  // namespace

// The kernel's generator (getrandom), which OpenSSL's own seeds from: it blocks only until the
// kernel's pool is first initialised, and asking it opens no library.
void FillRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may return fewer bytes than asked for, so the loop moves on by what it got; a signal
  // that interrupts the call just repeats it. With n = 0 no call is made.
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // This relies on Fatal not returning: got is -1 here, and the lines below would step p
      // backwards.
      log::Module("random").Fatal("random source failed: {}", std::strerror(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string UUID() {
  uint8_t b[16];
  FillRandom(b, sizeof b);
  // The upper half of byte 6 becomes 4 and its lower half stays random: 0xAB turns into 0x4B, so
  // hex digit 12, counted from 0, is always '4'.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Hex(b, sizeof b);
}

std::string UUIDHyphenated() {
  const std::string h = UUID();
  std::string out;
  out.reserve(36);
  out.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4).append(1, '-');
  out.append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return out;
}

std::string EncodeXID(const std::array<uint8_t, 12>& id) {
  // Base32 over the 96-bit big-endian stream, no padding: the last character holds the final
  // bit followed by four zero bits.
  std::string out;
  out.reserve(20);
  uint32_t acc = 0;
  int bits = 0;
  // At most 4 bits wait from the byte before, so no more than 12 low bits of acc matter and older
  // ones may overflow out of the top. A first byte of 0xFF gives 'v' (31) and leaves three 1 bits
  // waiting.
  for (uint8_t b : id) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kXidAlphabet[(acc >> bits) & 0x1F];
    }
  }
  // The 96 bits make 19 full characters and one spare bit, so the 20th character is '0' or 'g'
  // (16).
  if (bits > 0) out += kXidAlphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

std::string XIDAt(std::chrono::system_clock::time_point t) {
  XidState& s = Xid();
  const auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  // Relaxed order is enough, since each call needs only a distinct number. The ID takes the low 24
  // bits, so 0xFFFFFF is followed by 0.
  const uint32_t c = s.counter.fetch_add(1, std::memory_order_relaxed);
  // The seconds come first with their high byte leading, and the alphabet ascends in ASCII, so
  // comparing the texts compares the times first.
  const std::array<uint8_t, 12> id = {
      static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16), static_cast<uint8_t>(secs >> 8),
      static_cast<uint8_t>(secs),       s.machine[0],                     s.machine[1],
      s.machine[2],                     static_cast<uint8_t>(s.pid >> 8), static_cast<uint8_t>(s.pid),
      static_cast<uint8_t>(c >> 16),    static_cast<uint8_t>(c >> 8),     static_cast<uint8_t>(c),
  };
  return EncodeXID(id);
}

std::string XID() { return XIDAt(std::chrono::system_clock::now()); }

std::string RandString(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > 0) FillRandom(bytes.data(), n);
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), n);
}

std::string Alphanumeric(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  // Each round draws 32 bytes and may drop some, so even n = 32 can take a second round. Byte 61
  // gives '9' and byte 62 starts again at 'A'.
  while (out.size() < n) {
    unsigned char b[32];
    FillRandom(b, sizeof b);
    for (unsigned char c : b) {
      // 248 = 4 * 62: larger bytes are dropped so every character is equally likely.
      if (c < 248 && out.size() < n) out += kAlphabet[c % 62];
    }
  }
  return out;
}

}  // namespace corvane::random
