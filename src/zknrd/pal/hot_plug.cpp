// The firmware's hot-plug handling: a device the adapters report added is
// identified, spun up and judged as a replacement of the configured drive
// at its position; one reported removed is failed and taken out of its
// enclosure's maps; expanders and enclosure processors get their boxes.
//
// The handlers run in the PAL_EVENT task with the global lock released and
// take it around changes of positions, drive states and units; their
// commands wait (internal commands with the task's own logical request).
#include "pal/hot_plug.h"

#include "cli/uart.h"
#include "core/drive_identify.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "encl/tray_data.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/hot_plug_services.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/dev_tables.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/replacement_identity.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "tasks/complete_task.h"
#include "tasks/task.h"

u8* hot_plug_buffer;
u8* hot_plug_vc_registers;
u8* hot_plug_tray_data;
logical_request* hot_logical;
physical_request* hot_request;
u32 hot_plug_spinup_drive = HOT_PLUG_NO_DRIVE;
u32 drives_awaiting_adapter;

hot_plug_handler_table hot_plug_handlers = {handle_device_hot_plug, handle_device_hot_removal,
                                            handle_device_path_hot_removal, handle_device_redundant_path_add,
                                            handle_device_bae};

namespace {

constexpr u32 kHoldTicks = 1000;          // a device waits this long after it was added
constexpr u32 kHoldStepTicks = 10;        // the wait looks for a stop of the tasks this often
constexpr u32 kVcRegisterBytes = 48;
constexpr u32 kTrayDataBytes = 250;
constexpr u8 kEraseSanitizing = 15;       // erase state: a sanitize is in progress
constexpr u8 kLedsBeingStarted = 0xA0;
constexpr u32 kPresentRemoved = 1, kPresentInserted = 2;
constexpr u32 kEraseAbortHotPlug = 103;
constexpr u32 kRemovalCounter = 22;       // monitor counter of removals
constexpr u8 kNoDeviceType = 0x3F;
constexpr u16 kNoQueueLimit = 65535;
constexpr u8 kTypeDisk = 0, kTypeTape = 1, kTypeOptical = 5;
constexpr u8 kNoAnswerIopError = 11;      // the command timed out and the drive was reset
constexpr u8 kShortAllocation = 18, kUnderrun = 34;
constexpr u8 kDeviceUnavailable = 0x08;
constexpr u32 kStartAttempts = 3;
constexpr u32 kStartRetryTicks = 50;

// Failure reasons of the hot-plug handling.
enum hot_plug_failure : u8 {
  HP_FAIL_TOO_SMALL = 18,
  HP_FAIL_REMOVED = 20,
  HP_FAIL_SENSE = 27,       // REQUEST SENSE never succeeded
  HP_FAIL_START = 28,       // START STOP UNIT never succeeded
  HP_FAIL_NON_DISK = 33,    // a configured position now holds a non-disk device
  HP_FAIL_WRONG_TYPE = 37,
};

// Hot-plug event details (class 1).
enum hot_plug_subclass : u32 {
  HP_EVENT_DRIVE = 0,
  HP_EVENT_NON_DISK = 5,
  HP_EVENT_ENCLOSURE = 6,
};
constexpr u32 kEnclosureModuleRemoved = 2;

// The drive being brought up had a sanitize under way when it arrived (its
// erase state reads the hot-plug mark meanwhile).
bool spinup_drive_sanitizing;

bool sanitize_under_way(u32 drive, const drive_parms* p) {
  return p->erase_state == kEraseSanitizing || (drive == hot_plug_spinup_drive && spinup_drive_sanitizing);
}

bool is_disk_kind(u8 type) { return type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS; }
bool in_box(u8 box) { return box <= 15; }

u32 box_bay(const drive_parms* p) { return static_cast<u32>(p->box_index) << 8 | p->phys_bay_in_box; }

// The box identifier of a management device (0 without its record).
u8 mgmt_box(u32 device) {
  const PALMgmtDevice* m = device < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[device] : nullptr;
  return m ? m->BoxIndex : 0;
}

// The enclosure record of a box, or null outside the boxes.
sas_enclosure_box* box_record(u8 box) { return in_box(box) ? &sas_enclosure[box] : nullptr; }

bool ses_managed_bays() { return PALMGR.ConnGroup[0].flags & 0x01; }
bool persistent_by_phy() { return PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY; }

u8 peripheral_type(const drive_parms* p) { return p->inquiry_data[0] & 0x1F; }

// The adapter of the drive's active path cannot reach it now: held in
// reset past the recovery's wait, or being brought back.
bool adapter_cannot_reach(u32 drive) {
  const PALDeviceInfo_t* e = pal_in_use(drive);
  if (!e || e->ActivePath >= PAL_MAX_PATHS) return false;
  const PALRootRecord* root = e->Path[e->ActivePath].PALRootPtr;
  return root && (root->flags & (PAL_ADAPTER_UNREACHABLE | PAL_ADAPTER_RECOVERING));
}

// The box of the first management parent along the device's paths, tried
// in the order 0-3 (the active one first), for a device behind expanders.
void box_from_parent(PALDeviceInfo_t* e, drive_parms* p) {
  const PALPath_t& a = e->Path[e->ActivePath % PAL_MAX_PATHS];
  if (a.Depth <= 1) return;
  u32 parent = a.ParentIndex;
  if (parent < PAL_DEVICE_TABLE_ENTRIES && !non_disk_device_present(parent)) {
    parent = PAL_NO_DEVICE;
    for (u32 path = 0; path < PAL_MAX_PATHS; ++path) {
      if (path == e->ActivePath || !pal_path_present(e, path)) continue;
      u32 candidate = e->Path[path].ParentIndex;
      if (candidate < PAL_DEVICE_TABLE_ENTRIES && non_disk_device_present(candidate)) {
        parent = candidate;
        break;
      }
    }
  }
  if (parent < PAL_DEVICE_TABLE_ENTRIES) p->box_index = mgmt_box(parent);
}

// The drive-present map of a directly attached drive's box. The box says how
// its bays are kept: the board's I2C backplane, or (SES-managed bays, SES or
// no management) the enclosure code, which keeps the drive in its box. No
// box is kept over SGPIO.
void update_box_presentmap(u32 device, u8 box, u32 present) {
  const sas_enclosure_box* b = box_record(box);
  const u8 kind = b && !ses_managed_bays() ? b->protocol : static_cast<u8>(ENCL_MGMT_NONE);
  if (kind == ENCL_MGMT_I2C_BACKPLANE && isI2Cbackplane())
    i2c_update_enclosure_drive_presentmap(device, present);
  else
    ses_update_enclosure_drive_presentmap(device, present);
}

// Step of an insertion: the drive-present map of its enclosure.
void mark_inserted(u32 device, const PALDeviceInfo_t* e, drive_parms* p) {
  if (p->non_disk_device_present || !is_disk_kind(e->PALDeviceType)) return;
  if (!(e->DevFlags & (PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_BEHIND_ONBOARD))) {
    if (!persistent_by_phy()) ses_update_enclosure_drive_presentmap(device, kPresentInserted);
  } else if (in_box(p->box_index)) {
    if (!(ses_managed_bays() && persistent_by_phy())) update_box_presentmap(device, p->box_index, kPresentInserted);
  } else {
    OS_global_lock_guard g;
    p->drive_installed = 1;
  }
}

void finish(drive_parms* p) {
  {
    OS_global_lock_guard g;
    if (p->erase_state == DRIVE_ERASE_STATE_HOT_PLUGGED) p->erase_state = 0;
    hot_plug_spinup_drive = HOT_PLUG_NO_DRIVE;
    spinup_drive_sanitizing = false;
  }
  update_drive_leds(0xFFFF);
}

// A configured drive back at its position: it returns to its units, to be
// rebuilt.
void return_to_units(u32 drive) {
  // Another drive than the member put in its place holds none of its data.
  const bool stranger = take_inserted_stranger(drive);
  {
    OS_global_lock_guard g;
    fail_outstanding_drive_requests(drive);
  }
  {
    OS_global_lock_guard g;
    global_ris->array_config.remap_data[drive] = 0;
    const PALDeviceInfo_t* e = pal_device(drive);
    if (e && pal_path_count(e) == 1) PALMGR.flags |= PAL_MGR_REDUNDANT_PATH_CHANGED;
  }
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    bool member, spare;
    {
      OS_global_lock_guard g;
      member = drive_in_unit(drive, u) != 0;
      spare = spare_for_unit(drive, u) != 0;
      if (!member && !spare) continue;
      logical_unit* lu = get_logical_unit(u);
      if (!lu) continue;
      logical_data* ld = &lu->current;
      if (drive_being_rebuilt(drive)) ld->volume_state = VOL_STATE_NEEDS_REBUILD;
      ld->unit_drive_state[drive] = DRIVE_REBUILDING;
      if (stranger) mark_holds_no_unit_data(ld, drive);
      if (member && (ld->volume_state == VOL_STATE_RPI_ONGOING || ld->volume_state == VOL_STATE_RPI_PENDING))
        RPI_add_drive(drive, u);
    }
    update_logical_unit_state(u);
    if (spare) activate_spare_needed(u);
  }
  update_drive_leds_in_background();
  save_ris();
  rebuild_needed = 1;
}

