// Adapter reset recovery: the drives of a bus that was reset are held for
// the reset delay, then each that needs it gets one TEST UNIT READY (which
// passes the hold), and the queues go on when every one has completed.
#include "raid/reset_recovery.h"

#include "core/drive_params.h"
#include "core/internal_command.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"

u8 bus_reset_occurred;
u8 bus_reset_delay_counter[RESET_RECOVERY_BUSES];
logical_request* bus_reset_recovery_logical;
u8 drive_io_hold_ended;

namespace {

constexpr u8 kAdapterResetting = 2;
constexpr u8 kDeviceGoing = PAL_DEVSTATE_REMOVING;

// driver_disabled as the heartbeat last saw it.
u8 driver_disabled_seen;

// The adapter the drive is reached through, or all ones.
u32 bus_of(u32 drive) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) return ~0u;
  return e->Path[e->ActivePath].Adapter;
}

bool in_delay(u32 bus) { return bus < RESET_RECOVERY_BUSES && bus_reset_delay_counter[bus] != 0; }

u32 outstanding(u32 drive) { return __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED); }

// Takes the drive's requests in order of service and sends them until one
// is refused, which goes back at the head.
void resend_queue(u32 drive) {
  while (physical_request* r = elevator_dequeue(drive)) {
    if (queue_drive_request(r) != QDR_SENT) {
      elevator_queue(r, 1);
      return;
    }
  }
}

void send_recovery_command(u32 drive) {
  logical_request* l = bus_reset_recovery_logical;
  __atomic_add_fetch(&l->physical_count, 1, __ATOMIC_SEQ_CST);
  internal_command_desc d{};
  d.opcode = OP_TEST_UNIT_READY;
  d.drive = static_cast<u16>(drive);
  d.logical = l;
  d.physical = pdd[drive].recovery_request;
  internal_command(&d);
}

}  // namespace

void adapter_restart_init(void) {
  bus_reset_recovery_logical = alloc_logical_request();
  vmk_Memset(bus_reset_recovery_logical, 0, sizeof *bus_reset_recovery_logical);
  bus_reset_recovery_logical->sg = bus_reset_recovery_logical->simple_array;
  bus_reset_recovery_logical->fatal_phys_drive = 0xFF;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    pdd[d].recovery_request = alloc_physical_startup();
    pdd[d].recovery_request->reset_count = 0;
  }
}

void handle_adapter_reset(u32 bus) {
  OS_global_lock_guard g;
  if (bus >= RESET_RECOVERY_BUSES) return;
  PALRoot[bus].state = kAdapterResetting;
  bus_reset_occurred = 1;
  bus_reset_delay_counter[bus] = BUS_RESET_DELAY_SECONDS;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    if (bus_of(d) != bus) continue;
    PALDeviceInfo_t* e = pal_device(d);
    if (!(e->DevState & kDeviceGoing)) e->DevState = 0;
    if (drive_present(d)) pdd[d].bus_reset_seen = 1;
  }
  for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst)
    if (r->bus_id == bus) ++r->bus_resets_occurred;
}

void start_reset_recovery(u32 bus) {
  OS_global_lock_guard g;
  if (bus >= RESET_RECOVERY_BUSES) return;
  PALRootRecord& root = PALRoot[bus];
  if (root.flags & PAL_ADAPTER_RECOVER_WITHOUT_COMMANDS) {
    root.flags &= ~PAL_ADAPTER_RECOVER_WITHOUT_COMMANDS;
    bus_reset_occurred = 0;
    if (!in_delay(bus))
      for (u32 d = 0; d < PDD_DRIVES; ++d)
        if (bus_of(d) == bus && !outstanding(d)) resend_queue(d);
    return;
  }
  if (bus_reset_recovery_logical) bus_reset_recovery_logical->request_type = RT_RESET_RECOVERY;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    if (bus_of(d) != bus || !pdd[d].recovery_request || !(drive_present(d) || pdd[d].queued)) continue;
    if (pal_device(d)->DevFlags & PAL_DEVFLAG_END_DEVICE)
      pdd[d].reset = 1;
    else if (!in_delay(bus) && !outstanding(d))
      resend_queue(d);
  }
  bool sent = false;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    if (bus_of(d) != bus || !pdd[d].recovery_request) continue;
    if (pdd[d].reset && bus_reset_recovery_logical) {
      sent = true;
      send_recovery_command(d);
    } else {
      pdd[d].recovery_request->reset_count = 0;
    }
  }
  if (!sent) check_reset_recovery_complete();
}

