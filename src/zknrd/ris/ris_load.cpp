// The configuration load: reading every drive's copy, the vote, and fitting
// the chosen copy to the drives found.
#include "ris/ris_load.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/event_log.h"
#include "project_marlow/start.h"
#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "raid/stale_members.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/dev_tables.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/replacement_identity.h"
#include "ris/reserved_area.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/split_lineage.h"
#include "ris/roaming.h"
#include "ris/unit_check.h"
#include "ris/volume_id.h"
#include "scsi/emulation_services.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"

physical_request* ris_request;
physical_request* ris_recover_request;
physical_request* ris_req[RIS_MAX_DRIVES];
u8* save_ris_buffer;
xrram_descriptor* save_ris_buffer_desc;
u32* drive_id_buf;
u32 configuration_signature;
u32 drive_was_configured;
u8 ris_load_complete;
bool ris_copies_behind_controller;

namespace {

constexpr const char* kLoadFile = "ris/ris";
constexpr u32 kPlaces[] = {RIS_OLD_PLACE, RIS_PLACE, RIS_LATE_PLACE};
constexpr u32 kDriveIdBufBytes = 128;
constexpr u32 kShoffBytes = RIS_SHOFF_CAPACITY * sizeof(ris_shoff_entry);
constexpr u8 kPage83Format = 0x60;
constexpr u32 kSerialBytes = 20;

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

// A unit with an expansion pending serves every block not yet converted
// (all of them while the expansion waits to start) through its pre-expand
// record, and the host sees its state there. A unit the load leaves waiting
// or failed waits or fails as a whole: its pre-expand record takes the
// member's drive state and the unit's state too, or a write there would go
// round the absent member and be lost when it came back as current.
void hold_pre_expand_with_unit(u32 unit, u32 drive, u8 drive_state) {
  if (!expand_pending(unit)) return;
  logical_unit& lu = global_ris->array_config.unit[unit];
  if (!used(&lu.pre_expand)) return;
  if (drive < RIS_MAX_DRIVES && record_holds_drive(&lu.pre_expand, drive))
    lu.pre_expand.unit_drive_state[drive] = drive_state;
  lu.pre_expand.volume_state = lu.current.volume_state;
}

// A copy's upper half of the replacement map is only meaningful when its
// last entry is: otherwise it is made the identity, with the drives failed.
void repair_upper_half(logical_data* ld) {
  if (ld->spare_map[255] == 255) return;
  for (u32 d = 128; d < RIS_DRIVE_ENTRIES; ++d) {
    ld->spare_map[d] = static_cast<u8>(d);
    ld->unit_drive_state[d] = DRIVE_FAILED;
  }
}

// Reads one place of a drive into the transfer buffer; the driver status.
u8 read_place(u32 drive, u32 place, u8* buffer) {
  u32 length = place == RIS_OLD_PLACE ? RIS_OLD_PLACE_READ_BYTES : RIS_IMAGE_SIZE;
  // Nothing of an earlier place's read may pass for this one's.
  vmk_Memset(buffer + length, 0, RIS_IMAGE_SIZE - length);
  return metadata_read(drive, place, length, buffer, ris_request, get_thread_logical(), 0);
}

bool first_words_zero(const ris_image* image) {
  const u8* p = reinterpret_cast<const u8*>(image);
  for (u32 i = 0; i < 28; ++i)
    if (p[i]) return false;
  return true;
}

u32 member_state(u32 drive) { return global_ris->array_config.global_drive_state[drive]; }

bool member(u32 drive) { return drive_in_unit(drive, RIS_ANY_UNIT) || drive_in_old_unit(drive, RIS_ANY_UNIT); }

bool listed_anywhere(u32 drive) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = global_ris->array_config.unit[u].current;
    if (!used(&ld)) continue;
    for (u32 i = 0; i < listed_drives(&ld); ++i)
      if (ld.drive_list[i] == drive) return true;
  }
  return false;
}

bool some_member_failed() {
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (member(d) && member_state(d) == DRIVE_FAILED) return true;
  return false;
}

// The load's whole state, one call.
struct load_state {
  drive_ris_data* records;
  ris_copy_list list;
  ris_image* result;
  u64 marked;  // units whose state is to be recomputed
  bool changed;
  bool held_back;
};

