// Test doubles for links: an in-memory connection whose peer side the test scripts, and a DTU
// server that hands such connections out by ID.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/link.h"

namespace corvane::testing {

class FakeConn : public net::Conn {
 public:
  using Responder = std::function<void(std::span<const uint8_t> request, FakeConn& conn)>;

  ~FakeConn() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    feeders_.clear();  // joins
  }

  // Bytes the peer sends; readable at once.
  void Feed(std::vector<uint8_t> bytes) {
    {
      std::lock_guard lk(mu_);
      in_.insert(in_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  // Bytes the peer sends after a delay (from a task of the fake).
  void FeedAfter(net::Duration d, std::vector<uint8_t> bytes) {
    std::lock_guard lk(feed_mu_);
    feeders_.emplace_back([this, d, bytes = std::move(bytes)](std::stop_token st) {
      std::mutex m;
      std::unique_lock lk(m);
      std::condition_variable_any cv;
      if (cv.wait_for(lk, st, d, [] { return false; })) return;
      if (!st.stop_requested()) Feed(bytes);
    });
  }
  // Feeds the parts one after another from one task, each d after the one before, so they
  // arrive in order however the tasks are scheduled.
  void FeedInOrder(net::Duration d, std::vector<std::vector<uint8_t>> parts) {
    std::lock_guard lk(feed_mu_);
    feeders_.emplace_back([this, d, parts = std::move(parts)](std::stop_token st) {
      std::mutex m;
      std::unique_lock lk(m);
      std::condition_variable_any cv;
      for (const auto& part : parts) {
        if (cv.wait_for(lk, st, d, [] { return false; }) || st.stop_requested()) return;
        Feed(part);
      }
    });
  }
  // Called for every write (after it is recorded), e.g. to feed a reply.
  void SetResponder(Responder r) {
    std::lock_guard lk(mu_);
    responder_ = std::move(r);
  }
  // Makes the next writes fail with a network error.
  void FailWrites(bool on) {
    std::lock_guard lk(mu_);
    fail_writes_ = on;
  }
  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  size_t Pending() const {
    std::lock_guard lk(mu_);
    return in_.size();
  }
  int Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

  Result<size_t> ReadSome(std::span<uint8_t> buf, net::Deadline d) override {
    std::unique_lock lk(mu_);
    ++reads_;
    auto ready = [&] { return closed_ || !in_.empty(); };
    if (d == net::kNoDeadline) {
      cv_.wait(lk, ready);
    } else if (!cv_.wait_until(lk, d, ready)) {
      return Fail(net::TimeoutError("read fake: i/o timeout"));
    }
    if (in_.empty()) return Fail(net::NetworkError("read fake: use of closed network connection"));
    size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Result<> Write(std::span<const uint8_t> data, net::Deadline) override {
    Responder r;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(net::NetworkError("write fake: use of closed network connection"));
      if (fail_writes_) return Fail(net::NetworkError("write fake: broken pipe"));
      writes_.emplace_back(data.begin(), data.end());
      r = responder_;
    }
    if (r) r(data, *this);
    return {};
  }

  Result<> Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ++closes_;
    }
    cv_.notify_all();
    return {};
  }
  int Closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  bool IsOpen() const override {
    std::lock_guard lk(mu_);
    return !closed_;
  }
  std::string LocalAddress() const override { return "fake-local"; }
  std::string RemoteAddress() const override { return "fake-remote"; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> in_;
  std::vector<std::vector<uint8_t>> writes_;
  Responder responder_;
  bool closed_ = false;
  bool fail_writes_ = false;
  int reads_ = 0;
  int closes_ = 0;
  std::mutex feed_mu_;
  std::vector<std::jthread> feeders_;
};

// A DTU server that lists connections by ID, as the gateway's server does.
class FakeDtuServer : public net::DTUConnector {
 public:
  void Register(const std::string& id, std::shared_ptr<net::Conn> conn) {
    std::lock_guard lk(mu_);
    conns_[id] = std::move(conn);
  }
  void Unregister(const std::string& id) {
    std::lock_guard lk(mu_);
    conns_.erase(id);
  }
  void Close(std::string_view id, const std::shared_ptr<net::Conn>& conn) override {
    std::lock_guard lk(mu_);
    closed_.push_back(std::string(id));
    auto it = conns_.find(std::string(id));
    if (it != conns_.end() && it->second == conn) {
      conns_.erase(it);
      (void)conn->Close();
    }
  }
  std::shared_ptr<net::Conn> GetConn(std::string_view id) override {
    std::lock_guard lk(mu_);
    ++gets_;
    auto it = conns_.find(std::string(id));
    return it == conns_.end() ? nullptr : it->second;
  }
  std::vector<std::string> ClosedIDs() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int Gets() const {
    std::lock_guard lk(mu_);
    return gets_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<net::Conn>> conns_;
  std::vector<std::string> closed_;
  int gets_ = 0;
};

// Collects trace lines of a link.
class Trace {
 public:
  net::LineLogger Logger() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(std::string_view line) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
