// zknrd-sim: a simulated server running the zknrd module. Commands come from
// a script (--script FILE, or - for standard input) or interactively.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands_backplane.h"
#include "drive_names.h"
#include "simulator.h"
#include "zkboard/board_catalogue.h"
#include "zkplat/threads.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: zknrd-sim [options]\n"
         "  --board ahci|ahci-b|ahci-c|sas|sas-blade   the server's board (default ahci)\n"
         "  --drives N             number of drives (default 4), at most the board's drive ports: 6 on the\n"
         "                         AHCI boards, 16 on the SAS boards; with --direct one on each adapter phy:\n"
         "                         8 on sas, 4 on sas-blade\n"
         "  --drive-size SIZE      size of each new drive, at least 32M (default 1G); a drive image already in\n"
         "                         the data directory keeps its own size. Every SIZE, here and in commands,\n"
         "                         is a number of 512-byte blocks, or bytes with a K, M, G or T suffix\n"
         "                         (powers of 1024), like 65536 or 32M\n"
         "  --drive-speed SPEED    how long the drives take to move data, in firmware time: auto (default: each\n"
         "                         drive as a plausible one of its kind: a SATA disk 150MB/s and 12 ms to reach\n"
         "                         a block that does not follow the last, a SAS disk 180MB/s,7ms, a solid-state\n"
         "                         drive 500MB/s,0.1ms), sata, sas, ssd, instant (every command answered at\n"
         "                         once), or MB/s,ms like 100,8; firmware time still jumps while the machine\n"
         "                         waits, so slow drives cost no real time (latency adds a fault's delay)\n"
         "  --empty PORTS          of the --drives lowest ports, these (like 1,3) hold no drive at boot\n"
         "  --ssd DRIVES           the drives on these ports (like 1,3) are solid-state; ports (bays on the SAS\n"
         "                         boards) are numbered from 0 up to the board's count less one (see --drives)\n"
         "  --sata BAYS            SAS boards: the drives in these bays (like 6,7) are SATA drives behind\n"
         "                         the adapter instead of SAS disks\n"
         "  --direct               SAS boards: no expander; each drive sits on its own adapter phy (0-7)\n"
         "  --sgpio                SAS boards with --direct: fit the adapter's SGPIO target (a backplane on the\n"
         "                         adapter's GPIO registers; see the sgpio command)\n"
         "  --phy-enable MASK      sas-blade: the phy mask (0-255, e.g. 0x0f) the firmware takes at this start,\n"
         "                         asked for in the controller's local NVRAM at every start that gives it\n"
         "                         (the NVRAM is reached over the cache module's I2C bus: with --cache).\n"
         "                         The firmware tests it for zero: 0, or no --phy-enable, and a blade\n"
         "                         discovers no drive and starts no background work; any other mask finds\n"
         "                         the drives on every phy (its bits only pick the phys whose link errors\n"
         "                         are watched)\n"
         "  --cache                fit the cache module\n"
         "  --cache-memory SIZE    the cache module's memory: 64M, 128M, 256M or 512M (default 512M; with --cache);\n"
         "                         a smaller module starts sooner (its memory test is shorter)\n"
         "  --capacitor SECONDS    the cache module's capacitor starts drained and is charged after SECONDS\n"
         "                         of firmware time (with --cache)\n"
         "  --cache-programmed     fit a cache module whose memory controller the firmware programs\n"
         "  --cache-spd OFFSET=VALUE  a byte (0-255) of the cache module's serial-presence data at OFFSET\n"
         "                         (0-255), e.g. 186=0x49 for the higher temperature grade; repeatable\n"
         "                         (with --cache)\n"
         "  --mpi-misc-ctrl V      the platform NVRAM's MPI control byte (0-255); bit 2 lets the console\n"
         "                         reach the cache module's registers and DDR (hal reg, hal ram) (with --cache)\n"
         "  --read-cache SIZE      host memory the system firmware reserves for the read cache (a \"$RAC\"\n"
         "                         area), whole MiB from 1M to 1G, e.g. 16M\n"
         "  --ocsd free|prepared|badsum|full|none  the sensor table the system firmware leaves in host\n"
         "                         memory: three free entries (default), entry 0 prepared for a board sensor\n"
         "                         (with a wrong checksum: badsum), every entry taken, or no table at all\n"
         "  --backplane [1|2|both] the board's I2C backplanes (an NVRAM and the carriers of bays 1-4, each\n"
         "                         answering while its AHCI port holds a drive) on the cache module's I2C\n"
         "                         buses 1 and 2: both sides by default (with --cache)\n"
         "  --bp-nvram SIDE:WHAT   a backplane NVRAM at power-on: id=HEX, bays=N, badsum, absent or at=0xA2\n"
         "                         (its carriers then serve bays 5-8)\n"
         "  --carrier SIDE:BAY:WHAT  a bay's (1-4) carrier at power-on: absent, box=N, fw=N, type=N or boot\n"
         "  --data DIR             keep drive images and non-volatile memory in DIR (default zknrd-data)\n"
         "  --memory               keep everything in memory\n"
         "  --scale X              let idle firmware time pass at X firmware seconds per real second,\n"
         "                         0.001-1000000 (default: it jumps to the next timer at once); while\n"
         "                         anything in the machine runs, firmware time stands still\n"
         "  --seed N               the seed of every random choice of the models (the drives' queue order,\n"
         "                         new serial numbers, the time of day at boot, volume signatures); default\n"
         "                         ZK_MODEL_SEED, else 1; printed at start\n"
         "  --cpus N               processors of the server, 1-64 (default 4)\n"
         "  --mgmt-interval V      the management processor's polling interval in 1/256 s (0-65535), handed\n"
         "                         over by the option ROM (default 0: the controller does not poll)\n"
         "  --pcie-link GxW        the controller's PCI Express link: speed code G (1 2.5, 2 5.0, 3 8.0 GT/s)\n"
         "                         and W lanes, e.g. 2x8 (default: no PCI Express capability)\n"
         "  --param NAME=VALUE     set a module parameter (heap_initial, heap_max)\n"
         "  --script FILE|-        read commands from FILE or standard input\n"
         "  --klog                 echo the kernel log as it is written, each line after the firmware time\n"
         "                         at which it was written, like [    12.345678]\n"
         "  --ioc-fault NAME       SAS boards: a fault of the adapter's IOC from power-on, one of hold-reset\n"
         "                         (never READY), operational (left OPERATIONAL), doorbell-used, no-event-change,\n"
         "                         refuse-init, refuse-port-enable, silent-port-enable, no-initiator; repeatable\n"
         "  --ioc-facts NAME=VALUE SAS boards: a value of the IOC's facts, one of request-credit,\n"
         "                         max-reply-post-depth, fw-version, capabilities, max-msix, max-targets,\n"
         "                         frame-dwords, ports, protocol-flags; or its sas-address; repeatable\n"
         "  --help                 this text\n"
         "exit status: 0 the run ended cleanly, 1 the module or the controller's probe failed, 2 the machine\n"
         "stopped (fatal stop), 3 a command read from a script or a pipe failed (an unknown command, an\n"
         "error: line, a refused controller command, a failed check; the run still goes on to the end), 64 a\n"
         "bad option, 66 the script cannot be read, 74 a file in the data directory, or the machine's memory\n"
         "(a sparse 4 GiB file, which a file-size limit below that forbids), cannot be made, 128 plus the\n"
         "signal's number: SIGINT (Ctrl-C), SIGTERM or SIGHUP ended the run, whatever it was doing, as power-cut\n"
         "ends it (the cache module's memory goes to flash when backup power is on), which it says, with the step\n"
         "of the firmware the cut landed at (power-cut at-time cuts a run of the same script there). A run killed\n"
         "outright (SIGKILL) is taken as a power cut at the next start in its data directory.\n"
         "After a fatal stop the firmware's console still answers: console, serial, klog and quit run, other\n"
         "commands are refused.\n"
         "commands (help COMMAND in the simulator gives a command's whole usage):\n";
  zkhost::print_help(out);
}

