// Helpers of the northbound tests: temp folders, shell commands, a test PKI, a private mosquitto,
// and an observing MQTT client.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"


namespace nbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Provides the surroundings the northbound tests run against: files, shell commands, certificates,
// a broker process and a client that watches it. A test usually makes the certificates first,
// starts a broker or a platform that uses them, and then waits on a condition with a deadline
// instead of sleeping for a fixed time. The broker and the client own what they start, and their
// destructors end it. Most helpers report failure through their result, while the making of
// certificates throws.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "host:port" -> host, port.
inline std::pair<std::string, int> SplitAddr(const std::string& addr) {
  // The last colon splits, so "[::1]:1883" gives "[::1]" and 1883. The port part must start with a
  // number, or stoi throws.
  auto c = addr.rfind(':');
  return {addr.substr(0, c), std::stoi(addr.substr(c + 1))};
}

using ::corvane::testing::TempDir;

// The stream is closed on return, so a process started next, or a rename, finds the whole text in
// the file.
inline void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// rc stays -1 when the command could not be started or its shell did not exit normally; otherwise
// it is the exit status.
struct CmdResult {
  int rc = -1;
  std::string out;
};

// Runs a shell command (with a time limit) and captures its standard output.
inline CmdResult Shell(const std::string& cmd, int timeout_s = 30) {
  CmdResult r;
  // For a single command that overruns, timeout exits with 124, and that status comes back as rc.
  std::string full = "timeout " + std::to_string(timeout_s) + " " + cmd;
  FILE* f = popen(full.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // The output is read to its end before pclose waits, so a command with much output can't block
  // on a full pipe.
  int st = pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

using ::corvane::testing::FreePort;
using ::corvane::testing::PortOpen;

// Test CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl.
struct Pki {
  fs::path dir, ca_crt, ca_key, server_crt, server_key, client_crt, client_key;
};

inline Pki MakePki(const fs::path& dir) {
  Pki p{dir, dir / "ca.crt", dir / "ca.key", dir / "server.crt", dir / "server.key", dir / "client.crt",
        dir / "client.key"};
  fs::create_directories(dir);
  auto q = [](const fs::path& f) { return "'" + f.string() + "'"; };
  std::string d = q(dir);
  std::vector<std::string> cmds = {
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=nb-test-ca -keyout " + q(p.ca_key) + " -out " +
          q(p.ca_crt),
      "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + q(p.server_key) + " -out " +
          q(dir / "server.csr"),
      "sh -c \"printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > " + (dir / "san.ext").string() + "\"",
      "openssl x509 -req -days 2 -in " + q(dir / "server.csr") + " -CA " + q(p.ca_crt) + " -CAkey " + q(p.ca_key) +
          " -CAcreateserial -extfile " + q(dir / "san.ext") + " -out " + q(p.server_crt),
      "openssl req -newkey rsa:2048 -nodes -subj /CN=nb-client -keyout " + q(p.client_key) + " -out " +
          q(dir / "client.csr"),
      "openssl x509 -req -days 2 -in " + q(dir / "client.csr") + " -CA " + q(p.ca_crt) + " -CAkey " + q(p.ca_key) +
          " -CAcreateserial -out " + q(p.client_crt),
  };
  // The commands build on each other's files, so the first failure stops the run and names the
  // command.
  for (const auto& c : cmds) {
    auto r = Shell(c + " 2>/dev/null");
    if (r.rc != 0) throw std::runtime_error("openssl failed: " + c);
  }
  return p;
}

// A mosquitto of the test's own, on its own port; extra lines go into its configuration.
class Mosquitto {
 public:
  // The extra lines follow the listener line, so with per_listener_settings on, the security
  // options among them apply to this listener.
  Mosquitto(const fs::path& dir, int port, const std::string& extra = "") : dir_(dir), port_(port) {
    fs::create_directories(dir);
    WriteFile(dir / "mosquitto.conf", "per_listener_settings true\nuser root\npersistence false\nlog_dest stdout\n"
                                      "listener " + std::to_string(port) + " 127.0.0.1\n" + extra);
    Start();
  }
  ~Mosquitto() { Kill(); }
  void Start() {
    std::string log = (dir_ / "out.log").string();
    std::string conf = (dir_ / "mosquitto.conf").string();
    // Appending keeps the output of earlier runs when a test calls Kill and then Start again.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    pid_ = corvane::testing::SpawnChild({"/usr/sbin/mosquitto", "-c", conf}, nullptr, fd, fd);
    // The child has its own copy of the descriptor, so the parent's can go.
    close(fd);
    // Waits until the port accepts connections, for 200 rounds of 20 ms, about 4 s. A broker that
    // never opens it is not reported here.
    for (int i = 0; i < 200 && !PortOpen(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  // Waiting for the process to end frees the port before a later Start uses it. Resetting pid_
  // makes a second call, such as the destructor's after a test's own, do nothing.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

struct Msg {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// An MQTT 3.1.1 client that subscribes (QoS 1) and keeps what arrives.
class Observer {
 public:
  Observer(const std::string& uri, const std::vector<std::string>& topics, const std::string& user = "",
           const std::string& pass = "") {
    static std::atomic<int> n{0};
    // The process id and a counter keep client ids apart, since a broker drops the older of two
    // clients with the same id.
    cli_ = std::make_unique<mqtt::async_client>(uri, "nb-obs-" + std::to_string(getpid()) + "-" + std::to_string(n++),
                                                mqtt::create_options(MQTTVERSION_3_1_1));
    // Consuming starts before the connection, so retained messages that arrive right after a
    // subscription are queued for Take.
    cli_->start_consuming();
    auto b = mqtt::connect_options_builder().clean_session(true).mqtt_version(MQTTVERSION_3_1_1);
    if (!user.empty()) b.user_name(user).password(pass);
    cli_->connect(b.finalize())->wait_for(10s);
    for (const auto& t : topics) cli_->subscribe(t, 1)->wait_for(10s);
  }
  ~Observer() {
    // disconnect throws when the connection is already gone, and an exception leaving a destructor
    // would end the program.
    try {
      cli_->disconnect()->wait_for(3s);
    } catch (...) {
    }
  }
  void Publish(const std::string& topic, const std::string& payload, int qos = 1, bool retained = false) {
    cli_->publish(topic, payload.data(), payload.size(), qos, retained)->wait_for(5s);
  }
  // The next message whose topic passes the filter (others stay buffered).
  std::optional<Msg> Take(const std::function<bool(const std::string&)>& want, std::chrono::milliseconds timeout) {
    // Messages set aside by earlier calls are searched first, oldest first. A test can thus ask
    // for topic b and then for a, though a arrived first.
    for (auto it = buf_.begin(); it != buf_.end(); ++it) {
      if (want(it->topic)) {
        Msg m = *it;
        buf_.erase(it);
        return m;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      mqtt::const_message_ptr m;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time can round down to 0 ms, so at least 1 ms is waited. A null message
      // carries no data, so the loop goes on until the deadline.
      if (!cli_->try_consume_message_for(&m, std::max(left, 1ms)) || !m) continue;
      Msg msg{m->get_topic(), m->to_string(), m->is_retained()};
      if (want(msg.topic)) return msg;
      buf_.push_back(std::move(msg));
    }
    return std::nullopt;
  }
  std::optional<Msg> Take(const std::string& topic, std::chrono::milliseconds timeout = 10s) {
    return Take([&](const std::string& t) { return t == topic; }, timeout);
  }

 private:
  std::unique_ptr<mqtt::async_client> cli_;
  std::deque<Msg> buf_;
};

// Starts prog with args, waits (20 s at most) for its first output, then kills it with SIGKILL, so
// that it ends without closing anything itself. Returns what it printed.
inline std::string RunThenKill(const std::string& prog, std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  args.insert(args.begin(), prog);
  pid_t pid = corvane::testing::SpawnChild(args, nullptr, out[1], 2);
  // With the parent's write end closed, a child that exits without printing wakes poll at once,
  // and read returns 0 instead of blocking.
  close(out[1]);
  std::string line;
  if (pid > 0) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 20000) > 0) {
      char buf[64];
      // One read takes what is there, 64 bytes at most, so the program should print its text in
      // one short write.
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) line.assign(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  }
  close(out[0]);
  return line;
}

template <typename F>
bool WaitUntil(F&& f, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last try after the deadline catches a condition that became true during the final sleep.
  return f();
}

}  // namespace nbtest
