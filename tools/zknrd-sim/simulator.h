// The simulated server as the host sees it: boots a machine, loads the
// module, runs commands, unloads. Used by zknrd-sim and by system tests.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "zkplat/kernel.h"
#include "zkplat/module_loader.h"

namespace zkhost {

struct SimOptions {
  zksim::MachineDesc machine;
  double scale = 1.0;
  int cpus = 4;
  bool klog_echo = false;
  std::vector<std::pair<std::string, std::string>> params;  // module parameters
};

class Simulator {
 public:
  explicit Simulator(const SimOptions& opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads the module; returns init_module's result.
  int boot();
  // Runs one command line; output goes to out. False once `quit` has run.
  bool execute(const std::string& line, std::ostream& out);
  // Unloads the module. 0 when it unloaded cleanly, 2 after a fatal stop.
  int shutdown(std::ostream& out);
  bool fatal() const { return kernel_->fatal().happened(); }

  zkplat::Kernel& kernel() { return *kernel_; }
  zksim::Machine& machine() { return *machine_; }
  zkplat::ModuleLoader& loader() { return *loader_; }

  // Every command with its one-line usage, for `help` and --help.
  static std::vector<std::pair<std::string, std::string>> command_help();

  const SimOptions& options() const { return opts_; }
  void set_exit_status(int status) { exit_status_ = status; }

 private:
  SimOptions opts_;
  std::unique_ptr<zkplat::Kernel> kernel_;
  std::unique_ptr<zksim::Machine> machine_;
  std::unique_ptr<zkplat::ModuleLoader> loader_;
  bool shut_down_ = false;
  int exit_status_ = 0;
};

// Splits a command line into words (no quoting).
std::vector<std::string> split_words(const std::string& line);

// Commands. Each area of the simulator registers its commands from a file of
// its own (commands_<area>.cpp) with a static SimCommand; `help` lists them
// in registration order.
using SimArgs = std::vector<std::string>;
using SimHandler = std::function<void(Simulator&, const SimArgs&, std::ostream&)>;
struct SimCommand {
  SimCommand(const char* name, const char* usage, SimHandler run);
};

}  // namespace zkhost
