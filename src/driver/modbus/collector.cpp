#include "driver/modbus/collector.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "driver/defaults.h"
#include "driver/modbus/decode.h"
#include "driver/modbus/point.h"
#include "driver/registry.h"
#include "dtu/dtu.h"
#include "net/dtu.h"
#include "net/serial.h"
#include "recovery/recovery.h"

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;
using namespace std::chrono_literals;

namespace {

constexpr auto kReconnectPause = 3s;
constexpr auto kPassPause = 10ms;
constexpr auto kMaxPassPause = 1s;
constexpr auto kNoFrameTick = 10s;
constexpr auto kStopWait = 10s;
constexpr auto kSerialIdle = 60s;
constexpr auto kErrorDrain = 10ms;

std::string StackText() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 1; i < n; ++i) out += std::string(syms[i]) + "\n";
    std::free(syms);
  }
  return out;
}

// The process DTU server as the DTU links' connection source (it lives for the whole process).
std::shared_ptr<net::DTUConnector> ProcessDTUServer() {
  return std::shared_ptr<net::DTUConnector>(std::shared_ptr<void>(), &dtu::Default());
}

template <typename H>
void Configure(H& h, std::chrono::milliseconds timeout, net::Duration idle, const log::Log& logger) {
  h.SetTimeout(timeout);
  h.SetIdleTimeout(idle);
  h.SetLogger([logger](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("{}", line);
  });
}

}  // namespace

// The writes' view of the link in use; used under the collector's lock.
class Collector::Link final : public WriteLink {
 public:
  explicit Link(Collector& c) : c_(c) {}
  void prepareDevice(const MeasurePoint& point) override {
    c_.handler_->SetSlaveId(static_cast<uint8_t>(point.Modbus->SlaverAddr));
    if (c_.kind_ == LinkKind::LoRa && c_.lora_) (void)c_.lora_->SetNodeID(point.Modbus->NodeID);
  }
  void drain() override { c_.handler_->Abandon(c_.frameInterval_); }
  mb::Client& client() override { return *c_.client_; }

 private:
  Collector& c_;
};

Collector::Collector(std::shared_ptr<models::DataChannel> row, WorkerPool& pool)
    : BaseCollector(std::move(row)), pool_(pool) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Modbus) {
    option_ = &*ch->Options->Modbus;
    setAddress(ch->Address);
  }
}

Collector::~Collector() {
  if (running_.exchange(false)) {
    stop_.request_stop();
    {
      std::lock_guard lk(pause_mu_);
    }
    pause_cv_.notify_all();
    if (started_) {
      std::unique_lock lk(done_mu_);
      done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
    }
  }
  StopStateTimer();
}

void Collector::setAddress(std::string address) {
  {
    std::lock_guard lk(addr_mu_);
    address_ = address;
  }
  GetDataChannel()->Address = std::move(address);
}

std::string Collector::Address() const {
  std::lock_guard lk(addr_mu_);
  return address_;
}

std::chrono::milliseconds Collector::frameInterval() const { return frameInterval_; }

