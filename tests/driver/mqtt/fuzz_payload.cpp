// Fuzz entry for what the MQTT collector reads from a broker: compressed real-time messages
// (gzip and snappy framing, bounded), the value messages of the v2, Kepware and WinCC families,
// gateway presence, v2 topics, and a Custom channel's payload through a receive script that
// hands it back as its result. Decompression never passes its limit, and what the gateway's own
// compressors write decompresses back to the input; compacted JSON is the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/mqtt/corvane_handler.h"
#include "driver/mqtt/custom_handler.h"
#include "driver/mqtt/decompress.h"
#include "driver/mqtt/family_handlers.h"
#include "driver/mqtt/script_host.h"
#include "transpond/common/compress.h"

using namespace corvane;
using namespace corvane::driver::mqtt;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kLimit = 1 << 20;

// A receive script that returns the payload it was given as JSON.
ScriptHost* Echo() {
  static ScriptHost* host = [] {
    auto h = ScriptHost::New({std::chrono::milliseconds(2000), size_t{16} << 20});
    Check(h.has_value());
    Check((*h)->Install("function input(topic, payload) { return payload; }").has_value());
    return h->release();
  }();
  return host;
}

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
  if (auto compact = CompactJson(in)) {
    Check(compact->size() <= size);
    Check(OrderedJson::parse(*compact) == OrderedJson::parse(in));
  }
  const ScriptArg args[] = {{"topic", false}, {std::string(in), true}};
  if (auto result = Echo()->Call("input", args)) (void)CustomValueItems(*result);

  // A v2 topic's gateway is one of its levels.
  if (auto gw = V2TopicGateway(in)) Check(gw->find('/') == std::string::npos && in.find(*gw) != std::string_view::npos);
  return 0;
}
