// Drive failure, offline and return; unit state recomputation and storage;
// the global drive states and the counting operations.
#include "encl/encl_services.h"
#include "encl/tray_data.h"
#include "ris/drive_state.h"

#include "cli/uart.h"
#include "core/internal_command.h"
#include "hal_marlow/i2c.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/raid.h"
#include "raid/waiting_units.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/reserved_area.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"
#include "scsi/scsi.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/parse_task.h"
#include "tasks/task.h"

// Turns drive events into unit states. fail_drive and drive_go_offline mark the drive FAILED in
// the unit records through fail_in_configuration, and drive_go_online marks it REBUILDING. The
// affected units then pass through update_logical_unit_state, which reconciles members with their
// spares, asks the RAID level's table entry for a state and applies the latching rules. Records,
// global drive states and latch marks are shared and change under the global lock. Spare
// activation by the drive operations, saves and drive commands come after the lock is released,
// once the records already show the change.
u8 latch_failed_drives = 1;
// While nonzero, change_volume_state stores new states without logging an event for them.
u8 disable_vol_state_change_log;
u8 abnormal_volume_state;

namespace {

// An enclosure processor failed (its enclosure's hot-plug handling tells
// this from its removal).
constexpr u32 kSepFailed = 3;

constexpr u32 kEraseAbortDriveFailed = 102;
constexpr u8 kHbaModeBits = 0x0C;  // local NVRAM byte 332 bits 2-3
constexpr u8 kSelfTestLogPage = 0x02;
constexpr u32 kRemovedReason = 20;  // a drive's removal fails it with this reason

// The pointer leads into the live unit record, not to a copy, so what callers write through it
// changes the configuration.
logical_data* current_record(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  return lu ? &lu->current : nullptr;
}

// Accepts null, so the result of current_record can be passed in directly even when the unit has
// no record.
bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

bool holds_or_spares(const logical_data* ld, u32 drive) {
  return used(ld) && (record_holds_drive(ld, drive) || bitmap_test(ld->spare_bitmap, drive));
}

// States a unit leaves with a unit attention to the host.
bool unavailable_state(u8 s) {
  return s == VOL_STATE_FAILED || s == VOL_STATE_WRONG_REPLACE || s == VOL_STATE_NOT_AVAILABLE ||
         s == VOL_STATE_EJECTED || s == VOL_STATE_ERASING;
}

bool predictive(u32 drive) {
  const drive_parms* f = drive_record(drive);
  return f && f->predictive_failure_logged;
}

// Run when a spare mapping is dropped: a spare given up by one unit, or a member left without one,
// can change what any used unit may activate.
void activate_all_units() {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (used(current_record(u))) activate_spare_needed(u);
}

u32 member_event_flags(u32 drive) { return configured(drive) ? 1u : 0u; }

void log_drive_event(u32 drive, u32 detail, u32 reason) {
  log_event(EVENT_CLASS_PHYSICAL_DRIVE, 0, detail, drive, reason, member_event_flags(drive), spared(drive),
            event_drive_box_bay(drive));
}

// The group of list entries [first, end) of parity group g.
void group_range(const logical_data* ld, u32 group, u32* first, u32* end) {
  // With drives_per_group 0 the whole list is one group. For 7 listed drives in groups of 3, group
  // 2 gives first 6 and end 7, a short group, and group 3 gives 7 and 7, an empty range, so
  // callers loop zero times instead of reading past the list.
  u32 n = listed_drives(ld);
  u32 per_group = ld->drives_per_group ? ld->drives_per_group : n;
  // The product is taken in 64 bits so that a large group number cannot wrap round to a valid list
  // index.
  u64 f = static_cast<u64>(group) * per_group;
  *first = f < n ? static_cast<u32>(f) : n;
  *end = *first + per_group < n ? *first + per_group : n;
}

// A failed member is judged by the drive that replaces it. Without a replacement spare_map[m] is m
// itself, so the result stays FAILED.
u8 effective_state(const logical_data* ld, u8 m) {
  return ld->unit_drive_state[m] == DRIVE_FAILED ? ld->unit_drive_state[ld->spare_map[m]] : ld->unit_drive_state[m];
}

// Counts for different states can overlap. A member that is OK while its spare is REBUILDING
// counts once under OK and once under REBUILDING, whereas a FAILED member with an OK spare counts
// as OK and not as FAILED.
u8 count_range(const logical_data* ld, u32 first, u32 end, u8 state) {
  u8 n = 0;
  for (u32 i = first; i < end; ++i) {
    u8 m = ld->drive_list[i];
    bool hit = state == DRIVE_REBUILDING
                   ? ld->unit_drive_state[m] == DRIVE_REBUILDING || ld->unit_drive_state[ld->spare_map[m]] == DRIVE_REBUILDING
                   : effective_state(ld, m) == state;
    n = static_cast<u8>(n + hit);
  }
  return n;
}

// Members of parity group g in state `member` whose different replacement is in state `spare`.
u8 count_replaced(const logical_data* ld, u32 group, u8 member, u8 spare) {
  u32 first, end;
  group_range(ld, group, &first, &end);
  u8 n = 0;
  for (u32 i = first; i < end; ++i) {
    // Both states must match at once and the spare must be a different drive. With member 2 FAILED
    // and spare_map[2] = 9, drive 9 REBUILDING, the pair (FAILED, REBUILDING) counts 1; with
    // spare_map[2] = 2 it counts 0.
    u8 m = ld->drive_list[i], s = ld->spare_map[m];
    n = static_cast<u8>(n + (s != m && ld->unit_drive_state[m] == member && ld->unit_drive_state[s] == spare));
  }
  return n;
}

// The configuration's part of a drive failure or offline (global lock held):
// every record marks the drive failed. Collects the units to recompute (a
// unit in LOOSE_CABLE keeps its state) and whether any unit held the drive.
bool mark_drive_failed_in_units(u32 drive, u64* recompute, u64* activate) {
  bool held = false;
  *recompute = *activate = 0;
  if (drive >= RIS_MAX_DRIVES) return false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_unit* lu = get_logical_unit(u);
    if (!lu) break;  // no configuration: no unit holds the drive
    // Written before the test for holding the drive, so units that do not use it show it FAILED
    // too, in the record from before an expansion as well as the current one.
    lu->current.unit_drive_state[drive] = DRIVE_FAILED;
    lu->pre_expand.unit_drive_state[drive] = DRIVE_FAILED;
    if (!holds_or_spares(&lu->current, drive)) continue;
    held = true;
    if (lu->current.volume_state != VOL_STATE_LOOSE_CABLE) *recompute |= 1ull << u;
    // A drive that is only a spare of the unit causes a recompute but no activation, because no
    // member was lost.
    if (record_holds_drive(&lu->current, drive)) *activate |= 1ull << u;
  }
  return held;
}

