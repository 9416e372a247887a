// The box number on a box's display, and the control-page send the LED code
// shares: a standard display group (type 0x0C) shows the box on port as two
// decimal digits, a vendor display (type 0x80) shows 'P' and the port's
// first character, then the digits.
#include "encl/box_display.h"

#include "encl/encl.h"
#include "encl/encl_services.h"
#include "encl/ses_pages.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "scsi/reply.h"
#include "tasks/parse_task.h"
#include "tasks/task.h"

namespace {

constexpr u8 kSelect = 0x80;
constexpr u8 kStandardDisplay = 0x0C;
constexpr u16 kNoAttachedDrive = 0xFFFF;

// The control page of the box's active IO module, and the bytes it holds.
u8* control_page(const sas_enclosure_box& b, u32* size) {
  *size = 0;
  // A box has two IO modules, 0 and 1; a larger index means none is active. The size is then 0 and
  // the page null, so callers test the pointer before any byte.
  if (b.active_iom > 1) return nullptr;
  const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
  *size = s.status_length;
  return s.control_page;
}

}  // namespace

// False in one case only: the PARSE task while FirstCmdFlag is zero. PARSE with the flag set waits
// like the other tasks.
bool encl_led_send_waits(void) { return !(current_task_id() == TASK_PARSE && !FirstCmdFlag); }

void encl_select_bays_by_expander_phys(u32 box, bool refresh) {
  if (!(PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) || box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  if (b.active_iom > 1) return;
  const io_module_slot& m = b.io_module[b.active_iom];
  // The phys are read again before the global lock is taken below, so the lock is not held across
  // these calls.
  if (refresh)
    for (u16 x : m.exp_chain)
      if (x) GetExpanderDiscoverParams(x);
  u32 size;
  u8* c = control_page(b, &size);
  if (!c) return;
  OS_global_lock_guard lock;
  const u32 bays = b.bay_count;
  // Each bay starts unselected, so one without a device stays so. Bay i's element follows the
  // 8-byte header and the group's overall element: bay 3 starts at byte 20 and needs a size of at
  // least 24.
  for (u32 i = 1; i <= bays && 12 + 4 * i <= size; ++i) c[8 + 4 * i] &= static_cast<u8>(~kSelect);
  for (u16 x : m.exp_chain) {
    const PALDeviceInfo_t* e = x ? pal_device(x) : nullptr;
    const PALMgmtDevice* mx = x < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[x] : nullptr;
    if (!e || !mx || !e->InUse || e->PALDeviceType != PAL_DEVICE_EXPANDER) continue;
    for (u32 phy = 0; phy < e->NumPhys && phy < PAL_MAX_EXP_PHYS; ++phy) {
      const u32 slot = mx->Phy[phy].Bay;
      // Bay 0 must be excluded: it would land on byte 8, the overall element, and select the whole
      // group.
      if (e->PhyToIndex[phy] != kNoAttachedDrive && slot >= 1 && slot <= bays && 12 + 4 * slot <= size)
        c[8 + 4 * slot] |= kSelect;
    }
  }
}

u32 encl_send_control_page(u32 box, bool wait) {
  if (box >= SAS_REAL_BOXES) return 4;
  const sas_enclosure_box& b = sas_enclosure[box];
  u32 size;
  u8* c = control_page(b, &size);
  if (!c || size < 4) return 4;
  // The length field at bytes 2-3 leaves out the first 4 bytes: a field of 196 sends 200, cut to
  // what the buffer holds.
  u32 length = get_be16(c + 2) + 4;
  if (length > size) length = size;
  return ses_send_diags_page(0x10, b.active_sep, c, length, wait ? 1 : 0, 1);
}

u32 ses_send_seven_seg_dsply_data(u32 box, u8 char1, u8 char2, u32 mode) {
  if (box >= SAS_REAL_BOXES) return 1;
  sas_enclosure_box& b = sas_enclosure[box];
  if (b.active_iom > 1) {
    SetEnclError(__LINE__, box, 0, "%s", "ses_send_seven_seg_dsply_data");
    return 1;
  }
  const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
  u32 size;
  u8* c = control_page(b, &size);
  // The offset counts from the end of the page header, and the last 4 steps over the group's
  // overall element: offset 40 gives byte 52. Offset 0 means no vendor display and must be
  // refused, as byte 12 belongs to the first group.
  const u32 at = 8 + s.display_offset + 4;
  if (!c || !s.display_offset || s.display_kind || at + 4 > size) return 1;
  {
    // This block releases the lock before the bay selection, which takes it itself, and before the
    // waiting send.
    OS_global_lock_guard lock;
    c[at] = kSelect;
    c[at + 1] = mode ? 0x81 : 0x01;
    c[at + 2] = char1 & 0x7F;
    c[at + 3] = char2 & 0x7F;
  }
  encl_select_bays_by_expander_phys(box, false);
  // The selection is cleared after the send: the send waits for the page.
  encl_send_control_page(box, true);
  OS_global_lock_guard lock;
  // A bit left set would make the next send of this shared page, such as one for an LED, write the
  // display again.
  c[at] &= static_cast<u8>(~kSelect);
  return 0;
}

void ses_show_box_number(u32 box) {
  if (box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use || b.protocol != ENCL_MGMT_SES) return;
  // Two digits, zero padded: 7 gives '0' and '7', 12 gives '1' and '2'. Hundreds are dropped.
  const u8 tens = static_cast<u8>('0' + (b.box_on_port / 10) % 10);
  const u8 ones = static_cast<u8>('0' + b.box_on_port % 10);
  if (b.active_iom > 1) {
    SetEnclError(__LINE__, box, 0, "%s", "update_box_on_port");
    return;
  }
  const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
  if (!s.display_kind) {
    // The high byte of the port id is its first character: 0x3145 shows 'P' and '1'. The digits
    // follow only if this call found a display to write.
    if (ses_send_seven_seg_dsply_data(box, 'P', static_cast<u8>(b.port_id >> 8), 1) == 0)
      ses_send_seven_seg_dsply_data(box, tens, ones, 0);
    return;
  }
  u32 size;
  u8* c = control_page(b, &size);
  const u8* headers;
  u32 types;
  if (!c || !ses_type_headers(s, &headers, &types)) return;
  const bool by_phys = PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY;
  // Every standard display group: SELECT in its first two elements, the
  // digits in their byte 2.
  auto mark = [&](bool on) {
    OS_global_lock_guard lock;
    u32 at = 8;
    for (u32 i = 0; i < types; ++i) {
      const u32 possible = headers[4 * i + 1];
      if (headers[4 * i] == kStandardDisplay) {
        // k counts individual elements, so k + 1 skips the overall one, and the bound keeps all 4
        // bytes of the element inside the page.
        for (u32 k = 0; k < 2 && k < possible && at + 4 * (k + 2) <= size; ++k) {
          u8* el = c + at + 4 * (k + 1);
          if (!on) {
            el[0] &= static_cast<u8>(~kSelect);
            continue;
          }
          el[0] |= kSelect;
          if (!by_phys) el[2] = k == 0 ? tens : ones;
        }
      }
      // Groups of other types are stepped over too, overall element included: 24 possible elements
      // take 100 bytes, moving from byte 8 to 108.
      at += 4 * (possible + 1);
    }
  };
  mark(true);
  encl_select_bays_by_expander_phys(box, false);
  encl_send_control_page(box, true);
  mark(false);
}