constexpr int kExitFailed = 1;
constexpr int kExitCommandFailed = 3;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitIoError = 74;
// Drives are at most 1 PiB: far beyond what a test needs, well inside what
// a block count and a byte offset hold.
constexpr uint64_t kMaxDriveSize = 1ull << 50;

[[noreturn]] void bad_option(const std::string& text) {
  std::cerr << "zknrd-sim: " << text << "\n";
  exit(kExitUsage);
}

// A list of places like 6,7 as a bit per place, each below `places`; 0
// when it is not one.
uint32_t parse_bays(const std::string& list, int places) {
  std::stringstream s(list);
  std::string item;
  uint32_t bays = 0;
  while (std::getline(s, item, ',')) {
    auto v = places > 0 ? zkhost::parse_count(item, static_cast<uint64_t>(places - 1)) : std::nullopt;
    if (!v) return 0;
    bays |= 1u << *v;
  }
  return bays;
}

// The drive places of the machine the options describe: the AHCI board's
// ports, the expander's bays, or with --direct the adapter's phys; with
// the board and its topology as options and refusals name them.
struct DrivePlaces {
  int count;
  bool ahci;
  std::string board;  // "board 'sas' with --direct"
};
DrivePlaces drive_places(const zkhost::SimOptions& opts) {
  const zkboard::BoardInfo* b = zkboard::find_board_key(opts.machine.board);
  const bool sas = b->kind == zkboard::BoardKind::Sas;
  const bool expander = sas && opts.machine.sas.topology.expander;
  return {expander ? opts.machine.sas.topology.bays : b->phys, !sas,
          "board '" + opts.machine.board + "'" + (sas && !expander ? " with --direct" : "")};
}