// Step 6 of a drive failure: the configuration follows the drive.
void fail_in_configuration(u32 drive, u32 reason, bool bookkeeping) {
  u64 recompute = 0, activate = 0;
  bool held;
  {
    OS_global_lock_guard g;
    if (!global_ris) return;
    // Set by fail_drive only. An offline drive passes false, so its presence flags and the stored
    // failure reason stay as they were.
    if (bookkeeping) {
      global_ris->disk.device[drive].flags =
          static_cast<u8>(global_ris->disk.device[drive].flags & ~(RIS_DEV_DISK_PRESENT | RIS_DEV_NON_DISK_PRESENT));
      global_ris->array_config.drive_failure_reason[drive] = static_cast<u8>(reason);
    }
    held = mark_drive_failed_in_units(drive, &recompute, &activate);
  }
  // The unit states are settled first, with the global lock released, because
  // update_logical_unit_state may wait for accelerated I/O to drain. Spares are activated only
  // afterwards, so that activation sees the new states.
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if ((recompute >> u) & 1u) update_logical_unit_state(u);
  note_member_lost_while_units_wait(drive, recompute & activate);
  // When no unit has the drive as member or spare, there is nothing to activate or save, and the
  // function ends here.
  if (!held) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if ((activate >> u) & 1u) activate_spare_needed(u);
  RPI_remove_drive(drive, RIS_ANY_UNIT);
  // Before the load is complete nothing is written, so a failure during start cannot put a partly
  // loaded configuration on the drives.
  if (ris_load_complete) save_ris();
  update_drive_leds_in_background();
}

// One command to a failed drive; only from a task that may wait for it
// (the CMPLT task completes the commands it would wait for). The command
// goes in a request of its own: the failed request that led here is still
// its issuer's, and is completed to it after the failure.
void command_failed_drive(u32 drive, u8 opcode, u8 flags) {
  logical_request* l = get_thread_logical();
  if (!l || current_task_id() == TASK_CMPLT || current_task_id() == TASK_PAL_EVENT) return;
  physical_request* own = alloc_physical_request();
  // The command is best effort: with no free request it is skipped and the drive failure carries
  // on.
  if (!own) return;
  internal_command_desc d{};
  d.opcode = opcode;
  d.drive = static_cast<u16>(drive);
  d.flags = flags;
  d.wait = 1;
  d.logical = l;
  d.physical = own;
  l->physical_count = 1;
  static_cast<void>(ris_drive_command(&d));
  // The request can be freed here because wait is set, so the command no longer uses it once the
  // call returns.
  free_physical_request(own);
}

