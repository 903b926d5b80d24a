// Modbus master: protocol data units, the packager/transporter split, the client with its eleven
// function codes and the reply checks, and the exception-reply error. Framing in packager.h,
// links in transport.h, point addresses and value codecs in address.h and codec.h.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::protocol::modbus {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::steady_clock::duration;

// Function codes.
inline constexpr uint8_t FuncCodeReadCoils = 1;
inline constexpr uint8_t FuncCodeReadDiscreteInputs = 2;
inline constexpr uint8_t FuncCodeReadHoldingRegisters = 3;
inline constexpr uint8_t FuncCodeReadInputRegisters = 4;
inline constexpr uint8_t FuncCodeWriteSingleCoil = 5;
inline constexpr uint8_t FuncCodeWriteSingleRegister = 6;
inline constexpr uint8_t FuncCodeWriteMultipleCoils = 15;
inline constexpr uint8_t FuncCodeWriteMultipleRegisters = 16;
inline constexpr uint8_t FuncCodeMaskWriteRegister = 22;
inline constexpr uint8_t FuncCodeReadWriteMultipleRegisters = 23;
inline constexpr uint8_t FuncCodeReadFIFOQueue = 24;

// Exception codes.
inline constexpr uint8_t ExceptionCodeIllegalFunction = 1;
inline constexpr uint8_t ExceptionCodeIllegalDataAddress = 2;
inline constexpr uint8_t ExceptionCodeIllegalDataValue = 3;
inline constexpr uint8_t ExceptionCodeServerDeviceFailure = 4;
inline constexpr uint8_t ExceptionCodeAcknowledge = 5;
inline constexpr uint8_t ExceptionCodeServerDeviceBusy = 6;
inline constexpr uint8_t ExceptionCodeMemoryParityError = 8;
inline constexpr uint8_t ExceptionCodeGatewayPathUnavailable = 10;
inline constexpr uint8_t ExceptionCodeGatewayTargetDeviceFailedToRespond = 11;

// Everything after the function code is Data; 16-bit numbers in it are big-endian.
struct ProtocolDataUnit {
  uint8_t FunctionCode = 0;
  Bytes Data;
  friend bool operator==(const ProtocolDataUnit&, const ProtocolDataUnit&) = default;
};

// An exception reply: the reply's function code (request code | 0x80) and its first data byte.
struct ModbusError {
  uint8_t FunctionCode = 0;
  uint8_t ExceptionCode = 0;
  // "exception '2' (illegal data address), function '131'"
  std::string Text() const;
  // As an Error with code kModbusErrorCode; AsModbusError gets the fields back.
  Error ToError() const;
};
inline constexpr std::string_view kModbusErrorCode = "modbus.exception";
std::string_view ExceptionName(uint8_t code);
// The exception reply carried by an error (or one it wraps), if any.
std::optional<ModbusError> AsModbusError(const Error& e);

// Framing.
class Packager {
 public:
  virtual ~Packager() = default;
  virtual Result<ProtocolDataUnit> Decode(std::span<const uint8_t> adu) = 0;
  virtual Result<Bytes> Encode(const ProtocolDataUnit& pdu) = 0;
  virtual void SetSlaveId(uint8_t slave_id) = 0;
  virtual Result<> Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) = 0;
};

// Moving frames: one Send is one complete exchange.
class Transporter {
 public:
  virtual ~Transporter() = default;
  virtual void Abandon(Duration d) = 0;
  virtual Result<> Close() = 0;
  virtual Result<> Connect() = 0;
  virtual bool IsConnected() = 0;
  virtual Result<Bytes> Send(std::span<const uint8_t> request) = 0;
  virtual void SetTimeout(Duration d) = 0;
};

// A packager and a transporter in one object (the handler types of transport.h).
class ClientHandler : public Packager, public Transporter {};

// Each operation returns the reply's result bytes (see the table in client.cpp) or an error.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Bytes> MaskWriteRegister(uint16_t address, uint16_t and_mask, uint16_t or_mask) = 0;
  virtual Result<Bytes> ReadCoils(uint16_t address, uint16_t quantity) = 0;
  virtual Result<Bytes> ReadDiscreteInputs(uint16_t address, uint16_t quantity) = 0;
  virtual Result<Bytes> ReadFIFOQueue(uint16_t address) = 0;
  virtual Result<Bytes> ReadHoldingRegisters(uint16_t address, uint16_t quantity) = 0;
  virtual Result<Bytes> ReadInputRegisters(uint16_t address, uint16_t quantity) = 0;
  virtual Result<Bytes> ReadWriteMultipleRegisters(uint16_t read_address, uint16_t read_quantity,
                                                   uint16_t write_address, uint16_t write_quantity,
                                                   std::span<const uint8_t> values) = 0;
  virtual Result<Bytes> WriteMultipleCoils(uint16_t address, uint16_t quantity, std::span<const uint8_t> values) = 0;
  virtual Result<Bytes> WriteMultipleRegisters(uint16_t address, uint16_t quantity,
                                               std::span<const uint8_t> values) = 0;
  virtual Result<Bytes> WriteSingleCoil(uint16_t address, uint16_t value) = 0;
  virtual Result<Bytes> WriteSingleRegister(uint16_t address, uint16_t value) = 0;
};

// A client over one handler, used as packager and transporter. The caller keeps, connects and
// closes the handler; the client holds no other state.
std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler);
// The same over a separate packager and transporter.
std::unique_ptr<Client> NewClient(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter);

}  // namespace corvane::protocol::modbus
