// What every channel option record shares: workbook cells, link-mode labels, the embedded serial
// settings, number reading of sheet cells and lenient reading of stored JSON (the field lists
// built on them are in models/option_fields.h).
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/excel.h"
#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::models {

// Cells an export appends to a sheet row: text cells (String), numeric cells (integer kinds) and
// empty cells (null).
using Cells = std::vector<Value>;

// Notes on stored JSON that could not be read as written (a member of the wrong type, a number
// out of range); the member keeps its zero value. Each note names the member path.
using JsonIssues = std::vector<std::string>;

// ---- link modes ---------------------------------------------------------------------------

inline constexpr std::string_view kLinkNet = "net";
inline constexpr std::string_view kLinkDTU = "dtu";
inline constexpr std::string_view kLinkSerial = "serial";
inline constexpr std::string_view kLinkAuto = "auto";
inline constexpr std::string_view kLinkSerialNet = "serial_net";

// Workbook label -> stored link mode: "DTU" -> dtu, "串口" -> serial, "自动" -> auto,
// "透传" -> serial_net; anything else ("网口", empty, "dtu") -> net.
std::string LinkModeFromLabel(std::string_view label);
// Stored link mode -> workbook label: net "网口", dtu "DTU", serial "串口", auto "自动",
// serial_net "透传"; any other mode ("tcp", "lora") "网口".
std::string LinkModeLabel(std::string_view mode);

// ---- serial settings ----------------------------------------------------------------------

// Serial-line settings, embedded in the records that can run over a serial port: its members sit
// directly in the enclosing record's JSON object ("serialPort", "baudrate", "databit", "stopbit",
// "parity").
struct SerialOption {
  std::string SerialPort;  // e.g. COM1, /dev/ttyUSB0
  int64_t Baudrate = 0;
  int64_t Databit = 0;
  int64_t Stopbit = 0;
  std::string Parity;  // kept as written: N, E, O ...

  // Reads the serial text "port/baud/databits/parity/stopbits" (COM1/9600/8/N/1). Empty text
  // changes nothing. Not five parts: "串口配置错误: <text>"; a bad number:
  // "串口配置错误: <conversion error>", with the fields before it already set. Parts are not trimmed.
  Result<> parseString(std::string_view text);
  // The serial text; empty when SerialPort is empty.
  std::string toString() const;

  friend bool operator==(const SerialOption&, const SerialOption&) = default;
};

namespace detail {

// ---- sheet cells ----------------------------------------------------------------------------

// A decimal integer: optional sign and digits only, within 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view text);
// The same, with an error naming the text: parsing "x": invalid syntax / value out of range.
Result<int64_t> ParseDecimalChecked(std::string_view text);
// A cell read as an integer; empty or anything else gives 0.
int64_t CellInt(std::string_view text);
// Keeps the low-order bits, as the narrow option fields do.
template <typename T>
T LowBits(int64_t v) {
  return static_cast<T>(static_cast<uint64_t>(v));
}

// The cell under the first alias that the sheet has, as an integer of the field's width.
template <typename T, typename... Names>
T ReadInt(const common::Row& row, const common::ExcelRowReader& h, std::string_view name, const Names&... more) {
  return LowBits<T>(CellInt(h.Read(row, name, more...)));
}

// A numeric cell: 64-bit unsigned fields keep their kind, every other width becomes int64.
template <typename T>
  requires std::is_integral_v<T>
Value NumCell(T v) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) return Value(static_cast<uint64_t>(v));
  else return Value(static_cast<int64_t>(v));
}
inline Value TextCell(std::string_view s) { return Value(std::string(s)); }

// ---- stored JSON --------------------------------------------------------------------------

// Reads the members of one record object. Absent members and nulls keep the zero value; a
// member of the wrong type (or a number outside the field's range) keeps it too and is noted.
class JsonReader {
 public:
  JsonReader(const OrderedJson& obj, std::string path, JsonIssues* issues)
      : obj_(obj), path_(std::move(path)), issues_(issues) {}

  // The member, or nullptr when absent or null.
  const OrderedJson* Get(std::string_view key) const;
  void Note(std::string_view key, std::string_view want) const;

  void Text(std::string_view key, std::string& out) const;
  void Bool(std::string_view key, bool& out) const;
  template <typename T>
    requires std::is_integral_v<T>
  void Int(std::string_view key, T& out) const {
    const OrderedJson* v = Get(key);
    if (!v) return;
    if (auto n = IntegerOf(*v)) {
      if constexpr (std::is_signed_v<T>) {
        if (n->fits_signed && n->s >= std::numeric_limits<T>::min() && n->s <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(n->s);
          return;
        }
      } else {
        if (!n->negative && n->u <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(n->u);
          return;
        }
      }
    }
    Note(key, std::is_signed_v<T> ? "a signed integer in range" : "an unsigned integer in range");
  }

  const std::string& path() const { return path_; }
  JsonIssues* issues() const { return issues_; }

 private:
  struct Integer {
    bool negative = false;
    int64_t s = 0;   // valid when the number fits int64
    uint64_t u = 0;  // valid when not negative
    bool fits_signed = false;
  };
  // An integral JSON number (integral floats included); nullopt for anything else.
  static std::optional<Integer> IntegerOf(const OrderedJson& v);

  const OrderedJson& obj_;
  std::string path_;
  JsonIssues* issues_;
};

}  // namespace detail

}  // namespace corvane::models
