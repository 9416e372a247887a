// Surface analysis: which unit to scan next (sweeps over the units, with
// units that need initialisation first and a twelve-hour wait for units
// scanned lately), the pass forward or backward one iteration a step, the
// periodic saves while a unit initialises, the end of a pass with its
// events, and the delay and status commands.
#include "bkgnd/surface.h"

#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/unsaved_setting.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/event_log.h"
#include "raid/raid_api.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/event_section.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/vol_state.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"

// The state of the scan in one place. surface_restart zeroes it whole, which also forgets which
// units were visited and when, so after a restart no twelve-hour wait applies.
surface_state sa;
u8 surface_analysis_running;
u8 surface_trigger_restart;

namespace {

// Bits of a unit's srf byte. SRF_INCONSISTENT outlives the pass that set it and goes only when a
// later pass ends without finding anything.
constexpr u8 SRF_INIT_COMPLETE = 0x01, SRF_INCONSISTENT = 0x02, SRF_ELIGIBLE = 0x08, SRF_PASS_EVENT = 0x10,
             SRF_PASS_EVENT_DONE = 0x20, SRF_INIT_BIT6 = 0x40;
constexpr u8 SA_NO_INIT = 0x01, SA_NO_RESELECT = 0x02, SA_NEVER = 0x04, SA_REINIT = 0x40, SA_WRITES_KEEP_CLEAN = 0x80;
// Ticks run at 100 a second, as the division in end_pass shows: 12 * 3600 * 100 = 4320000. By the
// same rate the two save intervals below are five minutes and one hour.
constexpr u32 kTwelveHours = 4320000;
constexpr u32 kInitSaveTicks = 30000;
constexpr u32 kPassSaveTicks = 360000;
// Two marks that are not unit numbers. Both make choose go on with unit 0, but kNoVolume counts as
// a finished sweep while kRestarted leaves the sweep number at 0.
constexpr u8 kNoVolume = 64, kRestarted = 255;

// Null without a RIS or for a number past the last unit, so callers test the result. start_pass
// does not, because choose has just found the record.
logical_data* record(u32 v) { return global_ris && v < MAX_LOGICAL_UNITS ? &global_ris->array_config.unit[v].current : nullptr; }

bool init_needed(const logical_data* ld) { return !(ld->srf & SRF_INIT_COMPLETE) && !(ld->sa_ctl & SA_NO_INIT); }
bool level_scanned(const logical_data* ld) { return ld->fault_tolerance != 0 && ld->fault_tolerance <= 6; }
bool class_waits(const logical_data* ld) { return ld->drive_type_mix >= 4 && ld->drive_type_mix <= 6; }
bool parity_status(const logical_data* ld) {
  return ld->fault_tolerance == FT_RAID4 || ld->fault_tolerance == FT_RAID5 || ld->fault_tolerance == FT_RAID51 ||
         ld->fault_tolerance == FT_RAID6;
}

// Adds up the media errors of the drives that serve the unit now: each listed drive goes through
// spare_map first, and drives without a record add nothing. must_wait only compares the sum for
// change.
u32 error_sum(const logical_data* ld) {
  u32 sum = 0;
  for (u32 i = 0; i < listed_drives(ld); ++i)
    if (const drive_parms* p = drive_record(ld->spare_map[ld->drive_list[i]])) sum += p->media_error_count;
  return sum;
}

u32 surface_delay() { return global_ris ? global_ris->ctlr.surface_delay : 0; }

// A logged media error that a pass may still mend: one marked unfixable
// stays whatever the scan does, so it gives no reason to scan again at once
// (the drives would be kept busy for ever over it).
bool mendable_media_error_logged() {
  OS_global_lock_guard g;
  for (const media_error_entry& e : media_error_log)
    if (e.count && !(e.flags & MEF_UNFIXABLE)) return true;
  return false;
}

// The twelve-hour rule: true while a visited unit must wait.
bool must_wait(u32 v, const logical_data* ld, u32 now) {
  // The unsigned difference stays right when the tick counter wraps: a start at 0xFFFFFFF6 and now
  // at 100 give 110 ticks.
  bool recent = now - sa.vol_pass_start[v] < kTwelveHours;
  if (!recent) return false;
  // With no mendable error logged and a delay above 100, a recent unit waits unless its error sum
  // has changed and its drive_type_mix lies outside 4 to 6. In the other case only units with a
  // mix of 4 to 6 wait.
  if (!mendable_media_error_logged() && surface_delay() > 100) {
    bool errors_changed = error_sum(ld) != sa.vol_error_sum[v];
    return !(errors_changed && !class_waits(ld));
  }
  return class_waits(ld);
}

// Step 2: the next unit to scan, or false.
bool choose(u32 now) {
  // Each try moves on one unit, so a call looks at each unit at most once. Sweep 0 accepts only
  // units that need initialisation or are flagged for reselection, sweep 1 adds units not yet
  // visited, and sweeps 2 and 3 add visited ones whose wait is over.
  for (u32 tries = 0; tries < MAX_LOGICAL_UNITS; ++tries) {
    u8 c = sa.current_volume;
    if (c >= 63 && c != kRestarted) {
      sa.current_volume = 0;
      // The sweep number runs 0, 1, 2, 3, 2, 3 and so on. The alternation matters because
      // start_pass scans backward only in sweep 3.
      sa.sweep = sa.sweep >= 3 ? 2 : static_cast<u8>(sa.sweep + 1);
    } else {
      sa.current_volume = c == kRestarted ? 0 : static_cast<u8>(c + 1);
    }
    const u32 v = sa.current_volume;
    const logical_data* ld = record(v);
    // A unit with clean_byte set is passed over until surface_notify_write_occurred clears the
    // byte.
    if (!ld || ld->clean_byte || (ld->sa_ctl & SA_NEVER) || ld->volume_state != VOL_STATE_OK || !level_scanned(ld))
      continue;
    if (init_needed(ld)) return true;
    // Tested before the visit and waiting rules, so a unit with both bits set is scanned again
    // without the twelve-hour wait.
    if ((ld->srf & (SRF_INCONSISTENT | SRF_ELIGIBLE)) == (SRF_INCONSISTENT | SRF_ELIGIBLE) &&
        !(ld->sa_ctl & SA_NO_RESELECT))
      return true;
    if (!sa.visited[v]) {
      if (sa.sweep == 0) continue;
      return true;
    }
    if (must_wait(v, ld, now)) continue;
    if (sa.sweep >= 2) return true;
  }
  // The next call starts from unit 0 with the sweep number advanced, so fruitless calls still move
  // the selection on to the wider sweeps.
  sa.current_volume = kNoVolume;
  OS_sleep(1);
  sa.init_scan = 0;
  return false;
}

void start_pass(u32 now) {
  const u32 v = sa.current_volume;
  logical_data* ld = record(v);
  sa.visited[v] = 1;
  sa.vol_pass_start[v] = now;
  sa.vol_error_sum[v] = error_sum(ld);
  // A unit still being initialised goes forward, because its scan point doubles as the progress
  // that initialization_percent_complete measures from the start.
  sa.direction = sa.sweep == 3 && (ld->srf & SRF_INIT_COMPLETE) ? 0 : 1;
  sa.fiftieth = ld->blocks_per_drive / 50;
  sa.save_left = sa.fiftieth;
  vmk_Memset(sa.drive_current, 0, sizeof sa.drive_current);
  vmk_Memset(sa.drive_repaired, 0, sizeof sa.drive_repaired);
  // The request is used up here. Without clearing SA_REINIT the first step would drop the pass
  // again.
  if (ld->sa_ctl & SA_REINIT) {
    ld->srf = static_cast<u8>(ld->srf & ~SRF_INIT_COMPLETE);
    ld->sa_ctl = static_cast<u8>(ld->sa_ctl & ~SA_REINIT);
    ld->surface_scan_point = ld->drive_offset;
  }
  sa.ibc = surface_iteration_blocks(ld->distribution_factor, XRRAM_SZ);
  if (!sa.direction) {
    u64 rest = ld->blocks_per_drive % sa.ibc;
    // A backward pass starts at the last iteration boundary. With 1000 blocks and 128 an iteration
    // the rest is 104 and the start is 896; with 1024 blocks the rest is 0 and a full iteration is
    // taken off, again giving 896. A forward pass keeps the stored point and so resumes there.
    ld->surface_scan_point = ld->drive_offset + ld->blocks_per_drive - (rest ? rest : sa.ibc);
  }
  sa.inconsistency = 0;
  surface_analysis_running = 1;
  sa.pass_start = now;
  sa.init_scan = init_needed(ld) ? 1 : 0;
  // The repair count keeps adding up over passes for as long as the unit stays marked
  // inconsistent.
  if (!(ld->srf & SRF_INCONSISTENT)) sa.vol_repaired[v] = 0;
  ld->srf = static_cast<u8>(ld->srf & ~SRF_PASS_EVENT_DONE);
  // Copied after the bit above is cleared, so surface_pass_report_flags shows the flags as they
  // stood at the start of the pass, whatever the steps change later.
  sa.flags_copy = ld->srf;
}

// Runs once the last range is done; the early exits in step bypass it, so a dropped pass counts no
// completion and logs no event.
void end_pass(u32 v, logical_data* ld, u32 now) {
  ld->surface_scan_point = ld->drive_offset;
  ld->surface_words[1] = (now - sa.pass_start) / 100;
  ++ld->surface_words[0];
  ld->controller_reset_count = 0;
  sa.last_change = now;
  if (!sa.inconsistency) ld->srf = static_cast<u8>(ld->srf & ~SRF_INCONSISTENT);
  if ((ld->srf & (SRF_PASS_EVENT | SRF_PASS_EVENT_DONE)) == SRF_PASS_EVENT) {
    ld->srf = static_cast<u8>(ld->srf & ~SRF_PASS_EVENT);
    log_event(5, 2, 2, v, 0, 0, 0, 0);
  }
  if (init_needed(ld)) {
    log_event(5, 2, 0, v, 0, 0, 0, 0);
    // Initialisation becomes final here and is saved at once, without waiting for the hourly limit
    // below.
    ld->srf = static_cast<u8>((ld->srf | SRF_INIT_COMPLETE) & ~SRF_INIT_BIT6);
    save_ris();
  }
  if (!save_ris_done || now - last_save_ris_time > kPassSaveTicks) save_ris();
  surface_analysis_running = 0;
}

// Steps 4 and 5: one iteration of the pass under way.
void step(u32 now) {
  const u32 v = sa.current_volume;
  logical_data* ld = record(v);
  if (!ld) {
    surface_analysis_running = 0;
    return;
  }
  const u64 start = ld->drive_offset, end = start + ld->blocks_per_drive;
  // Drops the pass when the unit can no longer be scanned, was asked to start over or is empty.
  // The point goes back to the start, and choose moves on from this unit at the next call.
  if (ld->volume_state != VOL_STATE_OK || !level_scanned(ld) || (ld->sa_ctl & SA_REINIT) || !ld->blocks_per_drive) {
    ld->surface_scan_point = start;
    if (ld->sa_ctl & SA_REINIT) {
      ld->srf = static_cast<u8>(ld->srf & ~SRF_INIT_COMPLETE);
      ld->sa_ctl = static_cast<u8>(ld->sa_ctl & ~SA_REINIT);
    }
    surface_analysis_running = 0;
    return;
  }
  u64 point = ld->surface_scan_point;
  // A stored point outside the unit's area, for example after the area changed, falls back to the
  // start.
  u64 block = point >= end || point < start ? start : point;
  u32 count = end - block < sa.ibc ? static_cast<u32>(end - block) : sa.ibc;
  // Set before the iteration runs, so that notify_new_dirt_cleared can match a report against this
  // range while it is being scanned.
  sa.step_block = block;
  sa.step_count = count;
  sa.dirt_cleared = 0;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u32 d = ld->spare_map[ld->drive_list[i]];
    if (d < 32) sa.drive_current[d] = block;
  }
  // Taken before the iteration; comparing with them afterwards tells what this range alone
  // contributed.
  const u8 flagged = ld->srf & SRF_INCONSISTENT;
  const u32 repaired = ld->surface_words[3];
  auto iterate = raid_api[ld->fault_tolerance].surface_iteration;
  // A level without a scan routine counts as result 4 but skips the block-by-block retry, so the
  // pass still moves on.
  u32 r = iterate ? iterate(v, block, count) : 4;
  // Drives out of reach: the range is scanned again once they are back.
  if (r == 4 && any_adapter_unreachable()) return;
  // The failed range is repeated one block at a time, so that one bad block does not keep the
  // others from being scanned. It stops as soon as the unit leaves the OK state.
  if (r == 4 && ld->volume_state == VOL_STATE_OK && iterate)
    for (u32 i = 0; i < count && ld->volume_state == VOL_STATE_OK; ++i) iterate(v, block + i, 1);
  // On a unit already marked inconsistent the flag cannot show a new finding, so a changed repair
  // count serves as the second sign.
  if ((!flagged && (ld->srf & SRF_INCONSISTENT)) || ld->surface_words[3] != repaired) {
    sa.inconsistency = 1;
    sa.inconsistent[v] = block;
    sa.vol_repaired[v] += ld->surface_words[3] - repaired;
  }
  bool done;
  u64 next;
  if (sa.direction) {
    next = block + count;
    done = next >= end;
  } else {
    // Going down, the range at the start is the last one: 896, 768 and so on to 0, which ends the
    // pass. The clamp keeps the unsigned subtraction from going below the start.
    done = block <= start;
    next = done ? start : (block - start > sa.ibc ? block - sa.ibc : start);
  }
  ld->surface_scan_point = next;
  // A save is considered about once per fiftieth of the unit, and then made only while
  // initialising and after five minutes. The scan point was stored above, so the save includes
  // this iteration.
  if (sa.save_left < count) {
    sa.save_left = sa.fiftieth;
    if (init_needed(ld) && (!save_ris_done || now - last_save_ris_time > kInitSaveTicks)) save_ris();
  } else {
    sa.save_left -= count;
  }
  if (done) end_pass(v, ld, now);
}

