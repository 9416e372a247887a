// The background task's process list: small pieces of deferred work, each
// a handler and its private value, run at the start of every background
// pass until the handler says it is finished; and the console command that
// lists them.
//
// The list changes only under the global lock; handlers run without it, in
// the BKGND task.
#include "bkgnd/bkgnd.h"

#include "bkgnd/bkgnd_services.h"
#include "cli/uart.h"
#include "halapi/hal_timer.h"
#include "os/os.h"
#include "resource/mem.h"

namespace {

struct bknd_process_entry {
  bknd_process_handler handler;
  u64 private_value;
  u32 start;
  u32 run_count;
  s32 remaining;
  bknd_process_entry* next;
};

bknd_process_entry* process_list;
// The entry whose handler runs now (off the list meanwhile), and whether a
// cancel asked for it while it ran.
bknd_process_entry* running;
bool running_cancelled;

}  // namespace

u32 bkgnd_process_schedule(bknd_process_handler handler, u64 private_value) {
  auto* e = static_cast<bknd_process_entry*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(bknd_process_entry)));
  if (!e) {
    sob_error("Unable to create background process\n");
    return 0xFFFFFFFFu;
  }
  e->handler = handler;
  e->private_value = private_value;
  e->start = HAL_API_Timer_ReadLPTimer();
  e->run_count = 0;
  e->remaining = 0;
  OS_global_lock_guard g;
  e->next = process_list;
  process_list = e;
  return 0;
}

void bknd_process_run(void) {
  for (;;) {
    bknd_process_entry* e;
    {
      OS_global_lock_guard g;
      e = process_list;
      if (!e) return;
      process_list = e->next;
      running = e;
      running_cancelled = false;
    }
    s32 result = e->handler(e->private_value);
    bool again;
    {
      OS_global_lock_guard g;
      running = nullptr;
      // A cancel made while the handler ran ends the entry: its private
      // value may be gone already.
      again = result > 0 && !running_cancelled;
      if (again) {
        e->remaining = result;
        e->next = process_list;
        process_list = e;
      }
    }
    if (again) return;
    __mem_free(MEM_POOL_LPRAM, e);
  }
}

u32 bknd_process_cancel(bknd_process_handler handler, u64 private_value) {
  bknd_process_entry* found = nullptr;
  {
    OS_global_lock_guard g;
    if (running && running->handler == handler && running->private_value == private_value && !running_cancelled) {
      running_cancelled = true;
      return 0;
    }
    for (bknd_process_entry** p = &process_list; *p; p = &(*p)->next) {
      if ((*p)->handler == handler && (*p)->private_value == private_value) {
        found = *p;
        *p = found->next;
        break;
      }
    }
  }
  if (!found) return 0xFFFFFFFFu;
  __mem_free(MEM_POOL_LPRAM, found);
  return 0;
}

int cli_bkgnd_process(int, char**, int*) {
  OS_global_lock_guard g;
  for (const bknd_process_entry* e = process_list; e; e = e->next)
    UART_Print("Fn: %p Private: %p Start: %u Run Count: %u Remaining: %d%%\n", reinterpret_cast<void*>(e->handler),
               reinterpret_cast<void*>(e->private_value), e->start, e->run_count, e->remaining);
  return 0;
}

void bkgnd_process_init(void) {
  cli_register("bkgnd", nullptr, "process", cli_bkgnd_process, "Show all active background processes", 0);
}
