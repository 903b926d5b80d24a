// Internal to corvane_net: blocking operations with deadlines over a private io_context.
#pragma once
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "net/link.h"

namespace corvane::net::detail {

struct OpResult {
  boost::system::error_code ec;
  size_t n = 0;
  bool timed_out = false;  // the deadline passed and the operation was cancelled
};

// Starts one operation with start(handler) where handler(ec, n), runs io until it completes or
// the deadline passes; on the deadline calls cancel() and waits for the cancelled completion.
// A posted handler (a Close from another thread) runs in the same loop.
template <typename Start, typename Cancel>
OpResult RunOp(boost::asio::io_context& io, Deadline d, Start&& start, Cancel&& cancel) {
  std::optional<std::pair<boost::system::error_code, size_t>> done;
  io.restart();
  start([&done](boost::system::error_code ec, size_t n) { done.emplace(ec, n); });
  while (!done) {
    size_t ran = d == kNoDeadline ? io.run_one() : io.run_one_until(d);
    if (ran == 0) break;
  }
  bool cancelled = false;
  if (!done) {
    cancelled = true;
    cancel();
    io.restart();
    while (!done && io.run_one() != 0) {
    }
  }
  OpResult r;
  if (done) {
    r.ec = done->first;
    r.n = done->second;
  } else {
    r.ec = boost::asio::error::operation_aborted;
  }
  r.timed_out = cancelled && r.ec == boost::asio::error::operation_aborted;
  return r;
}

}  // namespace corvane::net::detail
