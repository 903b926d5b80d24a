// Modbus TCP (MBAP header) and Modbus RTU (slave address + CRC-16) framing.
#pragma once
#include <atomic>

#include "protocol/modbus/modbus.h"

namespace corvane::protocol::modbus {

inline constexpr size_t tcpHeaderSize = 7;
inline constexpr size_t tcpMaxLength = 260;
inline constexpr size_t rtuMinSize = 4;
inline constexpr size_t rtuMaxSize = 256;
inline constexpr size_t rtuExceptionSize = 5;

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final XOR); sent low byte first.
uint16_t crc16(std::span<const uint8_t> bytes);

class tcpPackager : public Packager {
 public:
  // ADU: transaction id, protocol id 0, length (2 + data), unit id, function code, data. The
  // transaction id is the low 16 bits of a counter incremented once per request (first 1).
  Result<Bytes> Encode(const ProtocolDataUnit& pdu) override;
  Result<ProtocolDataUnit> Decode(std::span<const uint8_t> adu) override;
  // Transaction id, protocol id and unit id of the reply must echo the request's.
  Result<> Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) override;
  void SetSlaveId(uint8_t slave_id) override { SlaveId = slave_id; }

  uint8_t SlaveId = 0;
  std::atomic<uint32_t> transactionId{0};
};

class rtuPackager : public Packager {
 public:
  // ADU: slave address, function code, data, CRC low, CRC high; at most 256 bytes.
  Result<Bytes> Encode(const ProtocolDataUnit& pdu) override;
  // Checks the CRC; the PDU is everything between the slave address and the CRC.
  Result<ProtocolDataUnit> Decode(std::span<const uint8_t> adu) override;
  // At least 4 bytes and the request's slave address.
  Result<> Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) override;
  void SetSlaveId(uint8_t slave_id) override { SlaveId = slave_id; }

  uint8_t SlaveId = 0;
};

}  // namespace corvane::protocol::modbus
