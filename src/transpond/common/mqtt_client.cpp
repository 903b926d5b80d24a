#include "transpond/common/mqtt_client.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include <mqtt/async_client.h>

#include "log/log.h"
#include "recovery/recovery.h"

namespace corvane::transpond::common {

using namespace std::chrono_literals;

struct MqttClient::Impl {
  ClientOptions opts;
  ClientHandlers handlers;
  std::shared_mutex cli_mu;  // cli is released under the exclusive lock
  std::unique_ptr<mqtt::async_client> cli;
  mqtt::connect_options conn_opts;
  std::mutex stop_mu;
  bool stopped = false;
  bool kept = false;  // a handler outlived Stop: the client is never released

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;         // client handlers running now
  bool stopping = false;  // no handler starts any more
  std::map<std::string, MessageHandler, std::less<>> routes;

  std::jthread connect_task;

  // Entered by every client handler; false once Stop has begun.
  bool Enter() {
    std::lock_guard lk(mu);
    if (stopping) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu);
    --active;
    cv.notify_all();
  }

  void OnConnected() {
    if (!Enter()) return;
    try {
      if (handlers.connected) handlers.connected();
    } catch (...) {
      recovery::Recovery();
    }
    Leave();
  }

  void OnLost(const std::string& cause) {
    if (!Enter()) return;
    try {
      if (handlers.lost) handlers.lost(cause);
    } catch (...) {
      recovery::Recovery();
    }
    Leave();
  }

  void OnMessage(const mqtt::const_message_ptr& msg) {
    if (!msg || !Enter()) return;
    try {
      const std::string& topic = msg->get_topic();
      const std::string& payload = msg->get_payload_str();
      MessageHandler h;
      {
        std::lock_guard lk(mu);
        if (auto it = routes.find(topic); it != routes.end()) {
          h = it->second;
        } else {
          // A filter "prefix/#" takes every topic below the prefix.
          for (const auto& [filter, handler] : routes) {
            if (filter.ends_with("/#") && topic.size() >= filter.size() - 1 &&
                topic.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0) {
              h = handler;
              break;
            }
          }
        }
      }
      if (payload.size() > opts.max_payload) {
        log::Module("mqtt").Warn("message dropped, topic:{} size:{} exceeds {}", topic, payload.size(), opts.max_payload);
      } else if (h) {
        h(topic, payload);
      }
    } catch (...) {
      recovery::Recovery();
    }
    Leave();
  }

