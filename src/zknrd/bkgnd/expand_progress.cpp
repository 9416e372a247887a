// The expand's progress record in the cache's configuration area, its
// reading when the cache starts and the resumption (or failure) of an
// interrupted expand when the background task starts, the rules by which
// the expand may use the cache's memory, and the loan of its buffer.
#include <initializer_list>

#include "bkgnd/bkgnd.h"
#include "bkgnd/expand_services.h"
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "halapi/ecc.h"
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "hal_marlow/hal_ram.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

expand_progress_record xp;
u8 expand_disable_code_value = 0x01;
u8 cache_ram_allocated_for_expand;
u8 expand_suspend_code;

namespace {

enum disable_bits : u8 {
  kNoList = 0x01,
  kNoBoard = 0x02,
  kCacheError = 0x04,
  kPermDisabled = 0x08,
  kNoBuffer = 0x10,
  kNotCharged = 0x20,
  kOtherMemory = 0x40,
};

u32* words(expand_progress_record* r) { return reinterpret_cast<u32*>(r); }

u32 word_sum(expand_progress_record* r) {
  u32 sum = 0;
  for (u32 i = 0; i < EXPAND_PROGRESS_WORDS; ++i) sum += words(r)[i];
  return sum;
}

bool module_memory() { return memory_module == 1; }
bool expand_runs() { return IoPathVars.expand_running != 0; }

// The global lock is given back around work that waits (the cache's loan
// writes its dirty lines first), when the caller held it.
struct lock_released {
  bool held = OS_interrupt_status_get() == 0;
  lock_released() {
    if (held) OS_int_global_enable();
  }
  ~lock_released() {
    if (held) OS_int_global_disable();
  }
};

}  // namespace

u8 expand_disable_code(void) {
  // An expand held back looks again once a second from the background
  // task: the cache's state may have changed meanwhile.
  static u32 last_look;
  if (expand_disable_code_value && IoPathVars.expand_needed && !IoPathVars.expand_running &&
      current_task_id() == TASK_BKGND && OS_time_get() - last_look >= 100) {
    last_look = OS_time_get();
    expand_update_cache_status();
  }
  return expand_disable_code_value;
}

void expand_save_progress(void) {
  OS_global_lock_guard g;
  xp.running = IoPathVars.expand_running;
  if (global_ris) {
    xp.configuration_signature = global_ris->array_config.configuration_signature;
    xp.update_counter = global_ris->array_config.update_counter;
  }
  xp.checksum = 0;
  xp.checksum = EXPAND_PROGRESS_SUM - word_sum(&xp);
  if (!module_memory() || !config_area_address) return;
  local_cache_move(config_area_address + EXPAND_PROGRESS_COPY1, &xp, EXPAND_PROGRESS_WORDS, 0);
  local_cache_move(config_area_address + EXPAND_PROGRESS_COPY2, &xp, EXPAND_PROGRESS_WORDS, 0);
}

u32 expand_read_progress(void) {
  bool found = false;
  if ((module_memory() || fbwcflsh_brnout_restore == 1) && config_area_address) {
    for (u32 at : {EXPAND_PROGRESS_COPY1, EXPAND_PROGRESS_COPY2}) {
      if (!local_cache_move(config_area_address + at, &xp, EXPAND_PROGRESS_WORDS, 1)) continue;
      if (word_sum(&xp) == EXPAND_PROGRESS_SUM) {
        found = true;
        break;
      }
    }
  }
  if (!found || !xp.running) {
    vmk_Memset(&xp, 0, sizeof xp);
    return 1;
  }
  if ((module_memory() || fbwcflsh_brnout_restore == 1) && xp.buffer_size_in_blocks && xp.buffer != EXPAND_NO_BUFFER)
    cache_ram_allocated_for_expand = 1;
  return 0;
}

namespace {

// A listed unit whose configuration holds no layout from before its expand
// (its pre-expand record unused; every expand keeps one before it is
// listed) can neither be expanded nor read: where its data lie is not
// known, so it is failed as an expand whose progress was lost is, and its
// entry goes. Accepting the unit takes the layout it has. (The copy's load
// has dropped every entry of a unit not in use.)
void drop_expands_without_old_layout(ris_array_config& a) {
  for (u32 i = 0; i < a.expand_count && i < MAX_LOGICAL_UNITS;) {
    const u32 u = a.expanding_units[i];
    if (u >= MAX_LOGICAL_UNITS || a.unit[u].current.volume_state == VOL_STATE_UNUSED ||
        a.unit[u].pre_expand.volume_state != VOL_STATE_UNUSED) {
      ++i;
      continue;
    }
    UART_Print("load_config: U%02u failed: its expand is listed without the layout its data had before it\n", u);
    {
      OS_global_lock_guard g;
      a.forced_failure[u / 32] |= 1u << (u % 32);
    }
    change_volume_state(u, VOL_STATE_FAILED);
    const u32 listed = a.expand_count;
    expand_abort(u, EXPAND_PROGRESS_LOST);
    if (a.expand_count == listed) ++i;
  }
}

}  // namespace

