/*
 * Overlaps many request/reply calls on one stream, with a single reader thread that hands replies
 * to the waiting callers. A call registers a Pending under its id, writes its frame and sleeps on
 * cv_ until the reader marks it done, its time runs out or shutdown_ is set. mu_ guards pending_,
 * next_id_, shutdown_ and nonce_. Dial waits for the hello first, because the authentication call
 * is computed from its nonce. shutdown_ is never cleared, so a client whose stream has ended stays
 * unusable.
 */
#include "protocol/opcproxy/client.h"

#include <fmt/format.h>

namespace corvane::protocol::opcproxy {

namespace {
Error Coded(std::string text, std::string_view code) { return std::move(Error(std::move(text)).WithCode(std::string(code))); }
}  // namespace

RpcClient::RpcClient(std::unique_ptr<Stream> s) : stream_(std::move(s)) {
  // reader_ is the last member declared, so the mutex, the map and the stream exist before
  // ReadLoop touches them.
  reader_ = std::jthread([this] { ReadLoop(); });
}

RpcClient::~RpcClient() { Close(); }

Result<std::shared_ptr<RpcClient>> RpcClient::Dial(std::string_view address, std::string_view key,
                                                   std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto s = Stream::Dial(address, timeout);
  if (!s) return std::unexpected(s.error());
  auto c = std::make_shared<RpcClient>(std::move(*s));
  std::string nonce;
  {
    std::unique_lock lk(c->mu_);
    if (!c->cv_.wait_until(lk, until, [&] { return c->nonce_.has_value() || c->shutdown_; })) {
      lk.unlock();
      c->Close();
      return Fail(NetworkError(fmt::format("dial tcp {}: no hello from the proxy", address)));
    }
    if (!c->nonce_) {
      lk.unlock();
      return Fail(NetworkError(fmt::format("dial tcp {}: {}", address, kShutdownText)));
    }
    nonce = *c->nonce_;
  }
  if (!key.empty()) {
    // Authentication gets what the hello left of the dial's time, at least 1 ms: of 5000 ms with
    // 1200 ms gone, 3800 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto r = c->Call(kAuthMethod, Json{{"mac", Mac(key, nonce)}}, std::max(left, std::chrono::milliseconds(1)));
    if (!r) {
      c->Close();
      return std::unexpected(r.error());
    }
  }
  return c;
}

void RpcClient::ReadLoop() {
  FrameReader fr;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = stream_->Read(buf);
    if (!n || *n == 0) break;
    fr.Feed(std::span<const uint8_t>(buf.data(), *n));
    bool bad = false;
    for (;;) {
      auto m = fr.Next();
      if (!m) {
        bad = true;
        break;
      }
      if (!*m) break;
      const Json& j = **m;
      if (j.contains("hello")) {
        auto nonce = ParseHello(j);
        std::lock_guard lk(mu_);
        if (nonce && !nonce_) nonce_ = *nonce;
        cv_.notify_all();
        continue;
      }
      auto r = ParseReply(j);
      if (!r) continue;  // not ours to answer: dropped
      std::lock_guard lk(mu_);
      if (auto it = pending_.find(r->id); it != pending_.end()) {
        it->second->done = true;
        it->second->reply = std::move(*r);
        pending_.erase(it);
        cv_.notify_all();
      }
    }
    if (bad) break;
  }
  FailAll();
}

void RpcClient::FailAll() {
  std::lock_guard lk(mu_);
  shutdown_ = true;
  pending_.clear();  // their waiters see shutdown_
  cv_.notify_all();
}

Result<Json> RpcClient::Call(std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
  auto p = std::make_shared<Pending>();
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return Fail(Coded(std::string(kShutdownText), kCodeShutdown));
    // Id 0 is kept for authentication; other calls count up from 1, so they cannot take its entry.
    id = method == kAuthMethod ? 0 : next_id_++;
    pending_[id] = p;
  }
  auto frame = EncodeFrame(CallMessage({id, std::string(method), params}));
  if (auto w = stream_->Write(frame, timeout); !w) {
    // Part of the frame may already be sent, and a further frame behind it would be unreadable, so
    // the whole stream ends.
    stream_->Shutdown();
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return std::unexpected(w.error());
  }
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return p->done || shutdown_; })) {
    // A reply arriving after this finds no entry and is dropped.
    pending_.erase(id);
    return Fail(Coded(fmt::format("{} timed out after {} ms", method, timeout.count()), kCodeTimeout));
  }
  // Testing done first lets a reply that came just before the stream ended still count.
  if (!p->done) return Fail(Coded(std::string(kShutdownText), kCodeShutdown));
  if (!p->reply.ok) return Fail(Coded(p->reply.error, kCodeCallError));
  return std::move(p->reply.result);
}

void RpcClient::Close() {
  stream_->Shutdown();
  // Shutdown has to come first, as it wakes a reader blocked in Read; a thread cannot join itself,
  // hence the id test.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  FailAll();
}

bool RpcClient::IsShutdown() const {
  std::lock_guard lk(mu_);
  return shutdown_;
}

}  // namespace corvane::protocol::opcproxy
