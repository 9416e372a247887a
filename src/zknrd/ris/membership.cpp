// Membership tests, drive fitness for a unit, and the array numbering.
#include "ris/membership.h"

#include "cli/uart.h"
#include "raid/raid.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"
#include "tasks/neighbour_services.h"

// Answers questions about which units use a drive and whether it could serve them, by walking the
// unit records. Most tests build on record_holds_drive and the spare bitmap, and go through
// any_unit to cover one unit or all. Expanding units have a second record, the pre-expand one,
// which still ties up its drives until the expansion ends. update_unit_to_array fills the array
// tables that spare_in_array and identical_spare_in_another_array compare, so it must run after a
// configuration change and before them.
u8 unit_to_array[MAX_LOGICAL_UNITS];
u8 drive_to_array[RIS_MAX_DRIVES];
u8 array_count;

namespace {

constexpr u8 kNoArray = 0xFF;

// Accepts null, so the result of current_record or old_layout can be passed in unchecked.
bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

const logical_data* current_record(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  return lu ? &lu->current : nullptr;
}

// The pre-expand record, only while the unit's expansion is pending.
const logical_data* old_layout(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  return lu && expand_pending(unit) ? &lu->pre_expand : nullptr;
}

// Looks at the list alone; a spare standing in for a member is not found here, unlike in
// record_holds_drive.
bool listed(const logical_data* ld, u32 drive) {
  for (u32 i = 0; i < listed_drives(ld); ++i)
    if (ld->drive_list[i] == drive) return true;
  return false;
}

// Calls f for each unit the argument names (64: all).
template <typename F>
u32 any_unit(u32 unit, F f) {
  // Stops at the first hit. A unit number above 64 gives 0 and f is not called, so f may index by
  // unit freely.
  if (unit == RIS_ANY_UNIT) {
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
      if (f(u)) return 1;
    return 0;
  }
  return unit < MAX_LOGICAL_UNITS && f(unit) ? 1 : 0;
}

// Extents are half-open, so neighbours do not meet: 100 blocks at 0 and 50 blocks at 100 give 100
// < 100, which is false.
bool extents_meet(u64 a_start, u64 a_count, u64 b_start, u64 b_count) {
  return a_start < b_start + b_count && b_start < a_start + a_count;
}

// A rotation rate of 1 is how SCSI and ATA drives report a non-rotating medium. A drive without a
// record counts as not solid state.
bool solid_state(u32 drive) {
  const drive_parms* f = drive_record(drive);
  return f && f->rpm == 1;
}

// Whether a drive of the given kind and medium fits a unit's drive type.
bool type_fits(u32 drive, u8 dt) {
  u8 kind = PALDeviceType(drive);
  bool sas = kind == PAL_DEVICE_SAS, sata = kind == PAL_DEVICE_SATA, ssd = solid_state(drive);
  switch (dt) {
    case 0:  // no type recorded: any drive, as 1
    case 1: return true;
    case 2: return !ssd && sas;
    case 3: return !ssd && sata;
    case 4: return ssd;
    case 5: return ssd && sas;
    case 6: return ssd && sata;
    case 7: return sas;
    case 8: return sata;
    default:
      sob_alert("Invalid drive type in logical.\n");
      return false;
  }
}

// The index is tested first, so drive_present is not asked about a number beyond the drive table.
bool absent(u32 drive) { return drive >= RIS_MAX_DRIVES || !drive_present(drive); }

}  // namespace

u32 record_holds_drive(const logical_data* ld, u32 drive) {
  if (!used(ld) || ld->drive_count == 0) return 0;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i];
    // With drives 1, 2, 3 listed and spare_map[2] = 7, drive 7 is held as well as 2. A spare that
    // is merely in the bitmap is not held.
    if (m == drive || ld->spare_map[m] == drive) return 1;
  }
  return 0;
}

u32 drive_in_unit(u32 drive, u32 unit) {
  return any_unit(unit, [&](u32 u) { return record_holds_drive(current_record(u), drive) != 0; });
}

// old_layout gives null for a unit that is not expanding, and record_holds_drive turns that into
// 0.
u32 drive_in_old_unit(u32 drive, u32 unit) {
  return any_unit(unit, [&](u32 u) { return record_holds_drive(old_layout(u), drive) != 0; });
}

u32 spare_for_unit(u32 drive, u32 unit) {
  return any_unit(unit, [&](u32 u) {
    const logical_data* ld = current_record(u);
    return used(ld) && bitmap_test(ld->spare_bitmap, drive);
  });
}

u32 spared(u32 drive) { return spare_for_unit(drive, RIS_ANY_UNIT); }

u32 configured(u32 drive) {
  return drive_in_unit(drive, RIS_ANY_UNIT) || drive_in_old_unit(drive, RIS_ANY_UNIT) || spared(drive);
}

