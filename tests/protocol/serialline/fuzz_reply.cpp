// Fuzz entry for the serial-line reply forms: after a control byte (the form, and the size of the
// pieces the bytes arrive in) the input is what the line delivers after a request, read reply by
// reply; the input is also decoded as hex text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/link.h"
#include "protocol/serialline/serialline.h"
#include "support/replay_link.h"

using namespace corvane;
using namespace corvane::protocol::serialline;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = DecodeHex(text)) {
    Check(bytes->size() * 2 == size);
    Check(net::HexUpper(*bytes).size() == size);
    auto again = DecodeHex(net::HexUpper(*bytes));
    Check(again && *again == *bytes);
  }

  if (size < 1) return 0;
  const auto replies = static_cast<Replies>(data[0] % 3);
  const std::span<const uint8_t> input(data + 1, size - 1);
  auto line = std::make_shared<corvane::testing::ReplayLink>(input, (data[0] >> 2) % 8);
  line->SetLogger([](std::string_view) {});
  auto framing = MakeFraming(replies);
  protocol::link::Input in(*line);
  const uint8_t request[] = {'q'};
  Check(line->Write(request, net::DeadlineAfter(std::chrono::seconds(1))).has_value());

  std::span<const uint8_t> rest = input;
  for (int i = 0; i < 64; ++i) {
    auto r = framing->Read(in, request, net::DeadlineAfter(std::chrono::seconds(1)));
    if (!r) break;
    const std::span<const uint8_t> frame(*r);
    Check(!frame.empty());
    if (replies == Replies::Meter) {
      // Noise before the first 0x68 is skipped; the frame is the header and L + 2 bytes.
      auto at = std::find(rest.begin(), rest.end(), uint8_t{0x68});
      rest = rest.subspan(static_cast<size_t>(at - rest.begin()));
      Check(frame.size() >= 12 && frame[0] == 0x68 && frame.size() == 12u + frame[9]);
    } else {
      const uint8_t end = replies == Replies::ETX ? 0x03 : 0x0D;
      Check(frame.back() == end && std::count(frame.begin(), frame.end(), end) == 1);
    }
    Check(rest.size() >= frame.size() && std::equal(frame.begin(), frame.end(), rest.begin()));
    rest = rest.subspan(frame.size());
    Check(in.Pending() + line->Left() == rest.size());
  }
  return 0;
}
