// System tests of drives behind the SAS adapter: a SAS board whose drives
// sit in the bays of an expander (SAS disks, and SATA drives the adapter
// translates for), booted and driven as the host does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "machine/machine.h"
#include "pal_sas/lsi_shim.h"
#include "sas/sas_ioc.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"

namespace sasdrives {

class SasDrivesTest : public zktest::SimTest {
 protected:
  SasDrivesTest() { raidstack_sob_logging = 1; }

  // Eight drives in bays 0-7; the bays listed SATA.
  static zkhost::SimOptions machine(std::vector<int> sata_bays = {}, int drives = 8, uint64_t size = 48ull << 20,
                                    double scale = zkplat::Clock::kJump) {
    zkhost::SimOptions o = zktest::memory_machine("sas", false, scale);
    o.machine.drive_size = size;
    o.machine.drive_list.resize(static_cast<size_t>(drives));
    for (int b = 0; b < drives; ++b) {
      o.machine.drive_list[static_cast<size_t>(b)].port = b;
      for (int s : sata_bays)
        if (s == b) o.machine.drive_list[static_cast<size_t>(b)].sata = true;
    }
    return o;
  }
  void start(const zkhost::SimOptions& o) {
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  zksim::SasIoc& ioc() { return *sim().machine().sas(); }
  static LsiAdapterExtension* adapter() { return DevExtArray[0]; }
  size_t klog_count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : kernel().klog().tail(100000))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  static std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
  }
  // The bay's device-map index, by its handle.
  int map_index(int bay) {
    uint16_t h = ioc().bay_status(bay).handle;
    LsiAdapterExtension* x = adapter();
    for (u32 i = 0; h && i < x->map_size; ++i)
      if (x->map[i].dev_handle == h) return static_cast<int>(i);
    return -1;
  }
  // The firmware's drive number (device index) of the bay's device.
  int drive_of(int bay) {
    int m = map_index(bay);
    return m < 0 ? -1 : static_cast<int>(adapter()->map[m].pal_index);
  }
};

}  // namespace sasdrives
