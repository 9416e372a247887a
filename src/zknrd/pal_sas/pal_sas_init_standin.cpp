// Stand-in until the SAS adapter's bring-up is built: the adapter comes up
// with no topology, so its scan finds no device and it has no interrupt to
// service.
#include "pal/palmgr.h"

namespace {
u32 LSI_shim_ScanDevice(PALRootRecord*) { return 0; }
u32 LSI_shim_HwInterrupt(PALRootRecord*, u64) { return 0; }
}  // namespace

int PALInit(PALRootRecord* root) {
  root->PALAdapterOps.ScanDevice = LSI_shim_ScanDevice;
  root->PALAdapterOps.HwInterrupt = LSI_shim_HwInterrupt;
  return 0;
}
