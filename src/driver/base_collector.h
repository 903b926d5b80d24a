// The part every collector embeds: the channel row, the device map loaded from the configuration
// database, the channel logger, the debounced connection state, and the hand-off of values.
//
// Writing a collector on the base:
//   class MyCollector final : public BaseCollector {
//    public:
//     explicit MyCollector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {}
//     Result<> Start() override {
//       if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r) return r;
//       Connected();
//       while (!stop_.stop_requested()) {
//         Poll();          // UpdateValue on the points
//         HandleData();    // changed values to the processor, the bus and history
//         Wait(stop_.get_token(), interval);
//       }
//       return {};
//     }
//     Result<> Stop() override { stop_.request_stop(); StopStateTimer(); return {}; }
//     ...
//   };
// and a factory in its driver's descriptor (driver/protocol.h).
//
// Concurrency: Start, InitPoints, HandleData and HandleDeadtime run in the collector's task; Stop,
// SetValue, BatchSetValue, GetDeviceMap and GetPoint are called from other tasks and rely on the
// device map not changing after InitPoints (a new map is published whole). The state debounce
// runs in a timer task of the collector's own; Connected, Disconnected and its expiry share one
// small lock. The timer holds the base's state weakly: after StopStateTimer (call it from Stop)
// or the collector's destruction a pending expiry does nothing. The row's Connected and Running
// flags are written under that lock: other tasks read them through IsConnected and IsChannelRunning.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "driver/channel_logger.h"
#include "driver/collector.h"
#include "driver/measure_point.h"
#include "driver/point_map.h"
#include "log/log.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "util/error.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::driver {

namespace detail {
struct BaseState;
class StateTimer;
}  // namespace detail

class BaseCollector : public Collector {
 public:
  // A burst of connection changes closer than this leads to one state change after the last.
  static constexpr std::chrono::seconds kStateDebounce{2};

  // Binds the collector to the row (which becomes its channel), with an empty device map and the
  // channel logger (InitLogger).
  explicit BaseCollector(std::shared_ptr<models::DataChannel> channel);
  ~BaseCollector() override;
  BaseCollector(const BaseCollector&) = delete;
  BaseCollector& operator=(const BaseCollector&) = delete;

  // Supplied by the base.
  int DeviceCount() const override;
  std::shared_ptr<models::DataChannel> GetDataChannel() const override;
  std::shared_ptr<const DeviceMap> GetDeviceMap() const override;
  std::string Protocol() const override;

  std::string Name() const;
  std::shared_ptr<Device> GetDevice(std::string_view device_id) const;
  // The point, or nullptr when the device or the point is not in the map.
  std::shared_ptr<MeasurePoint> GetPoint(std::string_view device_id, std::string_view point_id) const;
  // An empty text; collectors may give their link's address.
  virtual std::string Address() const;
  // No data and no error; collectors may answer on-demand reads.
  virtual Result<corvane::Value> CallData(const CallDataRequest& req);

  // The collector's point preparation: parses the address into the point's address record and
  // enters it into the read plan. An error is logged; the point stays in its device.
  using AddPointFunc = std::function<Result<>(Device&, MeasurePoint&)>;
  // Builds a fresh device map from the channel's point rows. A database error is returned and
  // leaves the map empty. Rows with an empty device ID or type are skipped; points whose
  // expressions do not compile are logged ("parase point error: %v") and left out; virtual points
  // get an update interval of 1000 ms when theirs is 0 or less and their last value from the
  // realtime cache.
  Result<> InitPoints(const AddPointFunc& add_point);

  // Record a link change and arm the state debounce; each does nothing when the channel's
  // Connected flag already has its value. When the debounce ends, disconnected, every device is
  // first published offline; then the row is updated and "iot.edge.dataChannelState" published.
  void Connected();
  void Disconnected();
  bool IsConnected() const;
  // The channel's Running flag, read into the published state.
  void SetRunning(bool running);
  bool IsChannelRunning() const;
  // A pending state change is dropped and none runs any more; waits for one that is running
  // (unless called from it). Collectors call it from Stop.
  void StopStateTimer();

  // Returns after d or as soon as the signal fires; true when it fired.
  static bool Wait(std::stop_token st, std::chrono::nanoseconds d);

  // Each takes the current time once and runs the pass over every device.
  void HandleData();
  // The poll hand-off of the given devices only (devices of this collector's map).
  void HandleData(std::span<Device* const> devices);
  void HandleDeadtime();
  void DeviceOffline();

  // Makes the channel logger (hook from the registry, so an earlier inspection still holds).
  // Called by the constructor; call again only while no other task logs on this collector.
  void InitLogger();
  // The channel's log entry (fields "protocol" and "name").
  const log::Log& Logger() const;

 private:
  std::shared_ptr<detail::BaseState> st_;
  std::unique_ptr<detail::StateTimer> timer_;
};

// Where the base reads point rows and stores channel states; the defaults use the configuration
// database. Replaceable for tests; an empty function restores the default.
using PointRowsReader = std::function<Result<std::vector<models::DevicePoint>>(std::string_view channel_id)>;
using ChannelStateWriter =
    std::function<Result<>(std::string_view channel_id, bool running, bool connected, const Time& t)>;
PointRowsReader SetPointRowsReader(PointRowsReader reader);
ChannelStateWriter SetChannelStateWriter(ChannelStateWriter writer);

}  // namespace corvane::driver
