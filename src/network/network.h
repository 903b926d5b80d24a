// Network settings: applies address, mask and default gateway to eth0/eth1 with ifconfig and route.
#pragma once
#include <chrono>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.h"

namespace corvane::network {

class Updater {
 public:
  // Program names are looked up on PATH; the delay before "route" is 2 s.
  explicit Updater(std::string ifconfig = "ifconfig", std::string route = "route",
                   std::chrono::milliseconds route_delay = std::chrono::seconds(2));
  ~Updater();  // stops waiting tasks and reaps their children

  // Starts "ifconfig <if> <ip> netmask <mask>" without waiting for it and, when gateway is not empty,
  // "route add default gw <gateway>" route_delay later. Only eth0/eth1 and dotted IPv4 values are accepted.
  Result<> Update(const std::string& iface, const std::string& ip, const std::string& mask, const std::string& gateway);

 private:
  std::string ifconfig_, route_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

bool ValidIPv4(const std::string& s);

// The process-wide updater.
Updater& Default();
inline Result<> Update(const std::string& iface, const std::string& ip, const std::string& mask,
                       const std::string& gateway) {
  return Default().Update(iface, ip, mask, gateway);
}

}  // namespace corvane::network