// A configured position: the drive in it is judged as a replacement.
void judge_configured(u32 drive, drive_parms* p, physical_request* request, u8* buffer) {
  if (!valid_replacement_type(drive)) {
    fail_drive(drive, nullptr, HP_FAIL_WRONG_TYPE);
    return;
  }
  u64 needed = 0;
  if (!valid_replacement_size(drive, &needed) && set_drive_capacity(drive, needed, request, buffer) > 3) {
    fail_drive(drive, nullptr, HP_FAIL_TOO_SMALL);
    return;
  }
  if (p->drive_present && global_ris && global_ris->array_config.global_drive_state[drive] == DRIVE_FAILED)
    return_to_units(drive);
}

// Whether the units that hold a drive hold it failed, in every one of
// them (global lock held).
bool failed_in_its_units(u32 drive) {
  bool held = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_unit* lu = get_logical_unit(u);
    if (!lu || !drive_in_unit(drive, u)) continue;
    if (lu->current.unit_drive_state[drive] != DRIVE_FAILED) return false;
    held = true;
  }
  return held;
}

// The configuration keeps the reason a drive in this place last failed,
// which tells the host why the place is empty. A drive present in it
// shows a failure only while it has one: while its units hold it failed.
void forget_past_failure(u32 drive) {
  OS_global_lock_guard g;
  if (!global_ris || drive >= MAX_DRIVES || !drive_present(drive) || failed_in_its_units(drive)) return;
  global_ris->array_config.drive_failure_reason[drive] = 0;
}

