// The process's shared I/O context, running, for tests that start listeners.
#pragma once
#include "app/io.h"

namespace corvane::web::testing {

inline boost::asio::io_context& RunningIo() {
  app::Io().Start();
  return app::Io().Context();
}

}  // namespace corvane::web::testing
