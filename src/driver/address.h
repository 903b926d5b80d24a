// Per-protocol address records of a point, the bit view over a reply and the BCD decoder.
//
// A collector parses a point's address text into its own record in its point-adding operation
// and reads the point through it from then on. Records are plain values; they compare field by
// field.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::driver {

// Byte order of text values: "H" or "L". A bit index is the bit within the addressed word; an
// array size is the element count of an array point, 0 for a single value.

struct ModbusPoint {
  std::string NodeID;    // LoRa node part (hexadecimal) of a device address "node:slave"
  int64_t SlaverAddr = 0;
  int64_t FC = 0;        // 1 coils, 2 discrete inputs, 3 holding, 4 input registers; 5, 6 write-only
  uint16_t Addr = 0;     // 0-based
  int64_t BitOffset = 0;
  int64_t RegLen = 0;    // registers the value spans
  int64_t ArraySize = 0;
  std::string StrOrder;
  std::string ByteOrder;  // byte and word order code of multi-register values
  friend bool operator==(const ModbusPoint&, const ModbusPoint&) = default;
};

struct S7Point {
  std::string RegType;  // "DB" or another memory area
  int64_t DBIndex = 0;
  std::string DataType;
  int64_t ByteLen = 0;
  int64_t Addr = 0;     // byte offset
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  std::string StrOrder;
  friend bool operator==(const S7Point&, const S7Point&) = default;
};

struct DL645 {
  uint32_t Addr = 0;     // data identifier of the meter item
  double Factor = 0;     // left 0: the collectors write the item's scale into the point's Factor
  int64_t ByteSize = 0;
  bool IsTime = false;
  Time LastRequest;
  friend bool operator==(const DL645&, const DL645&) = default;
};

// A simulator value generator: Next gives a value, or none when nothing is due at t.
class SimulateFunc {
 public:
  virtual ~SimulateFunc() = default;
  virtual std::optional<Value> Next(const Time& t) = 0;
};

struct SimulatePoint {
  std::shared_ptr<SimulateFunc> Fn;  // none when the generator text did not parse
  friend bool operator==(const SimulatePoint&, const SimulatePoint&) = default;
};

struct OpcUaPoint {
  std::string Addr;  // node ID
  int64_t BitOffset = 0;
  friend bool operator==(const OpcUaPoint&, const OpcUaPoint&) = default;
};

struct OpcDaPoint {
  std::string Addr;  // item ID
  int64_t BitOffset = 0;
  Time LastReadTime;
  friend bool operator==(const OpcDaPoint&, const OpcDaPoint&) = default;
};

struct MCPoint {
  uint8_t StationNum = 0;
  std::string RegType;  // device code
  uint32_t Addr = 0;    // device number
  int64_t RegLen = 0;   // words
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  std::string StrOrder;
  friend bool operator==(const MCPoint&, const MCPoint&) = default;
};

struct SnmpPoint {
  std::string OID;
  Time LastRequest;
  friend bool operator==(const SnmpPoint&, const SnmpPoint&) = default;
};

struct IEC104Point {
  uint8_t TypeID = 0;     // ASDU type identification
  uint64_t InfoAddr = 0;  // information object address
  int64_t BitOffset = 0;
  std::string SubType;
  std::string Option;
  bool WriteWithTime = false;  // commands carry a time tag
  friend bool operator==(const IEC104Point&, const IEC104Point&) = default;
};

struct FinsPoint {
  uint8_t Network = 0;
  uint8_t Node = 0;
  uint8_t Unit = 0;
  uint8_t MemoryArea = 0;  // FINS memory area code
  int64_t Addr = 0;        // word address
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  int64_t ByteLen = 0;
  std::string StrOrder;
  friend bool operator==(const FinsPoint&, const FinsPoint&) = default;
};

struct CIPPoint {
  std::string Addr;  // tag name
  int64_t ArraySize = 0;
  friend bool operator==(const CIPPoint&, const CIPPoint&) = default;
};

struct HostLinkPoint {
  std::string RegType;  // area code
  uint16_t Addr = 0;    // word address
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  int64_t ByteLen = 0;
  std::string StrOrder;
  uint8_t StationNum = 0;
  friend bool operator==(const HostLinkPoint&, const HostLinkPoint&) = default;
};

struct MewtocolPoint {
  std::string RegType;
  uint16_t Addr = 0;
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  int64_t ByteLen = 0;
  std::string StrOrder;
  uint8_t StationNum = 0;
  friend bool operator==(const MewtocolPoint&, const MewtocolPoint&) = default;
};

struct AdsPoint {
  uint32_t GroupIndex = 0;  // index group
  uint32_t Addr = 0;        // index offset
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  int64_t ByteLen = 0;
  std::string StrOrder;
  friend bool operator==(const AdsPoint&, const AdsPoint&) = default;
};

struct FatekPoint {
  std::string RegType;
  uint16_t Addr = 0;
  int64_t BitOffset = 0;
  int64_t ArraySize = 0;
  int64_t ByteLen = 0;
  std::string StrOrder;
  uint8_t StationNum = 0;
  friend bool operator==(const FatekPoint&, const FatekPoint&) = default;
};

struct BacnetPoint {
  uint16_t Area = 0;           // object type
  uint32_t Address = 0;        // object instance
  uint32_t PropertyType = 0;   // property identifier
  int64_t BitOffset = 0;
  friend bool operator==(const BacnetPoint&, const BacnetPoint&) = default;
};

// Read-only bit view over the bytes of a reply. Bit p is bit (p mod 8) of byte p / 8, counted
// from the least significant bit. At most 65536 bits are readable, and never more than the
// bytes hold: positions past either bound read as false.
class Bitmap {
 public:
  static constexpr size_t kMaxBits = 65536;

  Bitmap() = default;
  explicit Bitmap(std::span<const uint8_t> data);

  bool Bit(int64_t pos) const;
  size_t BitSize() const { return bitsize_; }
  int64_t MaxPos() const { return static_cast<int64_t>(bitsize_) - 1; }  // -1 when empty

 private:
  std::vector<uint8_t> data_;
  size_t bitsize_ = 0;
};

// Reads packed BCD: two digits per byte, high half first. A half-byte above 9, an empty input
// or a value beyond the signed 64-bit range is an error.
Result<int64_t> ParseBCD(std::span<const uint8_t> data);

}  // namespace corvane::driver