void print_failure_details(u32 drive, const physical_request* r) {
  const drive_parms* f = drive_record(drive);
  UART_Print("Drive serial number .. : %16s\n", f ? reinterpret_cast<const char*>(f->serial_number) : "");
  UART_Print("Drive CDB ............ :");
  for (u32 i = 0; i < 16; ++i) UART_Print(" 0x%X", r->cdb[i]);
  UART_Print("\n");
  UART_Print("Sense code ........... : 0x%X - %u\n", r->iop_sense_code, r->iop_sense_code);
  UART_Print("Sense key ............ : 0x%X - %u\n", r->iop_sense_key, r->iop_sense_key);
  UART_Print("Sense fru code ....... : 0x%X - %u\n", r->iop_sense_fru_code, r->iop_sense_fru_code);
  UART_Print("Sense qualifier ...... : 0x%X - %u\n", r->iop_sense_qual, r->iop_sense_qual);
  UART_Print("Sense product unique . : 0x%X - %u\n", r->iop_sense_product_unique, r->iop_sense_product_unique);
}

// Step 7 of a drive failure: the drive itself is stopped or tested.
void act_on_failed_drive(u32 drive, physical_request* request, u32 reason) {
  drive_parms* f = drive_record(drive);
  // Without a failing request, as for a removal or a predictive failure, or when the device is
  // already marked failed, no command is sent to the drive.
  if (!request || PAL_device_failed(drive)) {
    PAL_set_device_failed(drive);
    update_drive_leds(drive);
    return;
  }
  u8 kind = PALDeviceType(drive);
  bool disk = kind == PAL_DEVICE_SATA || kind == PAL_DEVICE_SAS;
  // A self-test started by an earlier failure is left to run: no stop command is sent and its
  // start time is not reset.
  if (disk && dst_running[drive]) {
    update_drive_leds(drive);
    return;
  }
  if (disk) {
    u32 saved = save_acl_data(drive, request, reason);
    // A drive that takes the self-test leaves through this branch before the stop command and
    // before PAL_set_device_failed, so it is not marked failed here. Other disks, and devices that
    // are not disks, go on to be stopped.
    if ((f->supported_log_page_flags & kSelfTestLogPage) && saved <= 3) {
      command_failed_drive(drive, OP_SEND_DIAGNOSTIC, ICMD_SELF_TEST);
      dst_running[drive] = 1;
      dst_start_time[drive] = OS_time_get();
      update_drive_leds(drive);
      return;
    }
  }
  command_failed_drive(drive, OP_START_STOP_UNIT, 0);
  if (!(local_nvram_contents[332] & kHbaModeBits)) PAL_set_device_failed(drive);
  update_drive_leds(drive);
}

// Reconciles one record of a unit with the states of its drives (global
// lock held). Members that must be failed for a predictive copy go into
// `fail`.
void reconcile(u32 unit, logical_data* ld, u32* fail) {
  const bool dcf_predictive = global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_SPARE;
  // Worked out before the spare loop, because that loop resets spare_map entries and would change
  // the answer halfway through.
  bool unserved_failure = false;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i];
    if (ld->unit_drive_state[m] == DRIVE_FAILED && ld->spare_map[m] == m &&
        !(ld->spare_status & SPARE_STATUS_AVAILABLE))
      unserved_failure = true;
  }
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    // The spare number is kept in s and its state in ss, so both still name the old spare after
    // spare_map[m] is reset below.
    u8 m = ld->drive_list[i], s = ld->spare_map[m];
    if (s == m) continue;
    u8& ms = ld->unit_drive_state[m];
    u8& ss = ld->unit_drive_state[s];
    bool pm = dcf_predictive && predictive(m);
    // The order of these cases matters, since the first match decides. In a FAILED unit no spare
    // counts as holding good data. Otherwise a spare that is OK beside an OK member goes back to
    // REBUILDING, unless the member is predicted to fail and predictive sparing is on, in which
    // case the finished copy is kept.
    if (ld->volume_state == VOL_STATE_FAILED) {
      if (ss != DRIVE_FAILED) ss = DRIVE_REBUILDING;
    } else if (ms == DRIVE_OK && ss == DRIVE_OK && !pm) {
      ss = DRIVE_REBUILDING;
    } else if (ms == DRIVE_OK && unserved_failure && ss != DRIVE_FAILED) {
      ss = DRIVE_REBUILDING;
    } else if (ss == DRIVE_FAILED) {
      // A failed spare is unmapped in both directions, so the member stands for itself again, and
      // the units are then asked to activate spares anew.
      ld->spare_map[m] = m;
      global_ris->array_config.spare_to_member[m] = m;
      RPI_remove_drive(s, unit);
      activate_all_units();
    } else if (ms == DRIVE_REBUILDING && (ss == DRIVE_REBUILDING || ss == DRIVE_WRONG_REPLACE) && !pm) {
      ss = DRIVE_REBUILDING;
    } else if (dcf_predictive && ms == DRIVE_REBUILDING && predictive(m) && ss != DRIVE_FAILED) {
      // The drive is only noted here. fail_drive saves the configuration and may wait, so
      // update_logical_unit_state calls it after releasing the lock. The range test also keeps the
      // shift inside the mask.
      if (can_mark_drive_failed(m) && m < RIS_MAX_DRIVES) *fail |= 1u << m;
    }
  }
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i], s = ld->spare_map[m];
    // Presence overrules the record: an absent member is FAILED whatever state was stored for it,
    // for instance by an older configuration.
    if (m >= RIS_MAX_DRIVES || !drive_present(m)) ld->unit_drive_state[m] = DRIVE_FAILED;
    if (ld->unit_drive_state[m] != DRIVE_OK) {
      // A member that is not OK loses its latch bit, so after this loop the members still latched
      // are ones whose state is OK. This has to follow the presence check, which can turn an OK
      // member into a FAILED one.
      bitmap_clear(ld->latch_bitmap, m);
      if (s != m && ld->unit_drive_state[s] != DRIVE_OK) bitmap_clear(ld->latch_bitmap, s);
    }
    // The RAID level's state function therefore finds no listed member in WRONG_REPLACE; a
    // replaced drive is treated as one to be rebuilt.
    if (ld->unit_drive_state[m] == DRIVE_WRONG_REPLACE) ld->unit_drive_state[m] = DRIVE_REBUILDING;
  }
}

