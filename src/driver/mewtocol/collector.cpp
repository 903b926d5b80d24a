#include "driver/mewtocol/collector.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "driver/fatek/values.h"
#include "driver/mewtocol/values.h"
#include "driver/mewtocol/descriptor.h"
#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "net/serial.h"

namespace corvane::driver::mewtocol {

namespace mp = protocol::mewtocol;
using namespace std::chrono_literals;

namespace {

// Defaults written back into the channel's options at start.
constexpr int64_t kMinReadTimeout = 100;      // milliseconds
constexpr int64_t kDefaultFrameInterval = 10;  // milliseconds
constexpr int64_t kDefaultConnectTimeout = 5;  // seconds
constexpr auto kDefaultLinkIdle = 180s;
// Update interval of points that have none.
constexpr int64_t kDefaultInterval = 1000;

std::shared_ptr<net::DTUConnector> ProcessDTUServer() {
  return std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
}

// Where a fault inside one point's decoding is logged.
const log::Log& DecodeFaults() {
  static const log::Log l = log::Module("mewtocol");
  return l;
}

// The process's standard log: the date and time, then the line, on standard error.
void StandardLog(const std::string& line) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, line.c_str());
}

}  // namespace

std::vector<Frame> genFrames(Table& table, const MewtocolChannel& option, plc::SlaverMap& slavers) {
  using Entry = plc::Entry<MewtocolPoint>;
  std::map<std::tuple<uint8_t, std::string, int64_t>, std::vector<Entry*>> groups;
  for (Entry& e : table) {
    if (e.addr.RegType.empty() || e.point->DevicePoint.Virtual) continue;
    auto& interval = e.point->DevicePoint.UpdateInterval;
    if (interval <= 0) interval = kDefaultInterval;
    groups[{e.addr.StationNum, e.addr.RegType, interval}].push_back(&e);
    const uint8_t station = e.addr.StationNum;
    if (!slavers.contains(station)) {
      auto s = std::make_shared<plc::Slaver>();
      s->devAddr = e.point->DevicePoint.DevAddr;
      s->slaverAddr = station;
      // Stations are polled at every due frame, online or not: no rest between attempts.
      s->idleTimeout = 0;
      s->readTimeoutTimes = option.ReadTimeoutTimes;
      slavers.emplace(station, std::move(s));
    }
  }
  std::vector<Frame> frames;
  for (auto& [key, entries] : groups) {
    const auto& [station, area, interval] = key;
    std::ranges::stable_sort(entries, {}, [](const Entry* e) { return e->addr.Addr; });
    const bool contacts = IsContactArea(area);
    plc::PackRuns(
        std::span(entries), contacts ? kFrameContacts : kFrameWords, [](Entry* e) { return uint32_t{e->addr.Addr}; },
        [contacts](Entry* e) {
          // A contact array is read whole: it spans its size.
          if (contacts && e->point->DevicePoint.IsArray) return static_cast<uint32_t>(std::max(e->addr.ArraySize, 1));
          return static_cast<uint32_t>(std::max(e->addr.ByteLen / 2, 1));
        },
        [&](Entry* e, uint32_t start, uint32_t end) {
          Frame f;
          f.Station = station;
          f.area = area;
          f.Start = start;
          f.End = end;
          f.Interval = interval;
          f.points.push_back(e);
          frames.push_back(std::move(f));
        },
        [&](Entry* e, uint32_t end) {
          frames.back().End = end;
          frames.back().points.push_back(e);
        });
  }
  return frames;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : Base(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<MewtocolChannel>()) {
    option_ = ch->Options->Get<MewtocolChannel>();
  }
}

Result<> Collector::Init() {
  auto& o = *option_;
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval <= 0) o.FrameInterval = kDefaultFrameInterval;
  if (o.ConnectTimeout <= 0) o.ConnectTimeout = kDefaultConnectTimeout;
  Logger().Info("channel init");
  const auto link_idle = o.LinkIdleTimeout <= 0 ? kDefaultLinkIdle : std::chrono::seconds(o.LinkIdleTimeout);
  // The link drains stale and late input itself, so no pause between frames is needed.
  SetTiming({.frameInterval = 0ms, .linkIdleTimeout = link_idle, .offlineBeyondLimit = true});

  auto option = std::make_shared<mp::Option>();
  option->ConnectTimeout = std::chrono::seconds(o.ConnectTimeout);
  option->ReadTimeout = std::chrono::milliseconds(o.ReadTimeout);
  option->IdleTimeout = link_idle;
  option->Logger = [logger = Logger()](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("{}", line);
  };

  auto link = std::make_shared<Link>();
  dtu_ = false;
  if (o.LinkMode == "net") {
    if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
    if (o.Port <= 0) return Failf("invalid port: {}", o.Port);
    SetAddress(fmt::format("{}:{}", o.IP, o.Port));
    link->handler = mp::NewTCPClient(o.IP, static_cast<int>(o.Port), option);
  } else if (o.LinkMode == "dtu") {
    if (o.DTUID.empty()) return Fail("dtu id is required");
    option->DTUServer = ProcessDTUServer();
    link->handler = mp::NewDTUClient(o.DTUID, option);
    dtu_ = true;
  } else {
    if (o.SerialPort.empty()) return Fail("serial port is required");
    link->handler = mp::NewSerialClient(plc::SerialSettings(o), option);
  }
  SetLinks(std::move(link));
  return {};
}

