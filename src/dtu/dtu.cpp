#include "dtu/dtu.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace corvane::dtu {
namespace {

const log::Log& Logger() {
  static const log::Log l = log::Module("dtu");
  return l;
}

// DTU IDs are raw bytes from outside: non-printable bytes are escaped in log lines.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

void PrintLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

DTUServer::~DTUServer() { Shutdown(); }

Result<> DTUServer::Run(const Options& opts) {
  if (!opts.enabled) return {};
  if (running_.exchange(true)) return {};
  struct Clear {
    std::atomic<bool>& r;
    ~Clear() { r = false; }
  } clear{running_};
  int port = opts.port <= 0 ? 9018 : opts.port;
  size_t id_len = opts.id_length <= 0 ? 16 : static_cast<size_t>(opts.id_length);
  auto l = net::TcpListener::Listen(fmt::format("{}:{}", opts.host, port));
  if (!l) {
    Logger().Error("dtu server listen error: {}", l.error().What());
    return Wrap("listen error", l.error());
  }
  net::TcpListener* listener = l->get();
  {
    std::lock_guard lk(mu_);
    if (shut_) return {};
    listener_ = std::move(*l);
    port_ = listener_->Port();
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    PrintLine("dtu accept");
    auto c = listener->Accept(net::kNoDeadline);
    {
      std::lock_guard lk(mu_);
      if (shut_) break;
    }
    if (!c) {
      Logger().Error("Unable to accept connections: {}", c.error().What());
      std::this_thread::sleep_for(backoff);  // an accept error must not spin
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    std::lock_guard lk(mu_);
    std::erase_if(handlers_, [](const Handler& h) { return h.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    handlers_.push_back({done, *c, std::jthread([this, conn = *c, id_len, t = opts.id_timeout, done] {
                           Handle(conn, id_len, t);
                           *done = true;
                         })});
  }
  return {};
}

void DTUServer::Handle(std::shared_ptr<net::TcpConn> conn, size_t id_len, std::chrono::milliseconds timeout) {
  auto deadline = net::DeadlineAfter(timeout);
  std::vector<uint8_t> id(id_len);
  size_t got = 0;
  while (got < id_len) {
    auto n = conn->ReadSome(std::span<uint8_t>(id.data() + got, id_len - got), deadline);
    if (!n) {
      PrintLine("read dtu id error: " + n.error().What());
      conn->Close();
      return;
    }
    got += *n;
  }
  std::string key(id.begin(), id.end());
  Logger().Info("dtu {} connected from {}", Printable(key), conn->RemoteAddress());
  std::shared_ptr<net::Conn> old;
  {
    std::lock_guard lk(mu_);
    if (shut_) {
      conn->Close();
      return;
    }
    auto& slot = conns_[key];
    old = std::exchange(slot, conn);
  }
  if (old) old->Close();
}

std::shared_ptr<net::Conn> DTUServer::GetConn(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void DTUServer::Close(std::string_view id, const std::shared_ptr<net::Conn>& conn) {
  std::shared_ptr<net::Conn> drop;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second != conn) return;
    drop = std::move(it->second);
    conns_.erase(it);
  }
  drop->Close();
}

void DTUServer::Shutdown() {
  std::list<Handler> handlers;
  std::map<std::string, std::shared_ptr<net::Conn>, std::less<>> conns;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    if (listener_) listener_->Close();
    handlers.swap(handlers_);
    conns.swap(conns_);
  }
  for (auto& [id, c] : conns) c->Close();
  for (auto& h : handlers)
    if (!h.done->load()) h.conn->Close();
  handlers.clear();  // joins; each handler's read ends at its deadline or when its peer closes
}

DTUServer& Default() {
  static DTUServer s;
  return s;
}

}  // namespace corvane::dtu
