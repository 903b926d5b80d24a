// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests: every request is recorded and
// answered by a handler; one connection per request ("Connection: close"). A response marked
// `hang` is never sent: the connection stays open until the server stops.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// One thread accepts connections and each connection gets a thread of its own, so the handler can
// run on several threads at once and must guard what it shares. The handler must stay valid until
// the destructor has returned.
class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    // A header sent twice keeps its last value. Leading spaces are removed from values, trailing
    // ones are not.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool hang = false;
  };
  using Handler = std::function<Response(const Request&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set, because the thread uses the socket
    // at once.
    accept_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  }

  // The accept thread is joined first, so no connection can be added after the list has been taken
  // over.
  ~FakeHttpServer() {
    accept_.request_stop();
    if (accept_.joinable()) accept_.join();
    std::vector<std::jthread> conns;
    {
      // The threads are moved out under the lock but joined outside it: Serve needs mu_ to record
      // its request, so joining with the lock held could deadlock.
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    // Stop is requested on all connections before the first join, so they wind down together and
    // not one after another.
    for (auto& c : conns) c.request_stop();
    conns.clear();  // joins
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<Request> requests(const std::string& method, const std::string& path) const {
    std::vector<Request> out;
    // Works on a copy, and compares the path without its query string, so /a?x=1 is found under
    // /a.
    for (auto& r : requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Waits until pred holds over the recorded requests, or the time-out passes.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // The predicate gets a copy and runs without mu_ held, so it may itself call requests().
      if (pred(requests())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches a request that arrived during the final sleep.
    return pred(requests());
  }

 private:
  void AcceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice a stop request even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      // The connection thread owns the socket c from here on, and Serve closes it on each of its
      // return paths.
      conns_.emplace_back([this, c](std::stop_token cst) { Serve(c, cst); });
    }
  }

  // Reads until the predicate holds on the buffer; false on close, error, stop or 10 s silence.
  static bool ReadMore(int c, std::string& buf, std::stop_token& st) {
    // Returns after the first chunk received, so callers loop until they have enough. The 10 s of
    // silence are counted in steps of 20 ms and start anew with each call.
    for (int waited = 0; waited < 10000 && !st.stop_requested(); waited += 20) {
      pollfd p{c, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n < 0) return false;
      if (n == 0) continue;
      char tmp[65536];
      ssize_t got = ::recv(c, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
      return true;
    }
    return false;
  }

  void Serve(int c, std::stop_token st) {
    std::string buf;
    size_t head_end;
    // The head can arrive in several pieces, so the search is repeated over the whole buffer after
    // each read.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(c, buf, st)) return Close(c);
    }
    Request req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a?x=1 HTTP/1.1" the two spaces enclose the target /a?x=1, which then splits into
    // path /a and query x=1. Without a question mark the path is the whole target.
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    // Reading the head may have taken in part of the body already; it starts after the four bytes
    // of the blank line.
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length) {
      if (!ReadMore(c, body, st)) return Close(c);
    }
    req.body = body.substr(0, length);
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so a test can see a request whose answer is still on its
      // way, or one that is left hanging.
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    if (resp.hang) {
      while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return Close(c);
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
    out += "Content-Type: " + resp.content_type + "\r\n";
    // A HEAD answer carries no body, so its length is given as 0 even if the handler supplied one.
    out += "Content-Length: " + std::to_string(req.method == "HEAD" ? 0 : resp.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (req.method != "HEAD") out += resp.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return where SIGPIPE would end the test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    Close(c);
  }

  static void Close(int c) {
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards requests_, conns_
  std::vector<Request> requests_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace corvane::testing
