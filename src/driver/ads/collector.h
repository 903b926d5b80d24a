// The ADS collector of "ADS" channels, on the PLC template: one AMS/TCP connection to the
// controller (or its router), the points packed into read requests of one index group and
// interval of at most 240 bytes, little-endian values decoded point by point in the channel's task, and
// writes of numbers and of bits (read, modify, write of their byte). The pass loop, the
// controller's online state, time-outs and disconnects, Start and Stop come from the template.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/ads/address.h"
#include "driver/ads/options.h"
#include "driver/plc/plc.h"
#include "models/data_channel.h"
#include "protocol/ads/ads.h"

namespace corvane::driver::ads {

struct Link {
  std::shared_ptr<protocol::ads::Handler> client;
  Result<> Connect() { return client->Connect(); }
  Result<> Close() { return client->Close(); }
  void Abandon(std::chrono::steady_clock::duration d) { client->Abandon(d); }
};

using Entry = plc::Entry<AdsPoint>;
using Table = plc::PointTable<AdsPoint>;
using Frame = plc::Frame<AdsPoint, uint32_t>;  // the area is the index group

inline constexpr uint32_t kFrameLimit = 240;  // bytes per read request

// Groups the points that have an ADS record by index group and update interval (below 1 becomes
// 1000 ms, written into the point's row) and packs each group, sorted by offset, into frames of
// at most 240 bytes; a longer point gets a frame of its own. The controller is station 0.
std::vector<Frame> genFrames(Table& table, int64_t readTimeoutTimes, plc::SlaverMap& slavers);

class Collector final : public plc::Collector<Collector, AdsPoint, uint32_t, Link> {
 public:
  using Base = plc::Collector<Collector, AdsPoint, uint32_t, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to PLC({}): {}",
      .to_backup = "",
      .to_main = "",
      .offline = "plc offline: {}",
      .not_running = "mc collector not running: {}",
      .not_connected = "PLC not connected: {}",
  };

  // Keeps the row's "ads" record (defaults go into it); without it logs "未设置通道通讯参数！"
  // and Start fails with "channel communication option not set".
  explicit Collector(std::shared_ptr<models::DataChannel> row);

 private:
  friend Base;

  bool HasOptions() const { return ads_ != nullptr; }
  Result<> Init();
  Result<AdsPoint> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers);
  int64_t StationOf(const AdsPoint&) const { return 0; }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link& link, MeasurePoint& point, const AdsPoint* addr, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values);

  AdsChannel* ads_ = nullptr;
};

// The factory of "ADS" (the descriptor names it).
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::ads
