/*
 * Changes an interface's address by running external programs as child processes. Update checks
 * its arguments, spawns the address command and returns once that child has started; its exit
 * status is not reported. A background task then reaps the child and, if a gateway was given,
 * waits and runs the route command. The task list is shared by callers and guarded by mu_.
 */
#include "network/network.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "util/spawn.h"

extern char** environ;

namespace corvane::network {
namespace {

Result<pid_t> Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The array must end in a null pointer; the others point into args, which outlives the call.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no listener or socket leaks into the child
  const util::ChildAttributes attr;
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is used rather than errno.
  if (rc != 0) return Failf("exec: \"{}\": {}", args[0], std::strerror(rc));
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool ValidIPv4(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot counts as an empty part: "1.2.3." comes
  // back with i = 6 and fails on j == i.
  while (i <= s.size()) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) v = v * 10 + (s[j++] - '0');
    if (j == i || v > 255 || (j - i > 1 && s[i] == '0')) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

Updater::Updater(std::string ifconfig, std::string route, std::chrono::milliseconds delay)
    : ifconfig_(std::move(ifconfig)), route_(std::move(route)), delay_(delay) {}

Updater::~Updater() {
  // Joining under the lock cannot deadlock, because the tasks never take mu_.
  std::lock_guard lk(mu_);
  tasks_.clear();  // requests stop and joins each task
}

Result<> Updater::Update(const std::string& iface, const std::string& ip, const std::string& mask,
                         const std::string& gateway) {
  if (iface != "eth0" && iface != "eth1") return Failf("invalid interface: {}", iface);
  if (!ValidIPv4(ip)) return Failf("invalid ip address: {}", ip);
  if (!ValidIPv4(mask)) return Failf("invalid net mask: {}", mask);
  if (!gateway.empty() && !ValidIPv4(gateway)) return Failf("invalid gateway: {}", gateway);
  try {
    auto pid = Spawn({ifconfig_, iface, ip, "netmask", mask});
    if (!pid) return Fail(pid.error());
    std::printf("ifconfig %s %s netmask %s\n", iface.c_str(), ip.c_str(), mask.c_str());
    std::fflush(stdout);
    std::lock_guard lk(mu_);
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::jthread([p = *pid, gateway, route = route_, delay = delay_, done](std::stop_token st) {
      // Declared first and so destroyed last: done turns true on each way out, and erasing a
      // finished task joins almost at once.
      struct Mark {
        std::atomic<bool>& d;
        ~Mark() { d = true; }
      } mark{*done};
      Reap(p);
      if (gateway.empty()) return;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is constantly false, so only the delay or a stop request ends the wait.
      if (cv.wait_for(lk, st, delay, [] { return false; }) || st.stop_requested()) return;
      auto r = Spawn({route, "add", "default", "gw", gateway});
      if (r) Reap(*r);
    })});
  } catch (const std::exception& e) {
    log::Module("network").Error("update network error: {}", e.what());
  }
  return {};
}

Updater& Default() {
  static Updater u;
  return u;
}

}  // namespace corvane::network
