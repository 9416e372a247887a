// Redundant paths, RAID offload, the accelerated I/O path and dumb-HBA mode.
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "ris/raid_offload.h"

#include "cli/uart.h"
#include "halapi/ciss.h"
#include "os/os.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "ris/membership.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"
#include "tasks/parse_task.h"

// These three arrays are indexed by unit and hold run-time switches, apart from the configured
// flag in the unit's record. The last one marks a unit whose accelerated path must be set again
// even when it already is in the wanted state.
u8 vol_raid_offload_enabled[MAX_LOGICAL_UNITS];
u8 vol_accel_io_path_enabled[MAX_LOGICAL_UNITS];
u8 vol_accel_io_path_handles_changed[MAX_LOGICAL_UNITS];

namespace {

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

logical_data* current_record(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  return lu ? &lu->current : nullptr;
}

// Null unless an expansion is pending and the pre-expand record is in use, so callers can treat a
// unit without an old layout as having no second record.
logical_data* old_layout(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  return lu && expand_pending(unit) && used(&lu->pre_expand) ? &lu->pre_expand : nullptr;
}

u32 path_count(u32 drive) { return static_cast<u32>(__builtin_popcount(pal_device_path_mask(drive))); }

bool held_by(u32 unit, u32 drive) {
  return record_holds_drive(current_record(unit), drive) || record_holds_drive(old_layout(unit), drive);
}

// Calls f for every drive a unit lists or is served by, current and pre-expand.
template <typename F>
void for_unit_drives(u32 unit, F f) {
  const logical_data* records[] = {current_record(unit), old_layout(unit)};
  for (const logical_data* ld : records) {
    if (!used(ld)) continue;
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      // A member mapped to itself is visited once. With member 5 served by drive 9, f gets 5 and
      // then 9. A drive found in both layouts is visited twice, so f must bear repeats.
      u8 m = ld->drive_list[i];
      f(m);
      if (ld->spare_map[m] != m) f(ld->spare_map[m]);
    }
  }
}

bool shares_drive(u32 a, u32 b) {
  bool shared = false;
  for_unit_drives(a, [&](u32 d) { shared = shared || held_by(b, d); });
  return shared;
}

bool path_flags_kept(u8 s) {
  return s == VOL_STATE_FAILED || s == VOL_STATE_UNUSED || s == VOL_STATE_WRONG_REPLACE ||
         s == VOL_STATE_LOOSE_CABLE || s == VOL_STATE_NOT_AVAILABLE;
}

// An out-of-range unit is skipped silently. A return inside f ends the work for that unit only,
// and the loop goes on to the next.
template <typename F>
void each_unit(u32 unit, F f) {
  if (unit == RIS_ANY_UNIT) {
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) f(u);
  } else if (unit < MAX_LOGICAL_UNITS) {
    f(unit);
  }
}

// Sleeps one tick, giving the global lock up meanwhile when the caller holds it.
void sleep_tick() {
  // An interrupt status of 0 is taken to mean that the caller holds the global lock. What the
  // caller read before the sleep may have changed after it.
  bool held = OS_interrupt_status_get() == 0;
  if (held) OS_int_global_enable();
  OS_sleep(1);
  if (held) OS_int_global_disable();
}

}  // namespace

// ---------------------------------------------------------------------------
// Redundant paths

u32 all_have_redundant_path(const logical_data* ld) {
  // Absent drives are passed over here and among the spares, so a record with no drive present
  // counts as redundant.
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 s = ld->spare_map[ld->drive_list[i]];
    if (s < RIS_MAX_DRIVES && drive_present(s) && path_count(s) < 2) return 0;
  }
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (bitmap_test(ld->spare_bitmap, d) && drive_present(d) && path_count(d) < 2) return 0;
  return 1;
}

