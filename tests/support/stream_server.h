// A loopback TCP server for fuzzing clients that own their connection: each accepted connection
// is served turn by turn (read what the client sent, write what Answer gives for it) until Answer
// says it was the last, then closed, so a reply cut short ends in EOF rather than a wait. One connection
// at a time; a client silent for two seconds is closed.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::testing {

class StreamServer {
 public:
  // What to write in answer to the client's bytes of this turn (0 first), and whether the
  // connection closes after it; nullopt closes without writing.
  struct Turn {
    std::string bytes;
    bool last = false;
  };
  using Answer = std::function<std::optional<Turn>(size_t turn, std::string_view request)>;

  StreamServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0) {
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~StreamServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // 0 when the socket could not listen.
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The answers of the next connections.
  void Next(Answer answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Answer answer;
      {
        std::lock_guard lk(mu_);
        answer = answer_;
      }
      char buf[8192];
      for (size_t turn = 0; answer; ++turn) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        auto out = answer(turn, std::string_view(buf, static_cast<size_t>(n)));
        if (!out) break;
        if (!out->bytes.empty() && ::send(c, out->bytes.data(), out->bytes.size(), MSG_NOSIGNAL) < 0) break;
        if (out->last) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Answer answer_;
  std::thread thread_;
};

}  // namespace corvane::testing
