// The BKGND task: one cooperative loop that does its housekeeping on every
// pass, then chooses one step of one long activity, and the IDLE task.
//
// Everything here runs in the BKGND task (the IDLE task's loop at the end);
// the pause check and the async-event count-down take the global lock.
#include "bkgnd/bkgnd.h"

#include "bkgnd/bkgnd_services.h"
#include "bkgnd/housekeeping.h"
#include "bkgnd/rebuild_services.h"
#include "bmic/fault_injection.h"
#include "cache/cache.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ecc.h"
#include "monitor/engine_services.h"
#include "monitor/perf_stats.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "ris/drive_state.h"
#include "ris/event_section.h"
#include "ris/membership.h"
#include "ris/ris_save.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/parse_task.h"
#include "tasks/task.h"

u32 Bkgnd_Events;

u32 last_host_activity_time;
u32 last_sa_time;
u32 last_ssd_usage_check;
u32 ssd_usage_check_time = 180000;
u32 last_check_alarm_pages;
u32 last_check_sep_sob;
u32 last_spindown_check_time;
u32 toggle_wce_drive;
u32 last_batt_check_time;
u32 last_fbwc_check_time;
u32 last_mp_time;
u8 mon_perf_needed;
u8 mon_perf_running;
u8 mp_command_pending;
u8 surface_analysis_needed;
u32 surface_analysis_countdown_timer;
u8 drive_test_needed;
u8 dst_running[32];
u32 dst_start_time[32];

// Kept by drive error recovery, which checks expander phys itself too.
extern u32 last_expander_check_time;

