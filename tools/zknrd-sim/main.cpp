// zknrd-sim: a simulated server running the zknrd module. Commands come from
// a script (--script FILE, or - for standard input) or interactively.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "simulator.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: zknrd-sim [options]\n"
         "  --board ahci|ahci-b|ahci-c|sas|sas-blade   the server's board (default ahci)\n"
         "  --drives N             number of drives (default 4)\n"
         "  --drive-size SIZE      size of each drive, e.g. 512M, 2G (default 1G)\n"
         "  --cache                fit the cache module\n"
         "  --data DIR             keep drive images and non-volatile memory in DIR (default zknrd-data)\n"
         "  --memory               keep everything in memory\n"
         "  --scale X              firmware seconds per real second (default 1)\n"
         "  --cpus N               processors of the server (default 4)\n"
         "  --param NAME=VALUE     set a module parameter (heap_initial, heap_max)\n"
         "  --script FILE|-        read commands from FILE or standard input\n"
         "  --klog                 echo the kernel log as it is written\n"
         "  --help                 this text\n"
         "commands:\n";
  for (const auto& [name, text] : zkhost::Simulator::command_help()) out << "  " << text << "\n";
}

// Runs one step (the load, a command) on a thread of its own, so that a
// fatal stop that holds that thread for good can still be reported. Output
// of the step is printed when it ends. False after a fatal stop.
bool run_step(zkhost::Simulator& sim, const std::function<void(std::ostream&)>& step) {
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
    if (sim.fatal()) {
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

void report_fatal(zkhost::Simulator& sim) {
  std::string msg = sim.kernel().fatal().message();
  std::cout << "fatal stop: " << msg;
  if (msg.empty() || msg.back() != '\n') std::cout << "\n";
  std::cout << std::flush;
  fflush(stdout);
  // Threads held by the stop still use the machine: leave at once.
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  zkhost::SimOptions opts;
  opts.machine.data_dir = "zknrd-data";
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "zknrd-sim: " << a << " needs " << what << "\n";
        exit(64);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    } else if (a == "--board") {
      opts.machine.board = need("a board");
    } else if (a == "--drives") {
      opts.machine.drives = atoi(need("a count").c_str());
    } else if (a == "--drive-size") {
      opts.machine.drive_size = zksim::parse_size(need("a size"));
      if (!opts.machine.drive_size) {
        std::cerr << "zknrd-sim: bad drive size\n";
        return 64;
      }
    } else if (a == "--cache") {
      opts.machine.cache = true;
    } else if (a == "--data") {
      opts.machine.data_dir = need("a directory");
    } else if (a == "--memory") {
      opts.machine.data_dir.clear();
    } else if (a == "--scale") {
      opts.scale = atof(need("a factor").c_str());
      if (!(opts.scale > 0)) {
        std::cerr << "zknrd-sim: bad scale\n";
        return 64;
      }
    } else if (a == "--cpus") {
      opts.cpus = atoi(need("a count").c_str());
    } else if (a == "--param") {
      std::string p = need("NAME=VALUE");
      auto eq = p.find('=');
      if (eq == std::string::npos) {
        std::cerr << "zknrd-sim: --param needs NAME=VALUE\n";
        return 64;
      }
      opts.params.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    } else if (a == "--script") {
      script = need("a file");
    } else if (a == "--klog") {
      opts.klog_echo = true;
    } else {
      std::cerr << "zknrd-sim: unknown option " << a << "\n";
      usage(std::cerr);
      return 64;
    }
  }
  if (opts.machine.drives < 0 || opts.machine.drives > 32 || opts.cpus < 1 || opts.cpus > 64) {
    std::cerr << "zknrd-sim: drives must be 0-32 and cpus 1-64\n";
    return 64;
  }

  std::ifstream file;
  std::istream* in = &std::cin;
  if (!script.empty() && script != "-") {
    file.open(script);
    if (!file) {
      std::cerr << "zknrd-sim: cannot open " << script << "\n";
      return 66;
    }
    in = &file;
  }
  bool interactive = script.empty() && isatty(0);

  int status;
  {
    // The simulator lives for the whole process: after a fatal stop the
    // process leaves without tearing it down.
    zkhost::Simulator* sim = nullptr;
    try {
      sim = new zkhost::Simulator(opts);
    } catch (const std::exception& e) {
      std::cerr << "zknrd-sim: " << e.what() << "\n";
      return 64;
    }
    if (!run_step(*sim, [sim](std::ostream& out) {
          int rc = sim->boot();
          if (rc != 0) out << "module load failed: " << rc << "\n";
        }))
      report_fatal(*sim);
    std::string line;
    bool running = true;
    while (running) {
      if (interactive) std::cout << "zknrd-sim> " << std::flush;
      if (!std::getline(*in, line)) break;
      if (!run_step(*sim, [&](std::ostream& out) { running = sim->execute(line, out); })) report_fatal(*sim);
    }
    std::ostringstream out;
    if (!run_step(*sim, [&](std::ostream& o) { status = sim->shutdown(o); })) report_fatal(*sim);
    if (status != 0) report_fatal(*sim);
    delete sim;
  }
  return status;
}
