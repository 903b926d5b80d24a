// Writes of the Modbus collector: value texts turned into coil states and register contents,
// and the requests that carry them (single coil and register writes, read-modify-write of
// register bits, runs of consecutive coils and registers for a device's batch).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/measure_point.h"
#include "protocol/modbus/modbus.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::modbus {

using Bytes = protocol::modbus::Bytes;

// Limits of one batch request: coils per write, and registers per write (the protocol's 123).
inline constexpr size_t kMaxCoilRun = 1968;
inline constexpr size_t kMaxRegisterRunBytes = 246;

inline constexpr std::string_view kEmptyOutput = "无法执行控制输出，输出值为空";

// A coil or register-bit value: empty text fails; "1", "t", "T", "TRUE", "true", "True" are on,
// "0", "f", "F", "FALSE", "false", "False" off, any other text is refused. On is 1 for a bit of
// a register (FC 3 or 6) and 0xFF00 otherwise; off is 0.
Result<uint16_t> getDoValue(const MeasurePoint& point, std::string_view text);

// A register value: "true" 1, "false" 0, otherwise a decimal number from which the point's base
// value is subtracted and which is divided by its factor (when not 0), in exact decimal
// arithmetic rounded to 16 decimal places.
Result<double> getAoValue(const MeasurePoint& point, std::string_view text);

// (text − base) / factor exactly, rounded to 16 decimal places (half away from zero).
Result<double> unscale(std::string_view text, double base, double factor);

// Registers of a value type: int16/uint16 1, int32/uint32/float32 2, int64/uint64/float64 4;
// 0 for any other type.
int registerCount(std::string_view value_type);

// The number as a value of the type, ready for the encoder: integers truncated toward zero,
// float32 rounded to single precision. A number outside the type's range is refused; any other
// type gives "value type not supported:<type>".
Result<corvane::Value> registerValue(std::string_view value_type, double number);

// The link operations the writes use; the collector implements them over its handler.
class WriteLink {
 public:
  virtual ~WriteLink() = default;
  // Selects the point's slave (and LoRa node) on the link.
  virtual void prepareDevice(const MeasurePoint& point) = 0;
  // Drains stray input for the frame interval.
  virtual void drain() = 0;
  virtual protocol::modbus::Client& client() = 0;
};

// One point's write (not virtual; the caller handles those).
Result<> writePoint(WriteLink& link, MeasurePoint& point, std::string_view text);

// The values of one device's batch: each point ID with its text; find gives the device's point
// or nullptr.
using PointFinder = std::function<MeasurePoint*(std::string_view point_id)>;
Result<> writeDeviceBatch(WriteLink& link, const std::vector<std::pair<std::string, std::string>>& values,
                          const PointFinder& find);

// Refusals shared by both paths: no usable address, a read-only data area.
Result<> checkWritable(const MeasurePoint& point);

// Run building, exposed for tests. A coil entry: address and converted value (0 off).
struct CoilEntry {
  uint16_t Addr = 0;
  std::function<Result<uint16_t>()> value;
};
using CoilWriter = std::function<Result<>(uint16_t start, const std::vector<uint16_t>& values)>;
// Walks entries sorted by address into runs of consecutive coils (at most 1968 each) and writes
// each run; the same address twice is "modbus address duplicate".
Result<> writeCoilRuns(const std::vector<CoilEntry>& sorted, const CoilWriter& write);
// The packed bits of a multiple-coil write: bit i of byte i/8 set for every non-zero value.
Bytes packCoils(const std::vector<uint16_t>& values);

struct RegisterEntry {
  uint16_t Addr = 0;
  std::function<Result<Bytes>()> bytes;  // the encoded value of the entry's address
};
using RegisterWriter = std::function<Result<>(uint16_t start, const Bytes& bytes)>;
// Walks entries sorted by address into runs of consecutive registers (at most 123 each) and
// writes each run; a second entry at a run's first address adds nothing.
Result<> writeRegisterRuns(const std::vector<RegisterEntry>& sorted, const RegisterWriter& write);

}  // namespace corvane::driver::modbus
