// The Logix collector of "AB/CIP" channels: one CIP client to the controller (or its backup
// address), the points grouped by update interval into frames, each frame read with one
// multi-tag read in every pass, writes of one tag or of a batch of tags.
//
// Concurrency: Start and everything it calls run in the channel's task; it replaces the client
// under the collector's lock. SetValue and BatchSetValue hold that lock for the whole write, so
// writes run one at a time and never meet a client being swapped; the client orders a write
// between the exchanges of a frame read. Stop may come from any task: it clears the running flag,
// wakes the pauses and waits up to 10 s for Start to end.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/base_collector.h"
#include "driver/plc/run_state.h"
#include "driver/logix/address.h"
#include "driver/logix/options.h"
#include "protocol/cip/client.h"

namespace corvane::driver::logix {

// One read group: the points of one update interval.
struct Frame {
  int64_t Interval = 0;  // milliseconds
  std::vector<std::pair<MeasurePoint*, CIPPoint>> Points;
};

class Collector final : public BaseCollector {
 public:
  static constexpr std::chrono::seconds kRetry{10};

  // Keeps the row's "cip" record; without it logs "未设置通道通讯参数！" and Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return run_.Running(); }
  // The address of the last connection attempt, primary or backup.
  std::string Address() const override;

  // The point callback of InitPoints: a point with an address that is not virtual gets its
  // record; a bad address returns "parse address error: %s".
  Result<> AddPoint(Device& device, MeasurePoint& point);

  // For tests: the frames of the running poll and whether the client is connected.
  std::vector<Frame> Frames() const;
  bool LinkConnected() const { return connected_.load(); }

 private:
  Result<> init();
  void connect();
  void read(Frame& frame);
  Result<> writeOne(MeasurePoint& point, std::string_view text);
  std::shared_ptr<protocol::cip::Client> client() const;
  void setAddress(std::string address);

  mutable std::mutex mu_;  // the collector's lock: writes and the client swap
  CIPChannel* option_ = nullptr;
  std::shared_ptr<protocol::cip::Client> client_;      // under mu_
  std::map<const MeasurePoint*, CIPPoint> records_;    // under mu_
  plc::RunState run_;
  std::atomic<bool> connected_{false};
  mutable std::mutex addr_mu_;  // the row's Address
  mutable std::mutex frames_mu_;
  std::vector<Frame> frames_;
  std::set<std::string> failing_;  // tags whose read failure was logged (poll task only)
};

// The factory of "AB/CIP".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::logix