Result<MewtocolPoint> Collector::Parse(Device&, MeasurePoint& point) {
  MewtocolPoint rec;  // without an area: neither polled nor written
  const auto& dp = point.DevicePoint;
  if (dp.Addr.empty() || dp.Virtual) return rec;
  auto station = parseStation(dp.DevAddr);
  if (!station) return Fail(station.error());
  rec.StationNum = *station;
  PointSpec spec{.PointID = dp.PointID,
                 .Addr = dp.Addr,
                 .Type = dp.Type,
                 .ValueType = point.DevicePoint.ValueType,
                 .IsArray = dp.IsArray};
  if (auto r = mewtocol::parseAddress(spec, rec); !r) return Failf("parse address error: {}", r.error().What());
  return rec;
}

Result<> Collector::Read(Link& link, Frame& frame) {
  mp::Handler& h = *link.handler;
  h.GetOption().Station = static_cast<uint8_t>(frame.Station);
  const auto start = static_cast<uint16_t>(frame.Start);
  const auto count = static_cast<uint16_t>(frame.End - frame.Start + 1);
  if (frame.End < frame.Start || count == 0)
    return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  frame.Time = plc::SteadyClock::now();
  const log::Log& logger = Logger();

  if (IsContactArea(frame.area)) {
    auto states = h.ReadStatus(frame.area, start, count);
    if (!states) return Fail(states.error());
    decodeBitPoints(frame, *states);
    return {};
  }
  const std::string_view code = DataCode(frame.area);
  if (code.empty()) return {};  // no area of this protocol: nothing to read
  auto data = h.ReadData(code, start, count);
  if (!data) return Fail(data.error());
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto& dp = p.DevicePoint;
        PointInfo info{.DeviceID = dp.DeviceID,
                       .PointID = dp.PointID,
                       .Type = dp.Type,
                       .ValueType = dp.ValueType,
                       .Virtual = dp.Virtual,
                       .IsArray = dp.IsArray};
        Decoded d = decodePointValue(start, info, e.addr, *data);
        if (!d.unsupported.empty()) StandardLog(d.unsupported);
        switch (d.shape) {
          case Decoded::Shape::Value: plc::Publish(p, d.value, logger); break;
          case Decoded::Shape::Items: plc::PublishItems(p, d.count, d.items, logger); break;
          case Decoded::Shape::None: break;
        }
      },
      DecodeFaults());
  return {};
}

void Collector::decodeBitPoints(Frame& frame, const std::vector<bool>& states) {
  const log::Log& logger = Logger();
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto& dp = p.DevicePoint;
        if (dp.Virtual || dp.Type != "bool") return;
        const uint32_t addr = e.addr.Addr;
        if (!dp.IsArray) {
          if (addr < frame.Start || addr > frame.End) return;
          const size_t at = addr - frame.Start;
          if (at < states.size()) plc::Publish(p, Value(static_cast<bool>(states[at])), logger);
          return;
        }
        const auto size = static_cast<uint16_t>(e.addr.ArraySize);
        if (size == 0 || addr < frame.Start || addr + size - 1 > frame.End) return;
        const size_t at = addr - frame.Start;
        // Contacts beyond the states received stay as they are.
        if (at + size > states.size()) return;
        ValueList list;
        list.reserve(size);
        for (size_t k = 0; k < size; ++k) list.emplace_back(static_cast<bool>(states[at + k]));
        plc::PublishStates(p, list, logger);
      },
      DecodeFaults());
}

Result<> Collector::Write(Link& link, MeasurePoint& point, const MewtocolPoint* rec, std::string_view text) {
  if (!rec || rec->RegType.empty()) return {};  // no address: nothing to write
  mp::Handler& h = *link.handler;
  h.GetOption().Station = rec->StationNum;
  if (IsContactArea(rec->RegType)) {
    // Every point of a contact area, whatever its type, writes one contact state.
    auto on = fatek::parseFlag(text);
    if (!on) return Fail(on.error());
    return h.WriteStatus(rec->RegType, rec->Addr, {*on});
  }
  const std::string_view code = DataCode(rec->RegType);
  // A bit is written by rewriting its word, read just before under the same lock.
  auto bytes = encodeValue(text, point.DevicePoint.ValueType, *rec, [&]() -> Result<std::vector<uint8_t>> {
    return h.ReadData(code, rec->Addr, 1);
  });
  if (!bytes) return Fail(bytes.error());
  return h.WriteData(code, rec->Addr, *bytes);
}

void Collector::Release(Link& link) {
  // The modem's connection stays with the DTU server: only the idle timer stops.
  if (dtu_) {
    link.handler->Link().StopIdle();
    return;
  }
  Base::Release(link);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::mewtocol
