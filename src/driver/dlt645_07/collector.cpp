/*
 * Polls DL/T 645 meters for one channel and publishes the decoded values. The constructor takes
 * the channel's option record, Init completes it and builds the link through the edition's factory
 * functions, Parse turns each point into a Record from the item table, Plan makes one frame per
 * readable point, and Read sends a frame and decodes the answer. An Edition is a table plus three
 * factories, so the polling code has no edition-specific branches. Init must set dtu_ before a
 * link is in use, because Release decides by it how to let the link go.
 */
#include "driver/dlt645_07/collector.h"

#include <fmt/format.h>

#include "driver/protocol.h"
#include "dtu/dtu.h"

namespace corvane::driver::dlt645_07 {

namespace p07 = protocol::dlt645_07;
using namespace std::chrono_literals;

namespace {

// Defaults written back into the channel's options at start.
constexpr int64_t kMinReadTimeout = 100;       // milliseconds
// Init passes the template a frameInterval of 0; this value acts as the read interval of points
// whose own UpdateInterval is 0 or less.
constexpr int64_t kDefaultFrameInterval = 10;  // milliseconds
// Plan substitutes this for a ReadTimeoutTimes of 0 or less; the option itself keeps what it had.
constexpr int64_t kDefaultTimeoutTimes = 20;
constexpr auto kDefaultConnectTimeout = 1s;
constexpr auto kDefaultLinkIdle = 180s;

// Entries are stored by identifier, so adding one twice would keep the later row. Every address a
// point may use has to be listed here, because parsePoint refuses the rest.
ItemTable MakeItems() {
  ItemTable t;
  auto add = [&](uint32_t id, int size, double factor, bool is_signed = false, bool is_time = false) {
    t[id] = DataItem{.ByteSize = size, .Factor = factor, .IsTime = is_time, .Signed = is_signed};
  };
  // Combined energies carry the direction in their top bit; forward and reverse ones do not.
  add(0x00000000, 4, 0.01, true);
  // The tariff sits in the second-lowest byte: tariff 3 gives 0x00010300 and 0x00020300.
  for (uint32_t tariff = 0; tariff <= 4; ++tariff) {
    add(0x00010000 + tariff * 0x100, 4, 0.01);
    add(0x00020000 + tariff * 0x100, 4, 0.01);
  }
  add(0x00030000, 4, 0.01, true);
  add(0x00040000, 4, 0.01, true);
  for (uint32_t phase = 1; phase <= 3; ++phase) {
    add(0x02010000 + phase * 0x100, 2, 0.1);
    add(0x02020000 + phase * 0x100, 3, 0.001, true);
  }
  for (uint32_t phase = 0; phase <= 3; ++phase) {
    add(0x02030000 + phase * 0x100, 3, 0.0001, true);
    add(0x02040000 + phase * 0x100, 3, 0.0001, true);
    add(0x02050000 + phase * 0x100, 3, 0.0001);
  }
  add(0x02060000, 2, 0.001, true);
  add(0x02800002, 2, 0.01);
  add(0x1D000001, 3, 1);
  // Time items have factor 0, meaning no scaling. The explicit false is there only to reach the
  // is_time argument.
  add(0x1D000101, 6, 0, false, true);
  add(0x1E000001, 3, 1);
  add(0x1E000101, 6, 0, false, true);
  for (uint32_t id : {0x00900100u, 0x00900101u, 0x00900200u, 0x00900201u}) add(id, 4, 0.01);
  return t;
}

// The aliasing constructor with an empty owner gives a pointer without a reference count, so
// dropping the last copy does not delete the process-wide server.
std::shared_ptr<net::DTUConnector> ProcessDTUServer() {
  return std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
}

// A base-16 integer with an optional sign and no prefix, within 64 bits.
Result<int64_t> ParseHex64(std::string_view s) {
  // Keeps the full input for the error texts, since s loses its sign below.
  const std::string_view text = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches an empty input as well as a lone "+" or "-".
  if (s.empty()) return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
    // The next shift moves the top four bits out, so they must still be zero; a 17th significant
    // digit fails here.
    if (v > (UINT64_MAX >> 4)) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
    v = v << 4 | static_cast<uint64_t>(d);
  }
  // The negative side reaches one further: -8000000000000000 is accepted, 8000000000000000 is not.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (v > limit) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  // Negating in unsigned arithmetic avoids signed overflow for the magnitude 2^63, which becomes
  // the smallest int64_t.
  return negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

// The three factories match the function pointers of Edition and differ only in the client they
// wrap. The uint32_t argument makes HandlerLink send the identifier at full width.
std::unique_ptr<MeterLink> Tcp07(std::string_view host, int port, std::shared_ptr<p07::Option> o) {
  return std::make_unique<HandlerLink<p07::Handler, uint32_t>>(p07::NewTCPClient(host, port, std::move(o)));
}
std::unique_ptr<MeterLink> Serial07(net::SerialConfig c, std::shared_ptr<p07::Option> o) {
  return std::make_unique<HandlerLink<p07::Handler, uint32_t>>(p07::NewSerialClient(std::move(c), std::move(o)));
}
std::unique_ptr<MeterLink> Dtu07(std::string id, std::shared_ptr<p07::Option> o) {
  return std::make_unique<HandlerLink<p07::Handler, uint32_t>>(p07::NewDTUClient(std::move(id), std::move(o)));
}

}  // namespace

// Built once on first use and kept for the life of the program, so the address stored in
// Edition2007 stays valid.
const ItemTable& Items() {
  static const ItemTable t = MakeItems();
  return t;
}

const Edition& Edition2007() {
  static const Edition e{.items = &Items(), .tcp = Tcp07, .serial = Serial07, .dtu = Dtu07};
  return e;
}

// The length test comes first, so dev_addr[0] exists. A sign needs its own test because ParseHex64
// accepts one: "+00000000012" has 12 characters and would parse. Twelve hex digits fill at most 48
// bits, so a station key is never negative and cannot equal the -1 default of Record::Meter.
Result<int64_t> parseMeter(std::string_view dev_addr) {
  if (dev_addr.size() != 12) return Failf("invalid meter address: {}", dev_addr);
  auto v = ParseHex64(dev_addr);
  if (!v || dev_addr[0] == '+' || dev_addr[0] == '-') return Failf("invalid meter address: {}", dev_addr);
  return *v;
}

// Both addresses must parse, the meter's first, so a point with two bad addresses reports the
// meter. An empty record has ByteSize 0, which Plan takes as "do not read".
Result<Record> parsePoint(const ItemTable& items, const PointRow& point) {
  Record rec;
  if (point.Virtual || point.Addr.empty()) return rec;
  auto meter = parseMeter(point.DevAddr);
  if (!meter) return Fail(meter.error());
  auto id = ParseHex64(point.Addr);
  if (!id) return Fail(id.error());
  // Higher bits are dropped without an error: "100010000" looks up 0x00010000, and "-1" looks up
  // 0xFFFFFFFF.
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(*id));
  auto it = items.find(low);
  // An item outside the table would be polled without a way to decode it.
  if (it == items.end()) return Failf("data item not supported: {}", point.Addr);
  rec.Addr = low;
  rec.ByteSize = it->second.ByteSize;
  rec.IsTime = it->second.IsTime;
  rec.Signed = it->second.Signed;
  rec.Meter = *meter;
  return rec;
}

