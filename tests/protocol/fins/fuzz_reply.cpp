// Fuzz entry for FINS replies: after a control byte (the word count asked for, whether the reply
// carries the request's SID) the input is decoded as a FINS frame, as BCD digits, and answers
// every read and write of a client over a replay transporter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/fins/fins.h"

using namespace corvane;
using namespace corvane::protocol::fins;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Answers each command with the input as its FINS frame, checking the SID as FINS/TCP does.
class ReplayTransporter final : public Transporter {
 public:
  ReplayTransporter(std::span<const uint8_t> reply, bool mend) : reply_(reply.begin(), reply.end()), mend_(mend) {}
  void Close() override {}
  bool IsConnected() override { return true; }
  Result<Response> Send(uint8_t sid, std::span<const uint8_t>) override {
    Bytes r = reply_;
    if (mend_ && r.size() > 9) r[9] = sid;
    auto resp = decodeResponse(r);
    if (!resp) return resp;
    if (resp->header.serviceID != sid) return Fail("sid mismatch");
    return resp;
  }
  void SetLogger(net::LineLogger) override {}
  void SetTimeout(Duration) override {}
  Result<> Connect() override { return {}; }
  void Abandon(Duration) override {}

 private:
  Bytes reply_;
  bool mend_;
};

constexpr uint8_t kDM = 0x82;   // data memory, words
constexpr uint8_t kCIO = 0x30;  // CIO bits

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t count = data[0] & 0x3F;
  const std::span<const uint8_t> input(data + 1, size - 1);

  if (auto r = decodeResponse(input)) Check(r->data.size() + 14 == input.size());
  (void)decodeBCD(input.first(std::min<size_t>(input.size(), 12)));

  Client c({0, 1, 0}, {0, 2, 0}, std::make_unique<ReplayTransporter>(input, data[0] & 0x80));
  if (auto w = c.ReadWords(kDM, 0, count)) Check(w->size() == count);
  if (auto b = c.ReadBytes(kDM, 0, count)) Check(b->size() == size_t{count} * 2);
  if (auto b = c.ReadBytes(kCIO, 0, count)) Check(b->size() == count);
  if (auto s = c.ReadString(kDM, 0, count)) Check(s->size() <= size_t{count} * 2 && s->find('\0') == std::string::npos);
  if (auto bits = c.ReadBits(kCIO, 0, 3, count)) Check(bits->size() == count);
  (void)c.ReadClock();
  const uint16_t words[] = {1, 2};
  (void)c.WriteWords(kDM, 0, words);
  (void)c.WriteString(kDM, 0, "abc");
  (void)c.WriteBits(kCIO, 0, 1, {true, false});
  (void)c.SetBit(kCIO, 0, 1);
  (void)c.ResetBit(kCIO, 0, 1);
  (void)c.ToggleBit(kCIO, 0, 1);
  return 0;
}
