/*
 * Turns message bodies into OPC UA secure channel chunks and back. Sending goes through EncodeOpn
 * or EncodeSymmetric, which lay out headers, body and padding in one string, fill in the final
 * size, then sign and encrypt as the policy and mode require. DecodeOpn and DecodeSymmetric undo
 * those steps in reverse, and Assembler::Add joins decoded bodies by request id. OPN and symmetric
 * chunks draw on one send counter, while received numbers are left for a separate CheckSequence
 * call. Failures carry a status name as their error code, which StatusOf maps back to a number.
 */
#include "opcua/secure/chunk.h"

#include <cstring>

namespace corvane::opcua::secure {

namespace st = ua::status;

namespace {

constexpr size_t kHeader = 12;  // type, chunk type, size, channel id
// Sequence number and request id, four bytes each. In secured chunks they belong to the encrypted
// part, ahead of the body.
constexpr size_t kSeqHeader = 8;
// Limits every string in the OPN security header, so the policy URI and thumbprint are held to it
// as well as the certificate.
constexpr uint32_t kMaxCertificate = 16 * 1024;

// Does no bounds check, so callers must have made sure that at + 4 bytes exist. The cast through
// uint8_t keeps a byte such as 0xFF from being sign-extended over the higher bytes.
uint32_t Le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

void AppendLe32(std::string& s, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  s.append(b, 4);
}

// The type must be exactly three bytes, because the encoders later patch the size at the fixed
// offset 4.
std::string Head(std::string_view type, char chunk_type, uint32_t channel_id) {
  std::string h(type);
  h += chunk_type;
  AppendLe32(h, 0);  // size, filled in last
  AppendLe32(h, channel_id);
  return h;
}

}  // namespace

Error UaError(uint32_t status, std::string message) {
  Error e(std::move(message));
  auto name = ua::StatusName(status);
  // A status without an entry in StatusName still gets a code, taken from StatusCode::Name.
  e.WithCode(name.empty() ? ua::StatusCode(status).Name() : std::string(name));
  return e;
}

// Walks from the outermost error down its causes. Codes that are not status names are passed over,
// so a wrapper with a foreign code does not hide a status deeper in the chain; the first match
// wins.
uint32_t StatusOf(const Error& e) {
  for (const Error* x = &e; x; x = x->Cause()) {
    if (x->Code().empty()) continue;
    if (auto c = ua::StatusFromName(x->Code())) return *c;
  }
  return st::BadUnexpectedError;
}

// Both decoders start here and rely on what it establishes: at least 12 bytes, a size field equal
// to the real length, and for MSG and CLO at least 24 bytes. For OPN the token id stays 0.
Result<ChunkHeader> PeekHeader(std::string_view raw) {
  if (raw.size() < kHeader) return Fail(UaError(st::BadTcpMessageTypeInvalid, "chunk shorter than its header"));
  ChunkHeader h;
  h.type = std::string(raw.substr(0, 3));
  h.chunk_type = raw[3];
  h.size = Le32(raw, 4);
  h.channel_id = Le32(raw, 8);
  if (h.size != raw.size()) return Fail(UaError(st::BadTcpMessageTypeInvalid, "chunk size does not match"));
  if (h.chunk_type != 'F' && h.chunk_type != 'C' && h.chunk_type != 'A')
    return Fail(UaError(st::BadTcpMessageTypeInvalid, "unknown chunk type"));
  if (h.type == "MSG" || h.type == "CLO") {
    // 12 header bytes, 4 for the token id and 8 for the sequence header make 24. DecodeSymmetric
    // subtracts the first 16 from the length without checking again.
    if (raw.size() < kHeader + 4 + kSeqHeader)
      return Fail(UaError(st::BadTcpMessageTypeInvalid, "chunk shorter than its header"));
    h.token_id = Le32(raw, 12);
  } else if (h.type != "OPN") {
    return Fail(UaError(st::BadTcpMessageTypeInvalid, "unknown message type " + h.type));
  }
  return h;
}

uint32_t ChunkCodec::NextSendSequence() {
  // Wraps before UInt32 max - 1024 to a small number, as the rules allow.
  last_sent = last_sent >= 4294966271u ? 1 : last_sent + 1;
  return last_sent;
}

// Neither decoder calls this, so Chunk::sequence has to be passed in separately, in order of
// arrival. A rejected number leaves last_received unchanged.
Result<> ChunkCodec::CheckSequence(uint32_t seq) {
  if (!last_received) {
    last_received = seq;
    return {};
  }
  uint32_t prev = *last_received;
  // After 7 only 8 is accepted. Once the previous number has reached 4294966271, a restart at 0 to
  // 1023 is accepted too, which covers the restart at 1 in NextSendSequence.
  bool ok = seq == prev + 1 || (prev >= 4294966271u && seq < 1024);
  if (!ok) return Fail(UaError(st::BadSequenceNumberInvalid, "sequence number out of order"));
  last_received = seq;
  return {};
}

Result<std::string> ChunkCodec::EncodeOpn(uint32_t request_id, std::string_view body) {
  std::string out = Head("OPN", 'F', channel_id);
  ua::Encoder e(out);
  e.Write(std::string(sec.policy->uri));
  // Without security both certificate fields are written as empty byte strings, and no padding or
  // signature follows the body.
  if (!sec.Secured()) {
    e.Write(ua::ByteString());
    e.Write(ua::ByteString());
    AppendLe32(out, NextSendSequence());
    AppendLe32(out, request_id);
    out.append(body);
    PutLe32(out, 4, static_cast<uint32_t>(out.size()));
    return out;
  }
  if (sec.local_key.Empty() || sec.local_cert.Empty() || sec.remote_cert.Empty())
    return Fail(UaError(st::BadSecurityChecksFailed, "secured channel without certificates and key"));
  // The receiver compares the thumbprint with its own certificate before decrypting, and takes the
  // key for checking the signature from the certificate sent here.
  e.Write(ua::ByteString(sec.local_cert.Der()));
  e.Write(ua::ByteString(sec.remote_cert.Thumbprint()));
  const size_t head = out.size();
  const size_t remote = sec.remote_cert.KeyBytes();
  const size_t sig_len = sec.local_key.KeyBytes();
  // KeyBytes is 0 for keys that are not RSA. Stopping here keeps the unsigned subtraction below
  // from wrapping.
  if (remote == 0 || sig_len == 0) return Fail(UaError(st::BadCertificateInvalid, "certificate without an RSA key"));
  // Each RSA block of the receiver's key carries this many plaintext bytes. A 256-byte key with
  // OAEP SHA-1 leaves 256 - 42 = 214.
  const size_t plain_block = remote - RsaPaddingOverhead(sec.policy->asym_encrypt);
  // Above 256 key bytes the padding count can exceed 255 and needs a second size byte. It depends
  // on the receiver's key, and DecodeOpn makes the same test on its local key.
  const bool extra = remote > 256;
  const size_t pad_head = extra ? 2 : 1;
  const size_t data = kSeqHeader + body.size();
  // Fills the last block; the outer modulo turns a whole block of padding into none. With 214-byte
  // blocks, a 100-byte body and a 256-byte signature, 108 + 1 + 256 = 365 leaves 151, so n is 63
  // and the plaintext is 428 bytes, two blocks.
  const size_t n = (plain_block - (data + pad_head + sig_len) % plain_block) % plain_block;
  const size_t plain_len = data + pad_head + n + sig_len;
  const size_t total = head + plain_len / plain_block * remote;
  if (total > 0xFFFFFFFFu) return Fail(UaError(st::BadTcpMessageTooLarge, "OPN message too large"));
  // Taken after the size and key checks, so a message refused by them uses up no sequence number.
  AppendLe32(out, NextSendSequence());
  AppendLe32(out, request_id);
  out.append(body);
  // For n = 300 (0x012C) this writes the size byte 0x2C, then 300 bytes of 0x2C, then the high
  // byte 0x01.
  out += static_cast<char>(n & 0xFF);
  out.append(n, static_cast<char>(n & 0xFF));
  if (extra) out += static_cast<char>(n >> 8);
  // The size must be the final encrypted length and must be set before signing, since the
  // signature covers the header too.
  PutLe32(out, 4, static_cast<uint32_t>(total));
  auto sig = RsaSign(sec.local_key, out, sec.policy->asym_sign);
  if (!sig) return Fail(UaError(st::BadSecurityChecksFailed, sig.error().What()));
  // Only the part after the security header is encrypted; the receiver has to read the certificate
  // and thumbprint in the clear.
  std::string plain = out.substr(head) + *sig;
  auto enc = RsaEncrypt(sec.remote_cert, plain, sec.policy->asym_encrypt);
  if (!enc) return Fail(UaError(st::BadSecurityChecksFailed, enc.error().What()));
  out.resize(head);
  out += *enc;
  // The signed header already states total, so ciphertext of another length would make the chunk
  // contradict itself.
  if (out.size() != total) return Fail(UaError(st::BadInternalError, "OPN size mismatch"));
  return out;
}

Result<Chunk> ChunkCodec::DecodeOpn(std::string_view raw) {
  auto h = PeekHeader(raw);
  if (!h) return Fail(h.error());
  if (h->type != "OPN" || h->chunk_type != 'F')
    return Fail(UaError(st::BadTcpMessageTypeInvalid, "OPN messages must be one final chunk"));
  Chunk c;
  c.type = "OPN";
  c.channel_id = h->channel_id;
  ua::DecodeLimits lim;
  lim.max_string_length = kMaxCertificate;
  ua::Decoder d(raw.substr(kHeader), lim);
  ua::ByteString cert, thumb;
  d.Read(c.policy_uri);
  d.Read(cert);
  d.Read(thumb);
  if (!d.Ok()) return Fail(UaError(st::BadDecodingError, "OPN security header: " + d.ErrorText()));
  c.sender_certificate = cert;
  c.receiver_thumbprint = thumb;
  const size_t head = kHeader + d.Position();
  const SecurityPolicy* p = FindPolicy(c.policy_uri);
  // Comparing the URI again admits only an exact match, whatever FindPolicy looks at.
  if (!p || p->uri != c.policy_uri) return Fail(UaError(st::BadSecurityPolicyRejected, "unknown security policy " + c.policy_uri));
  // Policies are compared by address, so sec.policy must point to the object FindPolicy returns,
  // not to a copy.
  if (p != sec.policy) return Fail(UaError(st::BadSecurityPolicyRejected, "security policy differs from the channel's"));
  std::string plain;
  size_t sig_len = 0;
  if (p->none) {
    plain = std::string(raw.substr(head));
  } else {
    auto sender = Certificate::FromDer(cert);
    if (!sender) return Fail(UaError(st::BadCertificateInvalid, "sender certificate: " + sender.error().What()));
    // An empty remote_cert means no peer is fixed yet, and the sender is then adopted at the end
    // of this branch.
    if (!sec.remote_cert.Empty() && !(sec.remote_cert == *sender))
      return Fail(UaError(st::BadCertificateInvalid, "sender certificate differs from the channel's"));
    if (sec.local_cert.Empty() || sec.local_key.Empty())
      return Fail(UaError(st::BadSecurityChecksFailed, "no certificate to receive secured messages"));
    if (thumb != sec.local_cert.Thumbprint())
      return Fail(UaError(st::BadCertificateInvalid, "message was encrypted for another certificate"));
    size_t bits = sender->KeyBytes() * 8;
    if (bits < p->min_key_bits || bits > p->max_key_bits)
      return Fail(UaError(st::BadCertificateInvalid, "sender key size outside the policy's range"));
    auto dec = RsaDecrypt(sec.local_key, raw.substr(head), p->asym_encrypt);
    if (!dec) return Fail(UaError(st::BadSecurityChecksFailed, "OPN decryption failed"));
    plain = std::move(*dec);
    sig_len = sender->KeyBytes();
    // Guarantees a full sequence header and one padding size byte before the signature, which the
    // index arithmetic below needs.
    if (plain.size() < sig_len + kSeqHeader + 1)
      return Fail(UaError(st::BadSecurityChecksFailed, "OPN shorter than its signature"));
    // Rebuilds what the sender signed: the clear header as it arrived, followed by the decrypted
    // bytes up to the signature.
    std::string signed_part(raw.substr(0, head));
    signed_part.append(plain, 0, plain.size() - sig_len);
    if (!RsaVerify(*sender, signed_part, std::string_view(plain).substr(plain.size() - sig_len), p->asym_sign))
      return Fail(UaError(st::BadSecurityChecksFailed, "OPN signature invalid"));
    // Padding: the size byte(s) and the bytes that repeat its low byte.
    size_t end = plain.size() - sig_len;
    bool extra = sec.local_key.KeyBytes() > 256;
    // Without the extra byte, the last byte before the signature equals n even when n is 0,
    // because the size byte itself holds n. With it, the last byte is the high half and the one
    // before it the low half.
    size_t n = static_cast<uint8_t>(plain[end - 1]);
    size_t region = n + 1;
    if (extra) {
      if (end < 2) return Fail(UaError(st::BadSecurityChecksFailed, "OPN padding invalid"));
      n = (n << 8) | static_cast<uint8_t>(plain[end - 2]);
      region = n + 2;
    }
    // Padding may not reach into the sequence header. The length check above keeps end -
    // kSeqHeader at 1 or more.
    if (region > end - kSeqHeader) return Fail(UaError(st::BadSecurityChecksFailed, "OPN padding invalid"));
    // Checks the size byte and the fill but skips the high byte, which holds a different value.
    // For n = 300 the region is 302 bytes, of which 301 must be 0x2C.
    for (size_t i = end - region; i < end - (extra ? 1 : 0); ++i)
      if (static_cast<uint8_t>(plain[i]) != (n & 0xFF)) return Fail(UaError(st::BadSecurityChecksFailed, "OPN padding invalid"));
    plain.resize(end - region);
    // Adopted only after signature and padding have passed, so a rejected chunk cannot fix the
    // channel's peer.
    if (sec.remote_cert.Empty()) sec.remote_cert = std::move(*sender);
  }
  if (plain.size() < kSeqHeader) return Fail(UaError(st::BadDecodingError, "OPN without a sequence header"));
  c.sequence = Le32(plain, 0);
  c.request_id = Le32(plain, 4);
  c.body = plain.substr(kSeqHeader);
  return c;
}

// Splits one message into chunks that share the request id but each take their own sequence
// number, so they must be sent in the order returned.
Result<std::vector<std::string>> ChunkCodec::EncodeSymmetric(std::string_view type, uint32_t token_id,
                                                             const SymmetricKeys& keys, uint32_t request_id,
                                                             std::string_view body, const Limits& limits) {
  using MSM = ua::MessageSecurityMode;
  const bool sign = sec.Secured() && sec.mode != MSM::None;
  const bool encrypt = sign && sec.mode == MSM::SignAndEncrypt;
  const size_t sig_len = sign ? sec.policy->SymSignatureSize() : 0;
  const size_t head = kHeader + 4;
  size_t max_body;
  if (encrypt) {
    // Rounds down to whole cipher blocks before taking off the overhead. With 16-byte blocks, a
    // 65535-byte buffer and a 32-byte signature, this gives 65504 and max_body is 65504 - 8 - 32 -
    // 1 = 65463.
    size_t max_plain = (limits.send_buffer - head) / SecurityPolicy::kBlock * SecurityPolicy::kBlock;
    max_body = max_plain - kSeqHeader - sig_len - 1;
  } else {
    max_body = limits.send_buffer - head - kSeqHeader - sig_len;
  }
  if (limits.peer_max_message && body.size() > limits.peer_max_message)
    return Fail(UaError(st::BadRequestTooLarge, "message larger than the peer accepts"));
  // Rounds up, and an empty body still yields one final chunk. 70000 bytes at 65463 per chunk need
  // 2.
  size_t count = body.empty() ? 1 : (body.size() + max_body - 1) / max_body;
  if (limits.peer_max_chunks && count > limits.peer_max_chunks)
    return Fail(UaError(st::BadRequestTooLarge, "message needs more chunks than the peer accepts"));
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view piece = body.substr(i * max_body, max_body);
    std::string c = Head(type, i + 1 == count ? 'F' : 'C', channel_id);
    c.reserve(head + kSeqHeader + piece.size() + sig_len + SecurityPolicy::kBlock);
    AppendLe32(c, token_id);
    AppendLe32(c, NextSendSequence());
    AppendLe32(c, request_id);
    c.append(piece);
    if (encrypt) {
      // The size byte and n fill bytes all hold n. A 100-byte piece with a 32-byte signature and
      // 16-byte blocks gives 8 + 100 + 1 + 32 = 141, so n is 3 and four bytes of 3 bring it to
      // 144.
      size_t n = (SecurityPolicy::kBlock - (kSeqHeader + piece.size() + 1 + sig_len) % SecurityPolicy::kBlock) %
                 SecurityPolicy::kBlock;
      c.append(n + 1, static_cast<char>(n));
    }
    // Set before the HMAC, which covers it. AesCbc adds no padding of its own, so the length still
    // holds after encryption.
    PutLe32(c, 4, static_cast<uint32_t>(c.size() + sig_len));
    if (sign) c += Hmac(sec.policy->sym_hash, keys.sign, c);
    if (encrypt) {
      // Every chunk starts again from keys.iv and can be decrypted without the one before it.
      auto enc = AesCbc(true, keys.encrypt, keys.iv, std::string_view(c).substr(head));
      if (!enc) return Fail(UaError(st::BadSecurityChecksFailed, enc.error().What()));
      c.resize(head);
      c += *enc;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The keys must belong to the chunk's token, which PeekHeader can supply beforehand. The channel
// and token ids are handed back to the caller, not compared here.
Result<Chunk> ChunkCodec::DecodeSymmetric(std::string_view raw, const SymmetricKeys& keys) {
  using MSM = ua::MessageSecurityMode;
  auto h = PeekHeader(raw);
  if (!h) return Fail(h.error());
  if (h->type != "MSG" && h->type != "CLO") return Fail(UaError(st::BadTcpMessageTypeInvalid, "not a MSG or CLO chunk"));
  const bool sign = sec.Secured() && sec.mode != MSM::None;
  const bool encrypt = sign && sec.mode == MSM::SignAndEncrypt;
  const size_t sig_len = sign ? sec.policy->SymSignatureSize() : 0;
  const size_t head = kHeader + 4;
  std::string data(raw);
  if (encrypt) {
    if ((data.size() - head) % SecurityPolicy::kBlock != 0)
      return Fail(UaError(st::BadSecurityChecksFailed, "encrypted chunk is not whole blocks"));
    auto dec = AesCbc(false, keys.encrypt, keys.iv, std::string_view(data).substr(head));
    if (!dec) return Fail(UaError(st::BadSecurityChecksFailed, dec.error().What()));
    // AesCbc returns as many bytes as it was given, so the plaintext fits exactly over the
    // ciphertext and all later offsets hold.
    std::memcpy(data.data() + head, dec->data(), dec->size());
  }
  // PeekHeader knows nothing of signature or padding, so their room is checked here before end is
  // computed.
  if (data.size() < head + kSeqHeader + sig_len + (encrypt ? 1 : 0))
    return Fail(UaError(st::BadSecurityChecksFailed, "chunk shorter than its signature"));
  size_t end = data.size() - sig_len;
  if (sign) {
    std::string mac = Hmac(sec.policy->sym_hash, keys.sign, std::string_view(data).substr(0, end));
    if (!ConstantTimeEquals(mac, std::string_view(data).substr(end)))
      return Fail(UaError(st::BadSecurityChecksFailed, "chunk signature invalid"));
  }
  if (encrypt) {
    size_t n = static_cast<uint8_t>(data[end - 1]);
    // Keeps the padding out of the sequence header; the length check above leaves at least 1 on
    // the right side when encrypting.
    if (n + 1 > end - head - kSeqHeader) return Fail(UaError(st::BadSecurityChecksFailed, "chunk padding invalid"));
    for (size_t i = end - n - 1; i < end; ++i)
      if (static_cast<uint8_t>(data[i]) != n) return Fail(UaError(st::BadSecurityChecksFailed, "chunk padding invalid"));
    end -= n + 1;
  }
  Chunk c;
  c.type = h->type;
  c.chunk_type = h->chunk_type;
  c.channel_id = h->channel_id;
  c.token_id = h->token_id;
  c.sequence = Le32(data, head);
  c.request_id = Le32(data, head + 4);
  c.body = data.substr(head + kSeqHeader, end - head - kSeqHeader);
  return c;
}

// Expects chunks that are already decoded. Bodies are appended in call order, so chunks of one
// message must arrive here in sequence.
Result<std::optional<std::string>> Assembler::Add(Chunk&& c) {
  // An abort drops what was collected for the request and always ends in an error; a zero status
  // is replaced by a fixed one.
  if (c.chunk_type == 'A') {
    partial_.erase(c.request_id);
    ua::Decoder d(c.body);
    ua::StatusCode code;
    std::string reason;
    d.Read(code);
    d.Read(reason);
    return Fail(UaError(code.code ? code.code : 0x80840000u, "peer aborted the message: " + reason));
  }
  // A message in a single chunk skips the map and the chunk count, leaving only the size limit to
  // check.
  if (c.chunk_type == 'F' && !partial_.count(c.request_id)) {
    if (limits_.max_message && c.body.size() > limits_.max_message)
      return Fail(UaError(st::BadTcpMessageTooLarge, "message larger than the limit"));
    return std::optional<std::string>(std::move(c.body));
  }
  auto& p = partial_[c.request_id];
  p.chunks++;
  if (limits_.max_chunks && p.chunks > limits_.max_chunks) {
    partial_.erase(c.request_id);
    return Fail(UaError(st::BadTcpMessageTooLarge, "message has more chunks than the limit"));
  }
  // Tested before appending, so the collected body does not grow past the limit.
  if (limits_.max_message && p.body.size() + c.body.size() > limits_.max_message) {
    partial_.erase(c.request_id);
    return Fail(UaError(st::BadTcpMessageTooLarge, "message larger than the limit"));
  }
  // Interleaved partial messages are bounded too.
  if (partial_.size() > 64) {
    partial_.erase(c.request_id);
    return Fail(UaError(st::BadTcpMessageTooLarge, "too many partial messages"));
  }
  p.body += c.body;
  if (c.chunk_type == 'C') return std::optional<std::string>();
  // The body is moved out first because the erase destroys the entry p refers to.
  std::string body = std::move(p.body);
  partial_.erase(c.request_id);
  return std::optional<std::string>(std::move(body));
}

}  // namespace corvane::opcua::secure
