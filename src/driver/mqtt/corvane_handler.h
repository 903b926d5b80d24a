// The "Corvane-V3" and "Corvane-V1" handlers: another Corvane gateway's values (real-time point
// lists and device records), presence (v3) and write acknowledgements, read from the topics of
// its northbound family; writes sent as set commands that wait 10 s for their acknowledgement.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/mqtt/collector.h"
#include "driver/mqtt/queue.h"
#include "iot/iot.h"

namespace corvane::driver::mqtt {

inline constexpr int64_t kCodeTimeout = 4000;
inline constexpr int64_t kCodePublish = 4005;
inline constexpr size_t kQueueCapacity = 1000;

// A gateway's presence in the v3 family: "gatewayID", "state" (1 on line, 0 off line), "timestamp".
struct GatewayState {
  std::string GatewayID;
  int64_t State = 0;
};
Result<GatewayState> DecodeGatewayState(std::string_view payload);

class CorvaneHandler final : public IHandler, public std::enable_shared_from_this<CorvaneHandler> {
 public:
  enum class Family { V3, V1 };
  CorvaneHandler(Collector& c, Family f);
  ~CorvaneHandler() override;

  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  Result<> SetValue(MeasurePoint& point, const std::string& value) override;
  void Close() override;
  void OnConnected() override;
  Result<> Start() override;

  // The receive path of each topic kind (public for the tests of the decoding).
  void OnReal(const std::string& topic, const std::string& payload);
  void OnData(const std::string& topic, const std::string& payload);
  void OnLwt(const std::string& topic, const std::string& payload);
  void OnGatewayState(const std::string& topic, const std::string& payload);
  void OnAck(const std::string& topic, const std::string& payload);

 private:
  using Token = ReplyToken<iot::RPCResponse>;
  iot::RPCResponse exchange(const std::string& topic, int qos, const std::string& payload, const std::string& id,
                            std::chrono::seconds wait);
  std::string key() const;
  void applyPoints(const std::vector<iot::PointData>& list);
  void applyDevices(std::vector<iot::DeviceData>& list);
  void run();

  Collector& conn_;
  const Family family_;
  std::mutex tokens_mu_;
  std::map<std::string, std::shared_ptr<Token>, std::less<>> tokens_;
  // One queue for both kinds keeps their order; each entry holds one of the two lists.
  struct Entry {
    std::vector<iot::PointData> points;
    std::vector<iot::DeviceData> devices;
  };
  BoundedQueue<Entry> queue_{kQueueCapacity};
  std::jthread task_;
};

}  // namespace corvane::driver::mqtt