// Once a spare replaces a member it appears in spare_map, so drive_in_unit finds it and it is no
// longer inactive.
u32 inactive_spare(u32 drive) {
  return spared(drive) && !drive_in_unit(drive, RIS_ANY_UNIT) && !drive_in_old_unit(drive, RIS_ANY_UNIT);
}

// Refuses when a unit would lose its good copy: the drive is a healthy member and no healthy spare
// stands in for it. A drive listed in no unit may be marked.
u32 can_mark_drive_failed(u32 drive) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = current_record(u);
    if (used(ld) && listed(ld, drive) && ld->unit_drive_state[drive] == DRIVE_OK) {
      u8 s = ld->spare_map[drive];
      if (s == drive || ld->unit_drive_state[s] != DRIVE_OK) return 0;
    }
    const logical_data* old = old_layout(u);
    if (used(old) && listed(old, drive)) {
      u8 s = old->spare_map[drive];
      // The pre-expand record is stricter than the current one: a member mapped to a spare blocks
      // the marking whenever that spare is not OK, whatever the member's own state.
      if (s == drive ? old->unit_drive_state[drive] == DRIVE_OK : old->unit_drive_state[s] != DRIVE_OK) return 0;
    }
  }
  return 1;
}

u32 ris_get_volume_id(u32 drive, u64 block) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = current_record(u);
    // Testing block >= drive_offset first keeps the unsigned subtraction from wrapping.
    if (record_holds_drive(ld, drive) && block >= ld->drive_offset && block - ld->drive_offset < ld->blocks_per_drive)
      return u;
  }
  return RIS_ANY_UNIT;
}

u32 overlapping_sectors(const logical_data* ld, u64 start, u64 count) {
  return ld && extents_meet(start, count, ld->drive_offset, ld->blocks_per_drive);
}

u32 overlapping_volumes(u32 unit, u32 drive_bitmap, u64 start, u64 count) {
  const logical_data* ld = current_record(unit);
  if (!used(ld)) return 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (((drive_bitmap >> d) & 1u) && record_holds_drive(ld, d) && overlapping_sectors(ld, start, count)) return 1;
  return 0;
}

u32 overlaps_expanding_volumes(u32 unit) {
  const logical_data* ld = current_record(unit);
  if (!used(ld)) return 0;
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    // The unit's own pre-expand record is left out; only other expanding units count.
    const logical_data* old = v == unit ? nullptr : old_layout(v);
    if (!used(old)) continue;
    for (u32 i = 0; i < listed_drives(ld); ++i)
      if (record_holds_drive(old, ld->drive_list[i]) &&
          overlapping_sectors(old, ld->drive_offset, ld->blocks_per_drive))
        return 1;
  }
  return 0;
}

u32 matching_drive_map(u32 unit_a, u32 unit_b) {
  const logical_data* a = current_record(unit_a);
  const logical_data* b = current_record(unit_b);
  if (!a || !b || a->drive_count != b->drive_count || a->drive_count > RIS_MAX_DRIVES) return 0;
  u32 same_order = 1, set_a = 0, set_b = 0;
  for (u32 i = 0; i < a->drive_count; ++i) {
    if (a->drive_list[i] != b->drive_list[i]) same_order = 0;
    if (a->drive_list[i] >= RIS_MAX_DRIVES || b->drive_list[i] >= RIS_MAX_DRIVES) return same_order;
    // Order does not matter: lists 1, 2, 3 and 3, 1, 2 both give the set 0x0E and match. The shift
    // needs drive numbers below 32, hence the check before it.
    set_a |= 1u << a->drive_list[i];
    set_b |= 1u << b->drive_list[i];
  }
  return same_order || set_a == set_b;
}

// Relies on unit_to_array being current. Before its first update the table is all zeros and every
// unit seems to share one array.
u32 spare_in_array(u32 unit, u32 drive) {
  if (unit >= MAX_LOGICAL_UNITS) return 0;
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v)
    if (unit_to_array[v] == unit_to_array[unit] && spare_for_unit(drive, v)) return 1;
  return 0;
}

u32 identical_spare_in_another_array(u32 unit, u32 drive) {
  if (unit >= MAX_LOGICAL_UNITS) return 0;
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v)
    if (unit_to_array[v] != unit_to_array[unit] && spare_for_unit(drive, v)) return 1;
  return 0;
}

// Listed drives and spare bits must both stay below RIS_MAX_DRIVES, since tables such as
// drive_to_array have no entries beyond it.
u32 valid_drive_index_for_configured_drives(const logical_data* ld) {
  for (u32 i = 0; i < listed_drives(ld); ++i)
    if (ld->drive_list[i] >= RIS_MAX_DRIVES) return 0;
  for (u32 d = RIS_MAX_DRIVES; d < RIS_DRIVE_ENTRIES; ++d)
    if (bitmap_test(ld->spare_bitmap, d)) return 0;
  return 1;
}

