// The configuration save: version stamping, the passes of drive commands
// with their attempts, the on-disk form, and the NVRAM mirror.
#include "ris/ris_save.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "raid/raid.h"
#include "raid/reset_recovery.h"
#include "resource/crc32.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/version.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/reserved_area.h"
#include "ris/ris_load.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

u8 save_ris_needed;
u32 last_save_ris_time;
u8 save_ris_busy;
u8 save_ris_again;
u8 save_ris_done;
u32 ris_counter_moves_this_start;
u32 save_ris_passes_started, save_ris_passes_ended;

namespace {
constexpr u32 kNoSaver = 0xFFFFFFFFu;
u32 save_ris_owner = kNoSaver;
// The save under way met a member its adapter cannot reach.
bool save_gave_up;
bool last_save_gave_up;
u32 gave_up_drive;
u32 saves_given_up;
// Per task (the last slot: outside any task), the saves it asked for that
// gave up.
u32 failures_of_task[OS_MAX_TASKS + 1];

u32 caller_slot() {
  u32 task = current_task_id();
  return task < OS_MAX_TASKS ? task : OS_MAX_TASKS;
}
}  // namespace

u32 save_ris_failures_of_caller(void) { return failures_of_task[caller_slot()]; }

void note_unreachable_drive(void) { ++failures_of_task[caller_slot()]; }

