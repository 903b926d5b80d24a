/*
 * Runs Modbus channels for the PLC template. Init turns the options into a link, or a main and a
 * backup for Modbus TCP; Parse and Plan prepare points and frames; Read fetches one frame and
 * decodes it into its points; writes go through a Writer. The slave id is state of the link's
 * handler, so selecting a slave and sending its request must run as one pair. Init relies on the
 * option record found by the constructor and fails without it.
 */
#include "driver/modbus/collector.h"

#include <fmt/format.h>

#include "driver/modbus/decode.h"
#include "driver/modbus/descriptor.h"
#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "net/serial.h"

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;
using namespace std::chrono_literals;

namespace {

// The serial link closes after a minute without exchanges, whatever the channel says.
constexpr auto kSerialIdle = 60s;
// ReadTimeout is raised to at least this many milliseconds (written back into the options).
constexpr int64_t kMinReadTimeout = 100;
// FrameInterval below 1 ms becomes this (written back).
constexpr int64_t kDefaultFrameInterval = 10;
// LinkIdleTimeout of 0 or less.
constexpr auto kDefaultLinkIdle = 180s;

// The process DTU server as the DTU links' connection source (it lives for the whole process).
std::shared_ptr<net::DTUConnector> ProcessDTUServer() {
  // An empty owner with a raw pointer makes a shared_ptr that owns nothing, so dropping the last
  // copy does not delete the server.
  return std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
}

// Applies the settings common to all link kinds and wraps the handler, whatever its concrete type,
// into a Link.
template <typename H>
std::shared_ptr<Link> Configure(std::shared_ptr<H> h, std::chrono::milliseconds timeout, net::Duration idle,
                                const log::Log& logger) {
  h->SetTimeout(timeout);
  h->SetIdleTimeout(idle);
  // Both callbacks hold their own copy of the logger, because the handler keeps them after this
  // call returns. The second one tells whether debug lines are wanted.
  h->SetLogger(
      [logger](std::string_view line) {
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        logger.Debug("{}", line);
      },
      [logger] { return logger.Enabled(log::Level::Debug); });
  auto link = std::make_shared<Link>();
  link->handler = h;
  // The link keeps the handler and the client works over the same one, so a slave id set through
  // link->handler applies to the client's requests. The move comes last because h is still needed
  // above.
  link->client = mb::NewClient(std::move(h));
  return link;
}

// Where a fault inside one point's decoding is logged.
const log::Log& DecodeFaults() {
  static const log::Log l = log::Module("modbus");
  return l;
}

}  // namespace

// The writes' view of the link in use; used under the collector's lock.
class Collector::Writer final : public WriteLink {
 public:
  Writer(Collector& c, Link& link) : c_(c), link_(link) {}
  // Gives the write functions the same slave and node selection that Read uses, without handing
  // them the collector.
  void prepareDevice(const Record& a) override { c_.select(link_, a.SlaverAddr, a.NodeID); }
  void drain() override { link_.Abandon(c_.timing().frameInterval); }
  mb::Client& client() override { return *link_.client; }

 private:
  // References only: a Writer lives on the stack of one Write or WriteDevice call and must not
  // outlast it.
  Collector& c_;
  Link& link_;
};

// option_ points into the row's options, so that record must stay in place while the collector
// uses it. If preparation fails or the record is missing, option_ stays null, which HasOptions
// reports and Init turns into an error.
Collector::Collector(std::shared_ptr<models::DataChannel> row) : Base(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<ModbusChannel>()) {
    option_ = ch->Options->Get<ModbusChannel>();
    SetAddress(ch->Address);
  }
}

Result<> Collector::Init() {
  if (!option_) return Fail("data channel option is empty");
  auto& o = *option_;
  const auto link_idle = o.LinkIdleTimeout <= 0 ? kDefaultLinkIdle : std::chrono::seconds(o.LinkIdleTimeout);
  if (o.ReadTimeout <= kMinReadTimeout) o.ReadTimeout = kMinReadTimeout;
  if (o.FrameInterval <= 0) o.FrameInterval = kDefaultFrameInterval;
  const auto read_timeout = std::chrono::milliseconds(o.ReadTimeout);
  // The template gets the channel's idle limit for every link kind, while a serial handler below
  // gets kSerialIdle instead.
  SetTiming({.frameInterval = std::chrono::milliseconds(o.FrameInterval), .linkIdleTimeout = link_idle});
  const log::Log& logger = Logger();
  const std::string protocol = Protocol();
  // Called by the branches that need an IP and port, so a DTU or serial channel may leave both
  // empty.
  auto tcp_address = [&]() -> Result<std::string> {
    if (o.IP.empty() || o.Port == 0) return Fail("ip or port is empty");
    return fmt::format("{}:{}", o.IP, o.Port);
  };

  if (protocol == kProtocolModbusTCP) {
    auto addr = tcp_address();
    if (!addr) return Fail(addr.error());
    auto main = Configure(mb::NewTCPClientHandler(*addr), read_timeout, link_idle, logger);
    kind_ = LinkKind::TCP;
    SetAddress(*addr);
    std::shared_ptr<Link> backup;
    // Without both a second IP and a second port the backup stays null and the channel runs on the
    // main link alone.
    if (!o.IP2.empty() && o.Port2 > 0) {
      std::string addr2 = fmt::format("{}:{}", o.IP2, o.Port2);
      backup = Configure(mb::NewTCPClientHandler(addr2), read_timeout, link_idle, logger);
      SetAddress(addr2);
    }
    SetLinks(std::move(main), std::move(backup));
    return {};
  }
  if (protocol == kProtocolModbusRTU) {
    const std::string& mode = o.LinkMode;
    if (mode == "net" || mode == "serial_net") {
      auto addr = tcp_address();
      if (!addr) return Fail(addr.error());
      SetLinks(Configure(mb::NewTCPRTUClientHandler(*addr), read_timeout, link_idle, logger));
      kind_ = LinkKind::TCPRTU;
    } else if (mode == "dtu") {
      if (o.DTUID.empty()) return Fail("dtu id is required");
      // The typed handler is kept beside the link, which sees only the base class, because Release
      // needs StopIdleTimer; lora_ is kept in the same way for SetNodeID.
      dtu_ = mb::NewDTUClientHandler(o.DTUID, ProcessDTUServer());
      SetLinks(Configure(dtu_, read_timeout, link_idle, logger));
      kind_ = LinkKind::DTU;
    } else if (mode == "lora") {
      lora_ = mb::NewLoraClientHandler(fmt::format("{}:{}", o.IP, o.Port), o.LoraID);
      SetLinks(Configure(lora_, read_timeout, link_idle, logger));
      kind_ = LinkKind::LoRa;
    } else {
      // Any mode not named above, an empty one included, is taken as a serial port.
      if (o.SerialPort.empty()) return Fail("failure to init modbus collector: serial port not found");
      SetLinks(Configure(mb::NewRTUClientHandler(plc::SerialSettings(o)), read_timeout, kSerialIdle, logger));
      kind_ = LinkKind::Serial;
    }
    return {};
  }
  logger.Error("unknown protocol: {}", protocol);
  return Fail("unknown modbus protocol");
}

