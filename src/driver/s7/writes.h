// Writes of S7 points: the written text encoded by value type (bits by read-modify-write of their
// byte, numbers big-endian after range checks) and written with byte access at the point's
// address. The text is written as given: the point's factor, base value and inversion are not
// undone.
#pragma once
#include <span>
#include <string_view>

#include "driver/s7/point.h"
#include "protocol/s7/s7.h"
#include "util/error.h"

namespace corvane::driver::s7 {

using protocol::s7::Bytes;

// "1", "t", "T", "TRUE", "true", "True" set; "0", "f", "F", "FALSE", "false", "False" clear.
Result<bool> ParseBool(std::string_view text);

// The one byte at the point's address ("Q", "V", "I", "M"; another area: "invalid point reg type:%v").
Result<uint8_t> readByte(protocol::s7::Client& client, const S7Point& p);

// The bytes to write for the text: "bit"/"bool" reads the byte and sets or clears the bit (bits 8
// and above leave it as it is; a negative bit number is refused); int8 … int64, uint8 … uint64,
// float32, float64 as their big-endian bytes; any other value type: "unknown type".
Result<Bytes> getValueData(protocol::s7::Client& client, std::string_view text, const S7Point& p,
                           std::string_view value_type);

// Writes the bytes at the point's address with byte access. Areas other than "Q", "V", "I", "M"
// are refused with "reg type not supported:%s".
Result<> writeArea(protocol::s7::Client& client, const S7Point& p, std::span<const uint8_t> data);

// Checks the area, encodes the text and writes it.
Result<> writePoint(protocol::s7::Client& client, const S7Point& p, std::string_view value_type, std::string_view text);

}  // namespace corvane::driver::s7
