/*
 * Inflates compressed payloads in memory, either a gzip stream through zlib or snappy's framing
 * format chunk by chunk. Both functions test the size before they append, so the output never
 * grows past the limit, and an error returns no partial data. The snappy path also compares each
 * data chunk with its stored checksum, using the helpers in between.
 */
#include "driver/mqtt/decompress.h"

#include <array>
#include <cstdint>

#include <snappy.h>
#include <zlib.h>

namespace corvane::driver::mqtt {

Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip header and trailer only, not a bare zlib
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Once init has succeeded, every way out must call inflateEnd, or zlib's internal state
      // leaks.
      inflateEnd(&zs);
      return Fail("gzip: invalid stream");
    }
    size_t n = sizeof buf - zs.avail_out;
    if (out.size() + n > limit) {
      inflateEnd(&zs);
      return Fail("gzip: inflated data too large");
    }
    out.append(buf, n);
    if (rc == Z_OK && zs.avail_in == 0 && n == 0) {
      inflateEnd(&zs);
      return Fail("gzip: truncated stream");
    }
  }
  inflateEnd(&zs);
  return out;
}

namespace {

uint32_t Crc32c(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Bit by bit division by the reflected CRC-32C polynomial. For i = 128 seven shifts bring c
      // to 1 and the eighth step gives t[128] = 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Rotates right by 15 and adds a constant modulo 2^32, as the framing format stores it. An empty
// chunk has CRC 0, so its stored value is 0xa282ead8.
uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

// The caller must have checked for four bytes. The unsigned char casts stop bytes from 0x80 up
// from being sign-extended.
uint32_t Le32(std::string_view s) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

}  // namespace

Result<std::string> SnappyUnframe(std::string_view data, size_t limit) {
  // The length is given explicitly because the literal contains zero bytes, which would otherwise
  // end it after two.
  static constexpr std::string_view kStreamId("\xff\x06\x00\x00sNaPpY", 10);
  if (!data.starts_with(kStreamId)) return Fail("snappy: missing stream identifier");
  data.remove_prefix(kStreamId.size());
  std::string out;
  while (!data.empty()) {
    if (data.size() < 4) return Fail("snappy: truncated chunk header");
    unsigned type = static_cast<unsigned char>(data[0]);
    // The length is 24 bits, low byte first, and excludes the four header bytes: ff 06 00 00 is
    // type 0xff with a body of 6.
    size_t len = static_cast<unsigned char>(data[1]) | static_cast<unsigned char>(data[2]) << 8 |
                 static_cast<size_t>(static_cast<unsigned char>(data[3])) << 16;
    data.remove_prefix(4);
    if (data.size() < len) return Fail("snappy: truncated chunk");
    std::string_view body = data.substr(0, len);
    data.remove_prefix(len);
    if (type == 0xff) {
      // The identifier may occur again inside the data, as when streams are joined; its body must
      // then match too.
      if (body != kStreamId.substr(4)) return Fail("snappy: invalid stream identifier");
      continue;
    }
    if (type >= 0x80) continue;  // padding and skippable chunks
    if (type > 0x01) return Fail("snappy: unskippable chunk type");
    if (body.size() < 4) return Fail("snappy: truncated chunk");
    uint32_t crc = Le32(body);
    body.remove_prefix(4);
    std::string chunk;
    if (type == 0x00) {
      size_t n = 0;
      // The declared size is read before unpacking, so a chunk claiming more than 65536 bytes is
      // refused before memory is allocated for it.
      if (!snappy::GetUncompressedLength(body.data(), body.size(), &n) || n > 65536) {
        return Fail("snappy: invalid chunk");
      }
      if (!snappy::Uncompress(body.data(), body.size(), &chunk)) return Fail("snappy: invalid chunk");
    } else {
      if (body.size() > 65536) return Fail("snappy: chunk too large");
      chunk.assign(body);
    }
    // The checksum covers the uncompressed bytes, so it is compared after unpacking for both chunk
    // types.
    if (MaskCrc(Crc32c(chunk)) != crc) return Fail("snappy: checksum mismatch");
    if (out.size() + chunk.size() > limit) return Fail("snappy: inflated data too large");
    out += chunk;
  }
  return out;
}

}  // namespace corvane::driver::mqtt
