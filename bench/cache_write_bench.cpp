// The write-back cache against no cache: two RAID 5 volumes of one shape
// on the same four drives, U00 cached and U01 with its cache disabled in
// the configuration's per-volume map; 4 KiB random writes and 1 MiB
// sequential writes to each from four host threads, in one run. Prints
// each rate and the ratio cached / uncached, the cached one both as the
// host sees it (acknowledged) and with the drain of the dirty lines to the
// drives counted in. Then, after a boot that empties the cache, 64 KiB
// sequential reads of data not in the cache (U00 reads ahead into its read
// cache in host memory) and re-reads of the same range (hits), each
// against U01.
#include <atomic>
#include <filesystem>
#include <random>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "ris/event_section.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "stack_bench.h"
#include "zkplat/threads.h"

namespace {

constexpr int kThreads = 4;
constexpr uint64_t kVolumeBlocks = 128ull << 11;  // 128 MiB
constexpr int kRandomWrites = 4096;               // 4 KiB each, split among the threads
constexpr uint32_t kSeqBlocks = 2048;             // 1 MiB
constexpr int kSeqWrites = 96;                    // 96 MiB
constexpr uint16_t kReadBlocks = 128;             // 64 KiB
constexpr uint32_t kReadSpan = 8u << 11;          // 8 MiB: within the 16 MiB read cache
constexpr uint32_t kReadFrom = 100u << 11;        // above the sequential writes

zkhost::SimOptions options(const std::string& dir) {
  zkhost::SimOptions o;
  o.machine.board = "ahci";
  o.machine.drives = 4;
  o.machine.drive_size = 256ull << 20;
  o.machine.drive_speed = zksim::DriveSpeed{};  // instant drives: the bench measures the firmware's own cost
  o.machine.cache = true;
  o.machine.data_dir = dir;
  o.machine.rac = true;  // a 16 MiB read cache in host memory
  o.machine.rac_size = 16ull << 20;
  o.scale = 50;
  return o;
}

// The host's disks in the order they were added: U00 first.
std::optional<stackbench::Volume> volume(zkhost::Simulator& sim, unsigned unit) {
  unsigned seen = 0;
  for (Scsi_Host* h : sim.kernel().scsi().hosts())
    for (const auto& d : sim.kernel().scsi().device_list(h))
      if (d.channel == 0 && d.type == 0 && seen++ == unit) return stackbench::Volume{h, d.channel, d.id, d.lun};
  return std::nullopt;
}

std::atomic<int> failed{0};

double random_writes(zkhost::Simulator& sim, const stackbench::Volume& v) {
  return stackbench::on_threads(kThreads, [&](int t) {
    std::mt19937_64 rng(1234 + t);
    std::vector<uint8_t> data(4096, static_cast<uint8_t>(t + 1));
    for (int i = 0; i < kRandomWrites / kThreads; ++i) {
      uint32_t lba = static_cast<uint32_t>(rng() % (kVolumeBlocks / 8)) * 8;
      auto r = sim.kernel().scsi().execute(v.host, v.channel, v.id, v.lun, stackbench::rw10(true, lba, 8),
                                           DMA_TO_DEVICE, data, 0);
      if (!r.completed || r.result) ++failed;
    }
  });
}

double sequential_writes(zkhost::Simulator& sim, const stackbench::Volume& v) {
  return stackbench::on_threads(kThreads, [&](int t) {
    std::vector<uint8_t> data(kSeqBlocks * 512u, static_cast<uint8_t>(0x40 + t));
    uint32_t lba = static_cast<uint32_t>(t) * (kSeqWrites / kThreads) * kSeqBlocks;
    for (int i = 0; i < kSeqWrites / kThreads; ++i, lba += kSeqBlocks) {
      auto r = sim.kernel().scsi().execute(v.host, v.channel, v.id, v.lun, stackbench::rw10(true, lba, kSeqBlocks),
                                           DMA_TO_DEVICE, data, 0);
      if (!r.completed || r.result) ++failed;
    }
  });
}

// One pass of 64 KiB reads in order over the read span, one at a time.
double sequential_reads(zkhost::Simulator& sim, const stackbench::Volume& v) {
  return stackbench::on_threads(1, [&](int) {
    for (uint32_t lba = kReadFrom; lba < kReadFrom + kReadSpan; lba += kReadBlocks) {
      auto r = sim.kernel().scsi().execute(v.host, v.channel, v.id, v.lun, stackbench::rw10(false, lba, kReadBlocks),
                                           DMA_FROM_DEVICE, {}, kReadBlocks * 512u);
      if (!r.completed || r.result) ++failed;
    }
  });
}

// Seconds until the cache holds no dirty line.
double drain() {
  auto t0 = stackbench::Clock::now();
  for (;;) {
    u32 left;
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      left = DirtyQLength() + cache.flush_write_reqs_pending;
    }
    if (!left) break;
    zkplat::Kernel::running()->sleep(10);  // the machine moves only while the host waits in it
  }
  return std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "zk-cache-bench").string();
  std::filesystem::remove_all(dir);
  {
    // First life: the two volumes; U01's cache off in the saved configuration.
    auto sim = std::make_unique<zkhost::Simulator>(options(dir));
    if (sim->boot() != 0) {
      std::printf("cache writes: the machine did not come up\n");
      return 1;
    }
    for (int u = 0; u < 2; ++u)
      if (stackbench::run(*sim, "create 5 0,1,2,3 128M").find("created") == std::string::npos) {
        std::printf("cache writes: no volume U%02d\n", u);
        return 1;
      }
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      global_ris->ctlr.unit_cache_disabled[0] |= 2;
    }
    // A configuration command saves the image with it; no surface pass runs among the writes.
    stackbench::run(*sim, "surface delay 0");
    std::ostringstream bye;
    sim->shutdown(bye);
  }
  auto sim = std::make_unique<zkhost::Simulator>(options(dir));
  if (sim->boot() != 0 || !sim->controller_probed()) {
    std::printf("cache writes: the machine did not come up again\n");
    return 1;
  }
  auto cached = volume(*sim, 0), uncached = volume(*sim, 1);
  if (!cached || !uncached || !cache.enabled || !cache.vol[1].cache_disabled || cache.vol[0].cache_disabled) {
    std::printf("cache writes: the volumes or the cache are not as the benchmark needs them (volumes %d %d, cache %s, "
                "disabled %d %d)\n",
                cached.has_value(), uncached.has_value(), cache.enabled ? "on" : "off", cache.vol[0].cache_disabled,
                cache.vol[1].cache_disabled);
    return 1;
  }

  double ru = random_writes(*sim, *uncached);
  double rc = random_writes(*sim, *cached);
  double rd = drain();
  double su = sequential_writes(*sim, *uncached);
  double sc = sequential_writes(*sim, *cached);
  double sd = drain();
  if (failed) {
    std::printf("cache writes: %d writes failed\n", failed.load());
    return 1;
  }
  double rand_u = kRandomWrites / ru, rand_c = kRandomWrites / rc, rand_cd = kRandomWrites / (rc + rd);
  double mib = kSeqWrites;
  double seq_u = mib / su, seq_c = mib / sc, seq_cd = mib / (sc + sd);
  std::printf("4 KiB random writes, RAID 5 over 4 drives, %d outstanding: uncached %.0f/s, cached %.0f/s "
              "acknowledged, %.0f/s with the drain\n",
              kThreads, rand_u, rand_c, rand_cd);
  std::printf("1 MiB sequential writes: uncached %.1f MiB/s, cached %.1f MiB/s acknowledged, %.1f MiB/s with the "
              "drain\n",
              seq_u, seq_c, seq_cd);
  std::printf("C1 4 KiB random writes cached / uncached: ratio %.3f acknowledged, %.3f with the drain\n",
              rand_c / rand_u, rand_cd / rand_u);
  std::printf("C2 1 MiB sequential writes cached / uncached: ratio %.3f acknowledged, %.3f with the drain\n",
              seq_c / seq_u, seq_cd / seq_u);
  if (rand_c < rand_u)
    std::printf("C1 below 1: the drives are memory-backed and answer at once, so an uncached write's drive work "
                "is a copy; a cached write moves its data into the module through the DMA/XOR engine model (a "
                "hand-off to its thread, whose completion answers the host) and the flush still writes every line "
                "later, on the same processors. No seek time is there for the cache to hide\n");
  std::ostringstream bye;
  sim->shutdown(bye);
  sim.reset();

  // Reads: a boot empties the cache, so the first pass reads from the
  // drives (U00 reading ahead) and the second finds U00's range cached.
  sim = std::make_unique<zkhost::Simulator>(options(dir));
  if (sim->boot() != 0 || !sim->controller_probed() || !cache.enabled || !cache.read_cache_on) {
    std::printf("cache reads: the machine or its read cache did not come up\n");
    return 1;
  }
  cached = volume(*sim, 0), uncached = volume(*sim, 1);
  if (!cached || !uncached) {
    std::printf("cache reads: the volumes are not there\n");
    return 1;
  }
  double mu = sequential_reads(*sim, *uncached);
  double mc = sequential_reads(*sim, *cached);
  double hu = sequential_reads(*sim, *uncached);
  double hc = sequential_reads(*sim, *cached);
  if (failed) {
    std::printf("cache reads: %d reads failed\n", failed.load());
    return 1;
  }
  double span = kReadSpan / 2048.0;
  std::printf("64 KiB sequential reads of %.0f MiB: uncached %.1f MiB/s, cached (read ahead) %.1f MiB/s; again: "
              "uncached %.1f MiB/s, cached (hits) %.1f MiB/s\n",
              span, span / mu, span / mc, span / hu, span / hc);
  std::printf("C3 64 KiB sequential reads of uncached data cached / uncached: ratio %.3f\n", mu / mc);
  std::printf("C4 64 KiB re-reads cached / uncached: ratio %.3f\n", hu / hc);
  sim->shutdown(bye);
  sim.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