// The box's expander slots and count, and its completeness flag.
void add_to_box(u32 device, u8 box) {
  sas_enclosure_box* b = box_record(box);
  if (!b) return;
  ++b->num_expanders;
  const PALMgmtDevice* m = PALMGR.MgmtDevice[device];
  u8 per_box = m ? m->ExpandersPerBox : 0;
  if (per_box <= 1 || b->num_expanders % per_box == 0) b->flags |= ENCL_FLAG_EXPANDERS_COMPLETE;
  // Slots hold device indices; 0 (never an expander's) is a free one.
  for (u16& slot : b->expander_index)
    if (!slot) {
      slot = static_cast<u16>(device);
      break;
    }
}

// Sleeps until a device added at `added` has been in the table the hold
// time; false when the tasks are told to stop meanwhile. The stop gives the
// tasks a grace no longer than the hold: a wait sitting it out would keep
// the task alive past it, and with it every block the firmware took.
bool hold_since(u32 added) {
  // A wake-up the wait took (the stop's among them) is passed on to the
  // task's own wait for events.
  bool woken = false;
  auto done = [&](bool held) {
    if (woken) OS_event_flags_set(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0);
    return held;
  };
  for (;;) {
    if (tasks_told_to_stop()) return done(false);
    u32 since = OS_time_get() - added;
    if (since >= kHoldTicks) return done(true);
    // Removals raised meanwhile wait behind this one: their drives are
    // failed now, so that no unit reads as whole on a drive that left.
    // A removal queued wakes the wait, so the drive is failed as it is
    // raised, not up to a step later.
    fail_drives_whose_removal_waits();
    if (kHoldTicks - since < kHoldStepTicks || current_task_id() != TASK_PAL_EVENT) {
      OS_sleep(kHoldTicks - since < kHoldStepTicks ? kHoldTicks - since : kHoldStepTicks);
    } else {
      // The wait's unit is a step (ten ticks). The record being handled
      // is still in the ring, so the task's own loop takes what was queued
      // meanwhile once this handler returns.
      u32 flags = 0;
      if (OS_event_flags_get(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0, &flags, kHoldStepTicks / 10) == OS_SUCCESS)
        woken = true;
    }
  }
}

// START STOP UNIT until the drive starts; true when it did.
bool start_disk(u32 drive, drive_parms* p, physical_request* r) {
  for (u32 attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (send_internal_command(drive, OP_START_STOP_UNIT, SSU_START, 0, nullptr, 0, r) < 4) return true;
    u8 key = 0, asc = 0;
    get_sense_info(r, &key, &asc, nullptr, nullptr, nullptr);
    if (PALDeviceType(drive) == PAL_DEVICE_SATA && r->iop_scsi_status == 1 && key == SENSE_MEDIUM_ERROR &&
        (asc == 0x11 || asc == 0x14))
      return true;
    const PALDeviceInfo_t* e = pal_device(drive);
    if ((e && (e->DevState & kDeviceUnavailable)) || p->init_failure_reason || tasks_told_to_stop()) return false;
    OS_sleep(kStartRetryTicks);
  }
  return false;
}

// The drive answers again. "Removed" no longer describes it, also in the
// moments before its insertion is judged (a host listing the drives then
// would see a present drive failed as removed); a judgement that fails it
// gives the reason it has now.
void mark_present(u32 drive, drive_parms* p) {
  OS_global_lock_guard g;
  p->drive_present = 1;
  if (global_ris && drive < MAX_DRIVES && global_ris->array_config.drive_failure_reason[drive] == HP_FAIL_REMOVED)
    global_ris->array_config.drive_failure_reason[drive] = 0;
}

}  // namespace

