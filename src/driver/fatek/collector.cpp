/*
 * Polls and writes the registers and discretes of FATEK controllers on behalf of the PLC template.
 * Init turns the channel's options into one link, Parse gives each point its Record, and genFrames
 * packs the records into frames that Read requests and decodes point by point. Writes enter
 * through WriteDevice, which hands each point that isn't virtual to Write. Read and Write both set
 * the station in the handler's option before their first request, so two of them must not run at
 * once on the same link.
 */
#include "driver/fatek/collector.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "driver/fatek/descriptor.h"
#include "driver/fatek/values.h"
#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "net/serial.h"

namespace corvane::driver::fatek {

namespace fp = protocol::fatek;
using namespace std::chrono_literals;

namespace {

// Defaults written back into the channel's options at start.
constexpr int64_t kMinReadTimeout = 100;      // milliseconds
constexpr int64_t kDefaultFrameInterval = 10;  // milliseconds
constexpr int64_t kDefaultConnectTimeout = 5;  // seconds
constexpr auto kDefaultLinkIdle = 180s;
// Update interval of points that have none.
constexpr int64_t kDefaultInterval = 1000;

// The discrete areas; a count of discretes travels as two hex digits, so a frame reads at most 255.
constexpr std::string_view kBitAreas[] = {"X", "Y", "M", "S", "T", "C"};
constexpr std::string_view kWordAreas[] = {"WX", "WY", "WM", "WS", "WT", "WC", "RT", "RC", "R", "D", "F"};
constexpr std::string_view kDWordAreas[] = {"DWX", "DWY", "DWM", "DWS", "DWT", "DWC", "DRT", "DRC", "DR", "DD", "DF"};

std::shared_ptr<net::DTUConnector> ProcessDTUServer() {
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: the server
  // belongs to the process, and dropping the last copy must not delete it.
  return std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
}

// Where a fault inside one point's decoding is logged.
const log::Log& DecodeFaults() {
  // Built once at the first call and then shared by every collector, so its lines carry the
  // module's name and not a channel's.
  static const log::Log l = log::Module("fatek");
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

bool IsFlagType(std::string_view vt) { return vt == "bit" || vt == "bool"; }

}  // namespace

// Parsing takes the area code by position without checking it, so a code from no table can arrive
// here and becomes Other.
AreaKind KindOf(std::string_view area) {
  if (std::ranges::find(kBitAreas, area) != std::end(kBitAreas)) return AreaKind::Bits;
  if (std::ranges::find(kWordAreas, area) != std::end(kWordAreas)) return AreaKind::Words;
  if (std::ranges::find(kDWordAreas, area) != std::end(kDWordAreas)) return AreaKind::DWords;
  return AreaKind::Other;
}

uint32_t SpanLimit(std::string_view area) {
  switch (KindOf(area)) {
    case AreaKind::Bits: return 255;
    case AreaKind::Words: return 64;
    case AreaKind::DWords:
    case AreaKind::Other: break;
  }
  // The limit counts register numbers: 32 of them are 16 registers of 32 bits, because Read halves
  // the count for these areas.
  return 32;
}

std::vector<Frame> genFrames(Table& table, const FatekChannel& option, plc::SlaverMap& slavers) {
  using Entry = plc::Entry<Record>;
  // Double-word frames read 32-bit registers from their start on, two register numbers each: a
  // point whose number is of the other parity would straddle two of them, so odd and even
  // numbers never share a frame.
  std::map<std::tuple<uint8_t, std::string, int64_t, int>, std::vector<Entry*>> groups;
  for (Entry& e : table) {
    // Skipped points don't create a station record either, so a station that has only such points
    // is not in slavers.
    if (e.addr.RegType.empty() || e.point->DevicePoint.Virtual) continue;
    auto& interval = e.point->DevicePoint.UpdateInterval;
    if (interval <= 0) interval = kDefaultInterval;
    // DD00010 and DD00011 get different parities and so different frames, while D00010 and D00011
    // can share one. Codes of kind Other are split as well, since Read requests them as double
    // words.
    const int parity = KindOf(e.addr.RegType) == AreaKind::Words || KindOf(e.addr.RegType) == AreaKind::Bits
                           ? 0
                           : e.addr.Addr % 2;
    // The groups hold pointers into the table and the frames take them over, so the table must not
    // move its entries while the frames are in use.
    groups[{e.addr.StationNum, e.addr.RegType, interval, parity}].push_back(&e);
    const uint8_t station = e.addr.StationNum;
    if (!slavers.contains(station)) {
      auto s = std::make_shared<plc::Slaver>();
      // The text comes from the first point met for the station. Device addresses with the same
      // low byte, such as "1" and "257", share this one record.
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
    const auto& [station, area, interval, parity] = key;
    // The sort is stable, so points on the same register keep their order from the table.
    std::ranges::stable_sort(entries, {}, [](const Entry* e) { return e->addr.Addr; });
    // Widths are given in registers: a float32 of 4 bytes takes 2, and a single bit with its 1
    // byte still takes 1. The first callback opens a frame, the second widens the newest one.
    plc::PackRuns(
        std::span(entries), SpanLimit(area), [](Entry* e) { return uint32_t{e->addr.Addr}; },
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
          // back() is the right frame only because a run is opened by the callback above before it
          // is extended, and the groups are packed one after the other.
          frames.back().End = end;
          frames.back().points.push_back(e);
        });
  }
  return frames;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : Base(std::move(row)) {
  auto ch = GetDataChannel();
  // The options are prepared before the record is looked up. If either step fails, option_ stays
  // null, which HasOptions reports; Init and Plan use the pointer without a check.
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<FatekChannel>()) {
    // This points into the channel's own options rather than at a copy, so it is valid only as
    // long as that record stays in place.
    option_ = ch->Options->Get<FatekChannel>();
  }
}

Result<> Collector::Init() {
  auto& o = *option_;
  // 100 ms is the lower bound as well as the default: 0 and 50 both become 100, while 101 is kept.
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval <= 0) o.FrameInterval = kDefaultFrameInterval;
  if (o.ConnectTimeout <= 0) o.ConnectTimeout = kDefaultConnectTimeout;
  Logger().Info("channel init");
  // Unlike the three values above, this default is not written back; the record keeps its 0 or
  // negative number.
  const auto link_idle = o.LinkIdleTimeout <= 0 ? kDefaultLinkIdle : std::chrono::seconds(o.LinkIdleTimeout);
  // The link drains stale and late input itself, so no pause between frames is needed.
  SetTiming({.frameInterval = 0ms, .linkIdleTimeout = link_idle, .offlineBeyondLimit = true});