// Steps 2-6: read and vote. Returns the chosen copy, or null.
// Two serial numbers are the same drive's (an empty one is nobody's).
bool serial_is(const u8* stored, const u8* serial) {
  bool blank = true;
  for (u32 i = 0; i < kSerialBytes; ++i) blank = blank && (serial[i] == 0 || serial[i] == ' ');
  return !blank && vmk_Memcmp(stored, serial, kSerialBytes) == 0;
}

bool copies_vouched_by_controller;

ris_image* read_and_vote(load_state& s) {
  drive_ris_data* rec = s.records;
  ris_copies_behind_controller = false;
  copies_vouched_by_controller = false;
  bool any_copy = false, any_voter = false;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    rec[d].vote = 0;
    if (drive_present(d)) read_ris(d, &rec[d], &s.list);
    if (rec[d].ris) {
      drive_was_configured |= 1u << d;
      rec[d].vote = rec[d].ris->array_config.configuration_signature == configuration_signature;
      any_copy = true;
      any_voter = any_voter || rec[d].vote;
    } else {
      drive_was_configured &= ~(1u << d);
    }
  }

  if (any_copy && !any_voter) {
    UART_Print("load_config() cfg sig in NVRAM (0x%X) does not match any drives\n", configuration_signature);
    u32 best = 0;
    for (u32 i = 0; i < RIS_MAX_DRIVES; ++i) {
      if (!rec[i].ris) continue;
      u32 sig = rec[i].ris->array_config.configuration_signature, count = 0;
      for (u32 j = i; j < RIS_MAX_DRIVES; ++j)
        if (rec[j].ris && rec[j].ris->array_config.configuration_signature == sig) ++count;
      if (count > best) {
        best = count;
        configuration_signature = sig;
      }
    }
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
      rec[d].vote = rec[d].ris && rec[d].ris->array_config.configuration_signature == configuration_signature;
  }

  // The newest copy decides wherever its drive sits now: drives that a life
  // numbered otherwise (a SAS bay before them empty) carry copies naming the
  // slots of that life, and an older copy in the slot it names must not
  // outvote them.
  u32 highest = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (!rec[d].vote) continue;
    swapped_cables = static_cast<u8>(swapped_cables & ~SC_UNSUPPORTED);
    if (rec[d].ris->array_config.update_counter > highest)
      highest = rec[d].ris->array_config.update_counter;
  }
  if (highest)
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
      if (rec[d].vote && rec[d].ris->array_config.update_counter != highest) rec[d].vote = 0;
  // The controller saved this configuration after the newest copy here was
  // written: what the later saves recorded (a member failed, and the writes
  // it missed) was on drives that are gone. A drive without a copy in a
  // member's place may then stand where the member with those saves sat,
  // and is not taken as its replacement (see stranger_at).
  const u32 saved = get_le32(local_nvram_fields()->config_update_counter);
  // The controller's NVRAM names this configuration and no save after the
  // newest copy here: those copies hold every save, and no member away
  // holds writes they missed.
  copies_vouched_by_controller = any_voter && highest && saved <= highest;
  if (any_voter && highest && saved > highest) {
    ris_copies_behind_controller = true;
    UART_Print("load_config: the drives' newest configuration copy (update %u) is older than the controller's last "
               "save (update %u)\n",
               highest, saved);
  }

  ris_image* chosen = nullptr;
  u32 best = 0;
  for (u32 i = 0; i < RIS_MAX_DRIVES; ++i) {
    if (!rec[i].vote) continue;
    u32 count = 0;
    for (u32 j = i; j < RIS_MAX_DRIVES; ++j) count += rec[j].vote && rec[j].ris == rec[i].ris;
    if (count > best) {
      best = count;
      chosen = rec[i].ris;
    }
  }
  if (!chosen) return nullptr;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (rec[d].vote && rec[d].ris != chosen) rec[d].vote = 0;

  // Two voters naming one slot: a voter written to the slot it sits in
  // outweighs one that names it from elsewhere, which stops voting (it is
  // then weighed as any drive whose copy is not the configuration's).
  // Without such a voter nobody can be believed.
  for (u32 i = 0; i < RIS_MAX_DRIVES; ++i) {
    if (!rec[i].vote) continue;
    u32 slot = rec[i].stored_drive;
    bool owner = slot < RIS_MAX_DRIVES && rec[slot].vote && rec[slot].stored_drive == slot;
    for (u32 j = i + 1; j < RIS_MAX_DRIVES; ++j) {
      if (!rec[j].vote || rec[j].stored_drive != slot) continue;
      if (!owner) return nullptr;
      if (i != slot) rec[i].vote = 0;
      if (j != slot) rec[j].vote = 0;
    }
  }
  return chosen;
}