void hot_plug_init(void) {
  xrram_descriptor* sectors = nullptr;
  hot_plug_buffer = static_cast<u8*>(XRRAM_Alloc(HOT_PLUG_BUFFER_SECTORS, &sectors, 1));
  hot_plug_vc_registers = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, kVcRegisterBytes));
  hot_plug_tray_data = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, kTrayDataBytes));
  hot_request = alloc_physical_request();
  // Commands wait with the PAL_EVENT task's own logical request, found when
  // the task runs.
  hot_logical = nullptr;
  hot_plug_spinup_drive = HOT_PLUG_NO_DRIVE;
}

namespace {

void restart_drive_with(u32 drive, u8* buffer, physical_request* r) {
  drive_parms* p = drive_record(drive);
  if (!p) return;
  if (!hot_logical && current_task_id() == TASK_PAL_EVENT) hot_logical = get_thread_logical();
  {
    OS_global_lock_guard g;
    p->DriveControlLed = kLedsBeingStarted;
    p->DriveActivity_OnlineLedState = 1;
    p->DriveFault_LocateLedState = 1;
  }
  if (sanitize_under_way(drive, p)) {
    mark_present(drive, p);
    get_drive_params_post_spinup(drive, r, buffer);
    return;
  }

  test_unit_ready(drive, r);
  u8 status = send_internal_command(drive, OP_REQUEST_SENSE, 0, 0, buffer, REQUEST_SENSE_BYTES, r);
  if (status >= 4 && !p->init_failure_reason) {
    bool timed_out = r->iop_error == kNoAnswerIopError;
    status = send_internal_command(drive, OP_REQUEST_SENSE, 0, 0, buffer, REQUEST_SENSE_BYTES, r);
    if (status >= 4 && !p->init_failure_reason && !timed_out && r->iop_error != kNoAnswerIopError)
      status = send_internal_command(drive, OP_REQUEST_SENSE, 0, 0, buffer, REQUEST_SENSE_BYTES, r);
  }
  bool last_was_sense = true;
  if (status <= 3 && peripheral_type(p) != kTypeDisk) {
    OS_global_lock_guard g;
    p->non_disk_device_present = 1;
  }

  bool started = false;
  if (!p->non_disk_device_present &&
      (status <= 3 || r->iop_error == kShortAllocation || r->iop_error == kUnderrun)) {
    last_was_sense = false;
    started = start_disk(drive, p, r);
  }
  if (started) {
    mark_present(drive, p);
    get_drive_params_post_spinup(drive, r, buffer);
    if (global_ris) configure_drive_cache(drive, r, buffer);
  } else if (!p->non_disk_device_present && !p->init_failure_reason) {
    OS_global_lock_guard g;
    p->init_failure_reason = last_was_sense ? HP_FAIL_SENSE : HP_FAIL_START;
  }

  if (p->non_disk_device_present) {
    log_event(EVENT_CLASS_HOT_PLUG, HP_EVENT_NON_DISK, 1, drive, 0, 0, box_bay(p), 0);
  } else {
    const PALDeviceInfo_t* e = pal_device(drive);
    const sas_enclosure_box* b = box_record(p->box_index);
    bool quiet = e && e->Path[e->ActivePath % PAL_MAX_PATHS].Depth > 1 && !(e->DevFlags & PAL_DEVFLAG_BEHIND_ONBOARD) &&
                 b && b->protocol == ENCL_MGMT_NONE && (b->flags & 0x0002);
    if (!quiet)
      log_event(EVENT_CLASS_HOT_PLUG, HP_EVENT_DRIVE, 1, drive, configured(drive), spared(drive), box_bay(p), 0);
  }
  // Commands its adapter could not carry say nothing of the drive.
  if (!p->drive_present && !p->non_disk_device_present && !adapter_cannot_reach(drive))
    fail_drive(drive, nullptr, p->init_failure_reason);
}

}  // namespace

// The hot-plug handling's request and buffer are the PAL_EVENT task's: it
// may be bringing another drive up with them at this moment (a slow drive
// keeps them out for seconds), so another task's restart takes its own.
// Handing the one request to two tasks would send it while still out.
void restart_drive(u32 drive, u8* buffer, physical_request* request) {
  if (request || current_task_id() == TASK_PAL_EVENT) {
    restart_drive_with(drive, buffer ? buffer : hot_plug_buffer, request ? request : hot_request);
    return;
  }
  xrram_descriptor* sectors = nullptr;
  u8* own_buffer = buffer ? nullptr : static_cast<u8*>(XRRAM_Alloc(HOT_PLUG_BUFFER_SECTORS, &sectors, 1));
  physical_request* own = alloc_physical_request();
  if (own && (buffer || own_buffer)) restart_drive_with(drive, buffer ? buffer : own_buffer, own);
  // A request still out after a stop stays the adapter's, and so does its buffer.
  if (own && tasks_told_to_stop() && __atomic_load_n(&own->outstanding, __ATOMIC_ACQUIRE)) return;
  if (sectors) XRRAM_Free(sectors);
  if (own) free_physical_request(own);
}

