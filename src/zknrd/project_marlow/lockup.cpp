// The lockup: the firmware's fatal stop, and the lockup record in the local
// non-volatile memory.
#include "project_marlow/lockup.h"

#include "cli/cli_input.h"
#include "core/wire.h"
#include "hw/board/board.h"
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/timer.h"
#include "os/os.h"
#include "resource/version.h"
#include "ris/ris.h"
#include "tasks/task.h"

static_assert(offsetof(local_nvram_map, lockup_ring) == LOCKUP_HISTORY_OFFSET);
static_assert(sizeof(local_nvram_map::lockup_ring) == LOCKUP_HISTORY_ENTRIES * LOCKUP_HISTORY_ENTRY_SIZE);
static_assert(offsetof(local_nvram_map, last_lockup_code) == LOCKUP_LAST_CODE_OFFSET);
static_assert(offsetof(local_nvram_map, lockup_registers) == LOCKUP_REGISTERS_OFFSET);
static_assert(offsetof(local_nvram_map, lockup_stack) + sizeof(local_nvram_map::lockup_stack) == LOCKUP_REGISTERS_END);

u32 current_lockup_code;
u32 current_lockup_detail;
u32 current_lockup_time;
u32 lockup_ints_enabled;
u8 last_lockup_saved;

namespace {

// A lockup with this code is shown but never written to non-volatile memory.
constexpr u32 kCodeNeverLogged = 26;
// Logged at most once in the history.
constexpr u8 kCodeLoggedOnce = DLU_MEMORY_CORR_ERR;

u32 fatal_stop_notified;

u8* history_entry(u32 slot) {
  return local_nvram_contents + LOCKUP_HISTORY_OFFSET + slot * LOCKUP_HISTORY_ENTRY_SIZE;
}
u16 entry_code(u32 slot) { return get_le16(history_entry(slot) + offsetof(lockup_history_entry, code)); }
void set_entry_code(u32 slot, u16 code) { put_le16(history_entry(slot) + offsetof(lockup_history_entry, code), code); }

// Firmware revision as major * 100 + minor, from the version text ("5.00").
u16 firmware_revision() {
  const char* s = fw_version_string;
  u32 major = 0, minor = 0;
  for (; *s >= '0' && *s <= '9'; ++s) major = major * 10 + static_cast<u32>(*s - '0');
  if (*s == '.')
    for (++s; *s >= '0' && *s <= '9'; ++s) minor = minor * 10 + static_cast<u32>(*s - '0');
  return static_cast<u16>(major * 100 + minor);
}

u32 ris_update_counter() {
  if (!global_ris) return 0;
  return global_ris->array_config.update_counter;
}

// Writes an image back; non-zero on success. A lockup holds the global lock
// for good: a deferred write would never be made, and the engine's
// interrupt (whose handler needs that lock) never comes, so that write
// drives the engine by polling.
int write_nvram_image(u32 handle, u8* image) {
  if (!OS_interrupt_status_get() || in_interrupt()) return I2C_WriteDevicePolled(handle, image);
  return I2C_WriteDevice(handle, image);
}

// Stops the work that would otherwise keep running into the held global
// lock: the firmware's tick (and with it the heartbeat), and every one-shot
// timer request from now on. Never waits.
void stop_firmware_work() {
  __atomic_store_n(&tmr_running, 0u, __ATOMIC_SEQ_CST);
  if (OS_timer* tick = timer_tick_timer_ptr) del_timer(&tick->timer);
}

// Serves the console for ever, with the global lock held. Between polls a
// task or host thread sleeps a tick; timer and interrupt context may not
// sleep and spin politely instead.
[[noreturn]] void lockup_console_loop() {
  for (;;) {
    check_for_cli_input();
    if (in_interrupt())
      cpu_relax();
    else
      schedule_timeout_uninterruptible(1);
  }
}

}  // namespace

u32 lockup_save_ints_enabled(void) {
  lockup_ints_enabled = OS_interrupt_status_get();
  return lockup_ints_enabled;
}

