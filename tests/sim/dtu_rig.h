// The gateway's DTU server on a free loopback port (its own default port would collide with
// other tests running at the same time) with a DTU modem (tests/sim/modbus_dtu_modem.py)
// that registers an ID with it and bridges that connection to a device simulator's TCP port.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dtu/dtu.h"
#include "support/ports.h"
#include "support/process.h"

namespace corvane::testing {

class DtuRig {
 public:
  ~DtuRig() {
    modem_.Stop();
    if (server_) server_->Shutdown();
  }

  // Starts the server; false when it did not listen.
  bool Start() {
    // A port found free can be taken by another test before the server binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      server_ = std::make_shared<dtu::DTUServer>();
      dtu::Options o;
      o.enabled = true;
      o.host = "127.0.0.1";
      o.port = FreePort();
      serving_ = std::jthread([s = server_, o] { (void)s->Run(o); });
      if (Until([&] { return server_->Port() != 0; })) return true;
      server_->Shutdown();
      serving_ = {};
    }
    return false;
  }
  const std::shared_ptr<dtu::DTUServer>& Server() const { return server_; }

  // A modem registers `id` and bridges it to 127.0.0.1:device_port; true once the server lists it.
  bool Register(const std::string& id, int device_port) {
    if (!modem_.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                       "127.0.0.1:" + std::to_string(server_->Port()), id,
                       "127.0.0.1:" + std::to_string(device_port)}) ||
        !modem_.WaitFor("READY", std::chrono::seconds(10)))
      return false;
    return Until([&] { return server_->GetConn(id) != nullptr; });
  }
  // The modem hangs up; true once the server no longer lists `id`.
  bool HangUp(const std::string& id) {
    modem_.Stop();
    return Until([&] { return server_->GetConn(id) == nullptr; });
  }
  const std::string& ModemOutput() const { return modem_.Output(); }

 private:
  template <typename F>
  static bool Until(F f) {
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

  std::shared_ptr<dtu::DTUServer> server_;
  std::jthread serving_;
  ChildProcess modem_;
};

}  // namespace corvane::testing
