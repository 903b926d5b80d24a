// The Host Link collector of "HostLink" channels, on the PLC template: one link of the Host Link
// library (TCP, a local serial port or a DTU modem) shared by every unit of the channel, the
// points of each unit, area and update interval packed into frames of at most 121 words, each
// frame one read decoded per point, a unit offline once its time-outs exceed readTimeoutTimes,
// writes of whole words to the point's own unit (a bit by reading, changing and writing its word
// under the collector's lock). Every area is a word area. Link state, the poll loop, Start and
// Stop come from the template (driver/plc).
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/hostlink/address.h"
#include "driver/hostlink/options.h"
#include "driver/plc/plc.h"
#include "driver/plc/serial_plc.h"
#include "protocol/hostlink/hostlink.h"

namespace corvane::driver::hostlink {

// The link of a channel: the library's handler.
using Link = plc::HandlerLink<protocol::hostlink::Handler>;

// Words one frame may span, in every area.
inline constexpr uint32_t kFrameWords = 121;

using Frame = plc::Frame<HostLinkPoint, std::string>;
using Table = plc::PointTable<HostLinkPoint>;

// Frames of the table's points: per unit, area code and update interval (0 or less becomes
// 1000 ms, written into the point), sorted by word, each at most kFrameWords words wide; a
// station record for each unit met.
std::vector<Frame> genFrames(Table& table, const HostLinkChannel& option, plc::SlaverMap& slavers);

class Collector final : public plc::SerialPLCCollector<Collector, HostLinkPoint, HostLinkChannel,
                                                          protocol::hostlink::Handler, protocol::hostlink::Option> {
 public:
  using Base = plc::Collector<Collector, HostLinkPoint, std::string, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to PLC({}): {}",
      .to_backup = "",
      .to_main = "",
      .offline = "plc offline, pc number: {}",
      .not_running = "hostlink collector not running: {}",
      .not_connected = "hostlink plc not connected: {}",
  };

  // Keeps the row's "hostLink" record (defaults go into it); without it logs "未设置通道通讯参数！"
  // and its Start fails.
  using SerialPLCCollector::SerialPLCCollector;

 private:
  friend Base;

  Result<HostLinkPoint> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers) { return genFrames(table, *option_, slavers); }
  int64_t StationOf(const HostLinkPoint& r) const { return r.StationNum; }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link& link, MeasurePoint& point, const HostLinkPoint* rec, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
    return WriteEach(link, device, values);
  }
};

// The factory of "HostLink".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::hostlink
