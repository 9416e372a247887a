// Stand-in until background activities are built: BKGND acknowledges a
// pause and runs the event log's share of a pass (hand events to a waiting
// host request, count down the request's time limit, generate test events
// when asked); IDLE only waits; media errors are counted, no drive self-test
// runs, a drive is held for a sanitize only when a test says so, no drive
// is taken for rapid parity initialisation, the bad-block list holds only
// the last block logged (and counts them), and no surface pass runs (its
// pass-start flags are what a test sets).
#include "bkgnd/bkgnd.h"
#include "os/os.h"
#include "parse/event_log.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

u32 Bkgnd_Events;
u8 host_background_pause;
u8 host_background_paused;
u32 background_stripe_lock_unit = 0xFFFFFFFFu;

void bkgnd_event_duties(u32* last) {
  check_for_event_to_host();
  u32 now = OS_time_get();
  if (now - *last > 100) {
    async_event_timeout_elapsed(now - *last);
    *last = now;
  }
  if (IoPathVars.diags_options & DIAGS_AUTO_GENERATE_EVENTS) auto_generate_event();
}

void Bkgnd_Disk_Task(u32) {
  u32 last = OS_time_get();
  while (!thread_exit()) {
    if (host_background_pause) host_background_paused = 1;
    bkgnd_event_duties(&last);
    OS_sleep(10);
  }
}

void Idle_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&Bkgnd_Events, EVENT_SLOT_IDLE, 0, &actual, 50);
}

void start_bkgnd_disk_task(void) { OS_thread_resume(&task[TASK_BKGND]); }

// The media-error log keeps nothing; no erase or sanitize ever runs, so the
// sense of one in progress (NOT READY, 0x04/0x1B) is the only one reported.
u32 standin_media_errors_logged;
u8 standin_surface_report_flags[64];

u8 surface_pass_report_flags(u32 unit) { return unit < 64 ? standin_surface_report_flags[unit] : 0; }
u32 standin_sanitizing_drives;
u8 dst_running[32];
u32 dst_start_time[32];
u32 is_drive_params_set_for_sanitizing(u32 drive) {
  return drive < 32 ? (__atomic_load_n(&standin_sanitizing_drives, __ATOMIC_RELAXED) >> drive) & 1u : 0;
}
u32 standin_bad_blocks_logged;
namespace {
u32 last_bad_drive = 0xFFFFFFFFu;
u64 last_bad_block;
}  // namespace

u32 known_bad_block(u32 drive, u64 block) { return drive == last_bad_drive && block == last_bad_block ? 1 : 0; }
void log_bad_block(u32 drive, u64 block, u64, u32, u32) {
  last_bad_drive = drive;
  last_bad_block = block;
  __atomic_add_fetch(&standin_bad_blocks_logged, 1, __ATOMIC_SEQ_CST);
}

void log_media_error(physical_request*) { __atomic_add_fetch(&standin_media_errors_logged, 1, __ATOMIC_SEQ_CST); }
u32 erase_kcq_sanitize_in_progress(u8 key, u8 code, u8 qualifier) {
  return key == 2 && code == 0x04 && qualifier == 0x1B ? 1 : 0;
}
void RPI_check_drive_capability(u32) {}
u32 RPI_undergoing_in_drive(u32) { return 0; }
