/*
 * Runs the polling and writing of MELSEC and Keyence channels over MC protocol clients. Init
 * corrects the channel options, picks the client for the link mode and series, and sets the
 * request size limits. Parse then makes a record for each point, and Plan packs those records into
 * frames, so Init has to come first. Read fetches one frame and publishes the values of its
 * points, while Write and WriteDevice send texts through writeOne. Station and IO number travel in
 * the link's shared options, which each request sets beforehand.
 */
#include "driver/melsec/collector.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "net/dtu.h"

namespace corvane::driver::melsec {

namespace mc = protocol::mc;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMinReadTimeout = 100;       // ms; 100 or less becomes this (written back)
constexpr int64_t kDefaultFrameInterval = 10;  // ms; below 1 becomes this (written back)
constexpr int64_t kDefaultInterval = 1000;     // ms; update intervals of 0 or less
constexpr auto kDefaultLinkIdle = 180s;

// Faults inside one point's decoding, and the decoders' unsupported value types.
const log::Log& DecodeLog() {
  static const log::Log l = log::Module("melsec");
  return l;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only text that is a number in full; an empty string, a sign or leftover characters give
// nullopt. Base 16 takes digits without a 0x prefix.
std::optional<uint64_t> Number(std::string_view s, int base) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The process DTU server as the DTU links' connection source (it lives for the whole process).
std::shared_ptr<net::DTUConnector> ProcessDTUServer() {
  // The aliasing constructor with an empty owner yields a pointer without a reference count, so
  // dropping the last copy does not delete the server.
  return std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
}

}  // namespace

// Returns station and IO number, in that order, though the text has the IO number first. The radix
// depends on the form: "10" alone is decimal station 10, while in "3FF:10" both parts are
// hexadecimal and the station is 16. Blank text means station 0 with IO number 0x03FF, and a
// second colon is an error.
Result<std::pair<uint8_t, uint16_t>> parseDeviceAddress(std::string_view devAddr) {
  const std::string_view d = Trim(devAddr);
  if (d.empty()) return std::pair<uint8_t, uint16_t>{0, 0x03FF};
  auto invalid = [&] { return Failf("invalid device addr: {}", devAddr); };
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos) {
    auto st = Number(d, 10);
    if (!st) return invalid();
    return std::pair<uint8_t, uint16_t>{static_cast<uint8_t>(*st), 0x03FF};
  }
  if (d.find(':', colon + 1) != std::string_view::npos) return invalid();
  auto io = Number(d.substr(0, colon), 16), st = Number(d.substr(colon + 1), 16);
  if (!io || !st) return invalid();
  return std::pair<uint8_t, uint16_t>{static_cast<uint8_t>(*st), static_cast<uint16_t>(*io)};
}

