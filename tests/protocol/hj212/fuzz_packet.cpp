// Fuzz entry for received HJ 212 lines: the input is checked and decoded as a line, and its bytes
// are framed as a data segment with a correct CRC so that decoding is reached past the check; a
// decoded packet encodes to a line that checks and decodes back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/hj212/hj212.h"

using namespace corvane;
using namespace corvane::protocol::hj212;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Decoded(std::string_view line) {
  auto p = decode(line);
  if (!p) return;
  // Every group of a decoded CP holds a pair, and no name or value keeps a separator.
  for (const auto& g : p->CP.Groups) {
    Check(!g.empty());
    for (const auto& pair : g) Check(pair.Name.find_first_of(";,=") == std::string::npos &&
                                     pair.Value.find_first_of(";,=") == std::string::npos);
  }
  (void)p->CP.ToMap();

  std::string again = encode(*p);
  Check(again.size() >= 12 && again.ends_with("\r\n"));
  again.resize(again.size() - 2);
  Check(verify(again).has_value());
  auto q = decode(again);
  Check(q.has_value());
  Check(q->QN == p->QN && q->ST == p->ST && q->CN == p->CN && q->PW == p->PW && q->MN == p->MN &&
        q->Flag == p->Flag && q->CP == p->CP);
  // The trace of the packet hides its password whole (a value holds no ";", and a line that
  // came from a session no line feed).
  if (!p->PW.empty() && again.find('\n') == std::string::npos) Check(MaskPassword(again).find(";PW=******;MN=") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)MaskPassword(line);
  if (verify(line)) Decoded(line);

  const std::string framed = fmt::format("##{:04d}{}{:04X}", size % 10000, line, crcCheckout(line));
  Check(verify(framed).has_value());
  Decoded(framed);
  return 0;
}
