// History storage: the one process-wide connector slot and the operations over it. The back end
// (InfluxDB 1.x, InfluxDB 2.x or IoTDB) is chosen by the settings' type.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "iot/iot.h"
#include "tsdb/common/connector.h"
#include "tsdb/common/query.h"
#include "tsdb/common/settings.h"
#include "tsdb/influxdb/client.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::tsdb {

using common::Connector;
using common::DataItem;
using common::DoneFunc;
using common::Point;
using common::PointKey;
using common::PointResolver;
using common::QueryRequest;
using common::QueryResponse;
using common::QueryResult;
using common::RowsFunc;
using common::Settings;

// The slot: empty, or the connector in use. Reads, fills and empties are atomic.
std::shared_ptr<Connector> CurrentConnector();
// Puts a connector into the slot (nullptr empties it) and returns the one it held, unclosed.
std::shared_ptr<Connector> ExchangeConnector(std::shared_ptr<Connector> c);

// Creates the connector of the settings' type and puts it into the slot; returns the connector
// already in the slot without looking at the settings further. Errors: "tsdb not enabled",
// "tsdb type not supported:<type>", or the back end's creation error (the slot stays empty).
Result<std::shared_ptr<Connector>> Start(const Settings& settings);

// Closes the connector in the slot, if any, and empties the slot (stop sequence, web restart).
void Close();

// Success without storing while the store is read-only; "tsdb not connected" with an empty slot;
// else the connector's SaveTSData. This is the entry of the values' hand-off and the web upload.
Result<> SaveTSData(const std::vector<iot::PointData>& values);

// The values' hand-off: queues the values and returns at once. A task of its own hands them to
// the connector's Store in order, waiting while the slot is empty or the store does not take
// them, so neither a database that is down nor one that hangs holds up the collectors. Dropped
// while read-only. At most kSpoolLimit values wait in memory; beyond that the oldest are dropped
// and counted in the log. With a spool folder open, values the store does not take go to segment
// files there instead (see OpenSpoolFolder) and memory holds well under that.
inline constexpr size_t kSpoolLimit = 500000;
void SpoolTSData(const std::vector<iot::PointData>& values);
// Opens the disk level of the spool: segment files in `dir`, together at most limit_bytes (the
// oldest segments are dropped beyond, and the count logged). Batches found there from an earlier
// run are sent first, in order. While the store does not take values, memory is written there at
// least every half second and each write is flushed to the disk, so a kill or power cut loses at
// most about half a second of values; a torn last record is cut off at the next start. Delivered
// segments are removed; after a kill, the batches of the segment being replayed may be sent twice
// (the stores keep one value per series and time, so this repeats nothing).
Result<> OpenSpoolFolder(const std::filesystem::path& dir, uint64_t limit_bytes);
// Values waiting in the spool: memory, and the disk batches this run wrote (for tests and logs).
size_t SpooledValues();
// Waits until the spool has handed everything to the store or the time is up (the stop
// sequence, before Close). With a disk level, memory is written to the disk while it waits and
// when the time is up, for the next start. True when nothing waits anywhere.
bool DrainSpool(std::chrono::milliseconds limit);

// Runs a raw InfluxQL command on the named database through the InfluxDB 1.x connector. Only
// SELECT (without INTO) and SHOW statements are let through. "influxdb client is nil" when the
// slot is empty or holds another back end.
Result<std::vector<influxdb::StatementResult>> RawQuery(std::string_view database, std::string_view command);

// The current connector's FetchHistory; with an empty slot it returns at once and calls neither.
void FetchHistory(Time start, Time end, RowsFunc rows, DoneFunc done);

// Where the read-only flag comes from: start-up installs a reader of the process-wide TSDB
// settings. Until one is installed, the ReadOnly of the settings last given to Start counts.
void SetReadOnlySource(std::function<bool()> source);
// The configured points, for resolving series names in the history re-send (see PointResolver).
// Read each time a re-send starts; without one, series names are split as the back ends describe.
void SetPointResolver(PointResolver resolver);

}  // namespace corvane::tsdb
