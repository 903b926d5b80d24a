// The MEWTOCOL collector of "MEWTOCOL" channels, on the PLC template: one link of the MEWTOCOL
// library (TCP, a local serial port or a DTU modem) shared by every station of the channel, the
// points of each station, area and update interval packed into frames (100 contacts in a contact
// area, 24 words in a data area), each frame one read decoded per point, a station offline once
// its time-outs exceed readTimeoutTimes, writes to the point's own station: a contact state, or
// data words low byte first (a bit by reading, changing and writing its word under the
// collector's lock). Link state, the poll loop, Start and Stop come from the template
// (driver/plc).
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/mewtocol/address.h"
#include "driver/mewtocol/options.h"
#include "driver/plc/plc.h"
#include "driver/plc/serial_plc.h"
#include "protocol/mewtocol/mewtocol.h"

namespace corvane::driver::mewtocol {

// The link of a channel: the library's handler.
using Link = plc::HandlerLink<protocol::mewtocol::Handler>;

// What one frame may span: contacts in a contact area, words in a data area.
inline constexpr uint32_t kFrameContacts = 100;
inline constexpr uint32_t kFrameWords = 24;

using Frame = plc::Frame<MewtocolPoint, std::string>;
using Table = plc::PointTable<MewtocolPoint>;

// Frames of the table's points: per station, area and update interval (0 or less becomes
// 1000 ms, written into the point), sorted by number, each within its area's limit; a contact
// array spans its array size, any other point ByteLen / 2 numbers (at least 1). A station record
// for each station met.
std::vector<Frame> genFrames(Table& table, const MewtocolChannel& option, plc::SlaverMap& slavers);

class Collector final : public plc::SerialPLCCollector<Collector, MewtocolPoint, MewtocolChannel,
                                                          protocol::mewtocol::Handler, protocol::mewtocol::Option> {
 public:
  using Base = plc::Collector<Collector, MewtocolPoint, std::string, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to PLC({}): {}",
      .to_backup = "",
      .to_main = "",
      .offline = "plc offline, pc number: {}",
      .not_running = "mewtocol collector not running: {}",
      .not_connected = "mewtocol plc not connected: {}",
  };

  // Keeps the row's "mewtocol" record (defaults go into it); without it logs "未设置通道通讯参数！"
  // and its Start fails.
  using SerialPLCCollector::SerialPLCCollector;

 private:
  friend Base;

  Result<MewtocolPoint> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers) { return genFrames(table, *option_, slavers); }
  int64_t StationOf(const MewtocolPoint& r) const { return r.StationNum; }
  Result<> Read(Link& link, Frame& frame);
  // A contact frame's states into its bool points (a contact array whole, when all of it lies in
  // the frame and the states received).
  void decodeBitPoints(Frame& frame, const std::vector<bool>& states);
  Result<> Write(Link& link, MeasurePoint& point, const MewtocolPoint* rec, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
    return WriteEach(link, device, values);
  }
};

// The factory of "MEWTOCOL".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::mewtocol