// The row has been moved into Base, so the body reads it back through GetDataChannel. option_
// points into the channel's own options and stays null when the record is absent, which HasOptions
// reports.
Collector::Collector(std::shared_ptr<models::DataChannel> row, const Edition& edition)
    : Base(std::move(row)), edition_(edition) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<DL645Channel>())
    option_ = ch->Options->Get<DL645Channel>();
}

// Needs a non-null option_. The first two defaults are written through the reference into the
// channel's record, while the timeouts further down are only replaced in local values.
Result<> Collector::Init() {
  auto& o = *option_;
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval <= 0) o.FrameInterval = kDefaultFrameInterval;
  Logger().Info("channel init");
  // One value serves both the template's timing and the library's IdleTimeout, so the two agree on
  // when a link is idle.
  const auto link_idle = o.LinkIdleTimeout <= 0 ? kDefaultLinkIdle : std::chrono::seconds(o.LinkIdleTimeout);
  // The link drains stale and late replies itself; a meter reaches offline at readTimeoutTimes; a
  // lost link is tried again after 1 s.
  SetTiming({.frameInterval = 0ms, .linkIdleTimeout = link_idle, .offlineBeyondLimit = false, .reconnectPause = 1s});

  auto option = std::make_shared<p07::Option>();
  option->ConnectTimeout = o.ConnectTimeout <= 0 ? kDefaultConnectTimeout : std::chrono::seconds(o.ConnectTimeout);
  option->ReadTimeout = std::chrono::milliseconds(o.ReadTimeout);
  option->IdleTimeout = link_idle;
  // The logger is captured by value because the callback lives on in the option after Init
  // returns.
  option->Logger = [logger = Logger()](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("{}", line);
  };

  auto link = std::make_shared<Link>();
  // Cleared first so that a repeated Init with another link mode does not leave Release on the DTU
  // path.
  dtu_ = false;
  if (o.LinkMode == "dtu") {
    if (o.DTUID.empty()) return Fail("dtu id is required");
    // Has to be set before the factory call, which receives this option.
    option->DTUServer = ProcessDTUServer();
    link->meter = edition_.dtu(o.DTUID, option);
    dtu_ = true;
  } else if (o.LinkMode == "net" || o.LinkMode == "serial_net") {
    link->meter = edition_.tcp(o.IP, static_cast<int>(o.Port), option);
  } else {
    // Every mode not named above is treated as a serial line, including an empty one.
    if (o.SerialPort.empty()) return Fail("serial port is required");
    link->meter = edition_.serial(plc::SerialSettings(o), option);
  }
  // Reached only when the mode's settings were complete; the failing returns above hand no link to
  // the template.
  SetLinks(std::move(link));
  return {};
}

