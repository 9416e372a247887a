// What a driver leaves with the machine once it is gone: nothing it took
// (interrupt vectors, regions, MSI/MSI-X, character devices, SCSI hosts,
// proc entries) and no kernel warning about interrupts on the way.
#pragma once

#include <gtest/gtest.h>

#include "simulator.h"

namespace zktest {

inline void expect_released(zkhost::Simulator& sim) {
  for (zkplat::PciFunction* fn : sim.kernel().pci().functions()) {
    SCOPED_TRACE(fn->name());
    EXPECT_TRUE(fn->requested_vectors().empty());
    EXPECT_FALSE(fn->regions_requested());
    EXPECT_FALSE(fn->kdev()->msix_enabled);
    EXPECT_FALSE(fn->kdev()->msi_enabled);
  }
  EXPECT_TRUE(sim.kernel().chardevs().names().empty());
  EXPECT_TRUE(sim.kernel().scsi().hosts().empty());
  EXPECT_TRUE(sim.kernel().procfs().list().empty());
  EXPECT_FALSE(sim.kernel().klog().contains("already-free IRQ"));
  EXPECT_FALSE(sim.kernel().klog().contains("vector still has a handler"));
}

}  // namespace zktest
