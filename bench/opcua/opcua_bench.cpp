// OPC UA figures: (1) our server with 10,000 variables changing every second, all monitored by
// one node-opcua client at 1 s publishing: CPU of this process as % of one core and its RSS;
// (2) secure-channel throughput, Basic256Sha256 SignAndEncrypt, our client to our server: Read
// round trips per second with 16 requests in flight (two messages each).
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/process.h"
#include "opcua/client/client.h"
#include "opcua/node_peer.h"
#include "opcua/server/server.h"

using namespace corvane;
using namespace corvane::opcua;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Passed to the client as well, so that both sides agree on the number of variables. At one change
// a second it is also the expected notification rate.
constexpr int kItems = 10000;

// Counts all threads of this process. In the monitored-items benchmark that means the server but
// not the node client, which is a child process.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// VmRSS is given in kB, hence the division by 1024; 0 means that the line was not found.
double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// An io_context run by one thread of its own. The member order matters: the guard must exist
// before the thread calls run(), which would otherwise return at once for lack of work. The
// destructor stops the context, dropping handlers still queued, and joins the thread before the
// context is destroyed.
struct Io {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~Io() {
    guard.reset();
    io.stop();
    t.join();
  }
};

// The delivered rate comes from the client, which prints a running count in lines starting with "N
// ". Two of these counts frame the window in which the CPU time of the server is taken.
void BM_Server10000MonitoredItems(benchmark::State& state) {
  if (!corvane::testing::NodeOpcuaInstalled()) {
    state.SkipWithError("node-opcua is not installed (scripts/install-deps.sh --peers)");
    return;
  }
  Io io;
  auto space = std::make_shared<server::MemoryAddressSpace>();
  uint16_t ns = space->AddNamespace("DevicePoints");
  for (int i = 0; i < kItems; ++i) {
    server::VariableSpec v;
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'p');  // not "p" + ...: g++ 12 warns falsely (-Wrestrict) at -O2
    v.id = ua::NodeId::String(ns, name);
    v.browse_name = {ns, name};
    v.display_name = ua::LocalizedText(name);
    v.data_type = ua::NodeId(0, ua::id::Double);
    // A live value that changes every second, as a running point does.
    v.source = [i]() -> std::optional<ua::DataValue> {
      ua::DataValue d;
      // Whole seconds keep the value constant within a second and step it by 1 at the next. With a
      // second count ending in 41234, variable 7 reads 41241; adding i makes the variables differ
      // from one another.
      auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      d.value = ua::Variant(static_cast<double>(s.count() % 100000) + i);
      d.source_timestamp = ua::DateTime::Now();
      return d;
    };
    (void)space->AddVariable(std::move(v));
  }
  server::ServerOptions o;
  o.listen_host = "127.0.0.1";
  // The port is chosen before the start because the endpoint URL below has to contain it.
  o.port = corvane::testing::FreePort();
  o.endpoint_urls = {"opc.tcp://127.0.0.1:" + std::to_string(o.port)};
  auto srv = server::Server::Start(io.io, o, space);
  if (!srv) {
    state.SkipWithError(srv.error().What().c_str());
    return;
  }
  for (auto _ : state) {
    corvane::testing::ChildProcess node;
    if (!node.Start(corvane::testing::NodeArgs("opcua_bench_client.js", {o.endpoint_urls[0], std::to_string(kItems)})) ||
        !node.WaitFor("SUBSCRIBED", 120s)) {
      state.SkipWithError(("node client did not subscribe: " + node.Output()).c_str());
      break;
    }
    std::this_thread::sleep_for(3s);  // warm-up: the first full publish is behind us
    // Lines printed during the warm-up are stale; the count starts from a fresh one.
    while (node.ReadLine(10ms)) {
    }
    // Waiting for a new line puts the start of the window right at a count, so that count and
    // clock begin together.
    auto n0 = node.WaitFor("N ", 5s);
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    // Overwritten by each line until 10 s have passed, so the last count is kept and the window
    // ends on a line, usually a little after 10 s. A wait that times out leaves it empty, and the
    // rate is then reported as 0.
    std::optional<std::string> n1;
    while (std::chrono::steady_clock::now() - t0 < 10s) n1 = node.WaitFor("N ", 5s);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rss = RssMiB();
    // For example, counts of 30000 and 130000 that are 10 s apart give 10000 notifications a
    // second.
    double rate = n0 && n1 ? (std::stod(*n1) - std::stod(*n0)) / wall : 0;
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = rss;
    state.counters["notifications_per_s"] = rate;
    std::printf("opcua server: %d monitored items at 1 s publishing, one node-opcua client: CPU %.2f %% of one core, "
                "RSS %.1f MiB, %.0f notifications/s delivered\n",
                kItems, 100.0 * cpu / wall, rss, rate);
  }
  (*srv)->Stop();
}

