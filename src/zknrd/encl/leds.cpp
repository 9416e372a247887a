// Drive-bay LEDs: each drive's state (online, rebuilding, spare or
// unassigned, failed, predicted to fail, located, do not remove) becomes its
// LED pattern (`DriveControlLed` and the two LED state words), its array
// slot element in the control page of its SES box, and the LED register of
// its carrier on the board's own backplane. Callers mark drives; one pass
// at a time recomputes the marked ones and sends the control pages that
// changed. The ERROR and CMPLT tasks and non-task callers leave the pass to
// the background task.
#include "bmic/unit_commands.h"
#include "bkgnd/bkgnd_services.h"
#include "bkgnd/erase.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/housekeeping.h"
#include "core/drive_params.h"
#include "encl/box_display.h"
#include "encl/encl.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "encl/i2c_backplane.h"
#include "encl/leds.h"
#include "hal_marlow/i2c_api.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/palmgr.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"
#include "scsi/reply.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

u8 drive_led_update_needed[32];
u8 led_update_needed;
u8 update_leds_busy;
u8 update_leds_again;

namespace {

constexpr u32 kDrives = 32;
constexpr u32 kAllDrives = 65535;

// DriveControlLed.
constexpr u8 kLedFailed = 0x01, kLedPredictive = 0x02, kLedLocate = 0x08, kLedLocateFault = 0x10;
constexpr u8 kPatternOnline = 0x80, kPatternRebuilding = 0x40, kPatternOther = 0xA0;
// DriveActivity_OnlineLedState and DriveFault_LocateLedState.
constexpr u32 kActUnassigned = 1, kActMember = 2, kActSpare = 32, kActFailed = 64;
constexpr u32 kFaultNone = 1, kFaultPredictive = 0x200, kFaultFailed = 0x400, kFaultLocate = 0x100;
// Array device slot control element bits (byte, mask).
constexpr u8 kPrdFail = 0x40;                                         // byte 0
constexpr u8 kRqstOk = 0x80, kRqstRebuild = 0x02;                      // byte 1
constexpr u8 kRqstActive = 0x80, kDoNotRemove = 0x40, kRqstIdent = 0x02;  // byte 2
constexpr u8 kRqstFault = 0x20;                                        // byte 3

enum class fault { none, predictive, failed };

bool on_own_backplane(u32 d, const drive_parms* p) {
  return d < direct_drive_limit() && validate_vesta_carrier_handle(p->i2c_device_id);
}

// A drive in a carrier: on the board's backplane, or in an SES box whose
// processor reaches carriers.
bool in_carrier(u32 d, const drive_parms* p) {
  if (on_own_backplane(d, p)) return true;
  return p->box_index < SAS_REAL_BOXES && sas_enclosure[p->box_index].protocol == ENCL_MGMT_SES &&
         vc_box_sep(p->box_index);
}

bool ses_box(u32 box) {
  return box < SAS_REAL_BOXES && sas_enclosure[box].in_use && sas_enclosure[box].protocol == ENCL_MGMT_SES;
}

// The drive's array slot element in its SES box's control page:
// null when the drive is in no SES box or the element cannot be used; the
// box's enclosure errors are reported once. An element number of 0 or past
// the bays would name the type's overall element or another bay's: it is
// reported and no element is changed. Global lock held.
u8* find_element(u32 d, const drive_parms* p) {
  const u32 box = p->box_index;
  if (!ses_box(box)) return nullptr;
  sas_enclosure_box& b = sas_enclosure[box];
  if (b.active_iom > 1) {
    SetEnclError(__LINE__, box, 0x80 | 0, "D%03u", d);
    return nullptr;
  }
  const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
  const u32 bays = b.bay_count;
  const u32 need = 8 + 4 * bays;
  const u32 length = s.control_page && s.status_length >= 4 ? get_be16(s.control_page + 2) : 0;
  if (!s.control_page || length < need || s.status_length < need + 4) {
    SetEnclError(__LINE__, box, 0x80 | 2, "of %u < %u for %u bays", length, need, bays);
    return nullptr;
  }
  const u32 index = p->ses_array_elem_index;
  if (index == 0 || index > bays) {
    SetEnclError(__LINE__, box, 0x80 | 3, "D%03u SES array element number %u (> %u)", d, index, bays);
    return nullptr;
  }
  return s.control_page + 8 + 4 * index;
}

// Sets the element's byte to the value; a change makes the page dirty.
void set_byte(u8* el, u32 at, u8 value, u32 box) {
  if (!el || el[at] == value) return;
  el[at] = value;
  sas_enclosure[box].control_page_dirty = 1;
}

bool member_of_any(u32 d) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (drive_in_unit(d, u) || drive_in_old_unit(d, u)) return true;
  return false;
}

