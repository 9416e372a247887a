// The unit commands that change a unit's label or state: LABEL_UNIT,
// ACCEPT_MEDIA, BYPASS_UNIT_STATE and FAIL_DRIVE; and the do-not-remove
// status of a drive.
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "bmic/unit_commands.h"
#include "bmic/unsaved_setting.h"
#include "bmic/waiting_unit.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/ciss_parse.h"
#include "raid/raid.h"
#include "raid/stale_members.h"
#include "resource/logical_request.h"
#include "resource/request_pools.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"

namespace {

constexpr u32 kFailedOnRequest = 4;  // the failure reason of a drive failed by the host
constexpr u8 kPathLost = 0x02, kPathLostAccepted = 0x04;
constexpr u8 kRpiUnderWay = 0x80;    // srf bit 7

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

bool unit_failed(u8 state) {
  return state == VOL_STATE_FAILED || state == VOL_STATE_WRONG_REPLACE || state == VOL_STATE_LOOSE_CABLE ||
         state == VOL_STATE_NOT_AVAILABLE;
}

void clear_forced_failure(u32 unit) {
  global_ris->ctlr.unit_forced_failure[unit / 32] &= ~(1u << (unit % 32));
  global_ris->array_config.forced_failure[unit / 32] &= ~(1u << (unit % 32));
}

// The unit's state is recomputed with its latched failure let go.
void recompute_unlatched(u32 unit, logical_data* ld) {
  vmk_Memset(ld->latch_bitmap, 0, sizeof ld->latch_bitmap);
  latch_failed_drives = 0;
  update_logical_unit_state(unit);
  latch_failed_drives = 1;
}

void bypass_failed_unit(u32 unit, logical_data* ld) {
  clear_forced_failure(unit);
  {
    OS_global_lock_guard g;
    abnormal_volume_state = 0;
    recompute_unlatched(unit, ld);
  }
  update_logical_unit_redundant_path_flags(1, unit);
}

void bypass_every_unit() {
  OS_global_lock_guard g;
  abnormal_volume_state = 0;
  if (!global_ris) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = &global_ris->array_config.unit[u].current;
    if (!used(ld)) continue;
    if (sldd[u][0])
      recompute_unlatched(u, ld);
    else
      update_logical_unit_state(u);
    if (unit_failed(ld->volume_state)) continue;
    if (ld->redundant_path_flags & kPathLost)
      ld->redundant_path_flags = static_cast<u8>((ld->redundant_path_flags & ~kPathLost) | kPathLostAccepted);
    else
      update_logical_unit_redundant_path_flags(0, u);
  }
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) activate_spare_needed(u);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = &global_ris->array_config.unit[u].current;
    if (used(ld) && ld->volume_state != VOL_STATE_FAILED && (ld->srf & kRpiUnderWay))
      change_volume_state(u, VOL_STATE_RPI_ONGOING);
  }
  RPI_init();
}

}  // namespace

u32 bmic_label_logical_volume(logical_request* request) {
  u32 unit = request->unit;
  u8 buffer[LABEL_UNIT_BUFFER_LENGTH];
  if (!global_ris || unit >= MAX_LOGICAL_UNITS ||
      bmic_receive(request, buffer, sizeof buffer) < LABEL_UNIT_BUFFER_LENGTH) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (bmic_refuse_unsaved_setting(request, "LABEL_UNIT")) return 1;
  {
    OS_global_lock_guard g;
    logical_unit* lu = get_logical_unit(unit);
    lu->label_word = get_le32(buffer);
    vmk_Memcpy(lu->label, buffer + 4, sizeof lu->label);
  }
  save_ris();
  return 1;
}