void HAL_CO_LockUp(u32 code, u32 detail) {
  OS_int_global_disable();
  UART_Print("LOCKUP: code=0x%02X detail=0x%08X leds=0x%02X address=0x%X ie=%u\n", code, detail, leds_save, 0u,
             lockup_ints_enabled);
  UART_Print("  task=%u\n", current_task_id());
  UART_Print("  code=0x%02X=%s\n", code, lockup_code_name(code));
  if (current_lockup_code) {
    // A lockup while locked up (a console command run in lockup context):
    // the first one stays the one on record.
    UART_Print("RECURSIVE LOCKUP!!\n");
    lockup_console_loop();
  }

  current_lockup_code = code;
  current_lockup_detail = detail;
  current_lockup_time = OS_LP_Timer();
  if (code != kCodeNeverLogged) {
    // The detail goes into the history too, so that a non-zero one is not
    // lost with the stop.
    log_in_local_nvram(static_cast<u8>(code), leds_save, detail);
    if (cache_nvram_contents_updated) {
      cache_nvram_contents_updated = 0;
      write_nvram_image(I2C_CACHE_NVRAM, cache_nvram_contents);
    }
  }
  led_lockup(code);
  UART_Print("Waiting for CLI input...\n");

  stop_firmware_work();
  if (!__atomic_exchange_n(&fatal_stop_notified, 1u, __ATOMIC_SEQ_CST))
    vmk_NotifyFatalStop("zknrd: firmware lockup code=0x%02X=%s detail=0x%08X\n", code, lockup_code_name(code),
                        detail);
  lockup_console_loop();
}

void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 detail) {
  lockup_save_ints_enabled();
  OS_int_global_disable();
  UART_Print("LOCKUP: function=%s, file=%s, line=%u\n", function, file, line);
  HAL_CO_LockUp(code, detail);
}

void assert_failed_at(const char* expression, const char* function, const char* file, u32 line) {
  lockup_save_ints_enabled();
  OS_int_global_disable();
  UART_Print("ASSERT: %s, function=%s, file=%s, line=%u\n", expression, function, file, line);
  HAL_CO_LockUp(LU_ASSERTION_ERROR, 0);
}

void log_in_local_nvram(u8 code, u32 value, u32 detail) {
  if (!i2c_init_complete) return;
  {
    OS_global_lock_guard lock;
    if (code == kCodeLoggedOnce)
      for (u32 i = 0; i < LOCKUP_HISTORY_ENTRIES; ++i)
        if (entry_code(i) == kCodeLoggedOnce) return;

    // The first free slot of 0-14, else 15 if free, else 0; the slot after
    // the chosen one is freed so that the ring always shows where the next
    // lockup goes.
    u32 slot = LOCKUP_HISTORY_ENTRIES;
    for (u32 i = 0; i < LOCKUP_HISTORY_ENTRIES - 1 && slot == LOCKUP_HISTORY_ENTRIES; ++i)
      if (entry_code(i) == 0) slot = i;
    if (slot == LOCKUP_HISTORY_ENTRIES)
      slot = entry_code(LOCKUP_HISTORY_ENTRIES - 1) == 0 ? LOCKUP_HISTORY_ENTRIES - 1 : 0;
    set_entry_code((slot + 1) % LOCKUP_HISTORY_ENTRIES, 0);

    u8* e = history_entry(slot);
    put_le16(e + offsetof(lockup_history_entry, code), code);
    put_le16(e + offsetof(lockup_history_entry, revision), firmware_revision());
    if (startup_complete) {
      local_nvram_contents[LOCKUP_LAST_CODE_OFFSET] = code;
      put_le32(e + offsetof(lockup_history_entry, update_counter), ris_update_counter());
      put_le16(e + offsetof(lockup_history_entry, detail_high), static_cast<u16>(detail >> 16));
      put_le16(e + offsetof(lockup_history_entry, detail_low), static_cast<u16>(detail));
    } else {
      put_le32(e + offsetof(lockup_history_entry, update_counter), 0);
      put_le16(e + offsetof(lockup_history_entry, detail_high), static_cast<u16>(value & 0xFF));
      put_le16(e + offsetof(lockup_history_entry, detail_low), 0);
    }
  }
  write_nvram_image(I2C_LOCAL_NVRAM, local_nvram_contents);
}

u32 get_last_lockup(void) {
  u8 code = local_nvram_contents[LOCKUP_LAST_CODE_OFFSET];
  return code ? code : last_lockup_saved;
}

void print_last_lockup(void) {
  UART_Print(" Last lockup (code=0x%0x) registers:\n", local_nvram_contents[LOCKUP_LAST_CODE_OFFSET]);
  for (u32 i = 0; i < LOCKUP_REGISTERS_PRINTED; ++i)
    UART_Print(" %08X", get_le32(local_nvram_contents + LOCKUP_REGISTERS_OFFSET + 4 * i));
  UART_Print("\n");
}

int clear_last_lockup(void) {
  {
    OS_global_lock_guard lock;
    u8 code = local_nvram_contents[LOCKUP_LAST_CODE_OFFSET];
    UART_Print("Clearing last lockup (code=0x%X) from NVRAM\n", code);
    // Clearing an already clear record keeps the code it removed before:
    // the host clears at every wellness message.
    if (code) last_lockup_saved = code;
    local_nvram_contents[LOCKUP_LAST_CODE_OFFSET] = 0;
  }
  return write_nvram_image(I2C_LOCAL_NVRAM, local_nvram_contents);
}