// Groups the points that one request could cover, sorts each group by device number and lets
// PackRuns join neighbours up to the size limit. The frames keep pointers to the table's entries,
// so those must stay in place for as long as the frames are used. Entries without a point or
// device code are left out and never reach the link.
std::vector<Frame> genFrames(Table& table, const Limits& limits, bool (*isBit)(std::string_view),
                             int64_t readTimeoutTimes, plc::SlaverMap& slavers) {
  using Key = std::tuple<int64_t, std::string, int64_t>;  // station, device code, interval
  // The interval is part of the key so that slow points are not read at the rate of fast ones. As
  // the map is ordered, frames come out by station, then code, then interval.
  std::map<Key, std::vector<Entry*>> groups;
  for (Entry& e : table) {
    MeasurePoint* p = e.point;
    if (!p || e.addr.RegType.empty()) continue;
    // Written back to the point before the key is built, so that points without an interval share
    // a group with those set to 1000 ms.
    if (p->DevicePoint.UpdateInterval <= 0) p->DevicePoint.UpdateInterval = kDefaultInterval;
    groups[{e.addr.StationNum, e.addr.RegType, p->DevicePoint.UpdateInterval}].push_back(&e);
    auto& slot = slavers[e.addr.StationNum];
    // An entry already in the map is kept with its state; a new one takes its device address from
    // the first point seen for the station.
    if (!slot) {
      slot = std::make_shared<plc::Slaver>();
      slot->devAddr = p->DevicePoint.DevAddr;
      slot->slaverAddr = e.addr.StationNum;
      slot->idleTimeout = 0;  // an offline station is read again at its frames' intervals
      slot->readTimeoutTimes = readTimeoutTimes;
    }
  }
  std::vector<Frame> frames;
  for (auto& [key, list] : groups) {
    const auto& [station, code, interval] = key;
    // PackRuns is given ascending numbers; points at the same address stay in table order.
    std::stable_sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) { return a->addr.Addr < b->addr.Addr; });
    plc::PackRuns(
        std::span(list), isBit(code) ? limits.maxBits : limits.maxWords, [](Entry* e) { return e->addr.Addr; },
        [](Entry* e) { return static_cast<uint32_t>(std::max<int64_t>(e->addr.RegLen, 1)); },
        [&](Entry* e, uint32_t start, uint32_t end) {
          Frame f;
          f.Station = station;
          f.area = code;
          f.Interval = interval;
          f.Start = start;
          f.End = end;
          f.points.push_back(e);
          frames.push_back(std::move(f));
        },
        [&](Entry* e, uint32_t end) {
          // Joining a point extends the frame opened last, which is why back() is the right one.
          // End is inclusive, as Read counts End - Start + 1.
          frames.back().End = end;
          frames.back().points.push_back(e);
        });
  }
  return frames;
}

// ---- the collector ----

Collector::Collector(std::shared_ptr<models::DataChannel> row, Dialect dialect)
    : Base(std::move(row)), dialect_(dialect) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options) {
    // Only the pointer of the dialect in use is filled. Parse and Plan later take an empty mc_ as
    // the sign of a Keyence channel.
    if (dialect_.keyence) {
      keyence_ = ch->Options->Get<keyence::KeyenceChannel>();
    } else {
      mc_ = ch->Options->Get<MelsecChannel>();
    }
  }
  SetAddress(ch->Address);
}

// Holds the settings that do not depend on the link mode. An idle timeout below 1 second is
// replaced by 180 seconds.
mc::Option Collector::baseOption(int64_t readTimeout, int64_t linkIdleTimeout) const {
  mc::Option o;
  o.ReadTimeout = std::chrono::milliseconds(readTimeout);
  o.IdleTimeout = linkIdleTimeout < 1 ? std::chrono::duration_cast<net::Duration>(kDefaultLinkIdle)
                                      : std::chrono::duration_cast<net::Duration>(std::chrono::seconds(linkIdleTimeout));
  const log::Log logger = Logger();
  // The logger is captured by value because the callback lives on in the client's options after
  // this call returns.
  o.Logger = [logger](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("{}", line);
  };
  return o;
}

std::shared_ptr<Link> Collector::makeLink(mc::Option o,
                                          std::shared_ptr<mc::Client> (*make)(std::shared_ptr<mc::Option>)) {
  auto link = std::make_shared<Link>();
  // Must be formed before the options are moved into the client on the next line.
  link->target = fmt::format("{}:{}", o.IP, o.Port);
  link->client = make(std::make_shared<mc::Option>(std::move(o)));
  return link;
}

Result<> Collector::Init() {
  // Forgets the IO numbers of an earlier setup, so that the points parsed next decide them anew.
  ioNums_.clear();
  SetTiming({.frameInterval = std::chrono::milliseconds::zero(),
             .linkIdleTimeout = std::chrono::seconds::zero(),
             .offlineBeyondLimit = true});
  return dialect_.keyence ? initKeyence() : initMC();
}

