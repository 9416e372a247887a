// Spares: the search for a spare, the record of which spare serves which
// member, each unit's spare status byte, the activation of spares by the
// PARSE task, and the search for the slot of a missing configured drive.
#include "cli/uart.h"
#include "os/os.h"
#include "raid/raid.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris_services.h"
#include "tasks/parse_task.h"

// Chooses spares for members that have failed or are predicted to, records each pairing, and works
// out the spare status byte of a unit. A request sets the unit's second flag in sldd and then the
// shared flag, and wakes the parse task; service_activate_spare consumes both with dispatch
// stalled. The pairing lives in the unit's spare_map, where a member that maps to itself has no
// spare, and in the array-wide spare_to_member. Activation pairs the spare first, marks it
// rebuilding, then refreshes the unit's state.
u8 sldd[MAX_LOGICAL_UNITS][2];
u8 spare_activation_needed;
u8 rebuild_needed;

namespace {

// The order is the order of preference: search_modes counts up from the first value to its
// last_mode, so stopping at HEALTHY_ANYWHERE leaves out spares with a predicted failure.
enum spare_mode : u32 {
  HEALTHY_SAME_BOX,
  HEALTHY_ANYWHERE,
  PREDICTIVE_SAME_BOX,
  PREDICTIVE_ANYWHERE,
};

logical_data* current_record(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  return lu ? &lu->current : nullptr;
}

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

// A spare already serving a member elsewhere cannot also serve a unit that
// shares a drive with that member's unit over the same blocks.
bool serving_clash(const logical_data* unit, u32 candidate) {
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    const logical_data* other = current_record(v);
    if (!used(other)) continue;
    bool serves = false;
    for (u32 i = 0; i < listed_drives(other); ++i) {
      u8 m = other->drive_list[i];
      // A member without a spare maps to itself, so the second test keeps a candidate from
      // counting as its own spare.
      serves = serves || (other->spare_map[m] == candidate && m != candidate);
    }
    if (!serves) continue;
    for (u32 i = 0; i < listed_drives(unit); ++i)
      if (record_holds_drive(other, unit->drive_list[i]) &&
          overlapping_sectors(other, unit->drive_offset, unit->blocks_per_drive))
        return true;
  }
  return false;
}

u32 search(u32 unit, const logical_data* ld, u32 failed, spare_mode mode) {
  bool predictive_mode = mode == PREDICTIVE_SAME_BOX || mode == PREDICTIVE_ANYWHERE;
  // With no failed drive in range there is no box to compare, and the same-box modes then accept
  // any box.
  bool same_box = (mode == HEALTHY_SAME_BOX || mode == PREDICTIVE_SAME_BOX) && failed < RIS_MAX_DRIVES &&
                  PAL_device_box_matching(failed);
  const drive_parms* failed_fields = drive_record(failed);
  for (u32 c = 0; c < RIS_MAX_DRIVES; ++c) {
    if (!bitmap_test(ld->spare_bitmap, c) || !drive_present(c)) continue;
    const drive_parms* f = drive_record(c);
    if (!f || f->offline) continue;
    if (same_box && (!failed_fields || f->box_index != failed_fields->box_index)) continue;
    // Healthy and predictive modes accept disjoint sets of candidates, so a later mode never hides
    // that a healthy spare was passed over.
    if (predictive_mode != (f->predictive_failure_logged != 0)) continue;
    if (serving_clash(ld, c)) continue;
    return c;
  }
  static_cast<void>(unit);
  return RIS_NO_DRIVE;
}

u32 search_modes(u32 unit, u32 failed, u32 last_mode) {
  const logical_data* ld = current_record(unit);
  if (!used(ld)) return RIS_NO_DRIVE;
  for (u32 m = HEALTHY_SAME_BOX; m <= last_mode; ++m) {
    u32 s = search(unit, ld, failed, static_cast<spare_mode>(m));
    if (s != RIS_NO_DRIVE) return s;
  }
  return RIS_NO_DRIVE;
}

// Gives one member a spare; true when the spare must be rebuilt normally.
// Runs without the global lock: the spin-up waits for the drive.
bool give_spare(u32 unit, logical_data* ld, u32 member, u32 last_mode) {
  u32 s;
  {
    // The lock covers the search alone and is taken again for the record, because the spin-up
    // between them waits.
    OS_global_lock_guard g;
    s = search_modes(unit, member, last_mode);
  }
  if (s >= RIS_NO_DRIVE) return false;  // none found
  drive_parms* f = drive_record(s);
  if (f && f->isDriveSpunDown) RequestDriveSpinUpOrDown(s, 1, nullptr, nullptr);
  {
    OS_global_lock_guard g;
    map_spare_drive(ld, member, s);
    ld->unit_drive_state[s] = DRIVE_REBUILDING;
  }
  // Runs after the spare is marked rebuilding, so the unit's state is worked out with the spare in
  // place.
  update_logical_unit_state(unit);
  return RPI_add_drive(s, unit) == 0;
}

}  // namespace

// Writes both directions of a pairing: member 3 with spare 9 gives spare_map[3] = 9 and
// spare_to_member[9] = 3. An index out of range changes neither table.
void map_spare_drive(logical_data* ld, u32 member, u32 spare) {
  if (!ld || member >= RIS_DRIVE_ENTRIES || spare >= RIS_DRIVE_ENTRIES) return;
  ld->spare_map[member] = static_cast<u8>(spare);
  if (global_ris) global_ris->array_config.spare_to_member[spare] = static_cast<u8>(member);
}

