// The MQTT 3.1.1 client of the northbound forwarding (paho.mqtt.cpp behind a small interface).
// One client holds one broker session: a first connection retried at a fixed interval until it
// succeeds, then the client's own reconnection after a loss. Publications and subscriptions are
// handed to the client without waiting for the broker's acknowledgement.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace corvane::transpond::common {

struct WillMessage {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retained = true;
};

// Files of a verified TLS connection; nullopt in ClientOptions::tls_files means the system's
// trusted roots and no client certificate, and so does an empty member.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

struct ClientOptions {
  std::string server_uri;  // "tcp://host:port" or "ssl://host:port"
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds min_reconnect{1};
  std::chrono::seconds max_reconnect{600};      // at most 10 minutes between reconnection attempts
  std::chrono::milliseconds first_retry{30000};  // pause between failed first connections
  bool tls = false;
  std::optional<TlsFiles> tls_files;
  std::optional<WillMessage> will;
  size_t max_payload = 4u << 20;  // larger incoming messages are dropped with a warning
};

struct ClientHandlers {
  // After every successful connection (the first and each reconnection), in a client task.
  std::function<void()> connected;
  // After a connection was lost; the client reconnects by itself.
  std::function<void(const std::string& cause)> lost;
  // After a failed first connection, before the pause.
  std::function<void(const std::string& error)> connect_failed;
};

using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

class MqttClient {
 public:
  // Makes the client (no connection yet); an invalid address or option is an error.
  static Result<std::unique_ptr<MqttClient>> Create(ClientOptions opts, ClientHandlers handlers);
  ~MqttClient();  // Stop
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the first connection in a task of the client.
  void Start();
  // The client's immediate outcome of handing the message over.
  Result<> Publish(const std::string& topic, std::string_view payload, int qos, bool retained);
  // Subscribes and routes each arriving message of exactly this topic to handler (one handler per
  // topic; a later one replaces it); a filter ending in "/#" also takes every topic below it. The handler runs in the client's message task.
  Result<> Subscribe(const std::string& topic, int qos, MessageHandler handler);
  bool IsConnected() const;
  // Ends the session cleanly, allowing `timeout` for work in flight; waits at most a little longer.
  void Disconnect(std::chrono::milliseconds timeout);
  // Ends the first-connection task, disconnects when still connected, waits for running handlers
  // (up to 30 s) and releases the client. Must not be called from one of the client's handlers.
  void Stop();

  struct Impl;

 private:
  explicit MqttClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::transpond::common
