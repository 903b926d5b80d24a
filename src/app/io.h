// The shared asynchronous I/O context of the process: one asio::io_context and the threads that
// run it. Start-up owns it: the run sequence starts it before the first subsystem and the stop
// sequence stops it after the last, so the web server, the OPC UA stack and later listeners run
// their coroutines on it (each with its own deadlines) while blocking links keep their own.
#pragma once
#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::app {

// Threads that run the shared context. Blocking work runs on threads of its own (the web
// server's handler pool), so one thread carries all the I/O; a second one measured a slower
// single connection (hand-offs between the two) for a modest gain at eight.
inline constexpr unsigned kIoThreads = 1;

class IoRuntime {
 public:
  IoRuntime();
  ~IoRuntime();  // stops at once and joins
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // Valid for the runtime's whole life; work posted before Start runs once it starts.
  boost::asio::io_context& Context();
  // Starts the threads; does nothing while they run. A handler that throws is logged and the
  // thread goes on running the context.
  void Start(unsigned threads = kIoThreads);
  // Lets the work in hand finish until the deadline, then stops the context and joins the
  // threads. Start may follow.
  void Stop(std::chrono::steady_clock::time_point deadline);
  bool Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime (never destroyed, so tasks still ending at exit find it).
IoRuntime& Io();

}  // namespace corvane::app
