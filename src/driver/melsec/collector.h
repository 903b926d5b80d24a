// The MC collector of "MC" channels, on the PLC template: one MC link built from the channel's
// "mc" options (3E or 1E frames over TCP with an optional second address, 3C or 1C frames over a
// TCP serial server, a DTU modem or a serial port), the points of every station packed into frames
// of one device code and interval within the frame family's limits, bit and word reads decoded
// point by point in the channel's task, and writes of bits, words and bits inside words. Links, failover,
// station state, time-outs, the pass loop, Start and Stop come from the template (driver/plc).
//
// The Keyence collector ("KEYENCE") is this collector with the controller's own device names,
// its own bit-device set and always 3E frames over TCP.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/melsec/address.h"
#include "driver/plc/plc.h"
#include "driver/keyence/options.h"
#include "driver/melsec/options.h"
#include "models/data_channel.h"
#include "protocol/mc/mc.h"

namespace corvane::driver::melsec {

// One link of the MC library.
struct Link {
  std::shared_ptr<protocol::mc::Client> client;
  std::string target;  // "ip:port" of a TCP link
  Result<> Connect() { return client->Connect(); }
  Result<> Close() { return client->Close(); }
  void Abandon(std::chrono::steady_clock::duration d) { client->Abandon(d); }
  const std::string& Target() const { return target; }
};

using Entry = plc::Entry<MCPoint>;
using Table = plc::PointTable<MCPoint>;
using Frame = plc::Frame<MCPoint, std::string>;  // the area is the device code

// Frame limits of the frame families: 3E and 3C 480 words or 3584 points, 1E 128 words or 256
// points, 1C 32 words or 256 points.
struct Limits {
  uint32_t maxWords = 480;
  uint32_t maxBits = 3584;
};

// The device address of a point: "" is station 0 with IO number 0x03FF, "n" a decimal station,
// "io:st" both in hexadecimal; anything else "invalid device addr: %s".
Result<std::pair<uint8_t, uint16_t>> parseDeviceAddress(std::string_view devAddr);

// Groups the points that have an MC record by station, device code and update interval (0 or
// less becomes 1000 ms, written into the point's row) and packs each group, sorted by device
// number, into frames within the limit of its kind (isBit tells the bit devices); a point longer
// than the limit gets a frame of its own. Makes the station record of each station met.
std::vector<Frame> genFrames(Table& table, const Limits& limits, bool (*isBit)(std::string_view),
                             int64_t readTimeoutTimes, plc::SlaverMap& slavers);

// What the MC and Keyence collectors differ in.
struct Dialect {
  bool keyence = false;                   // options "keyence", always 3E over TCP
  bool (*isBit)(std::string_view code);   // the bit-device set
  Result<MCPoint> (*parse)(const PointText& point, std::string_view series);  // the address parser
};

// The MC collector's dialect.
inline constexpr Dialect kMelsec{.keyence = false, .isBit = IsBitDevice, .parse = parsePointAddress};

class Collector final : public plc::Collector<Collector, MCPoint, std::string, Link> {
 public:
  using Base = plc::Collector<Collector, MCPoint, std::string, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to PLC({}): {}",
      .to_backup = "change connection to {}",
      .to_main = "change connection to {}",
      .offline = "plc offline, pc number: {}",
      .not_running = "mc collector not running: {}",
      .not_connected = "PLC not connected: {}",
  };

  // Keeps the row's "mc" record ("keyence" for a Keyence channel; defaults go into it); without
  // it logs "未设置通道通讯参数！" and Start fails with "channel communication option not set".
  explicit Collector(std::shared_ptr<models::DataChannel> row, Dialect dialect = kMelsec);

  const Limits& limits() const { return limits_; }

 private:
  friend Base;

  bool HasOptions() const { return mc_ != nullptr || keyence_ != nullptr; }
  Result<> Init();
  Result<MCPoint> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers);
  int64_t StationOf(const MCPoint& a) const { return a.StationNum; }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link& link, MeasurePoint& point, const MCPoint* addr, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values);
  void Release(Link& link);

  Result<> initMC();
  Result<> initKeyence();
  Result<> writeOne(Link& link, const MCPoint& a, std::string_view text);
  std::shared_ptr<Link> makeLink(protocol::mc::Option o, std::shared_ptr<protocol::mc::Client> (*make)(
                                                            std::shared_ptr<protocol::mc::Option>));
  protocol::mc::Option baseOption(int64_t readTimeout, int64_t linkIdleTimeout) const;

  Dialect dialect_;
  MelsecChannel* mc_ = nullptr;
  keyence::KeyenceChannel* keyence_ = nullptr;
  bool dtu_ = false;
  Limits limits_;
  std::map<uint8_t, uint16_t> ioNums_;  // the first IO number of each station (Start's task)
};

// The factory of "MC" (its descriptor names it).
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::melsec