// The state the unit's drives give, with the rules for states that an
// activity owns.
u8 evaluate(u32 unit, logical_data* ld, u8* latch) {
  // A fault tolerance without a table entry keeps the old state, and latch is cleared first so the
  // caller can read it in that case too.
  u8 old = ld->volume_state;
  u8 result = old;
  *latch = 0;
  if (ld->fault_tolerance < RAID_API_ROWS && raid_api[ld->fault_tolerance].unit_state)
    result = raid_api[ld->fault_tolerance].unit_state(ld, latch);
  if (old == VOL_STATE_REBUILDING) {
    // NEEDS_PS_REBUILD is never returned: a unit in REBUILDING stays there, and for another unit
    // it becomes NEEDS_REBUILD.
    if (result == VOL_STATE_NEEDS_PS_REBUILD) result = VOL_STATE_REBUILDING;
    if (result == VOL_STATE_NEEDS_REBUILD) {
      const rebuild_progress* rp = rebuild_position();
      bool target_failed = rp && ld->unit_drive_state[rp->drive_rebuilding] == DRIVE_FAILED;
      // A REBUILDING unit falls back to NEEDS_REBUILD only while a rebuild runs and its target has
      // not failed. If the target is FAILED or no rebuild is running, it stays REBUILDING.
      if (!rebuild_running || target_failed) result = VOL_STATE_REBUILDING;
    }
  } else if (result == VOL_STATE_NEEDS_PS_REBUILD) {
    result = VOL_STATE_NEEDS_REBUILD;
  }
  bool owned = (old == VOL_STATE_ERASING && erase_pending(unit)) || old == VOL_STATE_RPI_ONGOING ||
               old == VOL_STATE_RPI_PENDING;
  // Only FAILED breaks through an activity's state. A unit in RPI_ONGOING whose drives give
  // DEGRADED stays RPI_ONGOING, but it becomes FAILED when its drives can no longer serve it.
  if (owned && result != VOL_STATE_FAILED) result = old;
  return result;
}

bool latch_bitmap_holds_a_drive(const logical_data* ld) {
  for (u16 w : ld->latch_bitmap)
    if (w) return true;
  return false;
}

// Absent members are not counted. Only a drive that is present, yet offline or marked FAILED,
// makes this true and so holds back the latched-failure event.
bool member_out_of_service(const logical_data* ld) {
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i];
    const drive_parms* f = drive_record(m);
    if (m < RIS_MAX_DRIVES && drive_present(m) && ((f && f->offline) || ld->unit_drive_state[m] == DRIVE_FAILED))
      return true;
  }
  return false;
}