bool set_ioc_fault(zksim::SasIocFaults& f, zksim::SasIocFacts& facts, const std::string& name) {
  if (name == "hold-reset")
    f.hold_reset = true;
  else if (name == "operational")
    f.operational_at_load = true;
  else if (name == "doorbell-used")
    f.doorbell_used_at_load = true;
  else if (name == "no-event-change")
    f.no_event_change = true;
  else if (name == "refuse-init")
    f.refuse_ioc_init = true;
  else if (name == "refuse-port-enable")
    f.refuse_port_enable = true;
  else if (name == "silent-port-enable")
    f.silent_port_enable = true;
  else if (name == "no-initiator")
    facts.protocol_flags = static_cast<uint16_t>(facts.protocol_flags & ~0x0002);
  else
    return false;
  return true;
}

// One NAME=VALUE of --ioc-facts; the reason it cannot be taken, or empty.
std::string set_ioc_fact(zksim::SasIocConfig& c, const std::string& text) {
  auto eq = text.find('=');
  if (eq == std::string::npos) return "needs NAME=VALUE, not '" + text + "'";
  std::string name = text.substr(0, eq), value = text.substr(eq + 1);
  struct Field {
    const char* name;
    uint64_t max;
    std::function<void(uint64_t)> set;
  };
  zksim::SasIocFacts& f = c.facts;
  const Field fields[] = {
      {"request-credit", 0xFFFF, [&](uint64_t v) { f.request_credit = static_cast<uint16_t>(v); }},
      {"max-reply-post-depth", 0xFFFF, [&](uint64_t v) { f.max_reply_post_depth = static_cast<uint16_t>(v); }},
      {"fw-version", 0xFFFFFFFF, [&](uint64_t v) { f.fw_version = static_cast<uint32_t>(v); }},
      {"capabilities", 0xFFFFFFFF, [&](uint64_t v) { f.capabilities = static_cast<uint32_t>(v); }},
      {"max-msix", 0xFF, [&](uint64_t v) { f.max_msix_vectors = static_cast<uint8_t>(v); }},
      {"max-targets", 0xFFFF, [&](uint64_t v) { f.max_targets = static_cast<uint16_t>(v); }},
      {"frame-dwords", 0xFFFF, [&](uint64_t v) { f.request_frame_dwords = static_cast<uint16_t>(v); }},
      {"ports", 0xFF, [&](uint64_t v) { f.number_of_ports = static_cast<uint8_t>(v); }},
      {"protocol-flags", 0xFFFF, [&](uint64_t v) { f.protocol_flags = static_cast<uint16_t>(v); }},
      {"sas-address", ~0ull, [&](uint64_t v) { c.sas_address = v; }},
  };
  for (const Field& field : fields) {
    if (name != field.name) continue;
    auto v = zkhost::parse_count(value, field.max, 0);
    if (!v) return "'" + value + "' is not a value of " + name;
    field.set(*v);
    return {};
  }
  return "no value '" + name + "' (see --help)";
}

// Runs one step (the load, a command) on a thread of its own, so that a
// fatal stop that holds that thread for good can still be reported. Output
// of the step is printed when it ends. False when a fatal stop held the
// step; a step that ends by itself (`bounded`) is waited for whatever stops.
bool run_step(zkhost::Simulator& sim, const std::function<void(std::ostream&)>& step, bool bounded = false) {
  struct State {
    std::ostringstream out;
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<State>();
  std::thread([state, step] {
    step(state->out);
    state->done = true;
  }).detach();
  while (!state->done) {
    if (sim.fatal() && !bounded) {
      // Give the step a moment to print what it printed on the way.
      for (int i = 0; i < 20 && !state->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!state->done) return false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::cout << state->out.str() << std::flush;
  return !sim.fatal();
}

void print_fatal(zkhost::Simulator& sim) {
  std::string msg = sim.kernel().fatal().message();
  std::cout << "fatal stop: " << msg;
  if (msg.empty() || msg.back() != '\n') std::cout << "\n";
  std::cout << std::flush;
  fflush(stdout);
}

void report_fatal(zkhost::Simulator& sim) {
  print_fatal(sim);
  // Threads held by the stop still use the machine: leave at once.
  std::_Exit(2);
}

// After a fatal stop the firmware's lockup loop still serves its console:
// these commands still run; the rest are refused.
bool runs_when_stopped(const std::string& line) {
  std::vector<std::string> words = zkhost::split_words(line);
  return !words.empty() && (words[0] == "console" || words[0] == "serial" || words[0] == "klog");
}

// Whether the file-size limit lets the machine's memory (a sparse 4 GiB
// file) be sized: the platform lifts a lower soft limit up to the hard one,
// or lifts both where the process may.
bool memory_file_fits() {
  constexpr rlim_t kMemory = 4ull << 30;
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= kMemory) return true;
  struct rlimit raised = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &raised) != 0) return false;
  setrlimit(RLIMIT_FSIZE, &limit);
  return true;
}