namespace {

constexpr u32 kTicksPerDay = 8640000;
constexpr u32 kAsyncCheckTicks = 100;
constexpr u32 kExpanderCheckTicks = 65999;
constexpr u32 kBatteryCheckTicks = 2500;
constexpr u32 kAlarmPageTicks = 6100;
constexpr u32 kSepDumpTicks = 8999;
constexpr u32 kMonPerfForceTicks = 240001;
constexpr u32 kSpinDownTicks = 5700;
constexpr u8 BAD_MODEL_NO_SPIN_DOWN = 0x01;
constexpr u32 kSurfaceEventLimit = 75;
constexpr u8 FBWC_CHECK_FLAGS = 13, FBWC_CHECK_BYTE = 14;
constexpr u32 DIAGS_SURFACE_OFF = 1u << 4;
constexpr u32 NVRAM_FLAGS = 332;
constexpr u8 NVRAM_DUMB_HBA = 0x08;
constexpr u32 kIdleWaitTenths = 50;  // the event wait counts 100 ms units: 5 s
constexpr u32 kOutOfReachSleep = 10;

// State kept across passes.
struct loop_state {
  u32 last_async_check;
  bool mp_waiting;
  u32 mp_wait_start;
  bool mp_force;
  u32 self_test_drive;
  u32 last_daily;
  u32 pass_event_cursor;
  bool out_of_reach;
};
loop_state L;
// Per unit: the surface-pass count last seen by the pass-event walk and by
// the day counters.
u32 pass_event_counts[MAX_LOGICAL_UNITS];
u32 day_counts[MAX_LOGICAL_UNITS];

// thread_exit says so once (and says so on the console): remembered.
bool stop_seen;
bool stop() {
  if (!stop_seen && thread_exit()) stop_seen = true;
  return stop_seen;
}

bool counts_for_surface(const logical_data& ld) {
  return ld.volume_state == VOL_STATE_OK && ld.fault_tolerance != FT_RAID0;
}

// Step 2: the polls that go on even while paused.
void poll_block() {
  if (i2c_writes_pending.total_count) process_deferred_i2c_writes();
  check_for_event_to_host();
  check_for_cli_input();
  check_for_orlin_command();
}

// Step 3.
void predictive_failures() {
  if (!predictive_failure_service_needed) return;
  predictive_failure_service_needed = 0;
  const rebuild_progress* r = rebuild_position();
  for (u32 d = 0; d < 32; ++d) {
    drive_parms* f = drive_record(d);
    if (!f || !drive_present(d) || !f->predictive_failure_detected) continue;
    if (rebuild_running && r->drive_rebuilding == d && !r->spare_flag) {
      predictive_failure_service_needed = 1;
      continue;
    }
    f->predictive_failure_detected = 0;
    predictive_fail_drive(d);
  }
}

// Step 5: the async-event count-down and host activity; the idle ticks.
u32 host_activity(u32 now) {
  if (now - L.last_async_check > kAsyncCheckTicks) {
    async_event_timeout_elapsed(now - L.last_async_check);
    OS_thread_relinquish();
    L.last_async_check = now;
  }
  if (IoPathVars.host_io_seen || PAL_API_AccelIORcvd()) {
    IoPathVars.host_io_seen = 0;
    surface_analysis_needed = 0;
    last_host_activity_time = now;
  }
  return now - last_host_activity_time;
}

// Step 6.
void mon_perf_due(u32 now, u32 idle) {
  if (global_ris && !mon_perf_needed && idle > 1 && global_ris->ctlr.mp_interval) {
    u32 since = now - last_mp_time;
    if (since > global_ris->ctlr.mp_interval * 6000u || (mp_save_needed_due_to_drive_errors && since > 30000))
      mon_perf_needed = 1;
  }
  if (mon_perf_after_hotplug || mon_perf_needed || mon_perf_running) {
    if (!L.mp_waiting) {
      L.mp_waiting = true;
      L.mp_wait_start = now;
    } else if (now - L.mp_wait_start >= kMonPerfForceTicks) {
      L.mp_force = true;
    }
  } else {
    L.mp_waiting = false;
    L.mp_force = false;
  }
}

// Step 7: true when the task may go on; false while a pause holds it.
bool pause_check() {
  bool paused;
  {
    OS_global_lock_guard g;
    background_paused = background_pause;
    host_background_paused = host_background_pause;
    disabled_background_paused = IoPathVars.io_frozen;
    paused = background_paused || host_background_paused || disabled_background_paused || powerup_flush_needed();
  }
  return !paused;
}

// The write-cache toggle test: the next present drive whose write cache can
// be changed has it turned the other way.
void toggle_next_drive_cache() {
  for (u32 tries = 0; tries < MAX_DRIVES; ++tries) {
    toggle_wce_drive = (toggle_wce_drive + 1) % MAX_DRIVES;
    const drive_parms* p = drive_record(toggle_wce_drive);
    if (p && p->drive_present && p->write_cache_changeable) {
      configure_drive_cache(toggle_wce_drive, nullptr, nullptr);
      return;
    }
  }
}

// Steps 8 to 19: housekeeping at their periods.
void housekeeping(u32 now) {
  if (!last_expander_check_time || now - last_expander_check_time > kExpanderCheckTicks) {
    last_expander_check_time = now;
    check_phy_DWORD_errors(nullptr, nullptr);
    OS_thread_relinquish();
  }
  bool fbwc_every_pass = (fbwc_flash_data[FBWC_CHECK_FLAGS] & 0x04) && fbwc_flash_data[FBWC_CHECK_BYTE];
  if (fbwc_every_pass) {
    last_fbwc_check_time = now;
    check_batteries(now);
  }
  if (!last_batt_check_time || now - last_batt_check_time >= kBatteryCheckTicks) {
    last_batt_check_time = now;
    if (!(fbwc_flash_data[FBWC_CHECK_FLAGS] & 0x04)) check_batteries(now);
    if (IoPathVars.diags_options & DIAGS_AUTO_GENERATE_EVENTS) auto_generate_event();
    if (IoPathVars.diags_options & DIAGS_TOGGLE_DRIVE_CACHE) toggle_next_drive_cache();
    check_for_bit_bucket_writes();
    OS_thread_relinquish();
  }
  if (cache_nvram_contents_updated) {
    cache_nvram_contents_updated = 0;
    I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
  }
  if (ecc_error_needs_logging) {
    // The parity-error log's copy in the configuration is saved with it.
    ecc_error_needs_logging = 0;
    save_ris_needed = 1;
  }
  if (save_ris_needed) {
    save_ris_needed = 0;
    save_ris();
  }
  bkgnd_self_test_poll(L.self_test_drive);
  L.self_test_drive = (L.self_test_drive + 1) % 32;
  bkgnd_blink_timer(now);
  if (call_inject_fault_task) inject_fault_from_bkgnd_task();
  bool frozen = IoPathVars.io_frozen != 0;
  if ((PALMGR.flags & PAL_MGR_MGMT_CHANGED) && !frozen) {
    PALMGR.flags = static_cast<u8>(PALMGR.flags & ~PAL_MGR_MGMT_CHANGED);
    update_box_cabling_status();
  }
  update_logical_unit_redundant_path_flags(0, MAX_LOGICAL_UNITS);
  if (now - last_ssd_usage_check >= ssd_usage_check_time && !frozen) {
    bkgnd_ssd_usage_check();
    last_ssd_usage_check = now;
  }
  if (now - last_check_alarm_pages >= kAlarmPageTicks && !frozen) {
    last_check_alarm_pages = now;
    bkgnd_enclosure_pass(now);
    OS_thread_relinquish();
  }
  if (led_update_needed) {
    // Cleared first: an update asked for while this one runs is made by the
    // next pass.
    led_update_needed = 0;
    update_drive_leds(65535);
  }
  if (now - last_check_sep_sob > kSepDumpTicks && !frozen) {
    last_check_sep_sob = now;
    bkgnd_sep_message_dump(now);
  }
  if (!(local_nvram_contents[NVRAM_FLAGS] & NVRAM_DUMB_HBA) && logical_io_count() == 0 && !L.out_of_reach)
    check_media_errors();
  bkgnd_per_drive_pass();
}

// While an adapter cannot reach its drives (its controller has not come
// back from a reset) no activity starts and no logged block is retested:
// their commands would fail unsent, and a rebuild, a surface pass or a
// retest would take that for the drives' own failures. A step that met it
// stopped where it stood; once the drives can be reached again the work
// goes on, and the units are searched again for a rebuild.
bool drives_out_of_reach() {
  const bool out = any_adapter_unreachable() != 0;
  if (out != L.out_of_reach) {
    L.out_of_reach = out;
    UART_Print(out ? "Background work waits: the drives cannot be reached\n"
                   : "Background work goes on: the drives can be reached again\n");
    if (!out) rebuild_needed = 1;
  }
  return out;
}

void run_activity(bkgnd_activity a, u32 now) {
  switch (a) {
    case BKGND_EXPAND_FOR_HOST:
    case BKGND_EXPAND:
      expand();
      break;
    case BKGND_MON_PERF_HOTPLUG:
    case BKGND_MON_PERF:
      mon_perf();
      last_mp_time = now;
      break;
    case BKGND_DRIVE_TEST:
      // A cycle gives way for a tick: drives that answer at once would
      // otherwise keep the task from ever waiting, and the blink's end
      // is judged by the time that passes.
      drive_test_cycle();
      OS_sleep(1);
      break;
    case BKGND_REBUILD:
      rebuild();
      break;
    case BKGND_ERASE:
      erase();
      break;
    case BKGND_SURFACE:
      surface_analysis();
      last_sa_time = now;
      break;
    case BKGND_SLEEP:
      OS_sleep(2);
      break;
  }
}

void one_pass() {
  bknd_process_run();
  if (stop()) return;
  for (;;) {
    poll_block();
    predictive_failures();
    u32 now = OS_time_get();
    services_update(now);
    process_diag_tests();
    u32 idle = host_activity(now);
    mon_perf_due(now, idle);
    if (pause_check()) break;
    if (stop()) return;
    if (host_waiting_on_expanding_stripe && !disabled_background_paused) {
      expand();
      return;
    }
    OS_sleep(1);
    bknd_process_run();
    if (stop()) return;
  }

  u32 now = OS_time_get();
  u32 idle = now - last_host_activity_time;
  const bool out_of_reach = drives_out_of_reach();
  // While drive I/O is held by hand (driver_disabled) background work and
  // the housekeeping's drive commands wait as well: a command this task sent
  // would wait in the drive's queue, and with it this task, which also runs
  // the console line that lets the I/O go again.
  if (IoPathVars.driver_disabled) {
    OS_sleep(kOutOfReachSleep);
    return;
  }
  housekeeping(now);
  if (out_of_reach) {
    OS_sleep(kOutOfReachSleep);
    return;
  }

  if (!global_ris) {
    if (is_erase_needed()) erase();
    if (!global_ris) {
      OS_sleep(2);
      return;
    }
  }
  if (abnormal_volume_state) {
    OS_sleep(2);
    return;
  }
  if (now - L.last_daily > kTicksPerDay) {
    bkgnd_daily_surface_bookkeeping();
    L.last_daily = now;
  }
  RPI_start();
  RPI_complete_unit_in_bkgnd();
  // Those may sleep, and the configuration may be gone when they return.
  if (!global_ris) {
    OS_sleep(2);
    return;
  }

  const ris_controller& c = global_ris->ctlr;
  surface_delay_input sd{};
  sd.delay = c.surface_delay;
  sd.idle = idle;
  sd.since_change = now - surface_last_change_time();
  sd.since_step = now - last_sa_time;
  sd.in_progress = surface_pass_in_progress() != 0;
  sd.disabled = (IoPathVars.diags_options & DIAGS_SURFACE_OFF) || abnormal_volume_state;

  bkgnd_activity_input in{};
  in.host_waiting_on_expanding_stripe = host_waiting_on_expanding_stripe;
  in.mon_perf_after_hotplug = mon_perf_after_hotplug;
  in.mon_perf_running = mon_perf_running;
  in.mon_perf_needed = mon_perf_needed;
  in.mp_command_pending = mp_command_pending;
  in.mon_perf_after_hotplug_delayed = mon_perf_after_hotplug_delayed;
  in.mon_perf_forced = L.mp_force;
  in.idle = idle;
  in.logical_io_count = logical_io_count();
  in.drive_test_needed = drive_test_needed;
  in.expand_running = IoPathVars.expand_running;
  in.expand_needed = IoPathVars.expand_needed;
  in.expand_disabled = expand_disable_code() != 0;
  in.expand_priority = c.xp != 0;
  in.rebuild_needed = rebuild_needed || rebuild_units_remaining;
  in.rebuild_running = rebuild_running;
  in.rebuild_priority = c.rp != 0;
  in.erase_needed = is_erase_needed();
  bkgnd_activity a = bkgnd_choose_activity(in);
  if (a == BKGND_SURFACE || a == BKGND_SLEEP) {
    bkgnd_spare_spin_down(now);
    surface_delay_result r = surface_delay_decision(sd);
    surface_analysis_needed = r.needed;
    surface_analysis_countdown_timer = r.countdown;
    a = surface_analysis_needed && !IoPathVars.expand_needed ? BKGND_SURFACE : BKGND_SLEEP;
  }
  run_activity(a, now);
}

}  // namespace