namespace {

constexpr u32 kSaveAttempts = 9;
constexpr u32 kOtherFailureAttempts = 3;
constexpr u32 kBusyBackoffTicks = 50;
constexpr u32 kNvramSignature = 6;
constexpr u32 kNvramUnitIds = 10;       // units 0-31
constexpr u32 kNvramHighUnitIds = 460;  // units 32-63

enum save_phase : u32 {
  PHASE_READY,      // TEST UNIT READY to every drive
  PHASE_ZERO,       // zeroes the copy of drives that no longer belong
  PHASE_OLD_PLACE,  // zeroes the old place of members that may hold a copy there
  PHASE_WRITE,      // writes the copy to every member
};

constexpr u8 kPhaseReason[] = {FAIL_SAVE_NOT_READY, FAIL_SAVE_ZEROING, FAIL_SAVE_ZEROING, FAIL_SAVE_WRITE};

u32 list_of(u32 mask, u32* list) {
  u32 n = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if ((mask >> d) & 1u) list[n++] = d;
  return n;
}

bool member(u32 drive) { return drive_in_unit(drive, RIS_ANY_UNIT) || drive_in_old_unit(drive, RIS_ANY_UNIT); }

bool idle_zeroed(u32 drive) {
  const drive_parms* f = drive_record(drive);
  return f->isDriveSpunDown && f->risHasZeros;
}

u8 global_state(u32 drive) { return global_ris->array_config.global_drive_state[drive]; }

bool busy(const physical_request* r) { return r->iop_scsi_status == SCSI_STATUS_BUSY_SHIFTED; }

void send(save_phase phase, u32 index, u32 drive, logical_request* l) {
  physical_request* r = ris_req[drive];
  switch (phase) {
    case PHASE_READY:
      ris_test_unit_ready_no_wait(drive, r, l);
      break;
    case PHASE_ZERO:
      metadata_write_no_wait(drive, RIS_PLACE, 0, nullptr, RIS_IMAGE_SIZE, save_ris_buffer, r, l, 0);
      break;
    case PHASE_OLD_PLACE:
      metadata_write_no_wait(drive, RIS_OLD_PLACE, 0, nullptr, RIS_OLD_PLACE_ZERO_BYTES, save_ris_buffer, r, l, 0);
      break;
    case PHASE_WRITE:
      // The first two bytes of each copy name the slot it was written to.
      metadata_write_no_wait(drive, RIS_PLACE, 2, &drive_id_buf[index], RIS_IMAGE_SIZE, save_ris_buffer, r, l, 0);
      break;
  }
}

// The write-attempt scheme: every listed drive gets its command at once and
// the task waits for all; a drive that keeps failing is failed with the
// phase's reason. Returns the mask of drives whose command succeeded. Once
// the tasks are told to stop nothing more is sent: a wait the stop cut
// short leaves its commands out, unread, with the save buffer still theirs.
u32 run_phase(save_phase phase, u32 mask) {
  u32 list[RIS_MAX_DRIVES];
  u32 n = list_of(mask, list);
  u32 done = 0;
  logical_request* l = get_thread_logical();
  bool in_error_task = current_task_id() == TASK_ERROR;
  for (u32 attempt = 0; attempt < kSaveAttempts && n && !tasks_told_to_stop() && !save_gave_up; ++attempt) {
    l->physical_count = n;
    for (u32 i = 0; i < n; ++i) drive_id_buf[i] = list[i];
    for (u32 i = 0; i < n; ++i) send(phase, i, list[i], l);
    if (wait_for_own_requests(&l->physical_count)) break;

    u32 next = attempt + 1, kept = 0;
    bool any_busy = false;
    for (u32 i = 0; i < n; ++i) {
      u32 d = list[i];
      physical_request* r = ris_req[d];
      if (r->driver_status <= DRIVER_STATUS_GOOD_MAX) {
        done |= 1u << d;
        continue;
      }
      if (phase == PHASE_READY && r->iop_error == ADAPTER_STATUS_CHECK_CONDITION) continue;
      // A command its adapter could not send says nothing of the drive: it
      // is not failed, and the save gives up (nothing half-written is left
      // for the load to vote on).
      if (drive_unreachable(d)) {
        if (!save_gave_up) gave_up_drive = d;
        save_gave_up = true;
        continue;
      }
      bool stays;
      if (in_error_task) {
        process_errors(r, nullptr, ris_recover_request);
        if (r->driver_status <= DRIVER_STATUS_GOOD_MAX) {
          done |= 1u << d;
          continue;
        }
        stays = next < kSaveAttempts;
      } else if (busy(r)) {
        stays = next < kSaveAttempts;
        any_busy = true;
      } else {
        stays = next < kOtherFailureAttempts;
      }
      if (stays) {
        list[kept++] = d;
      } else {
        fail_drive(d, nullptr, kPhaseReason[phase]);
        save_ris_again = 1;
      }
    }
    n = kept;
    if (next == kSaveAttempts - 1 && any_busy) OS_sleep(kBusyBackoffTicks);
  }
  return done;
}

void spin_up(u32 drive) {
  drive_parms* f = drive_record(drive);
  if (f->isDriveSpunDown) RequestDriveSpinUpOrDown(drive, 1, ris_request, nullptr);
}

// The on-disk form of the image in save_ris_buffer (global lock held).
void form_stored_copy() {
  ris_header& h = global_ris->header;
  u32 last = global_ris->array_config.last_unit_in_use;
  h.size = last + 1 >= MAX_LOGICAL_UNITS ? RIS_FULL_SIZE : RIS_UNIT_AREA + (last + 1) * RIS_LOGICAL_UNIT_SIZE;
  u32 size = h.size;
  auto* copy = reinterpret_cast<ris_image*>(save_ris_buffer);
  vmk_Memcpy(copy, global_ris, RIS_IMAGE_SIZE);
  rearrange_sas_2_ris(copy);
  swap_ris_byte_order(copy);
  u32 crc = crc32(save_ris_buffer + RIS_CRC_START, size - RIS_CRC_START);
  u8* c = save_ris_buffer + offsetof(ris_header, crc);
  c[0] = static_cast<u8>(crc >> 24);
  c[1] = static_cast<u8>(crc >> 16);
  c[2] = static_cast<u8>(crc >> 8);
  c[3] = static_cast<u8>(crc);
}

// A pass of this save wrote its copy to some but not all of the members.
bool save_left_a_member_behind;

void mirror_into_nvram() {
  put_le32(&local_nvram_contents[kNvramSignature], configuration_signature);
  // The counter matters only once a member holds an older copy than the
  // save's (a copy written to every member outvotes every older one), and
  // keeping it unchanged otherwise spares the NVRAM a write at every save.
  if (save_left_a_member_behind)
    put_le32(local_nvram_fields()->config_update_counter, global_ris->array_config.update_counter);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& ld = global_ris->array_config.unit[u].current;
    u32 id = ld.volume_state == VOL_STATE_UNUSED ? 0 : ld.unit_identifier;
    u32 at = u < 32 ? kNvramUnitIds + 4 * u : kNvramHighUnitIds + 4 * (u - 32);
    put_le32(&local_nvram_contents[at], id);
  }
}

