// Stand-in until the cache commands' memory lending is built: a loan is
// any size up to the cache's data area (the memory past the reserved lines
// that hold the configuration area and the line status records). Caching
// stops for the loan (the cache is disabled with reason 5 once its dirty
// lines are written) and the cache is laid out again when the memory comes
// back. No brown-out restore is ever pending.
#include "cache/cache_lending.h"

#include "bmic/bmic_services.h"
#include "cache/cache_internal.h"
#include "halapi/ecc.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "os/os.h"

u8 fbwcflsh_brnout_restore;
u32 cache_lend_grant_limit = 0xFFFFFFFFu;

void clear_restore_brownout(void) { fbwcflsh_brnout_restore = 0; }

u32 allocate_cache_ram(u32 blocks, u32* size) {
  *size = 0;
  if (memory_module != 1 || !cache_board_present || !cache_data_only_size) return 0xFFFFFFFFu;
  if (blocks > cache_data_only_size / 512) return 0xFFFFFFFFu;
  {
    OS_global_lock_guard g;
    cache.bkgnd_using_cache_ram = 1;
    update_cache_status();
  }
  // Dirty lines live in the memory lent: they go to the drives first.
  if (!cease_cache_activity(1)) {
    OS_global_lock_guard g;
    cache.bkgnd_using_cache_ram = 0;
    update_cache_status();
    return 0xFFFFFFFFu;
  }
  turn_batteries_on();
  *size = blocks < cache_lend_grant_limit ? blocks : cache_lend_grant_limit;
  return cache_offset_to_data;
}

void free_cache_ram(void) {
  if (!cache.bkgnd_using_cache_ram) return;
  // What the loan held overwrote the lines: the cache starts empty.
  if (cache.tables_allocated) invalidate_cache();
  cache.bkgnd_using_cache_ram = 0;
  if (cfg_cache_flags() & CACHE_CFG_CONFIGURED) initialize_cache();
  OS_global_lock_guard g;
  update_cache_status();
  if (!DirtyQLength()) turn_batteries_off();
}

u32 local_cache_move(void* cache_address, void* buffer, u32 words, u32 direction) {
  if (memory_module != 1 || !cache_address || !buffer) return 0;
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
