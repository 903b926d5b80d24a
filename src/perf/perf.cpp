/*
 * Samples host load from the proc file system into bounded histories, and reads disk counters and
 * mounts on demand. ProcReader turns proc files into cumulative totals or percentages; Sampler
 * owns a reader and runs a background thread that turns the differences between successive totals
 * into rates. Start() takes the baselines before the thread begins, since the first tick subtracts
 * them. The thread appends under mu_ and the getters copy under the same lock. Host() holds the
 * process-wide Sampler, which the free function Start() sets going.
 */
#include "perf/perf.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>

#include "util/time.h"

namespace corvane::perf {
namespace {

template <typename T>
void AppendTrim(std::vector<T>& s, T item, size_t limit) {
  s.push_back(item);
  // Drops from the front, so the newest items stay: with limit 2, {a, b, c} becomes {b, c}.
  if (s.size() > limit) s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() - limit));
}

// A counter that went backwards, as after a reset, gives 0 instead of a wrapped unsigned
// difference. The division truncates: 12 bytes over 5 seconds is 2.
uint64_t Rate(uint64_t now, uint64_t before, uint64_t period) { return now > before ? (now - before) / period : 0; }

class ProcReader : public HostReader {
 public:
  // Reading the counters now gives the first CpuPercent() call something to subtract; with zeros
  // left in place it would report the average since boot.
  explicit ProcReader(std::string root) : root_(std::move(root)) { ReadCpu(last_busy_, last_total_); }

  std::optional<NetTotals> Net() override {
    std::ifstream f(root_ + "/net/dev");
    if (!f) return std::nullopt;
    std::string line;
    NetTotals t;
    bool any = false;
    while (std::getline(f, line)) {
      auto colon = line.find(':');
      // The two heading lines of net/dev contain no colon and drop out here.
      if (colon == std::string::npos) continue;
      std::istringstream in(line.substr(colon + 1));
      uint64_t v[16] = {};
      for (auto& x : v) in >> x;
      if (!in) continue;
      // Adds up the listed interfaces, loopback included. Of the 16 columns, 0 is bytes received
      // and 8 is bytes sent.
      t.recv += v[0];
      t.sent += v[8];
      any = true;
    }
    if (!any) return std::nullopt;
    return t;
  }

  std::string FirstPartition() override {
    std::ifstream f(root_ + "/self/mounts");
    std::string dev, rest;
    while (f >> dev && std::getline(f, rest)) {
      if (dev.rfind("/dev/", 0) == 0) return dev.substr(5);
    }
    return {};
  }

  std::optional<DiskCounters> Disk(const std::string& device) override {
    if (device.empty()) return std::nullopt;
    std::ifstream f(root_ + "/diskstats");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      uint64_t major, minor;
      std::string name;
      uint64_t reads, reads_merged, sectors_read, ms_read, writes, writes_merged, sectors_written;
      if (!(in >> major >> minor >> name >> reads >> reads_merged >> sectors_read >> ms_read >> writes >>
            writes_merged >> sectors_written))
        continue;
      if (name != device) continue;
      // diskstats counts in units of 512 bytes whatever the device's own sector size. Writes go
      // first in the result although the line lists reads first.
      return DiskCounters{writes, reads, sectors_written * 512, sectors_read * 512};
    }
    return std::nullopt;
  }

  // Load since the previous call, so each successful call moves the baseline and a second caller
  // would shorten the first one's interval. Busy going from 100 to 150 while total goes from 1000
  // to 1200 gives 50 / 200 = 25 percent.
  std::optional<double> CpuPercent() override {
    uint64_t busy, total;
    if (!ReadCpu(busy, total)) return std::nullopt;
    double pct = 0;
    if (total > last_total_) {
      uint64_t db = busy >= last_busy_ ? busy - last_busy_ : 0;
      pct = 100.0 * static_cast<double>(db) / static_cast<double>(total - last_total_);
      if (pct > 100) pct = 100;
    }
    last_busy_ = busy;
    last_total_ = total;
    return pct;
  }

  std::optional<double> MemUsedPercent() override {
    uint64_t total = 0, avail = 0;
    if (!ReadMem(total, avail) || total == 0) return std::nullopt;
    // Capping avail at total keeps the unsigned subtraction from wrapping.
    return 100.0 * static_cast<double>(total - std::min(avail, total)) / static_cast<double>(total);
  }

  int PhysicalCores() override {
    std::ifstream f(root_ + "/cpuinfo");
    std::string line, phys;
    std::set<std::string> cores;
    int logical = 0;
    while (std::getline(f, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string val = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      if (key == "processor") ++logical;
      if (key == "physical id") phys = val;
      // Hyper-threads share a physical id and core id, so the set counts them once. phys is
      // remembered from an earlier line, which relies on "physical id" preceding "core id" in a
      // processor's block.
      if (key == "core id") cores.insert(phys + "/" + val);
    }
    // Some systems list no core ids; the number of logical processors is used then.
    if (!cores.empty()) return static_cast<int>(cores.size());
    return logical;
  }

  uint64_t TotalMemory() override {
    uint64_t total = 0, avail = 0;
    ReadMem(total, avail);
    return total;
  }

 private:
  bool ReadCpu(uint64_t& busy, uint64_t& total) {
    std::ifstream f(root_ + "/stat");
    std::string cpu;
    uint64_t v[10] = {};
    if (!(f >> cpu) || cpu != "cpu") return false;
    for (auto& x : v) f >> x;
    if (!f) return false;
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    uint64_t idle = v[3] + v[4];
    total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    busy = total - idle;
    return true;
  }
  bool ReadMem(uint64_t& total, uint64_t& avail) {
    std::ifstream f(root_ + "/meminfo");
    std::string key, unit;
    uint64_t v;
    bool t = false, a = false;
    while (f >> key >> v) {
      // Consumes the rest of the line, so entries with and without the "kB" unit both leave the
      // stream at the next key.
      std::getline(f, unit);
      if (key == "MemTotal:") total = v * 1024, t = true;
      if (key == "MemAvailable:") avail = v * 1024, a = true;
    }
    return t && a;
  }

  std::string root_;
  uint64_t last_busy_ = 0, last_total_ = 0;
};

}  // namespace

