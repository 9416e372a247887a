// The once-a-second heartbeat and the command timeouts.
#include "tasks/heartbeat.h"

#include "cache/engine_services.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "halapi/ciss.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "parse/link_fault.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/rtc.h"
#include "ris/engine_services.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

u32 one_sec_tick;
u8 service_time_count;
u8 abort_needed;
u8 reset_drive;
u8 bus_reset_retry_counter;
u8 dbg_dump_done;

namespace {

constexpr const char* kHeartbeatFile = "tasks/heartbeat";
// Seconds from one stage to the next. A request whose first stage runs at tick 100 reaches stage 2
// at 103, stage 3 at 110 and the lockup at 128, unless it completes or is postponed.
constexpr u32 kStage2After = 3;
constexpr u32 kStage3After = 7;
constexpr u32 kStage5After = 18;
constexpr u32 kResetRetryAge = 8;
constexpr u32 kBusResetFailedDelay = 60;
constexpr u8 kBusResetRetries = 2;
constexpr u8 kAdapterResetting = 2;
constexpr u8 kAdapterFailed = 1;
constexpr u8 kDevResetRequested = 0x01;
constexpr u8 kDevResetRetryPending = 0x02;
constexpr u32 kDevResettable = 0x08;
constexpr u8 kDeviceTypeManaged = 7;
constexpr u32 kLinkFaultTimeout = 2;
constexpr u32 kLinkFaultReset = 11;
constexpr u32 kTaskAbort = 4;

// An expiry is due when it is not after now (with the wrap of the counter).
bool due(u32 expiry) { return static_cast<s32>(expiry - one_sec_tick) <= 0; }

// The head has no predecessor, so it is recognised by the list's head pointer; a set handler alone
// does not prove membership.
bool listed(const physical_request* r) {
  return r->timeout_handler && (IoPathVars.timeout_head == r || r->prev_outst);
}

// Does nothing for a request that is not listed, so it may be called twice. Clearing the links and
// the handler is what makes the second call harmless.
void unlink(physical_request* r) {
  if (!listed(r)) return;
  if (r->prev_outst)
    r->prev_outst->next_outst = r->next_outst;
  else
    IoPathVars.timeout_head = r->next_outst;
  if (r->next_outst)
    r->next_outst->prev_outst = r->prev_outst;
  else
    IoPathVars.timeout_tail = r->prev_outst;
  r->prev_outst = r->next_outst = nullptr;
  r->timeout_handler = nullptr;
}

// Keeps the list sorted by expiry; equal expiries keep insertion order.
void insert(physical_request* r, u32 expiry, physical_timeout_handler handler) {
  r->timeout_value = expiry;
  r->timeout_handler = handler;
  physical_request*& head = IoPathVars.timeout_head;
  physical_request*& tail = IoPathVars.timeout_tail;
  // The signed difference keeps the order across the counter's wrap: 2 - 0xFFFFFFFE is 4, so
  // expiry 2 counts as later. This holds while expiries lie less than 2^31 seconds apart.
  auto before = [](u32 a, u32 b) { return static_cast<s32>(a - b) < 0; };
  if (!head) {
    r->prev_outst = r->next_outst = nullptr;
    head = tail = r;
  } else if (!before(expiry, tail->timeout_value)) {
    r->prev_outst = tail;
    r->next_outst = nullptr;
    tail->next_outst = r;
    tail = r;
  } else if (before(expiry, head->timeout_value)) {
    r->prev_outst = nullptr;
    r->next_outst = head;
    head->prev_outst = r;
    head = r;
  } else {
    // The walk needs no null check: the head is not later than `expiry`, so it stops there at the
    // latest, and the tail is later, so `w` has a successor. Adding 20 to 10, 20, 30 steps back
    // from 30 and lands after the existing 20.
    physical_request* w = tail;
    while (before(expiry, w->timeout_value)) w = w->prev_outst;
    r->prev_outst = w;
    r->next_outst = w->next_outst;
    w->next_outst->prev_outst = r;
    w->next_outst = r;
  }
}

// `next` is passed by value, so a caller may hand in r->timeout_handler although unlink clears
// that field before the insertion.
void restage(physical_request* r, u32 seconds, physical_timeout_handler next) {
  unlink(r);
  insert(r, one_sec_tick + seconds, next);
}

u32 device_of(const physical_request* r) { return r->actual_drive; }

u32 outstanding_of(u32 device) {
  return device < PDD_DRIVES ? __atomic_load_n(&pdd[device].outstanding, __ATOMIC_RELAXED) : 0;
}

bool adapter_in_reset_delay(u32 adapter) {
  return adapter < RESET_RECOVERY_BUSES && bus_reset_delay_counter[adapter] != 0;
}

// Reads a big-endian address from CDB byte 2 on, eight bytes for a 16-byte CDB and four otherwise:
// 00 12 34 56 gives 0x123456. It serves only the alert text.
u64 cdb_lba(const physical_request* r) {
  const u8* c = r->cdb;
  u64 lba = 0;
  u32 bytes = r->cdb_length == 16 ? 8 : 4;
  for (u32 i = 0; i < bytes; ++i) lba = lba << 8 | c[2 + i];
  return lba;
}

void timeout_alert(const physical_request* r, const char* what) {
  const PALDeviceInfo_t* device = pal_device(device_of(r));
// The console prints "%08p" as the kernel does; the compiler's check does
// not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  sob_alert("Timeout PR=0x%08p D%03u DevType=%u DevState=0x%X Op=0x%02X LBA=0x%llX cmds=%u retry=%u reset=%u: %s\n",
            static_cast<const void*>(r), device_of(r), device ? device->PALDeviceType : 0u,
            device ? device->DevState : 0u, r->cdb[0], static_cast<unsigned long long>(cdb_lba(r)),
            outstanding_of(device_of(r)), r->retry_count, r->reset_count, what);
#pragma GCC diagnostic pop
}

