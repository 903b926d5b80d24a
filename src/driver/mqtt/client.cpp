/*
 * Drives an asynchronous MQTT 5 client through a blocking, stoppable interface. Create builds the
 * client and hooks its handlers without touching the network; Start then launches Run, which makes
 * the first connection and afterwards reports each batch of connections. Loss, disconnect and
 * message events go straight from the library's thread through Guarded to the owner's callbacks,
 * while connections are counted in pending_connected under mu and reported by Run. Subscribe and
 * Publish poll a token until it completes, times out or is stopped. Stop sets `closed` for good,
 * so a stopped Client cannot be started again.
 */
#include "driver/mqtt/client.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "recovery/recovery.h"

namespace corvane::driver::mqtt {

using namespace std::chrono_literals;

Result<BrokerAddress> ParseBrokerAddress(std::string_view address) {
  BrokerAddress out;
  std::string_view rest = address;
  // Consumes the prefix only on a match, so the `||` chains below can try one scheme after another
  // on the same text.
  auto strip = [&](std::string_view p) {
    if (rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      return true;
    }
    return false;
  };
  if (strip("ssl://") || strip("mqtts://")) {
    out.tls = true;
  } else {
    (void)(strip("tcp://") || strip("mqtt://"));
  }
  // A single trailing slash is tolerated and cut off. A path such as "host/mqtt" is an error, as
  // the result has no place for it.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return Failf("parse \"{}\": invalid broker address", address);
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  int port = out.tls ? 8883 : 1883;
  if (auto c = rest.rfind(':'); c != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    host = rest.substr(0, c);
    auto p = rest.substr(c + 1);
    // from_chars stops at the first character that is not part of a number, so the `end` check is
    // what rejects "1883x". An overflowing number comes back through `ec`, and 0, negative values
    // and 65536 fail the range test.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
      return Failf("parse \"{}\": invalid port \"{}\"", address, p);
    }
  }
  // The host is checked after the port is split off, so ":1883" ends here as an empty host. An '@'
  // is refused too: credentials belong in ClientOptions, not in the address.
  if (host.empty() || host.find_first_of(" \t\r\n@?#") != std::string_view::npos) {
    return Failf("parse \"{}\": invalid broker address", address);
  }
  out.uri = fmt::format("{}://{}:{}", out.tls ? "ssl" : "tcp", host, port);
  return out;
}

struct Client::Impl {
  ClientOptions opts;
  ClientCallbacks cb;
  std::unique_ptr<::mqtt::async_client> cli;
  ::mqtt::connect_options conn_opts;

  // Callbacks run under the shared lock; Stop takes it exclusively once `closed` is set.
  std::shared_mutex cb_mu;
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable_any cv;
  int pending_connected = 0;  // connections not yet reported to `connected`
  std::jthread task;          // first connection, then the connected reports

  // The shared lock lets callbacks from different threads overlap, yet makes Stop wait for them.
  // `closed` must be read under that lock: a call that gets in after Stop's exclusive lock then
  // sees it set and does nothing. Exceptions are caught here so that they do not unwind into the
  // library's thread or out of Run.
  template <class F>
  void Guarded(F&& f) {
    std::shared_lock lk(cb_mu);
    if (closed) return;
    try {
      f();
    } catch (...) {
      recovery::Recovery();
    }
  }

