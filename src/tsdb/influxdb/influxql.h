// InfluxQL statements and line-protocol lines of the InfluxDB 1.x back end.
#pragma once
#include <string>
#include <string_view>

#include "iot/iot.h"
#include "tsdb/common/query.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::tsdb::influxdb {

// A double-quoted InfluxQL identifier: every '"' and '\' preceded by '\', a line break as "\n".
std::string QuoteIdent(std::string_view name);
// The measurement of a point: device ID, "_", point ID.
std::string MeasurementName(std::string_view device_id, std::string_view point_id);
// RFC 3339 to the second with the time's zone offset ("Z" for UTC).
std::string TimeText(const Time& t);

// The first-write statements.
std::string CreateDatabaseStatement(std::string_view database);
std::string CreateRetentionStatement(std::string_view database, int days);
std::string AlterRetentionStatement(std::string_view database, int days);

// The history query: one statement per point joined with ";". Device and point IDs are quoted;
// aggregations, fill and interval must come from their word lists, or the request fails here.
Result<std::string> BuildQuery(const common::QueryRequest& req);

// One page of a series for the re-send.
std::string FetchStatement(std::string_view measurement, const Time& start, const Time& end, int64_t limit,
                           int64_t offset);

// Appends one line ("measurement v=...,q=...i <ms>\n") for the value. Returns false and appends
// nothing when the value cannot be written: a float that is NaN or infinite, a time outside
// InfluxDB's range, or a measurement that line protocol cannot carry (a line break or a backslash
// in it, or a leading "#"). A zero timestamp is left out, so the server's time applies.
bool AppendLine(std::string& out, const iot::PointData& p);

// Raw queries from the web may only read: every statement must be SELECT (without INTO) or SHOW.
// The text is scanned as the server scans it (strings, quoted identifiers, regular expressions and
// comments); text it cannot scan is refused too.
Result<> CheckReadOnly(std::string_view command);

}  // namespace corvane::tsdb::influxdb
