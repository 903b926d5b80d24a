/*
 * Wraps OpenSSL for the secure channel: certificates and keys as shared handles, plus hashing,
 * HMAC, key derivation, AES and RSA on plain byte strings. Loaders turn PEM or DER into an OpenSSL
 * object owned by a shared_ptr, and the RSA functions borrow the raw pointer from it for one call.
 * Most OpenSSL failures become errors through SslError, which also empties the thread's error
 * queue, while the yes-or-no checks return false. Message padding is left to the caller, so AesCbc
 * takes whole blocks only.
 */
#include "opcua/secure/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "random/random.h"

namespace corvane::opcua::secure {

namespace {

// Call this right after the failing OpenSSL call. It reports the oldest queued error and drops the
// rest, so that a later failure does not show a stale reason; with an empty queue only the given
// text remains.
std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// Both helpers lend the pointer without taking a reference, so the Certificate or PrivateKey must
// outlive its use.
X509* X(const Certificate& c) { return static_cast<X509*>(c.Native()); }
EVP_PKEY* K(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.Native()); }

// These deleters let the early error returns below release their OpenSSL objects.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("cannot open " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Checked after reading, so a file of exactly 1 MiB still passes and anything above it is
  // refused.
  if (s.size() > 1024 * 1024) return Fail("file too large: " + path);
  return s;
}

const EVP_MD* Md(HashAlg h) { return h == HashAlg::Sha1 ? EVP_sha1() : EVP_sha256(); }

// The context must already be initialised for encryption or decryption, since OpenSSL ties these
// settings to the operation.
bool SetPadding(EVP_PKEY_CTX* ctx, RsaPadding p) {
  switch (p) {
    case RsaPadding::Pkcs1: return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    case RsaPadding::OaepSha1:
    case RsaPadding::OaepSha256: {
      // The same digest serves the OAEP label and the MGF1 mask. Both sides must use the same pair
      // or decryption fails.
      const EVP_MD* md = p == RsaPadding::OaepSha1 ? EVP_sha1() : EVP_sha256();
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
    }
  }
  return false;
}

// The public key of a certificate; owned by the certificate.
EVP_PKEY* PublicKey(const Certificate& c) { return c.Empty() ? nullptr : X509_get0_pubkey(X(c)); }

// Accepts null as "no". Keys restricted to RSA-PSS have a different id in OpenSSL and do not count
// as RSA here.
bool IsRsaKey(EVP_PKEY* k) { return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

}  // namespace

// ---------------- certificates

Result<Certificate> Certificate::FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the certificate it parsed, which is how the length for der_ is found
  // below.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail(SslError("invalid certificate"));
  Certificate c;
  // A chain may follow the first certificate; only the first one is kept.
  c.der_.assign(der.data(), static_cast<size_t>(reinterpret_cast<const char*>(p) - der.data()));
  // Copies of a Certificate share one X509, released with the last of them. The explicit deleter
  // is needed because the pointer is stored as void.
  c.x509_ = std::shared_ptr<void>(x, [](void* v) { X509_free(static_cast<X509*>(v)); });
  return c;
}

// Re-encodes the first PEM certificate as DER and goes through FromDer, so der_ is filled the same
// way whatever the input format.
Result<Certificate> Certificate::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) return Fail(SslError("invalid PEM certificate"));
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return Fail(SslError("invalid PEM certificate"));
  std::string d(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return FromDer(d);
}

Result<Certificate> Certificate::Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // The format is decided by content, not by file name: a PEM marker anywhere selects PEM,
  // anything else is parsed as DER.
  if (data->find("-----BEGIN") != std::string::npos) return FromPem(*data);
  return FromDer(*data);
}

std::string Certificate::Pem() const {
  if (Empty()) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), X(*this));
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied before bio is released.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Gives 20 raw bytes, not hex text. der_ holds just the first certificate, so a chain in the input
// does not change the result.
std::string Certificate::Thumbprint() const { return Sha1(der_); }

// Returns the first non-empty URI among the subject alternative names, or an empty string if there
// is none.
std::string Certificate::ApplicationUri() const {
  if (Empty()) return {};
  // OpenSSL builds a new list here that the caller owns, hence the free at the end.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(X(*this), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {};
  std::string uri;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && uri.empty(); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_URI) {
      const auto* s = n->d.uniformResourceIdentifier;
      // The length is passed along because ASN.1 strings need not end in a zero byte.
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return uri;
}

