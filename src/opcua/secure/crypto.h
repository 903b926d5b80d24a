// Certificates, keys and the primitives of the security policies, over OpenSSL (kept out of this
// header): RSA encryption and signatures, HMAC, AES-CBC, the P_SHA key derivation, random bytes.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::opcua::secure {

enum class RsaPadding { Pkcs1, OaepSha1, OaepSha256 };
enum class SignAlg { Pkcs1Sha1, Pkcs1Sha256, PssSha256 };
enum class HashAlg { Sha1, Sha256 };

class Certificate {
 public:
  Certificate() = default;
  static Result<Certificate> FromDer(std::string_view der);
  static Result<Certificate> FromPem(std::string_view pem);  // the first CERTIFICATE block
  static Result<Certificate> Load(const std::string& path);  // PEM or DER file

  bool Empty() const { return der_.empty(); }
  const std::string& Der() const { return der_; }
  std::string Pem() const;
  std::string Thumbprint() const;       // SHA-1 of the DER bytes (20 bytes)
  std::string ApplicationUri() const;   // the first URI of the subject alternative name, or empty
  std::string Subject() const;          // one-line form
  size_t KeyBytes() const;              // RSA modulus size; 0 when the key is not RSA
  bool SignedBy(const Certificate& issuer) const;
  bool ValidAt(std::chrono::system_clock::time_point t) const;
  friend bool operator==(const Certificate& a, const Certificate& b) { return a.der_ == b.der_; }

  void* Native() const { return x509_.get(); }  // X509*

 private:
  std::string der_;
  std::shared_ptr<void> x509_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  static Result<PrivateKey> FromPem(std::string_view pem);  // PKCS #1 or PKCS #8, unencrypted
  static Result<PrivateKey> FromDer(std::string_view der);
  static Result<PrivateKey> Load(const std::string& path);
  static Result<PrivateKey> GenerateRsa(int bits);

  bool Empty() const { return !key_; }
  bool IsRsa() const;
  size_t KeyBytes() const;
  std::string PemPkcs1() const;  // "RSA PRIVATE KEY"
  // True when this key belongs to the certificate's public key.
  bool Matches(const Certificate& cert) const;

  void* Native() const { return key_.get(); }  // EVP_PKEY*

 private:
  std::shared_ptr<void> key_;
};

// What a new certificate carries; callers fill what their format asks for.
struct CertificateRequest {
  std::vector<std::pair<std::string, std::string>> subject;  // {"C","CN"}, {"O","..."}, {"2.5.29.17","urn"}
  std::string application_uri;                               // SAN URI (empty: none)
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::chrono::seconds validity = std::chrono::hours(24 * 365);
  std::string serial;  // big-endian bytes; empty: 16 random bytes below 2^127
  bool ca = false;
  // Key usage names of OpenSSL's config syntax ("digitalSignature,keyEncipherment,...").
  std::string key_usage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign";
  std::string extended_key_usage = "serverAuth,clientAuth";  // empty: none
};

// Signs with issuer_key; self-signed when issuer is null (issuer_key must then be key).
Result<Certificate> CreateCertificate(const CertificateRequest& req, const PrivateKey& key,
                                      const PrivateKey& issuer_key, const Certificate* issuer = nullptr);

std::string RandomBytes(size_t n);
std::string Sha1(std::string_view data);
std::string Hmac(HashAlg h, std::string_view key, std::string_view data);
size_t HashSize(HashAlg h);
// P_SHA1 / P_SHA256 of Part 6 6.7.5 (TLS 1.2 style PRF without a label).
std::string PSha(HashAlg h, std::string_view secret, std::string_view seed, size_t length);
// AES-CBC without padding; the data length must be a multiple of 16.
Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data);

size_t RsaPaddingOverhead(RsaPadding p);
// Block-wise RSA: plaintext in blocks of (key bytes - overhead), ciphertext in blocks of key bytes.
Result<std::string> RsaEncrypt(const Certificate& to, std::string_view plain, RsaPadding p);
Result<std::string> RsaDecrypt(const PrivateKey& key, std::string_view cipher, RsaPadding p);
Result<std::string> RsaSign(const PrivateKey& key, std::string_view data, SignAlg a);
bool RsaVerify(const Certificate& cert, std::string_view data, std::string_view sig, SignAlg a);

// Compares in constant time for equal lengths (passwords, secrets).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvane::opcua::secure
