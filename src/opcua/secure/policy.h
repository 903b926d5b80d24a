// The security policies (Part 7 profiles): their algorithms, key lengths and URIs.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "opcua/secure/crypto.h"

namespace corvane::opcua::secure {

inline constexpr std::string_view kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

struct SecurityPolicy {
  std::string_view name;  // short name, "Basic256Sha256"
  std::string_view uri;
  bool none = false;
  SignAlg asym_sign = SignAlg::Pkcs1Sha256;
  RsaPadding asym_encrypt = RsaPadding::OaepSha1;
  HashAlg sym_hash = HashAlg::Sha256;  // HMAC of chunks and the key derivation
  size_t sym_sign_key = 0;             // bytes
  size_t sym_encrypt_key = 0;          // bytes
  size_t nonce_length = 0;
  size_t min_key_bits = 0, max_key_bits = 0;
  std::string_view asym_sign_uri;     // SignatureData.algorithm
  std::string_view asym_encrypt_uri;  // UserNameIdentityToken.encryptionAlgorithm

  size_t SymSignatureSize() const { return HashSize(sym_hash); }
  static constexpr size_t kBlock = 16;
};

// Looks a policy up by URI or by short name; null when unknown.
const SecurityPolicy* FindPolicy(std::string_view uri_or_name);
const SecurityPolicy& PolicyNone();

// Keys of one direction, derived from the two nonces (Part 6 6.7.5).
struct SymmetricKeys {
  std::string sign, encrypt, iv;
};
// The keys a side uses to secure what it sends: the client's come from P(server nonce, client
// nonce), the server's from P(client nonce, server nonce).
SymmetricKeys DeriveKeys(const SecurityPolicy& p, std::string_view secret, std::string_view seed);

}  // namespace corvane::opcua::secure