// Stages 2 and 3: a device that may be reset on timeout gets a reset at the
// end of this heartbeat.
void ask_for_device_reset(physical_request* r, const char* what) {
  PALDeviceInfo_t* device = pal_device(device_of(r));
  // The state must be 0, so a device already marked for a reset or waiting for a retry is not
  // asked for again, however many of its requests expire.
  if (!device || device->PALDeviceType == PAL_DEVICE_SEP || device->PALDeviceType == kDeviceTypeManaged ||
      !(device->DevFlags & kDevResettable) || device->DevState != 0)
    return;
  timeout_alert(r, what);
  handle_link_fault(r, kLinkFaultReset);
  // The reset is only marked here, with the path the request used; reset_devices carries it out
  // after the timeout list has been worked through.
  device->DevState = static_cast<u8>(device->DevState | kDevResetRequested);
  device->ResetPath = r->path;
  reset_drive = 1;
}

// The list is sorted, so the first request not yet due ends the work. The head is read afresh each
// time because a handler may unlink or move requests. Runs under the global lock taken by
// heartbeat_task.
void fire_expired() {
  while (physical_request* r = IoPathVars.timeout_head) {
    if (!due(r->timeout_value)) break;
    const PALDeviceInfo_t* device = pal_device(device_of(r));
    // While a managed device waits for its reset to be retried, its timeouts are put off a second
    // at a time with the same handler, so that they do not escalate towards the lockup meanwhile.
    if (device && device->PALDeviceType == kDeviceTypeManaged && (device->DevState & kDevResetRetryPending)) {
      restage(r, 1, r->timeout_handler);
      continue;
    }
    physical_timeout_handler handler = r->timeout_handler;
    handler(r);
    // A handler that left the request at the head, due, would stop the
    // heartbeat here for good.
    if (IoPathVars.timeout_head == r && due(r->timeout_value)) restage(r, 1, r->timeout_handler);
  }
}

void send_aborts() {
  if (!abort_needed) return;
  abort_needed = 0;
  for (physical_request* r = IoPathVars.timeout_head; r;) {
    if (!(r->abort_on_timeout & ABORT_TO_SEND)) {
      r = r->next_outst;
      continue;
    }
    // Cleared before the abort is sent: the walk restarts from the head afterwards, and would
    // otherwise find the same request again without end.
    r->abort_on_timeout = static_cast<u8>(r->abort_on_timeout & ~ABORT_TO_SEND);
    const PALDeviceInfo_t* device = pal_device(device_of(r));
    // A device marked for a reset in this heartbeat gets no separate abort; the mark on the
    // request is used up all the same.
    if (!device || !(device->DevState & kDevResetRequested)) {
      u32 result = PAL_API_AbortTask(device_of(r), kTaskAbort, r->scsi_lun, &r->PALPhyReq);
      timeout_alert(r, result == 0 ? "ABORT SUCCEEDED" : "ABORT FAILED");
    }
    r = IoPathVars.timeout_head;  // the abort may have completed requests
  }
}