void finish_expand(void) {
  if (!global_ris) return;
  ris_array_config& a = global_ris->array_config;
  drop_expands_without_old_layout(a);
  if (a.check_cache_signature && a.expand_count) {
    u32 u = a.expanding_units[0];
    IoPathVars.expand_running = xp.running;
    u32 reason = EXPAND_DONE;
    if (module_memory() && !cache_board_present) {
      reason = EXPAND_CACHE_GONE;
    } else if (cache_ram_allocated_for_expand && xp.configuration_signature == a.configuration_signature &&
               xp.unit == u && xp.running) {
      OS_global_lock_guard g;
      IoPathVars.expand_needed = 1;
      IoPathVars.use_request_logical_data = 1;
      background_stripe_lock_unit = static_cast<u8>(xp.unit);
      x_old_logical = &a.unit[xp.unit].pre_expand;
      IoPathVars.expand_running = xp.running;
    } else {
      reason = EXPAND_PROGRESS_LOST;
    }
    if (reason != EXPAND_DONE) {
      {
        OS_global_lock_guard g;
        a.forced_failure[u / 32] |= 1u << (u % 32);
      }
      change_volume_state(u, VOL_STATE_FAILED);
      expand_abort(u, reason);
    }
  } else if (a.check_cache_signature) {
    // The flag without a list: nothing to resume.
    a.check_cache_signature = 0;
  }
  expand_update_cache_status();
}

void expand_update_cache_status(void) {
  if (!global_ris) {
    expand_disable_code_value = kNoList;
    IoPathVars.expand_needed = 0;
    return;
  }
  ris_array_config& a = global_ris->array_config;
  u8 code;
  {
    OS_global_lock_guard g;
    IoPathVars.expand_needed = a.expand_count != 0;
    // The layout of every request of a listed unit is chosen by the expand.
    IoPathVars.use_request_logical_data = a.expand_count != 0;
    code = a.expand_count ? 0 : kNoList;
    if (!cache_board_present) code |= kNoBoard;
    if (wcxc_cache_error_status & 1) code |= kCacheError;
  }
  bool release = false;
  if (expand_cache_perm_disabled()) {
    code |= kPermDisabled;
    release = !expand_runs();
  } else if (code && !expand_runs()) {
    release = true;
  }
  if (!release) {
    const logical_unit& first = a.unit[a.expanding_units[0]];
    u32 need = expand_iteration_block_count(&first.pre_expand, &first.current);
    if (need > xp.buffer_size_in_blocks) {
      if (need > cache_data_only_size / 512) {
        code |= kNoBuffer;
        release = true;
      } else {
        u32 largest = 0;
        for (u32 i = 0; i < a.expand_count && i < MAX_LOGICAL_UNITS; ++i) {
          const logical_unit& lu = a.unit[a.expanding_units[i]];
          u32 n = expand_iteration_block_count(&lu.pre_expand, &lu.current);
          if (n > largest) largest = n;
        }
        // A loan as large as every listed unit needs, when that fits;
        // else the first unit's.
        if (largest > cache_data_only_size / 512) largest = need;
        if (largest > xp.buffer_size_in_blocks) {
          expand_deallocate_ram();
          if (module_memory() || expand_runs()) {
            u32 granted = 0;
            u32 offset;
            {
              lock_released unlocked;
              offset = allocate_cache_ram(largest, &granted);
            }
            OS_global_lock_guard g;
            xp.buffer = offset;
            // What the lender granted, not what was asked: a short grant
            // holds the expand back instead of overrunning the loan.
            if (offset != 0xFFFFFFFFu) {
              cache_ram_allocated_for_expand = 1;
              xp.buffer_size_in_blocks = granted;
            } else {
              xp.buffer_size_in_blocks = 0;
            }
          }
          expand_save_progress();
        }
        if (need > xp.buffer_size_in_blocks) {
          code |= kNoBuffer;
          release = true;
        }
      }
    }
  }
  if (release) expand_deallocate_ram();
  if (module_memory()) {
    if (!batteries_charged()) code |= kNotCharged;
  } else if (expand_runs()) {
    if (fbwcflsh_brnout_restore == 1 && fbwc_flash_data[1] == 0) code = kOtherMemory;
  } else if (IoPathVars.expand_needed && !(code & kNoList)) {
    update_cache_status();
    const u8* ctlr = reinterpret_cast<const u8*>(&global_ris->ctlr);
    u8 b = ctlr[0x20d];
    if (((ctlr[0x20c] & 0x02) && (b == 0x16 || b == 0x17 || b == 0x1A)) || battery_count == 0) code = kOtherMemory;
  }
  expand_disable_code_value = code;
}

void expand_deallocate_ram(void) {
  cache_ram_allocated_for_expand = 0;
  if (!xp.buffer_size_in_blocks) return;
  {
    OS_global_lock_guard g;
    xp.buffer_size_in_blocks = 0;
    xp.buffer = EXPAND_NO_BUFFER;
  }
  if (module_memory() || expand_runs()) {
    lock_released unlocked;
    free_cache_ram();
  }
  expand_save_progress();
}

u32 expand_cache_perm_disabled(void) {
  bool recorded = !cache.enabled && (cfg_cache_flags() & CACHE_CFG_REASON_RECORDED) && cfg_recorded_reason() >= 16;
  return recorded || fbwc_flash_data[2] || fbwc_flash_data[3] || fbwc_flash_data[4] ? 1 : 0;
}

void expand_handle_fbwc_restore_brownout(void) {
  expand_suspend_code |= 0x02;
  expand_save_progress();
  HAL_API_Batt_Set(0);
  clear_restore_brownout();
  if (fbwc_flash_data[4]) return;
  if (batteries_enabled)
    HAL_API_Batt_Set(1);
  else
    turn_batteries_on();
  expand_suspend_code = static_cast<u8>((expand_suspend_code & ~0x03) | 0x04);
  expand_save_progress();
}