// Step 8: roaming, and the cache's view of the configuration.
void roam(load_state& s) {
  drive_ris_data* rec = s.records;
  HandleMissingBox(rec);
  const ris_array_config& a = global_ris->array_config;
  if (a.check_cache_signature && !flash_backed_data_pending() && !cache_batteries_left_on() &&
      !(global_ris->ctlr.cache_cfg_flags & 0x02) && !configuration_sig_match())
    abnormal_volume_state = 1;
  GetDriveMoveMapFromBoxMvmnt(rec);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (rec[d].box_move_position != d) s.changed = MoveDrive(rec[d].box_move_position, d, rec) || s.changed;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (rec[d].vote && rec[d].stored_drive != d) s.changed = MoveDrive(rec[d].stored_drive, d, rec) || s.changed;
  s.changed = MoveReturnedDrives(rec) || s.changed;
  s.changed = MoveDisplacedDrives(rec) || s.changed;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (rec[d].ris && !rec[d].vote) s.changed = MoveArray(d, rec) || s.changed;
}

// Step 9: the drive type of each unit.
void normalise_drive_types() {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = global_ris->array_config.unit[u].current;
    if (!used(&ld)) continue;
    if (ld.drive_type_mix < 1 || ld.drive_type_mix > 8) ld.drive_type_mix = 1;
    if (ld.drive_type_mix != 2 && ld.drive_type_mix != 3) continue;
    for (u32 i = 0; i < listed_drives(&ld); ++i) {
      u8 d = ld.spare_map[ld.drive_list[i]];
      const drive_parms* f = drive_record(d);
      if (f && drive_present(d) && ld.unit_drive_state[d] != DRIVE_FAILED && f->rpm == 1) {
        ld.drive_type_mix = ld.drive_type_mix == 3 ? 8 : 7;
        break;
      }
    }
  }
}

// Step 11: fields derived from the stored ones.
void derive_fields() {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = global_ris->array_config.unit[u].current;
    if (!used(&ld)) continue;
    if (ld.data_dist_mode != DIST_STRIPED_GROUPS) {
      ld.parity_groups = 1;
      ld.drives_per_group = ld.drive_count;
    }
    ld.parity_drives_per_group = static_cast<u8>(ld.drives_per_group - ld.primary_drive_count);
    if (ld.fault_tolerance == FT_RAID1) ld.mirror_count = 2;
  }
  if (!dual_domain_supported) ris_clear_redundant_path_fields();
  erase_restart();
}

// Step 12: units stored FAILED that their drives would bring back.
void revisit_failed_units(load_state& s) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = global_ris->array_config.unit[u].current;
    if (ld.volume_state != VOL_STATE_FAILED) continue;
    ld.unit_flags = static_cast<u8>(ld.unit_flags & ~UF_HELD_FAILED_AT_LOAD);
    u8 logging = disable_vol_state_change_log;
    disable_vol_state_change_log = 1;
    update_logical_unit_state(u);
    disable_vol_state_change_log = logging;
    if (ld.volume_state == VOL_STATE_FAILED) continue;
    bool latched = false;
    for (u16 w : ld.latch_bitmap) latched = latched || w;
    if (latched) {
      ld.unit_flags |= UF_HELD_FAILED_AT_LOAD;
      sldd[u][0] = 1;
      change_volume_state(u, VOL_STATE_FAILED);
      hold_pre_expand_with_unit(u, RIS_MAX_DRIVES, 0);
    } else {
      log_event(EVENT_CLASS_LOGICAL_DRIVE, 0, UNIT_EVENT_STATE_CHANGE, u, VOL_STATE_FAILED, ld.volume_state,
                ld.spare_status, 0);
    }
    s.changed = true;
  }
}

