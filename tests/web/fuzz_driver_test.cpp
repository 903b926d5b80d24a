// Drives the fuzz entry with malformed requests and seeded random bytes (the compiler here has
// no libFuzzer): every input must be answered or dropped without a fault.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Passes pointer and length, so NUL bytes inside an input reach the entry instead of ending it.
int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

const std::vector<std::string>& Seeds() {
  // Built once, on first use, because some entries run to a megabyte and the mutation loop picks
  // from the list thousands of times. The last entry gives its length explicitly, as a plain
  // literal would stop at the embedded NUL.
  static const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 41\r\n\r\n"
      "{\"username\":\"admin\",\"password\":\"admin-pw\"}",
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 60\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\na\r\n--b--\r\n",
      "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET /api/v1/proxy HTTP/1.1\r\nHost: x\r\nX-Token: eyJhbGciOiJub25lIn0.eyJleHAiOjR9.\r\n\r\n",
      "OPTIONS /api/v1/x HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n\r\n",
      "GET /assets/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /captcha/server/%00%ff.png?reload=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /ws/msg/v1?page_token=%zz HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "GET /swagger/doc.json HTTP/1.0\r\n\r\n",
      "HEAD /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\nGET /logo HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://evil/x?token=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(20000, 'X') + "\r\n\r\n",
      // Fields past 64 KiB (Beast's own header store throws at that size) and past the bound.
      "GET /api/v1/datachannel HTTP/1.1\r\nHost: x\r\nX-Token: " + std::string(65534, 't') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(200000, 'c') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string((1u << 20) + 1, 'a') + "\r\n\r\n",
      "POST /api/v1/datachannel HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n{",
      "\r\n\r\n\r\n",
      std::string("GET /\0 HTTP/1.1\r\n\r\n", 20),
  };
  return seeds;
}

TEST(RequestFuzz, MalformedRequests) {
  // The entry returns 0 on each of its paths, so the comparison alone proves little: what these
  // inputs can reveal is a crash, a hang or an escaping exception. All of them go through one
  // router, which the entry builds on its first call.
  for (const auto& s : Seeds()) EXPECT_EQ(Feed(s), 0);
}

TEST(RequestFuzz, SeededRandomBytesAndMutations) {
  corvane::log::Std().SetLevel(corvane::log::Level::Fatal);  // faults are still reported on stderr
  // A fixed seed makes a failing input number repeatable with the same standard library; the
  // distribution's mapping may differ between libraries.
  std::mt19937_64 rng(20240516);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // One input in three, 1000 of the 3000, is pure noise of 0 to 599 bytes. The others start from
    // a seed, since noise rarely gets past the request line.
    if (i % 3 == 0) {
      s.resize(rng() % 600);
      for (auto& c : s) c = static_cast<char>(byte(rng));
    } else {
      s = Seeds()[rng() % Seeds().size()];
      int edits = 1 + static_cast<int>(rng() % 8);
      // An edit can empty the string, for example a cut at position 0; the check then ends the
      // loop before the modulo below would divide by zero.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t pos = rng() % s.size();
        switch (rng() % 4) {
          case 0: s[pos] = static_cast<char>(byte(rng)); break;
          // May ask for more bytes than are left; erase stops at the end of the string.
          case 1: s.erase(pos, 1 + rng() % 8); break;
          case 2: s.insert(pos, std::string(1 + rng() % 4, static_cast<char>(byte(rng)))); break;
          default: s = s.substr(0, pos); break;
        }
      }
    }
    ASSERT_EQ(Feed(s), 0) << "input " << i;
  }
}

}  // namespace