void handle_device_hot_plug(u32 device) {
  PALDeviceInfo_t* e = pal_device(device);
  drive_parms* p = drive_record(device);
  if (!e || !p) return;
  if (e->PALDeviceType == PAL_DEVICE_EXPANDER) {
    handle_expander_hot_plug(device);
    return;
  }
  if (e->PALDeviceType == PAL_DEVICE_SEP) {
    OS_global_lock_guard g;
    u32 parent = e->Path[e->ActivePath % PAL_MAX_PATHS].ParentIndex;
    if (parent < PAL_DEVICE_TABLE_ENTRIES) p->box_index = mgmt_box(parent);
  }
  if (!hot_logical && current_task_id() == TASK_PAL_EVENT) hot_logical = get_thread_logical();

  // A device is looked at only once it has been in the table a while; one
  // still held when the tasks stop is left as it is.
  if (!hold_since(e->TimeAdded)) return;

  bool sanitizing = p->erase_state == kEraseSanitizing;
  u8 kept_bay;
  {
    OS_global_lock_guard g;
    p->erase_state = DRIVE_ERASE_STATE_HOT_PLUGGED;
  }
  get_drive_params_pre_spinup(device, hot_request, hot_plug_buffer);
  {
    OS_global_lock_guard g;
    kept_bay = p->phys_bay_in_box;
    p->phys_bay_in_box = 0;
    box_from_parent(e, p);
  }
  // Without the global lock: marking a drive on the I2C backplane reads its
  // carrier, which I2C refuses under the lock.
  mark_inserted(device, e, p);

  u32 drive = device;
  {
    OS_global_lock_guard g;
    drive = PAL_MGR_MoveHotAddedDevToPersistentPos(device);
    if (persistent_by_phy() && drive < PALMGR.MgmtDeviceStartIndex)
      drive = search_for_missing_drive_replacement(drive, kept_bay);
    if (drive != device) {
      drive_parms* old = drive_record(device);
      if (old) {
        get_drive_params_pre_spinup(device, nullptr, hot_plug_buffer);
        old->phys_bay_in_box = kept_bay;
        old->drive_installed = 0;
      }
      if (drive_parms* moved = drive_record(drive)) moved->phys_bay_in_box = kept_bay;
    }
  }
  e = pal_device(drive);
  p = drive_record(drive);
  if (!e || !p) return;
  if (persistent_by_phy() && is_disk_kind(e->PALDeviceType) && !p->non_disk_device_present) {
    u32 parent = e->Path[e->ActivePath % PAL_MAX_PATHS].ParentIndex;
    if (parent < PAL_DEVICE_TABLE_ENTRIES) PAL_CO_GetExpanderParams(parent);
    ses_update_enclosure_drive_presentmap(drive, kPresentInserted);
  }

  // A SAS drive's sanitize support, before it is started: one still
  // sanitizing answers nothing else.
  if (!sanitizing && e->PALDeviceType == PAL_DEVICE_SAS) {
    erase_probe_arrived_drive(drive, hot_request, hot_logical ? hot_logical : get_thread_logical(), hot_plug_buffer);
    sanitizing = p->erase_state == kEraseSanitizing;
  }
  hot_plug_spinup_drive = drive;
  spinup_drive_sanitizing = sanitizing;
  u8 type = peripheral_type(p);
  if (!p->init_failure_reason && (type == kTypeDisk || type == kTypeTape || type == kTypeOptical))
    restart_drive(drive, hot_plug_buffer, hot_request);

  // Its adapter could not reach it meanwhile: it waits for the adapter,
  // neither judged nor failed.
  if (!p->drive_present && !p->non_disk_device_present && is_disk_kind(e->PALDeviceType) &&
      adapter_cannot_reach(drive)) {
    UART_Print("D%03u: its adapter cannot reach it; brought up once the adapter is back\n", drive);
    {
      OS_global_lock_guard g;
      drives_awaiting_adapter |= 1u << (drive % 32);
    }
    finish(p);
    return;
  }

  if (!p->drive_present && !is_drive_params_set_for_sanitizing(drive)) {
    if (p->non_disk_device_present && e->PALDeviceType != PAL_DEVICE_SEP) {
      ++p->hot_plugs;
      if (configured(drive)) fail_drive(drive, nullptr, HP_FAIL_NON_DISK);
    } else if (e->PALDeviceType == PAL_DEVICE_SEP) {
      ses_handle_sep_enclosure_hotplug(drive, kPresentInserted);
    }
    finish(p);
    return;
  }

  if (p->drive_present) {
    save_vesta_carrier_tray_data(drive, 0, TRAY_SAVE_REFRESH, 0, 0);
    {
      OS_global_lock_guard g;
      note_inserted_drive(drive);
      update_dev_tbl_in_ris(drive);
    }
    erase_abort(RIS_ANY_UNIT, drive, kEraseAbortHotPlug);
    OS_global_lock_guard g;
    if (sas_enclosure_box* b = box_record(p->box_index); b && b->protocol != ENCL_MGMT_NONE) {
      u32 bay = !(e->DevFlags & (PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_BEHIND_ONBOARD)) && !persistent_by_phy()
                    ? p->ses_array_elem_index
                    : p->phys_bay_in_box;
      if (bay < b->bay_count && b->bay_device) ++b->bay_device[bay];
    }
    ++p->hot_plugs;
    if (e->PALDeviceType == PAL_DEVICE_SATA)
      possibly_kc_drive |= 1u << drive;
    else
      possibly_kc_drive &= ~(1u << drive);
  }
  if (p->drive_present && sanitizing) {
    OS_global_lock_guard g;
    p->drive_present = 0;
  } else if (p->drive_present) {
    read_hot_plugged_mp_data(drive);
  }

  if (global_ris && configured(drive)) {
    if (sanitizing) {
      finish(p);
      return;
    }
    if (p->non_disk_device_present && !p->drive_present)
      fail_drive(drive, nullptr, HP_FAIL_NON_DISK);
    else
      judge_configured(drive, p, hot_request, hot_plug_buffer);
  }
  forget_past_failure(drive);
  finish(p);
}