  // Works in two phases: connect until one attempt succeeds, then wait for connections to report.
  // A connection counted before the second loop begins is not lost, because the wait tests the
  // count and not the notification.
  void Run(std::stop_token st) {
    // The first connection, retried until made; later ones are the client's own.
    while (!st.stop_requested()) {
      std::string error;
      try {
        auto tok = cli->connect(conn_opts);
        // The extra 5 s let the client's own connect timeout report first, with its more precise
        // error. With the default of 10 s, this loop gives up after 15 s.
        auto deadline = std::chrono::steady_clock::now() + opts.connect_timeout + 5s;
        bool done = false;
        // Waiting in slices of 100 ms lets a stop request end the wait early. A failed attempt
        // leaves wait_for as an exception, so `done` means connected.
        while (!st.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          if (tok->wait_for(100ms)) {
            done = true;
            break;
          }
        }
        if (st.stop_requested()) return;
        if (done) break;
        error = "connect timed out";
      } catch (const std::exception& e) {
        error = e.what();
      }
      Guarded([&] {
        if (cb.connect_failed) cb.connect_failed(error);
      });
      std::unique_lock lk(mu);
      // A sleep that a stop request can interrupt. The predicate is constantly false, so a
      // notification on cv does not shorten the pause.
      if (cv.wait_for(lk, st, opts.retry_interval, [] { return false; }), st.stop_requested()) return;
    }
    while (!st.stop_requested()) {
      {
        // The inner block releases mu before the callback runs; otherwise the connected handler,
        // which needs mu, would block the library's thread for as long as the callback subscribes.
        std::unique_lock lk(mu);
        if (!cv.wait(lk, st, [&] { return pending_connected > 0; })) return;
        // Clearing the count instead of decrementing it merges connections: three made during one
        // slow callback lead to a single further report.
        pending_connected = 0;
      }
      Guarded([&] {
        if (cb.connected) cb.connected();
      });
    }
  }
};

// Exceptions from the library's constructors and option builders become an error result here, so
// the caller gets either a complete client or a message.
Result<std::unique_ptr<Client>> Client::Create(ClientOptions opts, ClientCallbacks callbacks) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->cb = std::move(callbacks);
  const ClientOptions& o = impl->opts;
  try {
    ::mqtt::create_options create(MQTTVERSION_5);
    impl->cli = std::make_unique<::mqtt::async_client>(o.server_uri, o.client_id, create, nullptr);
    ::mqtt::properties props{{::mqtt::property::SESSION_EXPIRY_INTERVAL, static_cast<int>(o.session_expiry.count())}};
    // clean_start asks the broker to discard an earlier session, so subscriptions have to be made
    // again from the `connected` callback. Reconnect delays start at 1 s and grow up to
    // retry_interval.
    auto b = ::mqtt::connect_options_builder()
                 .mqtt_version(MQTTVERSION_5)
                 .clean_start(true)
                 .keep_alive_interval(o.keep_alive)
                 .connect_timeout(o.connect_timeout)
                 .automatic_reconnect(1s, o.retry_interval);
    if (!o.username.empty()) b.user_name(o.username);
    if (!o.password.empty()) b.password(::mqtt::binary_ref(o.password));
    if (o.tls) {
      // The broker's certificate is verified against the trusted roots (SSL_CERT_FILE applies).
      b.ssl(::mqtt::ssl_options_builder().enable_server_cert_auth(true).verify(true).finalize());
    }
    impl->conn_opts = b.finalize();
    impl->conn_opts.set_properties(props);
  } catch (const std::exception& e) {
    return Failf("mqtt client: {}", e.what());
  }
  // The callbacks reach the state through a raw pointer: Stop blocks them before it can go.
  Impl* raw = impl.get();
  // Counts and wakes Run instead of calling the callback: a subscription made on this thread would
  // wait for an answer that this same thread has to deliver.
  impl->cli->set_connected_handler([raw](const std::string&) {
    std::lock_guard lk(raw->mu);
    ++raw->pending_connected;
    raw->cv.notify_all();
  });
  impl->cli->set_connection_lost_handler([raw](const std::string& cause) {
    raw->Guarded([&] {
      if (raw->cb.lost) raw->cb.lost(cause.empty() ? std::string("connection lost") : cause);
    });
  });
  impl->cli->set_disconnected_handler([raw](const ::mqtt::properties& props, ::mqtt::ReasonCode rc) {
    raw->Guarded([&] {
      if (!raw->cb.server_disconnect) return;
      // When the broker sent properties, the text carries its reason string, which stays empty if
      // that property is absent. Without properties the number is shown, for example "reason code:
      // 142".
      if (props.size() > 0) {
        std::string reason;
        if (props.contains(::mqtt::property::REASON_STRING)) {
          reason = ::mqtt::get<std::string>(props, ::mqtt::property::REASON_STRING);
        }
        raw->cb.server_disconnect(fmt::format("mqtt connection lost: {}\n", reason));
      } else {
        raw->cb.server_disconnect(fmt::format("mqtt connection lost; reason code: {}\n", static_cast<int>(rc)));
      }
    });
  });
  impl->cli->set_message_callback([raw](::mqtt::const_message_ptr msg) {
    if (!msg) return;
    raw->Guarded([&] {
      // A payload of exactly max_payload bytes is delivered; one byte more is dropped without a
      // log line.
      if (msg->get_payload().size() > raw->opts.max_payload || !raw->cb.message) return;
      raw->cb.message(msg->get_topic(), msg->get_payload_str());
    });
  });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Stop(); }

