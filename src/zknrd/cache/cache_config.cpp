// The cache's configuration commands and the loan of its memory: the status
// record of the sense command, the set command's configuration, the loan
// of the backed memory to the background task (the expand's chunk buffer)
// and the copies between cache memory and firmware memory.
#include "bkgnd/expand_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/nvram_commands.h"
#include "cache/cache_commands.h"
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "cli/uart.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/fbwc_internal.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ecc.h"
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_save.h"
#include "tasks/io_path.h"

u8 fbwcflsh_brnout_restore;
u32 cache_lend_grant_limit = 0xFFFFFFFFu;

// Once the power-up flush is over, a flash-backed module forgets the restore
// or brown-out: its controller's bits are cleared and, when the flash still
// holds the backup, its erase starts (preservation is enabled again when
// it ends); without an erase preservation is enabled at once. Task context.
void clear_restore_brownout(void) {
  if (!fbwcflsh_brnout_restore || cache.power_up_flush) return;
  if (fbwc_flash_data[FBWC_MODULE_KIND] == 2) {
    fbwcflsh_clear_fcd_brn_bdtf_bits();
    fbwcflsh_brnout_restore = 0;
    save_ris_needed = 1;
    if (fbwcflsh_check_flash_memory_erase_needed()) {
      fbwcflsh_flash_memory_erase_and_enable_preservation();
    } else {
      fbwcflsh_enable_preservation();
      OS_global_lock_guard g;
      fbwc_flash_data[FBWC_ERASE_STATE] = 0;
    }
    fbwc_flash_data[FBWC_RESTORE_KIND] = 0;
  } else {
    fbwcflsh_brnout_restore = 0;
  }
  OS_global_lock_guard g;
  update_cache_status();
}

namespace {

constexpr u32 kNvErrorFlags = 103;
constexpr u8 kNvPendingErrors = 0x1E;  // bits 1-4
constexpr u32 kMinReadWriteMib = 2;
constexpr u32 kDiagWriteWithoutBatteries = 0x4400;
constexpr u32 kDiagDespiteBackupState = 1u << 10;

bool module_present() { return memory_module == 1 && wcxc_ram_size != 0; }
u32 backed_mib() { return module_present() ? wcxc_ram_size >> 20 : 0; }
u32 non_backed_mib() { return cache_size_MiB - backed_mib(); }

// The only backup the module's bring-up counts is the flash-backed kind.
bool flash_backed_module() { return module_present() && battery_count != 0; }

ris_controller* ctlr() { return global_ris ? &global_ris->ctlr : nullptr; }

u64 disable_map() {
  return static_cast<u64>(cfg_disable_map(1)) << 32 | cfg_disable_map(0);
}
u64 failure_map() {
  return ctlr() ? static_cast<u64>(ctlr()->unit_forced_failure[1]) << 32 | ctlr()->unit_forced_failure[0] : 0;
}

// Status records name no line any more.
void zero_status_records() {
  if (!status_area_start || !module_present()) return;
  vmk_Memset(status_area_start, 0, static_cast<size_t>(backed_mib()) * 64 * CACHE_STATUS_RECORD);
}

}  // namespace

// --------------------------------------------------------------------------
// Sense.

