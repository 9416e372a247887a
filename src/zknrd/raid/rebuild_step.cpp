// raid_api slots 5 and 6: which drive of a unit to rebuild and from what
// (filling the rebuild position record), and one rebuild step of the range
// the rebuild activity names. RAID 0 only copies a spare from a member or
// back; mirrors copy from a good copy of the position, trying the others
// when the source cannot be read; parity units copy from a good spare when
// there is one, else write the XOR of the rest of the group.
//
// Runs in the background task (slot 6 sleeps on its requests).
#include "bkgnd/rebuild_record.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "raid/layout.h"
#include "raid/level_operations.h"
#include "raid/regeneration.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"

namespace {

constexpr u8 NONE = 255;
constexpr u32 RESULT_SOURCE_UNREADABLE = 1;

bool rebuildable(u8 drive) { return rebuildable_replacement(drive, nullptr) != 0; }
bool predictive(u8 drive) {
  const drive_parms* f = drive_record(drive);
  return f && f->predictive_failure_logged;
}
u8 state_of(const logical_data* unit, u8 drive) { return unit->unit_drive_state[drive]; }

rebuild_progress* start_choice(logical_data* unit) {
  rebuild_progress* rp = rebuild_position();
  rp_logical = unit;
  rp->drive_rebuilding = NONE;
  rp->source_drive = NONE;
  rp->spare_flag = 0;
  rp->replaced_drive = 0;
  return rp;
}

void choose(rebuild_progress* rp, u8 member, u8 target, u8 source, bool spare_target, u8 replaced) {
  rp->member = member;
  rp->member_map = rp_logical->spare_map[member];
  rp->drive_rebuilding = target;
  rp->source_drive = source;
  rp->spare_flag = spare_target ? 1 : 0;
  rp->replaced_drive = spare_target ? replaced : 0;
}

// The first of the candidates in state OK without a failure prediction,
// else the first in state OK, else none.
u8 best_source(const logical_data* unit, const u8* candidates, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (candidates[i] != NONE && state_of(unit, candidates[i]) == DRIVE_OK && !predictive(candidates[i]))
      return candidates[i];
  for (u32 i = 0; i < count; ++i)
    if (candidates[i] != NONE && state_of(unit, candidates[i]) == DRIVE_OK) return candidates[i];
  return NONE;
}

u64 step_start(const rebuild_progress* rp) {
  return rp->blocks_left_to_rebuild == 0xFFFFFFFFu ? rp->large_current_block : rp->current_block;
}

u32 copy_step(u8 source) {
  rebuild_progress* rp = rebuild_position();
  return copy_or_compare_drives(rp->unit, rp->drive_rebuilding, source, step_start(rp), rp->step_blocks, rp_logical,
                                WORKER_COPY, WORKER_REBUILD);
}

// RAID 5+1: whether the other half gives another row than the target's
// own half over a data strip of the step's range.
bool halves_disagree(const rebuild_progress* rp, logical_data* unit) {
  u8 pairs[RIS_DRIVE_LIST_ENTRIES];
  u32 paired = 0;
  if (!raid51_row_pairs(unit, rp->drive_rebuilding, pairs, &paired)) return false;
  u64 df = unit->distribution_factor ? unit->distribution_factor : 1u;
  u64 block = step_start(rp), end = block + rp->step_blocks;
  while (block < end) {
    u64 strip_end = block - (block - unit->drive_offset) % df + df;
    u32 count = static_cast<u32>((strip_end < end ? strip_end : end) - block);
    if (!parity_strip_at(unit, rp->drive_rebuilding, block) &&
        check_drive_set_zero(rp->unit, unit, pairs, paired, block, count) == WORKER_MISMATCH)
      return true;
    block += count;
  }
  return false;
}

}  // namespace

void rebuild_init_raid0(logical_data* unit) {
  rebuild_progress* rp = start_choice(unit);
  for (u32 i = 0; i < listed_drives(unit); ++i) {
    u8 d = unit->drive_list[i], s = unit->spare_map[d];
    if (s == d) continue;
    if (rebuildable(d) && state_of(unit, s) == DRIVE_OK) return choose(rp, d, d, s, false, 0);
    if (rebuildable(s) && state_of(unit, d) == DRIVE_OK) return choose(rp, d, s, d, true, d);
  }
}

void rebuild_init_parity(logical_data* unit) {
  rebuild_progress* rp = start_choice(unit);
  u32 n = listed_drives(unit);
  for (u32 i = 0; i < n; ++i) {
    u8 d = unit->drive_list[i], s = unit->spare_map[d];
    if (rebuildable(d)) return choose(rp, d, d, s != d && state_of(unit, s) == DRIVE_OK ? s : NONE, false, 0);
    if (s != d && rebuildable(s) && state_of(unit, d) == DRIVE_FAILED) return choose(rp, d, s, NONE, true, d);
  }
  for (u32 i = 0; i < n; ++i) {
    u8 d = unit->drive_list[i], s = unit->spare_map[d];
    if (s != d && rebuildable(s)) return choose(rp, d, s, d, true, d);
  }
}