// A unit that became FAILED gives back its serving spares.
void release_spares(u32 unit, logical_data* ld) {
  ld->srf = static_cast<u8>(ld->srf & ~0x80);
  for (u32 i = 0; i < listed_drives(ld); ++i) RPI_remove_drive(ld->drive_list[i], unit);
  bool released = false;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 m = ld->drive_list[i], s = ld->spare_map[m];
    if (s == m) continue;
    // The spare is set to REBUILDING before it is unmapped, so its copy is not taken as good data
    // if the unit uses it again.
    if (ld->unit_drive_state[s] != DRIVE_FAILED) ld->unit_drive_state[s] = DRIVE_REBUILDING;
    ld->spare_map[m] = m;
    RPI_remove_drive(s, unit);
    released = true;
  }
  if (released) activate_all_units();
}

}  // namespace

// ---------------------------------------------------------------------------
// Counting

u8 count_drives_in_state(const logical_data* ld, u8 state) { return count_range(ld, 0, listed_drives(ld), state); }

u8 count_drives_in_group_in_state(const logical_data* ld, u32 group, u8 state) {
  u32 first, end;
  group_range(ld, group, &first, &end);
  return count_range(ld, first, end, state);
}

u8 count_spare_replacement_drives_in_group(const logical_data* ld, u32 group) {
  return count_replaced(ld, group, DRIVE_FAILED, DRIVE_REBUILDING);
}

// The member is still OK here: the spare is being filled from a drive that has not failed yet. In
// the count above, the member has already failed.
u8 count_predictive_spare_replacement_drives_in_group(const logical_data* ld, u32 group) {
  return count_replaced(ld, group, DRIVE_OK, DRIVE_REBUILDING);
}

// The reverse direction: the spare holds the data while the member is being rebuilt.
u8 count_spare_ok_drives_in_group(const logical_data* ld, u32 group) {
  return count_replaced(ld, group, DRIVE_REBUILDING, DRIVE_OK);
}

u8 encryption_pseudo_unit_state(const logical_data* ld) {
  if (!ld) return VOL_STATE_UNUSED;
  u8 s = ld->volume_state;
  // These failure states hide any encryption state, since the unit cannot be used whatever its
  // keys are.
  if (s == VOL_STATE_FAILED || s == VOL_STATE_WRONG_REPLACE || s == VOL_STATE_LOOSE_CABLE) return s;
  bool controller_encryption = IoPathVars.encryption != 0;
  // The bits are tested in order and the first match wins. With uef 0x0A and controller encryption
  // on, the result is NEED_CRYPTO_KEY, and the rekeying bit is not reported. With uef 0 the unit
  // is plaintext and is locked out while the controller encrypts.
  if (ld->uef) {
    if ((ld->uef & 0x01) && !controller_encryption) return VOL_STATE_CIPHERTEXT_LOCKOUT;
    if (ld->uef & 0x02) return VOL_STATE_NEED_CRYPTO_KEY;
    if (ld->uef & 0x08) return VOL_STATE_CRYPTO_REKEYING;
    return s;
  }
  return controller_encryption ? u8{VOL_STATE_PLAINTEXT_LOCKOUT} : s;
}

u8 encryption_pseudo_unit_state(u32 unit) { return encryption_pseudo_unit_state(get_logical_data(unit)); }

// ---------------------------------------------------------------------------
// Global drive states

void update_global_drive_states(void) {
  OS_global_lock_guard g;
  if (!global_ris) return;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    u8 state = DRIVE_OK;
    if (!drive_present(d)) {
      state = DRIVE_FAILED;
    } else {
      // FAILED needs every unit that holds the drive to agree; one REBUILDING is enough for
      // REBUILDING. A drive FAILED in unit 0 and OK in unit 1 is OK globally, and FAILED in one
      // with REBUILDING in the other gives REBUILDING. A present drive that no unit holds is OK.
      bool held = false, all_failed = true, rebuilding = false, wrong = false;
      for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
        const logical_data* ld = current_record(u);
        if (!record_holds_drive(ld, d)) continue;
        held = true;
        u8 s = ld->unit_drive_state[d];
        all_failed = all_failed && s == DRIVE_FAILED;
        rebuilding = rebuilding || s == DRIVE_REBUILDING;
        wrong = wrong || s == DRIVE_WRONG_REPLACE;
      }
      if (held && all_failed)
        state = DRIVE_FAILED;
      else if (rebuilding)
        state = DRIVE_REBUILDING;
      else if (wrong)
        state = DRIVE_WRONG_REPLACE;
    }
    global_ris->array_config.global_drive_state[d] = state;
  }
}

// ---------------------------------------------------------------------------
// Unit states