u16 status_of(const logical_data* ld) {
  if (ld->volume_state == VOL_STATE_UNUSED) return 0;
  // Bits 8 and 4 are laid over srf: 8 is reported for the parity levels even when srf lacks it,
  // and 4 stands for clean_byte.
  return static_cast<u16>(ld->srf | (parity_status(ld) ? 8 : 0) | (ld->clean_byte ? 4 : 0));
}
u32 cap32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

}  // namespace

// Gives the largest divisor of the strip that fits the pool at 4096 bytes a block, so iterations
// never straddle a strip boundary. A pool of 1 MiB allows 256 blocks: a strip of 1024 gives 256,
// one of 384 gives 192.
u32 surface_iteration_blocks(u32 strip, u32 pool_bytes) {
  u32 limit = pool_bytes / 4096;
  if (strip == 0) strip = 1;
  if (strip <= limit || limit == 0) return strip;
  for (u32 v = limit; v > 1; --v)
    if (strip % v == 0) return v;
  return 1;
}

void surface_restart(void) {
  surface_analysis_needed = 0;
  surface_analysis_running = 0;
  surface_trigger_restart = 0;
  vmk_Memset(&sa, 0, sizeof sa);
  // Must follow the clearing, since a zero here would make choose begin with unit 1.
  sa.current_volume = kRestarted;
  sa.init_scan = 1;
  sa.last_change = OS_time_get();
}

