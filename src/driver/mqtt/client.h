// The MQTT 5 connection manager of the collector (paho.mqtt.cpp behind a small interface): it
// connects in the background, retries every 10 s until the first connection is made, then lets
// the client reconnect by itself. Subscriptions and publications wait for the broker's answer.
//
// Tasks: paho's receive task runs `message` and the loss callbacks; `connected` runs in a task of
// the manager's own, so it may subscribe (and wait for the answer) without blocking the receive
// path. Stop ends both and waits for a callback that is running; no callback starts after it.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::driver::mqtt {

struct ClientOptions {
  std::string server_uri;  // "tcp://host:port" or "ssl://host:port"
  bool tls = false;        // verify the broker against the system's trusted roots
  std::string client_id;
  std::string username;  // sent when not empty
  std::string password;  // sent when not empty
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds session_expiry{60};
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds retry_interval{10};
  std::chrono::seconds op_timeout{10};  // deadline of a subscription or publication
  size_t max_payload = 16u << 20;       // larger incoming messages are dropped
};

struct ClientCallbacks {
  std::function<void()> connected;                                 // every connection made
  std::function<void(const std::string& error)> connect_failed;    // a failed first attempt
  std::function<void(const std::string& text)> server_disconnect;  // DISCONNECT from the broker
  std::function<void(const std::string& cause)> lost;              // the network connection broke
  std::function<void(const std::string& topic, const std::string& payload)> message;
};

// "tcp://", "mqtt://", "ssl://", "mqtts://" or no scheme, then host[:port]. The result is the
// client's URI ("tcp://" or "ssl://"), the port defaulting to 1883, or 8883 over TLS.
struct BrokerAddress {
  std::string uri;
  bool tls = false;
};
Result<BrokerAddress> ParseBrokerAddress(std::string_view address);

class Client {
 public:
  static Result<std::unique_ptr<Client>> Create(ClientOptions opts, ClientCallbacks callbacks);
  ~Client();  // Stop
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting in the background.
  void Start();
  // One SUBSCRIBE; an error when refused, not answered within op_timeout or `st` fires.
  Result<> Subscribe(const std::string& filter, int qos, std::stop_token st);
  // One PUBLISH; for QoS 1 and 2 the result after the broker's acknowledgement (so not from the
  // receive path), for QoS 0 the result of handing it over.
  Result<> Publish(const std::string& topic, int qos, bool retain, std::string_view payload, std::stop_token st);
  // Disconnects (when connected), ends the tasks and waits for a running callback.
  void Stop();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::driver::mqtt
