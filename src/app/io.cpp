#include "app/io.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.h"

namespace corvane::app {

namespace asio = boost::asio;

struct IoRuntime::Impl {
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  unsigned running = 0;  // threads still inside run()

  void Loop() {
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        // One faulty handler must not end every connection of the process.
        log::Module("main").Error("io context: handler fault: {}", e.what());
      } catch (...) {
        log::Module("main").Error("io context: handler fault");
      }
    }
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
};

IoRuntime::IoRuntime() : impl_(std::make_unique<Impl>()) {}

IoRuntime::~IoRuntime() { Stop(std::chrono::steady_clock::now()); }

asio::io_context& IoRuntime::Context() { return impl_->io; }

void IoRuntime::Start(unsigned threads) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->threads.empty()) return;
  if (impl_->io.stopped()) impl_->io.restart();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->running = std::max(1u, threads);
  for (unsigned i = 0; i < impl_->running; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->Loop(); });
}

void IoRuntime::Stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->threads.empty()) return;
    impl_->work.reset();
    // run() returns by itself once no work is left; what is still pending at the deadline is
    // abandoned (its handlers are destroyed with the context or run after the next Start).
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->running == 0; })) impl_->io.stop();
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

bool IoRuntime::Running() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->threads.empty();
}

IoRuntime& Io() {
  static IoRuntime* io = new IoRuntime;
  return *io;
}

}  // namespace corvane::app
