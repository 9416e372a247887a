// The simulated server as the host sees it: boots a machine, loads the
// module, runs commands, unloads. Used by zknrd-sim and by system tests.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "machine/step_cut.h"
#include "zkplat/kernel.h"
#include "zkplat/module_loader.h"

namespace zkhost {

struct SimOptions {
  zksim::MachineDesc machine;
  // Idle time jumps to the next due entry unless a pace is given.
  double scale = zkplat::Clock::kJump;
  int cpus = 4;
  // The seed of the machine's generator (zkplat::Random).
  uint64_t seed = zkplat::Random::env_seed();
  bool klog_echo = false;
  std::vector<std::pair<std::string, std::string>> params;  // module parameters
};

class Simulator {
 public:
  explicit Simulator(const SimOptions& opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Sets the module parameters and loads the module; returns init_module's
  // result, or -EINVAL (loading nothing) for a parameter that cannot be set.
  int boot();
  // True once the module's driver has taken the drive adapter: its probe
  // succeeded.
  bool controller_probed();
  // Runs one command line; output goes to out. False once `quit` has run.
  bool execute(const std::string& line, std::ostream& out);
  // Unloads the module. 0 when it unloaded cleanly, 2 after a fatal stop.
  int shutdown(std::ostream& out);
  bool fatal() const { return kernel_->fatal().happened(); }

  zkplat::Kernel& kernel() { return *kernel_; }
  zksim::Machine& machine() { return *machine_; }
  zkplat::ModuleLoader& loader() { return *loader_; }
  // Power cuts that land at a step of the machine (a signal's, power-cut at).
  zksim::StepCut& cuts() { return *cuts_; }

  // Every command with its one-line usage, for `help` and --help.
  static std::vector<std::pair<std::string, std::string>> command_help();

  const SimOptions& options() const { return opts_; }
  void set_exit_status(int status) { exit_status_ = status; }
  // Commands that failed so far: an unknown command, or one that printed a
  // line starting with "error:", "refused" or "mismatch" (a failed check).
  // A command that fails in a way of its own says so with fail().
  uint64_t failed_commands() const { return failed_commands_; }
  void fail() { failed_now_ = true; }
  // The exit status a run ends with when it ends now (a power cut): 3 when
  // commands read from a script failed (see zknrd-sim --help), else 0.
  void set_script(bool script) { script_ = script; }
  int status_so_far() const { return script_ && failed_commands_ ? 3 : 0; }

 private:
  SimOptions opts_;
  std::unique_ptr<zkplat::Kernel> kernel_;
  std::unique_ptr<zksim::Machine> machine_;
  std::unique_ptr<zkplat::ModuleLoader> loader_;
  std::unique_ptr<zksim::StepCut> cuts_;
  bool shut_down_ = false;
  int exit_status_ = 0;
  uint64_t failed_commands_ = 0;
  bool failed_now_ = false;
  bool script_ = false;
};

// True when a command's output says it failed (see failed_commands).
bool output_says_failed(const std::string& text);

// The most words after its name a command's line may have, by the
// synopsis its usage starts with ("cache | cache volume N on|off | ..."):
// those of the forms whose keyword the line's first word is. SIZE_MAX for
// free text.
size_t words_usage_takes(const std::string& name, const std::string& usage, const std::vector<std::string>& line);

// The commands by topic, one short line each (`help`, --help).
void print_help(std::ostream& out);

// Splits a command line into words (no quoting).
std::vector<std::string> split_words(const std::string& line);

// Numbers as options and commands take them: the whole word, no sign, at
// most max. Base 0 takes 0x hexadecimal and 0 octal as well as decimal.
std::optional<uint64_t> parse_count(const std::string& word, uint64_t max, int base = 10);
// A size as every option and command takes it: a number of 512-byte
// blocks, or bytes with a K, M, G or T suffix (KiB, MiB, GiB, TiB: powers
// of 1024); in bytes, at most 2^50. Nothing for anything else or 0.
std::optional<uint64_t> parse_size_arg(const std::string& text);
// The rule above in words, for help and errors.
inline constexpr const char* kSizeRule = "512-byte blocks, or bytes with a K, M, G or T suffix like 512M";
// The smallest drive the controller shows (smaller ones it leaves out).
inline constexpr uint64_t kMinDriveBytes = 32ull << 20;
// A finite decimal number from min to max.
std::optional<double> parse_real(const std::string& word, double min, double max);

// The clock scales zknrd-sim accepts, and the most firmware time one
// `sleep` or `skip` may take (a day: a skip fires every tick on the way).
inline constexpr double kMinScale = 0.001;
inline constexpr double kMaxScale = 1e6;
inline constexpr double kMaxStepSeconds = 86400;

// Commands. Each area of the simulator registers its commands from a file of
// its own (commands_<area>.cpp) with a static SimCommand; `help` lists them
// in registration order.
using SimArgs = std::vector<std::string>;
using SimHandler = std::function<void(Simulator&, const SimArgs&, std::ostream&)>;
struct SimCommand {
  SimCommand(const char* name, const char* usage, SimHandler run);
};

}  // namespace zkhost
