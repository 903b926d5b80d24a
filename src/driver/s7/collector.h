// The S7 collector of "Siemens TCP" channels: one PLC per channel over a master and an optional
// backup ISO-on-TCP link, the points of all devices packed into frames of at most 240 bytes per
// area, data block and interval, each frame polled at its interval and decoded per point, the
// PLC's online state, link loss and link switch, and writes of Q, V, I and M points.
//
// Concurrency: Start and everything it calls run in the channel's task. The collector's lock
// covers every use of the link: each frame read (exchange and decoding), each connection attempt
// and link switch, and each whole write (SetValue, BatchSetValue), so a write never interleaves
// with a read or meets a handler being replaced. Stop may come from any task: it clears the
// running flag, wakes the pauses and waits up to 10 s for Start to end.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/base_collector.h"
#include "driver/plc/run_state.h"
#include "driver/s7/frames.h"
#include "driver/s7/point.h"
#include "driver/s7/options.h"
#include "protocol/s7/s7.h"
#include "protocol/s7/transport.h"

namespace corvane::driver::s7 {

// The PLC's online state.
struct Slaver {
  int64_t idleTimeout = 20;     // seconds between attempts while offline
  int64_t readTimeoutTimes = 3;
  bool State = false;           // online
  SteadyTime LastStateChangeTime{};
  SteadyTime LastRequestTime{};
  int64_t ReadTimeoutCount = 0;

  // Sets the state; true when it changed (the first call always reports a change).
  bool StateChanged(bool state, SteadyTime now = SteadyClock::now());
};

// Runs n decoding tasks and returns when all ran; the default is the process-wide worker pool.
using TaskRunner = std::function<void(size_t n, const std::function<void(size_t)>& task)>;

class Collector final : public BaseCollector {
 public:
  // Keeps the row's "s7" record (defaults go into it); without the record logs
  // "未设置通道通讯参数！" and its Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row, TaskRunner runner = {});
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return run_.Running(); }
  std::string Address() const override;

  // The point callback of InitPoints: parses the address into the point's record; a failure is
  // logged ("parse address error: %s") and the point is neither polled nor written.
  Result<> AddPoint(Device& device, MeasurePoint& point);

  // For tests: the frames of the running poll and the PLC and link states.
  struct FrameInfo {
    std::string RegType;
    int64_t DBIndex, Start, End, Interval;
    size_t Points;
  };
  std::vector<FrameInfo> Frames() const;
  bool PlcOnline() const;
  bool LinkConnected() const { return connected_.load(); }
  // The handler in use: 1 master, 2 backup, 0 none yet.
  int HandlerInUse() const;

 private:
  Result<> init();
  void connect();
  enum class ReadOutcome { Ok, Refused, Failed };
  ReadOutcome readData(Frame& frame);
  Result<> read(Frame& frame);
  void linkLost();
  void poll(std::vector<Frame>& frames);
  Result<> writeOne(MeasurePoint& point, std::string_view text);

  mutable std::mutex mu_;  // the collector's lock: every use of the link
  S7Channel* option_ = nullptr;
  Slaver slaver_;  // under mu_
  std::map<const MeasurePoint*, S7Point> records_;  // under mu_
  std::shared_ptr<protocol::s7::Client> client_;    // under mu_
  std::shared_ptr<protocol::s7::TCPClientHandler> handler_, handler1_, handler2_;  // handler_ under mu_
  TaskRunner runner_;
  plc::RunState run_;
  std::atomic<bool> connected_{false};
  SteadyTime lastActive_{};
  std::chrono::seconds linkIdleTimeout_{180};
  std::chrono::milliseconds frameInterval_{10};
  mutable std::mutex frames_mu_;
  std::vector<FrameInfo> frameInfo_;
};

// The factory of "Siemens TCP".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::s7
