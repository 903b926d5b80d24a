/*
 * Accepts connections, greets each with a nonce, and turns framed bytes into service calls that
 * run on their own threads and send their own replies. Serve hands every connection to ServeConn,
 * which reads, checks authorisation and limits the calls in flight. Stop may run on another
 * thread: it sets stopping_ first and then takes mu_, the lock over listener_ and conns_. Stop
 * does not wait for Serve, which takes mu_ once more on its way out, so the server must outlive
 * Serve's return.
 */
#include "tarnbridge/server.h"

#include <chrono>

#include "protocol/opcproxy/wire.h"

namespace corvane::tarnbridge {

namespace op = protocol::opcproxy;

namespace {
constexpr auto kReplyWriteTimeout = std::chrono::seconds(30);
// Waits after failed accepts double from 5 ms: 5, 10, 20 and so on to 640, then 1000 and no
// further; one success resets them.
constexpr auto kMaxBackoff = std::chrono::seconds(1);
}  // namespace

struct RpcServer::Conn {
  std::unique_ptr<op::Stream> stream;
  std::jthread task;
  std::atomic<bool> done{false};
  std::mutex calls_mu;
  // Each call's task and its end mark; ended ones are joined when the next call comes.
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> calls;
};

RpcServer::RpcServer(OpcProxyService& service, ServerOptions options) : service_(service), options_(std::move(options)) {}

RpcServer::~RpcServer() { Stop(); }

void RpcServer::Serve(op::Listener& listener) {
  {
    // Set before the loop first looks at stopping_: either Stop finds the listener and closes it,
    // or the loop sees the flag.
    std::lock_guard lk(mu_);
    listener_ = &listener;
  }
  auto backoff = std::chrono::milliseconds(0);
  while (!stopping_) {
    auto s = listener.Accept();
    if (!s) {
      if (stopping_ || listener.Closed()) break;
      // Out of descriptors and the like: wait a little longer each time instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
      if (options_.on_accept_error) options_.on_accept_error(s.error().What());
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto c = std::make_shared<Conn>();
    c->stream = std::move(*s);
    Reap();
    std::lock_guard lk(mu_);
    // Checked under mu_: a connection is either in conns_ before Stop swaps the list, or dropped
    // here without a task.
    if (stopping_) break;
    conns_.push_back(c);
    // Started while mu_ is held, so Stop cannot find the connection before its task is set.
    c->task = std::jthread([this, c] { ServeConn(c); });
  }
  std::lock_guard lk(mu_);
  listener_ = nullptr;
}

void RpcServer::Reap() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock.
}

void RpcServer::ServeConn(const std::shared_ptr<Conn>& c) {
  std::string peer = c->stream->PeerAddress();
  if (options_.on_connect) {
    auto colon = peer.rfind(':');
    options_.on_connect(colon == std::string::npos ? peer : peer.substr(0, colon));
  }
  const std::string nonce = op::NewNonce();
  // Without a key the client starts authorised, and an auth call succeeds whatever MAC it brings.
  bool authed = options_.key.empty();
  auto send = [c](const op::Reply& r) { (void)c->stream->Write(op::EncodeFrame(op::ReplyMessage(r)), kReplyWriteTimeout); };
  if (c->stream->Write(op::EncodeFrame(op::HelloMessage(nonce)), kReplyWriteTimeout)) {
    op::FrameReader fr;
    std::vector<uint8_t> buf(64 * 1024);
    bool end = false;
    while (!end && !stopping_) {
      auto n = c->stream->Read(buf);
      if (!n || *n == 0) break;
      fr.Feed(std::span<const uint8_t>(buf.data(), *n));
      for (;;) {
        auto m = fr.Next();
        if (!m) {
          end = true;  // the stream cannot be resynchronised
          break;
        }
        if (!*m) break;
        auto call = op::ParseCall(**m);
        if (!call) {
          // The framing is still intact, so the connection goes on; the reply carries the call's
          // id if that is an unsigned number, otherwise 0.
          uint64_t id = 0;
          if (auto it = (*m)->find("id"); it != (*m)->end() && it->is_number_unsigned()) id = it->get<uint64_t>();
          send({id, false, {}, "rpc: " + call.error().What()});
          continue;
        }
        if (call->method == op::kAuthMethod) {
          std::string mac;
          if (auto it = call->params.find("mac"); call->params.is_object() && it != call->params.end() && it->is_string())
            mac = it->get<std::string>();
          if (options_.key.empty() || op::MacMatches(options_.key, nonce, mac)) {
            authed = true;
            send({call->id, true, Json::object(), {}});
            continue;
          }
          send({call->id, false, {}, std::string(op::kUnauthorized)});
          end = true;
          break;
        }
        if (!authed) {
          send({call->id, false, {}, std::string(op::kUnauthorized)});
          end = true;
          break;
        }
        std::unique_lock lk(c->calls_mu);
        c->calls.remove_if([](const auto& t) { return t.second->load(); });
        // While this waits, nothing more is read from the peer. A max_calls of 0 counts as 1,
        // since a limit of 0 would never let a call in.
        while (c->calls.size() >= std::max<size_t>(options_.max_calls, 1) && !stopping_) {
          lk.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          lk.lock();
          c->calls.remove_if([](const auto& t) { return t.second->load(); });
        }
        // Held by both the list entry and the task, and set only after the reply is sent, so
        // sending counts against the limit.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::jthread t([this, send, ended, call = std::move(*call)] {
          auto r = service_.Handle(call.method, call.params);
          if (r) {
            send({call.id, true, std::move(*r), {}});
          } else {
            send({call.id, false, {}, r.error()});
          }
          *ended = true;
        });
        c->calls.emplace_back(std::move(t), std::move(ended));
      }
    }
  }
  c->stream->Shutdown();
  decltype(c->calls) calls;
  {
    std::lock_guard lk(c->calls_mu);
    calls.swap(c->calls);
  }
  calls.clear();  // joins the calls still running
  c->done = true;
}

void RpcServer::Stop() {
  stopping_ = true;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (listener_) listener_->Close();
    conns.swap(conns_);
  }
  // All streams are shut down before the first join, so the connections wind down side by side
  // rather than in turn.
  for (auto& c : conns) c->stream->Shutdown();
  for (auto& c : conns) {
    if (c->task.joinable()) c->task.join();
  }
}

}  // namespace corvane::tarnbridge
