// Fuzz entry of the OPC UA stack: any input is decoded as a service message, a variant, a
// secured chunk or a HEL/ACK/ERR message, and refused or accepted without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "opcua/secure/chunk.h"
#include "opcua/transport/connection.h"
#include "opcua/ua/services.h"

using namespace corvane::opcua;

namespace {

// Input that fails to decode is a normal outcome and returns quietly. The check compares the
// second encoding with the first, not with the input, so an input that spells a value in an
// unusual way is still accepted as long as its re-encoding is stable.
template <typename T>
void Try(std::string_view data) {
  ua::DecodeLimits lim;
  lim.max_array_length = 4096;
  lim.max_string_length = 65536;
  auto v = ua::Decode<T>(data, lim);
  // What decodes must encode again and decode to the same bytes.
  if (v) {
    std::string again = ua::Encode(*v);
    auto w = ua::Decode<T>(again, lim);
    if (!w || ua::Encode(*w) != again) std::abort();
  }
}

// The leading NodeId picks the type and the bytes after it are the body. Only the numeric part is
// looked at, and an id outside the list is tried as a ReadResponse, so those inputs still exercise
// a decoder.
void Message(std::string_view data) {
  ua::Decoder d(data);
  ua::NodeId id;
  d.Read(id);
  if (!d.Ok()) return;
  std::string_view body = data.substr(d.Position());
  switch (id.numeric) {
    case ua::ReadRequest::kBinaryId: return Try<ua::ReadRequest>(body);
    case ua::WriteRequest::kBinaryId: return Try<ua::WriteRequest>(body);
    case ua::BrowseRequest::kBinaryId: return Try<ua::BrowseRequest>(body);
    case ua::BrowseNextRequest::kBinaryId: return Try<ua::BrowseNextRequest>(body);
    case ua::CreateSessionRequest::kBinaryId: return Try<ua::CreateSessionRequest>(body);
    case ua::ActivateSessionRequest::kBinaryId: return Try<ua::ActivateSessionRequest>(body);
    case ua::CreateMonitoredItemsRequest::kBinaryId: return Try<ua::CreateMonitoredItemsRequest>(body);
    case ua::PublishResponse::kBinaryId: return Try<ua::PublishResponse>(body);
    case ua::GetEndpointsResponse::kBinaryId: return Try<ua::GetEndpointsResponse>(body);
    case ua::TranslateBrowsePathsToNodeIdsRequest::kBinaryId: return Try<ua::TranslateBrowsePathsToNodeIdsRequest>(body);
    default: return Try<ua::ReadResponse>(body);
  }
}

// Both nonces are constants, so the derived keys are the same in every run and a saved input
// behaves the same when replayed.
struct Keys {
  Keys() {
    const auto& p = *secure::FindPolicy("Basic256Sha256");
    keys = secure::DeriveKeys(p, std::string(32, 's'), std::string(32, 'c'));
  }
  secure::SymmetricKeys keys;
};

}  // namespace

// The first byte selects the decoder and the rest is its payload, so a one-byte input runs a
// decoder on empty data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys* k = new Keys();
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: Try<ua::Variant>(in); break;
    case 1: Try<ua::DataValue>(in); break;
    case 2: Message(in); break;
    case 3: {
      secure::ChunkCodec none;
      (void)none.DecodeOpn(in);
      (void)none.DecodeSymmetric(in, {});
      secure::ChunkCodec secured;
      secured.sec.policy = secure::FindPolicy("Basic256Sha256");
      // Bit 0x10 of the selector picks the mode. Byte 0x03 gives 3 % 6 = 3 with the bit clear, so
      // SignAndEncrypt; byte 0x15 is 21, also 3 after the modulo, with the bit set, so Sign.
      secured.sec.mode = data[0] & 0x10 ? ua::MessageSecurityMode::Sign : ua::MessageSecurityMode::SignAndEncrypt;
      (void)secured.DecodeSymmetric(in, k->keys);
      (void)secured.DecodeOpn(in);
      break;
    }
    case 4: {
      (void)transport::DecodeHello(in);
      (void)transport::DecodeAck(in);
      (void)transport::DecodeError(in);
      (void)transport::ParseUrl(in);
      (void)ua::NodeId::Parse(in);
      (void)ua::ExpandedNodeId::Parse(in);
      break;
    }
    case 5: {
      secure::Limits lim;
      lim.max_message = 4096;
      lim.max_chunks = 8;
      secure::Assembler a(lim);
      // Two input bytes make one chunk: the first gives type and request id, the second the body
      // length. With 0x41 0x20, 65 % 3 = 2 picks 'A', 65 >> 6 gives request 1, and the body is 32
      // bytes. An odd last byte is ignored.
      for (size_t i = 0; i + 2 <= in.size(); i += 2) {
        secure::Chunk c;
        c.chunk_type = "FCA"[static_cast<uint8_t>(in[i]) % 3];
        c.request_id = static_cast<uint8_t>(in[i]) >> 6;
        c.body.assign(static_cast<uint8_t>(in[i + 1]), 'x');
        (void)a.Add(std::move(c));
      }
      break;
    }
  }
  return 0;
}
