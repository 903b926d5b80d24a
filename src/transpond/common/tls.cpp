/*
 * Checks the CA, client certificate and key files under a directory before their paths are used
 * for a connection. NewTLSConfig parses each file with OpenSSL and stops at the first failure. The
 * parsed objects are discarded and the result holds paths only, so a file changed afterwards is
 * not covered by the check.
 */
#include "transpond/common/tls.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvane::transpond::common {
namespace {

constexpr size_t kMaxFileSize = 1u << 20;

std::string OpenSslError() {
  // Takes the earliest queued error, then empties this thread's queue so that leftovers cannot
  // appear in a later message.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<std::string> ReadSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Failf("open {}: {}", p.string(), std::strerror(errno));
  std::string data;
  char buf[8192];
  // The last, partial read fails the stream but still reports its bytes through gcount, so the
  // tail is appended before the loop ends.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Exactly 1,048,576 bytes still pass; the limit also keeps the size within the int that
    // BIO_new_mem_buf takes.
    if (data.size() > kMaxFileSize) return Failf("read {}: file too large", p.string());
  }
  return data;
}

}  // namespace

Result<TlsFiles> NewTLSConfig(const std::filesystem::path& base) {
  TlsFiles files{(base / kCaFile).string(), (base / kClientCertFile).string(), (base / kClientKeyFile).string()};

  auto ca = ReadSmallFile(files.ca_file);
  if (!ca) return Failf("加载CA证书失败: {}", ca.error().What());
  {
    // The BIO reads the memory of ca without copying it, so ca must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size())), BIO_free);
    int count = 0;
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!cert) break;
      X509_free(cert);
      ++count;
    }
    // Running out of certificates also queues an OpenSSL error, which would otherwise surface in
    // the messages below.
    ERR_clear_error();
    if (count == 0) return Fail("添加证书到证书池失败");
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Failf("加载客户端证书失败: {}", OpenSslError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_file.c_str()) != 1) {
    return Failf("加载客户端证书失败: {}: {}", files.cert_file, OpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Failf("加载客户端证书失败: {}: {}", files.key_file, OpenSslError());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Failf("加载客户端证书失败: private key does not match public key: {}", OpenSslError());
  }
  return files;
}

}  // namespace corvane::transpond::common