// Only marks the unit; a pass under way on it sees SA_REINIT at its next step and ends.
void surface_reinitialize(logical_data* unit) {
  unit->sa_ctl = static_cast<u8>(unit->sa_ctl | SA_REINIT);
  unit->srf = static_cast<u8>(unit->srf & ~SRF_INIT_COMPLETE);
  unit->surface_scan_point = unit->drive_offset;
}

// One call does one iteration; a call that picks a new unit also runs its first iteration. A
// requested restart comes first, so no step works on stale state.
void surface_analysis(void) {
  const u32 now = OS_time_get();
  if (surface_trigger_restart) surface_restart();
  if (!global_ris) return;
  if (!surface_analysis_running) {
    if (!choose(now)) return;
    start_pass(now);
  }
  step(now);
  // A step gives the processor up for a tick: with the host idle and no
  // delay, passes follow one another without end.
  OS_thread_relinquish();
}

u32 surface_pass_in_progress(void) { return sa.init_scan; }
u32 surface_last_change_time(void) { return sa.last_change; }
u8 surface_pass_report_flags(u32 unit) {
  return surface_analysis_running && unit == sa.current_volume ? sa.flags_copy : 0;
}

void surface_notify_write_occurred(void) {
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    logical_data* ld = record(v);
    if (!ld || ld->volume_state == VOL_STATE_FAILED || !ld->clean_byte || (ld->sa_ctl & SA_WRITES_KEEP_CLEAN)) continue;
    ld->clean_byte = 0;
    // Only asks for the restart; the next surface_analysis call carries it out, so the state is
    // not cleared in the middle of a step.
    surface_trigger_restart = 1;
  }
}

