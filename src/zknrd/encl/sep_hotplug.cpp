// Enclosure processors coming, going and failing: a SEP added is taken in
// as an IO module of its box (reporting a returning IO module), a SEP
// removed gives its IO module's pages back, and a failed SEP hands the box
// to the other IO module when that one can manage it, or leaves the box
// without SES management.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/box_naming.h"
#include "encl/encl.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "encl/ses_pages.h"
#include "encl/status_monitor.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "resource/mem.h"
#include "ris/membership.h"
#include "ris/ris_services.h"
#include "scsi/reply.h"

namespace {

// Event codes the entry point at the end accepts; it reports any other value and drops it before
// touching a box.
constexpr u32 kRemoved = 1, kAdded = 2, kFailed = 3;
// Slot states: a failure is handled as a handover or a standby loss only from kIomRunning, while
// removal leaves kIomRemoved whatever the state was.
constexpr u8 kIomRunning = 0, kIomRemoved = 1, kIomFailed = 4;
// One past the valid slot indexes 0 and 1, so tests such as iom < 2 also reject a SEP that has no
// slot.
constexpr u32 kNoIom = 2;

bool has_bit(u32 map, u32 bit) { return (map >> bit) & 1u; }

// Copies one IO module's control page into another's (its page length + 4
// bytes, within both buffers).
void copy_control_page(const io_module_slot& from, io_module_slot& to) {
  // Callers make sure both control pages exist and hold the global lock. status_length serves as
  // the buffer size on both sides: a length field of 36 asks for 40 bytes, cut to the smaller
  // buffer.
  const ses_page_set& f = from.ses_pages;
  ses_page_set& t = to.ses_pages;
  u32 n = get_be16(f.control_page + 2) + 4;
  if (n > f.status_length) n = f.status_length;
  if (n > t.status_length) n = t.status_length;
  vmk_Memcpy(t.control_page, f.control_page, n);
}

u32 expander_position(const sas_enclosure_box& b, u32 x) {
  // A stored 0 marks an empty entry, so x = 0 never matches. Without a match the result is
  // BOX_EXPANDERS, which the caller logs as it is.
  for (u32 k = 0; k < BOX_EXPANDERS; ++k)
    if (b.expander_index[k] && b.expander_index[k] == x) return k;
  return BOX_EXPANDERS;
}

void sep_added(u32 box, u32 sep, u32 parent) {
  sas_enclosure_box& b = sas_enclosure[box];
  // Taken before ses_initialize, so that a change of active module during the initialization can
  // be noticed below.
  const u32 old_active = b.active_iom;
  u32 iom = kNoIom;
  if (ses_initialize(box, sep)) {
    UART_Print("Enclosure %u has non operational SEP D%03u\n", box, sep);
  } else {
    iom = get_io_module_index(box, sep);
  }
  // The box has neither an active module nor a counted one, so it is set up without management.
  if (b.active_iom > 1 && !b.num_iom) initialize_encl_without_mgmt(parent);
  const PALDeviceInfo_t* pe = pal_device(parent);
  if (iom < 2 && iom == b.active_iom) {
    if (!pe || !(pe->DevFlags & PAL_DEVFLAG_UNSUPPORTED_UPSTREAM)) {
      update_io_module_exp_info(box);
      ses_update_drive_bay_info(box, 0);
    }
    // The active role moved while the former module is still present. Its control page carries the
    // slot requests set so far (LEDs, do not remove), which the new module's page would otherwise
    // lack.
    if (old_active < 2 && old_active != iom && has_bit(b.io_module_present_map, old_active)) {
      OS_global_lock_guard lock;
      const io_module_slot& from = b.io_module[old_active];
      if (from.ses_pages.control_page && b.io_module[iom].ses_pages.control_page)
        copy_control_page(from, b.io_module[iom]);
    }
    if (b.num_iom < 2) ses_initial_check_status_page(box);
  } else if (iom < 2) {
    // The module joined as standby: only its expander information is refreshed, as drive bays and
    // status follow the active module.
    update_io_module_exp_info(box);
  }
  // Only a SEP that got a slot, in a box whose expanders-complete flag is set, goes on to be
  // reported.
  if (iom > 1 || !(b.flags & ENCL_FLAG_EXPANDERS_COMPLETE)) return;

  // The returning IO module.
  u32 kind;
  {
    OS_global_lock_guard lock;
    // With fewer than two modules counted the whole box is back: kind 4 after its last module was
    // lost, otherwise 1. With two, only a module returned: kind 5 if it was marked failed,
    // otherwise 3. For example, iom 1 with failed map 0b10 gives 5 and leaves the map 0.
    if (b.num_iom < 2) {
      kind = (b.flags & ENCL_FLAG_LAST_MODULE_LOST) ? 4 : 1;
      if (kind == 4) {
        b.flags &= static_cast<u16>(~ENCL_FLAG_LAST_MODULE_LOST);
        b.io_module_failed_map = static_cast<u8>(b.io_module_failed_map & ~(1u << iom));
      }
      b.flags &= static_cast<u16>(~ENCL_FLAG_INSTALLED_NO_LINK);
    } else {
      kind = has_bit(b.io_module_failed_map, iom) ? 5 : 3;
      if (kind == 5) b.io_module_failed_map = static_cast<u8>(b.io_module_failed_map & ~(1u << iom));
    }
  }
  const bool whole_box = kind == 1 || kind == 4;
  if (whole_box) update_box_on_port();
  const PALDeviceInfo_t* se = pal_device(sep);
  log_event(1, 6, kind, parent, expander_position(b, parent), iom, se ? se->ActivePath : 0, 0);
  if (whole_box) {
    // The box's drives have consecutive indexes from first_bay_index. Each present one is logged
    // with box and bay packed in one value: box 2, bay 5 gives 0x205.
    for (u32 i = 0; i < b.bay_count; ++i) {
      const u32 d = b.first_bay_index + i;
      const drive_parms* p = drive_record(d);
      if (!p || !p->drive_present) continue;
      log_event(1, 0, 1, d, configured(d), spared(d), box << 8 | p->phys_bay_in_box, 0);
    }
  }
  OS_global_lock_guard lock;
  // Cleared last, so another added SEP logs no return until the flag is set again.
  b.flags &= static_cast<u16>(~ENCL_FLAG_EXPANDERS_COMPLETE);
}

// Clearing in_use and the protocol also makes the LED code skip this box's slot elements and
// control page. An iom of 2 is allowed and marks no slot as failed.
void no_sep_management(u32 box, u32 sep, u32 iom) {
  sas_enclosure_box& b = sas_enclosure[box];
  UART_Print("Enclosure %u has no SEP management\n", box);
  {
    OS_global_lock_guard lock;
    b.protocol = ENCL_MGMT_NONE;
    b.in_use = 0;
    b.debug_page_pending = 0;
    b.active_iom = NO_ACTIVE_IOM;
    if (iom < 2) b.io_module[iom].state = kIomFailed;
  }
  log_event(2, 9, 2, sep, 0, 0, 0, 0);
}

void sep_failed(u32 box, u32 sep) {
  sas_enclosure_box& b = sas_enclosure[box];
  u32 iom = get_io_module_index(box, sep);
  if (iom > 1) {
    // The SEP is in no slot, so it is charged to the first running slot that has no SEP recorded;
    // the loop ends as soon as iom becomes valid.
    for (u32 m = 0; m < 2 && iom > 1; ++m)
      if (b.io_module[m].sep_index == NO_SEP_INDEX && b.io_module[m].state == kIomRunning) iom = m;
    if (iom < 2) b.io_module[iom].sep_index = static_cast<u16>(sep);
  }
  if (b.protocol != ENCL_MGMT_SES || iom > 1 || b.io_module[iom].state != kIomRunning) {
    no_sep_management(box, sep, iom);
    return;
  }
  // A standby module failed: the active one keeps managing the box, so only the slot's state
  // changes.
  if (iom != b.active_iom) {
    b.io_module[iom].state = kIomFailed;
    return;
  }
  const u32 other = 1 - iom;
  io_module_slot& cand = b.io_module[other];
  if (!has_bit(b.io_module_present_map, other)) {
    no_sep_management(box, sep, iom);
    return;
  }
  // The candidate's status page is read into a buffer of this call's own
  // and taken over under the lock only while the candidate still holds
  // its pages: its processor may be removed meanwhile, its pages given back.
  ses_page_set& cs = cand.ses_pages;
  u8* page;
  u32 length, cand_sep;
  {
    OS_global_lock_guard lock;
    page = cs.status_page;
    cand_sep = cand.sep_index;
    // The length field excludes the 4 header bytes, so 60 means 64 bytes, capped at the buffer. A
    // missing or too short page gives 0, which skips the read and ends in the box losing its
    // management.
    length = page && cs.status_length >= 4 ? get_be16(page + 2) + 4 : 0;
    if (length > cs.status_length) length = cs.status_length;
  }
  u8* fresh = length ? static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length)) : nullptr;
  bool read = fresh && ses_received_diags_page(0x02, cand_sep, fresh, length) <= 3;
  bool promote = false;
  {
    OS_global_lock_guard lock;
    // An unchanged page pointer and a length that still fits show that the copy below stays inside
    // the candidate's buffer.
    read = read && has_bit(b.io_module_present_map, other) && cs.status_page == page && length <= cs.status_length;
    if (read) {
      vmk_Memcpy(cs.status_page, fresh, length);
      const int failed_esc = ses_io_module_esc_bit(b.io_module[iom]);
      const int cand_esc = ses_io_module_esc_bit(cand);
      // With its pages in place, the candidate is turned down only when its own bit is 1 and the
      // failed module's is not: 0 against 1 refuses, 1 against 1 hands over.
      promote = failed_esc == 1 || !cs.config_page || !cs.status_page || cand_esc != 1;
    }
    if (promote) {
      UART_Print("SEP D%03u is primary for enclosure %u.\n", cand.sep_index, box);
      set_active_sep(box, other);
      io_module_slot& gone = b.io_module[iom];
      // The failed module's slot requests move to the new active module. If either page is missing
      // this is only reported, and the handover stands.
      if (!gone.ses_pages.control_page || !cs.control_page)
        UART_Print("%s:%u> null control page at sep %02u or next sep %02u\n", "ses_handle_sep_enclosure_hotplug",
                   __LINE__, sep, cand.sep_index);
      else
        copy_control_page(gone, cand);
      gone.state = kIomFailed;
    }
  }
  if (fresh) __mem_free(MEM_POOL_SHRAM, fresh);
  if (!read) UART_Print("Enclosure %u has non operational SEP D%03u\n", box, cand_sep);
  // Reached for an unreadable candidate as well as for one that was turned down.
  if (!promote) no_sep_management(box, sep, iom);
}