void reset_devices() {
  if (!reset_drive) return;
  reset_drive = 0;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    PALDeviceInfo_t* device = pal_device(d);
    if (!device || !(device->DevState & kDevResetRequested)) continue;
    u32 path = device->ResetPath;
    // An adapter still in its bus reset delay makes a device reset pointless for now, so the
    // request is dropped and the state returns to 0, which lets a later stage ask again.
    if (path < PAL_MAX_PATHS && adapter_in_reset_delay(device->Path[path].Adapter)) {
      device->DevState = 0;
      continue;
    }
    sob_alert("D%03u p%u: reset on timeout or link fault...\n", d, path);
    if (PAL_API_ResetDevice(d, path) == 0) {
      UART_Print("D%03u p%u: reset succeeded\n", d, path);
    } else {
      UART_Print("D%03u p%u cmds=%u: reset failed, locking up\n", d, path, outstanding_of(d));
      lockup_save_ints_enabled();
      lockup_at(__func__, kHeartbeatFile, 608, LU_SMGR_RESET_TARGET_ERROR, 0);
    }
  }
}

void retry_resets() {
  if (!(PALMGR.timer_flags & PAL_TIMER_FREEZE_RUNNING)) return;
  bool waiting = false;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    PALDeviceInfo_t* device = pal_device(d);
    if (!device || !(device->DevState & kDevResetRetryPending)) continue;
    // A start of 0 means the waiting time is not running yet. With a start at tick 100 the retry
    // is held at 108 (age 8) and made at 109.
    if (device->FreezeStart == 0 || one_sec_tick - device->FreezeStart <= kResetRetryAge) {
      waiting = true;
      continue;
    }
    device->DevState = static_cast<u8>(device->DevState & ~kDevResetRetryPending);
    device->FreezeStart = 0;
    // Counting from 0, two retries are made; when the wait runs out a third time the reset is
    // reported as failed.
    if (device->ResetRetryCount > 1) {
      PAL_API_DeviceResetFailed(d);
      continue;
    }
    ++device->ResetRetryCount;
    u32 path = device->ResetPath;
    // The path of the first reset may have left the device's path map since, so a current one is
    // asked for.
    if (path >= PAL_MAX_PATHS || !(device->PathMap & (1u << path))) path = PAL_API_GetDevicePath(d);
    if (PAL_API_ResetDevice(d, path) != 0) {
      UART_Print("D%03u p%u reset-retry failed, cmds=%u\n", d, path, outstanding_of(d));
      lockup_save_ints_enabled();
      lockup_at(__func__, kHeartbeatFile, 477, LU_SMGR_RESET_TARGET_ERROR, 0);
    }
    // The reset may have set the pending bit again; the timer flag must then stay set, or the
    // early return above would keep this retry from being looked at.
    if (device->DevState & kDevResetRetryPending) waiting = true;
  }
  if (!waiting) PALMGR.timer_flags &= ~PAL_TIMER_FREEZE_RUNNING;
}

void watch_bus_reset() {
  if (!bus_reset_occurred || PALMGR.PALRootCount == 0 || bus_reset_delay_counter[0] == 0) return;
  // Acts only in the heartbeat that brings the delay to 0; afterwards the check above returns
  // until the counter is set again.
  if (--bus_reset_delay_counter[0] != 0) return;
  u32 held = __atomic_load_n(&IoPathVars.adapter_outstanding[0], __ATOMIC_RELAXED);
  u8 state = PALRoot[0].state;
  if (held == 0 && state == 0) {
    bus_reset_retry_counter = 0;
    start_reset_recovery(0);
    return;
  }
  if (state == kAdapterResetting) sob_warning("Adapter %u bus reset not completed yet, cmds=%u\n", 0u, held);
  // Values 0, 1 and 2 pass, so three expiries come through here and the fourth is reported as a
  // failure. A failed adapter uses up an attempt without getting a reset.
  if (bus_reset_retry_counter <= kBusResetRetries) {
    ++bus_reset_retry_counter;
    if (state == kAdapterFailed) return;
    sob_warning("Adapter %u bus reset on retry threshold not exceeded\n", 0u);
    if (PAL_API_ResetAllPorts(0) != 0) {
      lockup_save_ints_enabled();
      lockup_at(__func__, kHeartbeatFile, 406, LU_SMGR_RESET_BUS_ERROR, 0);
    }
    return;
  }
  sob_warning("Adapter %u bus reset failed, cmds=%u\n", 0u, held);
  // Looks again in a minute. The retry counter is left as it is, so later expiries come straight
  // here until the adapter is found idle in state 0; the dump is made once only.
  bus_reset_delay_counter[0] = kBusResetFailedDelay;
  if (!dbg_dump_done) {
    PAL_API_DumpAdapterInfo(0);
    dbg_dump_done = 1;
  }
}

}  // namespace

