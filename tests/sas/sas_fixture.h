// System tests of the SAS adapter's bring-up: a SAS board without drives,
// its IOC model reached through the machine, and the adapter's record.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cli/uart.h"
#include "pal_sas/lsi_shim.h"
#include "sas/sas_defs.h"
#include "sas/sas_ioc.h"
#include "support/sim_fixture.h"

namespace sastest {

class SasTest : public zktest::SimTest {
 protected:
  // The adapter's console lines reach the kernel log from the load on. The
  // machine has no drives and no expander: the IOC alone.
  SasTest() { raidstack_sob_logging = 1; }
  static zkhost::SimOptions sas_machine(const std::string& board = "sas") {
    zkhost::SimOptions o = zktest::memory_machine(board);
    o.machine.drives = 0;
    o.machine.sas.topology.expander = false;
    return o;
  }
  zksim::SasIoc& ioc() { return *sim().machine().sas(); }
  zksim::SasIoc::Status ioc_status() { return ioc().status(); }
  static LsiAdapterExtension* adapter() { return DevExtArray[0]; }
  size_t klog_count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : kernel().klog().tail(100000))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Lets firmware time pass.
  void skip_seconds(int s) { run("skip " + std::to_string(s)); }
  bool operational() {
    return zktest::eventually(kernel(), [&] {
      return ioc_status().state == zksim::SasIoc::State::Operational && adapter() && !adapter()->recovery_state;
    });
  }
};

}  // namespace sastest
