// Fuzz entry for MC replies: after two control bytes (the point count; the ASCII form, the series
// and whether to mend the sum check) the input is the reply to a word read, a bit read and a
// write of every frame kind, and the head of a reply to the framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/mc/mc.h"

using namespace corvane;
using namespace corvane::protocol::mc;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kETX = 0x03;

// The ASCII reply with its sum check made right when its ETX is where the count puts it, so the
// decoding behind the check is reached.
Bytes Mended(const asciiFrame& f, std::span<const uint8_t> reply, size_t chars) {
  Bytes b(reply.begin(), reply.end());
  const size_t at = f.ReplyHead() + chars;
  if (b.size() >= at + 3 && b[at] == kETX) {
    const std::string sum = SumCheck(std::span(b).subspan(1, at));
    b[at + 1] = static_cast<uint8_t>(sum[0]);
    b[at + 2] = static_cast<uint8_t>(sum[1]);
  }
  return b;
}

void Replies(const BasePackager& f, std::span<const uint8_t> reply, uint16_t count, bool exact_words) {
  if (auto words = f.ReadWordResponse(reply, count)) {
    Check(words->size() <= reply.size());
    if (exact_words) Check(words->size() == size_t{count} * 2);
  }
  if (auto bits = f.ReadBitResponse(reply, count)) Check(bits->size() == count);
  (void)f.ReadWriteResponse(reply);
  if (reply.size() >= f.ReplyHead()) {
    for (Reply kind : {Reply::Words, Reply::Bits, Reply::Write}) {
      (void)f.ReplyLength(kind, count, reply.first(f.ReplyHead()));
      Check(f.ReplyMax(kind, count) >= f.ReplyHead());
    }
  }
}

void Ascii(const asciiFrame& f, std::span<const uint8_t> reply, uint16_t count, bool mend) {
  // A reply in full carries count words; an ACK to a read carries none.
  auto check_words = [&](std::span<const uint8_t> r) {
    if (auto words = f.ReadWordResponse(r, count)) Check(words->empty() || words->size() == size_t{count} * 2);
  };
  Replies(f, reply, count, false);
  check_words(reply);
  if (mend) {
    const Bytes words = Mended(f, reply, size_t{count} * 4), bits = Mended(f, reply, count);
    Replies(f, words, count, false);
    check_words(words);
    Replies(f, bits, count, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t count = data[0] % 64;
  auto option = CreateDefaultOption();
  option->Form = data[1] % 5;
  option->Series = data[1] & 0x08 ? "R" : "";
  const bool mend = data[1] & 0x10;
  const std::span<const uint8_t> reply(data + 2, size - 2);

  Replies(Frame3E(option), reply, count, false);
  Replies(Frame1E(option), reply, count, true);
  Ascii(Frame3C(option), reply, count, mend);
  Ascii(Frame1C(option), reply, count, mend);
  return 0;
}
