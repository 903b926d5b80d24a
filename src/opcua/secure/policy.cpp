/*
 * Holds the table of supported security policies and turns a shared secret into the symmetric keys
 * of one. A policy is looked up by URI or short name, and the resulting entry then supplies the
 * hash and key lengths that drive key derivation. The table is constant, so returned pointers and
 * references stay valid and need no lock.
 */
#include "opcua/secure/policy.h"

namespace corvane::opcua::secure {

namespace {

constexpr std::string_view kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// Entries are filled by position in the field order of SecurityPolicy, the five numbers being
// signing key, encryption key and nonce bytes, then minimum and maximum RSA bits. "None" must stay
// first, because PolicyNone returns entry 0.
const SecurityPolicy kPolicies[] = {
    {"None", "http://opcfoundation.org/UA/SecurityPolicy#None", true, SignAlg::Pkcs1Sha256, RsaPadding::OaepSha1,
     HashAlg::Sha256, 0, 0, 0, 0, 0, "", ""},
    {"Basic128Rsa15", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", false, SignAlg::Pkcs1Sha1,
     RsaPadding::Pkcs1, HashAlg::Sha1, 16, 16, 16, 1024, 2048, kRsaSha1, kRsa15},
    {"Basic256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256", false, SignAlg::Pkcs1Sha1,
     RsaPadding::OaepSha1, HashAlg::Sha1, 24, 32, 32, 1024, 2048, kRsaSha1, kRsaOaep},
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", false, SignAlg::Pkcs1Sha256,
     RsaPadding::OaepSha1, HashAlg::Sha256, 32, 32, 32, 2048, 4096, kRsaSha256, kRsaOaep},
    {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", false,
     SignAlg::Pkcs1Sha256, RsaPadding::OaepSha1, HashAlg::Sha256, 32, 16, 32, 2048, 4096, kRsaSha256, kRsaOaep},
    {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", false,
     SignAlg::PssSha256, RsaPadding::OaepSha256, HashAlg::Sha256, 32, 32, 32, 2048, 4096, kRsaPssSha256,
     kRsaOaepSha256},
};

}  // namespace

const SecurityPolicy* FindPolicy(std::string_view s) {
  for (const auto& p : kPolicies)
    if (s == p.uri || s == p.name) return &p;
  return nullptr;
}

const SecurityPolicy& PolicyNone() { return kPolicies[0]; }

// Cuts one P_SHA output into signing key, encryption key and IV, in that order.
// Aes128_Sha256_RsaOaep asks for 32 + 16 + 16 = 64 bytes: 0-31 sign, 32-47 encrypt, 48-63 are the
// IV.
SymmetricKeys DeriveKeys(const SecurityPolicy& p, std::string_view secret, std::string_view seed) {
  std::string k = PSha(p.sym_hash, secret, seed, p.sym_sign_key + p.sym_encrypt_key + SecurityPolicy::kBlock);
  SymmetricKeys out;
  out.sign = k.substr(0, p.sym_sign_key);
  out.encrypt = k.substr(p.sym_sign_key, p.sym_encrypt_key);
  out.iv = k.substr(p.sym_sign_key + p.sym_encrypt_key, SecurityPolicy::kBlock);
  return out;
}

}  // namespace corvane::opcua::secure