// A unit the start keeps FAILED by its latch while every member it lists is
// present and in service (members that came back after the unit failed
// without them) carries its failed-latch flag, as the next start would give
// it: the host's accept then takes the members back as they stand.
void flag_units_held_by_their_latch() {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = global_ris->array_config.unit[u].current;
    if (!used(&ld) || ld.volume_state != VOL_STATE_FAILED || sldd[u][0]) continue;
    bool latched = false;
    for (u16 w : ld.latch_bitmap) latched = latched || w;
    bool in_service = listed_drives(&ld) != 0;
    for (u32 i = 0; i < listed_drives(&ld); ++i) {
      u8 m = ld.drive_list[i];
      in_service = in_service && m < RIS_MAX_DRIVES && drive_present(m) && !drive_record(m)->offline &&
                   ld.unit_drive_state[m] != DRIVE_FAILED;
    }
    if (latched && in_service) sldd[u][0] = 1;
  }
}

// Some redundant unit counts on the drive for its data: it serves one of
// the unit's members (its own position or as its replacement) and the
// copies call it current.
bool serves_current_redundant_data(u32 d) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = global_ris->array_config.unit[u].current;
    if (!record_holds_drive(&ld, d) || ld.fault_tolerance == FT_RAID0) continue;
    if (ld.unit_drive_state[d] == DRIVE_OK && !stale_member(&ld, d)) return true;
  }
  return false;
}

// Units a present drive's copy shows served apart from the chosen copy's
// members (ris/split_lineage.h): each fails, named with the drive, and
// stays failed (forced) until the host accepts it. A chosen copy that is
// the controller's own last save (its non-volatile memory keeps the
// counter, with the cache module) is the lineage the host last worked
// under: the other was left before it, and nothing is failed.
u64 fail_split_units(load_state& s, const ris_image* chosen) {
  const u32 saved = get_le32(local_nvram_fields()->config_update_counter);
  if (saved && saved == chosen->array_config.update_counter) return 0;
  u64 split = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    const drive_ris_data& r = s.records[d];
    if (!r.ris || r.ris == chosen || !drive_present(d)) continue;
    const u64 found = units_split_from(chosen, r.ris) & ~split;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      if (!((found >> u) & 1u)) continue;
      UART_Print("load_config: U%02u failed: the copy of the configuration on D%03u (update %u) shows it served by "
                 "other members than the chosen copy (update %u) does, in a life without them: which holds the "
                 "host's last writes cannot be told\n",
                 u, d, r.ris->array_config.update_counter, chosen->array_config.update_counter);
      global_ris->array_config.forced_failure[u / 32] |= 1u << (u % 32);
    }
    split |= found;
  }
  if (split) s.changed = true;
  return split;
}

