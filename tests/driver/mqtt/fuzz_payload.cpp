// Fuzz entry for what the MQTT collector reads from a broker: compressed real-time messages
// (gzip and snappy framing, bounded), the value messages of the v2, Kepware and WinCC families,
// gateway presence, and v2 topics. Decompression never passes its limit, and what the gateway's
// own compressors write decompresses back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/mqtt/corvane_handler.h"
#include "driver/mqtt/decompress.h"
#include "driver/mqtt/family_handlers.h"
#include "transpond/common/compress.h"

using namespace corvane;
using namespace corvane::driver::mqtt;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto g = Gunzip(in, kLimit)) Check(g->size() <= kLimit);
  if (auto s = SnappyUnframe(in, kLimit)) Check(s->size() <= kLimit);
  if (auto z = transpond::common::Gzip(in)) {
    auto back = Gunzip(*z, kLimit);
    Check(back && *back == in);
  }
  auto back = SnappyUnframe(transpond::common::SnappyFrame(in), kLimit);
  Check(back && *back == in);

  (void)DecodeTNData(in);
  (void)DecodeKepwareData(in);
  (void)DecodeWinccValue(in);
  (void)DecodeGatewayState(in);
  // A v2 topic's gateway is one of its levels.
  if (auto gw = V2TopicGateway(in)) Check(gw->find('/') == std::string::npos && in.find(*gw) != std::string_view::npos);
  return 0;
}