void Collector::signalDone() {
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

Result<> Collector::init() {
  if (!option_) return Fail("data channel option is empty");
  auto& o = *option_;
  linkIdleTimeout_ = o.LinkIdleTimeout <= 0 ? std::chrono::seconds(180) : std::chrono::seconds(o.LinkIdleTimeout);
  if (o.ReadTimeout <= 100) o.ReadTimeout = 100;
  if (o.FrameInterval <= 0) o.FrameInterval = 10;
  readTimeout_ = std::chrono::milliseconds(o.ReadTimeout);
  frameInterval_ = std::chrono::milliseconds(o.FrameInterval);
  const log::Log& logger = Logger();
  const std::string protocol = Protocol();
  auto tcp_address = [&]() -> Result<std::string> {
    if (o.IP.empty() || o.Port == 0) return Fail("ip or port is empty");
    return fmt::format("{}:{}", o.IP, o.Port);
  };

  if (protocol == kProtocolModbusTCP) {
    auto addr = tcp_address();
    if (!addr) return Fail(addr.error());
    auto h = mb::NewTCPClientHandler(*addr);
    Configure(*h, readTimeout_, linkIdleTimeout_, logger);
    handler1_ = h;
    kind_ = LinkKind::TCP;
    setAddress(*addr);
    if (!o.IP2.empty() && o.Port2 > 0) {
      std::string addr2 = fmt::format("{}:{}", o.IP2, o.Port2);
      auto h2 = mb::NewTCPClientHandler(addr2);
      Configure(*h2, readTimeout_, linkIdleTimeout_, logger);
      handler2_ = h2;
      setAddress(addr2);
    }
    return {};
  }
  if (protocol == kProtocolModbusRTU) {
    const std::string& mode = o.LinkMode;
    if (mode == "net" || mode == "serial_net") {
      auto addr = tcp_address();
      if (!addr) return Fail(addr.error());
      auto h = mb::NewTCPRTUClientHandler(*addr);
      Configure(*h, readTimeout_, linkIdleTimeout_, logger);
      handler1_ = h;
      kind_ = LinkKind::TCPRTU;
    } else if (mode == "dtu") {
      if (o.DTUID.empty()) return Fail("dtu id is required");
      auto h = mb::NewDTUClientHandler(o.DTUID, ProcessDTUServer());
      Configure(*h, readTimeout_, linkIdleTimeout_, logger);
      handler1_ = h;
      dtu_ = h;
      kind_ = LinkKind::DTU;
    } else if (mode == "lora") {
      auto h = mb::NewLoraClientHandler(fmt::format("{}:{}", o.IP, o.Port), o.LoraID);
      Configure(*h, readTimeout_, linkIdleTimeout_, logger);
      handler1_ = h;
      lora_ = h;
      kind_ = LinkKind::LoRa;
    } else {
      if (o.SerialPort.empty()) return Fail("failure to init modbus collector: serial port not found");
      net::SerialConfig cfg;
      cfg.address = o.SerialPort;  // used as given
      cfg.baud_rate = static_cast<int>(o.Baudrate);
      cfg.data_bits = static_cast<int>(o.Databit);
      cfg.stop_bits = static_cast<int>(o.Stopbit);
      cfg.parity = o.Parity;
      auto h = mb::NewRTUClientHandler(cfg);
      Configure(*h, readTimeout_, kSerialIdle, logger);
      handler1_ = h;
      kind_ = LinkKind::Serial;
    }
    return {};
  }
  logger.Error("unknown protocol: {}", protocol);
  return Fail("unknown modbus protocol");
}

Result<> Collector::AddPoint(Device&, MeasurePoint& point) {
  const bool lora = option_ && option_->LinkMode == "lora";
  return parsePoint(point, lora, Logger());
}

Result<> Collector::Start() {
  started_ = true;
  const log::Log& logger = Logger();
  Result<> result;
  bool link_held = false;
  try {
    if (!option_) {
      logger.Error("channel communication option not set");
      result = Fail("channel communication option not set");
    } else if (auto r = init(); !r) {
      logger.Error("init error:{}", r.error().What());
      result = Fail(r.error());
    } else if (running_) {
      logger.Info("channel start");
      link_held = true;
      std::stop_token st = stop_.get_token();
      connect(st);

      {
        std::lock_guard lk(mu_);
        slaverMap_.clear();
      }
      if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r)
        logger.Warn("init device error: {}", r.error().What());

      std::vector<MeasurePoint*> points;
      auto devices = GetDeviceMap();
      if (devices)
        for (const auto& [id, dev] : *devices)
          for (const auto& [pid, p] : dev->PointMap) points.push_back(p.get());
      SlaverMap slavers;
      SlaverDefaults defaults{option_->DeviceIdleTimeout, option_->ReadTimeoutTimes};
      std::vector<ModbusFrame> frames = genFrames(points, defaults, slavers, logger);
      {
        std::lock_guard lk(mu_);
        slaverMap_ = std::move(slavers);
      }
      {
        std::lock_guard lk(frames_mu_);
        frameInfo_.clear();
        for (const auto& f : frames)
          frameInfo_.push_back({f.SlaverAddr, f.FC, f.Start, f.End, f.Interval, f.points.size()});
      }
      logger.Info("channel inited, device count: {}, frames count: {}", DeviceCount(), frames.size());

      if (!frames.empty()) {
        lastActive_ = SteadyClock::now();
        poll(frames, st);
      } else {
        while (!Wait(st, kNoFrameTick)) logger.Info("no device available or no points available");
      }
    }
  } catch (...) {
    std::string fault = recovery::FaultText(std::current_exception());
    logger.Error("panic: {}", fault);
    logger.Error("panic: {}", StackText());
    result = Fail("panic: " + fault);
  }
  if (link_held) {
    try {
      releaseLink();
    } catch (...) {
      logger.Error("panic: {}", recovery::FaultText(std::current_exception()));
    }
  }
  signalDone();
  return result;
}

