// What the northbound forwarding needs of the rest of the gateway. Start-up fills the members with
// the real operations; a member left empty answers as "not supported" (writes, restarts, history)
// or as an empty store (no channels, no points, no stored activity time).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iot/iot.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::transpond::common {

// The part of a channel row the channel-state pass reads.
struct ChannelRow {
  std::string ID;
  bool Running = false;
  bool Connected = false;
  bool Disabled = false;
  std::optional<Time> StateChangeTime;
};

// A configured point, as the real-time call reads it.
struct PointRow {
  std::string DeviceID;
  std::string PointID;
  bool Edge = false;
};

using HistoryRowsFunc = std::function<void(std::vector<iot::PointData>)>;
using HistoryDoneFunc = std::function<void()>;

struct Services {
  // The write router: one value (device ID, point ID, value text), and many values.
  std::function<Result<>(const std::string& device_id, const std::string& point_id, const std::string& value)>
      SetValue;
  std::function<Result<>(const iot::BatchSetValueRequest& req)> BatchSetValue;
  // Restarts a channel about 5 s later and returns at once.
  std::function<Result<>(const std::string& channel_id)> RestartDataChannelLater;
  // Every channel row, ordered by name.
  std::function<Result<std::vector<ChannelRow>>()> ListChannels;
  // The rows of the points that are forwarded (edge flag false); a row that could not be read
  // is an error in its place.
  std::function<Result<std::vector<Result<PointRow>>>()> ListForwardedPoints;
  // The latest value of a point in the realtime cache.
  std::function<Result<iot::PointData>(const std::string& device_id, const std::string& point_id)> GetPointData;
  // Reads every stored value with start < time <= end: rows may be called from several tasks, then
  // done once. An error means no history store runs (neither callback is called).
  std::function<Result<>(Time start, Time end, HistoryRowsFunc rows, HistoryDoneFunc done)> FetchHistory;
  // The link's last active time (zero when none is stored), and its update.
  std::function<Time()> GetLastActiveTime;
  std::function<void(const Time&)> UpdateActiveTime;
};

// The answer of an operation that start-up has not provided.
Error NotSupported();

// Calls that fall back to the answers above when a member is empty.
Result<> CallSetValue(const Services& s, const std::string& device_id, const std::string& point_id,
                      const std::string& value);
Result<> CallBatchSetValue(const Services& s, const iot::BatchSetValueRequest& req);
Result<> CallRestart(const Services& s, const std::string& channel_id);
Result<std::vector<ChannelRow>> CallListChannels(const Services& s);
Result<std::vector<Result<PointRow>>> CallListForwardedPoints(const Services& s);
Result<iot::PointData> CallGetPointData(const Services& s, const std::string& device_id, const std::string& point_id);
Result<> CallFetchHistory(const Services& s, Time start, Time end, HistoryRowsFunc rows, HistoryDoneFunc done);
Time CallGetLastActiveTime(const Services& s);
void CallUpdateActiveTime(const Services& s, const Time& t);

}  // namespace corvane::transpond::common
