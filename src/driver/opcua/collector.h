// The OPC UA client collector of "OPC UA" channels: one server per channel (a second endpoint
// tried when the first fails), values by one subscription or by periodic reads grouped by the
// points' update intervals, writes of one node per point, and browsing of the server's address
// space for the operator.
//
// Concurrency: Start runs collection passes in the channel's task; it alone builds the node map,
// reads, takes notifications and hands values on. SetValue, BatchSetValue, Browse and BrowseVars
// run in their callers' tasks on the current client (the stack carries concurrent requests on its
// session). Stop may come from any task: it clears the running flag, ends the pass's waits and
// closes the client in use, and does not wait for Start. The client's calls block on the shared
// I/O context: none of these may be called from a thread that runs it.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "driver/base_collector.h"
#include "driver/opcua/browse.h"
#include "driver/opcua/connect.h"
#include "driver/opcua/point.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::driver::opcua {

// The I/O context the collectors' clients run on (start-up hands over the shared one). Set it
// before channels start.
void SetIoContext(boost::asio::io_context* io);

struct Settings {
  boost::asio::io_context* io = nullptr;  // none: the one given to SetIoContext
  std::string cert_dir = std::string(kClientDir);
  std::chrono::milliseconds tick{1000};        // frames, hand-off and dead-time pass
  std::chrono::milliseconds long_tick{10000};  // connection state, counters, keep-alive read; connection retry
  std::chrono::milliseconds reconnect{5000};   // the client's own reconnection
};

class Collector final : public BaseCollector {
 public:
  static constexpr size_t kQueueSize = 1000;
  static constexpr size_t kFirstReadBatch = 200;

  // Keeps the row's "opcUa" record (its defaults filled in); without it logs
  // "未设置通道通讯参数！" and Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row, Settings settings = {});
  ~Collector() override;

  Result<> Start() override;
  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  bool IsRunning() const override { return running_.load(); }
  std::string Address() const override;
  // The object tree from the Objects folder (a list of at most one NodeDef) while connected;
  // "opc server not connected" otherwise.
  Result<OrderedJson> Browse() override;
  // The variables below a node (a list of VarNode) while a client exists.
  Result<OrderedJson> BrowseVars(std::string_view node_id);

  // The point callback of InitPoints: the point's node record; always succeeds.
  Result<> AddPoint(Device& device, MeasurePoint& point);

  bool IsClientConnected() const { return connected_.load(); }

  struct Pass;  // one collection pass's cancellation (collector.cpp)

 private:
  Result<> pass();
  Result<> collect(Pass& p, uaclient::Client& c, uint32_t& sub);
  std::shared_ptr<uaclient::Client> init(Pass& p, Error& error);
  std::shared_ptr<uaclient::Client> initClient(Pass& p, const std::string& url, Error& error);
  bool connect(Pass& p);
  Result<> setValue(MeasurePoint& point, std::string_view text);
  std::shared_ptr<uaclient::Client> client() const;
  boost::asio::io_context* io() const;

  Settings settings_;
  OpcUaChannel* option_ = nullptr;
  std::atomic<bool> running_{true};
  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;                    // client_, pass_
  std::shared_ptr<uaclient::Client> client_;  // the current client
  std::shared_ptr<Pass> pass_;                // the pass in hand, for Stop
  std::unordered_map<const MeasurePoint*, OpcUaPoint> records_;  // the collection task's alone
};

// The factory of "OPC UA".
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::opcua
