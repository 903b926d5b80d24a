// Pieces of InfluxDB line protocol shared by the 1.x and 2.x back ends.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::tsdb::common {

// Appends the measurement "<device>_<point>" with ',' and ' ' escaped. Returns false (and appends
// nothing) when line protocol cannot carry the name exactly: a line break or a backslash in it, or
// a leading '#', which would make the line a comment.
bool AppendMeasurement(std::string& out, std::string_view device_id, std::string_view point_id);

// Appends the decimal text of an integer.
void AppendInt(std::string& out, int64_t n);
void AppendUint(std::string& out, uint64_t n);

// Appends the shortest fixed-notation text that reads back to the same double (or float).
void AppendFloat(std::string& out, double d, bool single);

// Appends a string field value in double quotes with '"' and '\' escaped.
void AppendStringField(std::string& out, std::string_view s);

}  // namespace corvane::tsdb::common
