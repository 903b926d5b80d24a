// Fuzz entry for the MQTT command payloads of both families: the input is decoded as every
// command, and every record that decodes and can be encoded encodes to a text that decodes to a
// record with the same text (what a command carries survives a round through its encoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transpond/transpond_v1/connector.h"
#include "transpond/transpond_v3/messages.h"

using namespace corvane;
using namespace corvane::transpond;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class Decode>
void RoundTrip(std::string_view payload, Decode decode) {
  auto first = decode(payload);
  if (!first) return;
  const std::string text = first->Encode();
  auto second = decode(text);
  Check(second.has_value());
  Check(second->Encode() == text);
}

}  // namespace

extern "C" int FuzzCommandPayloads(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  RoundTrip(payload, transpond_v3::DecodeSetValue);
  RoundTrip(payload, transpond_v3::DecodeBatchSetValue);
  RoundTrip(payload, transpond_v3::DecodeChannelRestart);
  RoundTrip(payload, transpond_v3::DecodeCallHis);
  RoundTrip(payload, transpond_v3::DecodeMonitorRequest);
  RoundTrip(payload, transpond_v3::DecodeNtp);
  RoundTrip(payload, transpond_v3::GatewayState::Decode);
  (void)transpond_v1::RemoteControlMessage::Decode(payload);
  (void)transpond_v1::BatchRemoteControlMessage::Decode(payload);
  return 0;
}

#ifdef CORVANE_LIBFUZZER
// The libFuzzer binary's entry (the test binary holds another entry under this name).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzCommandPayloads(data, size); }
#endif