bool spare_of_any(u32 d) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (spare_for_unit(d, u)) return true;
  return false;
}

u8 global_state(u32 d) { return global_ris ? global_ris->array_config.global_drive_state[d] : 0; }

// No unit that holds the drive is degraded, without redundancy or waiting
// to expand, and none holds it in its old map.
bool units_allow_predictive(u32 d) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    if (drive_in_old_unit(d, u)) return false;
    if (!drive_in_unit(d, u)) continue;
    const logical_unit* lu = get_logical_unit(u);
    if (!lu) continue;
    if (lu->current.volume_state != VOL_STATE_OK || lu->current.fault_tolerance == 0 || expand_pending(u)) return false;
  }
  return true;
}

bool sanitizing(const drive_parms* p) {
  return p->erase_state == 1 || p->erase_state == 2 || p->erase_state == 15 || p->sanitize_percent > 89;
}

// The locate rule on one drive. Global lock held.
void apply_locate(u32 d, drive_parms* p, u8* el, bool locate_only) {
  const bool on = (blink_data.drive[d] & 0x01) && p->drive_installed;
  u8& led = p->DriveControlLed;
  if (on) {
    p->DriveFault_LocateLedState |= kFaultLocate;
    if (el) set_byte(el, 2, el[2] | kRqstIdent, p->box_index);
    if (locate_only) {
      led = static_cast<u8>(led & ~kLedFailed);
      if (p->DriveFault_LocateLedState & (kFaultPredictive | kFaultFailed))
        led |= kLedLocateFault | kLedLocate | kLedPredictive;
      else
        led |= kLedLocate;
    } else {
      led |= kLedLocate;
      if (p->DriveFault_LocateLedState & kFaultPredictive) led |= kLedPredictive;
    }
    return;
  }
  p->DriveFault_LocateLedState &= ~kFaultLocate;
  led = static_cast<u8>(led & ~(kLedLocate | kLedLocateFault));
  if (el) set_byte(el, 2, static_cast<u8>(el[2] & ~kRqstIdent), p->box_index);
  if (!(p->DriveFault_LocateLedState & kFaultPredictive)) led = static_cast<u8>(led & ~kLedPredictive);
}

