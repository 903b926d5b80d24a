// Fuzz entry for reply parsing: the input as a reply frame (the frame checks, then the read
// reply checks of both editions and the write reply check), as value and time bytes, and as a
// meter address text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "protocol/dlt645_07/dlt645_07.h"

using namespace corvane;
using namespace corvane::protocol::dlt645_07;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto f = parseResponse(in)) {
    Check(f->data.size() + 12 == size);
    for (auto [id, width, code] : {std::tuple{0x00010000u, size_t{4}, uint8_t{0x91}}, {0x9010u, size_t{2}, uint8_t{0x81}}}) {
      if (auto r = CheckRead(*f, id, width, code, code + 0x20, code + 0x40)) {
        Check(r->value.size() + width == f->data.size());
        Check(r->more == (f->control == code + 0x20));
      }
    }
    (void)CheckWrite(*f, kWrite);
    (void)AddressMatches(f->address, f->address);
    Check(AddressText(f->address).size() == 12);
  }
  for (bool is_signed : {false, true}) {
    if (auto v = ParseValue(in, is_signed)) Check(size > 0 && (is_signed || *v >= 0));
  }
  if (auto t = ParseTime(in)) Check(size >= 6);
  Option o;
  o.Address.assign(reinterpret_cast<const char*>(data), size);
  o.Password = o.Address;
  if (auto a = getAddress(o)) Check(size == 12);
  if (auto p = getPass(o)) Check(size == 6);
  return 0;
}
