#include "protocol/bacnet/helpers/helpers.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace corvane::protocol::bacnet::helpers {

namespace {
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool ParseV4(const std::string& s, in_addr& out) { return ::inet_pton(AF_INET, s.c_str(), &out) == 1; }
bool ParseV6(const std::string& s, in6_addr& out) { return ::inet_pton(AF_INET6, s.c_str(), &out) == 1; }
}  // namespace

namespace validation {

std::string NormaliseIPAddr(std::string_view ip) {
  if (ip.find('.') != std::string_view::npos) {
    if (EndsWith(ip, "/32")) ip.remove_suffix(3);
  } else if (EndsWith(ip, "/128")) {
    ip.remove_suffix(4);
  }
  return std::string(ip);
}

bool ValidIP(std::string_view ip) {
  const std::string s = NormaliseIPAddr(ip);
  in_addr v4{};
  in6_addr v6{};
  return ParseV4(s, v4) || ParseV6(s, v6);
}

bool ValidCIDR(std::string_view ip, int prefix) {
  const std::string s(ip);
  in_addr v4{};
  in6_addr v6{};
  if (ParseV4(s, v4)) return prefix >= 0 && prefix <= 32;
  if (ParseV6(s, v6)) return prefix >= 0 && prefix <= 128;
  return false;
}

bool ValidPort(int64_t port) { return port >= 0 && port <= 65535; }

}  // namespace validation

namespace ipbytes {

std::array<uint8_t, 4> pack32BinaryIP4(std::string_view ip) {
  std::array<uint8_t, 4> out{};
  const std::string s(ip);
  in_addr v4{};
  in6_addr v6{};
  if (ParseV4(s, v4)) {
    std::memcpy(out.data(), &v4, 4);
  } else if (ParseV6(s, v6) && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), &v6.s6_addr[12], 4);
  }
  return out;
}

uint32_t ip4toInt(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) ip = ip.subspan(12);
  if (ip.size() != 4) return 0;
  return uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3];
}

Result<std::vector<uint8_t>> New(std::string_view ip, uint16_t port) {
  const auto v4 = pack32BinaryIP4(ip);
  std::vector<uint8_t> out(v4.begin(), v4.end());
  // Port 47808 (0xBAC0) is stored as 0xBA, 0xC0.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

}  // namespace ipbytes

namespace data {

std::pair<bool, uint32_t> ToUint32(const btypes::PropertyData& d) {
  if (d.Object.Properties.empty()) {
    std::puts("No value returned");
    return {false, 0};
  }
  if (const auto* v = d.Object.Properties.front().Data.As<uint32_t>()) return {true, *v};
  return {false, 0};
}

}  // namespace data

}  // namespace corvane::protocol::bacnet::helpers