void fill_cache_status(u8* b) {
  vmk_Memset(b, 0, CACHE_STATUS_BUFFER_SIZE);
  bool configured = configuration_loaded() && (cfg_cache_flags() & CACHE_CFG_CONFIGURED);
  u16 reason = 0;
  u32 status = 0;
  {
    OS_global_lock_guard g;
    get_cache_status(&reason, &status, cache.enabled);
  }
  hal_batt_status st{};
  if (battery_count) HAL_API_Batt_GetStatus(HAL_BATT_FLASH_BACKED, &st);
  b[8] = configured ? 0 : 1;
  put_le32(b + 32, status);
  put_le16(b + 36, reason);
  put_le16(b + 38, cache_size_MiB);
  put_le16(b + 40, battery_count);
  if (flash_backed_module()) {
    // The capacitor is the one battery: charged when attached and charged
    // with no flash failure standing.
    update_battery_status();
    put_le16(b + 42, good_battery_count ? 1 : 0);
  } else {
    put_le16(b + 42, st.charged & 7);
  }
  vmk_Memcpy(b + 44, cache_nvram_contents, 4);        // read and write parity-error counts
  vmk_Memcpy(b + 48, cache_nvram_contents + 4, 96);   // the parity-error log
  if (!configuration_loaded()) return;

  put_le32(b + 0, cfg_disable_map(0));
  put_le16(b + 4, cfg_read_mib());
  put_le16(b + 6, cfg_write_mib());
  put_le16(b + 9, CACHE_STATUS_DISABLE_MAP);
  put_le16(b + 11, CACHE_STATUS_FAILURE_MAP);
  b[15] = cfg_ccf();
  put_le32(b + 16, CACHE_STATUS_BUFFER_SIZE);
  put_le16(b + 20, 64);
  put_le32(b + 24, 256);
  put_le32(b + 28, cfg_mccf());
  if (flash_backed_module()) {
    put_le16(b + 208, st.failed ? 1 : 0);
    put_le16(b + 228, st.present ? 1 : 0);
  } else {
    put_le16(b + 208, st.failed & 7);
    put_le16(b + 228, st.present & 7);
    vmk_Memcpy(b + 232, st.extended, sizeof st.extended);
  }
  b[210] = module_present() || reason == 29 ? 1 : 0;
  put_le32(b + 211, static_cast<u32>(failure_map()));
  b[215] = 12;
  b[216] = cache_nvram_load_status;
  b[217] = 10;
  put_le16(b + 218, non_backed_mib());
  b[221] = flash_backed_module() ? fbwc_flash_data[FBWC_PIC_VERSION] : cache_i2c_autorev;
  put_le16(b + 222, backed_mib());
  b[230] = 0x1C;
  if (flash_backed_module()) {
    // The backup controller's control and status registers 1-3; then, for
    // the second module kind, its interrupt source register, or for a
    // module that reports flash backup the option ROM's flash status bits.
    for (u32 i = 0; i < 3; ++i) b[248 + i] = static_cast<u8>(st.present >> (8 * i));
    bool flash_backup = fbwc_flash_data[FBWC_MODULE_KIND] == 2;
    b[251] = flash_backup ? 0 : static_cast<u8>(st.present >> 24);
    b[252] = flash_backup ? fbwc_flash_data[FBWC_ROM_FLASH_STATUS] : 0;
  }
  put_le64(b + CACHE_STATUS_DISABLE_MAP, disable_map());
  put_le64(b + CACHE_STATUS_FAILURE_MAP, failure_map());
}

u32 bmic_sense_cache_status_onboard(logical_request* request) {
  u8* b = static_cast<u8*>(bmic_alloc(CACHE_STATUS_BUFFER_SIZE));
  fill_cache_status(b);
  bmic_send(request, b, CACHE_STATUS_BUFFER_SIZE);
  bmic_free(b);
  bool write = false;
  {
    OS_global_lock_guard g;
    if (cache_nvram_contents[kNvErrorFlags] & kNvPendingErrors) {
      cache_nvram_contents[kNvErrorFlags] &= static_cast<u8>(~kNvPendingErrors);
      write = true;
    }
  }
  if (write) I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
  return 1;
}

// --------------------------------------------------------------------------
// Set.

