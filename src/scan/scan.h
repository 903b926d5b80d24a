// Discovery responder: answers every UDP datagram on port 9981 with the gateway's serial number.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "util/error.h"

namespace corvane::scan {

class Responder {
 public:
  // sn is read for every answer, so a changed serial number is used at once.
  explicit Responder(std::function<std::string()> sn, int port = 9981);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Binds and serves until Close; returns only when binding fails ("listen udp port 9981 error: ...")
  // or after Close.
  Result<> Start();
  // Closes the socket; Start returns and nothing more is sent.
  void Close();
  // The bound port (after Start has bound), for tests with port 0.
  int BoundPort() const { return bound_port_.load(); }

 private:
  std::function<std::string()> sn_;
  int port_;
  std::atomic<int> fd_{-1};
  std::atomic<int> bound_port_{0};
  std::atomic<bool> closed_{false};
};

// Bytes from outside as printable text: non-printable bytes as \xNN.
std::string Printable(std::string_view bytes);

}  // namespace corvane::scan
