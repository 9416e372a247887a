// raid_api slot 2: the volume state a unit's drive states give, for RAID 0,
// mirrors (RAID 1 and n-way), parity units (RAID 4 and 5) and RAID 5+1.
// Members whose rebuild can no longer complete (their data source is gone)
// are set back to OK with their latch bit, and *latch tells the caller;
// not a member that missed writes the unit took (stale_members.h): that one
// stays to be rebuilt, and a unit left with only such copies is FAILED.
#include "core/drive_params.h"
#include "raid/level_operations.h"
#include "raid/stale_members.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/vol_state.h"

namespace {

bool predictive(u8 drive) {
  const drive_parms* f = drive_record(drive);
  return f && f->predictive_failure_logged;
}

u8 state_of(const logical_data* unit, u8 drive) { return unit->unit_drive_state[drive]; }

// Sets a rebuilding drive back to OK: its data is taken as it stands.
// False for a drive that missed writes: it stays rebuilding.
bool settle(logical_data* unit, u8 drive, u8* latch) {
  if (stale_member(unit, drive)) return false;
  unit->unit_drive_state[drive] = DRIVE_OK;
  bitmap_set(unit->latch_bitmap, drive);
  *latch = 1;
  return true;
}

void mark(logical_data* unit, u8 drive) {
  static_assert(RIS_DRIVE_ENTRIES == 8 * sizeof unit->stale_members, "a bit for every drive number (u8)");
  u8 bit = static_cast<u8>(1u << (drive % 8));
  if (unit->unit_drive_state[drive] == DRIVE_OK)
    unit->stale_members[drive / 8] = static_cast<u8>(unit->stale_members[drive / 8] & ~bit);
  else
    unit->stale_members[drive / 8] = static_cast<u8>(unit->stale_members[drive / 8] | bit);
}

// The marks follow the states while the unit takes writes; a FAILED unit
// takes none, so its marks keep what each drive held when it failed.
u8 noted(logical_data* unit, u8 result) {
  if (result != VOL_STATE_FAILED) note_stale_members(unit);
  return result;
}

// A member or its replacement is failed or rebuilding.
bool any_member_down(const logical_data* unit) {
  for (u32 i = 0; i < listed_drives(unit); ++i) {
    u8 m = unit->drive_list[i];
    u8 s = unit->spare_map[m];
    if (state_of(unit, m) == DRIVE_FAILED || state_of(unit, m) == DRIVE_REBUILDING) return true;
    if (s != m && (state_of(unit, s) == DRIVE_FAILED || state_of(unit, s) == DRIVE_REBUILDING)) return true;
  }
  return false;
}

// Rank of a state in a mirror unit's "worst of" order.
u32 mirror_rank(u8 state) {
  switch (state) {
    case VOL_STATE_FAILED: return 4;
    case VOL_STATE_NEEDS_REBUILD: return 3;
    case VOL_STATE_NEEDS_PS_REBUILD: return 2;
    case VOL_STATE_DEGRADED: return 1;
    default: return 0;
  }
}

struct copy_classes {
  u32 failed, rebuilding, failed_rebuilding_spare, onto_good_spare, predictive_copy;
};

void class_copy(const logical_data* unit, u8 m, copy_classes* c) {
  u8 s = unit->spare_map[m];
  u8 ms = state_of(unit, m);
  if (s == m) {
    if (ms == DRIVE_REBUILDING)
      ++c->rebuilding;
    else if (ms != DRIVE_OK)
      ++c->failed;
    return;
  }
  u8 ss = state_of(unit, s);
  if ((ms == DRIVE_FAILED && ss == DRIVE_FAILED) || (ms > DRIVE_REBUILDING && ss != DRIVE_OK))
    ++c->failed;
  else if (ms == DRIVE_FAILED && ss == DRIVE_REBUILDING)
    ++c->failed_rebuilding_spare;
  else if (ms == DRIVE_REBUILDING && ss != DRIVE_OK)
    ++c->rebuilding;
  else if (ms == DRIVE_REBUILDING)
    ++c->onto_good_spare;
  else if (ms == DRIVE_OK && ss == DRIVE_REBUILDING && predictive(m))
    ++c->predictive_copy;
}

}  // namespace

bool stale_member(const logical_data* unit, u32 drive) {
  return drive < RIS_DRIVE_ENTRIES && (unit->stale_members[drive / 8] >> (drive % 8)) & 1;
}

void note_stale_members(logical_data* unit) {
  for (u32 i = 0; i < listed_drives(unit); ++i) {
    u8 m = unit->drive_list[i];
    mark(unit, m);
    if (unit->spare_map[m] != m) mark(unit, unit->spare_map[m]);
  }
}