u32 update_logical_unit_redundant_path_flags(u32 check, u32 unit) {
  if (check && !PAL_MGR_paths_changed()) return 0;
  // Cleared before the paths are counted, so that a change arriving during the pass can be noted
  // for the next one. The note is used up even when no configuration is loaded.
  PAL_MGR_clear_paths_changed();
  if (!global_ris) return 0;
  OS_global_lock_guard g;
  u32 changed = 0;
  each_unit(unit, [&](u32 u) {
    logical_data* ld = current_record(u);
    if (!ld || path_flags_kept(ld->volume_state)) return;
    u8 flags = ld->redundant_path_flags;
    if (!all_have_redundant_path(ld)) {
      // Only a unit that once had all its paths can lose them: 1 becomes 2, while 0 stays 0.
      if (flags & REDUNDANT_PATH_ALL) flags = REDUNDANT_PATH_LOST;
    } else if (!(flags != 0 && !(flags & 0x06))) {
      // Flags of 0 or 2 become 1, so a unit recovers from a loss once the second paths are back. A
      // value of 1 is left alone and does not count as a change.
      flags = REDUNDANT_PATH_ALL;
    }
    if (flags != ld->redundant_path_flags) {
      ld->redundant_path_flags = flags;
      changed = 1;
    }
  });
  return check ? changed : 0;
}

void ris_clear_redundant_path_fields(void) {
  if (!global_ris) return;
  global_ris->ctlr.redundant_path_flags = 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = current_record(u);
    if (!used(ld)) continue;
    ld->redundant_path_flags = 0;
    if (logical_data* old = old_layout(u)) old->redundant_path_flags = 0;
  }
}

// ---------------------------------------------------------------------------
// RAID offload and the accelerated path

u32 get_raid_offload_configured(u32 unit) {
  const logical_data* ld = current_record(unit);
  return used(ld) && (ld->more_unit_flags & UNIT_FLAG_RAID_OFFLOAD) ? 1 : 0;
}
u32 get_raid_offload_enabled(u32 unit) { return unit < MAX_LOGICAL_UNITS ? vol_raid_offload_enabled[unit] : 0; }
u32 get_raid_accel_io_path_enabled(u32 unit) { return unit < MAX_LOGICAL_UNITS ? vol_accel_io_path_enabled[unit] : 0; }

// Bits are added to those already in the event word, and nothing here clears them. Without a
// configuration table the event is dropped.
void set_accel_host_event_notification(u32 bits) {
  OS_global_lock_guard g;
  if (HAL_cfg_table) HAL_cfg_table->EventWord |= bits;
}

void clear_volume_offload_switches(u32 unit) {
  if (unit >= MAX_LOGICAL_UNITS) return;
  OS_global_lock_guard g;
  vol_raid_offload_enabled[unit] = 0;
  vol_accel_io_path_enabled[unit] = 0;
}

void set_volume_raid_offload_enabled(u32 unit, u32 on) {
  each_unit(unit, [&](u32 u) {
    if (!on) {
      // The accelerated path goes down before offload does, on every offloading unit that shares a
      // drive. If units 0 and 1 both use drive 3, switching unit 0 off also takes unit 1 off the
      // accelerated path, though unit 1 keeps its offload switch.
      for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v)
        if (vol_raid_offload_enabled[v] && used(current_record(v)) && shares_drive(u, v))
          set_volume_accelerated_io_path_enabled(v, 0);
      // The lock is taken only now, because the loop above can sleep while drives drain.
      OS_global_lock_guard g;
      vol_raid_offload_enabled[u] = 0;
      return;
    }
    // A unit with offload on but its accelerated path off still passes, so that the host is
    // notified again.
    if (!used(current_record(u)) || (vol_raid_offload_enabled[u] && vol_accel_io_path_enabled[u])) return;
    {
      OS_global_lock_guard g;
      vol_raid_offload_enabled[u] = 1;
    }
    // This does not turn the accelerated path on. It only asks the host to look again.
    if (get_raid_offload_configured(u)) set_accel_host_event_notification(ACCEL_EVENT_CHECK);
  });
}

// Leaves offload off in either case. An unused unit just has its switches cleared, while a used
// one goes through the full switch-off with its drain.
void update_volume_raid_offload(u32 unit) {
  each_unit(unit, [&](u32 u) {
    if (!used(current_record(u)))
      clear_volume_offload_switches(u);
    else
      set_volume_raid_offload_enabled(u, 0);
  });
}

