// The plug-in framework (child process, handshake, broker sockets) and the host half of the
// driver protocol over gRPC: the module corvane_plugin_rpc.so (rpc_module.h), the only compile
// unit of the gateway that includes gRPC.
#include "driver/plugin/rpc.h"
#include "driver/plugin/rpc_module.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "proto/zuvivez/v1/zuvivez.grpc.pb.h"
#include "util/spawn.h"

extern char** environ;

namespace corvane::driver::plugin {

namespace pb = ::proto::zuvivez::v1;

namespace {

// Bounds what ReadLines buffers for a child that writes without line ends.
constexpr size_t kMaxLine = 64 * 1024;
// How long Kill waits after SIGTERM before it sends SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);
// sockaddr_un holds 108 bytes with the terminating zero.
constexpr size_t kMaxSocketPath = 107;

// These names become part of the error text built by FromStatus. A code outside the list reads
// "Unknown", the same as UNKNOWN itself.
std::string_view CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Turns a gRPC status into the gateway's result, for example "rpc error: code = NotFound desc = no
// such point".
Result<> FromStatus(const grpc::Status& s) {
  if (s.ok()) return {};
  return Failf("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message());
}

// Declared ahead of its definition because DriverClient::Start opens a server of its own.
Result<std::unique_ptr<NorthServer>> Serve(const std::string& socket_path, std::shared_ptr<NorthService> north);

// Turns a time-out into an absolute deadline. Zero or negative time-outs are raised to 1 ms, so
// the deadline still lies just ahead of now.
std::chrono::system_clock::time_point After(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + std::max(d, std::chrono::milliseconds(1));
}

// ---- NorthService server ---------------------------------------------------------------------

class NorthServiceServer final : public pb::NorthService::Service {
 public:
  explicit NorthServiceServer(std::shared_ptr<NorthService> impl) : impl_(std::move(impl)) {}

  grpc::Status Connected(grpc::ServerContext*, const pb::ConnectedRequest*, pb::ConnectedResponse*) override {
    impl_->Connected();
    return grpc::Status::OK;
  }
  grpc::Status Disconnected(grpc::ServerContext*, const pb::DisconnectedRequest*, pb::DisconnectedResponse*) override {
    impl_->Disconnected();
    return grpc::Status::OK;
  }
  // Converts the whole request into gateway records and passes them on in one call, in the order
  // received. It runs on a server thread, and the driver gets its answer only after the
  // implementation returns.
  grpc::Status DataUpdate(grpc::ServerContext*, const pb::DataUpdateRequest* req, pb::DataUpdateResponse*) override {
    std::vector<iot::PointData> records;
    records.reserve(static_cast<size_t>(req->datas_size()));
    for (const auto& d : req->datas()) {
      iot::PointData r;
      r.DeviceID = d.device_id();
      r.PointID = d.point_id();
      r.Value = corvane::Value(d.value());
      // Keeps the low 16 bits, so 65728 (65536 + 192) becomes 192.
      r.Quality = static_cast<uint16_t>(static_cast<uint32_t>(d.quality()) & 0xffffu);
      // A report without a timestamp gets the Unix epoch, not the current time.
      r.Timestamp = d.has_timestamp() ? Time::FromUnix(d.timestamp().seconds(), d.timestamp().nanos()).InUtc()
                                      : Time::Utc(1970, 1, 1);
      records.push_back(std::move(r));
    }
    impl_->DataUpdate(std::move(records));
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<NorthService> impl_;
};

// Owns one listening server together with its service object and socket file. The gRPC server
// keeps only a raw pointer to the service, so service_ is declared before server_: members are
// destroyed in reverse order and the server goes first.
class NorthServerImpl final : public NorthServer {
 public:
  NorthServerImpl(std::string path, std::unique_ptr<NorthServiceServer> service, std::unique_ptr<grpc::Server> server)
      : path_(std::move(path)), service_(std::move(service)), server_(std::move(server)) {}
  ~NorthServerImpl() override {
    // At once: calls in progress are cut off, the driver's later calls fail.
    server_->Shutdown(std::chrono::system_clock::now());
    // Waits for the server's work to finish before the socket file and the service object go away.
    server_->Wait();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::string path_;
  std::unique_ptr<NorthServiceServer> service_;
  std::unique_ptr<grpc::Server> server_;
};

// ---- DriverService client --------------------------------------------------------------------

class DriverClient final : public Driver {
 public:
  // Broker numbers are counted per process (`next_broker`), so every call gets a socket of its own.
  DriverClient(std::shared_ptr<grpc::Channel> channel, std::string socket_dir,
               std::shared_ptr<std::atomic<uint32_t>> next_broker)
      : channel_(std::move(channel)),
        stub_(pb::DriverService::NewStub(channel_)),
        socket_dir_(std::move(socket_dir)),
        next_broker_(std::move(next_broker)) {}

  // Opens a server for the driver's reports, sends the channel's options and points, and then
  // blocks in the Start call until the driver answers, the call fails or the token is cancelled.
  // No deadline is set, since the call may last as long as the channel. The server is up before
  // the request is sent, so the driver can connect back as soon as it reads the broker number.
  Result<> Start(std::stop_token cancel, std::string_view channel_id, std::string_view config,
                 const std::vector<PointSpec>& points, std::shared_ptr<NorthService> north) override {
    // The counter starts at 0, so the first call uses number 1. It is shared by every DriverClient
    // of the same process and must stay so, or two calls could claim one socket path.
    const uint32_t n = next_broker_->fetch_add(1) + 1;
    auto server = Serve(BrokerSocketPath(socket_dir_, n), std::move(north));
    if (!server) return Fail(std::move(server.error()));
    pb::StartRequest req;
    req.set_channel_id(std::string(channel_id));
    req.set_config(std::string(config));
    req.set_north_service(n);
    for (const auto& p : points) {
      auto* m = req.add_points();
      m->set_device_id(p.device_id);
      m->set_point_id(p.point_id);
      m->set_dev_addr(p.dev_addr);
      m->set_point_addr(p.point_addr);
      m->set_mode(p.mode);
      m->set_scanning_period(p.scanning_period);
      m->set_value_type(p.value_type);
      m->set_is_array(p.is_array);
    }
    pb::StartResponse resp;
    grpc::ClientContext ctx;
    grpc::Status status;
    {
      // The inner scope destroys the callback before ctx. Its destructor waits for a callback
      // running on another thread, so TryCancel never touches a dead context. A token cancelled
      // beforehand skips the call altogether.
      std::stop_callback on_cancel(cancel, [&ctx] { ctx.TryCancel(); });
      if (cancel.stop_requested()) {
        status = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      } else {
        status = stub_->Start(&ctx, req, &resp);
      }
    }
    // Closes the report server before returning, so its socket lasts no longer than the call it
    // was opened for.
    server->reset();
    return FromStatus(status);
  }

  // Sends the stop request and waits at most the given time; an overrun comes back as
  // DeadlineExceeded. It does not touch the context of a running Start, which has its own token.
  Result<> Stop(std::chrono::milliseconds timeout, std::string_view channel_id) override {
    pb::StopRequest req;
    req.set_channel_id(std::string(channel_id));
    pb::StopResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(After(timeout));
    return FromStatus(stub_->Stop(&ctx, req, &resp));
  }

  Result<> SetValue(std::chrono::milliseconds timeout, std::string_view channel_id, std::string_view dev_addr,
                    std::string_view point_addr, std::string_view value) override {
    pb::SetValueRequest req;
    req.set_channel_id(std::string(channel_id));
    req.set_dev_addr(std::string(dev_addr));
    req.set_point_addr(std::string(point_addr));
    req.set_value(std::string(value));
    pb::SetValueResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(After(timeout));
    return FromStatus(stub_->SetValue(&ctx, req, &resp));
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::DriverService::Stub> stub_;
  std::string socket_dir_;
  std::shared_ptr<std::atomic<uint32_t>> next_broker_;
};

// ---- The child process -----------------------------------------------------------------------

std::string StatusText(int status) {
  // Decodes a wait status: an exit code of 3 gives "exit status 3", a death by signal gives the
  // signal's name.
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("status {}", status);
}

class Client;

// The clients made by NewClient, kept weakly so that the list does not extend their lives.
// KillClients uses it to reach those still alive.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Client>> clients;
};
Registry& Managed() {
  static Registry r;
  return r;
}

// One child process, used once: Start spawns it, reads its handshake and connects, Dispense hands
// out drivers on that connection, and Kill ends everything. Three threads serve it: two read its
// output and one waits for its exit. They record what they see under mu_ and wake Start or Kill
// through cv_. Where both locks are needed, kill_mu_ is taken before mu_.
class Client final : public PluginClient {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  ~Client() override { Kill(); }

  Result<> Start() override {
    {
      // Held until the spawn is over, so a concurrent Kill either comes first and makes this Start
      // fail, or finds pid_ and the threads in place. It is released before the long waits below,
      // otherwise Kill could not interrupt them.
      std::lock_guard kl(kill_mu_);
      {
        std::lock_guard lk(mu_);
        // A second Start is refused even when the first one failed; a new attempt needs a new
        // client.
        if (started_ || killed_) return Fail("plugin already started");
        started_ = true;
      }
      auto dir = MakeSocketDir();
      if (!dir) return Fail(std::move(dir.error()));
      socket_dir_ = *dir;
      if (auto r = Spawn(); !r) return r;
    }
    log_.Debug("plugin started");

    std::unique_lock lk(mu_);
    // Wakes on the handshake, the child's exit or the end of its stdout, whichever is first. The
    // handshake is tested first afterwards, so a child that wrote its line and then ended still
    // gets it parsed.
    bool got = cv_.wait_for(lk, config_.start_timeout, [&] { return handshake_.has_value() || exited_ || out_closed_; });
    // A child that closed its output is most likely exiting: its status says more.
    if (!handshake_ && out_closed_ && !exited_) got = cv_.wait_for(lk, std::chrono::seconds(1), [&] { return exited_; }) || got;
    if (!handshake_) {
      if (!got) return Fail("timeout while waiting for plugin to start");
      if (exited_) return Failf("plugin exited before we could connect ({})", exit_text_);
      return Fail("plugin closed its output before we could connect");
    }
    auto h = ParseHandshakeLine(*handshake_);
    lk.unlock();
    if (!h) return Fail(std::move(h.error()));
    {
      std::lock_guard tl(mu_);
      transport_ = h->transport;
    }
    if (h->transport != "grpc") return {};  // no connection of its own: Dispense refuses it

    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 << 20);
    auto channel = grpc::CreateCustomChannel(h->network == "unix" ? "unix:" + h->address : h->address,
                                             grpc::InsecureChannelCredentials(), args);
    // In slices, so that a Kill (a channel stopped while it starts) or the driver's exit ends the
    // wait at once instead of after the whole start time-out.
    const auto deadline = std::chrono::steady_clock::now() + config_.start_timeout;
    while (!channel->WaitForConnected(After(std::min<std::chrono::milliseconds>(
        config_.start_timeout, std::chrono::milliseconds(100))))) {
      {
        std::lock_guard cl(mu_);
        if (killed_) return Fail("plugin killed");
        if (exited_) return Failf("plugin exited before we could connect ({})", exit_text_);
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return Failf("plugin {}: no connection to {} {}", config_.program, h->network, h->address);
    }
    // A Kill may have come between the last check and the successful connection. Testing killed_
    // under the lock that stores channel_ keeps a killed client from gaining a connection Kill has
    // already cleared.
    std::lock_guard cl(mu_);
    if (killed_) return Fail("plugin killed");
    channel_ = std::move(channel);
    return {};
  }

  // Each call builds a new DriverClient on the one shared connection. The channel is null before
  // Start has connected and again after Kill, and both cases give "plugin not connected".
  Result<std::shared_ptr<Driver>> Dispense(std::string_view name) override {
    if (name != kDriverPlugin) return Failf("unknown plugin type: {}", name);
    std::lock_guard lk(mu_);
    if (transport_ == "netrpc") return Fail("plugin \"driver\" is only served over grpc; the driver speaks netrpc");
    if (!channel_) return Fail("plugin not connected");
    return std::shared_ptr<Driver>(std::make_shared<DriverClient>(channel_, socket_dir_, next_broker_));
  }

  // Asks the child to end, forces it after the grace time, then joins the threads and removes the
  // socket folder. It may be called repeatedly, or before Start: with no running child the signals
  // are skipped. Joining comes after the signals because the waiter returns only once the child
  // has ended. The folder goes last, when the driver no longer uses its sockets.
  void Kill() override {
    std::lock_guard kl(kill_mu_);
    pid_t pid;
    {
      std::lock_guard lk(mu_);
      killed_ = true;
      // The signal is sent under mu_, the lock WaitExit holds while it reaps. As long as exited_
      // is false the process ID still belongs to this child and cannot have been given to another.
      pid = exited_ ? -1 : pid_;
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    if (pid > 0) {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kTermGrace, [&] { return exited_; })) {
        ::kill(pid_, SIGKILL);  // not reaped yet (the waiter reaps only after setting exited_)
        log_.Warn("plugin did not exit after SIGTERM; killed");
      }
    }
    {
      std::lock_guard lk(mu_);
      // Drops only this client's reference; a DriverClient handed out earlier holds its own, and
      // its calls fail because the process is gone.
      channel_.reset();
    }
    for (auto* t : {&waiter_, &out_reader_, &err_reader_}) {
      // A thread cannot join itself, so the calling thread is left out should Kill run on one of
      // the three.
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
    if (!socket_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(socket_dir_, ec);
    }
  }

  pid_t Pid() const override {
    std::lock_guard lk(mu_);
    return pid_;
  }
  bool Exited() const override {
    std::lock_guard lk(mu_);
    return exited_;
  }

 private:
  static Result<std::string> MakeSocketDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    // "<folder>/broker-4294967295.sock" and the driver's own socket must fit a Unix address.
    if (base.size() > 60) base = "/tmp";
    // The longest base is 60 bytes and this suffix adds 22, making 82. A broker name with a
    // ten-digit number adds 23, giving 105, within the 107 of kMaxSocketPath. mkdtemp replaces the
    // X's in place, so tmpl then holds the real name.
    std::string tmpl = base + "/corvane-plugin-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Failf("plugin socket folder: {}", std::strerror(errno));
    ::chmod(tmpl.c_str(), 0700);
    return tmpl;
  }

  // Starts the child with stdin from /dev/null and stdout and stderr on two pipes, then starts the
  // three threads. On failure no thread has been started and the pipe ends opened here are closed;
  // the socket folder is left to Kill, which the destructor also calls.
  Result<> Spawn() {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return Failf("pipe: {}", std::strerror(errno));
    }
    std::vector<std::string> env;
    // Matches the three framework variables by their full name, the '=' included, so a longer name
    // with the same beginning is kept. Inherited values are dropped because a duplicate ahead of
    // ours could be the one the child reads.
    auto ours = [](std::string_view kv) {
      for (auto key : {kCookieKey, kVersionKey, kSocketDirKey}) {
        if (kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=') return true;
      }
      return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!ours(*e)) env.emplace_back(*e);
    }
    env.push_back(fmt::format("{}={}", kCookieKey, config_.cookie));
    env.push_back(fmt::format("{}={}", kVersionKey, kProtocolVersion));
    env.push_back(fmt::format("{}={}", kSocketDirKey, socket_dir_));
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn is done.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = config_.program;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies onto 1 and 2 must come before the closing of everything from 3 up, which would
    // otherwise take the pipe ends first. A copied descriptor does not inherit O_CLOEXEC and so
    // survives the exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no listener or socket leaks into the child
    // The gateway blocks its stop signals in every thread; the driver must receive them.
    const util::ChildAttributes attr;
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, attr.get(), argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so rc is printed and not errno.
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      return Failf("fork/exec {}: {}", config_.program, std::strerror(rc));
    }
    {
      std::lock_guard lk(mu_);
      pid_ = pid;
    }
    // Set before the threads start because they use log_ without a lock.
    log_ = config_.logger.WithField("plugin", config_.program).WithField("pid", static_cast<int64_t>(pid));
    out_reader_ = std::thread([this, fd = out[0]] { ReadLines(fd, true); });
    err_reader_ = std::thread([this, fd = err[0]] { ReadLines(fd, false); });
    waiter_ = std::thread([this, pid] { WaitExit(pid); });
    return {};
  }

  // Lines of the child's output until it closes it: the first stdout line is the handshake,
  // everything else goes to the logger.
  void ReadLines(int fd, bool is_stdout) {
    std::string buf;
    char tmp[4096];
    auto line_done = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (is_stdout) {
        std::lock_guard lk(mu_);
        // The first line counts even when it is empty; it is then stored and fails in
        // ParseHandshakeLine. Later stdout lines fall through to the logger, after the lock is
        // released.
        if (!handshake_) {
          handshake_ = std::move(line);
          cv_.notify_all();
          return;
        }
      }
      if (!line.empty()) log_.Info("{}", line);
    };
    for (;;) {
      // Once the child has ended, what is left is read and the loop ends even when a process it
      // started still holds the pipe open.
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 200);
      if (pr < 0 && errno == EINTR) continue;
      // Nothing arrived for 200 ms. Before the child's exit this only means silence; after it, the
      // pipe has been drained.
      if (pr == 0) {
        if (Exited()) break;
        continue;
      }
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        line_done(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
      // Without a line end, more than 65536 buffered bytes are passed on as one line and the
      // buffer starts afresh.
      if (buf.size() > kMaxLine) {
        line_done(buf);
        buf.clear();
      }
    }
    // A last line without a line end still counts, so a handshake can arrive this way too.
    if (!buf.empty()) line_done(buf);
    ::close(fd);
    if (is_stdout) {
      std::lock_guard lk(mu_);
      out_closed_ = true;
      cv_.notify_all();
    }
  }