// Step 14: a present drive whose copy did not vote.
void fit_non_voter(load_state& s, u32 d) {
  const drive_ris_data& r = s.records[d];
  ris_array_config& a = global_ris->array_config;
  if (r.ris && r.stored_drive == d && r.ris->array_config.update_counter + 1 == a.update_counter &&
      member_state(d) == DRIVE_OK)
    return;
  // The save of a new unit's layout was cut before it reached this member:
  // the unit holds nothing yet, and the drive serves it as it stands.
  if (ris_member_of_fresh_layouts_only(d)) {
    s.changed = true;
    return;
  }
  if (member(d) || spared(d)) {
    rebuild_progress& rp = a.rebuild[0];
    if (rp.drive_rebuilding == d && (rp.blocks_left_to_rebuild || rp.big_blocks_left_to_rebuild))
      vmk_Memset(&rp, 0, sizeof rp);
    // A drive without a copy of this configuration, or another than the
    // one the configuration knows here, holds none of its units' data.
    const bool holds_nothing = !(r.ris && r.ris->array_config.configuration_signature == configuration_signature) ||
                               !drive_is_positions_own(d);
    // Nor is a drive the device table does not name here, put where a
    // member the copies call current sat, a replacement to rebuild from the
    // others: the copies here know nothing of the saves made after theirs
    // (a member pulled or failed keeps the copy from before, which calls it
    // current), and the member that sat here may have been the only one
    // with its unit's later writes. It is held as a wrong replacement until
    // the host accepts, unless the controller's NVRAM vouches for the
    // copies; a RAID 0 unit that holds it fails as before (nothing can
    // rebuild it).
    const bool failed_member = some_member_failed();
    const bool current_replaced =
        !copies_vouched_by_controller && !drive_is_positions_own(d) && serves_current_redundant_data(d);
    if (listed_anywhere(d) && member_state(d) == DRIVE_OK && (failed_member || current_replaced)) {
      bool rebuilt = false;
      for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
        logical_data& ld = a.unit[u].current;
        if (!record_holds_drive(&ld, d)) continue;
        if (holds_nothing) mark_holds_no_unit_data(&ld, d);
        if (!failed_member && ld.fault_tolerance == FT_RAID0) {
          // The held save recomputes no state: the unit's is set here.
          ld.unit_drive_state[d] = DRIVE_REBUILDING;
          change_volume_state(u, VOL_STATE_FAILED);
          s.marked |= 1ull << u;
          rebuilt = true;
          continue;
        }
        ld.unit_drive_state[d] = DRIVE_WRONG_REPLACE;
        change_volume_state(u, VOL_STATE_WRONG_REPLACE);
        hold_pre_expand_with_unit(u, d, DRIVE_WRONG_REPLACE);
      }
      if (!failed_member)
        UART_Print("load_config: D%03u is not the drive of a current member that sat there: held as a wrong "
                   "replacement until the host accepts its units\n",
                   d);
      a.global_drive_state[d] = rebuilt ? DRIVE_REBUILDING : DRIVE_WRONG_REPLACE;
      abnormal_volume_state = 1;
      s.held_back = true;
    } else {
      a.remap_data[d] = 0;
      a.global_drive_state[d] = DRIVE_REBUILDING;
      for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
        logical_data& ld = a.unit[u].current;
        if (!record_holds_drive(&ld, d) && !(used(&ld) && bitmap_test(ld.spare_bitmap, d))) continue;
        ld.unit_drive_state[d] = DRIVE_REBUILDING;
        if (holds_nothing) mark_holds_no_unit_data(&ld, d);
        s.marked |= 1ull << u;
      }
    }
    s.changed = true;
  }
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (expand_pending(u) && record_holds_drive(&a.unit[u].pre_expand, d))
      a.unit[u].pre_expand.unit_drive_state[d] = DRIVE_REBUILDING;
}

// Step 15: members that are missing.
void mark_missing_members(load_state& s) {
  bool missing = false;
  ris_array_config& a = global_ris->array_config;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (drive_present(d)) continue;
    // With the copies here older than the controller's last save, a member
    // they call failed may be the one the later saves made current (an
    // accept of its unit while the others were away): the members here
    // may have missed its writes, so its units wait for it too, unless a
    // spare present and current serves its position.
    bool loose = false;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      const logical_data& ld = a.unit[u].current;
      if (!record_holds_drive(&ld, d)) continue;
      const u8 r = ld.spare_map[d];
      const bool served = r != d && ld.unit_drive_state[r] == DRIVE_OK && drive_present(r);
      loose = loose || ld.unit_drive_state[d] != DRIVE_FAILED || (ris_copies_behind_controller && !served);
    }
    if (!loose) continue;
    missing = true;
    a.global_drive_state[d] = DRIVE_FAILED;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      logical_data& ld = a.unit[u].current;
      if (!record_holds_drive(&ld, d)) continue;
      ld.unit_drive_state[d] = DRIVE_FAILED;
      change_volume_state(u, VOL_STATE_LOOSE_CABLE);
      hold_pre_expand_with_unit(u, d, DRIVE_FAILED);
      s.marked |= 1ull << u;
    }
  }
  if (!missing) return;
  s.changed = true;
  if (!global_ris->ctlr.missing_members_accepted) {
    abnormal_volume_state = 1;
    s.held_back = true;
  }
}

// Whether a drive can hold every unit range it takes part in: a drive
// whose capacity falls short is raised when it can be; one `short_of_range`
// (its units' ranges run past its end) that is not raised does not fit.
bool fits_its_units(u32 d, bool short_of_range) {
  u64 needed = replacement_blocks_needed(d);
  const drive_parms* f = drive_record(d);
  if (needed > f->capacity) return set_drive_capacity(d, needed, ris_request, nullptr) <= DRIVER_STATUS_GOOD_MAX;
  return !short_of_range;
}