  auto option = std::make_shared<fp::Option>();
  option->ConnectTimeout = std::chrono::seconds(o.ConnectTimeout);
  option->ReadTimeout = std::chrono::milliseconds(o.ReadTimeout);
  option->IdleTimeout = link_idle;
  // The logger is captured by value, so the callback doesn't depend on the collector's lifetime
  // for it.
  option->Logger = [logger = Logger()](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // The line goes in as an argument and not as the format, so braces in it are printed as they
    // are.
    logger.Debug("{}", line);
  };

  auto link = std::make_shared<Link>();
  // Set anew at each Init, because Release chooses by this flag how to let go of the link.
  dtu_ = false;
  if (o.LinkMode == "net") {
    if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
    if (o.Port <= 0) return Failf("invalid port: {}", o.Port);
    SetAddress(fmt::format("{}:{}", o.IP, o.Port));
    link->handler = fp::NewTCPClient(o.IP, static_cast<int>(o.Port), option);
  } else if (o.LinkMode == "dtu") {
    if (o.DTUID.empty()) return Fail("dtu id is required");
    option->DTUServer = ProcessDTUServer();
    link->handler = fp::NewDTUClient(o.DTUID, option);
    dtu_ = true;
  } else {
    // Every mode other than "net" and "dtu", an empty one included, is taken as serial.
    if (o.SerialPort.empty()) return Fail("serial port is required");
    link->handler = fp::NewSerialClient(plc::SerialSettings(o), option);
  }
  // Reached only when the settings passed; a refused setting returns earlier and installs no link.
  SetLinks(std::move(link));
  return {};
}

Result<Record> Collector::Parse(Device&, MeasurePoint& point) {
  Record rec;  // without an area: neither polled nor written
  const auto& dp = point.DevicePoint;
  if (dp.Addr.empty() || dp.Virtual) return rec;
  auto station = parseStation(dp.DevAddr);
  if (!station) return Fail(station.error());
  rec.StationNum = *station;
  // parseAddress needs a string it can change, and dp is a const view of the point, so it works on
  // a copy.
  std::string value_type(point.DevicePoint.ValueType);  // the address may settle it
  PointSpec spec{.PointID = dp.PointID,
                 .Addr = dp.Addr,
                 .Type = dp.Type,
                 .ValueType = value_type,
                 .IsArray = dp.IsArray};
  auto r = parseAddress(spec, rec);
  // Stored before the result is checked, so a type that was already rewritten stays in the point
  // even when the address is refused later on.
  point.DevicePoint.ValueType = value_type;
  if (!r) return Failf("parse address error: {}", r.error().What());
  return rec;
}

Result<> Collector::Read(Link& link, Frame& frame) {
  fp::Handler& h = *link.handler;
  h.GetOption().Station = static_cast<uint8_t>(frame.Station);
  const auto start = static_cast<uint16_t>(frame.Start);
  // Both ends are included: 100 to 103 gives 4, which a double-word area turns into 2 registers of
  // 32 bits. A count of 3 also gives 2, rounded up so that the last number is covered.
  const auto count = static_cast<uint16_t>(frame.End - frame.Start + 1);
  if (count == 0) return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  // Taken before the request, so a read that fails moves the time forward too.
  frame.Time = plc::SteadyClock::now();
  const log::Log& logger = Logger();

  if (KindOf(frame.area) == AreaKind::Bits) {
    auto flags = h.ReadStatus(frame.area, start, count);
    if (!flags) return Fail(flags.error());
    DecodePoints(
        frame,
        [&](Entry& e) {
          MeasurePoint& p = *e.point;
          // Discretes are published to bool points only; a point of another type in such an area
          // gets no value and no log line.
          if (p.DevicePoint.Virtual || p.DevicePoint.Type != "bool") return;
          // Without the lower bound the unsigned subtraction below would wrap round to a huge
          // index.
          if (e.addr.Addr < frame.Start || e.addr.Addr > frame.End) return;
          const size_t at = e.addr.Addr - frame.Start;
          // When fewer flags come back than were asked for, the points beyond them keep their old
          // value.
          if (at < flags->size()) plc::Publish(p, Value(static_cast<bool>((*flags)[at])), logger);
        },
        DecodeFaults());
    return {};
  }

  // Double words come as 32-bit registers, each covering two register numbers of the frame.
  auto data = KindOf(frame.area) == AreaKind::Words
                  ? h.ReadWords(frame.area, start, count)
                  : h.ReadDWords(frame.area, start, static_cast<uint16_t>((count + 1) / 2));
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
        // Decoding doesn't fail on an unknown value type. The line appears at each decoding of the
        // frame, while the other points of the frame are still published.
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

Result<> Collector::Write(Link& link, MeasurePoint& point, const Record* rec, std::string_view text) {
  // Such a write reports success without sending a request.
  if (!rec || rec->RegType.empty()) return {};  // no address: nothing to write
  fp::Handler& h = *link.handler;
  h.GetOption().Station = rec->StationNum;
  const AreaKind kind = KindOf(rec->RegType);
  if (kind == AreaKind::Bits) {
    auto on = parseFlag(text);
    if (!on) return Fail(on.error());
    return h.WriteStatus(rec->RegType, rec->Addr, {*on});
  }
  std::string_view vt = point.DevicePoint.ValueType;
  // One bit of a 32-bit register would need a read of the whole pair; refused rather than guessed.
  if (kind != AreaKind::Words && IsFlagType(vt))
    return Failf("bit write not supported in double-word area: {}", rec->RegType);
  // The callback is called for bit and bool types only. Those get this far only in word areas,
  // which is why it can use ReadWords with a single register.
  auto bytes = getValueData(text, vt, *rec, [&]() -> Result<std::vector<uint8_t>> {
    return h.ReadWords(rec->RegType, rec->Addr, 1);
  });
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() == 1) bytes->push_back(0);  // a whole register
  if (kind == AreaKind::Words) return h.WriteWords(rec->RegType, rec->Addr, *bytes);
  return h.WriteDWords(rec->RegType, rec->Addr, *bytes);
}

Result<> Collector::WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
  // The map is walked in the order of the point IDs, and the first failure ends the walk. Points
  // written before it stay written.
  for (const auto& [pid, text] : values) {
    auto p = device.PointMap.Find(pid);
    if (!p) return Failf("无法执行控制输出, 测点不存在:{}", pid);
    if (p->DevicePoint.Virtual) {
      // A virtual point has no register, so the text itself becomes its value and no request is
      // sent.
      if (auto r = p->UpdateValue(Value(text)); !r) return r;
      continue;
    }
    // A point that isn't in the table is passed on as null, which Write treats as nothing to do.
    const Entry* e = Points().Find(*p);
    if (auto r = Write(link, *p, e ? &e->addr : nullptr, text); !r) return r;
  }
  return {};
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

}  // namespace corvane::driver::fatek
