// What the collectors of the serial-line PLC libraries (a handler over a TCP, serial or DTU
// link, one station number set before each request) share on the template: their link record,
// the channel defaults and link set-up, the planning of frames per station, area and interval,
// and the standard log of decoders.
#pragma once
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/plc/plc.h"
#include "driver/protocol.h"
#include "dtu/dtu.h"
#include "models/link_options.h"

namespace corvane::driver::plc {

// The link of a channel: the library's handler, whose option's Station the collector sets before
// each request (under the collector's lock).
template <typename Handler>
struct HandlerLink {
  std::unique_ptr<Handler> handler;
  Result<> Connect() { return handler->Connect(); }
  Result<> Close() { return handler->Close(); }
  void Abandon(SteadyClock::duration d) { handler->Abandon(d); }
};

// Writes the channel's defaults back (read time-out at least 100 ms, frame interval 10 ms,
// connect time-out 5 s) and gives the template's timing: no pause between frames (the link
// drains stale and late input itself), the link idle time-out (180 s when not set), a station
// offline at the time-out after readTimeoutTimes.
Timing SerialPLCDefaults(models::SerialPLCChannel& o);

// The link's option record: the channel's time-outs, the timing's idle time-out, the trace at
// debug level in the channel's log.
template <typename Option>
std::shared_ptr<Option> SerialPLCOption(const models::SerialPLCChannel& o, const Timing& t, const log::Log& logger) {
  auto option = std::make_shared<Option>();
  option->ConnectTimeout = std::chrono::seconds(o.ConnectTimeout);
  option->ReadTimeout = std::chrono::milliseconds(o.ReadTimeout);
  option->IdleTimeout = t.linkIdleTimeout;
  option->Logger = [logger](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("{}", line);
  };
  return option;
}

// The handler of the channel's link mode: "net" (tcp(), its address "host:port" into *address),
// "dtu" (dtu()) or else a serial port (serial()); the settings each needs are checked first.
template <typename Tcp, typename Dtu, typename Serial>
auto OpenSerialPLC(const models::SerialPLCChannel& o, std::string* address, Tcp tcp, Dtu dtu, Serial serial)
    -> Result<decltype(tcp())> {
  if (o.LinkMode == "net") {
    if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
    if (o.Port <= 0) return Failf("invalid port: {}", o.Port);
    *address = fmt::format("{}:{}", o.IP, o.Port);
    return tcp();
  }
  if (o.LinkMode == "dtu") {
    if (o.DTUID.empty()) return Fail("dtu id is required");
    return dtu();
  }
  if (o.SerialPort.empty()) return Fail("serial port is required");
  return serial();
}

// The collector of a serial-line PLC library whose namespace gives NewTCPClient, NewDTUClient and
// NewSerialClient (found through the Option argument) of one Handler: it keeps the row's Channel
// record, sets the defaults and the link up, and keeps a DTU modem's connection at the end of
// Start. Derived supplies the rest the template asks for.
template <typename Derived, typename Record, typename Channel, typename Handler, typename Option>
class SerialPLCCollector : public Collector<Derived, Record, std::string, HandlerLink<Handler>> {
 public:
  using Link = HandlerLink<Handler>;

  // Keeps the row's record (defaults go into it); without it logs "未设置通道通讯参数！" and Start fails.
  explicit SerialPLCCollector(std::shared_ptr<models::DataChannel> row)
      : Collector<Derived, Record, std::string, Link>(std::move(row)) {
    auto ch = this->GetDataChannel();
    if (PrepareChannelOptions(*ch, this->Logger()) && ch->Options && ch->Options->template Has<Channel>()) {
      option_ = ch->Options->template Get<Channel>();
    }
  }

 protected:
  bool HasOptions() const { return option_ != nullptr; }

  Result<> Init() {
    auto& o = *option_;
    const Timing timing = SerialPLCDefaults(o);
    this->Logger().Info("channel init");
    this->SetTiming(timing);
    auto option = SerialPLCOption<Option>(o, timing, this->Logger());
    std::string address;
    dtu_ = o.LinkMode == "dtu";
    auto handler = OpenSerialPLC(
        o, &address, [&] { return NewTCPClient(o.IP, static_cast<int>(o.Port), option); },
        [&] {
          // The process's DTU server, which outlives every channel.
          option->DTUServer = std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
          return NewDTUClient(o.DTUID, option);
        },
        [&] { return NewSerialClient(SerialSettings(o), option); });
    if (!handler) return Fail(handler.error());
    if (!address.empty()) this->SetAddress(address);
    auto link = std::make_shared<Link>();
    link->handler = std::move(*handler);
    this->SetLinks(std::move(link));
    return {};
  }

  void Release(Link& link) {
    // The modem's connection stays with the DTU server: only the idle timer stops.
    if (dtu_) {
      link.handler->Link().StopIdle();
      return;
    }
    Collector<Derived, Record, std::string, Link>::Release(link);
  }

  Channel* option_ = nullptr;
  bool dtu_ = false;
};

// Frames of the table's points: per station, area and update interval (0 or less becomes 1000 ms,
// written into the point), sorted by address, each at most limit_of(area) wide, a point spanning
// span_of(entry) (at least 1); a station record for each station met, polled at every due frame
// whether online or not. Points without an area are left out.
template <typename Record, typename LimitOf, typename SpanOf>
std::vector<Frame<Record, std::string>> GroupFrames(PointTable<Record>& table, int64_t read_timeout_times,
                                                    SlaverMap& slavers, LimitOf limit_of, SpanOf span_of) {
  using E = Entry<Record>;
  std::map<std::tuple<uint8_t, std::string, int64_t>, std::vector<E*>> groups;
  for (E& e : table) {
    if (e.addr.RegType.empty() || e.point->DevicePoint.Virtual) continue;
    auto& interval = e.point->DevicePoint.UpdateInterval;
    if (interval <= 0) interval = 1000;
    groups[{e.addr.StationNum, e.addr.RegType, interval}].push_back(&e);
    const uint8_t station = e.addr.StationNum;
    if (!slavers.contains(station)) {
      auto s = std::make_shared<Slaver>();
      s->devAddr = e.point->DevicePoint.DevAddr;
      s->slaverAddr = station;
      s->idleTimeout = 0;
      s->readTimeoutTimes = read_timeout_times;
      slavers.emplace(station, std::move(s));
    }
  }
  std::vector<Frame<Record, std::string>> frames;
  for (auto& [key, entries] : groups) {
    const auto& [station, area, interval] = key;
    std::ranges::stable_sort(entries, {}, [](const E* e) { return e->addr.Addr; });
    PackRuns(
        std::span(entries), limit_of(area), [](E* e) { return uint32_t{e->addr.Addr}; },
        [&](E* e) { return std::max<uint32_t>(span_of(*e), 1); },
        [&](E* e, uint32_t start, uint32_t end) {
          Frame<Record, std::string> f;
          f.Station = station;
          f.area = area;
          f.Start = start;
          f.End = end;
          f.Interval = interval;
          f.points.push_back(e);
          frames.push_back(std::move(f));
        },
        [&](E* e, uint32_t end) {
          frames.back().End = end;
          frames.back().points.push_back(e);
        });
  }
  return frames;
}

// The process's standard log (a decoder's "ValueType not supported" line): the date and time,
// then the line, on standard error.
void StandardLog(const std::string& line);

}  // namespace corvane::driver::plc