Result<Record> Collector::Parse(Device&, MeasurePoint& point) {
  const bool lora = option_ && option_->LinkMode == "lora";
  return parsePoint(point, lora, Logger());
}

// Dereferences option_, so it may run only when the constructor has found a record.
std::vector<Frame> Collector::Plan(Table& table, plc::SlaverMap& slavers) {
  return genFrames(table, {option_->DeviceIdleTimeout, option_->ReadTimeoutTimes}, slavers);
}

// The choice holds until the next call, so it must directly precede the request it is meant for.
// The node matters only on a LoRa link.
void Collector::select(Link& link, int64_t slave, std::string_view node) {
  link.handler->SetSlaveId(static_cast<uint8_t>(slave));
  if (kind_ == LinkKind::LoRa && lora_) (void)lora_->SetNodeID(node);
}

Result<> Collector::Read(Link& link, Frame& frame) {
  // The LoRa node of the frame's first point.
  select(link, frame.Station, frame.points.empty() ? std::string_view() : frame.points.front()->addr.NodeID);
  const auto start = static_cast<uint16_t>(frame.Start);
  // Both ends count: Start 100 and End 109 read 10. A span of 65536 is cut to 0 by the 16 bits and
  // refused by the next check.
  const auto qty = static_cast<uint16_t>(frame.End - frame.Start + 1);
  if (qty == 0) return Failf("frame start or end address invalid: {} ~ {}", frame.Start, static_cast<uint16_t>(frame.End));
  // The protocol's limits of one read: 2000 coils or inputs, 125 registers.
  if ((frame.area <= 2 && qty > 2000) || (frame.area > 2 && qty > 125))
    return Failf("frame length out of range, fc:{}, length:{}", frame.area, qty);
  // Stamped before the request, so a read that fails also leaves the new time in the frame.
  frame.Time = plc::SteadyClock::now();
  Result<mb::Bytes> data;
  switch (frame.area) {
    case 1: data = link.client->ReadCoils(start, qty); break;
    case 2: data = link.client->ReadDiscreteInputs(start, qty); break;
    case 3: data = link.client->ReadHoldingRegisters(start, qty); break;
    case 4: data = link.client->ReadInputRegisters(start, qty); break;
    default: return Failf("frame fc invalid, fc:{}", frame.area);
  }
  if (!data) return Fail(data.error());
  const log::Log& logger = Logger();
  // Two logs are in play: the decoder's messages go to the collector's logger, faults in a point's
  // decoding to the shared "modbus" one.
  DecodePoints(frame, [&](Entry& e) { decodePoint(frame, e, *data, logger); }, DecodeFaults());
  return {};
}

Result<> Collector::Write(Link& link, MeasurePoint& point, const Record* addr, std::string_view text) {
  Writer w(*this, link);
  return writePoint(w, point, addr, text);
}

Result<> Collector::WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
  Writer w(*this, link);
  // Copied from a map, so the batch gets its points sorted by ID, not in the order the caller set
  // them.
  std::vector<std::pair<std::string, std::string>> list(values.begin(), values.end());
  // Looks up the row and parsed address of an ID. An unknown ID gives two nulls; a point without a
  // table entry gives its row and a null address.
  return writeDeviceBatch(w, list, [&](std::string_view pid) -> std::pair<MeasurePoint*, const Record*> {
    auto p = device.PointMap.Find(pid);
    if (!p) return {nullptr, nullptr};
    const Entry* e = Points().Find(*p);
    // The raw pointer does not keep the point alive: the device's PointMap has to hold it until
    // the batch ends.
    return {p.get(), e ? &e->addr : nullptr};
  });
}

void Collector::Release(Link& link) {
  // The modem's connection stays with the DTU server: only the idle timer stops.
  if (kind_ == LinkKind::DTU) {
    if (dtu_) dtu_->StopIdleTimer();
    return;
  }
  Base::Release(link);
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::modbus
