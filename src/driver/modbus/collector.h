// The Modbus collector of "Modbus TCP" and "Modbus RTU" channels: one link of the Modbus library
// built from the channel's options (TCP with an optional backup, RTU over TCP, a DTU modem, a
// LoRa gateway or a serial port), the points of all devices packed into frames, each frame polled
// at its interval, replies decoded per point on the worker pool, slave and link state tracked,
// and writes of coils and registers.
//
// Concurrency: Start and everything it calls run in the channel's task. The collector's lock
// keeps the link to one request at a time: a frame read holds it for the drain, the slave
// selection, the request and the decoding; SetValue and BatchSetValue hold it for a whole write.
// Stop may come from any task: it clears the running flag, cancels the waits and waits up to
// 10 s for Start to end.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "driver/base_collector.h"
#include "driver/modbus/frames.h"
#include "driver/modbus/pool.h"
#include "driver/modbus/writes.h"
#include "models/options_modbus.h"
#include "net/link.h"
#include "protocol/modbus/modbus.h"
#include "protocol/modbus/transport.h"

namespace corvane::driver::modbus {

class Collector final : public BaseCollector {
 public:
  // Keeps the row's "modbus" record (defaults go into it at start) and sets the row's address;
  // without the record logs "未设置通道通讯参数！" and its Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row, WorkerPool& pool = SharedPool());
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Address() const override;

  // The point callback of InitPoints: the point's Modbus record from its device address and
  // point address (a device-address failure is returned).
  Result<> AddPoint(Device& device, MeasurePoint& point);

  // For tests: the frames of the running poll (a copy of their shapes) and the slave states.
  struct FrameInfo {
    int64_t SlaverAddr;
    int FC;
    uint16_t Start, End;
    int64_t Interval;
    size_t Points;
  };
  std::vector<FrameInfo> Frames() const;
  bool SlaveOnline(int64_t slave) const;
  bool LinkConnected() const { return connected_.load(); }
  // The handler in use: 1 master, 2 backup, 0 none yet.
  int HandlerInUse() const;

 private:
  enum class LinkKind { TCP, TCPRTU, DTU, LoRa, Serial };
  class Link;

  Result<> init();
  void connect(std::stop_token st);
  // → a request was sent.
  bool readData(ModbusFrame& frame, std::stop_token st);
  Result<> read(ModbusFrame& frame);
  void prepareFrame(const ModbusFrame& frame);
  void handleTimeout(Slaver& slave);
  void handleDisconnect();
  void releaseLink();
  void poll(std::vector<ModbusFrame>& frames, std::stop_token st);
  void setAddress(std::string address);
  std::chrono::milliseconds frameInterval() const;
  void signalDone();
  // Sleeps for d or until Stop.
  void pause(std::chrono::nanoseconds d);

  mutable std::mutex mu_;  // the collector's lock: one request on the link at a time
  models::ModbusChannel* option_ = nullptr;
  SlaverMap slaverMap_;  // under mu_
  std::shared_ptr<protocol::modbus::Client> client_;  // under mu_ when swapped
  std::shared_ptr<protocol::modbus::ClientHandler> handler_, handler1_, handler2_;
  std::shared_ptr<protocol::modbus::LoraClientHandler> lora_;
  std::shared_ptr<protocol::modbus::DTUClientHandler> dtu_;
  LinkKind kind_ = LinkKind::TCP;
  std::atomic<bool> running_{true};
  std::atomic<bool> started_{false};
  std::stop_source stop_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  std::atomic<bool> connected_{false};
  SteadyTime lastActive_{};
  std::chrono::seconds linkIdleTimeout_{180};
  std::chrono::milliseconds frameInterval_{10};
  std::chrono::milliseconds readTimeout_{100};
  mutable std::mutex addr_mu_;
  std::string address_;
  mutable std::mutex frames_mu_;
  std::vector<FrameInfo> frameInfo_;
  WorkerPool& pool_;
};

// The factory of both protocol keys.
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

// Registers the factory for "Modbus TCP" and "Modbus RTU" in the collector registry; start-up
// calls it once.
void RegisterModbusCollectors();

}  // namespace corvane::driver::modbus
