// The cache's status word and reason as the sense command and the event
// log report them.
#include "cache/cache_internal.h"
#include "core/wire.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/fbwc_internal.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "ris/ris.h"
#include "ris/ris_image.h"

// Builds a 32-bit status word and a 16-bit reason from the cache's live flags, the stored
// configuration and the backup module's state. The reason is settled first, in steps where a later
// one overrides an earlier; the status bits are then ORed in, and the last failure bit draws on
// both. A call can also change state: it may clear loss flags in the NVRAM copy and save it.
u8 cache_data_lost_batteries, cache_data_lost_ecc;

namespace {

constexpr u32 kNvErrorFlags = 103, kNvSignature = 104;
constexpr u8 kNvLossFlags = 0x1E;  // bits 1-4: ECC, depleted, disconnected, flash

enum status_bits : u32 {
  ST_ENABLED = 0x01,
  ST_DISABLED = 0x02,
  ST_DISABLED_FAILURE = 0x04,
  ST_DIRTY_DATA = 0x08,
  ST_LOST_BATTERIES = 0x10,
  ST_OBSOLETE_DISCARDED = 0x80,
  ST_FLUSH_ERRORS = 0x100,
  ST_HALF_LOCKED = 0x200,
  ST_LINES_RETIRED = 0x400,
  ST_DATA_LOST = 0x800,
  ST_SIZE_CHANGED = 0x1000,
  ST_BATT_BIT_STUCK = 0x4000,
  ST_FLASH_BACKED = 0x10000,
  ST_FLASH_ABSENT = 0x20000,
  ST_NOT_COMPATIBLE = 0x80000,
  ST_FAILURE = 0x40000000,
};

bool module_present() { return memory_module == 1 && wcxc_ram_size != 0; }
bool flash_backed() { return fbwc_flash_data[FBWC_MODULE_KIND] == 2; }
// The module kind is tested first, so these controller bytes count only for a flash-backed module.
bool backup_controller_failed() {
  return flash_backed() && (fbwc_flash_data[FBWC_CACHING_UNSAFE] || (fbwc_flash_data[FBWC_CONTROLLER_STATE] & 0x03));
}

}  // namespace

// Both pointers are written unconditionally, so neither may be null.
u32 get_cache_status(u16* reason, u32* status, u32) {
  u32 s = 0;
  u16 r = cache_reason_now();
  bool loaded = configuration_loaded() != 0;
  // Exactly one of three bits is set, from the live reason, before a recorded one can replace it.
  if (cache.enabled) {
    s |= ST_ENABLED;
  } else if (r >= 16 || backup_controller_failed()) {
    s |= ST_DISABLED_FAILURE;
  } else {
    s |= ST_DISABLED;
  }
  if (!cache.enabled && (cfg_cache_flags() & CACHE_CFG_REASON_RECORDED)) {
    u8 rec = cfg_recorded_reason();
    // A recorded 20 is reported as 20, but a recorded 12 becomes 255.
    r = rec >= 16 ? rec : 255;
  }
  if (!loaded) {
    // Without a configuration only the module's own failures are known.
    if (cache_module_read_error) r = 17;
    else if (cache_module_write_error) r = 18;
  }
  // Coming last, 29 replaces any reason chosen above, even while the cache is enabled.
  if (backup_controller_failed()) r = 29;

  // Losses noted against another configuration are not this one's: the
  // NVRAM forgets them instead.
  bool losses_ours = true;
  // With no configuration to compare against, losses stay reported.
  if (loaded && global_ris &&
      get_le32(cache_nvram_contents + kNvSignature) != global_ris->array_config.configuration_signature) {
    losses_ours = false;
    // Saving only when a loss bit is set keeps repeated calls from rewriting the NVRAM; 0x1F
    // becomes 0x01.
    if (cache_nvram_contents[kNvErrorFlags] & kNvLossFlags) {
      cache_nvram_contents[kNvErrorFlags] &= static_cast<u8>(~kNvLossFlags);
      save_cache_nvram();
    }
  }
  if (cache_dirty_data_present) s |= ST_DIRTY_DATA;
  if (losses_ours && cache_data_lost_batteries) s |= ST_LOST_BATTERIES;
  if (losses_ours && cache_data_lost_ecc) s |= ST_DATA_LOST;
  if (cache.obsolete_data_discarded) s |= ST_OBSOLETE_DISCARDED;
  if (cache.lines_perm_locked) s |= ST_FLUSH_ERRORS;
  if (cache.state_flags & 0x02) s |= ST_HALF_LOCKED;
  if (cache.retired_lines) s |= ST_LINES_RETIRED;
  if (cache_size_changed) {
    s |= ST_SIZE_CHANGED;
    // A battery loss alone does not raise ST_DATA_LOST; together with a size change it does.
    if (losses_ours && (cache_data_lost_batteries || cache_data_lost_ecc)) s |= ST_DATA_LOST;
  }
  if (batt_bit_stuck) s |= ST_BATT_BIT_STUCK;
  // The only backup a module's bring-up counts is the flash-backed kind.
  if (module_present() && battery_count) s |= ST_FLASH_BACKED;
  if (flash_backed() && !fbwcflsh_flash_memory_present()) s |= ST_FLASH_ABSENT;
  if (module_present() && !board_has_compatible_cache_module()) s |= ST_NOT_COMPATIBLE;
  if ((s & ST_DISABLED_FAILURE) && (r == 16 || r == 17 || r == 18 || r == 20)) s |= ST_FAILURE;
  if (module_present() && !loaded) s |= ST_FAILURE;
  *reason = r;
  *status = s;
  return s;
}
