// The cache, flush and reset commands.
#include "bmic/cache_commands.h"

#include "bkgnd/bkgnd.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/unsaved_setting.h"
#include "cache/cache.h"
#include "cache/cache_commands.h"
#include "cache/cache_internal.h"
#include "cli/uart.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "hw/board/services.h"
#include "kernel/vmk.h"
#include "monitor/flush_notices.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "project_marlow/start.h"
#include "raid/drive_cache_control.h"
#include "raid/stripe_lock.h"
#include "resource/mem.h"
#include "resource/logical_request.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

u8 reset_command_pending;

namespace {

constexpr u32 kServicesRestartTime = 60000;
constexpr u8 kSpinDownAction4 = 4, kSpinDownAction6 = 6;
constexpr u32 kSetCacheHeader = 32;
// Every field up to the header's length is the host's to send (the map, the
// sizes, the disable flag, the map's place and size).
constexpr u32 kSetCacheShortest = 24;
constexpr u32 kHeaderLengthFlags = 28, kHeaderLengthMoreFlags = 32;
constexpr u32 kLocalNvramPhyMaskTake = 451;
constexpr u32 kBackupController = 8, kSoftResetRegister = 42;
constexpr u32 kBrownoutGpio = 2;

u8 cache_type(const logical_request* r) { return r->cdb[1]; }

void failed_step(logical_request* request, u8 status, const char* text) {
  sob_passfail(1, "%s", text);
  request->Status = status;
}

// The cache module is told of the coming reset: a capacitor-backed module
// keeps its backup armed over it.
// Batteries whose status could not be trusted have their controllers
// reset with the controller (register 4, bit 3).
void reset_battery_controllers() {
  if (!batt_status_broke || !min_good_battery_count) return;
  hal_batt_status st{};
  HAL_API_Batt_GetStatus(0, &st);
  if (!HAL_battery_count) return;
  constexpr u32 kBatteryControl = 4;
  for (u32 b = 0; b < 3; ++b) {
    for (u32 retry = 1; retry <= 2; ++retry) {
      u8 reg = 0;
      if (HAL_API_I2C_Read(battery_data[b].device, &reg, kBatteryControl, 1) != 1) {
        UART_Print("FAILED: Battery %u PIC Read Failed on forcing PIC reset (retry=%u)\n", b, retry);
        continue;
      }
      reg |= 0x08;
      if (HAL_API_I2C_Write(battery_data[b].device, &reg, kBatteryControl, 1) != 1) {
        UART_Print("FAILED: Battery %u PIC Write Failed on forcing PIC reset (retry=%u)\n", b, retry);
        continue;
      }
      UART_Print("Battery %u PIC reset\n", b);
      break;
    }
  }
}

void tell_module_of_reset() {
  if (!get_battery_type()) {
    reset_battery_controllers();
    return;
  }
  u8 kind = fbwc_flash_data[FBWC_MODULE_KIND];
  if (kind == 2) {
    // The backup controller marks a brown-out, so that the next start
    // keeps the module's memory as it finds it.
    if (HAL_API_GPIO_Read(kBrownoutGpio) == 0) fbwcflsh_set_brn_bit();
    return;
  }
  if (kind != 1) return;
  u8 reg = 0;
  bool read = false;
  for (int attempt = 0; attempt < 2 && !read; ++attempt) {
    read = HAL_API_I2C_Read(kBackupController, &reg, kSoftResetRegister, 1) == 1;
    if (!read) UART_Print("FAILED: FPGA Soft Reset reg read failed during process to indicate soft reset to FPGA\n");
  }
  if (!read) return;
  reg |= 1;
  if (HAL_API_I2C_Write(kBackupController, &reg, kSoftResetRegister, 1) == 1)
    UART_Print("FPGA Soft Reset register bit 0 has been set\n");
  else
    sob_alert("FAILED: FPGA Soft Reset register write to bit 0\n");
}

}  // namespace

// --------------------------------------------------------------------------
// FLUSH_CACHE

u32 bmic_flush_dirty_cache_buffers(logical_request* request) {
  u8 b[FLUSH_BUFFER_SIZE];
  bmic_receive(request, b, sizeof b);
  u8 disable = b[0], action = b[1];
  if (disable > 1) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  u32 services = services_stop_all(1);
  periodic_sampling_flush_received(action);
  save_mp_data_during_cache_flush_command();
  process_deferred_i2c_writes();
  if (flush_write_cache(disable) < 0) request->Status = BMIC_FAILED;
  if (synchronize_drive_cache(ALL_DRIVES, nullptr, 0, 0) > 2) request->Status = BMIC_FAILED;
  periodic_sampling_flush_completed(action);
  services_restart(services, kServicesRestartTime);
  if (action) {
    UART_Print("System Power Action specified, spa=0x%02X, df=0x%02X\n", action, disable);
    if (action == kSpinDownAction4 || action == kSpinDownAction6) SpinDownInternalDrives();
  }
  perform_power_action(action);
  return 1;
}

// --------------------------------------------------------------------------
// SENSE_CACHE and SET_CACHE

u32 bmic_sense_cache_status(logical_request* request) {
  if (cache_type(request) != CACHE_TYPE_ONBOARD) {
    sob_passfail(1, "Unknown cache type (%u)\n", cache_type(request));
    request->Status = BMIC_FAILED;
    return 1;
  }
  return bmic_sense_cache_status_onboard(request);
}