// One drive's LEDs; the carrier byte to write, or -1 when
// the drive has no carrier on the board's backplane. Global lock held.
int compute_drive(u32 d, drive_parms* p) {
  u8* el = find_element(d, p);
  const u32 box = p->box_index;
  const bool member = member_of_any(d);
  const bool spare = !member && spare_of_any(d);

  fault f = fault::none;
  const bool failed_everywhere = !p->non_disk_device_present &&
                                 (!p->drive_present || (!p->offline && (member || spare) && global_state(d) == 1));
  if (failed_everywhere) {
    if (p->drive_installed && d != hot_plug_spinup_drive) f = fault::failed;
  } else if (!IoPathVars.logical_io_block && p->predictive_failure_logged &&
             (in_carrier(d, p) || units_allow_predictive(d))) {
    f = fault::predictive;
  }

  if (member) {
    if (!(p->DriveActivity_OnlineLedState & kActMember)) p->DriveActivity_OnlineLedState = kActMember;
  } else if (spare) {
    p->DriveActivity_OnlineLedState = kActSpare;
  } else if (!(p->DriveActivity_OnlineLedState & kActUnassigned)) {
    p->DriveFault_LocateLedState = kFaultNone;
    p->DriveActivity_OnlineLedState = kActUnassigned;
  }

  if (sanitizing(p)) f = fault::none;
  const bool failed = f == fault::failed;

  const bool erasing = drive_being_erased(d) != 0;
  const bool busy = drive_being_expanded(d) || erasing || drive_being_rebuilt(d);
  const bool working = member && p->drive_installed && !failed;
  u8& led = p->DriveControlLed;
  if ((working && busy) || erasing) {
    led = static_cast<u8>((led & 0x1F) | kPatternRebuilding);
    if (el && !((el[1] & 0xA2) == kRqstRebuild && !(el[2] & kRqstActive))) {
      set_byte(el, 1, static_cast<u8>((el[1] & 0x5F) | kRqstRebuild), box);
      set_byte(el, 2, static_cast<u8>(el[2] & ~kRqstActive), box);
    }
  } else if (working && global_state(d) == 0) {
    led = static_cast<u8>((led & 0x1F) | kPatternOnline);
    if (el) {
      set_byte(el, 1, static_cast<u8>((el[1] | kRqstOk) & 0xDD), box);
      set_byte(el, 2, static_cast<u8>(el[2] & ~kRqstActive), box);
    }
  } else {
    led = static_cast<u8>((led & 0x1F) | kPatternOther);
    if (el && ((el[1] & 0xA2) || (el[2] & kRqstActive))) {
      set_byte(el, 1, static_cast<u8>(el[1] & 0x5D), box);
      set_byte(el, 2, static_cast<u8>(el[2] | kRqstActive), box);
    }
  }

  switch (f) {
    case fault::failed:
      led = static_cast<u8>((led & ~(kLedLocate | kLedPredictive)) | kLedFailed);
      p->DriveFault_LocateLedState = kFaultFailed;
      p->DriveActivity_OnlineLedState = kActFailed;
      if (el && !(el[3] & kRqstFault)) {
        set_byte(el, 0, static_cast<u8>(el[0] & ~kPrdFail), box);
        set_byte(el, 3, static_cast<u8>(el[3] | kRqstFault), box);
      }
      break;
    case fault::predictive:
      led = static_cast<u8>((led & ~kLedLocate) | kLedPredictive);
      p->DriveFault_LocateLedState = kFaultPredictive;
      if (el) set_byte(el, 0, static_cast<u8>(el[0] | kPrdFail), box);
      break;
    case fault::none:
      led = static_cast<u8>(led & ~kLedFailed);
      p->DriveFault_LocateLedState &= ~kFaultPredictive;
      if (el) {
        set_byte(el, 3, static_cast<u8>(el[3] & ~kRqstFault), box);
        set_byte(el, 0, static_cast<u8>(el[0] & ~kPrdFail), box);
      }
      break;
  }

  apply_locate(d, p, el, false);

  if (el && !(el[3] & kRqstFault))
    set_byte(el, 2, static_cast<u8>(p->do_not_remove_flag ? el[2] | kDoNotRemove : el[2] & ~kDoNotRemove), box);

  if (!on_own_backplane(d, p)) return -1;
  u8 carrier = static_cast<u8>(led & (kLedFailed | kLedPredictive | kLedLocate));
  if (p->DriveActivity_OnlineLedState & kActMember) carrier |= 0x10;
  if (p->do_not_remove_flag) carrier |= 0x20;
  if (led & kPatternRebuilding) carrier |= 0x40;
  return carrier;
}

