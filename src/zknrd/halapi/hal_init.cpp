// The hardware layer's bring-up: the host's resources, the cache module's
// register windows, the drive adapters' parameters and the I2C lock; the
// bring-up again after the module was reset; and the stubs of parts these
// boards do not have.
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "encl/encl.h"
#include "kernel/io.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/board_callouts.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"

// Takes the host driver's resource description into raid_resource_inf and derives the rest from
// it: the module's register windows, the feature flags and the adapter table handed to the caller.
// HAL_API_Init runs once through all of it and also creates the I2C mutex. HAL_API_ReInit fetches
// the resources and maps the windows again, then restarts I2C, but keeps the existing mutex and
// adapter table. In both, the fetch has to come before init_fenwick_regs, which reads the window
// base from the fetched record.
drvr_raid_resource_inf raid_resource_inf;
u16 sw_raid_feature_flags;
pal_adapter_params g_PAL_params[HAL_MAX_ADAPTERS];
u32 leds_save;
OS_mutex* hal_i2c_lock;

namespace {

constexpr const char* kHalFile = "halapi/hal_init";
constexpr u32 kMaxBars = 6;

// Zeroing the record first leaves the BAR slots beyond the reported count at 0. The count is
// capped at kMaxBars, so a driver reporting 8 BARs yields 6 copied and bar_count 6.
void copy_adapter(const drvr_adapter_resources& r, pal_adapter_params& p) {
  vmk_Memset(&p, 0, sizeof p);
  p.base = r.reg_window;
  u32 bars = r.bar_count < kMaxBars ? static_cast<u32>(r.bar_count) : kMaxBars;
  for (u32 i = 0; i < bars; ++i) {
    p.bar_virt[i] = r.bar_virt[i];
    p.bar_phys[i] = r.bar_phys[i];
  }
  p.bar_count = bars;
  p.subsystem_id = static_cast<u32>(r.board_id);
  p.param = r.msix_vectors;
}

}  // namespace

int init_fenwick_regs(void) {
  UART_Print("Enter function init_fenwick_regs\n");
  auto* bar = reinterpret_cast<u8*>(raid_resource_inf.cache_reg_window);
  // Without a base every window pointer becomes null, which HAL_LISR tests before it touches a
  // register.
  for (u32 i = 0; i < FENWICK_WINDOWS; ++i) fenwick_reg[i] = bar ? bar + FENWICK_WINDOW_SIZE * i : nullptr;
  if (bar) {
    sw_raid_feature_flags |= SW_RAID_MODULE_REGISTERS;
    if (sw_raid_feature_flags & SW_RAID_CORRIN_ENABLED)
      UART_Print("DEBUG ASSERT: %s file=%s function=%s line=%d\n", "!sw_raid_feature_flags.flag.fCorrinEnabled",
                 kHalFile, __func__, 138);
    sw_raid_feature_flags |= SW_RAID_CORRIN_ENABLED;
    // A stale I2C event would end the engine's first step before it began.
    u8* is = fenwick_bar_reg(FENWICK_INT_STATUS);
    u32 status = readl(is);
    // Only the I2C bit is written back, so other pending sources stay pending; the read in the
    // next print also pushes the write out to the module.
    if (status & FENWICK_INT_I2C) writel(FENWICK_INT_I2C, is);
    UART_Print("int_status at init: 0x%x.  Updated status=0x%x\n", status, readl(is));
  }
  init_fenwick_err_regs();
  return bar ? 1 : 0;
}

int HAL_API_Init(u32* adapter_count, pal_adapter_params** params) {
  UART_Print("Enter function HAL_API_Init\n");
  HAL_CO_Init(&HAL_CO);
  *params = g_PAL_params;
  drvr_get_raid_resource_info(&raid_resource_inf);
  init_fenwick_regs();

  // The table holds two adapters: a larger count is refused before
  // anything is copied into it.
  u32 count = raid_resource_inf.adapter_count;
  if (count > HAL_MAX_ADAPTERS) lockup_at(__func__, kHalFile, 236, HAL_SHIM_ASSERT_ERROR, count);
  for (u32 a = 0; a < count; ++a) copy_adapter(raid_resource_inf.adapters[a], g_PAL_params[a]);

  hal_i2c_lock = static_cast<OS_mutex*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(OS_mutex)));
  // The lock is cleared before creation, and the short-circuit keeps OS_mutex_create from a null
  // pointer.
  if (hal_i2c_lock) vmk_Memset(hal_i2c_lock, 0, sizeof *hal_i2c_lock);
  if (!hal_i2c_lock || OS_mutex_create(hal_i2c_lock, "GEN_I2C") != OS_SUCCESS)
    UART_Print("Unable to successfully create mutex!\n");

  if (raid_resource_inf.flags & DRVR_FLAG_CACHE_MODULE) sw_raid_feature_flags |= SW_RAID_MODULE_PRESENT;
  *adapter_count = count;
  return 0;
}

// Returns the I2C result; a failure there doesn't skip the enclosure and LED steps, which depend
// only on who the initiator is.
int HAL_API_ReInit(void) {
  drvr_get_raid_resource_info(&raid_resource_inf);
  init_fenwick_regs();
  int rc = HAL_API_I2C_ReInit();
  I2C_Init();
  if (rc == 0)
    UART_Print("PASSED: I2C Initialization\n\n");
  else
    UART_Print("FAILED: I2C Initialization (rtn=0x%08x)\n\n", rc);
  if (i2c_initiator[I2C_FIRST_SNA] == I2C_INITIATOR_ADAPTER) {
    initialize_sas_enclosures();
    update_drive_leds(0xFFFF);
  }
  return rc;
}

int HAL_API_ResetController(void) { return 0; }
int HAL_API_GetBoardID(void) { return 0; }
int HAL_API_Bridge_Init(void) { return 0; }
int HAL_API_Bridge_GetHostXferWindow(void) { return 0; }
int HAL_API_RAM_ECC_Corrupt(void) { return 0; }
int HAL_API_RAM_Move(void) { return 0; }
int HAL_API_CPLD_GetRevision(void) { return 0; }
int HAL_API_LEDs_Write(u32 bitmap) {
  // Only remembers the bitmap; no register is written here.
  leds_save = bitmap;
  return 0;
}
