/*
 * Puts a guarded call in front of each operation in Services. Each function tests its member
 * first, since invoking an empty std::function throws, and returns a fallback if it is empty.
 * Otherwise the operation runs inside a recovery guard, and its own result is passed back.
 */
#include "transpond/common/services.h"

#include "recovery/recovery.h"

namespace corvane::transpond::common {

Error NotSupported() { return Error("not supported"); }

// Every call is guarded: a fault inside a service reads as a failure of that call.

Result<> CallSetValue(const Services& s, const std::string& device_id, const std::string& point_id,
                      const std::string& value) {
  if (!s.SetValue) return Fail(NotSupported());
  return recovery::GuardError([&] { return s.SetValue(device_id, point_id, value); });
}

Result<> CallBatchSetValue(const Services& s, const iot::BatchSetValueRequest& req) {
  if (!s.BatchSetValue) return Fail(NotSupported());
  return recovery::GuardError([&] { return s.BatchSetValue(req); });
}

Result<> CallRestart(const Services& s, const std::string& channel_id) {
  if (!s.RestartDataChannelLater) return Fail(NotSupported());
  return recovery::GuardError([&] { return s.RestartDataChannelLater(channel_id); });
}

Result<std::vector<ChannelRow>> CallListChannels(const Services& s) {
  // The fallback is a successful empty list, so a caller cannot tell an unset member from a store
  // without channels.
  if (!s.ListChannels) return std::vector<ChannelRow>{};
  return recovery::GuardError([&] { return s.ListChannels(); });
}

Result<std::vector<Result<PointRow>>> CallListForwardedPoints(const Services& s) {
  if (!s.ListForwardedPoints) return std::vector<Result<PointRow>>{};
  return recovery::GuardError([&] { return s.ListForwardedPoints(); });
}

Result<iot::PointData> CallGetPointData(const Services& s, const std::string& device_id, const std::string& point_id) {
  // An unset member gives an error here rather than an empty value, since there is no PointData to
  // return.
  if (!s.GetPointData) return Fail("point not found");
  return recovery::GuardError([&] { return s.GetPointData(device_id, point_id); });
}

Result<> CallFetchHistory(const Services& s, Time start, Time end, HistoryRowsFunc rows, HistoryDoneFunc done) {
  // Returns before the callbacks are moved, so neither rows nor done runs.
  if (!s.FetchHistory) return Fail("tsdb not connected");
  return recovery::GuardError([&] { return s.FetchHistory(start, end, std::move(rows), std::move(done)); });
}

Time CallGetLastActiveTime(const Services& s) {
  // A default Time stands for "none stored".
  if (!s.GetLastActiveTime) return Time();
  return recovery::Guard([&] { return s.GetLastActiveTime(); });
}

void CallUpdateActiveTime(const Services& s, const Time& t) {
  // The update is dropped silently: the void return gives the caller no sign of it.
  if (!s.UpdateActiveTime) return;
  recovery::Guard([&] { s.UpdateActiveTime(t); });
}

}  // namespace corvane::transpond::common
