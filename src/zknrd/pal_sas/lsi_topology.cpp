// The SAS adapter's device map as bring-up uses it: the start-of-day check
// after discovery or a reset, and the scan that hands the mapped devices to
// the drive-adapter layer and starts the adapter's timers.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"

namespace {

constexpr u32 kDeviceTypeMask = 0x7;
constexpr u32 kEndDevice = 1;
constexpr u32 kSataDevice = 0x80;
constexpr u32 kStpTarget = 0x200;
constexpr u32 kSspTarget = 0x400;
constexpr u8 kOtherDevice = 15;
constexpr u32 kUnavailable = 8;

void raise_removal(LsiAdapterExtension* x, u32 index) {
  PAL_API_SetDeviceState(x->adapter, index, 0xFFFF, kUnavailable);
  vmk_Memset(&x->event, 0, sizeof x->event);
  x->event.Code = PAL_EVT_DEVICE_REMOVED;
  x->event.Adapter = x->adapter;
  x->event.Handle = index;
  PAL_MGR_SetEvent(&x->event);
}

void describe(LsiAdapterExtension* x, u32 index, PALDeviceDescriptor* d) {
  const LsiDeviceMapEntry& e = x->map[index];
  vmk_Memset(d, 0, sizeof *d);
  bool end = (e.device_info & kDeviceTypeMask) == kEndDevice;
  if (end && (e.device_info & kSspTarget))
    d->PALDeviceType = PAL_DEVICE_SAS;
  else if (end && (e.device_info & (kSataDevice | kStpTarget)))
    d->PALDeviceType = PAL_DEVICE_SATA;
  else
    d->PALDeviceType = kOtherDevice;
  d->Depth = 1;
  d->NumPhys = 1;
  u64 a = e.sas_address;
  for (int i = 7; i >= 0; --i, a >>= 8) d->SASAddress[i] = static_cast<u8>(a);
  d->PALRootPtr = x->root;
  d->OwnPhyMap[0] = 1;
  d->ParentPhyMap[e.phy / 32] = 1u << (e.phy % 32);
  vmk_Memcpy(d->Identity, e.initial_fis, sizeof d->Identity);
  d->Handle = index;
}

}  // namespace

void SODCheckMapEntry(LsiAdapterExtension* x, u32 first, u32 count) {
  if (!x->map) return;
  for (u32 i = first; i < first + count && i < x->map_size; ++i) {
    LsiDeviceMapEntry& e = x->map[i];
    if (!(e.device_info & LSI_MAP_MAPPED)) continue;
    if (e.sas_address && !e.seen && e.missing < 15) {
      if (e.missing == 0 && x->initialised_once) raise_removal(x, i);
      ++e.missing;
    }
    e.seen = 1;
  }
}

void MapSODChecks(LsiAdapterExtension* x) { SODCheckMapEntry(x, 0, x->map_size); }

u32 LSI_shim_ScanDevice(PALRootRecord* root) {
  auto* x = static_cast<LsiAdapterExtension*>(root->adapter_ext);
  if (!x) return 0;
  if (x->map) {
    PALDeviceDescriptor d;
    for (u32 i = 0; i < x->map_size; ++i) {
      if (!x->map[i].dev_handle) continue;
      describe(x, i, &d);
      x->map[i].pal_index = PAL_MGR_AddDevice(&d);
    }
  }
  if (!x->watchdog_created) {
    if (PAL_API_TimerCreate(&x->watchdog, "LsiWatchdog", WatchdogTimer, x->adapter, 0, 0)) {
      UART_Print("PAL Shim WD Timer Create Failure\n");
      x->last_error = LSI_ERR_WD_TIMER;
    } else {
      x->watchdog_created = 1;
    }
  }
  if (!x->i2c_timer_created) {
    if (PAL_API_TimerCreate(&x->i2c_reset_timer, "LsiI2CReset", I2CResetDelay, x->adapter, 0, 0)) {
      UART_Print("PAL Shim I2C Reset Timer Create Failure\n");
      x->last_error = LSI_ERR_I2C_TIMER;
    } else {
      x->i2c_timer_created = 1;
    }
  }
  if (x->watchdog && !x->timers_stopped) PAL_API_RequestTimerCall(x->watchdog, 1000000);
  return 0;
}

// The I2C bus reset's hold time ends here; the reset itself comes with
// the adapter's I2C support.
void I2CResetDelay(u32) {}