void Client::Start() {
  // Calling it again while the task exists, or after Stop, does nothing.
  if (impl_->closed || impl_->task.joinable()) return;
  Impl* raw = impl_.get();
  impl_->task = std::jthread([raw](std::stop_token st) { raw->Run(st); });
}

namespace {
// Waits for the token until done, the deadline or the stop signal.
Result<> WaitToken(const ::mqtt::token_ptr& tok, std::chrono::seconds limit, std::stop_token st) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A stop request is noticed within about 50 ms. Giving up ends only the wait: the operation is
  // not withdrawn and may still take effect at the broker. A failed operation throws from
  // wait_for, and the callers turn that into an error.
  while (!tok->wait_for(50ms)) {
    if (st.stop_requested()) return Fail("context canceled");
    if (std::chrono::steady_clock::now() >= deadline) return Fail("timeout");
  }
  return {};
}
}  // namespace

Result<> Client::Subscribe(const std::string& filter, int qos, std::stop_token st) {
  if (impl_->closed) return Fail("mqtt server not connected");
  try {
    auto tok = impl_->cli->subscribe(filter, qos);
    if (auto r = WaitToken(tok, impl_->opts.op_timeout, st); !r) return r;
    const auto resp = tok->get_subscribe_response();
    // Codes below 0x80 are the granted QoS levels, so a grant lower than the requested qos counts
    // as success; 0x87 (135) is a refusal.
    for (auto rc : resp.get_reason_codes()) {
      if (static_cast<int>(rc) >= 0x80) return Failf("subscription refused, reason code {}", static_cast<int>(rc));
    }
    return {};
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<> Client::Publish(const std::string& topic, int qos, bool retain, std::string_view payload, std::stop_token st) {
  if (impl_->closed) return Fail("mqtt server not connected");
  try {
    auto tok = impl_->cli->publish(topic, payload.data(), payload.size(), qos, retain);
    // QoS 0 has no acknowledgement; not waiting also lets the receive path answer a message.
    if (qos == 0) return {};
    return WaitToken(tok, impl_->opts.op_timeout, st);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The exchange lets one caller do the teardown; a later one returns at once, without waiting for
// it. The order matters: `closed` first, then the task, then running callbacks, and the connection
// last. It must not be called from a callback, because it would wait for its own caller to finish.
void Client::Stop() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  if (impl_->task.joinable()) {
    impl_->task.request_stop();
    impl_->task.join();
  }
  { std::unique_lock lk(impl_->cb_mu); }  // a running callback has ended; none starts any more
  try {
    // The disconnect gets at most 5 s, and its errors are ignored, since the rest of the teardown
    // has to run even when the broker no longer answers.
    if (impl_->cli->is_connected()) impl_->cli->disconnect()->wait_for(5s);
  } catch (const std::exception&) {
  }
  try {
    impl_->cli->stop_consuming();
  } catch (const std::exception&) {
  }
  // The client goes while Impl still exists, because its handlers hold a raw pointer to Impl.
  impl_->cli.reset();
}

}  // namespace corvane::driver::mqtt