surface_delay_result surface_delay_decision(const surface_delay_input& in) {
  const u32 delay = in.delay;
  if (delay == 0 || in.disabled) return {false, 0};
  if (delay == 1) return {true, 0};
  const u32 idle_t = static_cast<u32>(u64{in.idle} * 10 / 100);
  const u32 step_t = static_cast<u32>(u64{in.since_step} * 10 / 100);
  if (idle_t > delay) return {true, 0};
  if (in.in_progress && idle_t != 0) return {true, 0};
  // With the default delay, two days after the last change the idle time
  // needed shrinks as the change ages; short of it, the rules below decide.
  if (delay == 150 && in.since_change > 17280000 && idle_t > 1296000000u / in.since_change) return {true, 0};
  u32 limit;
  if (in.in_progress) {
    if (in.since_change > 2879999) return {true, 0};
    limit = delay / 15;
  } else {
    limit = in.since_change >= 25920001 ? delay : 0xFFFFFFFFu;
  }
  if (limit > step_t) return {false, delay - idle_t};
  return {true, 0};
}

bkgnd_activity bkgnd_choose_activity(const bkgnd_activity_input& in) {
  const bool host_quiet = in.idle != 0 || in.logical_io_count == 0;
  if (in.host_waiting_on_expanding_stripe) return BKGND_EXPAND_FOR_HOST;
  if ((in.mon_perf_after_hotplug || in.mon_perf_running) && !in.mp_command_pending &&
      !in.mon_perf_after_hotplug_delayed && (in.mon_perf_forced || (in.idle > 1 && in.logical_io_count == 0)))
    return BKGND_MON_PERF_HOTPLUG;
  if (in.drive_test_needed) return BKGND_DRIVE_TEST;
  if (!in.expand_running) {
    if (in.rebuild_running) {
      if (host_quiet || in.rebuild_priority) return BKGND_REBUILD;
      if (in.erase_needed) return BKGND_ERASE;
    } else if (in.rebuild_needed) {
      return BKGND_REBUILD;
    } else if (in.erase_needed) {
      return BKGND_ERASE;
    }
  }
  if (!in.rebuild_running) {
    if (in.expand_needed && !in.expand_running && !in.expand_disabled) return BKGND_EXPAND;
    if (in.expand_running && (host_quiet || in.expand_priority)) return BKGND_EXPAND;
  }
  if (in.mon_perf_needed && !in.mp_command_pending && !in.mon_perf_after_hotplug_delayed &&
      (in.mon_perf_forced || (in.idle != 0 && in.logical_io_count == 0)))
    return BKGND_MON_PERF;
  return in.surface_needed ? BKGND_SURFACE : BKGND_SLEEP;
}

