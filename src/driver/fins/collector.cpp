/*
 * Reads and writes FINS points over one client per remote address, as the protocol side of the PLC
 * template. Parse turns a point into a record, Plan packs records into frames, and Read fetches
 * one frame and publishes its points; Write uses the same record to reach a single point. fins_
 * points into the channel's options and has to be set before Init, Plan or makeLink runs. One
 * client serves several nodes, so Read and writeOne set the destination before their first
 * request.
 */
#include "driver/fins/collector.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "driver/protocol.h"

namespace corvane::driver::fins {

namespace pf = protocol::fins;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kDefaultInterval = 1000;  // ms; update intervals of 0 or less
// A FINS word takes two data bytes and a bit takes one, so either limit comes to 512 bytes of
// data.
constexpr uint32_t kWordLimit = 256, kBitLimit = 512;

// Faults inside one point's decoding, and the decoders' unsupported value types.
const log::Log& DecodeLog() {
  static const log::Log l = log::Module("fins");
  return l;
}

}  // namespace

// The map key orders the frames by node, area and interval. Frames keep pointers to the table's
// entries, so the table has to outlive them and keep its entries in place.
std::vector<Frame> genFrames(Table& table, int64_t readTimeoutTimes, plc::SlaverMap& slavers) {
  using Key = std::tuple<int64_t, uint8_t, int64_t>;  // node, area, interval
  std::map<Key, std::vector<Entry*>> groups;
  for (Entry& e : table) {
    MeasurePoint* p = e.point;
    // Left out are records without an area, write-only points and points of no length, such as the
    // string "D10.0H".
    if (!p || e.addr.MemoryArea == 0 || e.addr.ByteLen <= 0 || p->DevicePoint.AccessMode == "w") continue;
    // Done before the key is built, so that a point with interval 0 joins the group of those with
    // 1000.
    if (p->DevicePoint.UpdateInterval <= 0) p->DevicePoint.UpdateInterval = kDefaultInterval;
    const int64_t node = NodeKey(e.addr.Network, e.addr.Node, e.addr.Unit);
    groups[{node, e.addr.MemoryArea, p->DevicePoint.UpdateInterval}].push_back(&e);
    // Only an empty slot is filled: a node already in the map keeps its record, and DevAddr is the
    // text of the first point met.
    auto& slot = slavers[node];
    if (!slot) {
      slot = std::make_shared<plc::Slaver>();
      slot->devAddr = p->DevicePoint.DevAddr;
      slot->slaverAddr = node;
      slot->idleTimeout = 0;  // an offline node is read again at its frames' intervals
      slot->readTimeoutTimes = readTimeoutTimes;
    }
  }
  std::vector<Frame> frames;
  for (auto& [key, list] : groups) {
    const auto& [node, area, interval] = key;
    std::stable_sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) { return a->addr.Addr < b->addr.Addr; });
    plc::PackRuns(
        std::span(list), pf::IsBitMemoryArea(area) ? kBitLimit : kWordLimit, [](Entry* e) { return e->addr.Addr; },
        [](Entry* e) { return SpanOf(e->addr); },
        [&](Entry* e, uint32_t start, uint32_t end) {
          Frame f;
          f.Station = node;
          f.area = area;
          f.Interval = interval;
          f.Start = start;
          // End is inclusive: a frame from 100 to 102 is three addresses long, as Read counts it.
          f.End = end;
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

// The row is empty once moved into the base, so the body takes the channel from GetDataChannel.
// fins_ is a borrowed pointer into its options and stays null when preparation fails or the
// channel has no options.
Collector::Collector(std::shared_ptr<models::DataChannel> row) : Base(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options) fins_ = ch->Options->Get<FinsChannel>();
  SetAddress(ch->Address);
}

// Builds the client without connecting it. The time-outs are taken as they stand at this moment,
// so Init corrects them first; ReadTimeout is in milliseconds, the other two in seconds.
std::shared_ptr<Link> Collector::makeLink(const std::string& ip, int64_t port) {
  const FinsChannel& o = *fins_;
  auto link = std::make_shared<Link>();
  link->target = fmt::format("{}:{}", ip, port);
  link->client = pf::NewTCPClient(link->target, {o.DstNetwork, o.DstNode, o.DstUnit}, {o.SrcNetwork, o.SrcNode, 0},
                                  std::chrono::seconds(o.ConnectTimeout), std::chrono::milliseconds(o.ReadTimeout),
                                  std::chrono::seconds(o.DeviceIdleTimeout));
  const log::Log logger = Logger();
  link->client->SetLogger([logger](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("{}", line);
  });
  return link;
}

Result<> Collector::Init() {
  FinsChannel& o = *fins_;
  // Corrections go into the channel's own options. A short time-out is replaced, not clamped: 100
  // becomes 1000, while 101 stays.
  if (o.ReadTimeout <= 100) o.ReadTimeout = 1000;
  if (o.FrameInterval < 0) o.FrameInterval = 0;
  if (o.ConnectTimeout <= 0) o.ConnectTimeout = 3;
  Logger().Info("channel init");
  // The frame interval is the pause (a drain) before each request; the pass loop sleeps until
  // the next frame is due.
  SetTiming({.frameInterval = std::chrono::milliseconds(o.FrameInterval),
             .linkIdleTimeout = std::chrono::seconds::zero(),
             .offlineBeyondLimit = false});
  SetAddress(fmt::format("{}:{}", o.RemoteIP, o.RemotePort));
  std::shared_ptr<Link> backup;
  if (!o.RemoteIP2.empty()) backup = makeLink(o.RemoteIP2, o.RemotePort2);
  SetLinks(makeLink(o.RemoteIP, o.RemotePort), std::move(backup));
  return {};
}

Result<FinsPoint> Collector::Parse(Device&, MeasurePoint& point) {
  // Virtual points and points without an address get a record without an area: never read.
  if (point.DevicePoint.Virtual || point.DevicePoint.Addr.empty()) return FinsPoint{};
  auto dev = parseDeviceAddress(point.DevicePoint.DevAddr);
  if (!dev) return Fail(dev.error());
  auto a = parseAddress({point.DevicePoint.Addr, point.DevicePoint.Type, point.DevicePoint.ValueType, point.DevicePoint.PointID});
  if (!a) return Failf("parse address error: {}", a.error().What());
  a->Network = (*dev)[0];
  a->Node = (*dev)[1];
  a->Unit = (*dev)[2];
  // Written back so that the row names the type the parser settled on: "bit" for a bool or a flag
  // prefix such as TS, "char" for a string. Parsing the same point again gives the same type.
  point.DevicePoint.ValueType = a->ValueType;
  return a;
}

std::vector<Frame> Collector::Plan(Table& table, plc::SlaverMap& slavers) {
  return genFrames(table, fins_->ReadTimeoutTimes, slavers);
}

Result<> Collector::Read(Link& link, Frame& frame) {
  const auto st = frame.Station;
  // Undoes NodeKey: network 1, node 10, unit 0 is 0x010A00, and each cast keeps the low byte of
  // its shift.
  link.client->SetDst({static_cast<uint8_t>(st >> 16), static_cast<uint8_t>(st >> 8), static_cast<uint8_t>(st)});
  // In 64 bits an End before Start gives 0 or a huge count, and the test below refuses both. The
  // same test keeps the later casts to uint16_t lossless.
  const uint64_t count = uint64_t{frame.End} - frame.Start + 1;
  if (count == 0 || count > 0xFFFF || frame.Start > 0xFFFF)
    return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  Logger().Debug("read {:x} area: start={} len:{}", frame.area, frame.Start, count);
  frame.Time = plc::SteadyClock::now();
  const log::Log& logger = Logger();
  if (!IsWordArea(frame.area)) {
    auto flags = link.client->ReadBits(frame.area, static_cast<uint16_t>(frame.Start), 0, static_cast<uint16_t>(count));
    if (!flags) return Fail(flags.error());
    DecodePoints(
        frame,
        [&](Entry& e) {
          MeasurePoint& p = *e.point;
          if (p.DevicePoint.Type != "bool" || e.addr.Addr < frame.Start) return;
          const size_t i = e.addr.Addr - frame.Start;
          if (e.addr.ArraySize > 0) {
            const size_t n = static_cast<size_t>(e.addr.ArraySize);
            // A flag array is published whole or not at all, unlike a word array, for which
            // decodeArray returns the part that fits.
            if (i + n > flags->size()) return;
            ValueList states;
            for (size_t k = 0; k < n; ++k) states.push_back(Value(static_cast<bool>((*flags)[i + k])));
            plc::PublishStates(p, states, logger);
          } else if (i < flags->size()) {
            plc::Publish(p, Value(static_cast<bool>((*flags)[i])), logger);
          }
        },
        DecodeLog());
    return {};
  }
  auto data = link.client->ReadBytes(frame.area, static_cast<uint16_t>(frame.Start), static_cast<uint16_t>(count));
  if (!data) return Fail(data.error());
  DecodePoints(
      frame,
      [&](Entry& e) {
        MeasurePoint& p = *e.point;
        // Costs only this point its value: the read still succeeds and the frame's other points
        // are decoded.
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
        if (*v) plc::Publish(p, **v, logger);
      },
      DecodeLog());
  return {};
}

Result<> Collector::writeOne(Link& link, const MeasurePoint& point, const FinsPoint& a, std::string_view text) {
  if (a.MemoryArea == 0) return Failf("memory area not supported:{}", 0);
  pf::Client& c = *link.client;
  c.SetDst({a.Network, a.Node, a.Unit});
  const uint16_t addr = static_cast<uint16_t>(a.Addr);
  if (point.DevicePoint.Type == "bool") {
    auto on = plc::ParseOnOff(text);
    if (!on) return Fail(on.error());
    if (!IsWordArea(a.MemoryArea)) return c.WriteBits(a.MemoryArea, addr, static_cast<uint8_t>(a.BitOffset), {*on});
    // The parser lets indexes up to 255 through; past 15 the bit would lie outside the word.
    if (a.BitOffset > 15) return Failf("bit index out of range: {}", a.BitOffset);
    // CIO10.5 writes bit 5 of word 10 in area 0x30, so the word's other bits need not be read
    // first.
    if (const uint8_t bits = BitAreaOf(a.MemoryArea); bits != 0)
      return c.WriteBits(bits, addr, static_cast<uint8_t>(a.BitOffset), {*on});
    // Timer/counter values and index registers have no bit access: read, modify, write the word.
    auto word = c.ReadBytes(a.MemoryArea, addr, 1);
    if (!word) return Fail(word.error());
    Bytes w = std::move(*word);
    // Same byte order as in decodePointValue: bit 10 is mask 0x04 in byte 0.
    uint8_t& byte = w[a.BitOffset < 8 ? 1 : 0];
    const auto mask = static_cast<uint8_t>(1u << (a.BitOffset % 8));
    byte = *on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    return c.WriteBytes(a.MemoryArea, addr, w);
  }
  auto bytes = getValueData(text, a.ValueType);
  if (!bytes) return Fail(bytes.error());
  if (IsWordArea(a.MemoryArea) && bytes->size() % 2) {
    // One byte into a word: the word's first byte (where reads take it), the second kept.
    auto word = c.ReadBytes(a.MemoryArea, addr, 1);
    if (!word) return Fail(word.error());
    Bytes w = std::move(*word);
    // Writing a uint8 of 7 over the word 0x1234 sends 0x0734.
    w[0] = (*bytes)[0];
    return c.WriteBytes(a.MemoryArea, addr, w);
  }
  return c.WriteBytes(a.MemoryArea, addr, *bytes);
}

// A point without a record fails like one without an area. A failure is logged here and also
// handed to the caller.
Result<> Collector::Write(Link& link, MeasurePoint& point, const FinsPoint* addr, std::string_view text) {
  auto r = addr ? writeOne(link, point, *addr, text) : Failf("memory area not supported:{}", 0);
  if (!r) Logger().Info("set value failure: {}", r.error().What());
  return r;
}

Result<> Collector::WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
  return WriteEach(link, device, values);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::fins