std::unique_ptr<HostReader> NewProcReader(std::string proc_root) {
  return std::make_unique<ProcReader>(std::move(proc_root));
}

Sampler::Sampler(std::unique_ptr<HostReader> reader) : reader_(std::move(reader)) {}
// Joins the thread while the members it uses still exist.
Sampler::~Sampler() { Stop(); }

void Sampler::TakeBaselines() {
  std::lock_guard lk(mu_);
  cores_ = reader_->PhysicalCores();
  total_mem_ = reader_->TotalMemory();
  net_base_ = reader_->Net().value_or(NetTotals{});
  disk_device_ = reader_->FirstPartition();
  disk_base_ = reader_->Disk(disk_device_).value_or(DiskCounters{});
}

void Sampler::Start() {
  TakeBaselines();
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void Sampler::Stop() {
  if (task_.joinable()) {
    // Wakes Run() from its wait through the stop token, so the join does not sit out the interval.
    // Stop() must not run on the sampler thread, which cannot join itself.
    task_.request_stop();
    task_.join();
  }
}

void Sampler::Run(std::stop_token st) {
  using namespace std::chrono;
  std::mutex m;
  std::condition_variable_any cv;
  auto next_fast = steady_clock::now() + seconds(5);
  auto next_slow = steady_clock::now() + seconds(15);
  auto next_trim = steady_clock::now() + seconds(60);
  while (!st.stop_requested()) {
    auto until = std::min({next_fast, next_slow, next_trim});
    {
      std::unique_lock lk(m);
      // Nothing notifies cv; with a predicate that is never true, the wait ends just at the
      // deadline or on a stop request.
      cv.wait_until(lk, st, until, [] { return false; });
    }
    if (st.stop_requested()) break;
    auto now = steady_clock::now();
    int64_t ms = Time::Now().UnixMilli();
    if (now >= next_fast) {
      TickNetwork(ms);
      TickDisk(ms);
      // Advances from the due time, not from now, so small delays do not add up. The trim below
      // counts from now instead.
      next_fast += seconds(5);
    }
    if (now >= next_slow) {
      TickCpuMem(ms);
      next_slow += seconds(15);
    }
    if (now >= next_trim) {
      ReleaseFreeHeap();
      next_trim = now + seconds(60);
    }
  }
}

void ReleaseFreeHeap() { (void)malloc_trim(0); }

// Caps how many malloc arenas glibc will create; those that exist stay, so the call belongs before
// threads start.
void LimitHeapArenas() { (void)mallopt(M_ARENA_MAX, kHeapArenas); }

void Sampler::TickNetwork(int64_t now_ms) {
  auto n = reader_->Net();
  if (!n) return;
  std::lock_guard lk(mu_);
  AppendTrim(net_, NetItem{now_ms, Rate(n->sent, net_base_.sent, 5), Rate(n->recv, net_base_.recv, 5)}, kFastLimit);
  net_base_ = *n;
}

void Sampler::TickDisk(int64_t now_ms) {
  std::string dev;
  {
    std::lock_guard lk(mu_);
    dev = disk_device_;
  }
  auto d = reader_->Disk(dev);
  if (!d) return;
  std::lock_guard lk(mu_);
  AppendTrim(disk_count_,
             DiskItem{now_ms, Rate(d->write_count, disk_base_.write_count, 5), Rate(d->read_count, disk_base_.read_count, 5)},
             kFastLimit);
  AppendTrim(disk_bytes_,
             DiskItem{now_ms, Rate(d->write_bytes, disk_base_.write_bytes, 5), Rate(d->read_bytes, disk_base_.read_bytes, 5)},
             kFastLimit);
  disk_base_ = *d;
}

void Sampler::TickCpuMem(int64_t now_ms) {
  if (auto c = reader_->CpuPercent()) {
    std::lock_guard lk(mu_);
    AppendTrim(cpu_, DataItem{now_ms, *c}, kSlowLimit);
  }
  // Either reading can fail alone, so cpu_ and mem_ may differ in length; match them by time, not
  // by index.
  if (auto m = reader_->MemUsedPercent()) {
    std::lock_guard lk(mu_);
    AppendTrim(mem_, DataItem{now_ms, *m}, kSlowLimit);
  }
}

std::vector<DataItem> Sampler::Cpu() const { std::lock_guard lk(mu_); return cpu_; }
std::vector<DataItem> Sampler::Mem() const { std::lock_guard lk(mu_); return mem_; }
std::vector<NetItem> Sampler::Net() const { std::lock_guard lk(mu_); return net_; }
std::vector<DiskItem> Sampler::DiskCount() const { std::lock_guard lk(mu_); return disk_count_; }
std::vector<DiskItem> Sampler::DiskBytes() const { std::lock_guard lk(mu_); return disk_bytes_; }
int Sampler::PhysicalCores() const { std::lock_guard lk(mu_); return cores_; }
uint64_t Sampler::TotalMemory() const { std::lock_guard lk(mu_); return total_mem_; }

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// The udev property of a block device ("E:ID_SERIAL=..."), or "".
std::string UdevProperty(const HostPaths& p, uint64_t major, uint64_t minor, std::string_view key) {
  std::ifstream f(p.udev + "/b" + std::to_string(major) + ":" + std::to_string(minor));
  std::string line, prefix = "E:" + std::string(key) + "=";
  while (std::getline(f, line)) {
    // The "=" in the prefix keeps ID_SERIAL from matching ID_SERIAL_SHORT.
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// Mount table fields escape blanks, tabs, new lines and backslashes as three octal digits.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // "\040" becomes (0 << 6) | (4 << 3) | 0 = 32, a blank.
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<std::vector<DiskIOCounters>> ReadDiskIOCounters(const HostPaths& p) {
  std::ifstream f(p.proc + "/diskstats");
  if (!f) return std::nullopt;
  std::vector<DiskIOCounters> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    uint64_t major = 0, minor = 0;
    DiskIOCounters d;
    uint64_t sectors_read = 0, sectors_written = 0;
    if (!(in >> major >> minor >> d.Name >> d.ReadCount >> d.MergedReadCount >> sectors_read >> d.ReadTime >>
          d.WriteCount >> d.MergedWriteCount >> sectors_written >> d.WriteTime >> d.IopsInProgress >> d.IoTime >>
          d.WeightedIO)) {
      continue;
    }
    d.ReadBytes = sectors_read * 512;
    d.WriteBytes = sectors_written * 512;
    d.SerialNumber = UdevProperty(p, major, minor, "ID_SERIAL");
    // Only device-mapper devices have this file; for the rest the label stays empty.
    d.Label = FirstLine(p.sys + "/class/block/" + d.Name + "/dm/name");
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::vector<Partition>> ReadPartitions(const HostPaths& p) {
  std::ifstream f(p.proc + "/self/mounts");
  if (!f) return std::nullopt;
  std::vector<Partition> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dev, mnt, type, opts;
    if (!(in >> dev >> mnt >> type >> opts)) continue;
    // Unescaping has to follow the split: a blank inside a mount point is still "\040" while the
    // line is cut and so keeps the field whole.
    Partition part{Unescape(dev), Unescape(mnt), Unescape(type), {}};
    std::string_view rest = opts;
    for (;;) {
      auto comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole rest, so "rw,noatime" gives two
      // entries and the loop ends after the second.
      part.Opts.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    out.push_back(std::move(part));
  }
  return out;
}

Sampler& Host() {
  // Built on the first call, which C++ makes thread-safe, and destroyed at exit, when its
  // destructor stops the thread.
  static Sampler s(NewProcReader());
  return s;
}

Result<> Start() {
  Host().Start();
  return {};
}

}  // namespace corvane::perf
