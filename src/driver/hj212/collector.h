// The HJ 212 collector of "HJ212" channels: a server for environmental data loggers, not a
// poller. It runs the library's server on the channel's address; the loggers connect and upload,
// and each upload is matched to points by the logger's MN (the point's device address) and the CP
// names (the point's address), both compared exactly. "DataTime" is the upload's time. Every
// upload marks its points changed, so every upload is handed on at the next 1 s pass, stamped
// with its DataTime. Only virtual points take writes: HJ 212 has no write path to the loggers, so
// a write to any other point fails ("not supported: ...").
//
// Concurrency: the uploads of all sessions and AddPoint take the collector lock; SetValue and
// BatchSetValue run in the caller's task without it; the points' own locks order uploads and the
// pass. The server's task calls OnDataUpload while Start runs: Start stops the server and waits
// for it before it returns, so the server never outlives this collector's Start.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "driver/base_collector.h"
#include "driver/hj212/options.h"
#include "iot/iot.h"
#include "protocol/hj212/hj212.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::driver::hj212 {

// Equal texts, compared in time that does not depend on where they differ.
bool SecretEqual(std::string_view given, std::string_view secret);
// "DataTime": 14 digits, year to second, in the local zone; none when it does not parse.
std::optional<Time> ParseDataTime(std::string_view text);

class Collector final : public BaseCollector, public protocol::hj212::ClientHandler {
 public:
  // Keeps the row's "hj212" record; without it logs "未设置通道通讯参数！", with port 0
  // "未设置服务端口！" (the descriptor's prepare step).
  explicit Collector(std::shared_ptr<models::DataChannel> row);
  ~Collector() override;

  // Listens and hands the uploads on every second until Stop.
  Result<> Start() override;
  // Clears the running flag, ends Start's loop and closes the listener and every open session.
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_; }
  std::string Address() const override;

  // Enters a real point with a device address and an address into the upload lookup.
  Result<> AddPoint(Device& device, MeasurePoint& point);
  void OnDataUpload(const protocol::hj212::ProtocolDataUnit& packet) override;

  // The bound port while the server listens, else 0 (tests).
  int ListenPort() const;

 private:
  Result<> init();
  std::shared_ptr<protocol::hj212::Server> server() const;

  using PointsByName = std::map<std::string, std::shared_ptr<MeasurePoint>, std::less<>>;
  std::mutex mu_;  // uploads and AddPoint
  std::map<std::string, PointsByName, std::less<>> pointAddrMap_;
  HJ212Channel* option_ = nullptr;
  mutable std::mutex server_mu_;
  std::shared_ptr<protocol::hj212::Server> server_;
  std::atomic<bool> running_{true};
  std::stop_source cancel_;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::hj212
