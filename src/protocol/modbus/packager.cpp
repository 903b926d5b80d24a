/*
 * Wraps a function code and its data into a Modbus TCP or RTU frame and takes a reply frame apart
 * again. The request made by Encode is the yardstick for Verify, which compares the reply's
 * addressing bytes with it, while Decode checks the length field or the CRC and cuts out function
 * code and data. Neither compares function codes, so an exception reply passes both and comes out
 * as a unit with the high bit set.
 */
#include "protocol/modbus/packager.h"

#include <array>

namespace corvane::protocol::modbus {

namespace {

// Entry i is what eight single-bit CRC steps make of the byte i, worked out at compile time; entry
// 1 ends as 0xC0C1.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

uint16_t crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  // The table replaces eight bit steps per byte. For the single byte 01 the index is 0xFE, the
  // entry 0x8081 and the result 0x807E; an empty span gives 0xFFFF.
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

// ---- TCP ----

Result<Bytes> tcpPackager::Encode(const ProtocolDataUnit& pdu) {
  size_t length = pdu.Data.size() + 2;
  if (length > 0xFFFF) return Failf("length of data '{}' must not be bigger than '{}'", length, 0xFFFF);
  // fetch_add returns the count before the increment, hence the + 1. Concurrent calls draw
  // different counts, and the ID goes from 65535 to 0.
  uint16_t id = static_cast<uint16_t>(transactionId.fetch_add(1) + 1);
  Bytes adu;
  adu.reserve(tcpHeaderSize + 1 + pdu.Data.size());
  adu.push_back(static_cast<uint8_t>(id >> 8));
  adu.push_back(static_cast<uint8_t>(id));
  adu.push_back(0);
  adu.push_back(0);
  adu.push_back(static_cast<uint8_t>(length >> 8));
  adu.push_back(static_cast<uint8_t>(length));
  adu.push_back(SlaveId);
  adu.push_back(pdu.FunctionCode);
  adu.insert(adu.end(), pdu.Data.begin(), pdu.Data.end());
  return adu;
}

Result<> tcpPackager::Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) {
  if (response.size() < tcpHeaderSize)
    return Failf("response length '{}' does not meet minimum '{}'", response.size(), tcpHeaderSize);
  if (request.size() < tcpHeaderSize)
    return Failf("request length '{}' does not meet minimum '{}'", request.size(), tcpHeaderSize);
  if (Be16(response, 0) != Be16(request, 0))
    return Failf("response transaction id '{}' does not match request '{}'", Be16(response, 0), Be16(request, 0));
  if (Be16(response, 2) != Be16(request, 2))
    return Failf("response protocol id '{}' does not match request '{}'", Be16(response, 2), Be16(request, 2));
  if (response[6] != request[6])
    return Failf("response unit id '{}' does not match request '{}'", response[6], request[6]);
  return {};
}

Result<ProtocolDataUnit> tcpPackager::Decode(std::span<const uint8_t> adu) {
  if (adu.size() < tcpHeaderSize)
    return Failf("response length '{}' does not meet minimum '{}'", adu.size(), tcpHeaderSize);
  uint16_t length = Be16(adu, 4);
  // The length field also counts the unit ID, which is already part of the 7 header bytes: a field
  // of 7 means 6 bytes follow. Refusing an empty rest keeps the read of the function code in
  // bounds.
  uint16_t expected = static_cast<uint16_t>(length - 1);
  size_t pdu_length = adu.size() - tcpHeaderSize;
  if (pdu_length == 0 || pdu_length != expected)
    return Failf("length in response '{}' does not match pdu data length '{}'", expected, pdu_length);
  ProtocolDataUnit pdu;
  pdu.FunctionCode = adu[tcpHeaderSize];
  pdu.Data.assign(adu.begin() + tcpHeaderSize + 1, adu.end());
  return pdu;
}

// ---- RTU ----

Result<Bytes> rtuPackager::Encode(const ProtocolDataUnit& pdu) {
  size_t size = pdu.Data.size() + 4;
  if (size > rtuMaxSize) return Failf("length of data '{}' must not be bigger than '{}'", size, rtuMaxSize);
  Bytes adu;
  adu.reserve(size);
  adu.push_back(SlaveId);
  adu.push_back(pdu.FunctionCode);
  adu.insert(adu.end(), pdu.Data.begin(), pdu.Data.end());
  // The CRC covers what adu holds so far, so it is taken before its own bytes go in. 01 03 00 00
  // 00 0A gives 0xCDC5, appended as C5 CD.
  uint16_t crc = crc16(adu);
  adu.push_back(static_cast<uint8_t>(crc));
  adu.push_back(static_cast<uint8_t>(crc >> 8));
  return adu;
}

Result<> rtuPackager::Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) {
  if (response.size() < rtuMinSize)
    return Failf("response length '{}' does not meet minimum '{}'", response.size(), rtuMinSize);
  if (request.empty()) return Failf("request length '{}' does not meet minimum '{}'", 0, rtuMinSize);
  if (response[0] != request[0])
    return Failf("response slave id '{}' does not match request '{}'", response[0], request[0]);
  return {};
}

Result<ProtocolDataUnit> rtuPackager::Decode(std::span<const uint8_t> adu) {
  if (adu.size() < rtuMinSize)
    return Failf("response length '{}' does not meet minimum '{}'", adu.size(), rtuMinSize);
  size_t n = adu.size();
  uint16_t computed = crc16(adu.first(n - 2));
  uint16_t received = static_cast<uint16_t>(adu[n - 1] << 8 | adu[n - 2]);
  if (received != computed) return Failf("response crc '{:04x}' does not match expected '{:04x}'", received, computed);
  ProtocolDataUnit pdu;
  pdu.FunctionCode = adu[1];
  pdu.Data.assign(adu.begin() + 2, adu.end() - 2);
  return pdu;
}

}  // namespace corvane::protocol::modbus
