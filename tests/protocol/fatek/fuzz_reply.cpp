// Fuzz entry for FATEK replies: the input is parsed as a reply frame, answers each of the three
// reads of a handler over a replay link, and is taken apart as station, command and data for a
// build-then-parse round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "protocol/fatek/fatek.h"
#include "support/replay_link.h"

using namespace corvane;
using namespace corvane::protocol::fatek;
namespace serialline = corvane::protocol::serialline;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A handler for station 01 whose one exchange is answered by the reply.
std::unique_ptr<Handler> Over(std::span<const uint8_t> reply, size_t chunk) {
  auto option = std::make_shared<Option>();
  option->Station = 1;
  option->IdleTimeout = serialline::Duration::zero();
  auto client = std::make_unique<serialline::Client>(serialline::Kind::TCP,
                                                     std::make_shared<corvane::testing::ReplayLink>(reply, chunk),
                                                     serialline::Replies::ETX, option);
  return std::make_unique<Handler>(std::move(client), option);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A good reply is STX, station, command, error code '0', data, a matching check sum and one more
  // character; every part lies inside the input.
  if (auto r = parseResponse(text)) {
    Check(size >= 9 && text[0] == kSTX && text[5] == '0');
    Check(r->station == text.substr(1, 2) && r->command == text.substr(3, 2));
    Check(r->data.size() + 9 == size && r->data == text.substr(6, size - 9));
    Check(checksum(text.substr(0, size - 3)) == text.substr(size - 3, 2));
  }

  // The reply to each read. Counts follow from the reply's length so that a well-formed reply
  // passes the data length check and its decoding is reached.
  const size_t body = size > 9 ? size - 9 : 0;
  const size_t chunk = size > 0 ? data[0] % 5 : 0;
  if (auto flags = Over({data, size}, chunk)->ReadStatus("M", 0, static_cast<uint16_t>(body)))
    Check(flags->size() == body);
  if (auto words = Over({data, size}, chunk)->ReadWords("R", 0, static_cast<uint16_t>(body / 4)))
    Check(words->size() == body / 4 * 2);
  if (auto dwords = Over({data, size}, chunk)->ReadDWords("DR", 0, static_cast<uint16_t>(body / 8)))
    Check(dwords->size() == body / 8 * 4);

  // Whatever the station, command and data, a built reply parses back to them.
  if (size >= 3) {
    const std::string_view command = text.substr(1, 2), payload = text.substr(3);
    auto back = parseResponse(buildMessage(data[0], command, std::string("0").append(payload)));
    Check(back.has_value());
    Check(back->station == fmt::format("{:02X}", data[0]) && back->command == command && back->data == payload);
  }
  return 0;
}