// Sends the control pages that changed (with the expander-phy selection
// refreshed first when `refresh`).
void send_dirty_pages(bool wait, bool refresh) {
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    {
      OS_global_lock_guard lock;
      sas_enclosure_box& b = sas_enclosure[box];
      if (!b.in_use || b.protocol != ENCL_MGMT_SES || !b.control_page_dirty) continue;
      if (b.active_iom > 1) {
        SetEnclError(__LINE__, box, 0x80 | 0, "%s", "update_drive_leds");
        continue;
      }
      b.control_page_dirty = 0;
    }
    encl_select_bays_by_expander_phys(box, refresh);
    encl_send_control_page(box, wait);
  }
}

void one_pass(bool wait) {
  {
    // Every deferred mark is served by this pass.
    OS_global_lock_guard lock;
    led_update_needed = 0;
  }
  for (u32 d = 0; d < kDrives; ++d) {
    drive_parms* p = drive_record(d);
    if (!p) continue;
    {
      OS_global_lock_guard lock;
      if (!drive_led_update_needed[d]) continue;
      drive_led_update_needed[d] = 0;
    }
    if (in_carrier(d, p)) update_do_not_remove_status(d);
    int carrier;
    {
      OS_global_lock_guard lock;
      carrier = compute_drive(d, p);
    }
    if (carrier >= 0) {
      const u8 byte = static_cast<u8>(carrier);
      HAL_API_I2C_Write(p->i2c_device_id, &byte, VC_LED_CONTROL_1, 1);
    }
  }
  send_dirty_pages(wait, true);
}

// Marks the drives of update_drive_leds (global lock held).
void mark(u32 drive) {
  if (drive < kDrives) {
    const drive_parms* p = drive_record(drive);
    if (p && !p->non_disk_device_present) drive_led_update_needed[drive] = 1;
    return;
  }
  for (u32 d = 0; d < kDrives; ++d) {
    const drive_parms* p = drive_record(d);
    if (!p) continue;
    const PALDeviceInfo_t* e = pal_device(d);
    const bool absent_kept = p->erase_state == 2 || p->erase_state == 15 ||
                             (e && e->InUse && !p->non_disk_device_present && p->drive_installed);
    if (p->drive_present || absent_kept) drive_led_update_needed[d] = 1;
  }
}

}  // namespace

void update_drive_leds(u32 drive) {
  if (drive >= kDrives && drive != kAllDrives) return;
  // A caller that holds the global lock cannot wait for a page or a
  // carrier: its update is left to the background task too.
  const bool caller_holds_lock = OS_interrupt_status_get() == 0;
  {
    OS_global_lock_guard lock;
    mark(drive);
    const u32 task = current_task_id();
    if (task == TASK_ERROR || task == TASK_CMPLT || task >= num_tasks || caller_holds_lock) {
      led_update_needed = 1;
      return;
    }
    if (update_leds_busy) {
      update_leds_again = 1;
      return;
    }
    update_leds_busy = 1;
  }
  const bool wait = encl_led_send_waits();
  for (;;) {
    {
      OS_global_lock_guard lock;
      update_leds_again = 0;
    }
    one_pass(wait);
    OS_global_lock_guard lock;
    if (update_leds_again) continue;
    update_leds_busy = 0;
    return;
  }
}

void update_drive_leds_in_background(void) {
  OS_global_lock_guard lock;
  for (u32 d = 0; d < kDrives; ++d) {
    const drive_parms* p = drive_record(d);
    if (p && p->drive_present) drive_led_update_needed[d] = 1;
  }
  led_update_needed = 1;
}

void ses_drive_locate_led(void) {
  for (u32 d = direct_drive_limit(); d < kDrives; ++d) {
    drive_parms* p = drive_record(d);
    if (!p) continue;
    OS_global_lock_guard lock;
    if (!p->drive_installed || !ses_box(p->box_index)) continue;
    u8* el = find_element(d, p);
    apply_locate(d, p, el, true);
  }
  send_dirty_pages(encl_led_send_waits(), false);
}
