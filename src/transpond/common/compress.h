// Payload compression of the northbound messages: gzip streams and the snappy framing format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::transpond::common {

// A gzip stream (RFC 1952) of data at zlib's default compression level.
Result<std::string> Gzip(std::string_view data);

// data in the snappy framing format: the stream identifier chunk, then one data chunk per 65,536
// input bytes. A chunk is stored compressed unless that saves less than an eighth of its size; each
// carries the masked CRC-32C of its uncompressed bytes.
std::string SnappyFrame(std::string_view data);

// CRC-32C (Castagnoli), and the masked form the snappy framing format stores.
uint32_t Crc32c(std::string_view data);
uint32_t MaskCrc(uint32_t crc);

inline constexpr size_t kSnappyMaxChunkInput = 65536;

}  // namespace corvane::transpond::common
