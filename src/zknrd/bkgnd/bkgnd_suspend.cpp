// Pausing background work: the firmware's own pause (counted, so pauses of
// different callers may overlap) and the host's (BKGND_DISABLE and
// BKGND_ENABLE), each acknowledged by the background task at its next pause
// check; a host resume after a pause with hot-plug events off finds every
// device again.
//
// Suspends and resumes run in the caller's task and sleep while they wait;
// the flags change under the global lock.
#include "bkgnd/bkgnd.h"
#include "bkgnd/housekeeping.h"

#include "bkgnd/bkgnd_services.h"
#include "bkgnd/rebuild_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "project_marlow/start.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "ris/drive_state.h"
#include "ris/ris_services.h"
#include "tasks/disk_discovery.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/task.h"

u8 background_pause;
u8 background_paused;
u8 host_background_pause;
u8 host_background_paused;
u8 disabled_background_paused;
u8 background_waiting_for_cli_bmic;
u8 sep_scan_flag;
u32 background_suspend_count;

namespace {

constexpr u32 kAllUnits = 64;
constexpr u8 kHotPlugOffByHost = 0x01, kHotPlugOffOther = 0x80;
constexpr u32 kRescanDelay = 1000;
constexpr u32 kResumeSettle = 100;
constexpr u32 kFailRemoved = 20;
constexpr u32 kUnreachableGrace = 500;

// The background task cannot acknowledge a pause for itself, and one that
// never started (start-up found no phy to enable) never will: nothing to
// wait for then.
bool can_wait() { return current_task_id() != TASK_BKGND && OS_thread_started(&task[TASK_BKGND]); }

// Waits until the background task acknowledges the pause, keeping queued
// host work moving; a task that waits for a console or BMIC command itself
// is in no step, so the wait ends then too.
//
// A step stops at once on drives their adapter cannot reach; one that has
// not within kUnreachableGrace of such a time waits on commands the adapter
// holds for its controller (an expand's chunk), which may never come back:
// the wait is given up (false) rather than keep the command that asked for
// the pause waiting as long.
bool wait_for_ack(const u8* acknowledged) {
  if (!can_wait()) return true;
  bool counting = false;
  u32 since = 0;
  while (!__atomic_load_n(acknowledged, __ATOMIC_ACQUIRE)) {
    if (background_waiting_for_cli_bmic || tasks_told_to_stop()) return true;
    if (!any_adapter_unreachable()) {
      counting = false;
    } else if (!counting) {
      counting = true;
      since = OS_time_get();
    } else if (OS_time_get() - since >= kUnreachableGrace) {
      UART_Print("Background work not paused: a background step waits for drives that cannot be reached\n");
      return false;
    }
    dispatch_ready_logicals();
    OS_sleep(1);
  }
  return true;
}

u32 cdb_word(const logical_request* request) {
  const u8* c = request->cdb;
  return static_cast<u32>(c[2]) << 24 | static_cast<u32>(c[3]) << 16 | static_cast<u32>(c[4]) << 8 | c[5];
}

// Forgets every device and enclosure and finds them again. A drive the
// scan no longer finds was pulled while hot-plug events were off: it is
// failed as removed now, so its units go on degraded at once instead of at
// their first request to it. A member found again after it was failed as
// removed (pulled earlier, or a write missed it while it was out) goes
// back to its units to be rebuilt, as its held insertion would have made
// it. The scan numbers the devices afresh, so on a
// board that numbers them in the order it finds them another drive may now
// hold a pulled drive's number: that number is failed as removed too, or
// its units would take the newcomer's blocks for their own.
void rediscover_devices() {
  u32 was_present = 0;
  static u8 serial[MAX_DRIVES][sizeof drive_parms::serial_number];
  static known_drives known;
  {
    OS_global_lock_guard g;
    remember_known_drives(&known);
    for (u32 d = 0; d < MAX_DRIVES; ++d) {
      if (!drive_present(d)) continue;
      was_present |= 1u << d;
      vmk_Memcpy(serial[d], drive_record(d)->serial_number, sizeof serial[d]);
    }
    PAL_MGR_Init(PALMGR_init);
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    // Every drive record as an undiscovered drive's: zero, no queue limit,
    // no device.
    schedule_drive_request_init();
    disable_hot_plug_events = 0;
  }
  UART_Print("calling PAL_API_ScanDevice()\n");
  PAL_API_ScanDevices();
  get_rediscovered_device_info(&known);
  initialize_sas_enclosures();
  check_phy_DWORD_errors(nullptr, nullptr);
  display_discovered_device_info();
  check_phy_DWORD_errors(nullptr, nullptr);
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!((was_present >> d) & 1u)) continue;
    const drive_parms* p = drive_record(d);
    bool same = drive_present(d) && p && vmk_Memcmp(p->serial_number, serial[d], sizeof serial[d]) == 0;
    if (same) continue;
    if (drive_present(d))
      UART_Print("D%03u is now another drive (serial %.20s, was %.20s)\n", d,
                 reinterpret_cast<const char*>(p->serial_number), reinterpret_cast<const char*>(serial[d]));
    fail_drive(d, nullptr, kFailRemoved);
  }
  take_back_rescanned_drives();
  update_drive_leds(65535);
}

}  // namespace

