/*
 * Plans read requests for the points of an ADS channel, reads them through one link, and writes
 * single values back. Parse gives each point its address record, Plan groups the records into
 * frames, and Read fetches a frame and publishes each point that decodes. A record with ByteLen 0
 * stands for a point with no place on the controller: Parse returns it for virtual points,
 * genFrames skips it and Write refuses it. Init must have succeeded before Read or Write, as it
 * creates the client they use.
 */
#include "driver/ads/collector.h"

#include <algorithm>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "driver/protocol.h"

namespace corvane::driver::ads {

namespace pa = protocol::ads;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kDefaultInterval = 1000;  // ms; update intervals below 1

const log::Log& DecodeLog() {
  static const log::Log l = log::Module("ads");
  return l;
}

}  // namespace

std::vector<Frame> genFrames(Table& table, int64_t readTimeoutTimes, plc::SlaverMap& slavers) {
  using Key = std::tuple<uint32_t, int64_t>;  // index group, interval
  std::map<Key, std::vector<Entry*>> groups;
  for (Entry& e : table) {
    MeasurePoint* p = e.point;
    if (!p || e.addr.ByteLen <= 0) continue;
    // Replaced before the key is built, so points with interval 0 and 1000 land in the same group.
    if (p->DevicePoint.UpdateInterval < 1) p->DevicePoint.UpdateInterval = kDefaultInterval;
    groups[{e.addr.GroupIndex, p->DevicePoint.UpdateInterval}].push_back(&e);
    // Every frame belongs to the single controller 0, whose address is taken from the first point
    // that is kept.
    auto& slot = slavers[0];
    if (!slot) {
      slot = std::make_shared<plc::Slaver>();
      slot->devAddr = p->DevicePoint.DevAddr;
      slot->idleTimeout = 0;  // offline, the controller is read again at its frames' intervals
      slot->readTimeoutTimes = readTimeoutTimes;
    }
  }
  std::vector<Frame> frames;
  for (auto& [key, list] : groups) {
    const auto& [group, interval] = key;
    // Orders by offset so that a run grows upwards from its first point; points with equal offsets
    // keep their table order.
    std::stable_sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) { return a->addr.Addr < b->addr.Addr; });
    plc::PackRuns(
        std::span(list), kFrameLimit, [](Entry* e) { return e->addr.Addr; },
        [](Entry* e) { return static_cast<uint32_t>(e->addr.ByteLen); },
        [&](Entry* e, uint32_t start, uint32_t end) {
          // Opens a frame; End is the last byte included, as the length taken in Read shows.
          Frame f;
          f.area = group;
          f.Interval = interval;
          f.Start = start;
          f.End = end;
          f.points.push_back(e);
          frames.push_back(std::move(f));
        },
        [&](Entry* e, uint32_t end) {
          // Extends the frame opened last, so PackRuns has to report a run's first point before
          // the ones joining it.
          frames.back().End = end;
          frames.back().points.push_back(e);
        });
  }
  return frames;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : Base(std::move(row)) {
  auto ch = GetDataChannel();
  // Points into the channel's option record, not at a copy, so the defaults set in Init change
  // that record. It stays null when the options could not be prepared.
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options) ads_ = ch->Options->Get<AdsChannel>();
  SetAddress(ch->Address);
}