// Fills one option record step by step and hands it to the client of the link mode. Series A and
// FX use the 1E or 1C clients, all others 3E or 3C, and the request limits follow the same split.
// The options are edited through a reference, so corrected timings show in the channel itself.
Result<> Collector::initMC() {
  auto& o = *mc_;
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval < 1) o.FrameInterval = kDefaultFrameInterval;
  Logger().Info("channel init");
  mc::Option opt = baseOption(o.ReadTimeout, o.LinkIdleTimeout);
  opt.Series = o.Series;
  opt.NetworkNum = o.NetworkNum;
  opt.PCNum = o.PCNum;
  opt.Form = o.Form;
  const bool a_frames = o.Series == "A" || o.Series == "FX";
  // Checks the endpoint and, if it is valid, copies it into opt. The net and serial_net modes call
  // it before they build a link.
  auto checkTcp = [&]() -> Result<> {
    if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
    if (o.Port < 1) return Failf("invalid port: {}", o.Port);
    opt.IP = o.IP;
    opt.Port = o.Port;
    return {};
  };
  // Reset first, because a channel set up again may have changed its mode and Release depends on
  // this flag.
  dtu_ = false;
  if (o.LinkMode == "net") {
    if (auto r = checkTcp(); !r) return r;
    auto make = a_frames ? mc::NewClient1E : mc::NewClient3E;
    // The 1E limits differ from the 1C ones used in the other modes (128 against 32), while 3E and
    // 3C share theirs.
    limits_ = a_frames ? Limits{128, 256} : Limits{480, 3584};
    std::shared_ptr<Link> backup;
    if (!o.IP2.empty() && o.Port2 > 0) {
      // Copied before opt is moved into the main link, so the backup differs in address and port
      // only. It exists only when both IP2 and Port2 are given.
      mc::Option second = opt;
      second.IP = o.IP2;
      second.Port = o.Port2;
      backup = makeLink(std::move(second), make);
    }
    SetAddress(fmt::format("{}:{}", o.IP, o.Port));
    SetLinks(makeLink(std::move(opt), make), std::move(backup));
    return {};
  }
  if (o.LinkMode == "serial_net") {
    if (auto r = checkTcp(); !r) return r;
    limits_ = a_frames ? Limits{32, 256} : Limits{480, 3584};
    SetLinks(makeLink(std::move(opt), a_frames ? mc::NewClient1COverTCP : mc::NewClient3COverTCP));
    return {};
  }
  if (o.LinkMode == "dtu") {
    if (o.DTUID.empty()) return Fail("dtu id is required");
    opt.DTUID = o.DTUID;
    opt.DTUServer = ProcessDTUServer();
    limits_ = a_frames ? Limits{32, 256} : Limits{480, 3584};
    dtu_ = true;
    SetLinks(makeLink(std::move(opt), a_frames ? mc::NewClient1COverDTU : mc::NewClient3COverDTU));
    return {};
  }
  // Reached for any link mode other than the three above, so an unknown mode is treated as a local
  // serial port.
  if (o.SerialPort.empty()) return Fail("serial port is required");
  opt.SerialConf.address = o.SerialPort;  // used as given
  opt.SerialConf.baud_rate = static_cast<int>(o.Baudrate);
  opt.SerialConf.data_bits = static_cast<int>(o.Databit);
  opt.SerialConf.stop_bits = static_cast<int>(o.Stopbit);
  opt.SerialConf.parity = o.Parity;
  opt.SerialTimeout = std::chrono::milliseconds(o.ReadTimeout);
  limits_ = a_frames ? Limits{32, 256} : Limits{480, 3584};
  SetLinks(makeLink(std::move(opt), a_frames ? mc::NewClient1C : mc::NewClient3C));
  return {};
}