u32 bmic_set_cache_configuration(logical_request* request) {
  // Without a configuration the only thing to configure is the discard of
  // write-back data held for volumes that are not present.
  if (!configuration_loaded() && !cache_held_for_configuration()) {
    failed_step(request, BMIC_FAILED, "Set Cache Configuration: No RIS\n");
    return 1;
  }
  if (diag_data_retention_testing()) {
    failed_step(request, BMIC_FAILED, "Set Cache Configuration: Diag Data Retention Testing\n");
    return 1;
  }
  // The cache's layout is kept in the configuration: one that could not be
  // saved now is refused before the cache is touched.
  if (configuration_loaded() && bmic_refuse_unsaved_setting(request, "SET_CACHE")) return 1;
  if (cache_type(request) != CACHE_TYPE_ONBOARD) {
    sob_passfail(1, "Unknown cache type (%u)\n", cache_type(request));
    request->Status = BMIC_FAILED;
    return 1;
  }
  // A missing or short parameter list is the host's error, not a failure
  // of the cache: it is refused as invalid, and nothing is applied.
  u32 length = bmic_host_bytes(request);
  if (!length) {
    failed_step(request, BMIC_INVALID, "Set Cache Configuration: No S/G information\n");
    return 1;
  }
  if (length < kSetCacheShortest) {
    sob_passfail(1, "Set Cache Configuration: buffer too short (%u bytes, at least %u)\n", length, kSetCacheShortest);
    request->Status = BMIC_INVALID;
    return 1;
  }
  // The header's length and the fields it admits may be left out: they
  // read as zero, and the flags then come from the configuration.
  u32 size = length < kSetCacheHeader ? kSetCacheHeader : length;
  // Not waited for: a buffer the memory cannot hold is refused, rather than
  // keeping every other host command waiting behind this one for ever.
  u8* b = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, size));
  if (!b) {
    sob_passfail(1, "Set Cache Configuration: unable to allocate buffer (%u)\n", size);
    request->Status = BMIC_FAILED;
    return 1;
  }
  vmk_Memset(b, 0, size);
  bmic_receive(request, b, length);
  cache_config_request r{};
  r.read_mib = get_le16(b + 4);
  r.write_mib = get_le16(b + 6);
  r.disable_flag = b[8];
  u32 map_offset = get_le16(b + 9);
  u32 map_bits = get_le16(b + 20);
  u32 header_length = get_le32(b + 24);
  r.cache_cfg_flags = header_length >= kHeaderLengthFlags ? b[15] : cfg_ccf();
  r.more_cache_cfg_flags = header_length >= kHeaderLengthMoreFlags ? get_le32(b + 28) : cfg_mccf();
  if (map_offset) {
    if (static_cast<u64>(map_offset) + map_bits / 8 > length) {
      bmic_free(b);
      failed_step(request, BMIC_FAILED, "Set Cache Configuration: Offset to ECDU map is invalid\n");
      return 1;
    }
    // The map is two words; a second word past the host's data reads as zero.
    u32 low = map_offset + 4 <= length ? get_le32(b + map_offset) : 0;
    u32 high = map_offset + 8 <= length ? get_le32(b + map_offset + 4) : 0;
    r.disable_map = static_cast<u64>(high) << 32 | low;
  } else {
    r.disable_map = get_le32(b);
  }
  bmic_free(b);
  u32 status = cache_set_configuration(&r);
  if (status) {
    sob_passfail(1, "Set Cache Configuration: unsuccessful\n");
    request->Status = static_cast<u8>(status);
  }
  return 1;
}

// --------------------------------------------------------------------------
// RESET_CONTROLLER

namespace {

// The controller is going down: from here on the host's commands go back to
// be retried, as they do while the firmware stops, since nothing may reach
// the drive adapter once it is shut down.
void refuse_host_commands() {
  __atomic_or_fetch(&IoPathVars.run_state, static_cast<u8>(IO_PATH_STOPPING), __ATOMIC_SEQ_CST);
}

}  // namespace

u32 bmic_reset_command(logical_request* request) {
  reset_command_pending = 1;
  background_suspend();
  // Other host requests drain and no stripe stays locked: a write in
  // flight is never cut off by the reset. A lock that outlives the bound
  // refuses the reset instead of waiting for ever.
  quiesce_waiting_logical = request;
  u32 start = OS_time_get();
  bool drained = true;
  while (logical_io_count() > 1 || locked_stripes) {
    if (OS_time_get() - start >= RESET_DRAIN_TICKS) {
      drained = false;
      break;
    }
    dispatch_ready_logicals();
    OS_sleep(1);
  }
  quiesce_waiting_logical = nullptr;
  if (!drained) {
    sob_passfail(1, "Controller reset refused: requests or stripe locks still held after %u seconds\n",
                 RESET_DRAIN_TICKS / 100);
    request->Status = BMIC_FAILED;
    reset_command_pending = 0;
    background_resume();
    return 1;
  }
  // What the write cache holds goes to the drives while they can still be
  // reached: after the reset nothing is sent to them until the controller
  // is brought up again, and the host's commands are not taken.
  refuse_host_commands();
  cease_cache_activity(0);
  // The host sees success before the reset.
  logical_request_complete(request);

  {
    OS_global_lock_guard g;
    local_nvram_contents[kLocalNvramPhyMaskTake] |= 0x01;
  }
  // Written with the lock free, so that the write is not deferred past the
  // adapter's shutdown.
  I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents);
  process_deferred_i2c_writes();
  tell_module_of_reset();
  PAL_API_ShutdownAdapter(0);
  HAL_API_ResetController();
  return 0;
}

// --------------------------------------------------------------------------
// Small ones.

u32 bmic_get_request_sense_data(logical_request* request) {
  u8* b = static_cast<u8*>(bmic_alloc(REQUEST_SENSE_DATA_SIZE));
  bmic_send(request, b, REQUEST_SENSE_DATA_SIZE);
  bmic_free(b);
  return 1;
}

u32 bmic_set_phy_loss_info(logical_request*) { return 1; }
u32 bmic_get_phy_loss_info(logical_request*) { return 1; }