Result<> Collector::Init() {
  AdsChannel& o = *ads_;
  if (o.ReadTimeout <= 100) o.ReadTimeout = 100;
  if (o.FrameInterval <= 0) o.FrameInterval = 10;
  if (o.ConnectTimeout <= 0) o.ConnectTimeout = 5;
  Logger().Info("channel init");
  // Replies carry the request's invoke ID, so a late one is skipped without a drain.
  SetTiming({.frameInterval = std::chrono::milliseconds::zero(),
             .linkIdleTimeout = std::chrono::seconds::zero(),
             .offlineBeyondLimit = false});
  auto opt = std::make_shared<pa::Option>();
  opt->ConnectTimeout = std::chrono::seconds(o.ConnectTimeout);
  opt->ReadTimeout = std::chrono::milliseconds(o.ReadTimeout);
  opt->IdleTimeout = o.LinkIdleTimeout > 0 ? std::chrono::duration_cast<pa::Duration>(std::chrono::seconds(o.LinkIdleTimeout))
                                           : std::chrono::duration_cast<pa::Duration>(std::chrono::seconds(180));
  const log::Log logger = Logger();
  opt->Logger = [logger](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    logger.Debug("{}", line);
  };
  opt->Target = o.Target;
  opt->Sender = o.Sender;
  if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
  if (o.Port <= 0) return Failf("invalid port: {}", o.Port);
  SetAddress(fmt::format("{}:{}", o.IP, o.Port));
  auto client = pa::NewTCPClient(o.IP, static_cast<int>(o.Port), std::move(opt));
  if (!client) return Fail(client.error());
  auto link = std::make_shared<Link>();
  link->client = std::move(*client);
  SetLinks(std::move(link));
  return {};
}

Result<AdsPoint> Collector::Parse(Device&, MeasurePoint& point) {
  if (point.DevicePoint.Virtual || point.DevicePoint.Addr.empty()) return AdsPoint{};
  auto a = parseAddress({point.DevicePoint.Addr, point.DevicePoint.Type, point.DevicePoint.ValueType, point.IsArray});
  if (!a) return Failf("parse address error: {}", a.error().What());
  // The parser may have changed the type, for example string points become char, and the row must
  // agree with the record.
  point.DevicePoint.ValueType = a->ValueType;
  return a;
}

std::vector<Frame> Collector::Plan(Table& table, plc::SlaverMap& slavers) {
  return genFrames(table, ads_->ReadTimeoutTimes, slavers);
}

Result<> Collector::Read(Link& link, Frame& frame) {
  // Both ends are included: 100 to 107 is 8 bytes. The result is 0 only when End is one below
  // Start.
  const uint32_t length = frame.End - frame.Start + 1;
  if (length == 0) return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  // Set before the request, so a failed read counts as an attempt too.
  frame.Time = plc::SteadyClock::now();
  auto data = link.client->Read(frame.area, frame.Start, length);
  if (!data) return Fail(data.error());
  const log::Log& logger = Logger();
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        const auto unsupported = [&](const Error& err) {
          DecodeLog().Warn("{}, deviceID:{}, pointID:{}", err.What(), p.DevicePoint.DeviceID, p.DevicePoint.PointID);
        };
        if (e.addr.ArraySize > 0) {
          auto items = decodeArray(e.addr, frame.Start, *data);
          if (!items) return unsupported(items.error());
          plc::PublishItems(p, static_cast<size_t>(e.addr.ArraySize), *items, logger);
          return;
        }
        auto v = decodePointValue(e.addr, frame.Start, *data);
        if (!v) return unsupported(v.error());
        // An empty result publishes nothing; a type error is logged for this point and the rest of
        // the frame goes on.
        if (*v) plc::Publish(p, **v, logger);
      },
      DecodeLog());
  return {};
}

Result<> Collector::Write(Link& link, MeasurePoint& point, const AdsPoint* a, std::string_view text) {
  Result<> r;
  if (!a || a->ByteLen <= 0) {
    // Nothing on the link serves a point whose address did not parse.
    r = Failf("point has no valid address: {}", point.DevicePoint.PointID);
  } else {
    // The callback fetches the single byte at the point's offset and runs only for bit values, so
    // number writes cost one request.
    auto bytes = getValueData(text, *a, [&] { return link.client->Read(a->GroupIndex, a->Addr, 1); });
    r = bytes ? link.client->Write(a->GroupIndex, a->Addr, *bytes) : Result<>(Fail(bytes.error()));
  }
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

Result<> Collector::WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
  return WriteEach(link, device, values);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::ads
