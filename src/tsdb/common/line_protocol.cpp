#include "tsdb/common/line_protocol.h"

namespace corvane::tsdb::common {

bool AppendMeasurement(std::string& out, std::string_view device_id, std::string_view point_id) {
  const size_t mark = out.size();
  if (!device_id.empty() && device_id.front() == '#') return false;
  auto put = [&](std::string_view s) {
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

void AppendStringField(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace corvane::tsdb::common