// Keeps exactly one Read in flight by awaiting each reply before sending the next, so the number
// of loops sets the concurrency. The counter and the flag are borrowed: the caller must wait for
// the loop to end before they go out of scope. A failed Read ends the loop early, which shows only
// as a lower count.
asio::awaitable<void> ReadLoop(std::shared_ptr<client::Client> c, std::atomic<uint64_t>* done, std::atomic<bool>* stop) {
  std::vector<ua::ReadValueId> nodes(1);
  nodes[0].node_id = ua::NodeId(0, ua::id::CurrentTime);
  while (!*stop) {
    auto v = co_await c->Read(nodes);
    if (!v) co_return;
    ++*done;
  }
}

void BM_SecureChannelThroughput(benchmark::State& state) {
  // Separate contexts put client and server on different threads, so the cryptographic work of the
  // two sides can overlap.
  Io server_io, client_io;
  auto key = *secure::PrivateKey::GenerateRsa(2048);
  secure::CertificateRequest r;
  r.subject = {{"CN", "bench"}};
  // Must equal the application_uri in the client options below, since OPC UA ties an application's
  // URI to the one in its certificate. Client and server share this certificate and key.
  r.application_uri = "urn:corvane:bench";
  auto cert = *secure::CreateCertificate(r, key, key);
  auto space = std::make_shared<server::MemoryAddressSpace>();
  server::ServerOptions o;
  o.listen_host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back from the running server for the
  // URL.
  o.port = 0;
  o.certificate = cert;
  o.key = key;
  o.security = {{secure::FindPolicy("Basic256Sha256"), ua::MessageSecurityMode::SignAndEncrypt}};
  auto srv = server::Server::Start(server_io.io, o, space);
  if (!srv) {
    state.SkipWithError(srv.error().What().c_str());
    return;
  }
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string((*srv)->Port());
  // The endpoint description is fetched first because it carries the server certificate that the
  // client needs to open an encrypted channel.
  auto eps = client::GetEndpointsSync(client_io.io, url);
  if (!eps) {
    state.SkipWithError(eps.error().What().c_str());
    return;
  }
  client::ClientOptions co;
  co.url = url;
  co.endpoint = *client::SelectEndpoint(*eps, "Basic256Sha256", ua::MessageSecurityMode::SignAndEncrypt);
  co.certificate = cert;
  co.key = key;
  co.application_uri = "urn:corvane:bench";
  auto c = client::Client::Create(client_io.io, co);
  // Connecting happens once, outside the loop, so the handshake with its costly RSA operations is
  // not part of the rate.
  if (auto ok = c->ConnectSync(); !ok) {
    state.SkipWithError(ok.error().What().c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> fs;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) fs.push_back(asio::co_spawn(client_io.io, ReadLoop(c, &done, &stop), asio::use_future));
    std::this_thread::sleep_for(5s);
    // Each loop sees the flag only after its current Read returns. Waiting for all futures keeps
    // done and stop valid until the last loop has left.
    stop = true;
    for (auto& f : fs) f.get();
    // Taken after the loops have ended, so the late replies that were counted are matched by the
    // time they took.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = static_cast<double>(done.load()) / wall;
    state.counters["round_trips_per_s"] = rate;
    // One Read is a request and a response, so 5000 round trips are 10000 messages.
    state.counters["messages_per_s"] = 2 * rate;
    std::printf("opcua secure channel Basic256Sha256 SignAndEncrypt: %.0f Read round trips/s (%.0f messages/s), "
                "16 in flight, client and server on one thread each\n",
                rate, 2 * rate);
  }
  // The client closes while the server is still there to answer it.
  c->CloseSync();
  (*srv)->Stop();
}

}  // namespace

// One iteration, since the body times its own window of about 10 s and the setup is long.
BENCHMARK(BM_Server10000MonitoredItems)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SecureChannelThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