// Replaces a timeout the request already has. Set at tick 100 for 5 seconds, it fires in the
// heartbeat that raises the tick to 105, so up to a second early, as the current second has partly
// passed.
void set_timeout_callback(physical_request* request, u32 seconds, physical_timeout_handler handler) {
  OS_global_lock_guard g;
  unlink(request);
  insert(request, one_sec_tick + seconds, handler);
}

void cancel_timeout_callback(physical_request* request) {
  OS_global_lock_guard g;
  unlink(request);
}

void reschedule_timeout_callback(physical_request* request, u32 seconds, physical_timeout_handler handler) {
  set_timeout_callback(request, seconds, handler);
}

void timeout_handler_stage1_abort(physical_request* r) {
  // Armed before any check, so that each early return below still leaves stage 2 to follow.
  restage(r, kStage2After, timeout_handler_stage2_reset);
  r->abort_on_timeout = ABORT_TIMED_OUT;
  u32 d = device_of(r);
  const PALDeviceInfo_t* device = pal_device(d);
  if (!device || device->DevState != 0) return;
  u8 type = device->PALDeviceType;
  u32 cmds = outstanding_of(d);
  if (type == PAL_DEVICE_SAS || type == kDeviceTypeManaged) {
    // Pass-through requests qualify at any retry count, others only when exactly two retries are
    // left; a disk must also have no other command outstanding.
    if (r->originator_code != ORIG_PASS_THROUGH && r->retry_count != 2) return;
    bool disk = !(drive_params && d < MAX_DRIVES && drive_params[d].non_disk_device_present);
    if (disk && cmds > 1) return;
  } else if (type == PAL_DEVICE_SEP) {
    if (cmds > 1 || r->retry_count == 0) return;
  } else {
    return;  // SATA devices get no abort
  }
  if (r->reset_count != 0 || handle_link_fault(r, kLinkFaultTimeout)) return;
  if (adapter_in_reset_delay(r->bus_id)) return;
  timeout_alert(r, "ABORT COMMAND");
  // Only marked here: an abort may complete requests and so change the list that fire_expired is
  // working on. send_aborts clears this bit and leaves ABORT_TIMED_OUT set.
  r->abort_on_timeout = static_cast<u8>(r->abort_on_timeout | ABORT_TO_SEND);
  abort_needed = 1;
}

void timeout_handler_stage2_reset(physical_request* r) {
  restage(r, kStage3After, timeout_handler_stage3_reset);
  ask_for_device_reset(r, "RESET DEVICE");
}

void timeout_handler_stage3_reset(physical_request* r) {
  restage(r, kStage5After, timeout_handler_stage5_lockup);
  ask_for_device_reset(r, "RE-RESET DEVICE");
}

void timeout_handler_stage5_lockup(physical_request* r) {
  unlink(r);
  timeout_alert(r, "LOCKUP");
  lockup_save_ints_enabled();
  lockup_at(__func__, kHeartbeatFile, 357, LU_SMGR_RESET_TARGET_ERROR, 0);
}

void heartbeat_task(u32) {
  if (thread_exit()) return;
  // The tick waits for the lock only while the firmware runs: a lockup keeps
  // the lock for good (on the controller the tick is never taken with
  // interrupts off), and a timer callback spinning on it would hold every
  // other timer, the lockup console's sleep between polls among them.
  while (!OS_int_global_try_disable()) {
    if (!__atomic_load_n(&tmr_running, __ATOMIC_SEQ_CST)) return;
    cpu_relax();
  }
  rtc_tick();
  // Advanced before fire_expired, which compares expiries with the new value.
  ++one_sec_tick;
  HAL_API_CISS_Heartbeat();
  adjust_vol_max_write_cache_lines();
  if (fault_injection_armed()) fault_injection_tick();
  if (mon_perf_after_hotplug_delayed && --mon_perf_after_hotplug_delayed == 0) mon_perf_after_hotplug = 1;
  // Sixty heartbeats make one service minute for each drive present.
  if (++service_time_count >= 60) {
    service_time_count = 0;
    for (u32 d = 0; d < MAX_DRIVES && drive_params; ++d)
      if (drive_params[d].drive_present) mp_add(d, MP_SERVICE_MINUTES, 1);
  }
  pms_timer_tick();
  watch_bus_reset();
  watch_driver_disabled();
  if (PALMGR.frozen_count)
    for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) check_device_iofreeze_timeout(d);
  // The order matters: the handlers mark aborts and resets, send_aborts skips devices marked for a
  // reset, and reset_devices then acts on those marks in the same heartbeat.
  fire_expired();
  send_aborts();
  reset_devices();
  retry_resets();
  check_for_cli_input();
  check_for_orlin_command();
  OS_int_global_enable();
}