std::string Certificate::Subject() const {
  if (Empty()) return {};
  // A longer subject is cut to fit, at 511 characters and the terminating zero.
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(X(*this)), buf, sizeof buf);
  return buf;
}

// The modulus size, 256 for a 2048-bit key. It is also the length of one signature and of one
// encrypted block, which the OPN code counts on; 0 stands for an empty certificate or a key that
// is not RSA.
size_t Certificate::KeyBytes() const {
  EVP_PKEY* k = PublicKey(*this);
  return IsRsaKey(k) ? static_cast<size_t>(EVP_PKEY_get_size(k)) : 0;
}

// X509_check_issued only compares names and extensions, so the signature is verified as a second
// step. Validity dates play no part; ValidAt covers those.
bool Certificate::SignedBy(const Certificate& issuer) const {
  if (Empty() || issuer.Empty()) return false;
  if (X509_check_issued(X(issuer), X(*this)) != X509_V_OK) return false;
  bool ok = X509_verify(X(*this), PublicKey(issuer)) == 1;
  // A failed verification leaves entries in the error queue that would otherwise turn up in a
  // later SslError.
  ERR_clear_error();
  return ok;
}

bool Certificate::ValidAt(std::chrono::system_clock::time_point t) const {
  if (Empty()) return false;
  time_t tt = std::chrono::system_clock::to_time_t(t);
  return X509_cmp_time(X509_get0_notBefore(X(*this)), &tt) <= 0 && X509_cmp_time(X509_get0_notAfter(X(*this)), &tt) >= 0;
}

// ---------------- keys

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return Fail(SslError("invalid PEM private key"));
  PrivateKey out;
  // Copies of a PrivateKey share this one object, and the last of them frees it.
  out.key_ = std::shared_ptr<void>(k, [](void* v) { EVP_PKEY_free(static_cast<EVP_PKEY*>(v)); });
  return out;
}

Result<PrivateKey> PrivateKey::FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Works out the key type from the data, so keys other than RSA load as well. The RSA functions
  // turn those away when they are used.
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Fail(SslError("invalid DER private key"));
  PrivateKey out;
  out.key_ = std::shared_ptr<void>(k, [](void* v) { EVP_PKEY_free(static_cast<EVP_PKEY*>(v)); });
  return out;
}

Result<PrivateKey> PrivateKey::Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  if (data->find("-----BEGIN") != std::string::npos) return FromPem(*data);
  return FromDer(*data);
}

Result<PrivateKey> PrivateKey::GenerateRsa(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!k) return Fail(SslError("failed to generate RSA key"));
  PrivateKey out;
  out.key_ = std::shared_ptr<void>(k, [](void* v) { EVP_PKEY_free(static_cast<EVP_PKEY*>(v)); });
  return out;
}

bool PrivateKey::IsRsa() const { return IsRsaKey(K(*this)); }

// RsaDecrypt divides by this value, so it tests IsRsa first.
size_t PrivateKey::KeyBytes() const { return IsRsa() ? static_cast<size_t>(EVP_PKEY_get_size(K(*this))) : 0; }

