// Fuzz entry for ADS replies: after a control byte (whether the reply carries the request's
// invoke ID) the input is what a controller sends back to an ADS Read and to an ADS Write, served
// by a loopback server that closes the connection after it; the input is also parsed as an AMS
// address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/ads/ads.h"
#include "support/stream_server.h"

using namespace corvane;
using namespace corvane::protocol::ads;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

corvane::testing::StreamServer& Server() {
  static auto* server = new corvane::testing::StreamServer();
  return *server;
}

std::unique_ptr<Handler> Dial() {
  auto option = std::make_shared<Option>();
  option->ReadTimeout = std::chrono::seconds(1);
  option->IdleTimeout = Duration::zero();
  return std::make_unique<Handler>(Server().Address(), option, *ams::ParseAddr("5.1.2.3.1.1:851"),
                                   *ams::ParseAddr("10.0.0.1.1.1:32905"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto a = ams::ParseAddr(text)) {
    auto again = ams::ParseAddr(a->String());
    Check(again && *again == *a);
  }

  if (size < 1 || Server().Port() == 0) return 0;
  const bool mend = data[0] & 1;
  const std::string reply = text.substr(1);
  Server().Next([reply, mend](size_t, std::string_view request) {
    std::string r = reply;
    if (mend && r.size() >= 38 && request.size() >= 38) r.replace(34, 4, request.substr(34, 4));
    return std::optional(corvane::testing::StreamServer::Turn{r, true});
  });
  // The data of a read are the reply's bytes after the data length field.
  if (auto read = Dial()->Read(0x4020, 0, 4)) Check(read->size() + 46 <= reply.size());
  const uint8_t value[] = {1, 2};
  (void)Dial()->Write(0x4020, 0, value);
  return 0;
}
