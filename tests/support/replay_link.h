// A link that answers each write with the next of its replies, served in pieces of at most
// `chunk` bytes (so framings meet replies that arrive in parts); a read with nothing to serve
// fails at once with a time-out. Nothing is readable before the first write, as on a real line
// where a stale-input discard must not eat the answer. For fuzz entries that drive a framing or a
// client over given bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "net/link.h"

namespace corvane::testing {

class ReplayLink final : public net::Link {
 public:
  explicit ReplayLink(std::vector<net::Bytes> replies, size_t chunk = 0) : replies_(std::move(replies)), chunk_(chunk) {}
  explicit ReplayLink(std::span<const uint8_t> reply, size_t chunk = 0)
      : ReplayLink(std::vector<net::Bytes>{net::Bytes(reply.begin(), reply.end())}, chunk) {}
  // Bytes readable now.
  size_t Left() const { return ready_.size() - at_; }
  size_t Writes() const { return writes_; }

 protected:
  Result<> DoConnect() override {
    open_ = true;
    return {};
  }
  Result<> DoClose() override {
    open_ = false;
    return {};
  }
  bool DoIsConnected() const override { return open_; }
  Result<size_t> DoReadSome(std::span<uint8_t> buf, net::Deadline) override {
    if (Left() == 0) return Fail(net::TimeoutError("read replay: i/o timeout"));
    size_t n = std::min(buf.size(), Left());
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  Result<> DoWrite(std::span<const uint8_t>, net::Deadline) override {
    if (writes_ < replies_.size()) {
      ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
      ready_.insert(ready_.end(), replies_[writes_].begin(), replies_[writes_].end());
    }
    ++writes_;
    return {};
  }

 private:
  std::vector<net::Bytes> replies_;
  net::Bytes ready_;
  size_t at_ = 0, writes_ = 0;
  size_t chunk_;
  bool open_ = true;
};

}  // namespace corvane::testing
