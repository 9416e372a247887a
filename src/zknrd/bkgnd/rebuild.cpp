// The rebuild activity: which unit and drive to rebuild next, one iteration
// of blocks per call from the background task, the checks between
// iterations, the progress record kept in the configuration image at most
// once a minute, the end of a rebuild with its status, and the restart.
// The work of an iteration is the unit's level's (raid_api slots 5 and 6).
//
// BKGND task; the start, the spare flags and the end are written under the
// global lock. The queueing path reads the record without the lock: its
// fields are bytes and aligned words that only this task writes.
#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/rebuild_record.h"
#include "bkgnd/rebuild_services.h"
#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "parse/error_task.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "raid/drive_cache_control.h"
#include "raid/layout.h"
#include "raid/level_operations.h"
#include "raid/raid_api.h"
#include "raid/regeneration.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/event_section.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"

rebuild_progress rp;
logical_data* rp_logical;
u8 rebuild_running;
u32 rebuild_units_remaining;
u16 rebuild_aborted_map[2];
u8 background_stripe_lock_unit = NO_STRIPE_LOCK_UNIT;

namespace {

constexpr u8 NONE = 255;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
constexpr u32 kSaveInterval = 60001;
// The unit's first flag byte (`uf`) and second (`srf`), and the spare flags
// of its spare status byte.
constexpr u8 UF_REBUILD_READ_ERROR = 0x01, UF_REBUILD_DRIVE_FAILED = 0x02, UF_ZONES_SKIPPED = 0x10;
constexpr u8 SRF_BAD_BLOCKS = 0x30;
constexpr u8 SPARE_REBUILDING = 0x02, SPARE_SECOND = 0x40;
constexpr u8 SA_CTL_NO_RETRY_REARM = 0x08;
constexpr u8 DCF_KEEP_PROGRESS_WITH_CACHE = 0x01, DCF_NO_ZONE_SKIP = 0x08, DCF_NEVER_WRITTEN_MAP = 0x10;
constexpr u32 MP_REBUILDS_DONE = 15, MP_REBUILDS_FAILED = 17;
constexpr u32 FAIL_REBUILD_WRITE = 17, FAIL_REPLACED_BY_SPARE = 55;
constexpr u32 kDefinedStatuses = 0x1F;

rebuild_progress& stored() { return global_ris->array_config.rebuild[0]; }

bool wide(const rebuild_progress& r) { return r.blocks_left_to_rebuild == kAllOnes; }
u64 next_block(const rebuild_progress& r) { return wide(r) ? r.large_current_block : r.current_block; }
u64 blocks_left(const rebuild_progress& r) { return wide(r) ? r.big_blocks_left_to_rebuild : r.blocks_left_to_rebuild; }
void set_position(u64 next, u64 left) {
  if (wide(rp)) {
    rp.large_current_block = next;
    rp.big_blocks_left_to_rebuild = left;
  } else {
    rp.current_block = static_cast<u32>(next);
    rp.blocks_left_to_rebuild = static_cast<u32>(left);
  }
}

u16 hot_plugs_of(u32 drive) {
  const drive_parms* f = drive_record(drive);
  return f ? f->hot_plugs : 0;
}

void set_aborted(u32 drive) { rebuild_aborted_map[drive / 16] = static_cast<u16>(rebuild_aborted_map[drive / 16] | (1u << (drive % 16))); }
bool aborted(u32 drive) { return drive < 32 && (rebuild_aborted_map[drive / 16] >> (drive % 16)) & 1; }

// Step 3: the unit search from the record's unit. False when it ends
// without a unit.
bool search() {
  for (;;) {
    if (!global_ris) {
      rebuild_units_remaining = 0;
      return false;
    }
    u32 u = rp.unit < MAX_LOGICAL_UNITS ? rp.unit : 0;
    rp.unit = static_cast<u8>(u);
    logical_data* ld = &global_ris->array_config.unit[u].current;
    rp_logical = ld;
    if (ld->volume_state != VOL_STATE_UNUSED && ld->fault_tolerance < RAID_API_ROWS &&
        raid_api[ld->fault_tolerance].rebuild_init)
      raid_api[ld->fault_tolerance].rebuild_init(ld);
    else
      rp.drive_rebuilding = NONE;
    bool wanted = ld->volume_state == VOL_STATE_NEEDS_REBUILD || ld->volume_state == VOL_STATE_REBUILDING;
    if (wanted && rp.drive_rebuilding < NONE) return true;
    rebuild_aborted_map[0] = rebuild_aborted_map[1] = 0;
    rp.unit = static_cast<u8>((u + 1) % MAX_LOGICAL_UNITS);
    rp.drive_rebuilding = NONE;
    if (--rebuild_units_remaining == 0) {
      background_stripe_lock_unit = NO_STRIPE_LOCK_UNIT;
      return false;
    }
  }
}

// Step 4.
void start_unit() {
  u32 u = rp.unit;
  u8 d = rp.drive_rebuilding;
  logical_data* ld = rp_logical;
  {
    OS_global_lock_guard g;
    if (rp.spare_flag) {
      ld->spare_status = static_cast<u8>(ld->spare_status | SPARE_REBUILDING);
      if (ld->unit_drive_state[rp.replaced_drive] != DRIVE_FAILED)
        ld->spare_status = static_cast<u8>(ld->spare_status | SPARE_SECOND);
    }
    u64 start = ld->drive_offset, length = ld->blocks_per_drive;
    if (start + length >= kAllOnes) {
      rp.current_block = rp.blocks_left_to_rebuild = kAllOnes;
    } else {
      rp.blocks_left_to_rebuild = 0;
    }
    set_position(start, length);
    rp.step_blocks = rebuild_iteration_blocks(ld->distribution_factor, ld->fault_tolerance, XRRAM_SZ);
    rp.retry_flag = 1;
    rp.iterations_since_retry = 0;
    rp.completed_iterations = 0;
    rp.read_error = 0;
    rp.hot_plug_count = hot_plugs_of(d);
    rp.start_tick = OS_time_get();
    ld->unit_flags = static_cast<u8>(ld->unit_flags & ~(UF_REBUILD_READ_ERROR | UF_REBUILD_DRIVE_FAILED | UF_ZONES_SKIPPED));
  }
  change_volume_state(u, VOL_STATE_REBUILDING);
  UART_Print("Starting rebuild U%02u D%03u ibc=%u\n", u, d, rp.step_blocks);
  ld->volume_state = VOL_STATE_REBUILDING;
  save_ris();
  rebuild_running = 1;
  update_drive_leds(d);
  background_stripe_lock_unit = static_cast<u8>(u);
  configure_drive_cache(d, nullptr, nullptr);
}

// Step 5: 0 when the rebuild may go on, else the status that ends it.
u32 checks() {
  const logical_data* ld = rp_logical;
  u8 d = rp.drive_rebuilding;
  bool ok = ld && d < RIS_MAX_DRIVES && ld->volume_state == VOL_STATE_REBUILDING &&
            (rp.source_drive == NONE || ld->unit_drive_state[rp.source_drive] == DRIVE_OK) &&
            ld->unit_drive_state[d] == DRIVE_REBUILDING && drive_present(d) && hot_plugs_of(d) == rp.hot_plug_count &&
            (!rp.spare_flag || spare_to_replaced_drive(ld, d) == rp.replaced_drive);
  if (ok) return 0;
  if (ld && d < RIS_MAX_DRIVES && !drive_present(d) && ld->volume_state == VOL_STATE_DEGRADED) return WORKER_WRITE_FAILED;
  return RAID_STEP_STOPPED;
}

// The logical range of the unit that the drive blocks [block, block + count)
// belong to, as whole rows.
void logical_range(const logical_data* ld, u64 block, u32 count, u64* start, u32* length) {
  u64 first = map_physical_block_to_stripe_logical_block(block, ld);
  u64 row = map_physical_block_to_stripe_logical_block(ld->drive_offset + ld->distribution_factor, ld);
  u64 end = map_physical_block_to_stripe_logical_block(block + count - 1, ld) + row;
  if (end > ld->blocks_on_volume) end = ld->blocks_on_volume;
  *start = first;
  *length = end > first ? static_cast<u32>(end - first) : count;
}

// Step 6: true when the iteration's range was never written, so it counts
// as done without drive I/O (the record moved past the unwritten zones).
bool zone_skip() {
  logical_data* ld = rp_logical;
  u8 dcf = global_ris->ctlr.drive_cfg_flags;
  if ((dcf & DCF_NO_ZONE_SKIP) || ld->no_acc_yet_zones_write == 0) return false;
  u16 map = (dcf & DCF_NEVER_WRITTEN_MAP) ? ld->no_acc_yet_zones_write : ld->no_acc_yet_zones_read;
  u64 next = next_block(rp), left = blocks_left(rp);
  u64 lstart;
  u32 lcount;
  logical_range(ld, next, rp.step_blocks, &lstart, &lcount);
  u16 zones = map_lba_range_to_nwy_zones(ld, lstart, lcount);
  if (!zones || (zones & map) != zones) return false;
  ld->unit_flags = static_cast<u8>(ld->unit_flags | UF_ZONES_SKIPPED);
  u32 highest = 31 - static_cast<u32>(__builtin_clz(zones));
  u64 target = map_stripe_logical_block_to_physical_block(map_nwy_zone_to_starting_lba(ld, highest + 1), ld);
  u64 start = ld->drive_offset, ibc = rp.step_blocks;
  target = target > start ? start + (target - start) / ibc * ibc : start;
  u64 end = next + left;
  u64 moved = target >= end ? (end - next > ibc ? end - ibc : next) : (target > ibc ? target - ibc : 0);
  if (moved > next) set_position(moved, end - moved);
  if (rp.step_blocks > blocks_left(rp)) rp.step_blocks = static_cast<u32>(blocks_left(rp));
  return true;
}

u32 level_iteration() {
  const logical_data* ld = rp_logical;
  if (ld->fault_tolerance >= RAID_API_ROWS || !raid_api[ld->fault_tolerance].rebuild_iteration) return RAID_STEP_STOPPED;
  return raid_api[ld->fault_tolerance].rebuild_iteration();
}

// Step 7, result 1: the iteration block by block; a block the other drives
// cannot supply is marked unreadable on the rebuilt drive.
u32 walk_blocks() {
  logical_data* ld = rp_logical;
  const u64 first = next_block(rp), left = blocks_left(rp);
  const u32 count = rp.step_blocks, retry = rp.retry_flag;
  rp.step_blocks = 1;
  rp.retry_flag = 0;
  bool all = true;
  for (u32 i = 0; i < count; ++i) {
    set_position(first + i, left - i);
    u32 r = level_iteration();
    if (r == 0) continue;
    if (r != WORKER_SOURCE_READ_ERROR || mark_ure(rp.drive_rebuilding, first + i) >= 4) {
      all = false;
      break;
    }
    ld->srf = static_cast<u8>(ld->srf | SRF_BAD_BLOCKS);
  }
  u64 lstart;
  u32 lcount;
  logical_range(ld, first, count, &lstart, &lcount);
  log_event(5, 1, 1, rp.unit, static_cast<u32>(lstart >> 32), static_cast<u32>(lstart), lcount, 0);
  set_position(first, left);
  rp.step_blocks = count;
  rp.retry_flag = retry;
  return all ? 0 : WORKER_SOURCE_READ_ERROR;
}

u32 iteration() {
  if (!(rp_logical->sa_ctl & SA_CTL_NO_RETRY_REARM) && rp.iterations_since_retry > 99) rp.retry_flag = 1;
  u32 status = level_iteration();
  if (status == WORKER_SOURCE_READ_ERROR) return walk_blocks();
  if ((status & (WORKER_TARGET_READ_ERROR | WORKER_MISMATCH)) && rp.retry_flag) {
    rp.retry_flag = 0;
    rp.iterations_since_retry = 0;
    status = level_iteration();
  }
  return status;
}

bool predicts_failure(u8 drive) {
  const drive_parms* f = drive_record(drive);
  return f && f->predictive_failure_logged;
}

// A member whose spare is rebuilt in its place while it predicts its
// failure keeps that spare.
bool keeps_predictive_spare(u8 member) {
  return global_ris && (global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_SPARE) && predicts_failure(member);
}

// A rebuild that ended with every block written: the drive is a full
// member from now on, and the unit's state is worked out again with it.
void join_rebuilt_drive(u32 u, u8 d, logical_data* ld, bool spare, u8 replaced) {
  u8 released = NONE;
  {
    OS_global_lock_guard g;
    if (ld->unit_flags & UF_ZONES_SKIPPED) surface_reinitialize(ld);
    ld->unit_drive_state[d] = DRIVE_OK;
    ld->spare_status = static_cast<u8>(ld->spare_status & ~(SPARE_REBUILDING | SPARE_SECOND));
    // The reason the drive in this place last failed (a pull) is kept
    // for an absent drive; a present member rebuilt in full has none.
    static_assert(RIS_DRIVE_ENTRIES > 0xFF, "a drive number (u8) indexes the table");
    if (global_ris) global_ris->array_config.drive_failure_reason[d] = 0;
    // A member back in full (rebuilt from the others, or copied back from
    // the spare that stood in for it) is the member again, and that spare
    // goes back to waiting among the unit's spares. Left serving, the
    // unit's state would count a good spare beside a good member as one
    // to rebuild again, and the end of that rebuild would fail the member
    // as replaced by its spare: a healthy drive out, in this life or the
    // next. A spare kept for a member that predicts its failure stays.
    const u8 s = ld->spare_map[d];
    if (!spare && s != d && !keeps_predictive_spare(d)) {
      if (ld->unit_drive_state[s] != DRIVE_FAILED) ld->unit_drive_state[s] = DRIVE_REBUILDING;
      ld->spare_map[d] = d;
      released = s;
    }
  }
  if (released != NONE) {
    RPI_remove_drive(released, u);
    // Free again: a unit with a failed member may take it.
    for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v)
      if (spare_for_unit(released, v)) activate_spare_needed(v);
  }
  // A spare rebuilt for a member that is still in service takes its
  // place: the member goes before the unit's state is worked out again,
  // which would otherwise see a good member beside a good spare, send
  // the spare back to be rebuilt, and start this rebuild over for ever.
  // Its failure code is the one a predicted failure gives; the log says
  // which it was.
  if (spare && ld->unit_drive_state[replaced] != DRIVE_FAILED && can_mark_drive_failed(replaced)) {
    UART_Print("D%03u is replaced by spare D%03u, rebuilt in its place%s\n", replaced, d,
               predicts_failure(replaced) ? " as it predicts its failure" : "");
    save_performance_data_locked(replaced);
    fail_drive(replaced, nullptr, FAIL_REPLACED_BY_SPARE);
  }
  update_logical_unit_state(u);
}