// Changes the point as well as returning its record. The at() lookup cannot miss, because
// parsePoint took Addr from this same table; virtual points have ByteSize 0 and keep their
// configured factor.
Result<Record> Collector::Parse(Device&, MeasurePoint& point) {
  auto rec = parsePoint(*edition_.items, point.DevicePoint);
  if (!rec) return Fail(rec.error());
  // The item's scale replaces whatever the point was configured with.
  if (rec->ByteSize > 0) point.DevicePoint.Factor = edition_.items->at(rec->Addr).Factor;
  return rec;
}

// Points of one meter share one Slaver, found by the numeric address, so "00000000000A" and
// "00000000000a" are the same station and the first spelling is the one stored.
std::vector<Collector::Frame> Collector::Plan(Table& table, plc::SlaverMap& slavers) {
  const int64_t times = option_->ReadTimeoutTimes <= 0 ? kDefaultTimeoutTimes : option_->ReadTimeoutTimes;
  std::vector<Frame> frames;
  for (Entry& e : table) {
    if (e.addr.ByteSize == 0) continue;
    const auto& dp = e.point->DevicePoint;
    if (!slavers.contains(e.addr.Meter)) {
      auto s = std::make_shared<plc::Slaver>();
      s->devAddr = dp.DevAddr;
      s->slaverAddr = e.addr.Meter;
      s->idleTimeout = 0;  // an offline meter is read like any other
      s->readTimeoutTimes = times;
      slavers.emplace(e.addr.Meter, std::move(s));
    }
    Frame f;
    // The number is the station key; the text address goes into area because Read passes it to the
    // link.
    f.Station = e.addr.Meter;
    f.area = dp.DevAddr;
    f.Start = f.End = e.addr.Addr;
    // An interval of 0 or less reads the point in every pass, a pass being frameInterval apart.
    f.Interval = dp.UpdateInterval > 0 ? dp.UpdateInterval : option_->FrameInterval;
    // Stores the entry's address, so the table's entries must stay in place while the frames are
    // used.
    f.points.push_back(&e);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Fails only when the request itself fails. A short or undecodable answer is logged and returns
// success, so it is not reported as a failed read of the meter.
Result<> Collector::Read(Link& link, Frame& frame) {
  // Stamped before the request, so a read that fails is stamped too.
  frame.Time = plc::SteadyClock::now();
  // Plan puts exactly one point into each frame.
  Entry& e = *frame.points.front();
  auto value = link.meter->Read(frame.area, e.addr.Addr);
  if (!value) return Fail(value.error());
  // The meter answered: a value that does not decode is its point's fault, not the meter's.
  const log::Log& logger = Logger();
  MeasurePoint& p = *e.point;
  const auto size = static_cast<size_t>(e.addr.ByteSize);
  if (value->size() < size) {
    logger.Warn("parse value error: {} value bytes, the item takes {}", value->size(), size);
    return {};
  }
  // Bytes beyond the item's size are ignored: five received for a four-byte item decode from the
  // first four.
  const std::span<const uint8_t> bytes(value->data(), size);
  if (e.addr.IsTime) {
    auto t = p07::ParseTime(bytes);
    if (!t) {
      logger.Warn("parse time error: {}", t.error().What());
      return {};
    }
    plc::Publish(p, Value(*t), logger);
    return {};
  }
  auto n = p07::ParseValue(bytes, e.addr.Signed);
  if (!n) {
    logger.Warn("parse value error: {}", n.error().What());
    return {};
  }
  plc::Publish(p, Value(*n), logger);
  return {};
}

void Collector::Release(Link& link) {
  // The modem's connection stays with the DTU server: only the idle timer stops.
  if (dtu_) {
    link.meter->StopIdle();
    return;
  }
  Base::Release(link);
}

Result<> Collector::notRunning() const {
  return Failf("dlt645 collector not running: {}", GetDataChannel()->Name);
}

// The name is copied first because it is logged again after the base class has stopped.
Result<> Collector::Stop() {
  const std::string name = GetDataChannel()->Name;
  Logger().Info("stop dlt645 collector: {}", name);
  auto r = Base::Stop();
  Logger().Info("dlt645 collector finished: {}", name);
  return r;
}

// A refused single write is logged here; the batch form below only returns the error.
Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  if (!IsRunning()) {
    auto r = notRunning();
    Logger().Info("set value error: {}", r.error().What());
    return r;
  }
  return Base::SetValue(req);
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!IsRunning()) return notRunning();
  return Base::BatchSetValue(req);
}

// The collector keeps a reference to the edition, which works because Edition2007 returns a static
// object.
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row), Edition2007());
}

}  // namespace corvane::driver::dlt645_07
