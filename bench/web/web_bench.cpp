// Requests per second and latency percentiles of an authenticated GET on loopback (our own load
// driver: keep-alive connections, a bounded request count and time), and the router alone; the
// same for findLast and findLastBatch over a memory cache of 100,000 points (goal: < 1 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/io.h"
#include "cache/cache.h"
#include "web/controller/controller.h"
#include "web/controller/data/data.h"
#include "web/http/server.h"
#include "web/web.h"

namespace corvane::web {
namespace {

using Clock = std::chrono::steady_clock;

// The route under load: login guard, admin filter, a small JSON reply.
class BenchController : public controller::Controller, public controller::BaseController {
 public:
  // The group prefix joins the /api group passed in by the fixture, so the route is
  // /api/bench/value. The handler captures this, so the controller has to outlive the routes; the
  // fixture hands it to Keep for that.
  void Init(http::RouterGroup& api) override {
    auto g = api.Group("/bench", authz::HandleAuth, controller::AdminFilter());
    g.GET("/value", [this](http::Context& c) {
      SuccessResponse(c, Json{{"deviceID", "dev1"}, {"pointID", "p1"}, {"quality", 0}, {"value", 21.5}});
    });
  }
};

// Any name resolves to an admin with that name, so a token made for "admin" finds its user and
// passes the admin filter with no database in the measured path.
class NoUsers : public authz::UserDirectory {
 public:
  std::optional<authz::User> GetUserByUsername(std::string_view name) override {
    authz::User u;
    u.ID = "id";
    u.Username = std::string(name);
    u.Role = "admin";
    return u;
  }
  bool ComparePassword(const authz::User&, std::string_view) override { return true; }
  Result<std::vector<models::UserGroup>> FindAllUserGroups(const authz::User&) override { return std::vector<models::UserGroup>{}; }
};

// Order matters here: the router is created from the options first, then both controllers add
// routes under the same /api group, and the token is generated last, once the signing key has been
// handed over.
struct Fixture {
  std::shared_ptr<http::Router> router;
  std::string token;
  Fixture() {
    Options o;
    o.Mode = "release";
    o.SigningKey = "BenchSigningKey01234";
    o.Users = std::make_shared<NoUsers>();
    o.AccessLogWriter = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };  // formatted, not printed
    router = *CreateRouter(o);
    auto c = std::make_shared<BenchController>();
    auto api = router->Group("/api");
    c->Init(api);
    router->Keep(c);
    auto data = std::make_shared<controller::data::dataController>();
    data->Init(api);
    router->Keep(data);
    token = *authz::Store()->GenerateToken({"admin", Time::Now(), false, ""});
  }
};

// Built at the first call and shared by the benchmarks, so each server started later serves the
// same router and accepts the same token.
Fixture& F() {
  static Fixture f;
  return f;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // With Nagle's algorithm on, a small request could be held back until an earlier segment is
  // acknowledged, and that wait would show up as latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that goes silent makes recv fail after 5 s, so the client thread ends and Load can
  // join it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its reply (Content-Length framed). False on any failure.
bool RoundTrip(int fd, const std::string& req, std::string& buf) {
  // A short write counts as a failure instead of being continued. MSG_NOSIGNAL turns a closed peer
  // into an error return, where SIGPIPE would end the process.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  char tmp[8192];
  size_t header_end = std::string::npos, need = 0;
  // A reply may arrive in several pieces, so buf grows until it holds the header and the whole
  // body; need is set once the blank line has been seen.
  while (true) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      // The match is case-sensitive, and a hit beyond the header end lies in the body, so it does
      // not count.
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > header_end) return false;
      // The 4 covers the blank line's bytes and the 16 skips "Content-Length: "; stoul stops at
      // the carriage return. With the header end at 120 and a length of 60, need is 120 + 4 + 60 =
      // 184.
      need = header_end + 4 + std::stoul(buf.substr(cl + 16));
    }
    if (buf.size() >= need) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

struct LoadFigures {
  std::vector<double> lat;  // sorted, microseconds
  double seconds = 0;
  long failures = 0;
  // Takes the sample at index p * size of the sorted list: with 4000 samples, 0.50 gives index
  // 2000. The clamp keeps p = 1.0 on the last sample, 3999, instead of one past the end.
  double Pct(double p) const { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; }
};

// `connections` keep-alive clients, each sending up to `per_connection` requests made by
// `request(connection, k)`, within 10 s.
template <class MakeRequest>
LoadFigures Load(uint16_t port, int connections, int per_connection, MakeRequest request) {
  // Checked before a request is sent, so one already under way may finish after the deadline.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // One list per client, written by that client's thread alone, so no lock is needed; the lists
  // are merged after the join.
  std::vector<std::vector<double>> lat(connections);
  std::atomic<long> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The
    // references stay valid because the threads are joined before Load returns.
    clients.emplace_back([&, i] {
      int fd = Connect(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buf;
      lat[i].reserve(per_connection);
      for (int k = 0; k < per_connection && Clock::now() < deadline; ++k) {
        // Built before the clock starts, so formatting the request is not part of its latency.
        const std::string req = request(i, k);
        auto s = Clock::now();
        // After a failure the rest of the reply may still be in the stream, so the connection is
        // given up. A client therefore adds at most one to failures, however many requests it had
        // left.
        if (!RoundTrip(fd, req, buf)) {
          ++failures;
          break;
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      close(fd);
    });
  }
  for (auto& c : clients) c.join();
  LoadFigures f;
  // Measured from before the threads were created, so connecting and thread start count towards
  // the elapsed time but not towards the latencies.
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.failures = failures.load();
  for (auto& v : lat) f.lat.insert(f.lat.end(), v.begin(), v.end());
  std::sort(f.lat.begin(), f.lat.end());
  return f;
}

// The fixture's router served on a loopback port; none when it cannot listen.
std::unique_ptr<http::Server> StartServer() {
  // No port is chosen here; callers ask the running server for it with Port().
  http::ServerOptions so;
  so.host = "127.0.0.1";
  // Does nothing when the threads already run, so successive benchmarks share one I/O context.
  app::Io().Start();
  auto server = std::make_unique<http::Server>(F().router, so, app::Io().Context());
  if (!server->Listen() || !server->Start()) return nullptr;
  return server;
}

void BM_AuthenticatedGetLoopback(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = 4000;
  auto server = StartServer();
  if (!server) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string req = "GET /api/bench/value HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + F().token + "\r\n\r\n";
  LoadFigures f;
  // One pass is a complete load of up to 4000 requests per connection, 32,000 with eight. A
  // further pass would overwrite the figures, hence the single iteration in the registration.
  for (auto _ : state) f = Load(server->Port(), connections, per_connection, [&](int, int) { return req; });
  state.counters["requests"] = static_cast<double>(f.lat.size());
  state.counters["req_per_s"] = f.seconds > 0 ? f.lat.size() / f.seconds : 0;
  state.counters["p50_us"] = f.Pct(0.50);
  state.counters["p99_us"] = f.Pct(0.99);
  state.counters["failures"] = static_cast<double>(f.failures);
  (void)server->Shutdown(Clock::now() + std::chrono::seconds(5));
}
// Wall time is used because the work happens in other threads while this one waits in join.
BENCHMARK(BM_AuthenticatedGetLoopback)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same request through the router only (no sockets): session, login guard, role guard, reply.
void BM_AuthenticatedGetRouter(benchmark::State& state) {
  // Fetched before the loop, so building the fixture on first use is not timed.
  auto& f = F();
  for (auto _ : state) {
    // The context takes the request by move, so a new one is built on each pass and its cost is
    // part of the result.
    http::Request r;
    r.target = "/api/bench/value";
    r.headers.Add("Host", "127.0.0.1");
    r.headers.Add("X-Token", f.token);
    r.remote_addr = "127.0.0.1:1";
    http::Context c(std::move(r));
    f.router->Dispatch(c);
    benchmark::DoNotOptimize(c.ResponseBody().data());
  }
}
BENCHMARK(BM_AuthenticatedGetRouter);

constexpr int kDevices = 100, kPointsPerDevice = 1000;

void FillCache() {
  // The initialiser of a local static runs once, so the runs with batch 1 and batch 100 read the
  // same cached points.
  static bool filled = [] {
    for (int d = 0; d < kDevices; ++d) {
      std::vector<iot::PointData> list;
      list.reserve(kPointsPerDevice);
      for (int p = 0; p < kPointsPerDevice; ++p) {
        iot::PointData v;
        // These names, dev0 to dev99 and p0 to p999, must match the ones the requests in
        // BM_FindLastLoopback draw, or the lookups would ask for points that were not stored.
        v.DeviceID = fmt::format("dev{}", d);
        v.PointID = fmt::format("p{}", p);
        v.Value = Value(21.5 + p);
        v.Timestamp = Time::Now();
        list.push_back(std::move(v));
      }
      cache::SavePointDatas(std::move(list));
    }
    return true;
  }();
  (void)filled;
}

// findLast of a random point of 100,000 (one connection: latency) and findLastBatch of 100
// random points, over loopback with the login guard. Every reply must be a success.
void BM_FindLastLoopback(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  FillCache();
  auto server = StartServer();
  if (!server) {
    state.SkipWithError("listen failed");
    return;
  }
  // A fixed seed repeats the same series of points in each run. The generator has no lock, which
  // holds up because Load is given one connection and so one thread calls request.
  std::mt19937 rng(7);
  auto point = [&] { return std::pair{static_cast<int>(rng() % kDevices), static_cast<int>(rng() % kPointsPerDevice)}; };
  auto request = [&](int, int) {
    if (batch == 1) {
      auto [d, p] = point();
      return fmt::format("GET /api/v1/data/findLast?deviceID=dev{}&pointID=p{} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: {}\r\n\r\n",
                         d, p, F().token);
    }
    std::string body = "[";
    for (int i = 0; i < batch; ++i) {
      auto [d, p] = point();
      // Doubled braces print as single ones, and the comma goes before each element but the first,
      // giving [{"deviceID":"dev3","pointID":"p7"},{...}].
      body += fmt::format(R"({}{{"deviceID":"dev{}","pointID":"p{}"}})", i ? "," : "", d, p);
    }
    body += "]";
    return fmt::format("POST /api/v1/data/findLastBatch HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       F().token, body.size(), body);
  };
  LoadFigures f;
  for (auto _ : state) f = Load(server->Port(), 1, 5000, request);
  state.counters["requests"] = static_cast<double>(f.lat.size());
  state.counters["p50_us"] = f.Pct(0.50);
  state.counters["p99_us"] = f.Pct(0.99);
  state.counters["failures"] = static_cast<double>(f.failures);
  std::printf("%s over %d cached points: p50 %.0f us, p99 %.0f us (goal < 1 ms), %ld failures\n",
              batch == 1 ? "findLast" : "findLastBatch of 100", kDevices * kPointsPerDevice, f.Pct(0.50), f.Pct(0.99),
              f.failures);
  (void)server->Shutdown(Clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_FindLastLoopback)->Arg(1)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::web