// Step 9.
void end_rebuild(u32 status) {
  const u32 u = rp.unit;
  const u8 d = rp.drive_rebuilding;
  logical_data* ld = rp_logical;
  UART_Print("Ending rebuild U%02u D%03u status=0x%X\n", u, d, status);
  const bool spare = rp.spare_flag != 0;
  const u8 replaced = rp.replaced_drive;
  const u32 action = rebuild_end_action(status);
  if (action == REBUILD_END_LOCKUP) lockup_at("rebuild", __FILE__, __LINE__, LU_REQ_INVALID_REBUILD_STATE, status);
  // The last stripe is on the drive: it joins the unit before anything
  // below waits on a drive, so that a member failing meanwhile finds the
  // unit whole but for itself.
  if (action == 0) join_rebuilt_drive(u, d, ld, spare, replaced);
  update_drive_leds(d);
  configure_drive_cache(d, nullptr, nullptr);
  {
    OS_global_lock_guard g;
    rebuild_running = 0;
    vmk_Memset(&stored(), 0, sizeof(rebuild_progress));
    ld->spare_status = static_cast<u8>(ld->spare_status & ~(SPARE_REBUILDING | SPARE_SECOND));
  }
  switch (action) {
    case 0:
      mp_add(d, MP_REBUILDS_DONE, 1);
      break;
    case WORKER_SOURCE_READ_ERROR:
      ld->unit_flags = static_cast<u8>(ld->unit_flags | UF_REBUILD_READ_ERROR);
      change_volume_state(u, VOL_STATE_NEEDS_REBUILD);
      ld->volume_state = VOL_STATE_NEEDS_REBUILD;
      update_logical_unit_state(u);
      log_event(5, 0, 2, u, d, rp.read_error, 0, 0);
      if (rp.source_drive == NONE || ld->unit_drive_state[rp.source_drive] == DRIVE_OK) set_aborted(d);
      break;
    case WORKER_WRITE_FAILED:
      ld->unit_flags = static_cast<u8>(ld->unit_flags | UF_REBUILD_DRIVE_FAILED);
      mp_add(d, MP_REBUILDS_FAILED, 1);
      log_event(5, 0, 3, u, d, d, 0, 0);
      if (drive_present(d)) fail_drive(d, nullptr, FAIL_REBUILD_WRITE);
      break;
    default:
      update_logical_unit_state(u);
      break;
  }
  rp.drive_rebuilding = NONE;
  save_ris();
  update_drive_leds(65535);
}