u32 bmic_accept_media_exchange(logical_request* request) {
  u32 unit = request->unit;
  if (unit >= MAX_LOGICAL_UNITS) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  if (!global_ris || !sldd[unit][0]) {
    request->Status = BMIC_FAILED;
    return 1;
  }
  // Accepting this unit saves the configuration: not while another unit
  // waits for its drives.
  if (bmic_refuse_while_unit_waits(request, "ACCEPT_MEDIA", unit)) return 1;
  {
    OS_global_lock_guard g;
    abnormal_volume_state = 0;
    logical_data* ld = &global_ris->array_config.unit[unit].current;
    // A drive that missed writes the unit took is not accepted as it
    // stands: it stays to be rebuilt, and the unit stays FAILED while
    // nothing current is left to rebuild it from.
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      u8 r = ld->spare_map[ld->drive_list[i]];
      if (ld->unit_drive_state[r] == DRIVE_REBUILDING && !stale_member(ld, r)) ld->unit_drive_state[r] = DRIVE_OK;
    }
    recompute_unlatched(unit, ld);
    activate_spare_needed(unit);
  }
  update_logical_unit_redundant_path_flags(1, unit);
  update_drive_leds(0xFFFF);
  save_ris();
  u8 state = get_logical_volume_state(unit);
  if (state == VOL_STATE_FAILED || state == VOL_STATE_UNUSED) request->Status = BMIC_FAILED;
  // A drive kept to be rebuilt is rebuilt now.
  if (state == VOL_STATE_NEEDS_REBUILD) rebuild_needed = 1;
  return 1;
}

u32 bmic_bypass_volume_state(logical_request* request) {
  logical_data* ld = bmic_unit_in_use(request->unit);
  // Accepting the state of a unit that waits for its drives accepts every
  // unit's state, that one's and any other waiting one's with it. Accepting
  // another unit's state would save the waiting one failed: refused.
  const bool waits = ld && (ld->volume_state == VOL_STATE_LOOSE_CABLE ||
                            (abnormal_volume_state && ld->volume_state == VOL_STATE_WRONG_REPLACE));
  if (!waits && bmic_refuse_while_unit_waits(request, "BYPASS_UNIT_STATE", MAX_LOGICAL_UNITS))
    return 1;
  if (ld && ld->volume_state == VOL_STATE_FAILED)
    bypass_failed_unit(request->unit, ld);
  else
    bypass_every_unit();
  // A drive kept to be rebuilt (it missed writes) is rebuilt now.
  for (u32 u = 0; global_ris && u < MAX_LOGICAL_UNITS; ++u)
    if (global_ris->array_config.unit[u].current.volume_state == VOL_STATE_NEEDS_REBUILD) rebuild_needed = 1;
  update_drive_leds(0xFFFF);
  save_ris();
  return 1;
}

u32 bmic_fail_physical_drive(logical_request* request) {
  u32 drive;
  if (bmic_host_bytes(request)) {
    u8 byte = 0;
    if (bmic_receive(request, &byte, 1) != 1) {
      request->Status = BMIC_INVALID;
      return 1;
    }
    drive = byte;
  } else {
    drive = extract_drive_from_block(request);
  }
  if (drive >= RIS_MAX_DRIVES || !drive_present(drive)) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  // A failed drive is saved, and the save would name a waiting unit's
  // missing members failed with it.
  if (bmic_refuse_while_unit_waits(request, "FAIL_DRIVE", MAX_LOGICAL_UNITS)) return 1;
  abnormal_volume_state = 0;
  physical_request* pr = alloc_physical_request();
  fail_drive(drive, pr, kFailedOnRequest);
  free_physical_request(pr);
  return 1;
}

void update_do_not_remove_status(u32 drive) {
  drive_parms* f = drive_record(drive);
  if (!f) return;
  f->do_not_remove_flag = 0;
  if (!global_ris) return;
  auto check = [&](logical_data* ld) {
    if (!used(ld) || ld->unit_drive_state[drive] != DRIVE_OK || ld->fault_tolerance >= RAID_API_ROWS) return;
    auto redundancy = raid_api[ld->fault_tolerance].drive_redundancy;
    if (redundancy) f->do_not_remove_flag = redundancy(drive, ld) ? 0 : 1;
  };
  for (u32 u = 0; u < MAX_LOGICAL_UNITS && !f->do_not_remove_flag; ++u) {
    logical_unit* lu = &global_ris->array_config.unit[u];
    if (drive_in_unit(drive, u) || spare_for_unit(drive, u)) check(&lu->current);
    if (!f->do_not_remove_flag && drive_in_old_unit(drive, u)) check(&lu->pre_expand);
  }
}