void notify_new_dirt_cleared(u32 unit, u64 block, u32 count) {
  if (!surface_analysis_running || unit != sa.current_volume) return;
  // Overlap of two half-open ranges. For a step of 128 blocks at 896, a report at block 1023
  // counts and one at 1024 does not.
  if (block + count > sa.step_block && block < sa.step_block + sa.step_count) sa.dirt_cleared = 1;
}

void surface_scan_force_complete_for_logical(u32 unit) {
  logical_data* ld = record(unit);
  if (!ld || ld->volume_state == VOL_STATE_UNUSED) return;
  bool forced = false;
  {
    // Test and set happen under one lock, so of several callers only one logs the event; logging
    // and printing wait until the lock is released.
    OS_global_lock_guard g;
    if (!(ld->srf & SRF_INIT_COMPLETE)) {
      ld->srf = static_cast<u8>(ld->srf | SRF_INIT_COMPLETE);
      forced = true;
    }
  }
  if (!forced) return;
  log_event(5, 2, 6, unit, 0, 0, 0, 0);
  UART_Print("Surface analysis INIT_COMPLETE bit has been FORCED, U%02u\n", unit);
}

void surface_force_scan_complete(void) {
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) surface_scan_force_complete_for_logical(v);
}
void surface_mark_complete(void) { surface_force_scan_complete(); }