void restart_device(u32 drive) {
  OS_global_lock_guard g;
  if (drive >= PDD_DRIVES || in_delay(bus_of(drive)) || outstanding(drive)) return;
  resend_queue(drive);
}

void restart_adapter(u32 bus) {
  OS_global_lock_guard g;
  for (u32 d = 0; d < PDD_DRIVES; ++d)
    if (bus_of(d) == bus) restart_device(d);
}

void watch_driver_disabled(void) {
  OS_global_lock_guard g;
  u8 now = IoPathVars.driver_disabled;
  // Nothing else looks at the switch when it goes off (the console writes
  // it as a plain variable): the requests it refused wait in their drives'
  // queues until something sends them.
  if (driver_disabled_seen && !now)
    for (u32 d = 0; d < PDD_DRIVES; ++d) restart_device(d);
  driver_disabled_seen = now;
}

void release_drive_io_hold(void) {
  OS_global_lock_guard g;
  __atomic_store_n(&drive_io_hold_ended, static_cast<u8>(1), __ATOMIC_SEQ_CST);
  if (!IoPathVars.driver_disabled && !driver_disabled_seen) return;
  IoPathVars.driver_disabled = 0;
  driver_disabled_seen = 1;
  watch_driver_disabled();
}

void check_reset_recovery_complete(void) {
  OS_global_lock_guard g;
  if (PALMGR.PALRootCount == 0) {
    bus_reset_occurred = 0;
    return;
  }
  for (u32 b = 0; b < RESET_RECOVERY_BUSES; ++b)
    if (in_delay(b) || reset_recovery_requests_pending(b)) return;
  bus_reset_occurred = 0;
}

u32 drive_unreachable(u32 drive) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) return 0;
  const PALRootRecord* root = e->Path[e->ActivePath].PALRootPtr;
  return root && (root->flags & PAL_ADAPTER_UNREACHABLE) ? 1 : 0;
}

u32 drive_adapter_away(u32 drive) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) return 0;
  const PALRootRecord* root = e->Path[e->ActivePath].PALRootPtr;
  return root && (root->flags & (PAL_ADAPTER_UNREACHABLE | PAL_ADAPTER_RECOVERING)) ? 1 : 0;
}

u32 any_adapter_unreachable(void) {
  for (u32 a = 0; a < PAL_MAX_ADAPTERS; ++a)
    if (PALRoot[a].flags & PAL_ADAPTER_UNREACHABLE) return 1;
  return 0;
}

u32 unreachable_gives_up(const physical_request* r) {
  // Rebuild work is not held: a rebuild step holds the background task,
  // and with it every pause of background work, for as long as it waits.
  // Its worker takes such a failure for a stop, not for a bad block.
  constexpr u32 kWaitsForTheAdapter = RT_HOST | RT_FLUSH | RT_CACHE_READ_FILL | RT_RESET_RECOVERY;
  // Parity initialisation writes zeros: its range is written again later,
  // and a pause of background work waits for its commands in flight.
  if (r->originator_code == ORIG_RPI) return drive_unreachable(r->actual_drive);
  if (r->originator_code != ORIG_INTERNAL_COMMAND) return 0;
  const logical_request* l = r->logical;
  if (l && (l == bus_reset_recovery_logical || (l->request_type & kWaitsForTheAdapter))) return 0;
  return drive_unreachable(r->actual_drive);
}

u32 reset_recovery_requests_pending(u32 bus) {
  for (u32 d = 0; d < PDD_DRIVES; ++d)
    if (pdd[d].reset && bus_of(d) == bus) return 1;
  return 0;
}