u32 cache_set_configuration(const cache_config_request* r) {
  if (IoPathVars.data_trapped && DirtyQLength()) {
    UART_Print("Abnormal volume state\n");
    return BMIC_FAILED;
  }
  // A new cache configuration is the configuration's: while an adapter
  // cannot reach its drives the save cannot, and a layout taken in memory
  // only would take acknowledged writes under a configuration the next
  // start does not load. Refused before anything changes.
  if (configuration_loaded() && any_adapter_unreachable()) {
    UART_Print("Set Cache Configuration: the drives cannot be reached, the cache configuration cannot be saved\n");
    return BMIC_INVALID;
  }
  if (r->disable_flag != 1 && (!cache_size_MiB || (wcxc_cache_error_status & 1))) {
    sob_passfail(1, "No module or fatal error, cache_error_status=0x%04X\n", wcxc_cache_error_status);
    return BMIC_FAILED;
  }
  // The parameters are checked before the cache is marked as being
  // configured: that mark disables it, and a refused request leaves the
  // cache as it was.
  bool bad = false;
  if (r->disable_flag > 1) {
    UART_Print("Cache Cfg Buf Invalid: Disable flag = 0x%02X\n", r->disable_flag);
    bad = true;
  } else if (r->disable_flag == 0) {
    if (r->read_mib + r->write_mib > cache_size_MiB) {
      UART_Print("Cache Cfg Buf Invalid: Requested size=%u MiB, Maximum size=%u MiB\n", r->read_mib + r->write_mib,
                 cache_size_MiB);
      bad = true;
    } else if (r->read_mib == 1) {
      UART_Print("Cache Cfg Buf Invalid: Requested read size=%u MiB.  Minimum size=%u MiB\n", r->read_mib,
                 kMinReadWriteMib);
      bad = true;
    } else if (r->write_mib == 1) {
      UART_Print("Cache Cfg Buf Invalid: Requested write size=%u MiB.  Minimum size=%u MiB\n", r->write_mib,
                 kMinReadWriteMib);
      bad = true;
    } else if (r->write_mib && !battery_count && !(IoPathVars.diags_options & kDiagWriteWithoutBatteries) &&
               !(r->cache_cfg_flags & 0x02)) {
      UART_Print("Cache Cfg Buf Invalid: batt count=%u, diag opt=0x%08X, cfg flags=0x%02X\n", battery_count,
                 IoPathVars.diags_options, r->cache_cfg_flags);
      bad = true;
    }
  }
  if (bad) {
    sob_passfail(1, "Bad parameters\n");
    return BMIC_INVALID;
  }
  // Reconfiguring the cache is how a host gives up the write-back data held
  // for volumes that are not present; without a configuration loaded that
  // is all there is to configure.
  if (cache_held_for_configuration()) {
    discard_held_lines();
    if (!configuration_loaded()) return 0;
  }
  cache.trying_to_config = 1;
  update_cache_status_now();

  invalidate_cache_for_all_failed_volumes();
  if (!cease_cache_activity(1)) {
    cache.trying_to_config = 0;
    update_cache_status_now();
    UART_Print("Unable to flush dirty data\n");
    return BMIC_FAILED;
  }
  if (!DirtyQLength()) turn_batteries_off();
  if (ris_controller* c = ctlr()) {
    c->cache_cfg_flags = r->cache_cfg_flags;
    c->mccf = r->more_cache_cfg_flags;
    if (!cfg_total_mib()) cfg_set_sizes(cache_size_MiB, non_backed_mib(), cfg_write_mib(), cfg_read_mib());
  }

  if (r->disable_flag == 1) {
    {
      OS_global_lock_guard g;
      cache.read_cache_on = cache.write_cache_on = 0;
      cfg_set_cache_flags(0);
      cfg_set_sizes(cfg_total_mib(), cfg_non_backed_mib(), 0, 0);
    }
    UART_Print("Cache disabled at user request\n");
    cache.trying_to_config = 0;
    update_cache_status_now();
    save_ris();
    return 0;
  }

  // The sizes are the memory's own: the backed region caches writes, the
  // non-backed one reads.
  u32 read = non_backed_mib(), write = backed_mib();
  UART_Print("Set Cache Configuration: Write=%u MiB, Read=%u MiB\n", write, read);
  u32 map_low = static_cast<u32>(r->disable_map), map_high = static_cast<u32>(r->disable_map >> 32);
  if (!initialize_cache(read, write, map_low, map_high)) {
    cache.trying_to_config = 0;
    update_cache_status_now();
    sob_passfail(1, "Cache won't initialize\n");
    return BMIC_FAILED;
  }
  bool lent = cache.bkgnd_using_cache_ram != 0;
  reset_cache_config();
  {
    OS_global_lock_guard g;
    cache_flush_command_disable = 0;
    cache_module_read_error = cache_module_write_error = 0;
    cache_too_many_retired = cache_error_19 = 0;
    cache_stored_reason_pending = 0;
    cache.wrong_config_signature = 0;
    cache.obsolete_data_discarded = 0;
    cache.module_error_handled = 0;
    cfg_set_cache_flags(CACHE_CFG_CONFIGURED);
    if (ris_controller* c = ctlr()) {
      c->unit_cache_disabled[0] = map_low;
      c->unit_cache_disabled[1] = map_high;
    }
    cfg_set_sizes(cache_size_MiB, non_backed_mib(), write, read);
    cache.trying_to_config = 0;
    update_cache_status();
    if (battery_count && min_good_battery_count && !batteries_charged() &&
        !(IoPathVars.diags_options & kDiagDespiteBackupState) && !(cfg_ccf() & 0x02))
      cfg_set_cache_flags(static_cast<u8>(cfg_cache_flags() | CACHE_CFG_WARNING));
  }
  expand_update_cache_status();
  if (!lent) zero_status_records();
  initialize_cache_signatures();
  mark_cache_layout_unsaved();
  if (!lent) turn_batteries_off();
  save_ris();
  return 0;
}