void Collector::releaseLink() {
  std::shared_ptr<mb::ClientHandler> in_use;
  {
    std::lock_guard lk(mu_);
    in_use = handler_;
  }
  if (kind_ == LinkKind::DTU) {
    if (dtu_) dtu_->StopIdleTimer();
  } else {
    if (in_use)
      if (auto r = in_use->Close(); !r) Logger().Error("close connection error: {}", r.error().What());
    for (const auto& h : {handler1_, handler2_})
      if (h && h != in_use) (void)h->Close();
  }
  connected_ = false;
}

void Collector::poll(std::vector<ModbusFrame>& frames, std::stop_token st) {
  SlaverMap slavers;
  {
    std::lock_guard lk(mu_);
    slavers = slaverMap_;
  }
  while (running_) {
    bool requested = false;
    for (auto& f : frames) {
      if (!running_) return;
      if (!connected_) connect(st);
      if (connected_ && readData(f, st)) requested = true;
    }
    // Points change only through a request (its reply or its time-out), so a pass that sent
    // none has nothing to hand on.
    if (requested) HandleData();
    // The next pass begins 10 ms on, or later when no frame is due before: passes in between
    // would send nothing.
    const auto now = SteadyClock::now();
    auto next = SteadyTime::max();
    for (const auto& f : frames) {
      if (f.Interval == 0) continue;
      SteadyTime due = f.Interval < 0 || f.Time == SteadyTime{} ? now : f.Time + std::chrono::milliseconds(f.Interval);
      // A slave that is not online is tried again after its idle time.
      if (auto s = slavers[f.SlaverAddr]; s && !s->State && s->LastRequestTime != SteadyTime{})
        due = std::max(due, s->LastRequestTime + std::chrono::seconds(s->idleTimeout));
      next = std::min(next, due);
    }
    auto d = next == SteadyTime::max() ? SteadyClock::duration(kMaxPassPause) : next - now;
    pause(std::clamp<SteadyClock::duration>(d, kPassPause, kMaxPassPause));
  }
}

void Collector::pause(std::chrono::nanoseconds d) {
  std::unique_lock lk(pause_mu_);
  pause_cv_.wait_for(lk, d, [&] { return !running_.load(); });
}

void Collector::connect(std::stop_token st) {
  if (connected_) return;
  std::shared_ptr<mb::ClientHandler> h;
  {
    std::lock_guard lk(mu_);
    if (!handler_) {
      handler_ = handler1_;
      client_ = mb::NewClient(handler_);
    } else if (handler2_) {
      if (handler_ == handler1_) {
        Logger().Info("change to slave channel");
        handler_ = handler2_;
      } else {
        Logger().Info("change to master channel");
        handler_ = handler1_;
      }
      client_ = mb::NewClient(handler_);
    }
    h = handler_;
  }
  if (!h) return;
  auto r = h->Connect();
  if (!r) {
    Logger().Info("failed to connect to modbus slaver({}): {}", Address(), r.error().What());
    connected_ = false;
    Disconnected();
    if (!net::IsTimeout(r.error()) && !net::IsSerialTimeout(r.error())) Wait(st, kReconnectPause);
    return;
  }
  connected_ = true;
  Connected();
}

void Collector::prepareFrame(const ModbusFrame& frame) {
  handler_->SetSlaveId(static_cast<uint8_t>(frame.SlaverAddr));
  if (kind_ == LinkKind::LoRa && lora_) (void)lora_->SetNodeID(frame.NodeID);
}

