// Fuzz entry for MTConnect current documents as an agent serves them: any body reads to a list of
// items or to an error, each item one element of the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/mtconnect/collector.h"

using namespace corvane::driver::mtconnect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // An item is an element, at least "<a/>".
  if (auto items = ReadItems(body); items && items->size() * 4 > size) std::abort();
  return 0;
}
