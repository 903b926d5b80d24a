// Host-metric sampler: the last hour of CPU, memory, network and disk load of the gateway computer.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace corvane::perf {

struct DataItem {
  int64_t Time = 0;  // Unix ms
  double Value = 0;
};
struct NetItem {
  int64_t Time = 0;
  uint64_t Send = 0;
  uint64_t Recv = 0;
};
struct DiskItem {
  int64_t Time = 0;
  uint64_t Write = 0;
  uint64_t Read = 0;
};

struct NetTotals {
  uint64_t sent = 0, recv = 0;
};
struct DiskCounters {
  uint64_t write_count = 0, read_count = 0, write_bytes = 0, read_bytes = 0;
};

// Where the measurements come from (the Linux /proc reader, or a fake in tests).
class HostReader {
 public:
  virtual ~HostReader() = default;
  virtual std::optional<NetTotals> Net() = 0;
  // Device of the first mounted partition ("vda1"), or empty.
  virtual std::string FirstPartition() = 0;
  virtual std::optional<DiskCounters> Disk(const std::string& device) = 0;
  // Total CPU usage in percent since the previous call.
  virtual std::optional<double> CpuPercent() = 0;
  virtual std::optional<double> MemUsedPercent() = 0;
  virtual int PhysicalCores() = 0;
  virtual uint64_t TotalMemory() = 0;
};

std::unique_ptr<HostReader> NewProcReader(std::string proc_root = "/proc");

// Hands the free pages of the heap back to the system. glibc keeps what a thread freed in that
// thread's arena, so after a burst (a history re-send, values held while a store was down) the
// process would stay as large as at its peak; the host sampler's task calls this once a minute.
void ReleaseFreeHeap();
// Caps glibc's heap arenas at kHeapArenas; call before the first thread starts. By default every
// thread gets an arena of its own up to 8 per core, and each keeps megabytes of free, fragmented
// pages no trim gives back: a soak gateway with 120 threads held 288 MiB in 119 arenas for 115 MB
// in use. Threads share the few arenas; their small blocks come from per-thread caches anyway.
inline constexpr int kHeapArenas = 4;
void LimitHeapArenas();

class Sampler {
 public:
  static constexpr size_t kSlowLimit = 240;  // 15 s series
  static constexpr size_t kFastLimit = 720;  // 5 s series

  explicit Sampler(std::unique_ptr<HostReader> reader);
  ~Sampler();

  // Takes the totals and baselines, then samples in a task of its own.
  void Start();
  void Stop();

  // One tick of each timer (the task calls these; tests call them directly).
  void TickNetwork(int64_t now_ms);
  void TickDisk(int64_t now_ms);
  void TickCpuMem(int64_t now_ms);
  void TakeBaselines();

  std::vector<DataItem> Cpu() const;
  std::vector<DataItem> Mem() const;
  std::vector<NetItem> Net() const;
  std::vector<DiskItem> DiskCount() const;
  std::vector<DiskItem> DiskBytes() const;
  int PhysicalCores() const;
  uint64_t TotalMemory() const;

 private:
  void Run(std::stop_token st);

  std::unique_ptr<HostReader> reader_;
  mutable std::mutex mu_;
  std::vector<DataItem> cpu_, mem_;
  std::vector<NetItem> net_;
  std::vector<DiskItem> disk_count_, disk_bytes_;
  NetTotals net_base_;
  DiskCounters disk_base_;
  std::string disk_device_;
  int cores_ = 0;
  uint64_t total_mem_ = 0;
  std::jthread task_;
};

// Cumulative I/O counters of one disk as the host reports them (bytes from 512-byte sectors,
// times in milliseconds), with its udev serial number and device-mapper label when known.
struct DiskIOCounters {
  uint64_t ReadCount = 0, MergedReadCount = 0, WriteCount = 0, MergedWriteCount = 0;
  uint64_t ReadBytes = 0, WriteBytes = 0, ReadTime = 0, WriteTime = 0;
  uint64_t IopsInProgress = 0, IoTime = 0, WeightedIO = 0;
  std::string Name, SerialNumber, Label;
};

// One mounted file system.
struct Partition {
  std::string Device, Mountpoint, Fstype;
  std::vector<std::string> Opts;
};

// Where the host's tables are read from (tests point them at fixtures).
struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string udev = "/run/udev/data";
};

// Every disk of <proc>/diskstats, in file order; nullopt when it cannot be read.
std::optional<std::vector<DiskIOCounters>> ReadDiskIOCounters(const HostPaths& paths = {});
// Every mount of <proc>/self/mounts; nullopt when it cannot be read.
std::optional<std::vector<Partition>> ReadPartitions(const HostPaths& paths = {});

// The process-wide sampler over /proc.
Sampler& Host();
Result<> Start();

}  // namespace corvane::perf
