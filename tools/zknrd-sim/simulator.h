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

 private:
  using Args = std::vector<std::string>;
  using Handler = std::function<void(const Args&, std::ostream&)>;
  void add(const std::string& name, const std::string& usage, Handler h);

  SimOptions opts_;
  std::unique_ptr<zkplat::Kernel> kernel_;
  std::unique_ptr<zksim::Machine> machine_;
  std::unique_ptr<zkplat::ModuleLoader> loader_;
  std::map<std::string, Handler> commands_;
  bool shut_down_ = false;
  int exit_status_ = 0;
};

// Splits a command line into words (no quoting).
std::vector<std::string> split_words(const std::string& line);

}  // namespace zkhost
