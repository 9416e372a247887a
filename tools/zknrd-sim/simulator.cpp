#include "simulator.h"

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "cli/uart.h"
#include "project_marlow/raidstack.h"

namespace zkhost {

namespace {

const std::vector<std::pair<std::string, std::string>> kHelp = {
    {"help", "help: list the commands"},
    {"klog", "klog [N]: the last N kernel-log lines (default 50)"},
    {"sleep", "sleep SECONDS: let firmware time pass"},
    {"skip", "skip SECONDS: move firmware time forward at once, firing every timer on the way"},
    {"machine", "machine: the machine's models and their state"},
    {"quit", "quit: remove the driver, unload the module and exit"},
};

bool parse_seconds(const std::string& s, double* out) {
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (end == s.c_str() || *end || !(v >= 0) || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::vector<std::pair<std::string, std::string>> Simulator::command_help() { return kHelp; }

Simulator::Simulator(const SimOptions& opts) : opts_(opts) {
  zkplat::KernelConfig kc;
  kc.scale = opts.scale;
  kc.cpus = opts.cpus;
  kernel_ = std::make_unique<zkplat::Kernel>(kc);
  if (opts.klog_echo) {
    kernel_->klog().set_echo(stdout);
    // Console lines reach the kernel log from load on, as after the proc
    // entry's "enable serial output buffer".
    raidstack_sob_logging = 1;
  }
  machine_ = std::make_unique<zksim::Machine>(*kernel_, opts.machine);
  loader_ = std::make_unique<zkplat::ModuleLoader>(*kernel_, zkplat::ModuleEntries{init_module, cleanup_module});

  add("help", "", [](const Args&, std::ostream& out) {
    for (const auto& [name, usage] : kHelp) out << usage << "\n";
  });
  add("klog", "", [this](const Args& a, std::ostream& out) {
    size_t n = 50;
    if (a.size() > 1) n = static_cast<size_t>(strtoul(a[1].c_str(), nullptr, 10));
    for (const auto& l : kernel_->klog().tail(n)) out << l << "\n";
  });
  add("sleep", "", [this](const Args& a, std::ostream& out) {
    double s;
    if (a.size() != 2 || !parse_seconds(a[1], &s)) {
      out << "error: usage: sleep SECONDS\n";
      return;
    }
    kernel_->sleep(static_cast<int64_t>(s * 1000));
    out << "ok\n";
  });
  add("skip", "", [this](const Args& a, std::ostream& out) {
    double s;
    if (a.size() != 2 || !parse_seconds(a[1], &s)) {
      out << "error: usage: skip SECONDS\n";
      return;
    }
    kernel_->skip(static_cast<int64_t>(s * 1000));
    out << "ok\n";
  });
  add("machine", "", [this](const Args&, std::ostream& out) {
    machine_->describe(out);
    out << "jiffies " << kernel_->clock().jiffies() << "\n";
    out << "fatal " << (kernel_->fatal().happened() ? "yes" : "no") << "\n";
  });
  add("quit", "", [this](const Args&, std::ostream& out) { exit_status_ = shutdown(out); });
}

Simulator::~Simulator() {
  if (!shut_down_ && !kernel_->fatal().happened()) {
    std::ostringstream sink;
    shutdown(sink);
  }
  loader_.reset();
  machine_.reset();
  kernel_.reset();
}

void Simulator::add(const std::string& name, const std::string&, Handler h) { commands_[name] = std::move(h); }

int Simulator::boot() {
  for (const auto& [name, value] : opts_.params) loader_->set_param(name, value);
  return loader_->load();
}

bool Simulator::execute(const std::string& line, std::ostream& out) {
  Args words = split_words(line);
  if (words.empty() || words[0][0] == '#') return true;
  auto it = commands_.find(words[0]);
  if (it == commands_.end()) {
    out << "error: unknown command '" << words[0] << "' (try help)\n";
    return true;
  }
  it->second(words, out);
  return words[0] != "quit";
}

int Simulator::shutdown(std::ostream& out) {
  if (shut_down_) return exit_status_;
  shut_down_ = true;
  if (kernel_->fatal().happened()) {
    out << "fatal stop: " << kernel_->fatal().message();
    if (kernel_->fatal().message().empty() || kernel_->fatal().message().back() != '\n') out << "\n";
    exit_status_ = 2;
    return exit_status_;
  }
  uint64_t left = loader_->unload();
  if (kernel_->fatal().happened()) {
    out << "fatal stop: " << kernel_->fatal().message();
    exit_status_ = 2;
    return exit_status_;
  }
  out << "module unloaded";
  if (left) out << " (heap still holds " << left << " bytes)";
  out << "\n";
  exit_status_ = 0;
  return exit_status_;
}

}  // namespace zkhost
