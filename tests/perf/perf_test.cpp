/*
 * Checks the sampler against scripted host counters and the /proc reader against a small made-up
 * file tree, so that expected figures can be worked out by hand. The sampler owns its reader, and
 * a test can keep a plain pointer to it to change what the next tick sees. Baselines are taken
 * first; network and disk ticks then turn counter gains into rates, while CPU and memory readings
 * are stored in capped series of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "perf/perf.h"

using namespace corvane::perf;

namespace {

// An empty optional plays a failed measurement. Disk answers only for the partition named in part,
// so the sampler has to ask for the one FirstPartition gave it.
struct Fake : HostReader {
  std::optional<NetTotals> net;
  std::string part = "vda1";
  std::optional<DiskCounters> disk;
  std::optional<double> cpu = 12.5, mem = 40;
  std::optional<NetTotals> Net() override { return net; }
  std::string FirstPartition() override { return part; }
  std::optional<DiskCounters> Disk(const std::string& d) override { return d == part ? disk : std::nullopt; }
  std::optional<double> CpuPercent() override { return cpu; }
  std::optional<double> MemUsedPercent() override { return mem; }
  int PhysicalCores() override { return 4; }
  uint64_t TotalMemory() override { return 1 << 30; }
};

TEST(Sampler, RatesFallenCountersAndSkippedSamples) {
  auto owned = std::make_unique<Fake>();
  // Stays valid after the move below, as the sampler keeps the reader alive.
  Fake* f = owned.get();
  f->net = NetTotals{1000, 2000};
  f->disk = std::nullopt;  // unreadable at start: the baseline is 0
  Sampler s(std::move(owned));
  s.TakeBaselines();
  EXPECT_TRUE(s.Net().empty());
  EXPECT_TRUE(s.Cpu().empty());
  EXPECT_EQ(s.PhysicalCores(), 4);

  f->net = NetTotals{1504, 1000};  // recv fell: 0
  // Write figures come before read figures here: 50 writes give 50/5 = 10, and 999 bytes read give
  // 999/5 = 199.
  f->disk = DiskCounters{50, 10, 5000, 999};
  s.TickNetwork(1);
  s.TickDisk(1);
  ASSERT_EQ(s.Net().size(), 1u);
  EXPECT_EQ(s.Net()[0].Send, 100u);  // integer division by 5
  EXPECT_EQ(s.Net()[0].Recv, 0u);
  ASSERT_EQ(s.DiskCount().size(), 1u);
  EXPECT_EQ(s.DiskCount()[0].Write, 10u);  // whole counter / 5
  EXPECT_EQ(s.DiskBytes()[0].Read, 199u);

  f->net = std::nullopt;  // failed measurement: skipped, baseline kept
  s.TickNetwork(2);
  EXPECT_EQ(s.Net().size(), 1u);
  // Sent gains 2004-1504 = 500, or 100 after the division. Received gains 1500-1000: the fallen
  // value became the new baseline, since against the old 2000 this would be 0 again.
  f->net = NetTotals{2004, 1500};
  s.TickNetwork(3);
  EXPECT_EQ(s.Net().back().Send, 100u);
  EXPECT_EQ(s.Net().back().Recv, 100u);

  // CPU and memory are stored independently, so one failing does not lose the other.
  f->cpu = std::nullopt;
  s.TickCpuMem(4);
  EXPECT_TRUE(s.Cpu().empty());
  EXPECT_EQ(s.Mem().size(), 1u);
}

TEST(Sampler, SeriesKeepTheirLimits) {
  auto owned = std::make_unique<Fake>();
  owned->net = NetTotals{};
  owned->disk = DiskCounters{};
  Sampler s(std::move(owned));
  s.TakeBaselines();
  // 800 rounds overrun both limits, 240 and 720.
  for (int i = 0; i < 800; ++i) {
    s.TickNetwork(i);
    s.TickDisk(i);
    s.TickCpuMem(i);
  }
  EXPECT_EQ(s.Cpu().size(), 240u);
  EXPECT_EQ(s.Mem().size(), 240u);
  EXPECT_EQ(s.Net().size(), 720u);
  EXPECT_EQ(s.DiskBytes().size(), 720u);
  EXPECT_EQ(s.Cpu().front().Time, 800 - 240);  // oldest dropped first
}

TEST(ProcReader, ReadsProcFiles) {
  // The process ID keeps parallel runs out of each other's directory.
  auto root = std::filesystem::temp_directory_path() / ("perf-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "net");
  std::filesystem::create_directories(root / "self");
  // All interfaces are summed, loopback included: 100+2000 received, 100+3000 sent.
  std::ofstream(root / "net/dev") << "Inter-|   Receive |  Transmit\n face |bytes packets\n"
                                     "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
                                     "  eth0: 2000 5 0 0 0 0 0 0 3000 7 0 0 0 0 0 0\n";
  std::ofstream(root / "self/mounts") << "proc /proc proc rw 0 0\n/dev/vda1 / ext4 rw 0 0\n";
  // The row must match by whole name, as "vda" is a prefix of "vda1". Sectors count 512 bytes
  // each.
  std::ofstream(root / "diskstats") << " 254 0 vda 10 0 80 0 20 0 160 0 0 0 0\n 254 1 vda1 3 0 16 0 4 0 32 0 0 0 0\n";
  std::ofstream(root / "stat") << "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n";
  // Used memory is based on MemAvailable: (1000-250)/1000 = 75%. MemFree would give 90%.
  std::ofstream(root / "meminfo") << "MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable:  250 kB\n";
  // Two processors with the same physical and core ID are one physical core.
  std::ofstream(root / "cpuinfo") << "processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t: 0\n";
  auto r = NewProcReader(root.string());
  auto n = r->Net();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->recv, 2100u);
  EXPECT_EQ(n->sent, 3100u);
  EXPECT_EQ(r->FirstPartition(), "vda1");
  auto d = r->Disk("vda1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read_count, 3u);
  EXPECT_EQ(d->write_bytes, 32u * 512);
  EXPECT_DOUBLE_EQ(*r->MemUsedPercent(), 75.0);
  EXPECT_EQ(r->TotalMemory(), 1024000u);
  EXPECT_EQ(r->PhysicalCores(), 1);
  // User and idle time each rise by 100. The result depends on the first stat contents having been
  // read before this rewrite.
  std::ofstream(root / "stat") << "cpu  200 0 100 800 100 0 0 0 0 0\n";
  EXPECT_DOUBLE_EQ(*r->CpuPercent(), 50.0);  // 100 busy of 200
  std::filesystem::remove_all(root);
}

}  // namespace
