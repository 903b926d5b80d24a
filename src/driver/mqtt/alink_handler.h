// The "Alink" handler: the server side of the Alink device protocol for one product on the
// broker. It answers sub-device session messages, applies property, event and packed posts to
// the points keyed "device address.address", and sets properties, each write waiting for the
// set reply with its own "id".
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/mqtt/collector.h"
#include "driver/mqtt/queue.h"

namespace corvane::driver::mqtt {

// Values of one device from a post: identifier -> value and its time (Unix ms; 0: now).
struct AlinkValues {
  std::string DeviceName;
  struct Item {
    corvane::Value Value;
    int64_t Time = 0;
  };
  std::map<std::string, Item> Items;
};

struct AlinkReply {
  std::string ID;
  int64_t Code = 0;
  std::string Message;
};

class AlinkHandler final : public IHandler, public std::enable_shared_from_this<AlinkHandler> {
 public:
  explicit AlinkHandler(Collector& c);
  ~AlinkHandler() override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;
  Result<> SetValue(MeasurePoint& point, const std::string& value) override;
  void Close() override;
  void OnConnected() override;
  Result<> Start() override;

  // The receive path (public for the tests of the decoding).
  void OnSession(const std::string& topic, const std::string& payload);
  void OnPost(const std::string& topic, const std::string& payload);
  void OnPack(const std::string& topic, const std::string& payload);
  void OnSetReply(const std::string& topic, const std::string& payload);

 private:
  Result<> set(const std::string& device_name, const std::string& id, const OrderedJson& params);
  void reply(const std::string& topic, const OrderedJson& body);
  void apply(const AlinkValues& v);

  Collector& conn_;
  std::mutex write_mu_;
  std::unordered_map<std::string, std::shared_ptr<MeasurePoint>> by_key_;
  std::string product_key_;
  std::mutex tokens_mu_;
  std::map<std::string, std::shared_ptr<ReplyToken<AlinkReply>>, std::less<>> tokens_;
  BoundedQueue<AlinkValues> queue_{1000};
  std::jthread task_;
};

}  // namespace corvane::driver::mqtt