std::string PrivateKey::PemPkcs1() const {
  if (!IsRsa()) return {};
  // No cipher or passphrase is given to the writer, so the returned text holds the private key in
  // the clear.
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional writer emits the PKCS #1 "RSA PRIVATE KEY" block for RSA keys.
  PEM_write_bio_PrivateKey_traditional(bio.get(), K(*this), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

bool PrivateKey::Matches(const Certificate& cert) const {
  EVP_PKEY* pub = PublicKey(cert);
  // EVP_PKEY_eq gives negative values for keys it cannot compare, so only 1 counts as a match.
  return pub && key_ && EVP_PKEY_eq(pub, K(*this)) == 1;
}

// ---------------- certificate creation

Result<Certificate> CreateCertificate(const CertificateRequest& req, const PrivateKey& key,
                                      const PrivateKey& issuer_key, const Certificate* issuer) {
  // For a self-signed certificate, pass the same key twice and a null issuer. Otherwise issuer_key
  // must be the private key of issuer.
  if (key.Empty() || issuer_key.Empty()) return Fail("create certificate: missing key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  X509_set_version(x.get(), 2);
  std::string serial = req.serial;
  if (serial.empty()) {
    serial = RandomBytes(16);
    // With the top bit clear, the number fits in 16 DER bytes; a set bit would call for an extra
    // leading zero.
    serial[0] = static_cast<char>(serial[0] & 0x7F);
  }
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // validity.count() is taken as seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(req.validity.count()));
  X509_set_pubkey(x.get(), K(key));
  // This is the certificate's own name object, so entries added to it change the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& [field, value] : req.subject) {
    if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
      return Fail(SslError("create certificate: subject field " + field));
  }
  // Copies the name as it stands, so when self-signing it must come after the subject fields are
  // filled in.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(X(*issuer)) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension builder reads the subject's public key and the issuer's key identifier through
  // this context, so the public key has to be set before.
  X509V3_set_ctx(&ctx, issuer ? X(*issuer) : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) -> bool {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so the original is released here.
    X509_EXTENSION_free(ext);
    return true;
  };
  std::string san;
  // Builds OpenSSL's comma-separated form, such as "URI:urn:app,DNS:host".
  auto append = [&](const std::string& s) { san += (san.empty() ? "" : ",") + s; };
  if (!req.application_uri.empty()) append("URI:" + req.application_uri);
  for (const auto& d : req.dns_names) append("DNS:" + d);
  for (const auto& ip : req.ip_addresses) append("IP:" + ip);
  // The order matters: when self-signing, the authority key identifier is copied from the subject
  // key identifier just added. "keyid:always" makes creation fail if the issuer has none. Optional
  // extensions are skipped when their text is empty.
  bool ok = add(NID_basic_constraints, req.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            add(NID_subject_key_identifier, "hash") && add(NID_authority_key_identifier, "keyid:always") &&
            (req.key_usage.empty() || add(NID_key_usage, "critical," + req.key_usage)) &&
            (req.extended_key_usage.empty() || add(NID_ext_key_usage, req.extended_key_usage)) &&
            (san.empty() || add(NID_subject_alt_name, san));
  if (!ok) return Fail(SslError("create certificate: extension"));
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(x.get(), K(issuer_key), EVP_sha256()) <= 0) return Fail(SslError("create certificate: sign"));
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Fail(SslError("create certificate: encode"));
  std::string d(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // Parsing the encoded bytes again gives a Certificate whose der_ matches its X509; x is released
  // on return.
  return Certificate::FromDer(d);
}

// ---------------- primitives

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) random::FillRandom(out.data(), n);
  return out;
}

std::string Sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Must agree with the digest Md selects for the same value.
size_t HashSize(HashAlg h) { return h == HashAlg::Sha1 ? 20 : 32; }

// Returns the full digest, 20 or 32 bytes. EncodeSymmetric appends it uncut, so the policy's
// SymSignatureSize has to be the same length.
std::string Hmac(HashAlg h, std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(Md(h), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The P_hash expansion from TLS: each round outputs HMAC(secret, A(i) + seed), then moves on with
// A(i+1) = HMAC(secret, A(i)). The same inputs give the same bytes, which lets both ends derive
// equal keys.
std::string PSha(HashAlg h, std::string_view secret, std::string_view seed, size_t length) {
  std::string out;
  std::string a = Hmac(h, secret, seed);  // A(1)
  while (out.size() < length) {
    std::string in = a;
    in += seed;
    out += Hmac(h, secret, in);
    a = Hmac(h, secret, a);
  }
  // Rounds yield whole digests, so the tail is cut. 80 bytes with SHA-256 take three rounds, 96
  // bytes, of which 16 are dropped.
  out.resize(length);
  return out;
}

// Encrypts or decrypts whole blocks, and the output is as long as the input. The key length picks
// AES-128 or AES-256.
Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16 != 0) return Fail("AES data is not a whole number of blocks");
  if (iv.size() != 16) return Fail("AES IV must be 16 bytes");
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
  if (!c) return Fail("AES key must be 16 or 32 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return Fail(SslError("AES init"));
  // Turned off because the chunk code adds and checks its own padding; OpenSSL's would lengthen
  // each chunk beyond the size already signed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // OpenSSL may need room for one block beyond the input during an update, so the buffer starts
  // larger and is trimmed at the end.
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    return Fail(SslError("AES"));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Bytes per block lost to padding. OAEP takes twice the digest plus 2: 2 * 20 + 2 = 42 and 2 * 32
// + 2 = 66. EncodeOpn and RsaEncrypt must both use these values or their block counts differ.
size_t RsaPaddingOverhead(RsaPadding p) {
  switch (p) {
    case RsaPadding::Pkcs1: return 11;
    case RsaPadding::OaepSha1: return 42;
    case RsaPadding::OaepSha256: return 66;
  }
  return 0;
}

// Splits the text into pieces that fit one RSA block each. With a 256-byte key and OAEP SHA-1, 428
// bytes become two pieces of 214 and 512 bytes of output; empty input gives empty output.
Result<std::string> RsaEncrypt(const Certificate& to, std::string_view plain, RsaPadding p) {
  EVP_PKEY* pub = PublicKey(to);
  if (!IsRsaKey(pub)) return Fail("RSA encrypt: certificate has no RSA key");
  size_t kb = static_cast<size_t>(EVP_PKEY_get_size(pub));
  size_t block = kb - RsaPaddingOverhead(p);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetPadding(ctx.get(), p)) return Fail(SslError("RSA encrypt"));
  std::string out;
  out.reserve((plain.size() + block - 1) / block * kb);
  for (size_t off = 0; off < plain.size(); off += block) {
    size_t len = std::min(block, plain.size() - off);
    // Passed in as the room available and handed back as the bytes written.
    size_t outlen = kb;
    std::string c(kb, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(c.data()), &outlen,
                         reinterpret_cast<const unsigned char*>(plain.data() + off), len) <= 0)
      return Fail(SslError("RSA encrypt"));
    c.resize(outlen);
    out += c;
  }
  return out;
}

// The reverse of RsaEncrypt: each key-sized block is decrypted separately and the pieces are
// joined. One bad block fails the whole call.
Result<std::string> RsaDecrypt(const PrivateKey& key, std::string_view cipher, RsaPadding p) {
  if (!key.IsRsa()) return Fail("RSA decrypt: no RSA key");
  size_t kb = key.KeyBytes();
  if (cipher.size() % kb != 0) return Fail("RSA decrypt: not a whole number of blocks");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(K(key), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetPadding(ctx.get(), p)) return Fail(SslError("RSA decrypt"));
  std::string out;
  for (size_t off = 0; off < cipher.size(); off += kb) {
    std::string m(kb, '\0');
    size_t outlen = kb;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(m.data()), &outlen,
                         reinterpret_cast<const unsigned char*>(cipher.data() + off), kb) <= 0)
      return Fail(SslError("RSA decrypt"));
    // A block yields fewer bytes than the key size, so only outlen of them are kept.
    out.append(m.data(), outlen);
  }
  return out;
}

