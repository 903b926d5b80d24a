// Fuzz entry for the framings: after a control byte (the framing, and the size of the pieces the
// bytes arrive in) the input is what a link delivers after a request. Replies are read until the
// framing fails; each must be the next bytes of the input, shaped as its framing promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "protocol/link/link.h"
#include "support/replay_link.h"

using namespace corvane;
using namespace corvane::protocol::link;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kEnd = 0x03;
constexpr size_t kMax = 64;

bool StartsWith(std::span<const uint8_t> s, std::span<const uint8_t> prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

std::unique_ptr<Framing> Make(int kind) {
  switch (kind) {
    case 0:
      // A two-byte header whose second byte counts the rest; more than a frame holds is refused.
      return std::make_unique<LengthField>(2, kMax, [](std::span<const uint8_t> h) -> Result<size_t> {
        if (h[0] == 0xFF) return Fail("bad header");
        return size_t{h[1]};
      });
    case 1:
      return std::make_unique<ExpectedLength>(2, kMax, [](std::span<const uint8_t>, std::span<const uint8_t> head) {
        return size_t{head[0]};
      });
    case 2: return std::make_unique<Terminator>(kEnd, kMax, TraceStyle::Printable);
    case 3: return std::make_unique<DtuHeartbeat>(std::make_unique<Terminator>(kEnd, kMax));
    default: return std::make_unique<LoraHeader>(std::make_unique<Terminator>(kEnd, kMax));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 5;
  const std::span<const uint8_t> input(data + 1, size - 1);
  auto link = std::make_shared<corvane::testing::ReplayLink>(input, (data[0] >> 3) % 8);
  link->SetLogger([](std::string_view) {});  // the trace lines are formatted too
  auto framing = Make(kind);
  Input in(*link);
  const uint8_t request[] = {'q', 8};
  Check(link->Write(request, net::DeadlineAfter(std::chrono::seconds(1))).has_value());

  std::span<const uint8_t> rest = input;
  for (int i = 0; i < 64; ++i) {
    auto r = framing->Read(in, request, net::DeadlineAfter(std::chrono::seconds(1)));
    if (!r) break;
    const std::span<const uint8_t> frame(*r);
    switch (kind) {
      case 0: Check(frame.size() >= 2 && frame.size() == 2u + frame[1] && frame.size() <= kMax); break;
      case 1: Check(frame.size() >= 2 && frame.size() <= kMax); break;
      case 2:
      case 3:
        Check(!frame.empty() && frame.size() <= kMax && frame.back() == kEnd &&
              std::count(frame.begin(), frame.end(), kEnd) == 1);
        break;
      default: break;
    }
    if (kind == 3) {
      static const uint8_t kBeat[] = {'#', '#', '#', '#'};
      while (StartsWith(rest, kBeat)) rest = rest.subspan(4);  // skipped heartbeats
    }
    if (kind == 4) {
      // The reply is the bytes after the 27-byte header, as many as its bytes 25-26 say.
      Check(rest.size() >= LoraHeader::kReplyHeader);
      Check(frame.size() == size_t(rest[25] << 8 | rest[26]));
      rest = rest.subspan(LoraHeader::kReplyHeader);
    }
    // Each reply is the next bytes on the link: nothing skipped, nothing made up.
    Check(StartsWith(rest, frame));
    rest = rest.subspan(frame.size());
    Check(in.Pending() + link->Left() == rest.size());
  }
  return 0;
}