// Step 8's checkpoint: the record goes into the configuration image.
void checkpoint() {
  const u32 u = rp.unit;
  const u8 d = rp.drive_rebuilding;
  const drive_parms* f = drive_record(d);
  bool start_over = f && f->write_cache_is_enabled && !(global_ris->ctlr.drive_cfg_flags & DCF_KEEP_PROGRESS_WITH_CACHE);
  u64 left = blocks_left(rp), length = rp_logical->blocks_per_drive;
  u32 done = length ? static_cast<u32>(1000 - left * 1000 / length) : 1000;
  UART_Print("Rebuild progress U%02u D%03u: 0x%llX blocks remaining, %u.%1u%% complete (will %s if reset)\n", u, d,
             static_cast<unsigned long long>(left), done / 10, done % 10, start_over ? "START OVER" : "continue");
  synchronize_drive_cache(d, nullptr, 0, 0);
  {
    OS_global_lock_guard g;
    if (start_over)
      vmk_Memset(&stored(), 0, sizeof(rebuild_progress));
    else
      stored() = rp;
  }
  save_ris();
}

}  // namespace

rebuild_progress* rebuild_position(void) { return &rp; }

u32 rebuild_end_action(u32 status) {
  if (status & ~kDefinedStatuses) return REBUILD_END_LOCKUP;
  // A combination of the defined results (the workers OR them) or a
  // retryable failure that stayed stops this rebuild; the next search
  // takes the unit up again if it still needs it.
  if (status != 0 && status != WORKER_SOURCE_READ_ERROR && status != WORKER_WRITE_FAILED) return RAID_STEP_STOPPED;
  return status;
}
u32 rebuild_unit(void) { return rp.unit; }