u32 failing_unit(const logical_data* ld) {
  const u32 n = listed_drives(ld);
  // Follows spare_map, so a missing member whose spare is present does not count as gone.
  auto gone = [&](u32 i) { return absent(ld->spare_map[ld->drive_list[i]]); };
  switch (ld->fault_tolerance) {
    case FT_RAID0:
      for (u32 i = 0; i < n; ++i)
        if (gone(i)) return 1;
      return 0;
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID6: {
      // Zero drives per group means one group of the whole list; a zero step would never end the
      // loop. With 8 drives, groups of 4 and one parity drive, a loss in each group is survived,
      // two among positions 0 to 3 are not.
      u32 per_group = ld->drives_per_group ? ld->drives_per_group : n;
      for (u32 first = 0; first < n; first += per_group) {
        u32 lost = 0;
        for (u32 i = first; i < first + per_group && i < n; ++i) lost += gone(i);
        if (lost > ld->parity_drives_per_group) return 1;
      }
      return 0;
    }
    case FT_RAID1:
      // Position j mirrors j + n/2: with 4 drives the pairs are 0-2 and 1-3, and losing 0 and 1 is
      // survived.
      for (u32 j = 0; j < n / 2; ++j)
        if (gone(j) && gone(j + n / 2)) return 1;
      return 0;
    case FT_NWAY: {
      u32 primary = ld->primary_drive_count ? ld->primary_drive_count : 1;
      for (u32 j = 0; j < primary && j < n; ++j) {
        u32 lost = 0;
        // Copies of one column lie primary positions apart. With 6 drives, primary 2 and
        // mirror_count 3, column 0 is positions 0, 2 and 4, and fails when all three are gone.
        for (u32 i = j; i < n; i += primary) lost += gone(i);
        if (ld->mirror_count && lost >= ld->mirror_count) return 1;
      }
      return 0;
    }
    default:
      return 0;
  }
}

u32 spare_for_hosed_units(u32 drive) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = current_record(u);
    if (!used(ld) || !bitmap_test(ld->spare_bitmap, drive)) continue;
    u8 s = ld->volume_state;
    // The first used unit that has the drive as a spare decides. MoveSpares keeps an absent spare
    // in place when this is nonzero.
    return s == VOL_STATE_FAILED || s == VOL_STATE_WRONG_REPLACE || s == VOL_STATE_LOOSE_CABLE ||
           s == VOL_STATE_NOT_AVAILABLE || failing_unit(ld);
  }
  return 0;
}

u32 valid_replacement_type(u32 drive) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = current_record(u);
    if (!used(ld) || !(record_holds_drive(ld, drive) || bitmap_test(ld->spare_bitmap, drive))) continue;
    if (!type_fits(drive, ld->drive_type_mix)) return 0;
  }
  return 1;
}

// Takes the furthest end, not a sum, because units share the drive at different offsets. The
// pre-expand extent counts too while it is pending; a drive no unit uses needs 0.
u64 replacement_blocks_needed(u32 drive) {
  u64 needed = 0;
  auto take = [&](const logical_data* ld) {
    u64 end = ld->drive_offset + ld->blocks_per_drive + RESERVED_AREA_BLOCKS;
    if (end > needed) needed = end;
  };
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = current_record(u);
    if (used(ld) && (record_holds_drive(ld, drive) || bitmap_test(ld->spare_bitmap, drive))) take(ld);
    const logical_data* old = old_layout(u);
    if (record_holds_drive(old, drive)) take(old);
  }
  return needed;
}

u32 valid_replacement_size(u32 drive, u64* needed) {
  u64 n = replacement_blocks_needed(drive);
  // Written before the checks, so the caller gets the size even when the drive is refused.
  if (needed) *needed = n;
  const drive_parms* f = drive_record(drive);
  return f && n <= f->capacity;
}

void update_unit_to_array(void) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) unit_to_array[u] = kNoArray;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) drive_to_array[d] = kNoArray;
  array_count = 0;
  if (!global_ris) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* ld = current_record(u);
    if (!used(ld)) continue;
    // Only lower units are searched, as they already have numbers. Units on drives {0,1}, {2,3}
    // and {1,0} get arrays 0, 1 and 0, and array_count ends at 2.
    for (u32 v = 0; v < u && unit_to_array[u] == kNoArray; ++v)
      if (unit_to_array[v] != kNoArray && matching_drive_map(u, v)) unit_to_array[u] = unit_to_array[v];
    if (unit_to_array[u] == kNoArray) unit_to_array[u] = array_count++;
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      u8 d = ld->drive_list[i];
      // A drive found in several arrays keeps the number from the lowest unit.
      if (d < RIS_MAX_DRIVES && drive_to_array[d] == kNoArray) drive_to_array[d] = unit_to_array[u];
    }
  }
}

void update_last_unit_in_use(void) {
  if (!global_ris) return;
  // Stays 0 both when unit 0 is the last one used and when no unit is used.
  u8 last = 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (used(current_record(u))) last = static_cast<u8>(u);
  global_ris->array_config.last_unit_in_use = last;
  pms_update_vol_flags();
}
