// What the whole-stack benchmarks share: a memory-backed machine with the
// module loaded, a volume made through the controller commands as a
// management tool makes it, its SCSI address, and commands sent to it from
// several host threads at once through the midlayer.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/scsi.h"
#include "simulator.h"

namespace stackbench {

using Clock = std::chrono::steady_clock;

struct Volume {
  Scsi_Host* host = nullptr;
  unsigned channel = 0, id = 0, lun = 0;
};

// A booted memory-backed AHCI machine with `drives` drives.
inline std::unique_ptr<zkhost::Simulator> boot(int drives, double scale) {
  zkhost::SimOptions o;
  o.machine.board = "ahci";
  o.machine.drives = drives;
  o.machine.drive_size = 256ull << 20;
  o.machine.drive_speed = zksim::DriveSpeed{};  // instant drives: the bench measures the firmware's own cost
  o.machine.data_dir.clear();
  o.scale = scale;
  auto sim = std::make_unique<zkhost::Simulator>(o);
  if (sim->boot() != 0 || !sim->controller_probed()) return nullptr;
  return sim;
}

// CPU time of the whole process so far (every thread), in seconds.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline std::string run(zkhost::Simulator& sim, const std::string& line) {
  std::ostringstream out;
  sim.execute(line, out);
  return out.str();
}

// Runs a command and says whether it went through: a reply with an error or
// a refusal is printed after `who` (when given) and the command, and fails.
inline bool run_ok(zkhost::Simulator& sim, const std::string& line, const char* who = nullptr) {
  std::string said = run(sim, line);
  if (said.find("error") == std::string::npos && said.find("refused") == std::string::npos) return true;
  std::printf("%s%s%s: %s", who ? who : "", who ? ": " : "", line.c_str(), said.c_str());
  return false;
}

// A quiet machine for the idle-time benches: an AHCI board with three
// 64 MiB drives and one 32 MiB RAID 5 unit over them, surface analysis off
// (set once the unit exists: before, the delay is refused) and the unit's
// creation settled. Null, after a line naming `who` and why, when it fails.
inline std::unique_ptr<zkhost::Simulator> quiet_raid5(const char* who) {
  zkhost::SimOptions o;
  o.machine.board = "ahci";
  o.machine.drives = 3;
  o.machine.drive_size = 64ull << 20;
  o.machine.drive_speed = zksim::DriveSpeed{};  // instant drives: the bench measures the firmware's own cost
  o.machine.data_dir.clear();
  auto sim = std::make_unique<zkhost::Simulator>(o);
  if (sim->boot() != 0 || !sim->controller_probed()) {
    std::printf("%s: the machine did not come up\n", who);
    return nullptr;
  }
  for (const char* line : {"create 5 0,1,2 32M 128", "surface delay 0"})
    if (!run_ok(*sim, line, who)) return nullptr;
  run(*sim, "skip 10");
  return sim;
}

// Makes the volume and finds it among the host's disks.
inline std::optional<Volume> make_volume(zkhost::Simulator& sim, const std::string& create) {
  if (!run_ok(sim, create)) return std::nullopt;
  for (Scsi_Host* h : sim.kernel().scsi().hosts())
    for (const auto& d : sim.kernel().scsi().device_list(h))
      if (d.channel == 0 && d.type == 0) return Volume{h, d.channel, d.id, d.lun};
  std::printf("%s: no volume seen by the host\n", create.c_str());
  return std::nullopt;
}

inline std::vector<uint8_t> rw10(bool write, uint32_t lba, uint16_t blocks) {
  return {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, static_cast<uint8_t>(lba >> 24),
          static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
          static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

// Runs `work(thread)` on `threads` threads at once; the seconds it took.
inline double on_threads(int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> t;
  auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) t.emplace_back(work, i);
  for (auto& x : t) x.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace stackbench
