// Fuzz entry for the reply parsers: the input is taken as an encapsulated SendRRData reply (header,
// CPF items, the message router reply, a Multiple Service Packet's embedded replies, the tag data
// of each, decoded as every kind, scalar and as a short array).
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/cip/codec.h"

using corvane::Value;
using namespace corvane::protocol::cip;

namespace {

void Tags(const Reply& r) {
  auto td = SplitTagData(r.data);
  if (!td) return;
  for (int k = 0; k <= static_cast<int>(Kind::String); ++k) {
    (void)DecodeValue(td->type, td->data, static_cast<Kind>(k), 0);
    (void)DecodeValue(td->type, td->data, static_cast<Kind>(k), 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (in.size() < kEncapHeader) {
    if (auto r = ParseReply(in)) Tags(*r);
    return 0;
  }
  const EncapHeader h = ParseHeader(in.first<kEncapHeader>());
  auto body = in.subspan(kEncapHeader);
  if (h.length < body.size()) body = body.first(h.length);
  auto item = ParseSendRRData(body);
  if (!item) return 0;
  auto reply = ParseReply(*item);
  if (!reply) return 0;
  Tags(*reply);
  for (size_t n = 1; n <= 4; ++n)
    if (auto all = ParseMultipleServiceReply(reply->data, n))
      for (const auto& r : *all) Tags(r);
  return 0;
}
