// The FATEK collector of "FATEK" channels, on the PLC template: one link of the FATEK library
// (TCP, a local serial port or a DTU modem) shared by every station of the channel, the points of
// each station, area and update interval packed into frames, each frame one request decoded per
// point, a station offline once its time-outs exceed readTimeoutTimes, writes of discretes and
// registers to the point's own station. Link state, the poll loop, Start and Stop come from the
// template (driver/plc).
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/fatek/address.h"
#include "driver/fatek/options.h"
#include "driver/plc/plc.h"
#include "protocol/fatek/fatek.h"

namespace corvane::driver::fatek {

// The link of a channel: the library's handler and the option record whose Station the
// collector sets before each request (under the collector's lock).
struct Link {
  std::unique_ptr<protocol::fatek::Handler> handler;
  Result<> Connect() { return handler->Connect(); }
  Result<> Close() { return handler->Close(); }
  void Abandon(std::chrono::steady_clock::duration d) { handler->Abandon(d); }
};

// The three kinds of area: discretes, 16-bit registers and 32-bit registers. Codes outside the
// tables are read as double words, which the PLC refuses.
enum class AreaKind : uint8_t { Bits, Words, DWords, Other };
AreaKind KindOf(std::string_view area);
// Registers (or discretes) one frame of the area may span.
uint32_t SpanLimit(std::string_view area);

using Frame = plc::Frame<Record, std::string>;
using Table = plc::PointTable<Record>;

// Frames of the table's points: per station, area and update interval (0 or less becomes
// 1000 ms, written into the point), and in double-word areas per parity of the register number,
// sorted by register, each at most SpanLimit registers wide; a station record for each station
// met.
std::vector<Frame> genFrames(Table& table, const FatekChannel& option, plc::SlaverMap& slavers);

class Collector final : public plc::Collector<Collector, Record, std::string, Link> {
 public:
  using Base = plc::Collector<Collector, Record, std::string, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to PLC({}): {}",
      .to_backup = "",
      .to_main = "",
      .offline = "plc offline, pc number: {}",
      .not_running = "fatek collector not running: {}",
      .not_connected = "fatek plc not connected: {}",
  };

  // Keeps the row's "fatek" record (defaults go into it); without it logs "未设置通道通讯参数！"
  // and its Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row);

 private:
  friend Base;

  bool HasOptions() const { return option_ != nullptr; }
  Result<> Init();
  Result<Record> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers) { return genFrames(table, *option_, slavers); }
  int64_t StationOf(const Record& r) const { return r.StationNum; }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link& link, MeasurePoint& point, const Record* rec, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values);
  void Release(Link& link);

  FatekChannel* option_ = nullptr;
  bool dtu_ = false;
};

// The factory of "FATEK".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::fatek