// The Keyence counterpart of initMC: TCP only, always with 3E clients, so there is no link mode or
// series to choose by. The backup link is again copied from opt before opt is moved away.
Result<> Collector::initKeyence() {
  auto& o = *keyence_;
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval <= 0) o.FrameInterval = kDefaultFrameInterval;
  Logger().Info("channel init");
  if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
  if (o.Port <= 0) return Failf("invalid port: {}", o.Port);
  mc::Option opt = baseOption(o.ReadTimeout, o.LinkIdleTimeout);
  opt.NetworkNum = o.NetworkNum;
  opt.PCNum = o.PCNum;
  opt.IP = o.IP;
  opt.Port = o.Port;
  limits_ = Limits{480, 3584};
  dtu_ = false;
  std::shared_ptr<Link> backup;
  if (!o.IP2.empty() && o.Port2 > 0) {
    mc::Option second = opt;
    second.IP = o.IP2;
    second.Port = o.Port2;
    backup = makeLink(std::move(second), mc::NewClient3E);
  }
  SetAddress(fmt::format("{}:{}", o.IP, o.Port));
  SetLinks(makeLink(std::move(opt), mc::NewClient3E), std::move(backup));
  return {};
}

Result<MCPoint> Collector::Parse(Device&, MeasurePoint& point) {
  // Virtual points and points without an address get a record without a device code: they are
  // never read or written on the link.
  if (point.DevicePoint.Virtual || point.DevicePoint.Addr.empty()) return MCPoint{};
  auto dev = parseDeviceAddress(point.DevicePoint.DevAddr);
  if (!dev) return Fail(dev.error());
  // Keyence channels have no series, so their parser gets an empty one.
  const std::string_view series = mc_ ? std::string_view(mc_->Series) : std::string_view();
  auto a = dialect_.parse({point.DevicePoint.Addr, point.DevicePoint.Type, point.DevicePoint.ValueType}, series);
  if (!a) return Failf("parse address error: {}", a.error().What());
  a->StationNum = dev->first;
  // The first point of a station gives its IO number; later points of the station use it.
  a->IONum = ioNums_.try_emplace(dev->first, dev->second).first->second;
  // The parser can change the value type, for instance to "bit" for a bit inside a word, and the
  // point has to show the type that is really decoded.
  point.DevicePoint.ValueType = a->ValueType;
  return a;
}

// Uses limits_, which Init sets for the chosen client.
std::vector<Frame> Collector::Plan(Table& table, plc::SlaverMap& slavers) {
  const int64_t times = mc_ ? mc_->ReadTimeoutTimes : keyence_->ReadTimeoutTimes;
  return genFrames(table, limits_, dialect_.isBit, times, slavers);
}

// Reads the frame in one request and decodes point by point. Only a failed request or an oversized
// frame is an error of the read; a point that cannot be decoded is logged and the rest still get
// their values.
Result<> Collector::Read(Link& link, Frame& frame) {
  auto& o = *link.client->Options();
  o.StationNum = static_cast<uint8_t>(frame.Station);
  // One entry speaks for the whole frame, because its points share a station and Parse gives all
  // points of a station the same IO number.
  o.IONum = frame.points.empty() ? uint16_t{0x03FF} : frame.points.front()->addr.IONum;
  // Stamped before the request, so a failed read moves the time on as well.
  frame.Time = plc::SteadyClock::now();
  // Counted in 64 bits, since 0..0xFFFFFFFF would wrap to 0 in 32, and checked before the cast to
  // the 16-bit request length.
  const uint64_t count = uint64_t{frame.End} - frame.Start + 1;
  if (count > 0xFFFF) return Failf("frame {}{}..{} is longer than one request", frame.area, frame.Start, frame.End);
  const log::Log& logger = Logger();
  if (dialect_.isBit(frame.area)) {
    auto bits = link.client->BitRead(frame.area, frame.Start, static_cast<uint16_t>(count));
    if (!bits) return Fail(bits.error());
    DecodePoints(
        frame,
        [&](Entry& e) {
          MeasurePoint& p = *e.point;
          if (p.DevicePoint.Type != "bool") {
            DecodeLog().Error("point type not supported:{}", p.DevicePoint.Type);
            return;
          }
          // Keeps the unsigned subtraction below from wrapping.
          if (e.addr.Addr < frame.Start || e.addr.Addr > frame.End) return;
          const size_t i = e.addr.Addr - frame.Start;
          // If the reply has fewer bits than asked for, the points beyond it get no new value.
          if (i < bits->size()) plc::Publish(p, Value(static_cast<bool>((*bits)[i])), logger);
        },
        DecodeLog());
    return {};
  }
  auto data = link.client->Read(frame.area, frame.Start, static_cast<uint16_t>(count));
  if (!data) return Fail(data.error());
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        if (p.IsArray) {
          auto items = decodeArray(e.addr, frame.Start, frame.End, *data);
          if (!items) {
            DecodeLog().Warn("{}, deviceID:{}, pointID:{}", items.error().What(), p.DevicePoint.DeviceID,
                             p.DevicePoint.PointID);
          } else if (*items) {
            plc::PublishItems(p, static_cast<size_t>(e.addr.ArraySize), **items, logger);
          }
          return;
        }
        auto v = decodePointValue(e.addr, p.DevicePoint.Type, frame.Start, *data);
        if (!v) {
          DecodeLog().Warn("{}, deviceID:{}, pointID:{}", v.error().What(), p.DevicePoint.DeviceID,
                           p.DevicePoint.PointID);
        } else if (*v) {
          plc::Publish(p, **v, logger);
        }
      },
      DecodeLog());
  return {};
}

