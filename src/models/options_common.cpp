/*
 * Converts channel option values between workbook cells, serial text and stored JSON. Decimal does
 * the number parsing for text: ParseDecimalChecked turns its failures into messages that
 * SerialOption::parseString wraps, while CellInt goes through ParseDecimal and turns them into 0.
 * On the JSON side, the typed readers look a member up through Get and leave the target untouched
 * when it is absent, null or of the wrong type, so a record keeps the values it was built with.
 * IntegerOf brings JSON numbers into one signed and unsigned form, against which the integer
 * reader checks the field's range.
 */
#include "models/options_common.h"

#include <cmath>

#include <fmt/format.h>

namespace corvane::models {

std::string LinkModeFromLabel(std::string_view label) {
  if (label == "DTU") return std::string(kLinkDTU);
  if (label == "串口") return std::string(kLinkSerial);
  if (label == "自动") return std::string(kLinkAuto);
  if (label == "透传") return std::string(kLinkSerialNet);
  return std::string(kLinkNet);
}

// The mapping loses unknown modes: "tcp" is labelled 网口, which LinkModeFromLabel reads back as
// net.
std::string LinkModeLabel(std::string_view mode) {
  if (mode == kLinkDTU) return "DTU";
  if (mode == kLinkSerial) return "串口";
  if (mode == kLinkAuto) return "自动";
  if (mode == kLinkSerialNet) return "透传";
  return "网口";
}

Result<> SerialOption::parseString(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The port is everything before the last four parts, so a device path such as
  // "/dev/ttyUSB0/9600/8/N/1" keeps its slashes.
  if (parts.size() < 5) return Failf("串口配置错误: {}", text);
  // "/dev/ttyUSB0/9600/8/N/1" splits into 7 parts, the first one empty, so port_parts is 3. The
  // port then runs from the start of the text to the end of part 2, giving "/dev/ttyUSB0".
  const size_t port_parts = parts.size() - 4;
  SerialPort = std::string(text.substr(0, static_cast<size_t>(parts[port_parts - 1].data() - text.data()) +
                                              parts[port_parts - 1].size()));
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(port_parts - 1));
  if (SerialPort.empty()) return Failf("串口配置错误: {}", text);
  auto number = [](std::string_view part, int64_t& out) -> Result<> {
    auto n = detail::ParseDecimalChecked(part);
    if (!n) return Wrap("串口配置错误", n.error());
    out = *n;
    return {};
  };
  // After the erase, parts[0] is the last piece of the port and the settings sit at 1 to 4. Parity
  // comes before the stop bits in the text, unlike in the struct.
  if (auto r = number(parts[1], Baudrate); !r) return r;
  if (auto r = number(parts[2], Databit); !r) return r;
  Parity = std::string(parts[3]);
  if (auto r = number(parts[4], Stopbit); !r) return r;
  return {};
}

std::string SerialOption::toString() const {
  if (SerialPort.empty()) return {};
  return fmt::format("{}/{}/{}/{}/{}", SerialPort, Baudrate, Databit, Parity, Stopbit);
}

namespace detail {

namespace {

enum class DecimalError { None, Syntax, Range };

DecimalError Decimal(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return DecimalError::Syntax;
  uint64_t mag = 0;
  bool overflow = false;
  // The negative limit is one larger, so that the smallest int64 value can be read.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // The loop goes on after an overflow so that a stray character further on is still reported as
    // a syntax error and not as a range error.
    if (c < '0' || c > '9') return DecimalError::Syntax;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so mag cannot wrap. With the positive limit and mag at
    // 922337203685477580, a next digit of 7 still fits and 8 does not.
    if (!overflow && (mag > (limit - d) / 10)) overflow = true;
    if (!overflow) mag = mag * 10 + d;
  }
  if (overflow) return DecimalError::Range;
  // Negates in unsigned arithmetic, because a magnitude of 2^63 has no positive int64 to negate.
  out = negative ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
  return DecimalError::None;
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  if (Decimal(text, v) != DecimalError::None) return std::nullopt;
  return v;
}

Result<int64_t> ParseDecimalChecked(std::string_view text) {
  int64_t v = 0;
  switch (Decimal(text, v)) {
    case DecimalError::None: return v;
    case DecimalError::Syntax: return Failf("parsing {:?}: invalid syntax", text);
    case DecimalError::Range: return Failf("parsing {:?}: value out of range", text);
  }
  // Not reached, since every enumerator returns above.
  return v;
}

int64_t CellInt(std::string_view text) { return ParseDecimal(text).value_or(0); }

const OrderedJson* JsonReader::Get(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonReader::Note(std::string_view key, std::string_view want) const {
  if (!issues_) return;
  const OrderedJson* v = Get(key);
  issues_->push_back(fmt::format("{}.{}: {} expected, got {}", path_, key, want, v ? v->type_name() : "null"));
}

void JsonReader::Text(std::string_view key, std::string& out) const {
  const OrderedJson* v = Get(key);
  if (!v) return;
  if (v->is_string()) out = v->get<std::string>();
  else Note(key, "a string");
}

void JsonReader::Bool(std::string_view key, bool& out) const {
  const OrderedJson* v = Get(key);
  if (!v) return;
  if (v->is_boolean()) out = v->get<bool>();
  else Note(key, "a bool");
}

std::optional<JsonReader::Integer> JsonReader::IntegerOf(const OrderedJson& v) {
  Integer n;
  // Must come before the is_number_integer test, which is also true for unsigned numbers.
  if (v.is_number_unsigned()) {
    n.u = v.get<uint64_t>();
    n.fits_signed = n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    n.s = n.fits_signed ? static_cast<int64_t>(n.u) : 0;
    return n;
  }
  if (v.is_number_integer()) {
    n.s = v.get<int64_t>();
    n.fits_signed = true;
    n.negative = n.s < 0;
    n.u = n.negative ? 0 : static_cast<uint64_t>(n.s);
    return n;
  }
  if (v.is_number_float()) {
    // A foreign writer may give integral values as 5.0.
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Both bounds are exact doubles. The upper one is exclusive because 2^63 itself does not fit
    // int64; such a value falls to the unsigned branch below.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      n.s = static_cast<int64_t>(d);
      n.fits_signed = true;
      n.negative = n.s < 0;
      n.u = n.negative ? 0 : static_cast<uint64_t>(n.s);
      return n;
    }
    if (d >= 0 && d < 18446744073709551616.0) {
      n.u = static_cast<uint64_t>(d);
      return n;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace corvane::models