void handle_device_hot_removal(u32 device, u32) {
  PALDeviceInfo_t* e = pal_device(device);
  drive_parms* p = drive_record(device);
  if (!e || !p) return;
  {
    OS_global_lock_guard g;
    if (device < 32) drives_awaiting_adapter &= ~(1u << device);
  }
  erase_clear_sanitize_params(device);

  if (p->non_disk_device_present && peripheral_type(p) == kTypeTape) {
    log_event(EVENT_CLASS_HOT_PLUG, HP_EVENT_NON_DISK, 0, device, 0, 0, box_bay(p), 0);
  } else if (is_disk_kind(e->PALDeviceType)) {
    {
      OS_global_lock_guard g;
      e->DevFlags &= ~(1u << 8);
    }
    log_event(EVENT_CLASS_HOT_PLUG, HP_EVENT_DRIVE, 0, device, configured(device), spared(device), box_bay(p), 0);
  }

  if (e->PALDeviceType == PAL_DEVICE_EXPANDER) {
    PAL_API_SavePersistentExpInfo(device);
    OS_global_lock_guard g;
    PALMgmtDevice* m = device < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[device] : nullptr;
    if (m && m->SplitTable) {
      __mem_free(MEM_POOL_LPRAM, m->SplitTable);
      m->SplitTable = nullptr;
    }
    if (sas_enclosure_box* b = box_record(p->box_index)) {
      if (b->num_expanders) --b->num_expanders;
      u32 slot = 16;
      for (u32 i = 0; i < 16; ++i)
        if (b->expander_index[i] == device) {
          b->expander_index[i] = 0;
          if (slot == 16) slot = i;
        }
      for (u32 module = 0; module < 2; ++module) {
        if (b->io_module[module].sep_expander != device || (b->iom_removed_map & (1u << module))) continue;
        b->iom_removed_map = static_cast<u8>(b->iom_removed_map | (1u << module));
        if (b->flag_byte & ENCL_FLAG_BYTE_NO_MODULE_EVENT) continue;
        u32 modules = static_cast<u32>(__builtin_popcount(b->io_module_present_map & 0x3u));
        u32 severity = modules >= 2 ? 2 : 0;
        if (!severity) b->flags |= ENCL_FLAG_LAST_MODULE_LOST;
        log_event(EVENT_CLASS_HOT_PLUG, HP_EVENT_ENCLOSURE, kEnclosureModuleRemoved, device, severity, slot, module,
                  e->ActivePath);
      }
    }
  }

  if (p->drive_present || p->non_disk_device_present) {
    fail_drive(device, nullptr, HP_FAIL_REMOVED);
    OS_global_lock_guard g;
    p->drive_key_name[0] = 0;
    p->short_drive_key_name[0] = 0;
  }

  const bool sep = e->PALDeviceType == PAL_DEVICE_SEP;
  if (sep) {
    // One removal of an enclosure processor, however its drive record reads.
    ses_handle_sep_enclosure_hotplug(device, kPresentRemoved);
  } else if (!p->non_disk_device_present) {
    mp_add(device, kRemovalCounter, 1);
    if (is_disk_kind(e->PALDeviceType)) {
      const bool direct = e->DevFlags & (PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_BEHIND_ONBOARD);
      if (direct && p->box_index == DRIVE_NO_BOX) {
        OS_global_lock_guard g;
        p->drive_installed = 0;
      } else if (direct && in_box(p->box_index)) {
        update_box_presentmap(device, p->box_index, kPresentRemoved);
      } else {
        ses_update_enclosure_drive_presentmap(device, kPresentRemoved);
      }
    }
  }
  update_drive_leds(0xFFFF);
}

