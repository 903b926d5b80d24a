// Profiling endpoints (Debug only). A C++ process has no runtime profiler to hand out, so they
// answer what the process can measure about itself: memory, threads, CPU time, command line.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "web/internal.h"

namespace corvane::web::detail {

namespace {

// Serves figures about the running process under "/debug/pprof/", read from /proc, the C library's
// allocator and getrusage. RegisterProfiling binds the routes, and each request measures afresh,
// with no state kept between requests. Most handlers answer at once, but the CPU profile sleeps
// between two readings and reports the difference. Routes with nothing to measure answer 501.
std::string ReadFile(const std::string& path, std::size_t max = 1u << 20) {
  std::ifstream f(path, std::ios::binary);
  std::string out;
  char buf[4096];
  // Reading runs in blocks until a short read ends the stream, because /proc files don't report a
  // usable size. The limit is tested before each block, so the result can exceed it: a limit of
  // 256 still lets one full block of 4096 bytes in. A file that can't be opened gives an empty
  // string.
  while (f && out.size() < max) {
    f.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(f.gcount()));
  }
  return out;
}

// The "Vm*" and "Rss*" lines of /proc/self/status, in kB.
Json MemoryStatus() {
  Json j = Json::object();
  std::istringstream in(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Vm") && !line.starts_with("Rss")) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // After the colon come blanks, the number and its unit. Extraction skips the blanks and stops
    // at the unit, so "VmRSS:  5120 kB" becomes "VmRSS_kB" with 5120.
    std::istringstream v(line.substr(colon + 1));
    long long kb = 0;
    v >> kb;
    j[line.substr(0, colon) + "_kB"] = kb;
  }
  // These figures come from glibc's malloc, so they cover its heap and not the whole process.
  // Blocks obtained directly through mmap are counted apart from the arena.
  struct mallinfo2 mi = mallinfo2();
  j["heap_arena_bytes"] = mi.arena;
  j["heap_in_use_bytes"] = mi.uordblks;
  j["heap_free_bytes"] = mi.fordblks;
  j["heap_mmap_bytes"] = mi.hblkhd;
  return j;
}

// Each entry of the task directory is one thread, named by its id. If the directory can't be
// opened, the reply is a count of 0 and an empty list.
Json Threads() {
  Json list = Json::array();
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread may end between the listing and this read; its name is then empty, but the entry
      // stays.
      std::string name = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm", 256);
      while (!name.empty() && name.back() == '\n') name.pop_back();
      list.push_back({{"tid", std::stol(e->d_name)}, {"name", name}});
    }
    closedir(d);
  }
  return {{"count", list.size()}, {"threads", list}};
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time of all threads are added up. The microsecond parts may pass one second
  // together without a carry: 1.7 s and 0.6 s give 1 + 1300000 / 1e6 = 2.3.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

void RegisterProfiling(http::Router& r) {
  r.GET("/debug/pprof/", [](http::Context& c) {
    c.String(200,
             "/debug/pprof/ (profiling endpoints of this process)\n"
             "  cmdline    the command line\n"
             "  heap       memory use (JSON)\n"
             "  allocs     memory use (JSON)\n"
             "  goroutine  threads (JSON)\n"
             "  threadcreate threads (JSON)\n"
             "  profile    CPU use over ?seconds=N (default 30, at most 60) (JSON)\n");
  });
  // The kernel separates the arguments with NUL bytes, and they go out unchanged.
  r.GET("/debug/pprof/cmdline", [](http::Context& c) { c.String(200, ReadFile("/proc/self/cmdline", 65536)); });
  auto heap = [](http::Context& c) { c.JSON(200, MemoryStatus()); };
  r.GET("/debug/pprof/heap", heap);
  r.GET("/debug/pprof/allocs", heap);
  auto threads = [](http::Context& c) { c.JSON(200, Threads()); };
  r.GET("/debug/pprof/goroutine", threads);
  r.GET("/debug/pprof/threadcreate", threads);
  r.GET("/debug/pprof/profile", [](http::Context& c) {
    int seconds = 30;
    try {
      // stoi throws for text without a leading number and for values too large for an int, and
      // both end in the 400 below. Trailing text is ignored, so "5s" means 5.
      if (auto s = c.GetQuery("seconds")) seconds = std::stoi(*s);
    } catch (...) {
      c.String(400, "bad seconds");
      return;
    }
    // Zero and negative values become 1 and larger ones 60, which bounds how long the request can
    // wait.
    seconds = std::clamp(seconds, 1, 60);
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    // The handler's own thread sleeps for the whole period while the other threads do the work
    // being measured.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    // The percentage is relative to one core: 20 CPU seconds over 10 seconds of wall time give
    // 200. The measured time is used as divisor because a sleep can last longer than asked.
    c.JSON(200, Json{{"seconds", wall}, {"cpu_seconds", cpu}, {"cpu_percent", wall > 0 ? cpu / wall * 100 : 0}});
  });
  auto none = [](http::Context& c) { c.String(501, "not available in this build\n"); };
  r.GET("/debug/pprof/symbol", none);
  r.POST("/debug/pprof/symbol", none);
  r.GET("/debug/pprof/trace", none);
  r.GET("/debug/pprof/block", none);
  r.GET("/debug/pprof/mutex", none);
}

}  // namespace corvane::web::detail
