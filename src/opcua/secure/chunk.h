// Secure conversation chunks (Part 6 6.7) without I/O: OPN chunks secured with the asymmetric
// keys, MSG/CLO chunks with the symmetric keys of a token, sequence numbers, chunking and
// reassembly within the negotiated limits. Errors carry the status name as their code.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/secure/crypto.h"
#include "opcua/secure/policy.h"
#include "opcua/ua/services.h"

namespace corvane::opcua::secure {

// An error whose code is the name of an OPC UA status.
Error UaError(uint32_t status, std::string message);
// The status carried by an error (BadUnexpectedError when it carries none).
uint32_t StatusOf(const Error& e);

// Sizes agreed in HEL/ACK; 0 means no limit for max_message and max_chunks.
struct Limits {
  uint32_t send_buffer = 65535;     // largest chunk we send
  uint32_t receive_buffer = 65535;  // largest chunk we accept
  uint32_t max_message = 16 * 1024 * 1024;
  uint32_t max_chunks = 0;
  // What the peer accepts of our messages (from its HEL or ACK).
  uint32_t peer_max_message = 0;
  uint32_t peer_max_chunks = 0;
};

struct SecurityConfig {
  const SecurityPolicy* policy = &PolicyNone();
  ua::MessageSecurityMode mode = ua::MessageSecurityMode::None;
  Certificate local_cert;
  PrivateKey local_key;
  Certificate remote_cert;
  bool Secured() const { return !policy->none; }
};

struct Chunk {
  std::string type;  // "OPN", "MSG", "CLO"
  char chunk_type = 'F';
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  uint32_t sequence = 0;
  uint32_t request_id = 0;
  std::string body;
  // OPN only
  std::string policy_uri;
  std::string sender_certificate;
  std::string receiver_thumbprint;
};

// Reads the fixed fields of a raw chunk (header and, for MSG/CLO, the token id) without checking
// its security. The chunk must already be complete (size field equals its length).
struct ChunkHeader {
  std::string type;
  char chunk_type = 0;
  uint32_t size = 0;
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
};
Result<ChunkHeader> PeekHeader(std::string_view raw);

class ChunkCodec {
 public:
  SecurityConfig sec;
  uint32_t channel_id = 0;

  // One OPN chunk secured with the asymmetric keys of sec.
  Result<std::string> EncodeOpn(uint32_t request_id, std::string_view body);
  // Reads an OPN chunk; for a secured policy the sender's certificate comes from the chunk, and
  // when sec.remote_cert is set the chunk must come from that certificate.
  Result<Chunk> DecodeOpn(std::string_view raw);

  // MSG or CLO chunks for one message.
  Result<std::vector<std::string>> EncodeSymmetric(std::string_view type, uint32_t token_id, const SymmetricKeys& keys,
                                                   uint32_t request_id, std::string_view body, const Limits& limits);
  Result<Chunk> DecodeSymmetric(std::string_view raw, const SymmetricKeys& keys);

  // Accepts the next received sequence number (the first one freely, then +1 with wrap-around).
  Result<> CheckSequence(uint32_t seq);
  uint32_t NextSendSequence();

  uint32_t last_sent = 0;
  std::optional<uint32_t> last_received;
};

// Collects the chunks of messages by request id, within the limits.
class Assembler {
 public:
  explicit Assembler(const Limits& l) : limits_(l) {}
  // A finished message body, nothing yet (nullopt), or an error (too large, too many chunks, abort).
  Result<std::optional<std::string>> Add(Chunk&& c);

 private:
  struct Partial {
    std::string body;
    uint32_t chunks = 0;
  };
  Limits limits_;
  std::map<uint32_t, Partial> partial_;
};

// Service messages inside a secure channel body: the type's encoding id, then the structure.
template <ua::Encodable T>
std::string EncodeMessage(const T& v) {
  std::string out;
  ua::Encoder e(out);
  e.Write(ua::NodeId(0, T::kBinaryId));
  e.Write(v);
  return out;
}

}  // namespace corvane::opcua::secure
