/*
 * Sends writes for device points to the collector that runs the point's data channel. A point's
 * row is looked up first; it names the channel and says whether writing is allowed, and the
 * channel id then leads to the running collector. Single writes and batches share this routing,
 * and a batch is split into one request per device. Both lookups are replaceable functions.
 */
#include "datachannel/router.h"

#include "datachannel/supervisor.h"
#include "random/random.h"
#include "recovery/recovery.h"
#include "service/device_points_store.h"

namespace corvane::datachannel {
namespace {

bool ReadOnly(const models::DevicePoint& p) { return p.AccessMode == "r"; }

}  // namespace

InnerHandler::InnerHandler() : InnerHandler({}, {}) {}

InnerHandler::InnerHandler(PointLookup points, CollectorLookup collectors)
    : points_(std::move(points)), collectors_(std::move(collectors)) {
  // An empty function selects the default lookup, so either one can be replaced alone.
  if (!points_) {
    points_ = [](std::string_view d, std::string_view p) { return service::DevicePointsService{}.GetOne(d, p); };
  }
  if (!collectors_) collectors_ = [](std::string_view id) { return GetCollector(id); };
}

// The collector of the point's channel.
Result<std::shared_ptr<driver::Collector>> InnerHandler::Route(std::string_view device_id,
                                                                std::string_view point_id) const {
  auto row = points_(device_id, point_id);
  // Two different failures: the lookup itself failed, or it worked and found no row.
  if (!row) return std::unexpected(row.error());
  if (!*row) return Failf("point not found:{}", device_id);
  const auto& p = **row;
  if (!p.DataChannelID || p.DataChannelID->empty()) return Failf("data channel not found: {}", device_id);
  if (ReadOnly(p)) return Failf("point is read only: {}", point_id);
  auto c = collectors_(*p.DataChannelID);
  if (!c) return Fail("data channel not start");
  return c;
}

// Refuses a read-only point; points without a row are left to the collector.
Result<> InnerHandler::CheckWritable(std::string_view device_id, std::string_view point_id) const {
  auto row = points_(device_id, point_id);
  if (!row) return std::unexpected(row.error());
  if (*row && ReadOnly(**row)) return Failf("point is read only: {}", point_id);
  return {};
}

Result<> InnerHandler::SetValue(std::string_view device_id, std::string_view point_id, std::string_view value) const {
  return recovery::GuardError([&]() -> Result<> {
    iot::SetValueRequest req;
    req.ID = random::UUIDHyphenated();
    req.DeviceID = device_id;
    req.PointID = point_id;
    req.Value = value;
    auto c = Route(device_id, point_id);
    if (!c) return std::unexpected(c.error());
    return (*c)->SetValue(req);
  });
}

Result<> InnerHandler::BatchSetValue(const iot::BatchSetValueRequest& req) const {
  return recovery::GuardError([&]() -> Result<> {
    // Devices are handled in turn and the first failure ends the batch, leaving writes already
    // made to earlier devices in place.
    for (const auto& [device_id, points] : req.Devices) {
      if (points.empty()) return Failf("data channel not found: {}", device_id);
      // The first point picks the collector for the whole device. The remaining points are checked
      // before anything is sent, so one read-only point stops that device's entire write.
      auto c = Route(device_id, points.begin()->first);
      if (!c) return std::unexpected(c.error());
      for (auto it = std::next(points.begin()); it != points.end(); ++it) {
        if (auto w = CheckWritable(device_id, it->first); !w) return w;
      }
      iot::BatchSetValueRequest one;
      one.Devices.emplace(device_id, points);
      if (auto r = (*c)->BatchSetValue(one); !r) return r;
    }
    return {};
  });
}

Result<> InnerHandler::PTZControl(const iot::PTZRequest&) const { return Fail("not supported"); }

const InnerHandler& Handler() {
  // Created once, thread-safely, and never deleted, so it stays usable while other statics are
  // being destroyed at exit.
  static const InnerHandler* h = new InnerHandler();
  return *h;
}

}  // namespace corvane::datachannel
