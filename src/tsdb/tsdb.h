// History storage: the one process-wide connector slot and the operations over it. The back end
// (InfluxDB 1.x, InfluxDB 2.x or IoTDB) is chosen by the settings' type.
#pragma once
#include <chrono>
#include <cstddef>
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
// the connector in order, waiting while the slot is empty or the store refuses them, so neither
// a database that is down nor one that hangs holds up the collectors. At most kSpoolLimit values
// wait; beyond that the oldest are dropped and counted in the log. Dropped while read-only.
inline constexpr size_t kSpoolLimit = 500000;
void SpoolTSData(const std::vector<iot::PointData>& values);
// Values waiting in the spool (for tests and the stop sequence).
size_t SpooledValues();
// Waits until the spool is empty or the time is up (the stop sequence, before Close).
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
