/*
 * Builds line-protocol pieces at the end of a string the caller owns, so one buffer can collect
 * many lines. A measurement that cannot be carried is undone by cutting the buffer back to its old
 * length.
 */
#include "tsdb/common/line_protocol.h"

#include <charconv>

namespace corvane::tsdb::common {

bool AppendMeasurement(std::string& out, std::string_view device_id, std::string_view point_id) {
  const size_t mark = out.size();
  if (!device_id.empty() && device_id.front() == '#') return false;
  auto put = [&](std::string_view s) {
    bool plain = true;  // the common case: nothing to escape
    for (char c : s) plain = plain && c != ',' && c != ' ' && c != '\n' && c != '\r' && c != '\\';
    if (plain) {
      out.append(s);
      return true;
    }
    for (char c : s) {
      if (c == '\n' || c == '\r' || c == '\\') return false;
      if (c == ',' || c == ' ') out += '\\';
      out += c;
    }
    return true;
  };
  if (!put(device_id)) {
    out.resize(mark);
    return false;
  }
  out += '_';
  if (!put(point_id)) {
    out.resize(mark);
    return false;
  }
  return true;
}

void AppendInt(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double d, bool single) {
  // 512 bytes hold any double in fixed notation: the longest texts, of negative numbers near
  // 1e-308, have about 327 characters.
  char buf[512];
  // Narrowing first keeps a float short: 0.1f held as a double gives 0.1, not 0.10000000149011612.
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::fixed)
                  : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendStringField(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace corvane::tsdb::common
