// Parity placement: which position of a parity group holds a stripe row's
// parity strips and which its data strips, the inverse lookups, and a
// drive's parity group and list position.
#include "project_marlow/lockup.h"
#include "raid/layout.h"
#include "ris/ris.h"

namespace {

constexpr const char* kParityFile = "raid/common/parity";

// Set, parity starts at position 0 and moves up; clear, it starts at the end and moves down.
bool parity_up(const logical_data* unit) { return unit->parity_dist_mode & 0x01; }
// Set, data strip 0 follows the last parity strip and wraps round; clear, data fills the positions
// left over in ascending order.
bool data_after_parity(const logical_data* unit) { return unit->parity_dist_mode & 0x02; }

// The list entry at j stands for the drive itself or is served by it.
bool list_entry_is(const logical_data* unit, u32 j, u8 drive) {
  u8 member = unit->drive_list[j];
  return member == drive || unit->spare_map[member] == drive;
}

u32 list_length(const logical_data* unit) {
  return unit->drive_count < sizeof unit->drive_list ? unit->drive_count : sizeof unit->drive_list;
}

// Reduces a position of either copy of a RAID 5+1 unit to its copy.
u32 within_copy(const logical_data* unit, u32 position, u32 n) {
  return unit->fault_tolerance == FT_RAID51 && n && position >= n ? position - n : position;
}

}  // namespace

void layout_group_shape(const logical_data* unit, u32* drives, u32* parity) {
  // RAID 5+1 takes the shape of one copy: six drives, two of them primary, give n = 3 and one
  // parity strip.
  u32 n = unit->fault_tolerance == FT_RAID51 ? unit->drive_count / 2u : unit->drives_per_group;
  *drives = n;
  *parity = n > unit->primary_drive_count ? n - unit->primary_drive_count : 0;
}

u32 layout_log2(u64 value) {
  u32 log = 0;
  while (value >>= 1) ++log;
  return log;
}

// The drive stands for itself only while its state is 0 and its spare_map entry's is not.
// Otherwise the entry wins, even when both have failed, so the result may be unusable.
u8 effective_drive(const logical_data* unit, u8 drive) {
  u8 served_by = unit->spare_map[drive];
  if (unit->unit_drive_state[drive] == 0 && unit->unit_drive_state[served_by] != 0) return drive;
  return served_by;
}

bool member_usable(const logical_data* unit, u8 drive) {
  return unit->unit_drive_state[drive] == 0 || unit->unit_drive_state[unit->spare_map[drive]] == 0;
}

u32 get_parity_drive_index(const logical_data* unit, u64 row) {
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  // Parity stays put for 2^parity_shift_factor rows: with a shift of 4, rows 0-15 are step 0 and
  // row 16 starts step 1.
  u64 step = row >> unit->parity_shift_factor;
  switch (unit->fault_tolerance) {
    case FT_RAID4:
      return n ? n - 1 : 0;
    case FT_RAID5:
      if (n == 0) return 0;  // no drives, no parity position: 0 keeps callers in range
      return parity_up(unit) ? static_cast<u32>(step % n) : n - 1 - static_cast<u32>(step % n);
    case FT_RAID51:
      if (n == 0) return 0;
      return parity_up(unit) ? static_cast<u32>(step % n)
                             : unit->primary_drive_count - static_cast<u32>(step % n);
    case FT_RAID6:
      if (n == 0) return 0;
      if (parity_up(unit)) return static_cast<u32>(step % n);
      // Step 0 puts the first parity strip at n - p. With n = 6 and four primary drives, steps 0
      // to 5 give 4, 3, 2, 1, 0, 5; at 5 the second strip wraps to 0.
      return n - 1 - static_cast<u32>((step + n - unit->primary_drive_count - 1) % n);
    default:
      lockup_save_ints_enabled();
      lockup_at(__func__, kParityFile, __LINE__, LU_UNEXPECTED_PROGRAM_ERROR, 0);
  }
}

u32 data_drive_index(const logical_data* unit, u32 data_index, u32 parity_index) {
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  if (data_after_parity(unit)) {
    u32 position = parity_index + p + data_index;
    while (n && position >= n) position -= n;
    return position;
  }
  if (data_index >= parity_index) return data_index + p;
  if (parity_index + p <= n) return data_index;
  // With n = 6, p = 2 and parity at 5 and 0, data strip 0 lands on 0 + 5 + 2 - 6 = 1.
  return data_index + parity_index + p - n;  // the last parity strips wrapped to the front
}

u32 next_parity_drive_index(const logical_data* unit, u32 parity_index, u32 k) {
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  u32 position = parity_index + k;
  return position >= n && n ? position - n : position;
}

u32 drive_index_to_parity_position(const logical_data* unit, u32 parity_index, u32 position) {
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  position = within_copy(unit, position, n);
  for (u32 k = 0; k < p; ++k)
    if (next_parity_drive_index(unit, parity_index, k) == position) return k;
  return LAYOUT_NO_POSITION;
}

u32 drive_index_to_data_position(const logical_data* unit, u32 parity_index, u32 position) {
  u32 n, p;
  layout_group_shape(unit, &n, &p);
  if (n == p) return LAYOUT_NO_POSITION;
  position = within_copy(unit, position, n);
  // Searching through data_drive_index keeps the two lookups in agreement for either data order.
  for (u32 i = 0; i < n - p; ++i)
    if (data_drive_index(unit, i, parity_index) == position) return i;
  return LAYOUT_NO_POSITION;
}

u32 drive_from_physical_drive(u8 drive, const logical_data* unit) {
  // The first match wins, so a spare that serves several members yields the lowest position.
  for (u32 j = 0; j < list_length(unit); ++j)
    if (list_entry_is(unit, j, drive)) return j;
  return LAYOUT_NOT_FOUND;
}

u8 map_drive_to_parity_group(u8 drive, const logical_data* unit) {
  // A single group answers 0 even for an unlisted drive, so drive_redundancy_parity looks the
  // drive up itself.
  if (unit->parity_groups <= 1) return 0;
  u32 j = drive_from_physical_drive(drive, unit);
  if (j == LAYOUT_NOT_FOUND || unit->drives_per_group == 0) return LAYOUT_NO_DRIVE;
  return static_cast<u8>(j / unit->drives_per_group);
}

// Returns 0 when the drive's group can lose no further member, else 1, which is also the answer
// for a drive outside the unit.
u32 drive_redundancy_parity(u32 drive, logical_data* unit) {
  // The casts below would turn 256 into drive 0.
  if (drive > 0xFF) return 1;
  u8 group = map_drive_to_parity_group(static_cast<u8>(drive), unit);
  u32 n = unit->drives_per_group;
  if (n == 0 || group == LAYOUT_NO_DRIVE || drive_from_physical_drive(static_cast<u8>(drive), unit) == LAYOUT_NOT_FOUND)
    return 1;
  if (unit->parity_drives_per_group == 0) return 0;  // nothing covers a group without parity
  u32 unusable = 0;
  // A member counts only when neither it nor its spare_map entry is usable; with two parity
  // drives, the second such member ends the walk with 0.
  for (u32 j = group * n; j < (group + 1u) * n && j < list_length(unit); ++j)
    if (!member_usable(unit, unit->drive_list[j]) && ++unusable >= unit->parity_drives_per_group) return 0;
  return 1;
}
