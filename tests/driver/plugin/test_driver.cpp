// A plug-in driver program as a third party would write it from the protocol file and the
// framework's handshake rules, using nothing of the gateway: it checks the cookie, serves
// DriverService on a Unix socket in the folder it is given, prints its handshake line, and while a
// Start call lasts reports through NorthService on the broker socket the call names.
//
// Points by address: "counter" counts up from 1, "temp" is "21.5" without a timestamp, "quality"
// is "7" with quality 65536 + 5, "setpoint" repeats the last value written to it, "bad" is "NaN",
// which no point takes; a record for the unknown point "ghost" goes with every report.
// Writes: to "readonly" fail with FAILED_PRECONDITION, the value "crash" kills the process
// (SIGKILL) in the middle of the call, anything else is kept for "setpoint".
//
// Options (the channel's JSON): "interval" (ms between reports, default 100), "record" (a file
// that gets one line per call: "start <request JSON>", "setvalue <request JSON>", "stop ...";
// default: the environment's TEST_DRIVER_RECORD), "returnAtOnce" (Start ends after Connected),
// "stopHangs" (Stop never answers).
// The program's own name picks a misbehaviour: "netrpc.exe" announces the other transport,
// "badversion.exe" protocol version 2, "exitnow.exe" exits with status 3 before the handshake.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "proto/zuvivez/v1/zuvivez.grpc.pb.h"

namespace pb = ::proto::zuvivez::v1;
using namespace std::chrono_literals;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

class Driver final : public pb::DriverService::Service {
 public:
  explicit Driver(std::string socket_dir) : dir_(std::move(socket_dir)) {}

  grpc::Status Start(grpc::ServerContext* ctx, const pb::StartRequest* req, pb::StartResponse*) override {
    auto options = nlohmann::json::parse(req->config(), nullptr, false);
    int interval = 100;
    {
      std::lock_guard lk(mu_);
      record_ = Env("TEST_DRIVER_RECORD");
      if (options.is_object()) {
        interval = options.value("interval", 100);
        record_ = options.value("record", record_);
        stop_hangs_ = options.value("stopHangs", false);
      }
      stopped_ = false;
    }
    Record("start " + Json(*req));

    auto channel = grpc::CreateChannel("unix:" + dir_ + "/broker-" + std::to_string(req->north_service()) + ".sock",
                                       grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 5s)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot dial the broker");
    }
    auto north = pb::NorthService::NewStub(channel);
    {
      grpc::ClientContext c;
      pb::ConnectedResponse r;
      (void)north->Connected(&c, pb::ConnectedRequest(), &r);
    }
    if (options.is_object() && options.value("returnAtOnce", false)) return grpc::Status::OK;
    int64_t counter = 0;
    std::unique_lock lk(mu_);
    while (!stopped_ && !ctx->IsCancelled()) {
      pb::DataUpdateRequest update;
      ++counter;
      auto now = std::chrono::system_clock::now().time_since_epoch();
      for (const auto& p : req->points()) {
        auto* d = update.add_datas();
        d->set_device_id(p.device_id());
        d->set_point_id(p.point_id());
        const std::string& a = p.point_addr();
        if (a == "counter") {
          d->set_value(std::to_string(counter));
        } else if (a == "temp") {
          d->set_value("21.5");
        } else if (a == "quality") {
          d->set_value("7");
          d->set_quality(65536 + 5);
        } else if (a == "setpoint") {
          auto it = written_.find(p.dev_addr() + "/" + a);
          if (it == written_.end()) {
            update.mutable_datas()->RemoveLast();
            continue;
          }
          d->set_value(it->second);
        } else if (a == "bad") {
          d->set_value("NaN");
        } else {
          update.mutable_datas()->RemoveLast();
          continue;
        }
        if (a != "temp") {
          d->mutable_timestamp()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
          d->mutable_timestamp()->set_nanos(static_cast<int32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now % std::chrono::seconds(1)).count()));
        }
      }
      if (!req->points().empty()) {
        auto* ghost = update.add_datas();
        ghost->set_device_id(req->points(0).device_id());
        ghost->set_point_id("ghost");
        ghost->set_value("1");
      }
      lk.unlock();
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 2s);
      pb::DataUpdateResponse r;
      auto s = north->DataUpdate(&c, update, &r);
      if (!s.ok()) std::fprintf(stderr, "data update failed: %s\n", s.error_message().c_str());
      lk.lock();
      cv_.wait_for(lk, std::chrono::milliseconds(interval), [&] { return stopped_; });
    }
    const bool by_stop = stopped_;
    lk.unlock();
    if (by_stop) {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 2s);
      pb::DisconnectedResponse r;
      (void)north->Disconnected(&c, pb::DisconnectedRequest(), &r);
    }
    return grpc::Status::OK;
  }

  grpc::Status Stop(grpc::ServerContext*, const pb::StopRequest* req, pb::StopResponse*) override {
    Record("stop " + Json(*req));
    std::unique_lock lk(mu_);
    if (stop_hangs_) {
      lk.unlock();
      std::this_thread::sleep_for(60s);
      lk.lock();
    }
    stopped_ = true;
    cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status SetValue(grpc::ServerContext*, const pb::SetValueRequest* req, pb::SetValueResponse*) override {
    Record("setvalue " + Json(*req));
    std::fprintf(stderr, "write %s/%s = %s\n", req->dev_addr().c_str(), req->point_addr().c_str(), req->value().c_str());
    if (req->value() == "crash") ::kill(::getpid(), SIGKILL);
    if (req->point_addr() == "readonly") {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "point " + req->point_addr() + " is read only");
    }
    std::lock_guard lk(mu_);
    written_[req->dev_addr() + "/" + req->point_addr()] = req->value();
    return grpc::Status::OK;
  }

 private:
  void Record(const std::string& line) {
    std::string path;
    {
      std::lock_guard lk(mu_);
      path = record_.empty() ? Env("TEST_DRIVER_RECORD") : record_;
    }
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << line << "\n";
  }

  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool stop_hangs_ = false;
  std::string record_;
  std::map<std::string, std::string> written_;
};

}  // namespace

int main(int, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.find_last_of('/') + 1);
  if (Env("ZUVIVEZ_PLUGIN") != (Env("TEST_DRIVER_COOKIE").empty() ? "zuvivz" : Env("TEST_DRIVER_COOKIE"))) {
    std::fprintf(stderr, "This program is a plug-in driver: the gateway starts it.\n");
    return 1;
  }
  if (name == "exitnow.exe") return 3;
  const std::string dir = Env("ZUVIVEZ_PLUGIN_SOCKET_DIR");
  if (dir.empty()) return 1;

  // SIGTERM ends the server; the other threads never see it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  const std::string socket = dir + "/driver.sock";
  // Announces a socket nobody listens on, then waits to be stopped: a driver slow to serve.
  if (name == "nolisten.exe") {
    std::printf("1|1|unix|%s|grpc\n", socket.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&term, &sig);
    return 0;
  }
  Driver driver(dir);
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  b.RegisterService(&driver);
  auto server = b.BuildAndStart();
  if (!server) return 1;
  const std::string version = name == "badversion.exe" ? "2" : "1";
  const std::string transport = name == "netrpc.exe" ? "netrpc" : "grpc";
  std::printf("1|%s|unix|%s|%s\n", version.c_str(), socket.c_str(), transport.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "test driver serving on %s\n", socket.c_str());

  int sig = 0;
  sigwait(&term, &sig);
  std::fprintf(stderr, "test driver stopping on signal %d\n", sig);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}
