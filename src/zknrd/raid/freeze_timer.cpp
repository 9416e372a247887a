// The I/O freeze timer: a device frozen after a reset or by an event is
// released when its freeze countdown runs out, so that its queues go on.
#include "cli/uart.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "raid/reset_recovery.h"

namespace {

constexpr u32 kFreezeReasons = PAL_FREEZE_PARENT_REMOVED | PAL_FREEZE_EVENT | PAL_FREEZE_AFTER_RESET;

}  // namespace

void check_device_iofreeze_timeout(u32 device) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(device);
  if (!e || !e->InUse || !(e->DevState & PAL_DEVSTATE_FROZEN) || (e->DevState & PAL_DEVSTATE_UNAVAILABLE)) return;
  if (e->FreezeCountdown && --e->FreezeCountdown) return;
  if (e->extDevState & PAL_FREEZE_EXPANDER) return;
  const u32 reasons = e->extDevState & kFreezeReasons;
  if (reasons != PAL_FREEZE_AFTER_RESET && (reasons & (PAL_FREEZE_PARENT_REMOVED | PAL_FREEZE_EVENT)))
    UART_Print("IO_FREEZE timeout on D%03u DevType=%u DevState=0x%X extDevState=0x%08X flags=0x%02X addFlags=0x%08X\n",
               device, e->PALDeviceType, e->DevState, e->extDevState, PALMGR.flags, PALMGR.timer_flags);
  e->extDevState &= ~static_cast<u32>(PAL_FREEZE_AFTER_RESET);
  const PALPath_t& p = e->Path[e->ActivePath % PAL_MAX_PATHS];
  PAL_API_DeviceForceIoUnfreeze(p.Adapter, p.Handle);
}