Result<> Collector::read(ModbusFrame& frame) {
  const auto qty = static_cast<uint16_t>(frame.End - frame.Start + 1);
  if (qty == 0) return Failf("frame start or end address invalid: {} ~ {}", frame.Start, frame.End);
  if ((frame.FC <= 2 && qty > 2000) || (frame.FC > 2 && qty > 125))
    return Failf("frame length out of range, fc:{}, length:{}", frame.FC, qty);
  frame.Time = SteadyClock::now();
  Result<mb::Bytes> data;
  switch (frame.FC) {
    case 1: data = client_->ReadCoils(frame.Start, qty); break;
    case 2: data = client_->ReadDiscreteInputs(frame.Start, qty); break;
    case 3: data = client_->ReadHoldingRegisters(frame.Start, qty); break;
    case 4: data = client_->ReadInputRegisters(frame.Start, qty); break;
    default: return Failf("frame fc invalid, fc:{}", frame.FC);
  }
  if (!data) return Fail(data.error());
  decodeFrame(frame, *data, pool_);
  return {};
}

bool Collector::readData(ModbusFrame& frame, std::stop_token st) {
  const auto now = SteadyClock::now();
  if (!frame.isOK(now)) return false;
  std::shared_ptr<Slaver> slave;
  {
    std::lock_guard lk(mu_);
    auto it = slaverMap_.find(frame.SlaverAddr);
    if (it != slaverMap_.end()) slave = it->second;
  }
  if (!slave) return false;
  if (!slave->State && slave->LastRequestTime != SteadyTime{} &&
      now - slave->LastRequestTime < std::chrono::seconds(slave->idleTimeout))
    return false;
  slave->LastRequestTime = now;

  Result<> r;
  {
    std::lock_guard lk(mu_);
    try {
      handler_->Abandon(frameInterval_);
      prepareFrame(frame);
      r = read(frame);
    } catch (...) {
      r = Fail("[Recovery] panic recovered: " + recovery::FaultText(std::current_exception()));
    }
  }
  if (r) {
    lastActive_ = SteadyClock::now();
    Connected();
    std::lock_guard lk(mu_);
    slave->ReadTimeoutCount = 0;
    if (!slave->State) slave->StateChanged(true);
    return true;
  }

  const Error& e = r.error();
  Logger().Warn("read data error: {}", e.What());
  if (net::IsTimeout(e) || net::IsSerialTimeout(e)) {
    handleTimeout(*slave);
  } else if (net::IsNetworkError(e) || e.Is(net::kCodeDtuNotConnected)) {
    handleDisconnect();
    Wait(st, kReconnectPause);
  } else {
    std::lock_guard lk(mu_);
    handler_->Abandon(kErrorDrain);
  }

  if (connected_ && handler2_ && SteadyClock::now() - lastActive_ > linkIdleTimeout_) {
    lastActive_ = SteadyClock::now();
    handleDisconnect();
    Wait(st, kReconnectPause);
  }
  return true;
}

void Collector::handleTimeout(Slaver& slave) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    const int64_t count = slave.ReadTimeoutCount + 1;
    slave.ReadTimeoutCount = count;
    if (count >= slave.readTimeoutTimes) {
      slave.ReadTimeoutCount = slave.readTimeoutTimes;
      changed = slave.StateChanged(false);
    }
  }
  if (!changed) return;
  Logger().Info("device offline: {}", slave.slaverAddr);
  auto devices = GetDeviceMap();
  if (!devices) return;
  const Time now = Time::Now();
  for (const auto& [id, dev] : *devices)
    for (const auto& [pid, p] : dev->PointMap) {
      std::lock_guard pl(*p);
      if (!p->Modbus || p->Modbus->SlaverAddr != slave.slaverAddr) continue;
      p->Quality = kOfflineQuality;
      p->Changed = true;
      p->LastUpdate = now;
    }
}

