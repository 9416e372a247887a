// A configuration image in memory for tests that need volumes without
// loading one from drives: an empty image (as init_empty_ris makes it),
// kept for the whole test like the copy on the drives (each test finds it
// empty), installed as global_ris or taken away; tests fill the units they
// need.
#pragma once

#include <gtest/gtest.h>

#include "parse/event_log.h"
#include "ris/ris.h"

namespace zktest {

inline ris_image& configuration_image() {
  alignas(8) static ris_image image;
  static const testing::TestInfo* made_for = nullptr;
  static bool made = false;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (!made || test != made_for) {
    init_empty_ris(&image);
    // The background scan stays off: tests of the I/O paths count the
    // drives' commands. A test that wants a scan sets a delay.
    image.ctlr.surface_delay = 0;
    made_for = test;
    made = true;
  }
  return image;
}

// Installs the image (the host then reads its saved event log from the
// oldest entry) or takes it away.
inline void set_configuration_loaded(bool loaded) {
  global_ris = loaded ? &configuration_image() : nullptr;
  if (loaded) get_oldest_event();
}

// A unit's current volume record in the image.
inline logical_data& unit_record(uint32_t unit) { return configuration_image().array_config.unit[unit].current; }

// Marks every unit of the image unused.
inline void clear_units() {
  for (uint32_t u = 0; u < MAX_LOGICAL_UNITS; ++u) unit_record(u).volume_state = VOL_STATE_UNUSED;
  configuration_image().array_config.configured_units = 0;
}

}  // namespace zktest
