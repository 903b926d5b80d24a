// Small helpers of the BACnet library: IP text validation, the six octets of a BACnet/IP station
// address (IPv4 address then UDP port, most significant octet first), and reading an unsigned
// number out of a ReadProperty reply.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bacnet/btypes/btypes.h"
#include "util/error.h"

namespace corvane::protocol::bacnet::helpers {

namespace validation {
// Drops a trailing "/32" from text holding a "." and otherwise a trailing "/128".
std::string NormaliseIPAddr(std::string_view ip);
// The text (after NormaliseIPAddr) is an IPv4 or IPv6 address.
bool ValidIP(std::string_view ip);
// "ip/prefix" is an IP network.
bool ValidCIDR(std::string_view ip, int prefix);
// 0 to 65535.
bool ValidPort(int64_t port);
}  // namespace validation

namespace ipbytes {
// The IPv4 form of the text (an IPv4-mapped IPv6 address counts), else 0.0.0.0.
std::array<uint8_t, 4> pack32BinaryIP4(std::string_view ip);
// The address as a number: 4 octets, or 16 holding an IPv4-mapped address; anything else 0.
uint32_t ip4toInt(std::span<const uint8_t> ip);
// Six octets: pack32BinaryIP4 of the text, then the port.
Result<std::vector<uint8_t>> New(std::string_view ip, uint16_t port);
}  // namespace ipbytes

namespace data {
// (true, value) when the reply's first property holds an unsigned number; (false, 0) otherwise.
std::pair<bool, uint32_t> ToUint32(const btypes::PropertyData& d);
}  // namespace data

}  // namespace corvane::protocol::bacnet::helpers
