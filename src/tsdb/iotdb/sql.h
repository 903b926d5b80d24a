// IoTDB statements and insert records of the IoTDB back end.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iot/iot.h"
#include "tsdb/common/connector.h"
#include "tsdb/common/query.h"
#include "tsdb/iotdb/session.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::tsdb::iotdb {

// A path node as written in statements: as it is when it holds only letters, digits, "_" and
// non-ASCII characters and is not all digits; otherwise in backquotes with "`" doubled.
std::string QuoteNode(std::string_view node);

// "root.<database>", the storage group of the store.
std::string StorageGroup(std::string_view database);
// "root.<database>.<device>.<point>".
std::string DevicePath(std::string_view database, std::string_view device_id, std::string_view point_id);

// The first-write statements.
std::string CountStorageGroupStatement(std::string_view database);
std::string SetStorageGroupStatement(std::string_view database);
// Retention below 1 day clears the TTL.
std::string TtlStatement(std::string_view database, int retention_days);

// The record of one value, or none when its kind is not stored (see the layout of the back end).
std::optional<InsertRecord> RecordOf(std::string_view database, const iot::PointData& p);

// The query statement of one point. Request texts are checked first: aggregations from the word
// list, the interval a whole number and a unit, device and point IDs of letters, digits, "_", "-",
// "." and non-ASCII characters only. A grouped query needs a start: "start time is needed".
Result<std::string> BuildStatement(std::string_view database, const common::QueryRequest& req,
                                   const common::Point& p);

// The IoTDB function of an aggregation name ("" -> last_value, "mean" -> avg, ...), or none.
std::optional<std::string> FunctionOf(std::string_view aggregation);

// "select v, q from <path> where time > <start ms> and time <= <end ms> limit <n> offset <k>".
std::string FetchStatement(std::string_view path, int64_t start_ms, int64_t end_ms, int64_t limit, int64_t offset);

// The nodes of a path as the server prints it ("root.db.`a-b`.p" -> root, db, a-b, p); none when
// a backquote is not closed.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

}  // namespace corvane::tsdb::iotdb
