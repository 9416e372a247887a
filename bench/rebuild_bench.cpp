// RAID 5 rebuilds with the host idle, each against the rate at which a
// member's own model (the drive behind an AHCI controller model, no
// firmware) is written sequentially in 1 MiB commands, measured just before
// that rebuild in the same run on the same machine: the rebuild of a member
// of a three-drive RAID 5 volume written whole (the new drive's data area
// written, the other two members read). The host's memory bandwidth can
// change by half from one second to the next on a shared machine, so one
// rebuild against one reference says little: the run rebuilds five times,
// onto the spare and then back onto a blank drive put in place of the
// member it replaced, and so on, and prints each rebuild's rate and ratio
// and the median ratio (the aim is 0.25 or better), with the CPU time and
// the firmware time each took. Every new drive's memory has its pages
// before its rebuild, as the reference drive's has.
#include "rebuild_bench_member.h"

using memberbench::kMemberBytes;

namespace {

constexpr int kRebuilds = 5;

// Puts a blank drive in place of the one on `port`, gives its memory its
// pages and waits until the controller lists it. False, with a line, when
// it does not come.
bool replace_with_blank(zkhost::Simulator& sim, int port) {
  std::string p = std::to_string(port);
  for (const std::string& line : {"pull " + p, "insert " + p + " blank"})
    if (!stackbench::run_ok(sim, line, "rebuild")) return false;
  zksim::Medium* fresh = sim.machine().medium_on_port(port);
  if (!fresh) {
    std::printf("rebuild: no drive on port %d after its insert\n", port);
    return false;
  }
  memberbench::touch_medium(*fresh);
  char listed[16];
  std::snprintf(listed, sizeof listed, "D%03d present", port);
  if (memberbench::time_until([&] { return stackbench::run(sim, "drives").find(listed) != std::string::npos; }) < 0) {
    std::printf("rebuild: the controller did not list the drive inserted on port %d\n", port);
    return false;
  }
  return true;
}

struct Rebuild {
  double rate = 0, reference = 0, cpu_s = 0, firmware_s = 0;
};

// Measures the reference, runs `start` (which sets the rebuild onto
// `target` going) and times the rebuild from there to its end line. False,
// with a line, when it fails or does not end.
bool rebuild(zkhost::Simulator& sim, const std::string& start, int target, Rebuild& r) {
  char ending[40];
  std::snprintf(ending, sizeof ending, "Ending rebuild U00 D%03d", target);
  auto& klog = sim.kernel().klog();
  uint64_t from = klog.next_seq();
  r.reference = memberbench::member_model_rate(sim, true);
  if (r.reference < 0) {
    std::printf("rebuild: a write of the member model failed\n");
    return false;
  }
  auto t0 = stackbench::Clock::now();
  double cpu0 = stackbench::cpu_seconds();
  if (!stackbench::run_ok(sim, start, "rebuild")) return false;
  if (memberbench::time_until([&] { return klog.count(ending, from) > 0; }) < 0) {
    std::printf("rebuild: no end onto D%03d within ten minutes\n", target);
    return false;
  }
  double seconds = std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
  r.cpu_s = stackbench::cpu_seconds() - cpu0;
  r.rate = kMemberBytes / seconds;
  if (klog.count(std::string(ending) + " status=0x0", from) == 0) {
    std::printf("rebuild: the rebuild onto D%03d failed\n", target);
    return false;
  }
  // The firmware time between its start and end lines: what of the real
  // time could have gone in waits for the clock.
  char starting[40];
  std::snprintf(starting, sizeof starting, "Starting rebuild U00 D%03d", target);
  int64_t start_ns = -1, end_ns = -1;
  for (const auto& l : klog.lines_since(from)) {
    if (start_ns < 0 && l.text.find(starting) != std::string::npos) start_ns = l.ns;
    if (end_ns < 0 && l.text.find(ending) != std::string::npos) end_ns = l.ns;
  }
  r.firmware_s = start_ns < 0 || end_ns < 0 ? -1.0 : (end_ns - start_ns) / 1e9;
  return true;
}

}  // namespace

int main() {
  auto sim = memberbench::boot("rebuild");
  if (!sim) return 1;
  auto volume = stackbench::make_volume(*sim, "create 5 0,1,2 192M 128");
  if (!volume) return 1;

  // The RAID 5 volume written whole, so that no rebuild skips a zone.
  std::atomic<int> failed{0};
  memberbench::sequential(*sim, *volume, true, 2 * kMemberBytes, failed, 0xA5);
  if (failed) {
    std::printf("rebuild: %d volume writes failed\n", failed.load());
    return 1;
  }
  zksim::Medium* spare = sim->machine().medium_on_port(3);
  if (!spare) {
    std::printf("rebuild: no drive on port 3\n");
    return 1;
  }
  memberbench::touch_medium(*spare);

  std::vector<double> ratios;
  for (int i = 0; i < kRebuilds; ++i) {
    // Even rebuilds go onto a blank spare on port 3 when member 1 fails;
    // odd ones onto a blank drive put in member 1's place once the spare
    // has failed, with background work held until the drive is listed.
    bool onto_spare = i % 2 == 0;
    if (onto_spare) {
      if (i > 0 && !replace_with_blank(*sim, 3)) return 1;
      if (!stackbench::run_ok(*sim, "spare 0 3", "rebuild")) return 1;
    } else {
      for (const char* line : {"fail 3", "background suspend"})
        if (!stackbench::run_ok(*sim, line, "rebuild")) return 1;
      if (!replace_with_blank(*sim, 1)) return 1;
    }
    Rebuild r;
    if (!rebuild(*sim, onto_spare ? "fail 1" : "background resume", onto_spare ? 3 : 1, r)) return 1;
    ratios.push_back(r.rate / r.reference);
    std::printf("RAID 5 rebuild %d of a 96 MiB member onto %s, host idle: %.1f MB/s (%.0f ms of CPU, %.3f s of "
                "firmware time); the member's model written sequentially in 1 MiB commands just before: %.1f MB/s; "
                "ratio %.3f\n",
                i + 1, onto_spare ? "the spare" : "a new member", r.rate / 1e6, r.cpu_s * 1e3, r.firmware_s,
                r.reference / 1e6, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("RAID 5 rebuild against the member model's sequential writes: median ratio %.3f of %d rebuilds "
              "(%.3f-%.3f; aim 0.25 or better)\n",
              ratios[ratios.size() / 2], kRebuilds, ratios.front(), ratios.back());
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
