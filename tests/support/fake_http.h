// A plain HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients (history back ends, log sinks,
// downloads): it records every request exactly as received and answers through a handler; one
// request per connection ("Connection: close"). A reply marked `hang` is never sent.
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
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/ports.h"

namespace corvane::testing {

// Decodes in one pass: "a%20b+c" becomes "a b c". A '%' with fewer than two characters after it is
// copied as it stands.
inline std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=2" -> {a: 1, b: 2}, values decoded.
inline std::map<std::string, std::string> ParseForm(std::string_view s) {
  std::map<std::string, std::string> m;
  size_t i = 0;
  // An empty string gives an empty map. After a trailing '&', i equals s.size(), which substr
  // still accepts, and the empty piece is skipped.
  while (i <= s.size() && !s.empty()) {
    size_t amp = s.find('&', i);
    std::string_view kv = s.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    size_t eq = kv.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its key or value.
    // Only the first '=' separates: "a=b=c" gives a the value "b=c". A key without '=' gets "",
    // and a repeated key keeps its last value.
    if (!kv.empty()) m[UrlDecode(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : UrlDecode(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return m;
}

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::string raw_query;                      // as sent, without the "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The name must be given in lower case, as the keys are stored. An absent header and an empty
  // one both give "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  // Sent only when the body is not empty.
  std::string content_type = "application/json";
  // Added to the Content-Type, Content-Length and Connection lines that Serve writes itself.
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool hang = false;  // never answer: the connection stays open until the server stops
};

// One thread accepts and each connection gets a thread of its own, so the handler can run on
// several threads at once. mu_ guards handler_, requests_ and conns_; stop_ tells the threads to
// end.
class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHttpServer(Handler h, uint16_t port = 0) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      ::close(fd_);
      // The destructor does not run when a constructor throws, so the socket has to be closed
      // before this.
      throw std::runtime_error("fake server: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens and port_ is set: a client can connect as soon
    // as the constructor returns.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeHttpServer() { Stop(); }

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + Address(); }

  // A request whose handler was already copied in Serve still finishes with the old one.
  void SetHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<Request> Requests(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<Request> Requests(const std::string& method, const std::string& path) const {
    std::vector<Request> out;
    // No lock here: the called overload takes mu_, which is not recursive.
    for (auto& r : Requests(path)) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  void ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }
  // Waits until a request for the path has arrived n times.
  bool WaitFor(const std::string& path, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Counts requests since the last ClearRequests. They are recorded before the handler runs,
      // so true does not mean that the client has its reply.
      if (Requests(path).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits until pred holds over the recorded requests.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Requests())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the limit, so pred is tried at least once even with a limit of zero.
    return pred(Requests());
  }

  void Stop() {
    // Makes a second call return at once, such as the destructor's after an explicit Stop.
    if (stop_.exchange(true)) return;
    // Joined before conns_ is taken, so that no connection thread can be added afterwards.
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      // Swapped out so that the joins below run without mu_; Serve needs it to record its request,
      // and holding it here would deadlock.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Appends one chunk to buf. False means 5 seconds of silence, a closed connection or an error.
  static bool ReadMore(int c, std::string& buf) {
    char tmp[65536];
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void Serve(int c) {
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(c, buf)) {
        ::close(c);
        return;
      }
    }
    Request r;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    // Taken between the first and last space: in "GET /a?x=1 HTTP/1.1" these are at 3 and 10,
    // giving 6 characters, "/a?x=1".
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t qm = r.target.find('?');
    r.path = r.target.substr(0, qm);
    if (qm != std::string::npos) {
      r.raw_query = r.target.substr(qm + 1);
      r.query = ParseForm(r.raw_query);
    }
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header line has no CRLF left, because head ends before the blank line's
      // "\r\n\r\n".
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers[k] = line.substr(v);
      }
      pos = e + 2;
    }
    // Without a Content-Length the body is taken as empty.
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // The reads for the head may already have brought in part of the body.
    std::string body = buf.substr(head_end + 4);
    while (body.size() < want) {
      // A body that stops early is still recorded and answered, with the bytes that came.
      if (!ReadMore(c, body)) break;
    }
    r.body = body.substr(0, want);
    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      // Copied so that the handler runs outside the lock and may itself call Requests or
      // SetHandler.
      h = handler_;
    }
    Reply rep = h ? h(r) : Reply{404, "", "text/plain", {}};
    if (rep.hang) {
      while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(c);
      return;
    }
    // A HEAD answer carries the length of the body it leaves out.
    const bool head_only = r.method == "HEAD";
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
    if (!rep.content_type.empty() && !rep.body.empty()) out += "Content-Type: " + rep.content_type + "\r\n";
    for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += rep.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return; a SIGPIPE would by
      // default end the whole test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

// A loopback port where nothing listens (bound, then closed).
inline uint16_t ClosedPort() { return static_cast<uint16_t>(FreePort()); }

// Polls cond until it holds or the limit passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked once more, so a condition that became true during the last sleep still counts.
  return cond();
}

}  // namespace corvane::testing