void handle_expander_hot_plug(u32 device) {
  PALDeviceInfo_t* e = pal_device(device);
  drive_parms* p = drive_record(device);
  if (!e || !p) return;
  {
    OS_global_lock_guard g;
    vmk_Memset(p, 0, sizeof *p);
    p->inquiry_data[0] = kNoDeviceType;
    p->qdepth_limit = kNoQueueLimit;
  }
  PAL_CO_GetExpanderParams(device);
  {
    OS_global_lock_guard g;
    PALMgmtDevice* m = device < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[device] : nullptr;
    if ((e->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) && m) {
      m->NumIndexedPhys = 0;
      for (u16& index : m->PhyToIndex) index = PAL_PHY_NO_INDEX;
    }
  }
  if (persistent_by_phy()) {
    u32 parent = e->Path[e->ActivePath % PAL_MAX_PATHS].ParentIndex;
    const PALDeviceInfo_t* x = parent <= PAL_TOP_MGMT_INDEX ? pal_device(parent) : nullptr;
    const PALMgmtDevice* pm = x ? PALMGR.MgmtDevice[parent] : nullptr;
    if (x && x->PALDeviceType == PAL_DEVICE_EXPANDER && pm) {
      const u32* phys = e->Path[e->ActivePath % PAL_MAX_PATHS].ParentPhyMap;
      for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy)
        if ((phys[phy / 32] >> (phy % 32) & 1u) && pm->PhyKind[phy] == PAL_PHY_KIND_ANY) {
          GetExpanderDiscoverParams(parent);
          break;
        }
    }
  }
  if (!e->InUse) return;
  OS_global_lock_guard g;
  p->non_disk_device_present = 1;
  PAL_API_AssignBoxIndex(device, 1);
  if (e->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) {
    p->box_index = DRIVE_NO_BOX;
    p->phys_bay_in_box = 0;
    return;
  }
  p->box_index = mgmt_box(device);
  add_to_box(device, p->box_index);
}

void bring_up_drives_awaiting_adapter(u32 adapter) {
  for (u32 drive = 0; drive < 32; ++drive) {
    {
      OS_global_lock_guard g;
      if (!(drives_awaiting_adapter >> drive & 1)) continue;
      const PALDeviceInfo_t* e = pal_in_use(drive);
      if (e && e->ActivePath < PAL_MAX_PATHS && e->Path[e->ActivePath].Adapter != adapter) continue;
      if (e && adapter_cannot_reach(drive)) continue;  // away again: its next return
      drives_awaiting_adapter &= ~(1u << drive);
      // Gone, or brought up meanwhile (a rescan).
      if (!e || drive_present(drive)) continue;
    }
    if (tasks_told_to_stop()) return;
    hot_plug_handlers.device_hot_plug(drive);
  }
}

void handle_device_path_hot_removal(PALEvent* event) {
  u32 device = PAL_NO_DEVICE;
  u32 path = PAL_API_DevHandleToPath(event->Handle, event->Adapter, &device);
  const drive_parms* p = drive_record(device);
  // As the path event logs them: the path, the device, its box and bay.
  event->Data[0] = path;
  event->Data[1] = device;
  event->Data[2] = p ? box_bay(p) : DRIVE_NO_BOX << 8;
  OS_global_lock_guard g;
  PALMGR.flags |= PAL_MGR_REDUNDANT_PATH_CHANGED;
}

void handle_device_redundant_path_add(u32 device) {
  if (!drive_present(device) || !configured(device)) return;
  OS_global_lock_guard g;
  PALMGR.flags |= PAL_MGR_REDUNDANT_PATH_CHANGED;
}

void handle_device_bae(PALEvent*) {
  UART_Print("BAE occurred\n");
  OS_global_lock_guard g;
  mp_status |= 0x01;
}