u32 rebuild_record_active(const rebuild_progress* r) {
  if (r->blocks_left_to_rebuild != kAllOnes) return r->blocks_left_to_rebuild != 0;
  return r->big_blocks_left_to_rebuild != 0;
}

u32 rebuild_iteration_blocks(u32 strip, u32 fault_tolerance, u32 pool_bytes) {
  const u32 limit = pool_bytes / 4096;
  if (strip == 0) strip = 1;
  u32 count = strip;
  const u32 cap = limit < 512 ? limit : 512;
  if (strip <= 511 && fault_tolerance != FT_RAID6 && 2 * strip <= cap) count = cap / strip * strip;
  if (count > limit) {
    count = 1;
    for (u32 v = limit; v > 1; --v)
      if (strip % v == 0) {
        count = v;
        break;
      }
  }
  return count;
}

void rebuild(void) {
  if (!rebuild_running) {
    if (rebuild_needed) {
      rebuild_needed = 0;
      rebuild_units_remaining = MAX_LOGICAL_UNITS;
    } else if (rebuild_units_remaining == 0) {
      background_stripe_lock_unit = NO_STRIPE_LOCK_UNIT;
      rebuild_aborted_map[0] = rebuild_aborted_map[1] = 0;
      return;
    }
    if (!search()) {
      rebuild_aborted_map[0] = rebuild_aborted_map[1] = 0;
      return;
    }
    start_unit();
  }
  if (!global_ris || !rp_logical) return;

  u32 status = checks();
  if (status) return end_rebuild(status);
  if (rp.step_blocks > blocks_left(rp)) rp.step_blocks = static_cast<u32>(blocks_left(rp));
  status = zone_skip() ? 0 : iteration();
  // Drives out of reach (their adapter has not come back from a reset):
  // the rebuild keeps its place and goes on once they can be reached.
  if (status == RAID_STEP_STOPPED && any_adapter_unreachable()) return;
  if (status) return end_rebuild(status);

  status = checks();
  if (status) return end_rebuild(status);
  u64 next = next_block(rp) + rp.step_blocks, left = blocks_left(rp) - rp.step_blocks;
  set_position(next, left);
  ++rp.completed_iterations;
  if (!rp.retry_flag) ++rp.iterations_since_retry;
  if (left == 0) return end_rebuild(0);
  if (save_ris_done && OS_time_get() - last_save_ris_time < kSaveInterval) return;
  checkpoint();
}