void bkgnd_daily_surface_bookkeeping(void) {
  if (!global_ris) return;
  ris_array_config& a = global_ris->array_config;
  u32 events = 0, u = L.pass_event_cursor;
  for (; u < MAX_LOGICAL_UNITS && events < kSurfaceEventLimit; ++u) {
    logical_data& ld = a.unit[u].current;
    if (!counts_for_surface(ld)) {
      pass_event_counts[u] = 0;
      continue;
    }
    u32 counter = ld.surface_words[0];
    if (counter > pass_event_counts[u]) {
      log_event(5, 2, 7, u, counter, 0, 0, 0);
      ++events;
      if (ld.byte541 > 6) UART_Print("Logical drive U%02u has completed a surface analysis pass.\n", u);
    }
    pass_event_counts[u] = counter;
  }
  L.pass_event_cursor = u >= MAX_LOGICAL_UNITS ? 0 : u;

  bool changed = false;
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    logical_data& ld = a.unit[v].current;
    if (!counts_for_surface(ld)) {
      day_counts[v] = 0;
      continue;
    }
    u32 counter = ld.surface_words[0];
    if (counter > day_counts[v]) {
      ld.byte541 = 0;
    } else {
      ld.byte541 = ld.byte541 == 255 ? 245 : static_cast<u8>(ld.byte541 + 1);
      if (ld.byte541 % 7 == 0)
        UART_Print("Logical drive U%02u has not completed a Surface Analysis pass in %u days.\n", v, ld.byte541);
    }
    day_counts[v] = counter;
    changed = true;
  }
  if (changed) save_ris_needed = 1;
}