  // The first connection: tried until it succeeds or the task is stopped.
  void ConnectLoop(std::stop_token st) {
    const auto attempt_limit = opts.connect_timeout + 5s;
    while (!st.stop_requested()) {
      std::string error;
      try {
        auto tok = cli->connect(conn_opts);
        auto deadline = std::chrono::steady_clock::now() + attempt_limit;
        bool done = false;
        while (!st.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          if (tok->wait_for(100ms)) {
            done = true;
            break;
          }
        }
        if (st.stop_requested()) return;
        if (done) return;
        error = "connect timed out";
      } catch (const mqtt::exception& e) {
        error = e.what();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (handlers.connect_failed) {
        try {
          handlers.connect_failed(error);
        } catch (...) {
          recovery::Recovery();
        }
      }
      std::mutex m;
      std::condition_variable_any pause;
      std::unique_lock lk(m);
      pause.wait_for(lk, st, opts.first_retry, [] { return false; });
    }
  }
};

Result<std::unique_ptr<MqttClient>> MqttClient::Create(ClientOptions opts, ClientHandlers handlers) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->handlers = std::move(handlers);
  const ClientOptions& o = impl->opts;
  try {
    mqtt::create_options create(MQTTVERSION_3_1_1);
    impl->cli = std::make_unique<mqtt::async_client>(o.server_uri, o.client_id, create, nullptr);
    auto b = mqtt::connect_options_builder()
                 .mqtt_version(MQTTVERSION_3_1_1)
                 .clean_session(true)
                 .keep_alive_interval(o.keep_alive)
                 .connect_timeout(o.connect_timeout)
                 .automatic_reconnect(o.min_reconnect, o.max_reconnect);
    if (o.username) b.user_name(*o.username);
    if (o.password) b.password(*o.password);
    if (o.will) b.will(mqtt::message(o.will->topic, o.will->payload, o.will->qos, o.will->retained));
    if (o.tls) {
      auto s = mqtt::ssl_options_builder().enable_server_cert_auth(true).verify(true);
      if (o.tls_files) {
        if (!o.tls_files->ca_file.empty()) s.trust_store(o.tls_files->ca_file);
        if (!o.tls_files->cert_file.empty()) s.key_store(o.tls_files->cert_file);
        if (!o.tls_files->key_file.empty()) s.private_key(o.tls_files->key_file);
      }
      // No error handler: paho-mqttpp3 1.2 hands the C library a pointer to an ssl_options copy
      // that is gone by the time a failed handshake reports, and the report then crashes.
      b.ssl(s.finalize());
    }
    impl->conn_opts = b.finalize();
  } catch (const std::exception& e) {
    return Failf("mqtt client: {}", e.what());
  }
  // The client's handlers reach the state through a raw pointer: Stop waits for every running
  // handler and blocks new ones before the state can go.
  Impl* raw = impl.get();
  impl->cli->set_connected_handler([raw](const std::string&) { raw->OnConnected(); });
  impl->cli->set_connection_lost_handler([raw](const std::string& cause) { raw->OnLost(cause); });
  impl->cli->set_message_callback([raw](mqtt::const_message_ptr msg) { raw->OnMessage(msg); });
  return std::unique_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() {
  Stop();
  if (impl_ && impl_->kept) new std::shared_ptr<Impl>(std::move(impl_));  // deliberate: see Stop
}

void MqttClient::Start() {
  std::shared_lock lk(impl_->cli_mu);
  if (!impl_->cli || impl_->connect_task.joinable()) return;
  Impl* raw = impl_.get();
  impl_->connect_task = std::jthread([raw](std::stop_token st) { raw->ConnectLoop(st); });
}

Result<> MqttClient::Publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  std::shared_lock lk(impl_->cli_mu);
  if (!impl_->cli) return Fail("mqtt client is closed");
  try {
    impl_->cli->publish(topic, payload.data(), payload.size(), qos, retained);
    return {};
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<> MqttClient::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  std::shared_lock lk(impl_->cli_mu);
  if (!impl_->cli) return Fail("mqtt client is closed");
  {
    std::lock_guard rl(impl_->mu);
    impl_->routes[topic] = std::move(handler);
  }
  try {
    impl_->cli->subscribe(topic, qos);
    return {};
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

bool MqttClient::IsConnected() const {
  std::shared_lock lk(impl_->cli_mu);
  if (!impl_->cli) return false;
  try {
    return impl_->cli->is_connected();
  } catch (...) {
    return false;
  }
}

void MqttClient::Disconnect(std::chrono::milliseconds timeout) {
  mqtt::token_ptr tok;
  {
    std::shared_lock lk(impl_->cli_mu);
    if (!impl_->cli) return;
    try {
      tok = impl_->cli->disconnect(static_cast<int>(timeout.count()));
    } catch (const std::exception&) {
      return;  // not connected: nothing to end
    }
  }
  try {
    tok->wait_for(timeout + 1000ms);
  } catch (const std::exception&) {
    // The disconnect failed; the session is released with the client.
  }
}

void MqttClient::Stop() {
  if (!impl_) return;
  std::lock_guard stop_lk(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->connect_task.joinable()) {
    impl_->connect_task.request_stop();
    impl_->connect_task.join();
  }
  // Ends a running session or the client's reconnection attempts.
  Disconnect(0ms);
  std::unique_lock lk(impl_->mu);
  impl_->stopping = true;
  bool idle = impl_->cv.wait_for(lk, 30s, [&] { return impl_->active == 0; });
  lk.unlock();
  if (!idle) {
    // A handler is still inside the client: releasing the client under it is unsafe, so the client
    // and its state are kept for the rest of the process.
    log::Module("mqtt").Error("mqtt handler still running after 30 s; client kept");
    impl_->kept = true;
    return;
  }
  std::unique_lock cl(impl_->cli_mu);
  impl_->cli.reset();
}

}  // namespace corvane::transpond::common
