// The live view under a page's load: 10 websocket clients each subscribe at once to 100 devices x
// 100 points (10,000 cached values each), then 10,000 values a second flow through the processor
// for 5 s. Reports the cached values each client got, the live values a second each got, how
// many clients were closed, and whether a client that stops reading was closed.
// Goal: every cached value, 10,000 live values a second each, none closed; the stalled one closed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.h"
#include "log/log.h"
#include "processor/processor.h"
#include "support/ports.h"
#include "web/fixture.h"
#include "web/io_fixture.h"
#include "web/web.h"
#include "web/ws/ws_client.h"
#include "web/ws2/ws2.h"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WsClient;

constexpr int kClients = 10, kDevices = 100, kPoints = 100, kRate = 10000;
constexpr auto kLive = 5s;

std::vector<iot::PointData> DeviceValues(int device, int64_t base) {
  std::vector<iot::PointData> list;
  list.reserve(kPoints);
  for (int p = 0; p < kPoints; ++p) {
    iot::PointData d;
    d.DeviceID = fmt::format("lv{}", device);
    d.PointID = fmt::format("p{}", p);
    d.Value = Value(base + p);
    d.Timestamp = Time::Now();
    list.push_back(std::move(d));
  }
  return list;
}

struct Client {
  std::unique_ptr<WsClient> ws;
  std::atomic<int64_t> items{0};
  std::atomic<bool> stop{false};
  std::jthread reader;
};

void BM_LiveView10Clients(benchmark::State& state) {
  log::Std().SetLevel(log::Level::Error);
  for (int d = 0; d < kDevices; ++d) cache::SavePointDatas(DeviceValues(d, 0));
  auto users = std::make_shared<testing::FakeUsers>();
  users->Add("admin", "admin", "pw");
  auto o = testing::TestOptions(users);
  o.Io = &testing::RunningIo();
  o.ListenHost = "127.0.0.1";
  const int port = ::corvane::testing::FreePort();
  o.Port = port;
  o.Websocket = ws2::NewService();
  if (!web::Run(o)) {
    state.SkipWithError("web server did not start");
    return;
  }
  auto token = authz::Store()->GenerateToken({"admin", Time::Now(), false, ""});
  auto connect = [&](int rcvbuf) {
    auto c = std::make_unique<WsClient>(port, rcvbuf);
    if (!c->Upgrade("?page_token=" + *token).starts_with("HTTP/1.1 101")) return std::unique_ptr<WsClient>();
    return c;
  };
  auto subscribe = [](WsClient& c) {
    for (int d = 0; d < kDevices; ++d)
      c.SendText(R"({"type":"subscribe","topic":"rtdb.lv)" + std::to_string(d) + R"(.*","payload":null})");
  };
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<Client>();
      c->ws = connect(0);
      if (!c->ws) {
        state.SkipWithError("upgrade failed");
        return;
      }
      clients.push_back(std::move(c));
    }
    for (auto& c : clients) {
      c->reader = std::jthread([cl = c.get()] {
        while (!cl->stop) {
          auto f = cl->ws->Next(500ms);
          if (!f) {
            if (cl->ws->closed()) return;
            continue;
          }
          int64_t n = 0;
          for (size_t at = f->payload.find(R"({"topic":)"); at != std::string::npos; at = f->payload.find(R"({"topic":)", at + 1)) ++n;
          cl->items += n;
        }
      });
    }
    // A client that stops reading: a small receive buffer, never read.
    auto stalled = connect(4096);
    subscribe(*stalled);
    for (auto& c : clients) subscribe(*c->ws);
    const int64_t cached = static_cast<int64_t>(kDevices) * kPoints;
    auto until = Clock::now() + 15s;
    while (Clock::now() < until &&
           std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c->items < cached && !c->ws->closed(); }))
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(600ms);  // the live subscriptions are in place after the cached values
    int64_t got_cached = cached;
    for (auto& c : clients) got_cached = std::min<int64_t>(got_cached, c->items);
    std::vector<int64_t> start;
    for (auto& c : clients) start.push_back(c->items);

    // 10,000 values a second: a device's 100 values every 10 ms through the processor.
    const auto t0 = Clock::now();
    int64_t sent = 0;
    for (int tick = 0; Clock::now() - t0 < kLive; ++tick) {
      processor::ProcessRealtimeData(DeviceValues(tick % kDevices, tick + 1));
      sent += kPoints;
      std::this_thread::sleep_until(t0 + (tick + 1) * 10ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1500ms);  // the last flush periods
    double lo = 1e18;
    int closed = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      lo = std::min(lo, static_cast<double>(clients[i]->items - start[i]));
      if (clients[i]->ws->closed()) ++closed;
    }
    // The stalled client: what it holds, then the end of the stream when it was closed.
    auto end = Clock::now() + 20s;
    while (Clock::now() < end && stalled->Next(2s)) {
    }
    const bool stalled_closed = stalled->closed();
    for (auto& c : clients) c->stop = true;
    clients.clear();
    state.counters["cached_values_min"] = static_cast<double>(got_cached);
    state.counters["live_values_per_s_min"] = lo / wall;
    state.counters["live_sent_per_s"] = static_cast<double>(sent) / wall;
    state.counters["clients_closed"] = closed;
    state.counters["stalled_closed"] = stalled_closed ? 1 : 0;
    std::printf("live view: %d clients x %d devices x %d points: each got %lld of %lld cached values, then at least "
                "%.0f of %.0f live values/s; %d closed (goal 0); a client that stopped reading %s\n",
                kClients, kDevices, kPoints, static_cast<long long>(got_cached), static_cast<long long>(cached),
                lo / wall, static_cast<double>(sent) / wall, closed, stalled_closed ? "was closed" : "was NOT closed");
  }
  (void)web::Shutdown(Clock::now() + 5s);
}
BENCHMARK(BM_LiveView10Clients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace corvane::web