  void WaitExit(pid_t pid) {
    siginfo_t info{};
    // Waits without reaping, so the ID cannot be reused before exited_ is set under the lock.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    bool killed;
    {
      // Reaping and setting exited_ happen in one hold of the lock; Kill relies on that when it
      // signals. The process has already ended, so waitpid does not keep the lock for long.
      std::lock_guard lk(mu_);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      killed = killed_;
      exit_text_ = StatusText(status);
      cv_.notify_all();
    }
    // An end the framework asked for is no fault of the driver's.
    if (killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      log_.WithField("status", exit_text_).Debug("plugin process exited");
    } else {
      log_.WithField("status", exit_text_).Error("plugin process exited");
    }
  }

  ClientConfig config_;
  log::Log log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mutex kill_mu_;  // Kill against Kill and the spawn step of Start
  bool started_ = false;
  bool killed_ = false;
  pid_t pid_ = -1;
  bool exited_ = false;
  // Set by the stdout reader alone, after its last line, so Start sees a late handshake before it
  // sees the closing.
  bool out_closed_ = false;
  std::string exit_text_;
  std::optional<std::string> handshake_;
  // Written during Start under kill_mu_ and removed by Kill under the same lock.
  std::string socket_dir_;
  std::string transport_;                  // under mu_
  std::shared_ptr<grpc::Channel> channel_;  // under mu_
  std::shared_ptr<std::atomic<uint32_t>> next_broker_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::thread waiter_, out_reader_, err_reader_;
};

// Listens on the given socket path and returns the running server; destroying the result stops it
// and deletes the socket file. A path that does not fit a Unix address is refused before gRPC sees
// it. Incoming messages may be up to 16 MiB.
Result<std::unique_ptr<NorthServer>> Serve(const std::string& socket_path, std::shared_ptr<NorthService> north) {
  if (socket_path.size() > kMaxSocketPath) return Failf("broker socket path too long: {}", socket_path);
  auto service = std::make_unique<NorthServiceServer>(std::move(north));
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
  b.RegisterService(service.get());
  b.SetMaxReceiveMessageSize(16 << 20);
  grpc::ResourceQuota quota("plugin-north");
  quota.SetMaxThreads(16);
  b.SetResourceQuota(quota);
  auto server = b.BuildAndStart();
  if (!server) return Failf("broker: cannot listen on {}", socket_path);
  ::chmod(socket_path.c_str(), 0600);
  return std::unique_ptr<NorthServer>(std::make_unique<NorthServerImpl>(socket_path, std::move(service), std::move(server)));
}

// Creates a client without starting it and records it for KillClients. Entries of destroyed
// clients are swept out here, so the list does not grow with every channel restart.
std::shared_ptr<PluginClient> NewClient(ClientConfig config) {
  auto c = std::make_shared<Client>(std::move(config));
  auto& r = Managed();
  std::lock_guard lk(r.mu);
  std::erase_if(r.clients, [](const std::weak_ptr<Client>& w) { return w.expired(); });
  r.clients.push_back(c);
  return c;
}

// Collects the living clients under the registry lock but kills them after releasing it, because
// one Kill can wait two seconds or more and would hold up NewClient. The strong references keep
// the clients alive until the loop ends.
void KillClients() {
  std::vector<std::shared_ptr<Client>> live;
  {
    auto& r = Managed();
    std::lock_guard lk(r.mu);
    for (auto& w : r.clients) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    r.clients.clear();
  }
  for (auto& c : live) c->Kill();
}

// The functions the gateway reaches through this module, with the version and build that identify
// it.
constexpr RpcModule kModule{
    .version = kRpcModuleVersion,
    .build = RpcModuleBuild(),
    .new_client = NewClient,
    .kill_managed_clients = KillClients,
    .serve_north = Serve,
};

}  // namespace
}  // namespace corvane::driver::plugin

// The module's entry point. C linkage keeps the symbol name unmangled, so it can be looked up by
// its plain name. The returned table is a constant and stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const corvane::driver::plugin::RpcModule* corvane_plugin_rpc_module() {
  return &corvane::driver::plugin::kModule;
}
