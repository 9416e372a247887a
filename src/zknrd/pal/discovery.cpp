// The discovery scan of every adapter: each adapter's scan, the
// controller's own entry, the enclosure-management device's refresh, the
// wait for devices an adapter reports late, and discovery done.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "project_marlow/board_callouts.h"

namespace {

// Scans each adapter in index order, fills the controller's own table entry, hands adapter 0 the
// SGPIO handle and then, if an adapter asks for it, waits for late devices. The first failure
// returns 1 at once, so the later steps are skipped and PAL_MGR_DISCOVERY_DONE is not set by that
// call. The device table and manager flags are changed under the global lock, while the scans and
// sleeps run outside the guards taken here.
constexpr u32 kLateDiscoveryTicks = 500;
constexpr u32 kStragglerWaits = 999;
constexpr u8 kNoBox = 255;

bool any_adapter_flag(u32 flag) {
  for (u32 a = 0; a < PALMGR.PALRootCount && a < PAL_MAX_ADAPTERS; ++a)
    if (pal_root(a) && (pal_root(a)->flags & flag)) return true;
  return false;
}

void clear_adapter_flag(u32 flag) {
  for (u32 a = 0; a < PALMGR.PALRootCount && a < PAL_MAX_ADAPTERS; ++a)
    if (PALRootRecord* r = pal_root(a)) r->flags &= ~flag;
}

// The count is loaded atomically because the wait loop polls it while late devices may still be
// coming in.
bool stragglers_left(void) {
  for (u32 a = 0; a < PALMGR.PALRootCount && a < PAL_MAX_ADAPTERS; ++a)
    if (pal_root(a) && __atomic_load_n(&pal_root(a)->stragglers, __ATOMIC_SEQ_CST)) return true;
  return false;
}

void set_up_controller_entry(void) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(PAL_CONTROLLER_INDEX);
  if (!e) return;
  e->PALDeviceType = PAL_DEVICE_CONTROLLER;
  e->PathMap = 0x1;
  e->NumPaths = 1;
  e->ActivePath = 0;
  e->Path[0].PALRootPtr = &PALRoot[0];
  e->Path[0].Adapter = 0;
  PALRoot[0].ctlr_dev_index = PAL_CONTROLLER_INDEX;
  if (drive_parms* dp = drive_record(PAL_CONTROLLER_INDEX)) {
    dp->box_index = kNoBox;
    dp->phys_bay_in_box = 0;
  }
}

// The SGPIO device's handle, all ones when there is none. It lives at its
// own index, so a rescan finds the one the first scan placed.
u64 sgpio_handle(void) {
  OS_global_lock_guard g;
  // Testing before decrementing lets the unsigned index run from PAL_SGPIO_INDEX down to 0 and
  // stop without wrapping.
  for (u32 i = PAL_SGPIO_INDEX + 1; i-- > 0;) {
    PALDeviceInfo_t* e = pal_in_use(i);
    if (e && e->PALDeviceType == PAL_DEVICE_SGPIO) return e->Path[e->ActivePath % PAL_MAX_PATHS].Handle;
  }
  return ~0ull;
}

}  // namespace

u32 PAL_API_ScanDevices(void) {
  PAL_CO_AdapterPHYInit();
  for (u32 a = 0; a < PALMGR.PALRootCount && a < PAL_MAX_ADAPTERS; ++a) {
    PALRootRecord* r = pal_root(a);
    if (!r) continue;
    if (r->flags & PAL_ADAPTER_DISCOVERY_DISABLED) {
      UART_Print("Discovery disabled on protocol device %u\n", a);
      continue;
    }
    // Tested after the disabled flag, so an adapter that is both disabled and failed is skipped
    // and does not end the scan.
    if (r->state == PAL_ADAPTER_FAILED) return 1;
    UART_Print("Starting protocol device %u scan device...\n", a);
    if (r->PALAdapterOps.ScanDevice(r) != 0) {
      UART_Print("FAILED: Protocol device %u scan device\n", a);
      return 1;
    }
    UART_Print("PASSED: Protocol device %u scan device\n", a);
  }
  set_up_controller_entry();
  if (PALRootRecord* r0 = pal_root(0)) r0->PALAdapterOps.ScanUpdateSGPIO(r0, sgpio_handle());

  if (any_adapter_flag(PAL_ADAPTER_LATE_DISCOVERY)) {
    UART_Print("Workaround: waiting for devices that might have been missed during discovery... \n");
    OS_sleep(kLateDiscoveryTicks);
    clear_adapter_flag(PAL_ADAPTER_LATE_DISCOVERY);
    // Polls a tick at a time and ends early once the counts reach zero; with the fixed sleep the
    // requested wait is at most 500 + 999 = 1499 ticks.
    for (u32 i = 0; i < kStragglerWaits && stragglers_left(); ++i) OS_sleep(1);
    // Drops a flag raised again during the wait.
    clear_adapter_flag(PAL_ADAPTER_LATE_DISCOVERY);
    for (u32 a = 0; a < PALMGR.PALRootCount && a < PAL_MAX_ADAPTERS; ++a)
      if (PALRootRecord* r = pal_root(a); r && r->stragglers)
        UART_Print("Adapter %u discovery missed %u devices!\n", a, r->stragglers);
  }
  {
    OS_global_lock_guard g;
    PALMGR.flags |= PAL_MGR_DISCOVERY_DONE;
  }
  return 0;
}
