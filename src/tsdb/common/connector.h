// The contract of a history back end, and the look-up of stored series against configured points.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iot/iot.h"
#include "tsdb/common/query.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::tsdb::common {

// Receives one non-empty list of stored values; may be called from several tasks at once.
using RowsFunc = std::function<void(std::vector<iot::PointData>)>;
using DoneFunc = std::function<void()>;

class Connector {
 public:
  virtual ~Connector() = default;
  // The settings type that created it: "InfluxDB", "InfluxDB2" or "IoTDB".
  virtual std::string_view Type() const = 0;
  // Writes out what is still batched, ends the back end's tasks; the connector refuses writes after.
  virtual void Close() = 0;
  // Hands every value stored with start < time <= end to rows, in lists; calls done once after the
  // last rows call has returned (also when nothing could be read). Blocks until then.
  virtual void FetchHistory(Time start, Time end, RowsFunc rows, DoneFunc done) = 0;
  // One result per requested point, in request order.
  virtual Result<QueryResponse> Query(const QueryRequest& req) = 0;
  // Accepts values for storage (copied); writing happens in the back end's batches.
  virtual Result<> SaveTSData(const std::vector<iot::PointData>& values) = 0;
  // Writes the values at once and returns when the store has taken them (values it refuses for
  // good, such as lines it cannot parse, count as taken, after a log line). A failure means the
  // store did not answer or was not ready: the caller keeps the values and tries again. Back ends
  // that cannot tell hand the values to SaveTSData.
  virtual Result<> Store(const std::vector<iot::PointData>& values) { return SaveTSData(values); }
};

// A point the gateway has configured.
struct PointKey {
  std::string DeviceID;
  std::string PointID;
};

// The (device ID, point ID) pairs of the configured points, read when a history re-send starts.
using PointResolver = std::function<std::vector<PointKey>()>;

// Maps stored series names back to points. A series name is built from a point's device ID, a
// separator and its point ID; IDs may hold the separator themselves, so a name is resolved against
// the configured points: a name that matches no point, or more than one, is not resolved.
class SeriesResolver {
 public:
  SeriesResolver(const std::vector<PointKey>& points, std::string_view separator);
  enum class Outcome { Resolved, Unknown, Ambiguous };
  Outcome Resolve(std::string_view name, PointKey& out) const;

 private:
  std::unordered_map<std::string, std::vector<PointKey>> names_;
};

// Runs fn for every name, each in a task of its own: the first name alone, then the others in
// groups of `group` tasks, a group finishing before the next starts. Returns when all have ended.
void ForEachInGroups(const std::vector<std::string>& names, size_t group,
                     const std::function<void(const std::string&)>& fn);

}  // namespace corvane::tsdb::common
