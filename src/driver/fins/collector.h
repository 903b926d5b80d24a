// The FINS collector of "FINS/TCP" and "FINS/UDP" channels (both over FINS/TCP), on the PLC
// template: one FINS client per address (the primary and an optional second one), the points of
// every FINS node packed into frames of one memory area and interval (at most 256 words, or 512
// flags of a bit area), word frames decoded big-endian point by point in the channel's task, flag frames
// into bool points, and writes of bits, words and bytes inside words. Links, failover, node
// state, time-outs, the pass loop, Start and Stop come from the template (driver/plc).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/fins/address.h"
#include "driver/fins/options.h"
#include "driver/plc/plc.h"
#include "models/data_channel.h"
#include "protocol/fins/fins.h"

namespace corvane::driver::fins {

// One FINS/TCP client.
struct Link {
  std::unique_ptr<protocol::fins::Client> client;
  std::string target;  // "ip:port"
  Result<> Connect() { return client->Connect(); }
  Result<> Close() {
    client->Close();
    return {};
  }
  void Abandon(std::chrono::steady_clock::duration d) { client->Abandon(d); }
  const std::string& Target() const { return target; }
};

using Entry = plc::Entry<FinsPoint>;
using Table = plc::PointTable<FinsPoint>;
using Frame = plc::Frame<FinsPoint, uint8_t>;  // the area is the memory-area code

// A node's station key.
inline int64_t NodeKey(uint8_t network, uint8_t node, uint8_t unit) {
  return int64_t{network} << 16 | int64_t{node} << 8 | unit;
}

// Groups the points that have a FINS record by node, area and update interval (0 or less becomes
// 1000 ms, written into the point's row) and packs each group, sorted by address, into frames of
// at most 256 words (512 flags in a bit area); a point longer than that gets a frame of its own.
// Makes the station record of each node met.
std::vector<Frame> genFrames(Table& table, int64_t readTimeoutTimes, plc::SlaverMap& slavers);

class Collector final : public plc::Collector<Collector, FinsPoint, uint8_t, Link> {
 public:
  using Base = plc::Collector<Collector, FinsPoint, uint8_t, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to {} : {}",
      .to_backup = "switch to channel: {}",
      .to_main = "switch to channel: {}",
      .offline = "plc offline, node: {}",
      .not_running = "fins collector not running: {}",
      .not_connected = "PLC not connected: {}",
  };

  // Keeps the row's "fins" record (defaults go into it); without it logs "未设置通道通讯参数！"
  // and Start fails with "channel communication option not set".
  explicit Collector(std::shared_ptr<models::DataChannel> row);

 private:
  friend Base;

  bool HasOptions() const { return fins_ != nullptr; }
  Result<> Init();
  Result<FinsPoint> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers);
  int64_t StationOf(const FinsPoint& a) const { return NodeKey(a.Network, a.Node, a.Unit); }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link& link, MeasurePoint& point, const FinsPoint* addr, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values);

  Result<> writeOne(Link& link, const MeasurePoint& point, const FinsPoint& a, std::string_view text);
  std::shared_ptr<Link> makeLink(const std::string& ip, int64_t port);

  FinsChannel* fins_ = nullptr;
};

// The factory of "FINS/TCP" and "FINS/UDP" (the descriptor names it).
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::fins
