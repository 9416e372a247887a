// The PARSE task: the second half of start-up, the wait for the first host
// command, and then the drain of the host-request queue.
#include "tasks/parse_task.h"

#include "bkgnd/bkgnd.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "hw/board/board.h"
#include "halapi/ciss.h"
#include "os/os.h"
#include "pal/pal.h"
#include "parse/ciss_parse.h"
#include "project_marlow/start.h"
#include "resource/mem.h"
#include "resource/trace.h"
#include "ris/membership.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/task.h"

u8 FirstCmdFlag = 1;
u8 PendingUAconditionProcessed;
u32 alloc_logical_stall_count_2;

namespace {

bool stopping() { return __atomic_load_n(&threads_should_stop, __ATOMIC_SEQ_CST) != 0; }

void wait_parse_slot() {
  u32 actual;
  OS_event_flags_get(&IoPathVars.parse_events, EVENT_SLOT_PARSE, 0, &actual, 0);
}

// Configuration, discovery and the tasks that need them.
void finish_startup() {
  u32 phy_enable = PAL_phy_enable();
  debug_trace_init_log();
  ris_restart();
  chkblk_restart();

  IoPathVars.artificial_failure_mode = 0;
  mp_save_needed_due_to_drive_errors = 0;
  IoPathVars.nvram_option = (local_nvram_contents[332] >> 3) & 1;

  if (!board_has_compatible_cache_module()) PAL_API_DisableDiscovery(0);
  do_disk_discovery();

  OS_thread_resume(&task[TASK_PAL_EVENT]);
  if (phy_enable) start_bkgnd_disk_task();
  parse_ready_to_accept_cmd = 1;
  OS_int_global_enable();
}

bool flush_or_erase_pending() {
  return cache.power_up_flush || (fbwc_flash_data[FBWC_ERASE_STATE] & 0x3);
}

// The first host command waits, a bounded time, for a flush of data kept
// over a power loss and for a flash erase to end.
void first_command_init() {
  UART_Print("Starting first command initialization...\n");
  u32 start = OS_time_get();
  while (flush_or_erase_pending() && !cache.wrong_config_signature && global_ris && !stopping()) {
    if (OS_time_get() - start > FIRST_COMMAND_WAIT_TICKS - 1) {
      UART_Print("first_command_init: FBWC - Timeout. power_up_flush 0x%X, erase_flash_memory 0x%X\n ",
                 cache.power_up_flush, fbwc_flash_data[FBWC_ERASE_STATE]);
      break;
    }
    OS_sleep(1);
  }
  FirstCmdFlag = 0;
  MEM_Info();
}

// A command that parsing answered itself goes straight back.
void answer_unparsed(listbuff* command) {
  {
    OS_global_lock_guard g;
    if (PendingUAconditionProcessed)
      PendingUAconditionProcessed = 0;
    else
      command->error_flags = 0x21;
  }
  OS_AtomicDwordIncrement(&IoPathVars.logical_io_submitted);
  answer_host_command(command);
}

// Lets the FLUSH task run while host writes wait for cache space.
void let_flush_run() {
  if (!(cache.task_wait_status & CACHE_WAIT_WRITE_SPACE_QUEUED) || cache.flush_write_reqs_pending > 15) return;
  ++cache.flash_flush_total;
  cache.letting_flush_run = 1;
  u32 actual;
  OS_event_flags_get(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0, &actual, 0);
  cache.letting_flush_run = 0;
}

// Takes host commands while logical requests are free. Returns false when
// the tasks are to stop (the caller's loop then ends).
bool drain_host_queue() {
  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  for (;;) {
    listbuff* command = IoPathVars.host_queue_head;
    if (!command) break;
    bool none_free = __atomic_load_n(&IoPathVars.logical_pool, __ATOMIC_ACQUIRE) == nullptr;
    if (!none_free) {
      IoPathVars.host_queue_head = command->next;
      if (!IoPathVars.host_queue_head) IoPathVars.host_queue_tail = nullptr;
      OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
      logical_request* request = parse_ciss_request(command);
      if (!request) {
        answer_unparsed(command);
        OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
        continue;
      }
      request->fatal_phys_drive = 0xFF;
      OS_AtomicDwordIncrement(&IoPathVars.logical_io_submitted);
      execute_logical_request(request);
    } else {
      OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
    }
    dispatch_ready_logicals();
    service_activate_spare();
    if (none_free) {
      OS_AtomicDwordIncrement(&alloc_logical_stall_count_2);
      OS_sleep(1);
    }
    let_flush_run();
    if (stopping()) return false;
    OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  }
  // The queue is empty: the next arrival wakes the task again.
  __atomic_store_n(&IoPathVars.parse_wake, 0u, __ATOMIC_SEQ_CST);
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
  return true;
}

}  // namespace

void wake_parse_task(void) {
  if (__atomic_exchange_n(&IoPathVars.parse_wake, 1u, __ATOMIC_SEQ_CST) == 0)
    OS_event_flags_set(&IoPathVars.parse_events, EVENT_SLOT_PARSE, 0);
}

void Parse_Task(u32) {
  Init_Task();
  finish_startup();

  wait_parse_slot();
  if (thread_exit()) return;
  first_command_init();

  for (;;) {
    if (IoPathVars.ready_head) dispatch_ready_logicals();
    if (thread_exit()) return;
    if (!drain_host_queue()) continue;
    dispatch_ready_logicals();
    if (cache.invalidate_pending) {
      OS_global_lock_guard g;
      if (cease_cache_activity(1)) {
        invalidate_cache();
        cache.invalidate_pending = 0;
      }
    }
    service_activate_spare();
    save_ris_if_needed();
    OS_thread_relinquish();
    wait_parse_slot();
  }
}