namespace {

// A configured drive that left while hot-plug events were held (its
// removal was held, or it was failed as removed) and is failed in the
// configuration (global lock held).
bool left_and_failed(u32 drive) {
  bool left = ((held_drive_removals >> drive) & 1u) ||
              global_ris->array_config.drive_failure_reason[drive] == HP_FAIL_REMOVED;
  return left && configured(drive) && global_ris->array_config.global_drive_state[drive] == DRIVE_FAILED;
}

// A drive the rescan numbered apart from the member whose place it took
// (a board that numbers drives by who they are keeps the member's number
// for its return): it takes that number, which its held insertion, after
// the held removal freed it, would have given it.
void move_into_left_places(void) {
  for (u32 drive = 0; drive < MAX_DRIVES; ++drive) {
    OS_global_lock_guard g;
    if (!drive_present(drive) || configured(drive)) continue;
    u32 left = pal_rescan_former_place(drive);
    if (left >= MAX_DRIVES || drive_present(left) || !left_and_failed(left)) continue;
    UART_Print("D%03u takes the place of D%03u, which left while hot-plug events were held\n", drive, left);
    PAL_MGR_MoveDevice(drive, left);
  }
}

// A drive the rescan found at the number of a member that left was failed
// there as removed, so that the units would not take its blocks for the
// member's. It is brought up as its held insertion would have brought it
// up, to be judged as the member's replacement.
bool newcomer_in_left_place(u32 drive) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_in_use(drive);
  drive_parms* p = drive_record(drive);
  // One its adapter cannot reach answers nothing: its commands fail
  // unsent, which says nothing of the drive.
  if (!e || !p || !is_disk_kind(e->PALDeviceType) || drive_present(drive) || !(e->DevState & PAL_DEVSTATE_REMOVING) ||
      !left_and_failed(drive) || drive_unreachable(drive))
    return false;
  e->DevState = static_cast<u8>(e->DevState & ~PAL_DEVSTATE_REMOVING);
  p->init_failure_reason = 0;
  return true;
}

}  // namespace

void take_back_rescanned_drives(void) {
  if (!global_ris) {
    held_drive_removals = 0;
    return;
  }
  physical_request* request = nullptr;
  xrram_descriptor* sectors = nullptr;
  u8* buffer = nullptr;
  auto take_request = [&] {
    if (request) return;
    request = alloc_physical_request();
    buffer = static_cast<u8*>(XRRAM_Alloc(HOT_PLUG_BUFFER_SECTORS, &sectors, 1));
  };
  move_into_left_places();
  // Bringing a newcomer up clears the "removed" its place shows.
  u32 newcomers = 0;
  for (u32 drive = 0; drive < MAX_DRIVES; ++drive) {
    if (!newcomer_in_left_place(drive)) continue;
    newcomers |= 1u << drive;
    take_request();
    restart_drive(drive, buffer, request);
  }
  for (u32 drive = 0; drive < MAX_DRIVES; ++drive) {
    drive_parms* p = drive_record(drive);
    if (!p || !drive_present(drive)) continue;
    bool returned;
    {
      OS_global_lock_guard g;
      returned = left_and_failed(drive) ||
                 (((newcomers >> drive) & 1u) && global_ris->array_config.global_drive_state[drive] == DRIVE_FAILED);
      // As an insertion records it: the image names the drive now here.
      if (returned) {
        note_inserted_drive(drive);
        update_dev_tbl_in_ris(drive);
      }
    }
    if (returned) {
      take_request();
      judge_configured(drive, p, request, buffer);
    }
    forget_past_failure(drive);
  }
  if (sectors) XRRAM_Free(sectors);
  if (request) free_physical_request(request);
  OS_global_lock_guard g;
  held_drive_removals = 0;
}

namespace {

constexpr u32 kRecoveryWaitTicks = 6000;  // at most this long for an adapter being recovered
constexpr u32 kRecoveryWaitStep = 10;

bool adapter_recovering() {
  for (u32 a = 0; a < PAL_MAX_ADAPTERS; ++a)
    if (PALRoot[a].flags & PAL_ADAPTER_RECOVERING) return true;
  return false;
}

}  // namespace

bool adapters_reach_their_drives(void) {
  // A recovery ends with the adapter back, or marks its drives
  // unreachable once its controller has not come back in time.
  for (u32 waited = 0; adapter_recovering() && !any_adapter_unreachable() && waited < kRecoveryWaitTicks;
       waited += kRecoveryWaitStep) {
    if (tasks_told_to_stop()) break;
    OS_sleep(kRecoveryWaitStep);
  }
  if (!adapter_recovering() && !any_adapter_unreachable()) return true;
  UART_Print("host_background_resume: an adapter cannot reach its drives; no rescan, its drives wait for it\n");
  return false;
}

void end_hold_without_rescan(void) {
  u32 removed;
  {
    OS_global_lock_guard g;
    removed = held_drive_removals;
    held_drive_removals = 0;
    disable_hot_plug_events = 0;
  }
  for (u32 drive = 0; drive < MAX_DRIVES; ++drive)
    if (((removed >> drive) & 1u) && drive_present(drive)) fail_drive(drive, nullptr, HP_FAIL_REMOVED);
  update_drive_leds(0xFFFF);
}