void sep_removed(u32 box, u32 sep) {
  sas_enclosure_box& b = sas_enclosure[box];
  const u32 iom = get_io_module_index(box, sep);
  if (iom > 1) return;
  io_module_slot& m = b.io_module[iom];
  OS_global_lock_guard lock;
  // The pages go back under the same lock sep_failed takes for its recheck, so a handover in
  // progress sees either the old pages or their removal.
  free_ses_config_pages(&m.ses_pages);
  // The count drops only together with the present bit, so removing the same module twice cannot
  // lower num_iom twice.
  if (has_bit(b.io_module_present_map, iom)) {
    if (b.num_iom) --b.num_iom;
    b.io_module_error_map &= ~(1u << iom);
    b.io_module_present_map = static_cast<u8>(b.io_module_present_map & ~(1u << iom));
    vmk_Memset(m.exp_link, 0, sizeof m.exp_link);
    // The flag covers both modules, so it stays set while the other one still has an error bit.
    if (!b.io_module_error_map) b.flags &= static_cast<u16>(~ENCL_FLAG_LINK_ERRORS);
    // No handover happens here: the box is left with no active module, even if the other one is
    // present.
    if (b.active_iom == iom) {
      b.active_iom = NO_ACTIVE_IOM;
      b.debug_page_pending = 0;
    }
  } else {
    UART_Print("free_io_module: Invalid box %u, module %u\n", box, iom);
  }
  m.state = kIomRemoved;
}

}  // namespace

void ses_handle_sep_enclosure_hotplug(u32 sep, u32 state) {
  if (state != kRemoved && state != kAdded && state != kFailed) {
    UART_Print("ses_handle_sep_enclosure_hotplug: unknown device_hotplug_state 0x%X\n", state);
    return;
  }
  const drive_parms* p = drive_record(sep);
  const PALDeviceInfo_t* e = pal_device(sep);
  if (!p || p->box_index >= SAS_REAL_BOXES) return;
  const u32 box = p->box_index;
  // A SEP without a device entry is treated as attached to the controller itself.
  const u32 parent = e ? active_path(e).ParentIndex : PAL_PARENT_CONTROLLER;
  const PALDeviceInfo_t* pe = pal_device(parent);
  // SEPs whose parent is a switch expander are ignored for all three events.
  if (pe && (pe->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER)) return;
  switch (state) {
    case kAdded:
      sep_added(box, sep, parent);
      break;
    case kFailed:
      sep_failed(box, sep);
      break;
    default:
      sep_removed(box, sep);
      break;
  }
}