void rebuild_restart(void) {
  rebuild_units_remaining = 0;
  if (!global_ris) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = global_ris->array_config.unit[u].current;
    if (ld.volume_state == VOL_STATE_REBUILDING) {
      ld.volume_state = VOL_STATE_NEEDS_REBUILD;
      rebuild_needed = 1;
    } else if (ld.volume_state == VOL_STATE_NEEDS_REBUILD) {
      // A unit the load left waiting (a member replaced while the machine
      // was off) is rebuilt without waiting for the host.
      rebuild_needed = 1;
    } else if (ld.volume_state == VOL_STATE_OK) {
      // Only a drive that serves the unit counts: a spare waiting in its
      // spare bitmap carries the same state and has nothing to rebuild.
      bool rebuilding = false;
      for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
        rebuilding = rebuilding || (ld.unit_drive_state[d] == DRIVE_REBUILDING && record_holds_drive(&ld, d));
      if (rebuilding) {
        change_volume_state(u, VOL_STATE_NEEDS_REBUILD);
        rebuild_needed = 1;
      }
    }
  }
  const rebuild_progress s = stored();
  const u32 u = s.unit;
  if (u < MAX_LOGICAL_UNITS && !expand_pending(u)) {
    logical_data* ld = &global_ris->array_config.unit[u].current;
    if (rebuild_record_active(&s) && s.drive_rebuilding < RIS_MAX_DRIVES &&
        ld->volume_state == VOL_STATE_NEEDS_REBUILD) {
      rp = s;
      rp_logical = ld;
      rp.hot_plug_count = hot_plugs_of(rp.drive_rebuilding);
      rp.start_tick = OS_time_get();
      rebuild_running = 1;
      update_drive_leds(rp.drive_rebuilding);
      background_stripe_lock_unit = static_cast<u8>(u);
      ld->volume_state = VOL_STATE_REBUILDING;
      UART_Print("Resuming rebuild of U%02u D%03u, 0x%llX blocks remaining.\n", u, rp.drive_rebuilding,
                 static_cast<unsigned long long>(blocks_left(rp)));
      return;
    }
  }
  vmk_Memset(&rp, 0, sizeof rp);
}