// One pass of the save. Returns with the global lock held.
void save_pass() {
  u32 present = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (drive_present(d) && !idle_zeroed(d)) present |= 1u << d;
  run_phase(PHASE_READY, present);
  if (save_gave_up) {
    OS_int_global_disable();
    return;
  }

  u32 zero = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (!drive_present(d) || idle_zeroed(d) || member(d)) continue;
    if (!spared(d) && !((drive_was_configured >> d) & 1u)) continue;
    zero |= 1u << d;
    drive_was_configured &= ~(1u << d);
    spin_up(d);
  }
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (drive_present(d) && member(d) && global_state(d) != DRIVE_FAILED) spin_up(d);

  vmk_Memset(save_ris_buffer, 0, RIS_IMAGE_SIZE);
  u32 zeroed = run_phase(PHASE_ZERO, zero);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if ((zeroed >> d) & 1u) drive_record(d)->risHasZeros = 1;

  u32 old_place = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (drive_present(d) && member(d) && ((possibly_kc_drive >> d) & 1u) && global_state(d) != DRIVE_FAILED)
      old_place |= 1u << d;
  possibly_kc_drive &= ~run_phase(PHASE_OLD_PLACE, old_place);

  // After a stop the zeroing writes may still be reading the save buffer:
  // no copy is formed in it.
  if (save_ris_again || tasks_told_to_stop() || save_gave_up) {
    OS_int_global_disable();
    return;
  }

  // Every save moves the counter, also while lines a restore brought back
  // still wait for their drives: the counter orders the copies, and a copy
  // level with older ones on drives that were away would lose the next
  // load's vote to them (their configuration taken, this save's forgotten).
  // The cache's own copy of the counter moves with it, so that those lines,
  // still this configuration's, are not judged older than it.
  {
    u32 counter = ++global_ris->array_config.update_counter;
    ++ris_counter_moves_this_start;
    if (cache_board_present && cache_config_counter_kept()) cache_write_config_update_counter(counter);
  }
  {
    OS_global_lock_guard g;
    form_stored_copy();
  }

  u32 write = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (drive_present(d) && member(d) && global_state(d) != DRIVE_FAILED) write |= 1u << d;
  drive_was_configured |= write;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if ((write >> d) & 1u) drive_record(d)->risHasZeros = 0;
  u32 written = run_phase(PHASE_WRITE, write);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (member(d) && !((written >> d) & 1u)) save_left_a_member_behind = true;
  OS_int_global_disable();
}

// A unit's new layout is written to its members with its fresh flag, and
// once a pass has written every member the flag is cleared and the save
// writes again. A save cut in its first pass thus leaves copies that say the
// layout is new: the next start takes a member that missed it as it stands
// (the new unit holds nothing yet), instead of failing the unit or
// rebuilding over it. Returns whether a flag was cleared.
bool clear_fresh_layouts() {
  bool any = false;
  for (u32 u = 0; global_ris && u < MAX_LOGICAL_UNITS; ++u) {
    logical_data& ld = global_ris->array_config.unit[u].current;
    if (!ld.fresh_layout) continue;
    ld.fresh_layout = 0;
    any = true;
  }
  return any;
}

// The version and identity stamps of the header and the controller block.
void stamp() {
  global_ris->header.version = ris_version_needed();
  ris_controller& c = global_ris->ctlr;
  c.pci_subsystem_id = GetPCISubsystemID();
  c.firmware_version = static_cast<u16>(fw_rev_major * 100 + fw_rev_minor);
  c.firmware_build = static_cast<u16>(fw_build_num);
  vmk_Memcpy(c.board_serial_number, board_serial_number, sizeof c.board_serial_number);
}

}  // namespace

u16 ris_version_needed(void) {
  if (!global_ris) return RIS_VERSION_BASE;
  u16 v = is_erase_needed()                                 ? RIS_VERSION_ERASE
          : global_ris->array_config.last_unit_in_use < 32 ? RIS_VERSION_BASE
                                                            : RIS_VERSION_HIGH_UNITS;
  auto raise = [&](u16 to) {
    if (to > v) v = to;
  };
  const rebuild_progress* rp = rebuild_position();
  if (rebuild_running && rp && rp->blocks_left_to_rebuild == 0xFFFFFFFF) raise(RIS_VERSION_REBUILD64);
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_unit& lu = global_ris->array_config.unit[u];
    if (lu.current.volume_state == VOL_STATE_UNUSED) continue;
    const logical_data* records[] = {&lu.current, expand_pending(u) ? &lu.pre_expand : nullptr};
    for (const logical_data* ld : records) {
      if (!ld) continue;
      if (ld->blocks_on_volume > 0xFFFFFFFFull) raise(RIS_VERSION_BIG_UNIT);
      if ((ld->fault_tolerance == FT_RAID4 || ld->fault_tolerance == FT_RAID5) && ld->distribution_factor > 512)
        raise(RIS_VERSION_HIGH_UNITS);
      if (ld->data_dist_mode == DIST_STRIPED_GROUPS) raise(RIS_VERSION_ERASE);
      if (ld->fault_tolerance == FT_NWAY) raise(RIS_VERSION_NWAY);
    }
  }
  return v;
}