u8 unit_state_raid0(logical_data* unit, u8* latch) {
  *latch = 0;
  u32 n = listed_drives(unit);
  for (u32 i = 0; i < n; ++i)
    if (state_of(unit, unit->drive_list[i]) == DRIVE_FAILED) return VOL_STATE_FAILED;
  u8 result = VOL_STATE_OK;
  for (u32 i = 0; i < n; ++i) {
    u8 m = unit->drive_list[i];
    u8 s = unit->spare_map[m];
    if (s == m) {
      // Nothing rebuilds a RAID 0 member: one that missed the unit's
      // writes, or holds none of its data, leaves the unit FAILED.
      if (state_of(unit, m) == DRIVE_REBUILDING && !settle(unit, m, latch)) result = VOL_STATE_FAILED;
    } else if (state_of(unit, s) != DRIVE_REBUILDING) {
      if (state_of(unit, m) == DRIVE_REBUILDING)
        result = state_of(unit, s) != DRIVE_OK ? VOL_STATE_FAILED : VOL_STATE_NEEDS_PS_REBUILD;
    } else if (state_of(unit, m) != DRIVE_OK) {
      result = VOL_STATE_FAILED;
    } else {
      result = predictive(m) ? VOL_STATE_NEEDS_PS_REBUILD : VOL_STATE_FAILED;
    }
  }
  return result;
}

u8 unit_state_raid1(logical_data* unit, u8* latch) {
  *latch = 0;
  u32 n = listed_drives(unit);
  if (unit->volume_state == VOL_STATE_FAILED) {
    for (u32 i = 0; i < n; ++i)
      if (state_of(unit, unit->drive_list[i]) == DRIVE_REBUILDING) settle(unit, unit->drive_list[i], latch);
  }
  if (!any_member_down(unit)) return noted(unit, VOL_STATE_OK);
  u32 d = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  u32 copies = unit->mirror_count ? unit->mirror_count : n / d;
  u8 result = VOL_STATE_OK;
  for (u32 j = 0; j < d; ++j) {
    copy_classes c{};
    for (u32 i = j; i < n; i += d) class_copy(unit, unit->drive_list[i], &c);
    if (c.failed + c.rebuilding + c.failed_rebuilding_spare >= copies) {
      // No copy of the position can serve as a source: the rebuilds that
      // were to copy from it cannot finish.
      for (u32 i = 0; i < n; ++i)
        if (state_of(unit, unit->drive_list[i]) == DRIVE_REBUILDING) settle(unit, unit->drive_list[i], latch);
      *latch = 1;
      unit->state_changed = 1;
      return VOL_STATE_FAILED;
    }
    u8 position = VOL_STATE_OK;
    if (c.rebuilding || c.onto_good_spare || c.failed_rebuilding_spare)
      position = VOL_STATE_NEEDS_REBUILD;
    else if (c.predictive_copy)
      position = VOL_STATE_NEEDS_PS_REBUILD;
    else if (c.failed)
      position = VOL_STATE_DEGRADED;
    if (mirror_rank(position) > mirror_rank(result)) result = position;
  }
  return noted(unit, result);
}

u8 unit_state_parity(logical_data* unit, u8* latch) {
  *latch = 0;
  u8 state = VOL_STATE_OK;
  u32 groups = unit->parity_groups ? unit->parity_groups : 1u;
  for (u32 g = 0; g < groups; ++g) {
    int f = count_drives_in_group_in_state(unit, g, DRIVE_FAILED);
    int r = count_drives_in_group_in_state(unit, g, DRIVE_REBUILDING);
    if (f == 0 && r == 0) continue;
    int s = count_spare_replacement_drives_in_group(unit, g);
    int k = count_spare_ok_drives_in_group(unit, g);
    int p = count_predictive_spare_replacement_drives_in_group(unit, g);
    if (groups == 1 && r - p + f > 0) {
      // Writes of a degraded unit keep the parity by read-modify-write.
      unit->srf = static_cast<u8>(unit->srf | 0x01);
      unit->state_changed = 0;
    }
    bool rebuild_states = false;
    if (f + r < 2) {
      if (r == 0) {
        if (!(state == VOL_STATE_FAILED || state == VOL_STATE_NEEDS_REBUILD || state > VOL_STATE_RESERVED))
          state = VOL_STATE_DEGRADED;
        continue;
      }
      rebuild_states = true;
    } else if (k == 0 && f > 0) {
      if (r - p + f > 1)
        state = VOL_STATE_FAILED;
      else
        rebuild_states = true;
    } else if (k == 0 && f == 0 && r - p >= 2 && s == 0) {
      // Two or more members to rebuild and nothing failed: the group's
      // parity cannot be trusted to rebuild them; take them as they are
      // and have the parity made again from the start.
      // A member that missed writes is not taken: the others (current when
      // the unit failed) are, and it is rebuilt from them; two such
      // members leave nothing to rebuild them from.
      u32 per_group = unit->drives_per_group ? unit->drives_per_group : listed_drives(unit);
      int left = 0;
      for (u32 i = g * per_group; i < (g + 1) * per_group && i < listed_drives(unit); ++i) {
        u8 m = unit->drive_list[i];
        u8 sp = unit->spare_map[m];
        if (state_of(unit, m) == DRIVE_REBUILDING && !settle(unit, m, latch)) ++left;
        if (sp != m && state_of(unit, sp) == DRIVE_REBUILDING && !settle(unit, sp, latch)) ++left;
      }
      *latch = 1;
      unit->state_changed = 1;
      if (left > 1) {
        state = VOL_STATE_FAILED;
        continue;
      }
      if (left == 0) {
        unit->srf = 0;
        unit->surface_scan_point = unit->drive_offset;
        continue;
      }
      rebuild_states = true;
      r = left;
    } else if ((k > 0 && f + r - k - p >= 2) || (k == 0 && f == 0 && r - p >= 2)) {
      state = VOL_STATE_FAILED;
    } else {
      rebuild_states = true;
    }
    if (!rebuild_states) continue;
    bool ps = ((k == 0 && f + r >= 2) && (f > 0 || (r - p < 2 && r == p))) || (f + r < 2 && p > 0);
    if (ps) {
      if (state != VOL_STATE_FAILED && state != VOL_STATE_NEEDS_REBUILD) state = VOL_STATE_NEEDS_PS_REBUILD;
    } else if (state != VOL_STATE_FAILED) {
      state = VOL_STATE_NEEDS_REBUILD;
    }
  }
  return noted(unit, state);
}

