// Stand-in until the AHCI adapter is built: the adapter comes up with no
// ports, so its scan finds no device and it has no interrupt to service.
#include "pal/palmgr.h"

namespace {
u32 PAL_AHCI_ScanDevice(PALRootRecord*) { return 0; }
u32 PAL_AHCI_HwInterrupt(PALRootRecord*, u64) { return 0; }
}  // namespace

int PALInit_AHCI(PALRootRecord* root) {
  root->PALAdapterOps.ScanDevice = PAL_AHCI_ScanDevice;
  root->PALAdapterOps.HwInterrupt = PAL_AHCI_HwInterrupt;
  return 0;
}