u8 change_volume_state(u32 unit, u8 state) {
  OS_global_lock_guard g;
  logical_data* ld = current_record(unit);
  if (!ld) return VOL_STATE_UNUSED;
  u8 old = ld->volume_state;
  // Storing the same state again logs nothing and leaves the flags alone, so recomputes that
  // change nothing stay silent.
  if (old == state) return old;
  if (!disable_vol_state_change_log)
    log_event(EVENT_CLASS_LOGICAL_DRIVE, 0, UNIT_EVENT_STATE_CHANGE, unit, old, state, ld->spare_status, 0);
  ld->volume_state = state;
  // The two low flag bits survive only in DEGRADED and NEEDS_REBUILD; any other new state clears
  // them.
  if (state != VOL_STATE_DEGRADED && state != VOL_STATE_NEEDS_REBUILD) ld->unit_flags = static_cast<u8>(ld->unit_flags & ~0x03);
  if (state != VOL_STATE_OK) print_ris(unit);
  return old;
}

void update_logical_unit_state(u32 unit) {
  u32 fail = 0;
  u8 final_state;
  {
    OS_global_lock_guard g;
    logical_unit* lu = get_logical_unit(unit);
    if (!lu || !used(&lu->current) || abnormal_volume_state) return;
    logical_data* ld = &lu->current;
    update_global_drive_states();
    // While expanding volumes still overlap this unit, its waiting state is kept rather than
    // recomputed from its drives.
    if ((ld->volume_state == VOL_STATE_NOT_AVAILABLE || ld->volume_state == VOL_STATE_RPI_PENDING) &&
        overlaps_expanding_volumes(unit))
      return;

    u8 latch;
    // During an expansion the unit has two layouts. The one from before is judged with its own
    // member states and keeps its own volume state.
    if (expand_pending(unit) && used(&lu->pre_expand)) {
      reconcile(unit, &lu->pre_expand, &fail);
      u8 result = evaluate(unit, &lu->pre_expand, &latch);
      lu->pre_expand.volume_state = latch && latch_failed_drives ? u8{VOL_STATE_FAILED} : result;
    }
    reconcile(unit, ld, &fail);
    u8 old = ld->volume_state;
    u8 result = evaluate(unit, ld, &latch);
    update_spare_status(RIS_ANY_UNIT);

    final_state = result;
    // Set when the unit is FAILED because members were taken as they
    // stood: their copies cannot be trusted, so it stays FAILED until the
    // host accepts it.
    bool latched = false;
    if (result == VOL_STATE_FAILED || result == VOL_STATE_UNUSED) {
      final_state = result;
      // A mirror position left without a source: its rebuilding copies
      // were settled as they stood, and the unit holds their stale blocks.
      latched = result == VOL_STATE_FAILED && latch && latch_failed_drives;
    } else if (unit_bit(global_ris->ctlr.unit_forced_failure, unit) ||
               unit_bit(global_ris->array_config.forced_failure, unit)) {
      // A forced failure outranks whatever the drives say, even when every member is OK.
      final_state = VOL_STATE_FAILED;
    } else if (latch_failed_drives && latch) {
      final_state = VOL_STATE_FAILED;
      // sldd[unit][0] records that the latched failure was reported, so the event is not repeated
      // by this branch, and it holds the unit FAILED in later passes where latch is no longer set.
      if (!sldd[unit][0] && !member_out_of_service(ld)) {
        log_event(EVENT_CLASS_LOGICAL_DRIVE, 0, UNIT_EVENT_LATCHED_FAILURE, unit, 0, 0, 0, 0);
        sldd[unit][0] = 1;
      }
    } else if (sldd[unit][0] && latch_failed_drives) {
      // With latching off the host is accepting the unit: the latched
      // failure no longer holds it.
      final_state = VOL_STATE_FAILED;
    }
    // A unit failed by its latch stays failed while its latch bitmap
    // holds a member, as the load keeps it: a later recompute (a stopped
    // rebuild's end, another drive's event) would otherwise find the
    // settled copy whole and serve its stale blocks.
    const bool held_by_latch =
        ris_load_complete && latch_failed_drives && old == VOL_STATE_FAILED && latch_bitmap_holds_a_drive(ld);
    if (held_by_latch) final_state = VOL_STATE_FAILED;
    // Take a unit that is FAILED with its mark set while the drives now give OK. With latching on
    // it stays FAILED and no attention is queued. Once the host accepts it, latch_failed_drives is
    // 0, the state becomes OK unless a failure is forced, the mark is cleared and
    // UA_UNIT_RECOVERED is queued.
    if (unavailable_state(old) || (!latch_failed_drives && sldd[unit][0])) {
      sldd[unit][0] = 0;
      if (!unavailable_state(final_state)) SetPendingUAcondition(unit, UA_UNIT_RECOVERED);
    }
    if (latched && !sldd[unit][0] && !member_out_of_service(ld)) {
      log_event(EVENT_CLASS_LOGICAL_DRIVE, 0, UNIT_EVENT_LATCHED_FAILURE, unit, 0, 0, 0, 0);
      sldd[unit][0] = 1;
    }
    // This must follow the clearing above, which also drops the mark of a unit that stays FAILED.
    if (held_by_latch) sldd[unit][0] = 1;
    change_volume_state(unit, final_state);
    if (final_state == VOL_STATE_FAILED) release_spares(unit, ld);
  }
  // Switching a unit's offload may wait for accelerated I/O to drain.
  if (final_state == VOL_STATE_UNUSED)
    clear_volume_offload_switches(unit);
  else
    update_volume_raid_offload(unit);
  // Repeated because reconciling and releasing spares may have changed member states since the
  // first call.
  update_global_drive_states();
  if (final_state != VOL_STATE_FAILED && final_state != VOL_STATE_UNUSED && cache_flush_errors()) reset_flush_errors();
  // Each fail_drive recomputes this unit again. The recursion ends because the drive is then
  // FAILED in the records, and only a REBUILDING member is noted for failing.
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if ((fail >> d) & 1u) fail_drive(d, nullptr, FAIL_PREDICTIVE);
}