// Scans the unit's own map, since spare_to_member has room for one member per spare while a spare
// may serve members of several units.
u32 spare_to_replaced_drive(const logical_data* ld, u32 spare) {
  for (u32 i = 0; ld && i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i];
    if (ld->spare_map[m] == spare && m != spare) return m;
  }
  return RIS_NO_DRIVE;
}

u32 find_available_spare(u32 unit, u32 failed_drive, u32 allow_predictive) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return RIS_NO_DRIVE;
  return search_modes(unit, failed_drive, allow_predictive ? PREDICTIVE_ANYWHERE : HEALTHY_ANYWHERE);
}

void update_spare_status(u32 unit) {
  if (!global_ris) return;
  if (unit == RIS_ANY_UNIT) {
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) update_spare_status(u);
    return;
  }
  logical_data* ld = current_record(unit);
  if (!used(ld)) return;
  // Bits outside SPARE_STATUS_KEPT are dropped here and earned again below, so a condition that
  // has passed clears itself.
  u8 status = ld->spare_status & SPARE_STATUS_KEPT;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i];
    u8 s = ld->spare_map[m];
    if (s == m) continue;
    status |= SPARE_STATUS_SERVING;
    // A spare still rebuilding adds nothing beyond SPARE_STATUS_SERVING.
    if (ld->unit_drive_state[s] == DRIVE_OK) {
      status |= SPARE_STATUS_REBUILT;
      const drive_parms* f = drive_record(m);
      bool predicted = f && f->predictive_failure_logged &&
                       (f->init_failure_reason == 55 || ld->unit_drive_state[m] == DRIVE_OK);
      if (predicted) status |= SPARE_STATUS_PREDICTIVE_COPY;
    } else if (ld->unit_drive_state[s] == DRIVE_FAILED) {
      status |= SPARE_STATUS_FAILED;
    }
  }
  // Spares assigned to the unit count as failed even when they serve no member.
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (bitmap_test(ld->spare_bitmap, d) && global_ris->array_config.global_drive_state[d] == DRIVE_FAILED)
      status |= SPARE_STATUS_FAILED;
  // Asks without a failed drive, so a spare in any box counts, including one with a predicted
  // failure.
  if (find_available_spare(unit, RIS_NO_DRIVE, 1) != RIS_NO_DRIVE) status |= SPARE_STATUS_AVAILABLE;
  ld->spare_status = status;
}

void activate_spare_needed(u32 unit) {
  if (unit >= MAX_LOGICAL_UNITS) return;
  sldd[unit][1] = 1;
  spare_activation_needed = 1;
  wake_parse_task();
}

void service_activate_spare(void) {
  if (!spare_activation_needed) return;
  dispatch_thread_stall();
  // Cleared before the scan, so a request that arrives during it raises the flag again and gets
  // another pass.
  spare_activation_needed = 0;
  bool needs_rebuild = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS && global_ris; ++u) {
    if (!sldd[u][1]) continue;
    sldd[u][1] = 0;
    logical_data* ld = current_record(u);
    // The unit's request is already cleared here, so a failed unit needs a new request once it is
    // usable again.
    if (!used(ld) || ld->volume_state == VOL_STATE_FAILED) continue;
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      u8 m = ld->drive_list[i];
      // A member already mapped to a spare is passed over, whatever state that spare is in.
      if (ld->unit_drive_state[m] != DRIVE_FAILED || ld->spare_map[m] != m) continue;
      needs_rebuild = give_spare(u, ld, m, PREDICTIVE_ANYWHERE) || needs_rebuild;
    }
    if (!global_ris || !(global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_SPARE)) continue;
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      u8 m = ld->drive_list[i];
      const drive_parms* f = drive_record(m);
      if (ld->unit_drive_state[m] != DRIVE_OK || ld->spare_map[m] != m || !f || !f->predictive_failure_logged)
        continue;
      // Stops at healthy spares: copying from a drive predicted to fail onto another such drive
      // would gain nothing.
      needs_rebuild = give_spare(u, ld, m, HEALTHY_ANYWHERE) || needs_rebuild;
    }
  }
  if (needs_rebuild) rebuild_needed = 1;
  dispatch_thread_resume();
}

// Returns the index the drive ends up at, which is its own when no slot matches or the move fails.
u32 search_for_missing_drive_replacement(u32 drive, u32 bay) {
  if (!global_ris || drive >= RIS_MAX_DRIVES || !PAL_MGR_persistent_positions()) return drive;
  // Remembers whether interrupts were on at entry, so a caller that had them off gets them back
  // off.
  bool took = OS_interrupt_status_get() != 0;
  if (took) OS_int_global_disable();
  const drive_parms* own = drive_record(drive);
  u32 found = RIS_NO_DRIVE;
  for (u32 slot = 0; slot < RIS_MAX_DRIVES && found == RIS_NO_DRIVE; ++slot) {
    if (slot == drive || drive_present(slot) || !configured(slot)) continue;
    bool match;
    // A nonzero bay is compared with the drive records left in empty configured slots; zero
    // compares the drive's own box and bay with the configuration image.
    if (bay) {
      const drive_parms* stale = drive_record(slot);
      match = stale->box_index == own->box_index && stale->phys_bay_in_box == bay;
    } else {
      const ris_device_entry& e = global_ris->disk.device[slot];
      match = e.box_index == own->box_index && e.phys_bay_in_box == own->phys_bay_in_box;
    }
    if (match) found = slot;
  }
  u32 result = drive;
  // Slot 0 is a slot like any other: "not found" is its own mark.
  if (found != RIS_NO_DRIVE) {
    UART_Print("D%03u moved to matching replacement index for missing drive at position D%03u\n", drive, found);
    if (PAL_MGR_MoveDevice(drive, found) == 0) result = found;
  }
  if (took) OS_int_global_enable();
  return result;
}