void set_volume_accelerated_io_path_enabled(u32 unit, u32 on) {
  each_unit(unit, [&](u32 u) {
    if (!used(current_record(u))) return;
    // Both sides are reduced to true or false, so any nonzero value means on. A changed handle
    // forces the work even if the state already matches.
    if ((vol_accel_io_path_enabled[u] != 0) == (on != 0) && !vol_accel_io_path_handles_changed[u]) return;
    if (!on) {
      // When a drive refuses or does not drain, the switch stays as it was and the host gets no
      // switched event.
      if (set_drives_accelerated_access(u, 0, 1) == 0) {
        OS_global_lock_guard g;
        vol_accel_io_path_enabled[u] = 0;
        set_accel_host_event_notification(ACCEL_EVENT_SWITCHED);
      }
    } else {
      // Access is granted per drive, so each used unit on a shared drive must have offload on.
      // Returning here leaves the handle mark set for a later attempt.
      for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v)
        if (used(current_record(v)) && shares_drive(u, v) && !vol_raid_offload_enabled[v]) return;
      if (set_drives_accelerated_access(u, 1, 0) == 0) {
        OS_global_lock_guard g;
        vol_accel_io_path_enabled[u] = 1;
        set_accel_host_event_notification(ACCEL_EVENT_SWITCHED);
      } else {
        set_accel_host_event_notification(ACCEL_EVENT_CHECK);
      }
    }
    // Reached after success and failure alike, but not after the early returns above.
    vol_accel_io_path_handles_changed[u] = 0;
  });
}

u32 set_drives_accelerated_access(u32 unit, u32 on, u32 wait) {
  u32 result = 0;
  // Walking drives rather than units switches a shared drive once, even for RIS_ANY_UNIT.
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    bool held = false;
    each_unit(unit, [&](u32 u) { held = held || held_by(u, d); });
    if (!held || !drive_present(d)) continue;
    // A refusal is remembered and the remaining drives are still switched.
    if (PAL_API_SetAccelAccess(d, on) != 0) result = 4;
    if (on || !wait) continue;
    // A drive that is gone has nothing left to drain; one that keeps its
    // accelerated I/O must not hold the caller for ever.
    u32 waited = 0;
    while (PAL_API_GetAccelPathIoCount(d) && drive_present(d)) {
      // The limit applies to each drive separately: after 3000 sleeps the next check gives up on
      // this drive, so two stuck drives can take 6000 ticks.
      if (waited++ >= ACCEL_DRAIN_LIMIT_TICKS) {
        result = 4;
        break;
      }
      sleep_tick();
    }
  }
  return result;
}

void set_raid_accel_io_path_handle_changed(u32 drive) {
  OS_global_lock_guard g;
  // Only units with the path on are marked. The mark lets a repeated request to switch on reach
  // the drives again.
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (vol_accel_io_path_enabled[u] && held_by(u, drive)) vol_accel_io_path_handles_changed[u] = 1;
}

u32 is_device_in_raid_offload_unit(u32 drive) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (vol_accel_io_path_enabled[u] && used(current_record(u)) && held_by(u, drive)) return 1;
  return 0;
}

u32 can_expand(u32 unit) {
  const logical_data* old = old_layout(unit);
  if (!old) return 0;
  for (u32 i = 0; i < listed_drives(old); ++i) {
    u8 m = old->drive_list[i];
    // A member in good state that another drive still serves holds the expansion back, as does
    // accelerated I/O outstanding on an old member.
    if (old->unit_drive_state[m] == DRIVE_OK && old->spare_map[m] != m) return 0;
    if (m < RIS_MAX_DRIVES && PAL_API_GetAccelPathIoCount(m)) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Dumb-HBA mode

u32 dumb_hba_mode_start(logical_request* request) {
  UART_Print("Entering dumb-HBA mode\n");
  if (!global_ris) return 0;
  quiesce_other_host_requests(request, 1);
  // Must run while the configuration is still loaded: the switch-off finds each unit's drives
  // through its record, and without records every unit would look unused.
  set_volume_raid_offload_enabled(RIS_ANY_UNIT, 0);
  background_suspend();
  // Dirty lines of the units would lose their volumes: the configuration
  // stays until the cache has written them.
  if (cache_dirty_lines() != 0) {
    sob_error("Dumb-HBA mode refused: the write cache still holds data of the volumes\n");
    background_resume();
    return 4;
  }
  ris_image* image;
  {
    // The pointer is cleared under the lock before the memory is freed, so later accessors find
    // null instead of a freed image.
    OS_global_lock_guard g;
    image = global_ris;
    global_ris = nullptr;
  }
  __mem_free(MEM_POOL_LPRAM, image);
  background_resume();
  return 0;
}
