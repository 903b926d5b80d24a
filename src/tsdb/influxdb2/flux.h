// Flux query texts, line-protocol lines and annotated-CSV results of the InfluxDB 2.x back end.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iot/iot.h"
#include "tsdb/common/query.h"
#include "util/error.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::tsdb::influxdb2 {

// A Flux string literal: '"' and '\' escaped, and "${" escaped so no interpolation can start.
std::string FluxString(std::string_view s);

// The Flux text of one point of the request. The aggregation must be one of the accepted function
// names, the interval a Flux duration, a fill other than "previous" a number; otherwise it fails.
Result<std::string> BuildFlux(std::string_view bucket, const common::QueryRequest& req, const common::Point& p);

// Appends one line with nanosecond time ("q" as an unsigned field). Returns false and appends
// nothing when the value cannot be written (a NaN or infinite float, a name line protocol cannot
// carry). A zero timestamp is left out, so the server's time applies.
bool AppendLine(std::string& out, const iot::PointData& p);

// One record of a query result: the "_time" and "_value" columns, typed by the annotations.
struct Record {
  std::optional<corvane::Time> Time;
  corvane::Value Value;
};

// Reads an annotated CSV response (tables with #datatype, #group and #default rows). An error
// table in the stream is returned as the error.
Result<std::vector<Record>> ParseAnnotatedCsv(std::string_view text);

}  // namespace corvane::tsdb::influxdb2