bool background_suspend(void) {
  bool acknowledged;
  {
    OS_global_lock_guard g;
    ++background_suspend_count;
    background_pause = 1;
    acknowledged = background_paused != 0;
  }
  if (!acknowledged) acknowledged = wait_for_ack(&background_paused);
  RPI_halt(kAllUnits);
  return acknowledged;
}

void background_hold(void) {
  OS_global_lock_guard g;
  ++background_suspend_count;
  background_pause = 1;
}

void background_resume(void) {
  {
    OS_global_lock_guard g;
    if (background_suspend_count == 0) return;
    if (--background_suspend_count != 0) return;
  }
  RPI_resume(kAllUnits);
  OS_global_lock_guard g;
  if (background_suspend_count == 0) background_pause = 0;
}

u32 bmic_background_suspend(logical_request* request) {
  bool acknowledged;
  {
    OS_global_lock_guard g;
    host_background_pause = 1;
    acknowledged = host_background_paused != 0;
  }
  if (!acknowledged && !wait_for_ack(&host_background_paused)) {
    // Refused: the host, told so, will not resume what it did not get.
    OS_global_lock_guard g;
    host_background_pause = 0;
    request->Status = BMIC_FAILED;
    return 1;
  }
  if (cdb_word(request) == 1) disable_hot_plug_events = 1;
  RPI_halt(kAllUnits);
  UART_Print("host background disk suspend (disable_hot_plug=%u)\n", disable_hot_plug_events);
  return 1;
}

u32 bmic_background_resume(logical_request* request) {
  UART_Print("host_background_resume (disable_hot_plug=%u, sep_scan=%u)\n", disable_hot_plug_events, sep_scan_flag);
  if ((disable_hot_plug_events & (kHotPlugOffByHost | kHotPlugOffOther)) && !sep_scan_flag) {
    if ((dual_domain_detected && !dual_domain_supported) || (PALMGR.flags & PAL_MGR_DEVICE_DROPPED)) {
      // The pause stays; the host is told the resume did not happen.
      UART_Print("host_background_resume: refused, devices cannot be rescanned; background stays suspended\n");
      request->Status = BMIC_FAILED;
      return 1;
    }
    if (IoPathVars.driver_disabled) {
      // Every device is identified again by commands to the drives, which
      // the switch holds: the rescan could not end (and would still be
      // running at the module's removal).
      UART_Print("host_background_resume: refused while drive I/O is held (driver_disabled); background stays suspended\n");
      request->Status = BMIC_FAILED;
      return 1;
    }
    UART_Print("host_background_resume: delay.\n");
    OS_sleep(kRescanDelay);
    if (adapters_reach_their_drives())
      rediscover_devices();
    else
      end_hold_without_rescan();
  }
  sep_scan_flag = 0;
  RPI_resume(kAllUnits);
  host_background_pause = 0;
  OS_sleep(kResumeSettle);
  return 1;
}

void background_resume_on_cfg_tbl_update(void) { host_background_pause = 0; }

void background_assume_primary(void) {
  surface_restart();
  rebuild_restart();
  chkblk_restart();
  blink_data = {};
  mon_perf_needed = 1;
  mon_perf_running = 0;
  bmp_physical_drive = 0;
  host_background_pause = 0;
}