// Step 16: rebuild candidates must fit their units. So must every other
// present member: one too small for its range (a smaller drive put in its
// place, a copy that came with another drive) counts as a failed member,
// and its units go on without it.
void check_rebuild_candidates() {
  u32 short_drives = drives_short_of_their_units();
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (!drive_present(d)) continue;
    bool short_of_range = (short_drives >> d) & 1u;
    if (member_state(d) == DRIVE_REBUILDING) {
      if (!valid_replacement_type(d)) {
        fail_drive(d, nullptr, FAIL_WRONG_TYPE);
        continue;
      }
    } else if (member_state(d) != DRIVE_OK || !short_of_range) {
      continue;
    }
    if (fits_its_units(d, short_of_range)) continue;
    UART_Print("load_config: D%03u is too small for its units\n", d);
    fail_drive(d, nullptr, FAIL_RESTART_OR_CAPACITY);
  }
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (drive_present(d)) continue;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) bitmap_clear(global_ris->array_config.unit[u].current.latch_bitmap, d);
  }
}

void print_null_ris(const load_state& s) {
  UART_Print("load_config debug info (NULL RIS, sc=0x%X, ymsc=0x%X):\n", swapped_cables, yet_more_swapped_cables);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    const drive_ris_data& r = s.records[d];
    if (!r.ris) continue;
    UART_Print("  RIS D=0x%02X ID=0x%02X V=%u Sig=0x%08X UC=0x%X\n", d, r.stored_drive, r.vote,
               r.ris->array_config.configuration_signature, r.ris->array_config.update_counter);
  }
}

// Step 20: the controller block's settings go to the run-time.
void apply_settings() {
  const ris_controller& c = global_ris->ctlr;
  max_drive_queue_depth = c.max_drive_queue_depth;
  IoPathVars.validate_command_lists = c.validate_command_lists;
  IoPathVars.disable_elevator = c.disable_elevator;
  IoPathVars.elevator_setting = c.elevator_sweep_limit;
  PAL_MGR_set_redundant_path_flags(c.redundant_path_flags);
  configure_drive_cache(RIS_NO_DRIVE, ris_request, nullptr);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (drive_present(d)) configure_queue_depth(d);
  if (get_ris_version(global_ris) < RIS_VERSION_EVENT_RECORDS)
    vmk_Memset(global_ris->array_config.rebuild, 0, sizeof global_ris->array_config.rebuild);
  if (c.missing_members_accepted) rebuild_needed = 1;
}

// Step 21: identifiers and the states of units that wait.
void finish_units(load_state& s) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = global_ris->array_config.unit[u].current;
    if (!used(&ld)) continue;
    if ((ld.inquiry_vpd_page_83_id[0] & 0xF0) != kPage83Format) {
      generate_page83_data(ld.inquiry_vpd_page_83_id, ld.unit_identifier);
      s.changed = true;
    }
    if (ld.volume_state == VOL_STATE_NOT_AVAILABLE && !overlaps_expanding_volumes(u)) {
      update_logical_unit_state(u);
      s.changed = s.changed || ld.volume_state != VOL_STATE_NOT_AVAILABLE;
    } else {
      update_spare_status(u);
    }
  }
}

// Step 22: the cache's stale flag.
void check_cache_counter() {
  cache_stale = 0;
  if (!cache_batteries_left_on()) return;
  u32 counter = 0;
  if (cache_read_config_update_counter(&counter) != 0 ||
      (global_ris && counter < global_ris->array_config.update_counter))
    cache_stale = 1;
}

}  // namespace

void ris_restart(void) {
  global_ris = nullptr;
  ris_counter_moves_this_start = 0;
  forget_inserted_drives();
  ris_request = alloc_physical_request();
  ris_recover_request = alloc_physical_request();
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) ris_req[d] = alloc_physical_request();
  save_ris_buffer = static_cast<u8*>(XRRAM_Alloc(RIS_IMAGE_SECTORS, &save_ris_buffer_desc, 1));
  drive_id_buf = static_cast<u32*>(__mem_alloc(MEM_POOL_SHRAM, 1, kDriveIdBufBytes));
  big_ris_shoff_arr = static_cast<ris_shoff_entry*>(__mem_alloc(MEM_POOL_LPRAM, 0, kShoffBytes));
  if (!ris_request || !ris_recover_request || !save_ris_buffer || !drive_id_buf || !big_ris_shoff_arr)
    lockup_at(__func__, kLoadFile, __LINE__, LU_RIS_MALLOC_ERROR, 0);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (!ris_req[d]) lockup_at(__func__, kLoadFile, __LINE__, LU_RIS_MALLOC_ERROR, 0);
  vmk_Memset(big_ris_shoff_arr, 0, kShoffBytes);
  build_big_ris_shoff_arr(big_ris_shoff_arr);
}

