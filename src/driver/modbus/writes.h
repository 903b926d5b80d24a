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
#include "driver/modbus/point.h"
#include "driver/plc/plc.h"
#include "protocol/modbus/modbus.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::modbus {

using Bytes = protocol::modbus::Bytes;
using plc::kEmptyOutput;

// Limits of one batch request: coils per write, and register bytes per write (the protocol's
// 123 registers).
inline constexpr size_t kMaxCoilRun = 1968;
inline constexpr size_t kMaxRegisterRunBytes = 246;

// A coil or register-bit value from an on/off text (plc::ParseOnOff): on is 1 for a bit of a
// register (FC 3 or 6) and 0xFF00 otherwise; off is 0.
Result<uint16_t> getDoValue(int fc, std::string_view text);

// A register value: the text unscaled by the point's base value and factor (plc::Unscale).
Result<double> getAoValue(const MeasurePoint& point, std::string_view text);

// Registers of a value type: int16/uint16 1, int32/uint32/float32 2, int64/uint64/float64 4;
// 0 for any other type.
int registerCount(std::string_view value_type);

// The number as a value of the type, ready for the encoder: integers truncated toward zero,
// float32 rounded to single precision. A number outside the type's range is refused; any other
// type gives "value type not supported:<type>".
Result<corvane::Value> registerValue(std::string_view value_type, double number);

// The link operations the writes use; the collector implements them over the link in use.
class WriteLink {
 public:
  virtual ~WriteLink() = default;
  // Selects the point's slave (and LoRa node) on the link.
  virtual void prepareDevice(const Record& addr) = 0;
  // Drains stray input for the frame interval.
  virtual void drain() = 0;
  virtual protocol::modbus::Client& client() = 0;
};

// One point's write (not virtual; the caller handles those). addr is the point's record, or
// nullptr when it has none.
Result<> writePoint(WriteLink& link, MeasurePoint& point, const Record* addr, std::string_view text);

// The values of one device's batch: each point ID with its text; find gives the device's point
// with its record (either may be nullptr).
using PointFinder = std::function<std::pair<MeasurePoint*, const Record*>(std::string_view point_id)>;
Result<> writeDeviceBatch(WriteLink& link, const std::vector<std::pair<std::string, std::string>>& values,
                          const PointFinder& find);

// Refusals shared by both paths: no usable address, a read-only data area.
Result<> checkWritable(const MeasurePoint& point, const Record* addr);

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
