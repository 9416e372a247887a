// The fixture of tests of the cache module's hardware layer: a machine with
// the module (its ASIC, I2C engine and I2C devices), console lines in the
// kernel log from boot, and reach into the models to break them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/uart.h"
#include "support/sim_fixture.h"

namespace zktest {

inline zkhost::SimOptions cache_machine(const std::string& board = "ahci") {
  zkhost::SimOptions o = memory_machine(board, true);
  o.machine.cache_memory = kFullModule;
  o.klog_echo = false;
  return o;
}

// The board's I2C backplanes with their drive carriers, beside the smallest
// cache module (whose I2C buses reach them), over `drives` memory drives.
inline zkhost::SimOptions backplane_machine(int drives) {
  zkhost::SimOptions o = memory_machine("ahci", true);
  o.machine.i2c_backplane = true;
  o.machine.drives = drives;
  o.klog_echo = false;
  return o;
}

class CacheModuleTest : public SimTest {
 protected:
  // Makes the machine, lets the test break its models, then loads the
  // module; console lines reach the kernel log from the start.
  int boot_with(const zkhost::SimOptions& opts, const std::function<void(zksim::Machine&)>& before = {}) {
    raidstack_sob_logging = 1;
    sim_ = std::make_unique<zkhost::Simulator>(opts);
    if (before) before(sim().machine());
    return sim_->boot();
  }
  zksim::CacheModuleRegisters& asic() { return *sim().machine().cache_registers(); }

  // Changes a device's faults with the engine to itself.
  void device_faults(int bus, uint8_t address, const std::function<void(zksim::I2cFaults&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine& e) {
      zksim::I2cDevice* d = e.find(bus, address);
      ASSERT_NE(d, nullptr);
      f(d->faults());
    });
  }
  void engine_faults(const std::function<void(zksim::I2cEngineFaults&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine& e) { f(e.faults()); });
  }

  // Console lines from now on.
  uint64_t mark() { return kernel().klog().next_seq(); }
  std::vector<std::string> lines_since(uint64_t seq) {
    std::vector<std::string> out;
    for (auto& l : kernel().klog().lines_since(seq)) out.push_back(l.text);
    return out;
  }
  size_t count_since(uint64_t seq, const std::string& text) {
    size_t n = 0;
    for (auto& l : lines_since(seq))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool has_since(uint64_t seq, const std::string& text) { return count_since(seq, text) > 0; }

  // Waits (firmware time, generous bound) until pred holds.
  bool eventually(const std::function<bool()>& pred) { return zktest::eventually(kernel(), pred); }

  // After a lockup in interrupt context the handler spins for good: the test
  // ends without tearing the machine down under it.
  void keep_machine() {
    static auto* kept = new std::vector<zkhost::Simulator*>();
    kept->push_back(sim_.release());
  }
};

}  // namespace zktest
