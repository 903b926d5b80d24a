#include "driver/hostlink/collector.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "driver/fatek/values.h"
#include "driver/hostlink/descriptor.h"
#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "net/serial.h"

namespace corvane::driver::hostlink {

namespace hp = protocol::hostlink;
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
  static const log::Log l = log::Module("hostlink");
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

std::vector<Frame> genFrames(Table& table, const HostLinkChannel& option, plc::SlaverMap& slavers) {
  using Entry = plc::Entry<HostLinkPoint>;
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
      // Units are polled at every due frame, online or not: no rest between attempts.
      s->idleTimeout = 0;
      s->readTimeoutTimes = option.ReadTimeoutTimes;
      slavers.emplace(station, std::move(s));
    }
  }
  std::vector<Frame> frames;
  for (auto& [key, entries] : groups) {
    const auto& [station, area, interval] = key;
    std::ranges::stable_sort(entries, {}, [](const Entry* e) { return e->addr.Addr; });
    plc::PackRuns(
        std::span(entries), kFrameWords, [](Entry* e) { return uint32_t{e->addr.Addr}; },
        [](Entry* e) { return static_cast<uint32_t>(std::max(e->addr.ByteLen / 2, 1)); },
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
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<HostLinkChannel>()) {
    option_ = ch->Options->Get<HostLinkChannel>();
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

  auto option = std::make_shared<hp::Option>();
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
    link->handler = hp::NewTCPClient(o.IP, static_cast<int>(o.Port), option);
  } else if (o.LinkMode == "dtu") {
    if (o.DTUID.empty()) return Fail("dtu id is required");
    option->DTUServer = ProcessDTUServer();
    link->handler = hp::NewDTUClient(o.DTUID, option);
    dtu_ = true;
  } else {
    if (o.SerialPort.empty()) return Fail("serial port is required");
    link->handler = hp::NewSerialClient(plc::SerialSettings(o), option);
  }
  SetLinks(std::move(link));
  return {};
}

Result<HostLinkPoint> Collector::Parse(Device&, MeasurePoint& point) {
  HostLinkPoint rec;  // without an area: neither polled nor written
  const auto& dp = point.DevicePoint;
  if (dp.Addr.empty() || dp.Virtual) return rec;
  auto station = fatek::parseStation(dp.DevAddr);
  if (!station) return Fail(station.error());
  rec.StationNum = *station;
  PointSpec spec{.PointID = dp.PointID,
                 .Addr = dp.Addr,
                 .Type = dp.Type,
                 .ValueType = point.DevicePoint.ValueType,
                 .IsArray = dp.IsArray};
  if (auto r = hostlink::parseAddress(spec, rec); !r) return Failf("parse address error: {}", r.error().What());
  return rec;
}

Result<> Collector::Read(Link& link, Frame& frame) {
  hp::Handler& h = *link.handler;
  h.GetOption().Station = static_cast<uint8_t>(frame.Station);
  const auto start = static_cast<uint16_t>(frame.Start);
  const auto count = static_cast<uint16_t>(frame.End - frame.Start + 1);
  if (frame.End < frame.Start || count == 0)
    return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  frame.Time = plc::SteadyClock::now();
  const log::Log& logger = Logger();

  auto data = h.Read(frame.area, start, count);
  if (!data) return Fail(data.error());
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto& dp = p.DevicePoint;
        fatek::PointInfo info{.DeviceID = dp.DeviceID,
                              .PointID = dp.PointID,
                              .Type = dp.Type,
                              .ValueType = dp.ValueType,
                              .Virtual = dp.Virtual,
                              .IsArray = dp.IsArray};
        fatek::Decoded d = fatek::decodePointValue(start, info, e.addr, *data);
        if (!d.unsupported.empty()) StandardLog(d.unsupported);
        switch (d.shape) {
          case fatek::Decoded::Shape::Value: plc::Publish(p, d.value, logger); break;
          case fatek::Decoded::Shape::Items: plc::PublishItems(p, d.count, d.items, logger); break;
          case fatek::Decoded::Shape::None: break;
        }
      },
      DecodeFaults());
  return {};
}

Result<> Collector::Write(Link& link, MeasurePoint& point, const HostLinkPoint* rec, std::string_view text) {
  if (!rec || rec->RegType.empty()) return {};  // no address: nothing to write
  hp::Handler& h = *link.handler;
  h.GetOption().Station = rec->StationNum;
  // A bit is written by rewriting its word, read just before under the same lock.
  auto bytes = fatek::getValueData(text, point.DevicePoint.ValueType, *rec, [&]() -> Result<std::vector<uint8_t>> {
    return h.Read(rec->RegType, rec->Addr, 1);
  });
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() == 1) bytes->push_back(0);  // a whole word
  return h.Write(rec->RegType, rec->Addr, *bytes);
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

}  // namespace corvane::driver::hostlink