u8 unit_state_raid51(logical_data* unit, u8* latch) {
  *latch = 0;
  u32 n = listed_drives(unit);
  if (n < 2) return VOL_STATE_OK;
  if (!any_member_down(unit)) return noted(unit, VOL_STATE_OK);
  u32 half = n / 2;
  u8 result = VOL_STATE_OK;
  u32 down_pairs = 0;
  for (u32 j = 0; j < half && result != VOL_STATE_FAILED; ++j) {
    u8 m[2] = {unit->drive_list[j], unit->drive_list[j + half]};
    u8 st[2];
    bool spared[2];
    for (u32 x = 0; x < 2; ++x) {
      u8 s = unit->spare_map[m[x]];
      spared[x] = s != m[x];
      u8 rep = state_of(unit, m[x]) == DRIVE_FAILED && spared[x] ? s : m[x];
      st[x] = state_of(unit, rep);
      // A spare being filled from a good copy.
      if (spared[x] && state_of(unit, m[x]) == DRIVE_REBUILDING && state_of(unit, s) == DRIVE_OK)
        result = VOL_STATE_NEEDS_REBUILD;
    }
    auto surviving_predictive = [&](u32 x) { return st[x] == DRIVE_OK && predictive(m[x]); };
    u8 a = st[0], b = st[1];
    if (a == DRIVE_FAILED && b == DRIVE_FAILED) {
      if (++down_pairs > 1)
        result = VOL_STATE_FAILED;
      else if (result != VOL_STATE_NEEDS_REBUILD)
        result = VOL_STATE_DEGRADED;
    } else if ((a == DRIVE_FAILED && b == DRIVE_REBUILDING) || (a == DRIVE_REBUILDING && b == DRIVE_FAILED)) {
      result = ++down_pairs > 1 ? VOL_STATE_FAILED : VOL_STATE_NEEDS_REBUILD;
    } else if (a == DRIVE_REBUILDING && b == DRIVE_REBUILDING) {
      if (++down_pairs == 1) {
        result = VOL_STATE_NEEDS_REBUILD;
      } else if (spared[0] || spared[1]) {
        result = VOL_STATE_FAILED;
      } else {
        // A member that missed writes stays to be rebuilt from its partner.
        bool a_taken = settle(unit, m[0], latch), b_taken = settle(unit, m[1], latch);
        if (!a_taken && !b_taken)
          result = VOL_STATE_FAILED;
        else if (!a_taken || !b_taken)
          result = VOL_STATE_NEEDS_REBUILD;
      }
    } else if ((a == DRIVE_FAILED && b == DRIVE_OK) || (a == DRIVE_OK && b == DRIVE_FAILED)) {
      u32 survivor = a == DRIVE_OK ? 0 : 1;
      if (surviving_predictive(survivor) && result != VOL_STATE_NEEDS_REBUILD)
        result = VOL_STATE_NEEDS_PS_REBUILD;
      else if (result == VOL_STATE_OK || result == VOL_STATE_DEGRADED)
        // A pair that still needs its rebuild keeps the unit NEEDS_REBUILD
        // whatever pair comes after it.
        result = VOL_STATE_DEGRADED;
    } else if (a == DRIVE_OK && b == DRIVE_OK) {
      if ((surviving_predictive(0) || surviving_predictive(1)) && result != VOL_STATE_NEEDS_REBUILD)
        result = VOL_STATE_NEEDS_PS_REBUILD;
    } else if ((a == DRIVE_REBUILDING && b == DRIVE_OK) || (a == DRIVE_OK && b == DRIVE_REBUILDING)) {
      result = VOL_STATE_NEEDS_REBUILD;
    }
  }
  return noted(unit, result);
}