void Collector::handleDisconnect() {
  if (!connected_) return;
  Logger().Warn("connection disconnected");
  std::shared_ptr<mb::ClientHandler> h;
  {
    std::lock_guard lk(mu_);
    for (auto& [addr, s] : slaverMap_) s->StateChanged(false);
    h = handler_;
  }
  DeviceOffline();
  // The points count as offline until their next good read, which publishes them again.
  if (auto devices = GetDeviceMap())
    for (const auto& [id, dev] : *devices)
      for (const auto& [pid, p] : dev->PointMap) {
        if (p->DevicePoint.Virtual) continue;
        std::lock_guard pl(*p);
        if (!p->Value.IsNull()) p->Quality = kOfflineQuality;
      }
  if (h) (void)h->Close();
  Disconnected();
  connected_ = false;
}

Result<> Collector::Stop() {
  Logger().Info("stop channel");
  if (running_.exchange(false)) {
    stop_.request_stop();
    {
      std::lock_guard lk(pause_mu_);
    }
    pause_cv_.notify_all();
    if (started_) {
      std::unique_lock lk(done_mu_);
      done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
    }
  }
  StopStateTimer();
  Logger().Info("channel stoped");
  return {};
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  auto run = [&]() -> Result<> {
    if (!running_) return Failf("modbus collector not running: {}", Address());
    if (!IsConnected()) return Failf("modbus slaver not connected: {}", Address());
    std::lock_guard lk(mu_);
    if (!running_) return Failf("modbus collector not running: {}", Address());
    if (!client_ || !handler_ || !connected_) return Failf("modbus slaver not connected: {}", Address());
    auto dev = GetDevice(req.DeviceID);
    if (!dev) return Failf("无法执行控制输出, 设备不存在:{}", req.DeviceID);
    auto p = dev->PointMap.Find(req.PointID);
    if (!p) return Failf("无法执行控制输出, 测点不存在:{}", req.PointID);
    if (p->DevicePoint.Virtual) return p->UpdateValue(corvane::Value(req.Value));
    Link link(*this);
    auto r = writePoint(link, *p, req.Value);
    if (!r) Logger().Error("execute set value failure: {}", r.error().What());
    return r;
  };
  Result<> r;
  try {
    r = run();
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + recovery::FaultText(std::current_exception()));
  }
  if (!r) Logger().Error("execute set value panic: {}", r.error().What());
  return r;
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  auto run = [&]() -> Result<> {
    if (!running_) return Failf("modbus collector not running: {}", Address());
    if (!IsConnected()) return Failf("modbus slaver not connected: {}", Address());
    std::lock_guard lk(mu_);
    if (!running_) return Failf("modbus collector not running: {}", Address());
    if (!client_ || !handler_ || !connected_) return Failf("modbus slaver not connected: {}", Address());
    Link link(*this);
    for (const auto& [device_id, values] : req.Devices) {
      auto dev = GetDevice(device_id);
      if (!dev) continue;
      std::vector<std::pair<std::string, std::string>> list(values.begin(), values.end());
      auto r = writeDeviceBatch(link, list, [&](std::string_view pid) { return dev->PointMap.Find(pid).get(); });
      if (!r) return r;
    }
    return {};
  };
  Result<> r;
  try {
    r = run();
  } catch (...) {
    r = Fail("[Recovery] panic recovered: " + recovery::FaultText(std::current_exception()));
  }
  if (!r) Logger().Error("execute batch set value panic: {}", r.error().What());
  return r;
}

std::vector<Collector::FrameInfo> Collector::Frames() const {
  std::lock_guard lk(frames_mu_);
  return frameInfo_;
}

bool Collector::SlaveOnline(int64_t slave) const {
  std::lock_guard lk(mu_);
  auto it = slaverMap_.find(slave);
  return it != slaverMap_.end() && it->second->State;
}

int Collector::HandlerInUse() const {
  std::lock_guard lk(mu_);
  if (!handler_) return 0;
  return handler_ == handler1_ ? 1 : 2;
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

void RegisterModbusCollectors() {
  RegisterCollector(kProtocolModbusTCP, NewCollector);
  RegisterCollector(kProtocolModbusRTU, NewCollector);
}

}  // namespace corvane::driver::modbus