// --------------------------------------------------------------------------
// Lending.

u32 allocate_cache_ram(u32 blocks, u32* size) {
  *size = 0;
  // Only the backed memory is lent: a read cache in host memory beside it
  // is not the module's.
  u32 area = module_present() && wcxc_ram_size > cache_offset_to_data ? (wcxc_ram_size - cache_offset_to_data) / 512 : 0;
  if (!area || blocks > area) return 0xFFFFFFFFu;
  // Caching stops before the dirty lines drain, so that no write lands in
  // memory that is then lent.
  {
    OS_global_lock_guard g;
    cache.bkgnd_using_cache_ram = 1;
    update_cache_status();
  }
  if (!cease_cache_activity(1)) {
    OS_global_lock_guard g;
    cache.bkgnd_using_cache_ram = 0;
    update_cache_status();
    return 0xFFFFFFFFu;
  }
  turn_batteries_on();
  *size = area < cache_lend_grant_limit ? area : cache_lend_grant_limit;
  return cache_offset_to_data;
}

void free_cache_ram(void) {
  if (!cache.bkgnd_using_cache_ram) return;
  turn_batteries_off();
  // What the loan held overwrote the lines: the cache starts empty.
  if (cache.tables_allocated) invalidate_cache();
  if ((cfg_cache_flags() & (CACHE_CFG_CONFIGURED | CACHE_CFG_REASON_RECORDED)) == CACHE_CFG_CONFIGURED) {
    cache.trying_to_config = 1;
    initialize_cache(cfg_read_mib(), cfg_write_mib(), cfg_disable_map(0), cfg_disable_map(1));
    cache.trying_to_config = 0;
    zero_status_records();
    if (cache_module_error()) handle_cache_module_error();
  }
  OS_global_lock_guard g;
  cache.bkgnd_using_cache_ram = 0;
  update_cache_status();
}

u32 local_cache_move(void* cache_address, void* buffer, u32 words, u32 direction) {
  if (!module_present() || !cache_address || !buffer || (wcxc_cache_error_status & 1)) return 0;
  if (direction == 0)
    vmk_Memcpy(cache_address, buffer, static_cast<size_t>(words) * 4);
  else
    vmk_Memcpy(buffer, cache_address, static_cast<size_t>(words) * 4);
  if (wcxc_cache_error_status & 1) {
    if (direction == 0)
      cache_module_write_error = 1;
    else
      cache_module_read_error = 1;
    wcxc_cache_error_status &= ~1u;
    return 0;
  }
  return 1;
}