namespace {

// Shared by signing and verifying so that both use the same parameters. PSS uses a salt as long as
// the digest; the other algorithms use PKCS #1 v1.5 padding.
bool SetupSign(EVP_PKEY_CTX* pctx, SignAlg a) {
  if (a == SignAlg::PssSha256) {
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
  }
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
}

const EVP_MD* SignMd(SignAlg a) { return a == SignAlg::Pkcs1Sha1 ? EVP_sha1() : EVP_sha256(); }

}  // namespace

Result<std::string> RsaSign(const PrivateKey& key, std::string_view data, SignAlg a) {
  if (!key.IsRsa()) return Fail("RSA sign: no RSA key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Filled in by the init call and owned by md, so it is not freed here. SetupSign can run only
  // after that init.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, SignMd(a), nullptr, K(key)) <= 0 || !SetupSign(pctx, a))
    return Fail(SslError("RSA sign"));
  size_t n = 0;
  // The first call, with no buffer, only asks for the maximum length; the second one signs and
  // sets n to the real length.
  if (EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
    return Fail(SslError("RSA sign"));
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
    return Fail(SslError("RSA sign"));
  sig.resize(n);
  return sig;
}

// A missing RSA key, a failed setup and a wrong signature all return false, so callers cannot tell
// them apart.
bool RsaVerify(const Certificate& cert, std::string_view data, std::string_view sig, SignAlg a) {
  EVP_PKEY* pub = PublicKey(cert);
  if (!IsRsaKey(pub)) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(md.get(), &pctx, SignMd(a), nullptr, pub) <= 0 || !SetupSign(pctx, a)) {
    ERR_clear_error();
    return false;
  }
  // Only 1 means verified; OpenSSL also returns 0 or negative values on failure.
  bool ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The loop runs over the length of a, so a should be the locally computed value, as in
// DecodeSymmetric.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Compare against a buffer of a's length so the time does not depend on where b differs.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char bc = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered without leaving the loop early. Bytes missing from b count as 0,
    // and the length test above has already marked that case as unequal.
    diff |= static_cast<unsigned char>(a[i]) ^ bc;
  }
  return diff == 0;
}

}  // namespace corvane::opcua::secure