// Sends one value as a single bit or as whole words, depending on the device code. The text is
// converted before the write request, so a bad value never reaches the station.
Result<> Collector::writeOne(Link& link, const MCPoint& a, std::string_view text) {
  auto& o = *link.client->Options();
  // Set ahead of everything else, because the word read for a bit inside a word goes through the
  // same options and must reach the same station.
  o.StationNum = a.StationNum;
  o.IONum = a.IONum;
  if (dialect_.isBit(a.RegType)) {
    auto on = parseBool(text);
    if (!on) return Fail(on.error());
    return link.client->BitWrite(a.RegType, a.Addr, 1, {*on});
  }
  auto bytes = getValueData(text, a, [&] { return link.client->Read(a.RegType, a.Addr, 1); });
  if (!bytes) return Fail(bytes.error());
  // Writes go out in whole words, so an 8-bit value gets a zero high byte. Without it, size / 2
  // would give a length of 0.
  if (bytes->size() == 1) bytes->push_back(0);
  return link.client->Write(a.RegType, a.Addr, static_cast<uint16_t>(bytes->size() / 2), *bytes);
}

Result<> Collector::Write(Link& link, MeasurePoint&, const MCPoint* addr, std::string_view text) {
  if (!addr || addr->RegType.empty()) return {};  // nothing on the link for this point
  auto r = writeOne(link, *addr, text);
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Writes the values in order of point id and stops at the first failure; what was written before
// it stays written. Virtual points are updated in place without a request, and points without a
// device code are passed over.
Result<> Collector::WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
  for (const auto& [pid, text] : values) {
    auto p = device.PointMap.Find(pid);
    if (!p) {
      std::printf("point not found: %s\n", pid.c_str());
      return Failf("无法执行控制输出, 测点不存在:{}", pid);
    }
    if (p->DevicePoint.Virtual) {
      if (auto r = p->UpdateValue(corvane::Value(text)); !r) return r;
      continue;
    }
    const Entry* e = Points().Find(*p);
    if (!e || e->addr.RegType.empty()) continue;
    if (auto r = writeOne(link, e->addr, text); !r) {
      Logger().Warn("set data error: {}", r.error().What());
      const Error& err = r.error();
      // A lost connection or an absent DTU is reported as a disconnect. A timeout or a refused
      // value only returns its error and leaves the link state alone.
      if ((net::IsNetworkError(err) && !net::IsTimeout(err)) || err.Is(net::kCodeDtuNotConnected)) Disconnected();
      return r;
    }
  }
  return {};
}

void Collector::Release(Link& link) {
  // The modem's connection stays with the DTU server.
  if (dtu_) {
    // Only the idle timer is stopped, and the return skips the release done by Base.
    link.client->Link().StopIdle();
    return;
  }
  Base::Release(link);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::melsec