void save_ris(void) {
  last_save_ris_time = OS_time_get();
  save_ris_done = 1;
  if (!global_ris) return;
  if (abnormal_volume_state) {
    UART_Print("SAVE_RIS aborted due to abnormal_volume_state\n");
    return;
  }
  u32 task = current_task_id();
  // The save waits for the drives: where the task may not wait (or the
  // caller holds the global lock) it runs at the next pass that can.
  if (task == TASK_PAL_EVENT || task == TASK_CMPLT || task >= OS_MAX_TASKS || IoPathVars.driver_disabled ||
      OS_interrupt_status_get() == 0) {
    save_ris_needed = 1;
    return;
  }
  save_ris_needed = 0;

  OS_int_global_disable();
  if (save_ris_busy) {
    save_ris_again = 1;
    // Another task's save is under way, and its copy may have been formed
    // before the caller's change: the caller goes on only once a pass that
    // starts after this call has ended, so that what it changed (a write's
    // never-written zone, a drive's state) is on the drives as if it had
    // saved itself. The saver itself, and the ERROR task (which may be
    // serving the saver's own drive commands), do not wait.
    if (task != save_ris_owner && task != TASK_ERROR) {
      u32 pass = save_ris_passes_started + 1;
      u32 given_up = saves_given_up;
      while (save_ris_busy && static_cast<s32>(save_ris_passes_ended - pass) < 0 && !tasks_told_to_stop()) {
        OS_int_global_enable();
        OS_sleep(1);
        OS_int_global_disable();
      }
      // The save waited for gave up: the caller's change is not on the drives either.
      if (saves_given_up != given_up) ++failures_of_task[caller_slot()];
    }
    OS_int_global_enable();
    return;
  }
  save_ris_busy = 1;
  save_ris_owner = task;
  save_gave_up = false;
  // A drive its adapter cannot reach (the first phase asks every present
  // drive) fails the save before anything is sent: the tasks that look for
  // a needed save at every pass would otherwise send it again and again.
  for (u32 d = 0; d < RIS_MAX_DRIVES && !save_gave_up; ++d) {
    if (drive_present(d) && !idle_zeroed(d) && drive_unreachable(d)) {
      save_gave_up = true;
      gave_up_drive = d;
    }
  }
  // Each pass starts with the lock given up and ends holding it, so that a
  // second caller's request to repeat is seen; one that comes while the
  // NVRAM is written is seen after it.
  while (!save_gave_up) {
    stamp();
    save_left_a_member_behind = false;
    for (;;) {
      save_ris_again = 0;
      ++save_ris_passes_started;
      OS_int_global_enable();
      save_pass();
      ++save_ris_passes_ended;
      // A pass that wrote every member of a new layout: the copies say so
      // from the next pass on (the lock is held here).
      if (!save_ris_again && !tasks_told_to_stop() && !save_gave_up && clear_fresh_layouts()) save_ris_again = 1;
      if (!save_ris_again || tasks_told_to_stop() || save_gave_up) break;
    }
    if (save_gave_up) break;
    OS_int_global_enable();
    if (global_ris) mirror_into_nvram();
    I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents);
    OS_int_global_disable();
    if (!save_ris_again || tasks_told_to_stop() || !global_ris) break;
  }
  bool gave_up = save_gave_up;
  bool said = gave_up && last_save_gave_up;
  if (gave_up) {
    // The NVRAM keeps naming the configuration the drives hold; the save
    // runs again at the next point that looks for one.
    save_ris_needed = 1;
    ++saves_given_up;
    ++failures_of_task[caller_slot()];
  }
  last_save_gave_up = gave_up;
  save_gave_up = false;
  save_ris_busy = 0;
  save_ris_owner = kNoSaver;
  OS_int_global_enable();
  if (!gave_up && global_ris && !tasks_told_to_stop()) cache_loss_record_saved();
  // Said once for a run of saves that give up.
  if (gave_up && !said) UART_Print("SAVE_RIS failed: D%03u cannot be reached\n", gave_up_drive);
}

void save_ris_if_needed(void) {
  if (save_ris_needed) save_ris();
}

bool ris_member_of_fresh_layouts_only(u32 drive) {
  if (!global_ris || drive >= RIS_MAX_DRIVES || spared(drive)) return false;
  bool listed = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_unit& lu = global_ris->array_config.unit[u];
    const bool in_current = lu.current.volume_state != VOL_STATE_UNUSED && record_holds_drive(&lu.current, drive);
    if (expand_pending(u) && record_holds_drive(&lu.pre_expand, drive)) return false;
    if (!in_current) continue;
    if (!lu.current.fresh_layout || lu.current.unit_drive_state[drive] != DRIVE_OK) return false;
    listed = true;
  }
  return listed;
}