void rebuild_init_raid1(logical_data* unit) {
  rebuild_progress* rp = start_choice(unit);
  u32 n = listed_drives(unit);
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  for (u32 pass = 0; pass < 2; ++pass) {
    for (u32 j = 0; j < d; ++j) {
      u8 target = NONE, replaced = 0, member = NONE;
      bool spare_target = false;
      for (u32 i = j; i < n && target == NONE; i += d) {
        u8 m = unit->drive_list[i], s = unit->spare_map[m];
        if (pass == 0 && rebuildable(m)) {
          target = m;
          member = m;
        } else if (s != m && rebuildable(s) && (pass == 1 || state_of(unit, m) == DRIVE_FAILED)) {
          target = s;
          member = m;
          replaced = m;
          spare_target = true;
        }
      }
      if (target == NONE) continue;
      u8 source = NONE;
      for (u32 i = j; i < n && source == NONE; i += d) {
        u8 m = unit->drive_list[i];
        if (m != target && state_of(unit, m) == DRIVE_OK && !predictive(m)) source = m;
      }
      for (u32 i = j; i < n && source == NONE; i += d) {
        u8 m = unit->drive_list[i], s = unit->spare_map[m];
        if (s != m && s != target && state_of(unit, s) == DRIVE_OK) source = s;
        else if (m != target && state_of(unit, m) == DRIVE_OK) source = m;
      }
      if (source == NONE) continue;
      return choose(rp, member, target, source, spare_target, replaced);
    }
  }
}

void rebuild_init_raid51(logical_data* unit) {
  rebuild_progress* rp = start_choice(unit);
  u32 n = listed_drives(unit);
  u32 half = n / 2;
  for (u32 pass = 0; pass < 2; ++pass) {
    for (u32 i = 0; i < n; ++i) {
      u8 d = unit->drive_list[i];
      u8 m = unit->drive_list[i < half ? i + half : i - half];
      u8 sd = unit->spare_map[d], sm = unit->spare_map[m];
      u8 target = NONE, replaced = 0;
      bool spare_target = false;
      if (pass == 0 && rebuildable(d)) {
        target = d;
      } else if (pass == 0 && rebuildable(m)) {
        target = m;
      } else if (sd != d && rebuildable(sd) && (pass == 1 || state_of(unit, d) == DRIVE_FAILED)) {
        target = sd, replaced = d, spare_target = true;
      } else if (sm != m && rebuildable(sm) && (pass == 1 || state_of(unit, d) == DRIVE_FAILED)) {
        target = sm, replaced = m, spare_target = true;
      }
      if (target == NONE) continue;
      u8 candidates[4] = {d, m, sd != d ? sd : NONE, sm != m ? sm : NONE};
      for (u8& c : candidates)
        if (c == target) c = NONE;
      u8 source = best_source(unit, candidates, 4);
      if (source == NONE && pass == 1) continue;
      return choose(rp, d, target, source, spare_target, replaced);
    }
  }
}

u32 rebuild_iteration_raid0(void) { return copy_step(rebuild_position()->source_drive); }

u32 rebuild_iteration_raid1(void) {
  rebuild_progress* rp = rebuild_position();
  logical_data* unit = rp_logical;
  u32 result = copy_step(rp->source_drive);
  if (result != RESULT_SOURCE_UNREADABLE) return result;
  u32 position = drive_from_physical_drive(rp->drive_rebuilding, unit);
  u32 n = listed_drives(unit);
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  if (position == LAYOUT_NOT_FOUND) return result;
  u32 j = position % d;
  for (u32 i = j; i < n && result == RESULT_SOURCE_UNREADABLE; i += d) {
    u8 m = unit->drive_list[i];
    if (m != rp->source_drive && m != rp->drive_rebuilding && state_of(unit, m) == DRIVE_OK) result = copy_step(m);
  }
  for (u32 i = j; i < n && result == RESULT_SOURCE_UNREADABLE; i += d) {
    u8 m = unit->drive_list[i], s = unit->spare_map[m];
    if (s != m && s != rp->source_drive && s != rp->drive_rebuilding && state_of(unit, s) == DRIVE_OK)
      result = copy_step(s);
  }
  return result;
}

u32 rebuild_iteration_parity(void) {
  rebuild_progress* rp = rebuild_position();
  logical_data* unit = rp_logical;
  bool had_source = rp->source_drive != NONE;
  if (had_source) {
    u32 result = copy_step(rp->source_drive);
    if (result != RESULT_SOURCE_UNREADABLE) return result;
  }
  // A RAID 5+1 position made from its half's XOR: where the other half
  // gives another row the blocks cannot be told (a write cut between the
  // copies), and the step says so as for blocks no drive could supply:
  // the rebuild walks the range block by block and leaves those blocks
  // unreadable on the drive it rebuilds.
  if (halves_disagree(rp, unit)) {
    if (rp->step_blocks == 1)
      UART_Print("Rebuild U%02u D%03u: the halves disagree at block 0x%llX, left unreadable\n", rp->unit,
                 rp->drive_rebuilding, static_cast<unsigned long long>(step_start(rp)));
    return RESULT_SOURCE_UNREADABLE;
  }
  u32 result = generate_or_check_parity(rp->unit, rp->drive_rebuilding, rp->source_drive, step_start(rp),
                                        rp->step_blocks, unit, WORKER_COPY, WORKER_REBUILD);
  if (result == WORKER_STOPPED && had_source && unit->volume_state == VOL_STATE_REBUILDING)
    return RESULT_SOURCE_UNREADABLE;
  return result;
}