u8 initialization_percent_complete(void) {
  if (surface_analysis_running && sa.current_volume < MAX_LOGICAL_UNITS) {
    const logical_data* ld = record(sa.current_volume);
    if (!ld) return 0;
    if (ld->srf & SRF_INIT_COMPLETE) return 100;
    if (!ld->blocks_per_drive) return 0;
    // The scan point is absolute, so the unit's offset comes off first, and clamping keeps the
    // result within 0 to 100. At 896 of 1000 blocks it is 89.
    u64 point = ld->surface_scan_point > ld->drive_offset ? ld->surface_scan_point - ld->drive_offset : 0;
    if (point > ld->blocks_per_drive) point = ld->blocks_per_drive;
    return static_cast<u8>(point * 100 / ld->blocks_per_drive);
  }
  // Between passes: done when every whole fault-tolerant unit is initialised.
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    const logical_data* ld = record(v);
    if (ld && ld->volume_state == VOL_STATE_OK && ld->fault_tolerance != 0 && !(ld->srf & SRF_INIT_COMPLETE))
      return 0;
  }
  return 100;
}

// Fills a fixed layout that holds the same figures several times: bytes for 8 units, arrays for
// 32, and wider arrays for all units from 1442 on. Without a RIS only the sizes and the no-unit
// mark 0xFFFF are set.
void build_surface_status(u8* b) {
  vmk_Memset(b, 0, SURFACE_STATUS_BYTES);
  put_le32(b + 1422, SURFACE_STATUS_BYTES);
  b[1426] = 64;
  b[1428] = 32;
  put_le32(b + 1430, 1442);
  if (!global_ris) {
    put_le16(b + 1390, 0xFFFF);
    return;
  }
  put_le16(b + 98, surface_analysis_countdown_timer & 0xFFFF);
  put_le16(b + 100, surface_delay() & 0xFFFF);
  // Each offset is the previous one plus that array's size: 1442 + 64 * 2 = 1570, then 64 * 4 more
  // gives 1826. The array at 3490 ends at 3618, so the buffer must be at least that long.
  static constexpr u32 kOffsets[] = {1442, 1570, 1826, 2082, 2210, 2466, 2978};
  for (u32 i = 0; i < 7; ++i) put_le32(b + 1394 + 4 * i, kOffsets[i]);
  put_le32(b + 1434, 3234);
  put_le32(b + 1438, 3490);
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    const logical_data* ld = record(v);
    if (!ld || ld->volume_state == VOL_STATE_UNUSED) continue;
    u16 status = status_of(ld);
    if (v < 8) b[230 + v] = static_cast<u8>(status);
    if (v < 32) {
      put_le32(b + 270 + 4 * v, ld->surface_words[1]);
      put_le32(b + 398 + 4 * v, ld->surface_words[0]);
      put_le16(b + 526 + 2 * v, ld->controller_reset_count);
      put_le32(b + 590 + 4 * v, ld->surface_words[2]);
      b[1230 + v] = static_cast<u8>(status);
      // The older field has 32 bits, so a larger block number shows as all ones; the full value
      // goes to 2466.
      put_le32(b + 1262 + 4 * v, cap32(sa.inconsistent[v]));
    }
    put_le16(b + 1442 + 2 * v, status);
    put_le32(b + 1570 + 4 * v, ld->surface_words[1]);
    put_le32(b + 1826 + 4 * v, ld->surface_words[0]);
    put_le16(b + 2082 + 2 * v, ld->controller_reset_count);
    put_le32(b + 2210 + 4 * v, ld->surface_words[2]);
    put_le64(b + 2466 + 8 * v, sa.inconsistent[v]);
    put_le32(b + 3234 + 4 * v, sa.vol_repaired[v]);
  }
  for (u32 d = 0; d < 32; ++d) {
    put_le32(b + 718 + 4 * d, cap32(sa.drive_current[d]));
    put_le64(b + 2978 + 8 * d, sa.drive_current[d]);
    put_le32(b + 3490 + 4 * d, sa.drive_repaired[d]);
  }
  bool current = surface_analysis_running && sa.current_volume < MAX_LOGICAL_UNITS;
  put_le16(b + 1390, current ? sa.current_volume : 0xFFFF);
  b[1392] = initialization_percent_complete();
}

// Returns 1 on each path; failure is told through Status alone. The delay is stored and saved only
// after the data length and the unsaved-setting check have passed, and must_wait uses it from then
// on.
u32 bmic_set_surface_delay(logical_request* request) {
  if (!global_ris) {
    request->Status = BMIC_FAILED;
    return 1;
  }
  u8 value[2];
  if (bmic_receive(request, value, sizeof value) < sizeof value) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (bmic_refuse_unsaved_setting(request, "SET_SURFACE_DELAY")) return 1;
  IoPathVars.host_io_seen = 1;
  global_ris->ctlr.surface_delay = get_le16(value);
  save_ris();
  return 1;
}

u32 bmic_sense_surface_status(logical_request* request) {
  auto* b = static_cast<u8*>(bmic_alloc(SURFACE_STATUS_BYTES));
  build_surface_status(b);
  bmic_send(request, b, SURFACE_STATUS_BYTES);
  bmic_free(b);
  return 1;
}
