/*
 * Produces gzip streams and snappy frames in memory, with the CRC-32C that the frames need.
 * SnappyFrame cuts its input into chunks, passes each through Crc32c and MaskCrc, and writes type,
 * length, checksum and body in that order. The checksum tables are shared by all callers and built
 * on first use.
 */
#include "transpond/common/compress.h"

#include <array>

#include <snappy.h>
#include <zlib.h>

namespace corvane::transpond::common {
namespace {

// Slicing-by-8 tables of the reflected Castagnoli polynomial.
struct CrcTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // t[s][i] is the effect of byte i followed by s zero bytes. Each table derives from the one
    // before it, so t[0] must be complete first.
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const CrcTables& Tables() {
  // Initialisation of a local static is thread-safe, so concurrent first calls need no lock.
  static const CrcTables tables;
  return tables;
}

void PutLe24(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

uint32_t Crc32c(std::string_view data) {
  const auto& t = Tables().t;
  uint32_t crc = 0xFFFFFFFFu;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  while (n >= 8) {
    // The running CRC is folded into the first four bytes, assembled little-endian so the result
    // does not depend on the host. The first byte has seven more after it and uses t[7]; the last
    // uses t[0].
    uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

// Rotates right by 15 bits, then adds a constant modulo 2^32: 0 becomes 0xA282EAD8 and 1 becomes
// 0xA284EAD8.
uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: deflateInit2 failed");
  }
  std::string out;
  // Sized for the worst case up front, because deflate is called once with Z_FINISH; any result
  // but Z_STREAM_END is an error.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("gzip: deflate failed ({})", rc);
  out.resize(written);
  return out;
}

std::string SnappyFrame(std::string_view data) {
  static constexpr std::string_view kStreamIdentifier{"\xff\x06\x00\x00sNaPpY", 10};
  std::string out(kStreamIdentifier);
  out.reserve(out.size() + snappy::MaxCompressedLength(data.size()) + 8 * (data.size() / kSnappyMaxChunkInput + 1));
  std::string compressed;
  // Empty input skips the loop and yields the 10-byte stream identifier alone.
  for (size_t off = 0; off < data.size(); off += kSnappyMaxChunkInput) {
    std::string_view chunk = data.substr(off, kSnappyMaxChunkInput);
    uint32_t crc = MaskCrc(Crc32c(chunk));
    compressed.clear();
    snappy::Compress(chunk.data(), chunk.size(), &compressed);
    // A full chunk of 65,536 bytes must shrink below 57,344 to be stored compressed. Under 8 bytes
    // the eighth rounds to 0, so any saving counts.
    bool store_compressed = compressed.size() < chunk.size() - chunk.size() / 8;
    std::string_view body = store_compressed ? std::string_view(compressed) : chunk;
    out.push_back(store_compressed ? '\x00' : '\x01');
    // The length covers the 4 checksum bytes as well as the body, but not the type byte or itself.
    PutLe24(out, body.size() + 4);
    PutLe32(out, crc);
    out.append(body);
  }
  return out;
}

}  // namespace corvane::transpond::common