u32 consistent(const ris_image* a, const ris_image* b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  return vmk_Memcmp(reinterpret_cast<const u8*>(a) + 4, reinterpret_cast<const u8*>(b) + 4, RIS_IMAGE_SIZE - 4) == 0;
}

void read_ris(u32 drive, drive_ris_data* record, ris_copy_list* list) {
  record->ris = nullptr;
  record->vote = 0;
  if (dumb_hba_only_mode()) return;
  xrram_descriptor* desc;
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(RIS_IMAGE_SECTORS, &desc, 1));
  ris_image* image = get_ris_memory();
  vmk_Memset(image, 0, 32);
  u32 result = RIS_NOT_VALID;
  for (u32 place : kPlaces) {
    if (place == RIS_OLD_PLACE && PALDeviceType(drive) == PAL_DEVICE_SAS) continue;
    if (read_place(drive, place, buffer) > DRIVER_STATUS_GOOD_MAX) continue;
    vmk_Memcpy(image, buffer, RIS_IMAGE_SIZE);
    if (first_words_zero(image)) continue;
    result = ris_valid(image, drive, place);
    if (result != RIS_NOT_VALID) break;
  }
  XRRAM_Free(desc);
  // A copy naming a slot the firmware does not have is no copy.
  if (result != RIS_USE || image->header.drive_slot >= RIS_MAX_DRIVES) {
    __mem_free(MEM_POOL_LPRAM, image);
    return;
  }
  record->stored_drive = static_cast<u8>(image->header.drive_slot);
  // The slot a copy names sits outside its CRC: it is believed when the
  // copy's device table puts this drive (by its serial number) in that slot,
  // or at least not in the slot it sits in now. A copy whose table has this
  // drive where it sits names its slot wrongly (a spoiled field, not a
  // moved drive), and is taken as written to this slot.
  if (record->stored_drive != drive && drive < RIS_MAX_DRIVES) {
    const u8* here = drive_record(drive)->serial_number;
    if (serial_is(image->disk.device[drive].serial_number, here) &&
        !serial_is(image->disk.device[record->stored_drive].serial_number, here)) {
      UART_Print("read_ris: copy on D%03u names slot D%03u, its table places the drive at D%03u\n", drive,
                 static_cast<u32>(record->stored_drive), drive);
      record->stored_drive = static_cast<u8>(drive);
    }
  }
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_unit& lu = image->array_config.unit[u];
    if (!used(&lu.current) || lu.current.spare_map[255] == 255) continue;
    repair_upper_half(&lu.current);
    if (unit_in_expand_list(image, u)) repair_upper_half(&lu.pre_expand);
  }
  for (u32 i = 0; i < list->count; ++i) {
    if (consistent(list->copy[i], image)) {
      __mem_free(MEM_POOL_LPRAM, image);
      record->ris = list->copy[i];
      return;
    }
  }
  if (list->count < RIS_MAX_DRIVES) list->copy[list->count++] = image;
  record->ris = image;
}