// A run ended by a signal (Ctrl-C, a kill, a closed terminal) ends as
// `power-cut` ends it: the power goes at once and backup power takes the
// cache module's memory to flash where it is on. No handler runs the
// machine: the signals are blocked in every thread and one thread of our
// own takes them. The cut lands at the machine's next step (a switch from
// one actor to the next, zksim::StepCut), on the thread that runs the
// machine, which never goes on: no firmware code is caught in the middle
// and nothing of it runs after the cut. The signal's thread enters the
// machine as a host thread does, so an idle machine (or one a command
// holds without a step to take) is cut on that thread. The moment the cut
// landed at is said, so `power-cut at-time` can cut a run there again.
class SignalEnd {
 public:
  // Before any other thread starts: they inherit the blocked signals.
  void arm() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] { watch(); }).detach();
  }
  // The simulator the cut reaches; null before it is made.
  void attach(zkhost::Simulator* sim) {
    std::lock_guard lk(mu_);
    sim_ = sim;
  }
  // The end of a run that quit (the module is unloaded): the machine's
  // power goes off (backup power saves what the cache module holds) and
  // the simulator goes, whatever signal comes meanwhile; a signal that came
  // then ends the process once that is done, and says so.
  void end(zkhost::Simulator* sim) {
    // A cut under way holds the lock to the process's end.
    std::unique_lock lk(mu_);
    sim_ = nullptr;
    {
      zkplat::KernelEntry in;
      power_off_ = sim->machine().power_loss(false);
    }
    delete sim;
    ended_ = true;
    if (!seen_.load()) {
      // From here on a signal changes nothing: the run ends as it would.
      lk.release();
      return;
    }
    lk.unlock();
    for (;;) pause();
  }

 private:
  void watch() {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) return;
    seen_ = true;
    // Held to the exit: the simulator is not taken down under the cut.
    std::lock_guard lk(mu_);
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    if (ended_) say_and_exit(sig, std::string(name) + ": the run had ended (quit); the power went off: " + power_off_);
    if (!sim_) say_and_exit(sig, std::string(name) + ": power cut: the machine was not running");
    zkhost::Simulator* sim = sim_;
    if (sim->fatal()) {
      // A stopped machine may never hand itself over: nothing of it runs
      // that the cut could come between.
      say_and_exit(sig, std::string(name) + ": power cut: " + sim->machine().power_loss(false));
    }
    sim->cuts().at_next_step([sim, sig, name](const zksim::StepCut::Step& at) {
      std::string what = sim->machine().power_loss(false);
      say_and_exit(sig, std::string(name) + ": the cut lands at " + zksim::StepCut::describe(at) + "\n" + name +
                            ": power cut: " + what);
    });
    // The thread that runs the machine cuts at its next step. Only a
    // machine nobody holds is entered: an arrival would change what the
    // holder does next, and the step named would not be the one a run
    // without the signal takes. A holder that takes no step for seconds
    // (it waits for nothing the machine can do) is joined at its door.
    zkplat::Scheduler& sched = sim->kernel().sched();
    for (int waited_ms = 0; waited_ms < 3000; ++waited_ms) {
      if (sched.enter_if_free()) {
        sim->cuts().now();
        for (;;) pause();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zkplat::KernelEntry in;
    sim->cuts().now();
    // Another thread's cut is under way and ends the process.
    for (;;) pause();
  }

  [[noreturn]] static void say_and_exit(int sig, const std::string& text) {
    // Not every stream: the main thread may hold standard input's lock,
    // waiting for the next line.
    std::cout << "\n" << text << "\n" << std::flush;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(128 + sig);
  }

  sigset_t set_{};
  std::mutex mu_;
  zkhost::Simulator* sim_ = nullptr;
  std::atomic<bool> seen_{false};
  bool ended_ = false;
  std::string power_off_;
};

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit then fails the write that passes it (a medium error
  // of that drive, said on standard error) instead of killing the server.
  signal(SIGXFSZ, SIG_IGN);
  // Never destroyed: its thread waits for a signal to the very end.
  SignalEnd& signal_end = *new SignalEnd;
  signal_end.arm();
  // Read before the options take it as their default seed.
  if (const char* seed = getenv("ZK_MODEL_SEED"); seed && *seed && !zkplat::Random::parse_seed(seed))
    bad_option(std::string("ZK_MODEL_SEED takes ") + zkplat::Random::kSeedRule + ", not '" + seed + "'");
  zkhost::SimOptions opts;
  opts.machine.data_dir = "zknrd-data";
  opts.machine.management = true;
  // Drives take time as real ones of their kind do.
  opts.machine.drive_speed.reset();
  std::string script;
  bool drive_size_given = false;
  bool data_given = false, memory_given = false;
  bool ioc_options = false;
  bool sas_options = false;
  bool blade_options = false;
  std::vector<std::string> cache_options;  // options that need --cache, as given
  std::optional<std::string> drives_text;  // --drives, read once the board is known
  // Lists of places, read once the board and its topology are known.
  std::optional<std::string> empty_text, ssd_text, sata_text;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](const char* what) -> std::string {
      if (i + 1 >= argc) bad_option(a + " needs " + what);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else if (a == "--board") {
      opts.machine.board = need("a board");
      const zkboard::BoardInfo* b = zkboard::find_board_key(opts.machine.board);
      if (!b || b->kind == zkboard::BoardKind::Cache)
        bad_option("unknown board '" + opts.machine.board + "' (ahci, ahci-b, ahci-c, sas or sas-blade)");
    } else if (a == "--drives") {
      // The range depends on the board, which may come later.
      drives_text = need("a count");
    } else if (a == "--drive-size") {
      std::string text = need("a size");
      auto size = zkhost::parse_size_arg(text);
      if (!size || *size > kMaxDriveSize || *size < zkhost::kMinDriveBytes)
        bad_option(std::string("--drive-size takes a size from 32M (65536 blocks) to 1024T, in ") + zkhost::kSizeRule +
                   ", not '" + text + "'");
      opts.machine.drive_size = *size;
      drive_size_given = true;
    } else if (a == "--drive-speed") {
      std::string text = need("a speed");
      zksim::DriveSpeed speed;
      if (text == "auto")
        opts.machine.drive_speed.reset();
      else if (zksim::parse_drive_speed(text, &speed))
        opts.machine.drive_speed = speed;
      else
        bad_option("--drive-speed takes auto, sata, sas, ssd, instant or MB/s,ms like 100,8 (1-100000 MB/s, "
                   "0-1000 ms), not '" + text + "'");
    } else if (a == "--empty") {
      empty_text = need("drive ports");
    } else if (a == "--ssd") {
      ssd_text = need("drive ports");
    } else if (a == "--sata") {
      sata_text = need("bays");
      sas_options = true;
    } else if (a == "--phy-enable") {
      std::string text = need("a mask");
      auto v = zkhost::parse_count(text, 0xFF, 0);
      if (!v) bad_option("--phy-enable takes a mask of phys 0-7 like 0x0f, not '" + text + "'");
      opts.machine.phy_enable = static_cast<uint8_t>(*v);
      blade_options = true;
      cache_options.push_back("--phy-enable");  // asked for in the local NVRAM, on the module's bus
    } else if (a == "--direct") {
      opts.machine.sas.topology.expander = false;
      sas_options = true;
    } else if (a == "--sgpio") {
      opts.machine.sas.topology.sgpio = true;
      sas_options = true;
    } else if (a == "--cache") {
      opts.machine.cache = true;
    } else if (a == "--cache-memory") {
      std::string text = need("a size");
      auto size = zkhost::parse_size_arg(text);
      if (!size || (*size != (64ull << 20) && *size != (128ull << 20) && *size != (256ull << 20) && *size != (512ull << 20)))
        bad_option("--cache-memory takes 64M, 128M, 256M or 512M, not '" + text + "'");
      opts.machine.cache_memory = *size;
      cache_options.push_back("--cache-memory");
    } else if (a == "--capacitor") {
      std::string text = need("seconds");
      auto v = zkhost::parse_count(text, 100000);
      if (!v || *v < 1) bad_option("--capacitor takes the seconds of firmware time the capacitor needs to charge, not '" + text + "'");
      opts.machine.capacitor_seconds = static_cast<int64_t>(*v);
      cache_options.push_back("--capacitor");
    } else if (a == "--cache-programmed") {
      opts.machine.cache = true;
      opts.machine.cache_controller_by_firmware = true;
    } else if (a == "--cache-spd") {
      std::string p = need("OFFSET=VALUE");
      auto eq = p.find('=');
      auto offset = eq == std::string::npos ? std::nullopt : zkhost::parse_count(p.substr(0, eq), 255, 0);
      auto value = eq == std::string::npos ? std::nullopt : zkhost::parse_count(p.substr(eq + 1), 255, 0);
      if (!offset || !value) bad_option("--cache-spd takes OFFSET=VALUE, each 0-255, like 186=0x49, not '" + p + "'");
      opts.machine.cache_spd.emplace_back(static_cast<uint8_t>(*offset), static_cast<uint8_t>(*value));
    } else if (a == "--mpi-misc-ctrl") {
      std::string text = need("a value");
      auto v = zkhost::parse_count(text, 255, 0);
      if (!v) bad_option("--mpi-misc-ctrl takes a value 0-255, like 4, not '" + text + "'");
      opts.machine.mpi_misc_ctrl = static_cast<uint8_t>(*v);
      cache_options.push_back("--mpi-misc-ctrl");  // a byte of the bootstrap NVRAM, on the module's bus
    } else if (a == "--read-cache") {
      std::string text = need("a size");
      uint64_t size = zksim::parse_size(text);
      if (size < (1ull << 20) || size > (1ull << 30) || size % (1ull << 20))
        bad_option("--read-cache takes a size of whole MiB from 1M to 1G, e.g. 16M, not '" + text + "'");
      opts.machine.rac = true;
      opts.machine.rac_size = size;
    } else if (a == "--ocsd") {
      std::string kind = need("a table");
      if (kind == "free")
        opts.machine.sensor_table = zksim::SensorTable::Free;
      else if (kind == "prepared")
        opts.machine.sensor_table = zksim::SensorTable::Prepared;
      else if (kind == "badsum")
        opts.machine.sensor_table = zksim::SensorTable::BadSum;
      else if (kind == "full")
        opts.machine.sensor_table = zksim::SensorTable::Full;
      else if (kind == "none")
        opts.machine.handover.area2_len = 0;
      else
        bad_option("--ocsd takes free, prepared, badsum, full or none, not '" + kind + "'");
    } else if (a == "--backplane") {
      std::string sides = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : "";
      std::string why = zkhost::set_backplane_sides(opts.machine, sides);
      if (!why.empty()) bad_option(why);
      cache_options.push_back("--backplane");
    } else if (a == "--bp-nvram") {
      std::string why = zkhost::set_backplane_nvram(opts.machine, need("SIDE:WHAT"));
      if (!why.empty()) bad_option(why);
      cache_options.push_back("--bp-nvram");
    } else if (a == "--carrier") {
      std::string why = zkhost::set_carrier(opts.machine, need("SIDE:BAY:WHAT"));
      if (!why.empty()) bad_option(why);
      cache_options.push_back("--carrier");
    } else if (a == "--data") {
      opts.machine.data_dir = need("a directory");
      if (opts.machine.data_dir.empty()) bad_option("--data needs a directory");
      if (memory_given) bad_option("--data and --memory exclude each other: drives are kept in one place");
      data_given = true;
    } else if (a == "--memory") {
      if (data_given) bad_option("--data and --memory exclude each other: drives are kept in one place");
      opts.machine.data_dir.clear();
      memory_given = true;
    } else if (a == "--scale") {
      std::string x = need("a factor");
      auto v = zkhost::parse_real(x, zkhost::kMinScale, zkhost::kMaxScale);
      if (!v) bad_option("--scale takes a factor from 0.001 to 1000000, not '" + x + "'");
      opts.scale = *v;
    } else if (a == "--seed") {
      std::string n = need("a number");
      auto v = zkhost::parse_count(n, ~0ull, 0);
      if (!v) bad_option("--seed takes a number from 0 to 2^64-1, not '" + n + "'");
      opts.seed = *v;
    } else if (a == "--mgmt-interval") {
      std::string text = need("an interval");
      auto v = zkhost::parse_count(text, 0xFFFF, 0);
      if (!v) bad_option("--mgmt-interval takes a number from 0 to 65535, not '" + text + "'");
      opts.machine.mgmt_interval = static_cast<uint16_t>(*v);
    } else if (a == "--pcie-link") {
      std::string text = need("GxW");
      auto x = text.find('x');
      auto g = x == std::string::npos ? std::nullopt : zkhost::parse_count(text.substr(0, x), 3);
      auto w = x == std::string::npos ? std::nullopt : zkhost::parse_count(text.substr(x + 1), 32);
      if (!g || !w || *g == 0 || *w == 0)
        bad_option("--pcie-link takes a speed code 1-3 and a width 1-32 like 2x8, not '" + text + "'");
      opts.machine.controller_link.speed = static_cast<uint8_t>(*g);
      opts.machine.controller_link.width = static_cast<uint8_t>(*w);
    } else if (a == "--cpus") {
      std::string n = need("a count");
      auto v = zkhost::parse_count(n, 64);
      if (!v || *v == 0) bad_option("--cpus takes a count from 1 to 64, not '" + n + "'");
      opts.cpus = static_cast<int>(*v);
    } else if (a == "--param") {
      std::string p = need("NAME=VALUE");
      auto eq = p.find('=');
      if (eq == std::string::npos) bad_option("--param needs NAME=VALUE");
      std::string name = p.substr(0, eq), value = p.substr(eq + 1);
      bool known = false;
      for (const auto& param : zkplat::ModuleLoader::params()) known = known || param.name == name;
      if (!known) bad_option("--param: the module has no parameter '" + name + "' (heap_initial, heap_max)");
      if (!zkplat::ModuleLoader::valid_param(name, value))
        bad_option("--param: '" + value + "' is not a value of " + name);
      opts.params.emplace_back(name, value);
    } else if (a == "--script") {
      script = need("a file");
      if (script.empty()) bad_option("--script needs a file, or - for standard input");
    } else if (a == "--klog") {
      opts.klog_echo = true;
    } else if (a == "--ioc-fault") {
      std::string name = need("a fault");
      if (!set_ioc_fault(opts.machine.sas.faults, opts.machine.sas.facts, name))
        bad_option("--ioc-fault: no fault '" + name + "' (see --help)");
      ioc_options = true;
    } else if (a == "--ioc-facts") {
      std::string p = need("NAME=VALUE");
      std::string why = set_ioc_fact(opts.machine.sas, p);
      if (!why.empty()) bad_option("--ioc-facts: " + why);
      ioc_options = true;
    } else {
      std::cerr << "zknrd-sim: unknown option " << a << "\n";
      usage(std::cerr);
      return kExitUsage;
    }
  }
  const DrivePlaces places = drive_places(opts);
  if (drives_text) {
    auto v = zkhost::parse_count(*drives_text, static_cast<uint64_t>(places.count));
    if (!v)
      bad_option("--drives takes a count from 0 to " + std::to_string(places.count) + " on " + places.board +
                 ", not '" + *drives_text + "'");
    opts.machine.drives = static_cast<int>(*v);
  }
  // Places the machine does not have are refused with the range it has.
  auto place_list = [&](const std::optional<std::string>& text, const char* option, const char* what) -> uint32_t {
    if (!text) return 0;
    uint32_t bits = parse_bays(*text, places.count);
    if (!bits)
      bad_option(std::string(option) + " takes " + what + " 0-" + std::to_string(places.count - 1) + " of " +
                 places.board + " like 1,3, not '" + *text + "'");
    return bits;
  };
  const char* place_word = places.ahci ? "drive ports" : "bays";
  if (empty_text) opts.machine.empty_ports = place_list(empty_text, "--empty", place_word);
  if (ssd_text) opts.machine.solid_state_ports = place_list(ssd_text, "--ssd", place_word);
  if (ioc_options && zkboard::find_board_key(opts.machine.board)->kind != zkboard::BoardKind::Sas)
    bad_option("--ioc-fault and --ioc-facts need a SAS board (--board sas or sas-blade)");
  if (sas_options && zkboard::find_board_key(opts.machine.board)->kind != zkboard::BoardKind::Sas)
    bad_option("--sata, --direct and --sgpio need a SAS board (--board sas or sas-blade)");
  if (sata_text) opts.machine.sata_ports = place_list(sata_text, "--sata", "bays");
  if (opts.machine.sas.topology.sgpio && opts.machine.sas.topology.expander)
    bad_option("--sgpio needs --direct (the target sits on the adapter, not behind an expander)");
  if (blade_options && opts.machine.board != "sas-blade") bad_option("--phy-enable needs a blade board (--board sas-blade)");
  if (!opts.machine.cache_spd.empty() && !opts.machine.cache) bad_option("--cache-spd needs the cache module (--cache)");
  // What hangs off the cache module's I2C buses, or is the module's own,
  // is nothing without it.
  if (!cache_options.empty() && !opts.machine.cache)
    bad_option(cache_options.front() + " needs the cache module (--cache)");
  // A data directory must be one: say so before anything is made in it.
  struct stat st;
  if (!opts.machine.data_dir.empty() && ::stat(opts.machine.data_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    bad_option("--data: " + opts.machine.data_dir + " is not a directory");

  std::ifstream file;
  std::istream* in = &std::cin;
  if (!script.empty() && script != "-") {
    // A directory opens as a file here and then reads as empty.
    struct stat sst;
    if (::stat(script.c_str(), &sst) == 0 && S_ISDIR(sst.st_mode)) {
      std::cerr << "zknrd-sim: cannot read " << script << ": it is a directory\n";
      return kExitNoInput;
    }
    file.open(script);
    if (!file) {
      std::cerr << "zknrd-sim: cannot open " << script << "\n";
      return kExitNoInput;
    }
    in = &file;
  }
  bool interactive = script.empty() && isatty(0);
  if (!memory_file_fits()) {
    std::cerr << "zknrd-sim: the machine's memory is a sparse file of 4 GiB, above the file-size limit (ulimit -f); "
                 "raise the limit to at least 4 GiB (drive images may stay limited)\n";
    return kExitIoError;
  }

  int status;
  {
    // The simulator lives for the whole process: after a fatal stop the
    // process leaves without tearing it down.
    zkhost::Simulator* sim = nullptr;
    try {
      sim = new zkhost::Simulator(opts);
    } catch (const std::invalid_argument& e) {
      // A machine the options describe that cannot be built.
      std::cerr << "zknrd-sim: " << e.what() << "\n";
      return kExitUsage;
    } catch (const std::exception& e) {
      std::cerr << "zknrd-sim: " << e.what() << "\n";
      return kExitIoError;
    }
    signal_end.attach(sim);
    for (const zksim::DriveDesc& d : sim->machine().desc().drive_list) {
      const zksim::Medium* m = d.optical || !drive_size_given ? nullptr : sim->machine().medium_on_port(d.port);
      if (m && m->bytes() != d.size)
        std::cerr << "zknrd-sim: the drive on port " << d.port << " keeps the size of its image, " << m->bytes()
                  << " bytes\n";
    }
    sim->set_script(!interactive);
    std::cout << "seed " << sim->kernel().seed() << "\n";
    // What each port or bay holds: the image (and so the drive) and its
    // serial number; a bay's drive also by the number commands take.
    for (int port = 0; port < 32; ++port) {
      std::string image = sim->machine().drive_image(port);
      if (image.empty()) continue;
      if (sim->machine().sas()) {
        char name[48];
        snprintf(name, sizeof name, "bay %d (drive D%03u): ", port, zkhost::default_drive_number(sim->machine(), port));
        std::cout << name;
      } else {
        std::cout << "port " << port << ": ";
      }
      std::cout << image << " serial " << sim->machine().drive_serial(port) << "\n";
    }
    if (!sim->machine().missed_power_cut().empty())
      std::cout << "the last run in " << opts.machine.data_dir
                << " ended without a power-off (killed): its power cut is made now: "
                << sim->machine().missed_power_cut() << "\n";
    std::cout << std::flush;
    bool came_up = true;
    if (!run_step(*sim, [sim, &came_up](std::ostream& out) {
          int rc = sim->boot();
          if (rc != 0) {
            out << "error: module load failed: " << rc << "\n";
            came_up = false;
          } else if (!sim->controller_probed()) {
            out << "error: the controller's probe failed (the kernel log tells why)\n";
            came_up = false;
          }
        }))
      report_fatal(*sim);
    std::string line;
    bool running = true;
    bool stopped = false;
    while (running) {
      if (interactive) std::cout << "zknrd-sim> " << std::flush;
      if (!std::getline(*in, line)) break;
      if (stopped) {
        std::vector<std::string> words = zkhost::split_words(line);
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "quit") break;
        if (runs_when_stopped(line))
          run_step(*sim, [&](std::ostream& out) { sim->execute(line, out); }, true);
        else
          std::cout << "error: the machine is stopped\n" << std::flush;
        continue;
      }
      if (!run_step(*sim, [&](std::ostream& out) { running = sim->execute(line, out); })) {
        print_fatal(*sim);
        stopped = true;
      } else if (sim->fatal()) {
        print_fatal(*sim);
        stopped = true;
      }
    }
    // A stopped machine is left as it stands: its threads still hold it.
    if (stopped) std::_Exit(2);
    if (!run_step(*sim, [&](std::ostream& o) { status = sim->shutdown(o); })) report_fatal(*sim);
    if (status != 0) report_fatal(*sim);
    bool commands_failed = sim->status_so_far() != 0;
    signal_end.end(sim);
    if (!came_up)
      status = kExitFailed;
    else if (commands_failed)
      status = kExitCommandFailed;
  }
  return status;
}