// ---------------------------------------------------------------------------
// Drives

void fail_drive(u32 drive, physical_request* request, u32 reason) {
  // The range is checked here as well because the exit for an invalid number comes further down.
  if (drive < RIS_MAX_DRIVES && is_drive_params_set_for_sanitizing(drive)) erase_set_fail_sanitize_drive(drive);
  if (verbose_drive_failure && request && drive < RIS_MAX_DRIVES) print_failure_details(drive, request);
  if (drive >= RIS_MAX_DRIVES) {
    sob_alert("\n");
    UART_Print("Fail device: Invalid drive number D%03u\n", drive);
    return;
  }
  // The device that failed: the steps below wait (the configuration save
  // writes to the drives), and one put in its place meanwhile is another.
  const u32 stamp = pal_device_stamp(drive);
  if (reason == 0) {
    sob_alert("\n");
    UART_Print("Fail device: Caller did not specify failure reason!\n");
    // Zero is replaced so that the event and the stored reasons always carry a nonzero value.
    reason = FAIL_NO_REASON;
  }
  sob_alert("\n");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("Fail device: D%03u PR=0x%08p - reason code 0x%X %s\n", drive, static_cast<void*>(request), reason, "");
#pragma GCC diagnostic pop

  drive_parms* f = drive_record(drive);
  if (tape_drive_present(drive)) {
    clear_tape_drive_params(drive);
  } else if (drive_present(drive)) {
    log_drive_event(drive, DRIVE_EVENT_FAILED, reason);
    save_vesta_carrier_tray_data(drive, reason, TRAY_SAVE_FAILURE, 0, 0);
    // Presence is cleared before the configuration is updated, so the recompute finds the drive
    // absent. A second failure of the same drive skips this branch and logs no second event.
    f->drive_present = 0;
    f->offline = 0;
    erase_abort(RIS_ANY_UNIT, drive, kEraseAbortDriveFailed);
  } else if (non_disk_device_present(drive)) {
    f->non_disk_device_present = 0;
    if (PALDeviceType(drive) == PAL_DEVICE_SEP) {
      // The enclosure is looked up only for box numbers 0 to 15; a larger one gives a warning and
      // the failure carries on.
      if (f->box_index > 15) {
        sob_warning("Fail device: SEP box number exceeded maximum box=%u\n", f->box_index);
      } else {
        const sas_enclosure_box* e = ris_enclosure(f->box_index);
        if (e && e->protocol == 3) ses_handle_sep_enclosure_hotplug(drive, kSepFailed);
      }
    }
  }
  {
    OS_global_lock_guard g;
    fail_outstanding_drive_requests(drive);
    delete_all_media_errors(drive);
    // Kept in the drive's own record, from which keep_absent_drive_failures later fills a fresh
    // image.
    f->init_failure_reason = static_cast<u8>(reason);
  }
  fail_in_configuration(drive, reason, true);
  // A device put in its place meanwhile is not stopped nor marked failed:
  // the hot-plug handling brings it up and judges it.
  if (pal_device_stamp(drive) != stamp) {
    UART_Print("Fail device: D%03u holds another device now; it is judged as inserted\n", drive);
    return;
  }
  act_on_failed_drive(drive, request, reason);
}

bool fail_drive_whose_removal_waits(u32 drive) {
  if (drive >= RIS_MAX_DRIVES || disable_hot_plug_events || tasks_told_to_stop() || !drive_present(drive) ||
      !(pal_device_flags(drive) & PAL_DEVSTATE_UNAVAILABLE))
    return false;
  // fail_drive clears the drive's presence, so another call for the same removal returns false and
  // does not fail it twice.
  fail_drive(drive, nullptr, kRemovedReason);
  return true;
}

