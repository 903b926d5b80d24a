// A ZIP archive of stored (uncompressed) entries, built in memory: fuzz entries wrap their input
// as one part of an archive so that the reader's parsing of the part is reached, not only its
// archive checks. Entry names and data are taken as they are.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

inline uint32_t Crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const uint32_t crc = Crc32(data), offset = static_cast<uint32_t>(out.size()), n = static_cast<uint32_t>(data.size());
    // Local header: version 2.0, no flags, stored, 1980-01-01 00:00.
    u32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) u16(out, v);
    u32(out, crc), u32(out, n), u32(out, n);
    u16(out, static_cast<uint32_t>(name.size())), u16(out, 0);
    out += name;
    out += data;
    u32(central, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
    u32(central, crc), u32(central, n), u32(central, n);
    for (uint32_t v : {static_cast<uint32_t>(name.size()), 0u, 0u, 0u, 0u}) u16(central, v);
    u32(central, 0), u32(central, offset);
    central += name;
  }
  const auto at = static_cast<uint32_t>(out.size()), size = static_cast<uint32_t>(central.size());
  out += central;
  u32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(entries.size())}) u16(out, v);
  u32(out, size), u32(out, at);
  u16(out, 0);
  return out;
}

}  // namespace corvane::testing
