// The fixture of the services' tests: a machine with the cache module whose
// start-up starts the services (the board's own module) or whose module
// service start the test runs (the smallest module), the sensor table in
// host memory as the management processor reads it, and firmware time moved
// by whole ticks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/board/ocsd.h"
#include "hw/board/services.h"
#include "os/os.h"
#include "project_marlow/board_callouts.h"
#include "support/cache_fixture.h"
#include "zkplat/threads.h"

namespace servicestest {

using zksim::SensorEntry;

class ServicesTest : public zktest::CacheModuleTest {
 protected:
  // The board's own module: start-up finds the cache board and starts the
  // services. One small drive.
  zkhost::SimOptions full(zksim::SensorTable table = zksim::SensorTable::Free) {
    zkhost::SimOptions o = zktest::cache_machine();
    o.machine.drives = 1;
    o.machine.sensor_table = table;
    return o;
  }
  // The smallest module: start-up leaves the module to its service start,
  // which the test runs.
  zkhost::SimOptions small() {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.drives = 1;
    return o;
  }
  void boot_full(zksim::SensorTable table = zksim::SensorTable::Free) {
    ASSERT_EQ(boot_with(full(table)), 0);
    ASSERT_TRUE(boot_commands_done());
  }

  // The host's view of the table.
  const uint8_t* host_table() { return sim().machine().sensor_table(); }
  SensorEntry entry(size_t i) { return zksim::read_sensor_entry(host_table(), i); }
  std::vector<uint8_t> table_bytes() { return {host_table(), host_table() + zksim::kSensorTableSize}; }

  std::string console(const std::string& line) { return run("console " + line); }
  // Moves firmware time on by whole ticks, firing every timer on the way.
  void skip_ticks(u32 ticks) { kernel().skip(static_cast<int64_t>(ticks) * 10); }
  // Moves on until every monitored sensor was polled at least `polls` times
  // more (a sensor is polled every 1000 ticks).
  void skip_polls(u32 polls) { skip_ticks(polls * 1000 + 200); }
};

inline bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace servicestest