void fail_drives_whose_removal_waits(void) {
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) fail_drive_whose_removal_waits(d);
}

void keep_absent_drive_failures(ris_image* image) {
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (!drive_present(d)) image->array_config.drive_failure_reason[d] = drive_record(d)->init_failure_reason;
}

void predictive_fail_drive(u32 drive) {
  if (drive >= RIS_MAX_DRIVES) {
    UART_Print("Predictive fail device: Invalid drive number D%03u\n", drive);
    return;
  }
  if (global_ris && (global_ris->ctlr.drive_cfg_flags & DCF_PREDICTIVE_FAIL_AT_ONCE)) {
    fail_drive(drive, nullptr, FAIL_PREDICTIVE);
    return;
  }
  drive_parms* f = drive_record(drive);
  // The logged mark makes repeated predictions for one drive do nothing, with no second event,
  // tray save or activation.
  if (!drive_present(drive) || f->predictive_failure_logged) return;
  sob_alert("\n");
  UART_Print("Predictive fail device: D%03u\n", drive);
  // Set before the spares are activated, since reconcile reads it to decide whether an OK member
  // may keep a finished spare copy.
  f->predictive_failure_logged = 1;
  log_drive_event(drive, DRIVE_EVENT_PREDICTIVE, FAIL_PREDICTIVE);
  f->predictive_failure_save_tray_data = 0;
  save_vesta_carrier_tray_data(drive, 0, TRAY_SAVE_PREDICTIVE, 0, f->predictive_failure_ascq);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (record_holds_drive(current_record(u), drive)) activate_spare_needed(u);
  save_ris();
  update_drive_leds(drive);
}

void drive_go_offline(u32 drive, u32 reason) {
  UART_Print("Taking drive offline: D%03u - offline reason code 0x%02X\n", drive, reason);
  if (drive >= RIS_MAX_DRIVES) return;
  drive_parms* f = drive_record(drive);
  if (drive_present(drive)) {
    log_drive_event(drive, DRIVE_EVENT_OFFLINE, reason);
    // The drive stays present. The nonzero reason doubles as the offline mark that drive_go_online
    // tests, and unlike a failure no command is sent to stop the drive.
    f->offline = static_cast<u8>(reason);
    f->init_failure_reason = static_cast<u8>(reason);
  }
  fail_in_configuration(drive, reason, false);
  update_drive_leds(drive);
}

void drive_go_online(u32 drive) {
  drive_parms* f = drive_record(drive);
  if (!f || !drive_present(drive) || !f->offline) return;
  // A drive outside the configuration has no unit to rebuild, so clearing the mark is enough and
  // nothing is saved.
  if (!configured(drive)) {
    f->offline = 0;
    log_drive_event(drive, DRIVE_EVENT_ONLINE, 0);
    return;
  }
  // A drive of the wrong type or too small stays offline. Only its reason is updated, and no unit
  // is touched.
  if (!valid_replacement_type(drive)) {
    f->init_failure_reason = OFFLINE_WRONG_TYPE;
    if (global_ris) global_ris->array_config.drive_failure_reason[drive] = OFFLINE_WRONG_TYPE;
    return;
  }
  if (!valid_replacement_size(drive, nullptr)) {
    f->init_failure_reason = OFFLINE_TOO_SMALL;
    return;
  }
  u64 units = 0;
  {
    OS_global_lock_guard g;
    if (!global_ris) return;
    global_ris->array_config.remap_data[drive] = 0;
    f->offline = 0;
    // The units are collected in one pass under the lock and handled one by one below, because
    // each recompute must run with the lock released.
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
      if (holds_or_spares(current_record(u), drive)) units |= 1ull << u;
  }
  log_drive_event(drive, DRIVE_EVENT_ONLINE, 0);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (!((units >> u) & 1u)) continue;
    {
      OS_global_lock_guard g;
      // Takes the unit out of REBUILDING before the recompute, since evaluate could otherwise hold
      // it there.
      if (drive_being_rebuilt(drive)) change_volume_state(u, VOL_STATE_NEEDS_REBUILD);
      // The drive comes back as REBUILDING rather than OK because the unit may have been written
      // without it while it was offline.
      current_record(u)->unit_drive_state[drive] = DRIVE_REBUILDING;
    }
    update_logical_unit_state(u);
    if (spare_for_unit(drive, u)) activate_spare_needed(u);
  }
  save_ris();
  // Raised last, after the new member states have been stored and a save requested, so the rebuild
  // starts from records that already name the returned drive.
  rebuild_needed = 1;
}