void bkgnd_event_duties(u32* last) {
  check_for_event_to_host();
  u32 now = OS_time_get();
  if (now - *last > kAsyncCheckTicks) {
    async_event_timeout_elapsed(now - *last);
    *last = now;
  }
  if (IoPathVars.diags_options & DIAGS_AUTO_GENERATE_EVENTS) auto_generate_event();
}

void bkgnd_spare_spin_down(u32 now) {
  if (now - last_spindown_check_time <= kSpinDownTicks) return;
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    const drive_parms* p = drive_record(d);
    if (!p || !p->drive_present || p->isDriveSpunDown) continue;
    if (now - p->last_access_time <= kSpinDownTicks) continue;
    if (pdd[d].queued || __atomic_load_n(&pdd[d].outstanding, __ATOMIC_ACQUIRE)) continue;
    if (!inactive_spare(d) || (p->bad_drive_model_flags & BAD_MODEL_NO_SPIN_DOWN)) continue;
    RequestDriveSpinUpOrDown(d, 0, nullptr, nullptr);
  }
  last_spindown_check_time = now;
}

void start_bkgnd_disk_task(void) {
  if (!diag_data_retention_testing_active()) finish_expand();
  update_drive_leds(65535);
  OS_thread_resume(&task[TASK_BKGND]);
  OS_sleep(1);
}

void Bkgnd_Disk_Task(u32) {
  stop_seen = false;
  u32 now = OS_time_get();
  L = loop_state{};
  L.last_async_check = now;
  mon_perf_needed = 1;
  erase_restart();
  rebuild_restart();
  if (rebuild_needed && !abnormal_volume_state && !IoPathVars.expand_running && !IoPathVars.expand_needed)
    rebuild();
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) pass_event_counts[u] = day_counts[u] = 0;
  surface_restart();
  ddff_scan_drives();
  last_sa_time = OS_time_get();
  bkgnd_process_init();
  drvr_initiate_periodic_sampling();
  while (!stop()) one_pass();
}

void Idle_Task(u32) {
  bool cache_test_done = false;
  while (!thread_exit()) {
    // With no phy enabled the background task never starts: this task then
    // runs the console's lines in its place (the console wakes it).
    if (cli_lines_run_in_idle_task()) check_for_cli_input();
    // While performance statistics are gathered the wait is taken a tenth
    // at a time: a tenth that passes with nothing to do is idle time for
    // their busy figure. (Their start wakes this task.)
    u32 actual;
    for (u32 t = 0; t < kIdleWaitTenths && !tasks_told_to_stop();) {
      u32 step = IoPathVars.pms_running ? 1 : kIdleWaitTenths - t;
      if (OS_event_flags_get(&Bkgnd_Events, EVENT_SLOT_IDLE, 0, &actual, step) == OS_SUCCESS) break;
      t += step;
      if (step == 1) pms_idle_tick();
    }
    bool log = false;
    {
      OS_global_lock_guard g;
      if (log_ecc_error) {
        log_ecc_error = 0;
        log = true;
      }
    }
    if (log) log_event(2, 1, 0, 0, 0, 0, 0, 0);
    if (idle_cache_test_enabled() && !cache_test_done && !diag_data_retention_testing_active()) {
      initialize_cache_LFSR();
      cache_test_done = true;
    }
  }
}