void load_config(u32) {
  if (global_ris) {
    UART_Print("\nERROR: LOAD_CONFIG is exiting because we already have a RIS!!\n");
    return;
  }
  if (dumb_hba_only_mode()) {
    UART_Print("\nNVRAM is configured for dumb-HBA-only mode -- ignoring RIS metadata\n");
    return;
  }
  load_state s{};
  s.records = static_cast<drive_ris_data*>(__mem_alloc(MEM_POOL_LPRAM, 0, RIS_MAX_DRIVES * sizeof(drive_ris_data)));
  if (!s.records) {
    UART_Print("\n Cannot allocate enough memory for drive_ris_data array !!!\n");
    lockup_at(__func__, kLoadFile, __LINE__, LU_MEM_ZLPALLOC_FAILED, 0);
  }
  vmk_Memset(s.records, 0, RIS_MAX_DRIVES * sizeof(drive_ris_data));
  abnormal_volume_state = 0;
  s.result = get_ris_memory();
  configuration_signature = get_le32(&local_nvram_contents[6]);

  ris_image* chosen = read_and_vote(s);
  u64 split = 0;
  if (chosen) {
    vmk_Memcpy(s.result, chosen, RIS_IMAGE_SIZE);
    global_ris = s.result;
    split = fail_split_units(s, chosen);
    get_oldest_event();
    swapped_cables = 0;
    more_swapped_cables = 0;
    // A copy of another configuration is not this configuration's to zero
    // at the next save: only drives of this one count as configured.
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
      if (s.records[d].ris && s.records[d].ris->array_config.configuration_signature != configuration_signature)
        drive_was_configured &= ~(1u << d);

    roam(s);
    // Units that clash on a drive (a drive listed twice, two units over the
    // same blocks) are not weighed one by one: the clean-up drops such a
    // configuration whole.
    if (!units_clash_on_a_drive()) {
      drop_unsound_units();
      normalise_drive_types();
      if (MoveSpares(s.records)) {
        UART_Print("\n\nload_config() RIS Update needed, Moved Spare D%03u\n", RIS_NO_DRIVE);
        s.changed = true;
      }
    }
    MoveCleanup();
    if (!global_ris) {
      // Dropped as inconsistent: the load goes on without a configuration
      // and writes nothing.
      s.result = nullptr;
      print_null_ris(s);
    }
  }
  if (global_ris) {
    if (PAL_MGR_persistent_positions())
      for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
        if (drive_present(d) && !member(d) && !spared(d)) search_for_missing_drive_replacement(d, 0);
    derive_fields();
    revisit_failed_units(s);

    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      if (!drive_present(d)) global_ris->array_config.drive_failure_reason[d] = drive_record(d)->init_failure_reason;
      if (member(d) && member_state(d) == DRIVE_FAILED) drive_was_configured |= 1u << d;
    }
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
      if (drive_present(d) && !s.records[d].vote && !drive_record(d)->array_drive_added) fit_non_voter(s, d);
    if (!s.held_back) mark_missing_members(s);
    check_rebuild_candidates();
  } else if (!chosen) {
    print_null_ris(s);
    __mem_free(MEM_POOL_LPRAM, s.result);
    s.result = nullptr;
  }

  if (global_ris) {
    if (!s.held_back) {
      for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
        if (!((s.marked >> u) & 1u)) continue;
        update_logical_unit_state(u);
        activate_spare_needed(u);
      }
      update_logical_unit_redundant_path_flags(0, RIS_ANY_UNIT);
    }
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      logical_data& ld = global_ris->array_config.unit[u].current;
      ld.srf = static_cast<u8>(ld.srf & ~0x42);
    }
    update_global_drive_states();
    // The reason a drive in a place last failed stays for the place while
    // it is empty; a drive present in it shows a failure only while its
    // units hold it failed.
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
      if (drive_present(d) && global_ris->array_config.global_drive_state[d] != DRIVE_FAILED)
        global_ris->array_config.drive_failure_reason[d] = 0;
    s.changed = UpdateBoxMove() || s.changed;
    apply_settings();
    finish_units(s);
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
      if ((split >> u) & 1u && global_ris->array_config.unit[u].current.volume_state != VOL_STATE_UNUSED) {
        change_volume_state(u, VOL_STATE_FAILED);
        hold_pre_expand_with_unit(u, RIS_MAX_DRIVES, 0);
      }
    flag_units_held_by_their_latch();
  }

  for (u32 i = 0; i < s.list.count; ++i) __mem_free(MEM_POOL_LPRAM, s.list.copy[i]);
  check_cache_counter();
  if (global_ris) {
    vmk_Memcpy(save_ris_buffer, global_ris, RIS_IMAGE_SIZE);
    update_last_unit_in_use();
  }
  update_unit_to_array();

  if (global_ris && s.changed) {
    update_dev_tbl_in_ris(RIS_NO_DRIVE);
    ris_load_complete = 1;
    if (!s.held_back) save_ris();
  } else {
    ris_load_complete = 1;
  }

  if (global_ris && global_ris->array_config.remap_pending) {
    u32 d = global_ris->array_config.remap_drive;
    if (d >= RIS_MAX_DRIVES || !s.records[d].vote) {
      global_ris->array_config.remap_pending = 0;
      save_ris();
    } else {
      finish_remap();
    }
  }
  __mem_free(MEM_POOL_LPRAM, s.records);
  RPI_init();
  update_volume_raid_offload(RIS_ANY_UNIT);
  print_ris(RIS_ANY_UNIT);
}
