// The live-update service of "/ws/msg/v1": one handler per websocket connection relays what the
// client subscribed to (latest point values, channel states, inspected channel lines, the system
// log, custom messages) in frames {"type":"batch","payload":[{"topic":…,"payload":…},…]}.
//
// Client messages are JSON {"type":"subscribe"|"unsubscribe","topic":…,"payload":…} of at most
// 1024 bytes. Topics are matched on their beginning, in this order:
//   "rtdb.<device>.<point>"  the cached value(s) first, then every "iot.edge.deviceData" of that
//                            device and point ("*" = every point of the device); items carry
//                            "rtdb.<device>.<point>" of the value
//   "deviceState."           ignored
//   "datachannel.state"      every "iot.edge.dataChannelState"
//   "channelCommand.<id>"    inspection of the channel on, its "iot.edge.channel.cmd.<id>" lines;
//                            items carry "channelCommand.<id>"
//   "alert"                  ignored
//   "log"                    every line of the log bus
//   anything else            "custom." + topic
//
// Publishers never wait for a client: items are appended to the connection's bounded queue;
// when a client does not keep up and the queue is full, "maybe blocked in ws write channel" is
// logged and that connection is closed. The cached values of a subscription are the client's own
// request: its reader waits (up to the write deadline) until fewer than queue_limit of them wait,
// so a page that subscribes to many devices at once gets them all; a client that takes none for
// the write deadline is closed the same way. Every connection's device subscriptions share one
// bus subscription: a value is looked up once by its device and encoded once.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "models/user.h"
#include "web/http/context.h"
#include "web/http/websocket.h"

namespace corvane::web::ws2 {

struct Settings {
  std::size_t max_message = 1024;                    // largest client message (bytes)
  std::chrono::milliseconds read_wait{60000};        // read deadline, renewed by every pong
  std::chrono::milliseconds ping_period{54000};      // 9/10 of read_wait: the pong lands before it
  std::chrono::milliseconds flush_period{500};
  std::chrono::milliseconds write_wait{10000};       // deadline of every frame (batch or ping)
  std::size_t batch_size = 200;                      // items per frame before an early flush
  std::size_t queue_limit = 4000;                    // live items waiting to be written, and cached ones
};

// Serves one upgraded connection until it ends (the route's task waits here).
void Serve(http::Context& c, std::unique_ptr<http::WebSocket> ws, const models::User& user,
           const Settings& s = {});

// The service for web::Options::Websocket.
using Service = std::function<void(http::Context&, std::unique_ptr<http::WebSocket>, const models::User&)>;
Service NewService(Settings s = {});

// Device subscriptions ("rtdb.…") held by all connections (tests, diagnostics).
std::size_t DeviceSubscriptionCount();

}  // namespace corvane::web::ws2