u32 bmic_start_rebuild(logical_request*) {
  rebuild_needed = 1;
  return 1;
}

u32 drive_being_rebuilt(u32 drive) {
  return rebuild_running && rebuild_record_active(&rp) && rp.drive_rebuilding == drive ? 1 : 0;
}

u32 rebuildable_replacement(u32 drive, physical_request*) {
  return rp_logical && drive < RIS_MAX_DRIVES && rp_logical->unit_drive_state[drive] == DRIVE_REBUILDING &&
                 !aborted(drive)
             ? 1u
             : 0u;
}

void rebuild_set_read_error(u32 value) { rp.read_error = static_cast<u8>(value); }

u32 rebuild_fua_check(u32 unit, u64 block, u32 count) {
  if (!global_ris || !rebuild_running || rp.unit != unit) return 0;
  const rebuild_progress& s = stored();
  if (s.unit != unit) return 0;
  return next_block(s) > block + count ? 1 : 0;
}

u32 reading_from_rebuilt_blocks(physical_request* request, u32 drive) {
  const u8 op = request->cdb[0];
  if (!scsi_is_read(op)) return 0;
  if (!rebuild_running || !rebuild_record_active(&rp) || drive != rp.drive_rebuilding) return 1;
  if (!request->logical || request->logical->unit != rp.unit) return 1;
  if (rp.spare_flag && request->drive != rp.replaced_drive) return 1;
  u64 block;
  u32 count;
  if (op == OP_READ_10) {
    block = get_be32(request->cdb + 2);
    count = get_be16(request->cdb + 7);
  } else {
    block = get_be64(request->cdb + 2);
    count = get_be32(request->cdb + 10);
  }
  return block + count > next_block(rp) ? 1 : 0;
}
