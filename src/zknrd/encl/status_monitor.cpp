// Watching the boxes: the SES status page of every managed box is polled and
// compared with the one before it (power supplies, fan groups, temperature
// sensors, bay occupancy), changes become controller events and the box's
// enclosure status record; drives that overheat flag their box; the
// enclosure's debug output is switched; and drives coming and going in SES
// boxes update the bays from a fresh status page.
//
// Page reads run without the global lock; the comparisons and the records
// are changed under it.
#include "core/wire.h"
#include "encl/status_monitor.h"

#include "bkgnd/bkgnd_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/box_display.h"
#include "encl/encl.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "encl/i2c_backplane.h"
#include "encl/ses_pages.h"
#include "encl/tray_data.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/mem.h"
#include "parse/event_log.h"
#include "ris/drive_state.h"
#include "ris/ris_services.h"
#include "scsi/reply.h"

// Turns differences between two status pages of a box into events, counters and condition bits. A
// first pass judges the page read at configuration by its absolute states; after that each poll
// reads a fresh page without the lock, checks under it that the IO module's pages are still the
// same, compares, and makes the current page the previous one. Sensor alarms and overheated drives
// share the temperature bits of the status record, and two box flags tell which of them set the
// bits. Hot-plug events read into a page of their own, so they leave the poll's comparison
// undisturbed. Power supply alarms are held here as one bit per supply, so that the box's
// condition clears only when the last alarm is gone.
u32 ps_outstanding_alarm_bits[SAS_REAL_BOXES][PS_ALARM_WORDS];

namespace {

// Element status codes.
constexpr u8 kOk = 1, kCritical = 2, kNoncritical = 3, kNotInstalled = 5, kNoAccess = 8;
// Element types as they appear in byte 0 of a type descriptor header.
constexpr u8 kPowerSupply = 0x02, kCooling = 0x03, kTemperature = 0x04, kEscElectronics = 0x07, kArraySlot = 0x17;
constexpr u8 kTempFailure = 0x08, kTempWarning = 0x04;  // status element byte 3
constexpr u32 kSepFailedReason = 13;
constexpr u32 kReadFailuresToFail = 3;
constexpr u16 kNoAttachedDrive = 0xFFFF;

// Status record.
constexpr u32 kCondition = 0, kTemp = 1, kPresence = 2;
// Byte offsets of the 16-bit little-endian counters in the record.
constexpr u32 kTotalCount = 4, kFanCount = 6, kTempCount = 8, kPsuCount = 12;

// The status code is the low four bits of the element's first byte; the upper bits are flags and
// must be masked off before comparing.
u8 code(const u8* element) { return element[0] & 0x0F; }

// Raises a counter by one and lets it rest at 0xFFFE: 0xFFFD becomes 0xFFFE, and the next call
// changes nothing, so the counter neither wraps nor reaches 0xFFFF.
void count(u8* rec, u32 at) {
  const u16 v = static_cast<u16>(get_le16(rec + at));
  if (v >= 0xFFFE) return;  // stops short of all ones
  rec[at] = static_cast<u8>(v + 1);
  rec[at + 1] = static_cast<u8>((v + 1) >> 8);
}

// Each event goes into its own counter and into the total, and each of the two stops at its limit
// on its own.
void count_event(u8* rec, u32 at) {
  count(rec, at);
  count(rec, kTotalCount);
}

// Alarm bits of a box's power supplies; an index past the map has none.
void set_alarm(u32 box, u32 i, bool on) {
  if (i >= 32 * PS_ALARM_WORDS) return;
  u32& w = ps_outstanding_alarm_bits[box][i / 32];
  if (on)
    w |= 1u << (i % 32);
  else
    w &= ~(1u << (i % 32));
}

bool any_alarm(u32 box) {
  for (u32 w : ps_outstanding_alarm_bits[box])
    if (w) return true;
  return false;
}

// The usable length of a page is the smaller of what its header announces and what the buffer
// holds. A length field of 60 gives 64 bytes, but only 48 in a buffer of 48. A missing page gives
// 0, which callers take as nothing to look at.
u32 page_bytes(const u8* page, u32 buffer) {
  if (!page || buffer < 4) return 0;
  const u32 n = get_be16(page + 2) + 4;
  return n < buffer ? n : buffer;
}

// With bays numbered by expander phys, only slots an end device of the
// active IO module's expanders sits in are looked at.
bool slot_considered(const sas_enclosure_box& b, u32 slot) {
  if (!(PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY)) return true;
  if (b.active_iom > 1) return false;
  // A zero entry in the chain stands for no expander. The management device is fetched with its
  // own bound on the index, and both must exist before their phys are compared.
  for (u16 x : b.io_module[b.active_iom].exp_chain) {
    const PALDeviceInfo_t* e = x ? pal_device(x) : nullptr;
    const PALMgmtDevice* m = x < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[x] : nullptr;
    if (!e || !m) continue;
    for (u32 phy = 0; phy < e->NumPhys && phy < PAL_MAX_EXP_PHYS; ++phy)
      if (e->PhyToIndex[phy] != kNoAttachedDrive && m->Phy[phy].Bay == slot) return true;
  }
  return false;
}

// Slot numbers start at 1 and map to bit slot - 1, so slot 64 is the top bit. Numbers outside 1 to
// 64 are dropped, as the shift would not be defined for them.
void set_install_bit(sas_enclosure_box& b, u32 slot, bool on) {
  if (slot < 1 || slot > 64) return;
  const u64 bit = u64{1} << (slot - 1);
  if (on)
    b.drive_install_map |= bit;
  else
    b.drive_install_map &= ~bit;
}

// Says whether a single fan counts towards the failure of its group. Codes outside these three,
// such as 0, do not count as bad.
bool fan_bad(u8 c) { return c == kCritical || c == kNoncritical || c == kNotInstalled; }

// One poll's comparison of a box's status page with the page before it.
// Every element lies within both pages. Global lock held.
void compare_pages(u32 box, const ses_page_set& s, const u8* prev, const u8* cur, u32 limit) {
  sas_enclosure_box& b = sas_enclosure[box];
  u8* rec = b.status_record;
  const u8* headers;
  u32 types;
  // Without a record or a usable header list there is nowhere to write and nothing to walk, so the
  // poll's comparison does nothing.
  if (!rec || !ses_type_headers(s, &headers, &types)) return;
  auto fits = [&](u32 at) { return at + 4 <= limit; };
  // Elements start after the 8-byte page header, and offset always points at the overall element
  // of the current group.
  u32 offset = 8;
  u32 group = 0, full = 0, partly = 0;
  // The offset has to advance before t, since it needs the element count of the group just
  // handled. A group with 4 possible elements moves it by 20 bytes.
  for (u32 t = 0; t < types; offset += 4 * (headers[4 * t + 1] + 1u), ++t) {
    const u8 type = headers[4 * t];
    const u32 possible = headers[4 * t + 1];
    switch (type) {
      case kPowerSupply: {
        u32 installed = 0;
        for (u32 i = 0; i < possible; ++i) {
          // Element 0 of the group is the overall one, so supply i is found one place further on,
          // while events and alarm bits use the index from 0.
          const u32 at = offset + 4 * (i + 1);
          if (!fits(at)) break;
          const u8 was = code(prev + at), now = code(cur + at);
          if (now != kNotInstalled) ++installed;
          // Only a change counts, so a supply that stays failed is logged once. A supply already
          // critical that is then pulled out is logged again, as missing.
          if ((was == kOk && now == kCritical) || ((was == kOk || was == kCritical) && now == kNotInstalled)) {
            const bool gone = now == kNotInstalled;
            log_event(gone ? 1 : 3, 1, 0, 0, i, box, 0, 0);
            rec[kCondition] |= 0x08;
            set_alarm(box, i, true);
            count_event(rec, kPsuCount);
            if (gone) rec[kPresence] &= static_cast<u8>(~0x08);
          } else if ((was == kCritical || was == kNotInstalled) && now == kOk) {
            log_event(was == kCritical ? 3 : 1, 1, was == kCritical ? 2 : 1, 0, i, box, 0, 0);
            set_alarm(box, i, false);
            // Another supply may still be in alarm, so the condition bit goes only when the box's
            // whole map is empty. That is why set_alarm has to run first.
            if (!any_alarm(box)) rec[kCondition] &= static_cast<u8>(~0x08);
            rec[kPresence] |= 0x08;
          }
        }
        // For this box type the presence bit is worked out anew on each poll from the number
        // installed and replaces what the changes above left: two or more supplies set it, fewer
        // clear it.
        if (b.type == 0x40) {
          if (installed < 2)
            rec[kPresence] &= static_cast<u8>(~0x08);
          else
            rec[kPresence] |= 0x08;
        }
        break;
      }
      case kCooling: {
        // The first cooling group of a page clears both fan condition bits, so they always reflect
        // this poll alone. Later groups must not do that, or they would wipe out what earlier ones
        // found.
        if (++group == 1) {
          rec[kCondition] &= static_cast<u8>(~0x11);
          full = partly = 0;
        }
        u32 bad = 0, individuals = 0;
        u8 overall = 0;
        for (u32 k = 0; k <= possible; ++k) {
          const u32 at = offset + 4 * k;
          if (!fits(at)) break;
          const u8 was = code(prev + at), now = code(cur + at);
          // Events give 255 as the index for the group's overall element, while single fans count
          // from 0.
          const u32 index = k == 0 ? 255 : k - 1;
          if (k == 0) {
            overall = now;
          } else {
            ++individuals;
            if (fan_bad(now)) ++bad;
          }
          if (was == kNotInstalled && (now == kOk || now == kCritical || now == kNoncritical))
            log_event(1, 2, 1, 0, index, box, group, 0);
          // This chain runs in addition to the insertion test before it: a fan going from not
          // installed to ok logs two events, one for its arrival and one for its recovery. Only
          // changes to critical, noncritical or not installed raise the counter.
          if (now == kCritical && (was == kOk || was == kNotInstalled || was == kNoncritical)) {
            log_event(2, 2, 0, 0, index, box, group, 0);
            count_event(rec, kFanCount);
          } else if (now == kOk && (was == kCritical || was == kNotInstalled || was == kNoncritical)) {
            log_event(2, 2, 2, 0, index, box, group, 0);
          } else if (now == kNotInstalled && was != kNotInstalled) {
            log_event(1, 2, 0, 0, index, box, group, 0);
            count_event(rec, kFanCount);
          } else if (now == kNoncritical && (was == kOk || was == kNotInstalled || was == kCritical)) {
            log_event(2, 2, 1, 0, index, box, group, 0);
            count_event(rec, kFanCount);
          }
        }
        const bool overall_failed = overall == kCritical || overall == kNotInstalled;
        // A group has failed fully if its overall element says so, or if all its fans are bad and
        // the overall element is not merely noncritical. With 4 fans, an ok overall element and
        // one critical fan, bad is 1 of 4 and the group counts as partly failed.
        const bool fully = overall_failed || (overall != kNoncritical && individuals && bad == individuals);
        const bool part = !fully && (overall == kNoncritical || (bad && bad < individuals));
        if (fully) ++full;
        if (part) ++partly;
        // The bits are set anew after each group, so the last one decides. If the first of two
        // groups fails, full equals group and 0x01 is set; a good second group makes it 1 of 2,
        // and 0x01 gives way to 0x10. The two bits are never set together here.
        if (full == group) {
          rec[kCondition] = static_cast<u8>((rec[kCondition] | 0x01) & ~0x10);
        } else if (full || partly) {
          rec[kCondition] = static_cast<u8>((rec[kCondition] | 0x10) & ~0x01);
        }
        break;
      }
      case kTemperature: {
        bool any_failure = false, any_warning = false;
        // All sensors are looked at once before the changes are judged, because an alarm may only
        // be withdrawn when no sensor reports one any more.
        for (u32 i = 0; i < possible; ++i) {
          const u32 at = offset + 4 * (i + 1);
          if (!fits(at)) break;
          const u8 now = cur[at + 3];
          any_failure = any_failure || (now & kTempFailure);
          any_warning = any_warning || (now & kTempWarning);
        }
        for (u32 i = 0; i < possible; ++i) {
          const u32 at = offset + 4 * (i + 1);
          if (!fits(at)) break;
          const u8 was = prev[at + 3], now = cur[at + 3];
          // Failure is tested before warning, so a sensor that raises both bits in one poll logs a
          // single failure event.
          if ((now & kTempFailure) && !(was & kTempFailure)) {
            log_event(3, 0, 0, 0, i, box, 0, 0);
            rec[kCondition] |= 0x02;
            rec[kTemp] |= 0x02;
            count_event(rec, kTempCount);
            b.flags |= ENCL_FLAG_TEMP_ALARM;
          } else if ((now & kTempWarning) && !(was & kTempWarning)) {
            log_event(3, 0, 1, 0, i, box, 0, 0);
            rec[kCondition] |= 0x02;
            rec[kTemp] |= 0x01;
            count_event(rec, kTempCount);
            // Reached only at the last sensor, and only if that one raised nothing new, so the
            // return to normal is logged once for the box and not for each sensor.
            b.flags |= ENCL_FLAG_TEMP_ALARM;
          } else if (i + 1 == possible && (b.flags & ENCL_FLAG_TEMP_ALARM)) {
            if (!any_failure && !any_warning) {
              log_event(3, 0, 2, 0, i, box, 0, 0);
              rec[kCondition] &= static_cast<u8>(~0x02);
              rec[kTemp] &= static_cast<u8>(~0x03);
              // Both flags go together, since the record's temperature bits that either of them
              // accounts for have just been cleared.
              b.flags &= static_cast<u16>(~(ENCL_FLAG_TEMP_ALARM | ENCL_FLAG_DRIVE_OVERHEATED));
            } else {
              // Some sensor still reports, so the condition and the flag stay and only the level
              // that nobody reports is taken back. With one warning left, the failure bit 0x02
              // goes and 0x01 remains.
              if (!any_failure) rec[kTemp] &= static_cast<u8>(~0x02);
              if (!any_warning) rec[kTemp] &= static_cast<u8>(~0x01);
            }
          }
        }
        break;
      }
      case kArraySlot:
        // The element's position in its group, counted from 1, is the slot number.
        for (u32 i = 1; i <= possible; ++i) {
          const u32 at = offset + 4 * i;
          if (!fits(at)) break;
          if (!slot_considered(b, i)) continue;
          const u8 now = code(cur + at);
          // Not installed and no access both clear the slot's bit, whereas code 0 leaves the bit
          // as it was.
          if (now == kNotInstalled || now == kNoAccess)
            set_install_bit(b, i, false);
          else if (now != 0)
            set_install_bit(b, i, true);
        }
        break;
      default:
        break;
    }
  }
}

// The ESC bit of an IO module's current status page (-1: no such element).
int esc_bit(const ses_page_set& s) {
  // A set without a status page and one without this element type both end in offset 0, which can
  // never be a real element because elements begin past byte 8.
  const u32 at = s.status_page ? ses_first_element_of_type(s, kEscElectronics, nullptr) : 0;
  if (!at || at + 4 > s.status_length) return -1;
  return s.status_page[at + 2] & 0x01;
}

}  // namespace

// Reads the page kept from the last read and sends no command. It takes no lock itself.
int ses_io_module_esc_bit(const io_module_slot& m) { return esc_bit(m.ses_pages); }

// ---------------------------------------------------------------------------
// The poll

void ses_check_status_page(u32) {
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    u32 sep;
    u8* page;
    u32 length;
    {
      OS_global_lock_guard lock;
      sas_enclosure_box& b = sas_enclosure[box];
      // These continues leave the scope of the guard, so the lock is released before the next box.
      // An active_iom above 1 means that the box has no active IO module to index.
      if (!b.in_use || b.protocol != ENCL_MGMT_SES || b.active_iom > 1) continue;
      sep = b.active_sep;
      if (sep != NO_SEP_INDEX && !present_non_disk(sep)) continue;
      const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
      page = s.status_page;
      length = page_bytes(s.status_page, s.status_length);
    }
    if (!page || !length) continue;
    // The page is read into a buffer of the poll's own: the IO module's
    // buffers may be given back meanwhile (its processor removed), and
    // are only touched under the lock, once they are known to be there.
    u8* fresh = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
    if (!fresh) continue;
    // The read waits for the device and therefore runs without the lock. What was copied under the
    // lock may be out of date afterwards and is checked again below.
    const u32 status = ses_received_diags_page(0x02, sep, fresh, length);
    sas_enclosure_box& b = sas_enclosure[box];
    if (status > 3) {
      __mem_free(MEM_POOL_SHRAM, fresh);
      bool fail = false;
      {
        OS_global_lock_guard lock;
        if (b.active_iom > 1) continue;
        io_module_slot& m = b.io_module[b.active_iom];
        // Stops at 255 so that the count cannot wrap to 0 and make a failing processor look
        // healthy.
        if (m.status_read_failures < 255) ++m.status_read_failures;
        // The count is reset by a good read whose pages are still in place, so it takes three
        // failures without such a read in between to get here. With kReadFailuresToFail at 3, the
        // first two are only counted.
        fail = m.status_read_failures >= kReadFailuresToFail && present_non_disk(sep);
      }
      if (fail) {
        // Runs after the block has released the lock; only the decision is made under it.
        fail_drive(sep, nullptr, kSepFailedReason);
        log_event(2, 9, 1, sep, 0, 0, 0, 0);
      }
      continue;
    }
    {
      OS_global_lock_guard lock;
      io_module_slot* m = b.active_iom > 1 ? nullptr : &b.io_module[b.active_iom];
      ses_page_set* s = m ? &m->ses_pages : nullptr;
      // The same processor's pages, still there: the read becomes the
      // current page and is compared with the one before it.
      if (s && b.active_sep == sep && s->status_page == page && s->prev_status_page &&
          length <= s->status_length) {
        // Reached only when processor, buffer and length still match what was noted before the
        // read. Otherwise the fresh page is dropped without being compared or counted.
        m->status_read_failures = 0;
        vmk_Memcpy(s->status_page, fresh, length);
        // The pages' lengths may differ from the configuration's: no
        // element past the shorter of the two is read.
        const u32 prev_len = page_bytes(s->prev_status_page, s->status_length);
        const u32 cur_len = page_bytes(s->status_page, s->status_length);
        compare_pages(box, *s, s->prev_status_page, s->status_page, prev_len < cur_len ? prev_len : cur_len);
        // Must come after the comparison. Done earlier, it would make both pages equal and no
        // change would ever be seen; left out, the same change would be logged on each poll.
        vmk_Memcpy(s->prev_status_page, s->status_page, s->status_length);
      }
    }
    __mem_free(MEM_POOL_SHRAM, fresh);
  }
}

// Has no earlier page to compare with, so each fault already present is logged and counted as if
// it had just occurred. It reads the previous page, which get_ses_config_pages filled, and so the
// first poll reports only what differs from it.
void ses_initial_check_status_page(u32 box) {
  if (box >= SAS_REAL_BOXES) return;
  OS_global_lock_guard lock;
  sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use || b.protocol != ENCL_MGMT_SES) return;
  if (b.active_iom > 1) {
    SetEnclError(__LINE__, box, 0, "%s", "ses_initial_check_status_page");
    return;
  }
  const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
  const u8* page = s.prev_status_page;
  u8* rec = b.status_record;
  const u8* headers;
  u32 types;
  if (!page || !rec || !ses_type_headers(s, &headers, &types)) return;
  const u32 limit = page_bytes(page, s.status_length);
  auto fits = [&](u32 at) { return at + 4 <= limit; };
  // psu_missing is kept outside the loop and therefore counts missing supplies over all power
  // supply groups of the page.
  u32 offset = 8, group = 0, psu_missing = 0;
  for (u32 t = 0; t < types; offset += 4 * (headers[4 * t + 1] + 1u), ++t) {
    const u8 type = headers[4 * t];
    const u32 possible = headers[4 * t + 1];
    switch (type) {
      case kPowerSupply:
        for (u32 i = 0; i < possible && fits(offset + 4 * (i + 1)); ++i) {
          const u8 c = code(page + offset + 4 * (i + 1));
          if (c == kCritical) {
            log_event(3, 1, 0, 0, i, box, 0, 0);
            rec[kCondition] |= 0x08;
            set_alarm(box, i, true);
            count_event(rec, kPsuCount);
          } else if (c == kNotInstalled) {
            // An ordinary box loses its presence bit with the first missing supply, a box of type
            // 0x40 only with the third. No event is logged for a supply that was never there.
            if (b.type != 0x40 || ++psu_missing == 3) rec[kPresence] &= static_cast<u8>(~0x08);
          }
        }
        break;
      case kCooling: {
        ++group;
        if (!fits(offset)) break;
        const u8 overall = code(page + offset);
        // Not installed counts as a full failure for the overall element, whereas a single missing
        // fan further down gives only the partial bit.
        if (overall == kCritical || overall == kNotInstalled) {
          log_event(2, 2, 0, 0, 255, box, group, 0);
          rec[kCondition] |= 0x01;
          count_event(rec, kFanCount);
        } else if (overall == kNoncritical) {
          log_event(2, 2, 1, 0, 255, box, group, 0);
          rec[kCondition] |= 0x10;
          count_event(rec, kFanCount);
        }
        for (u32 i = 0; i < possible && fits(offset + 4 * (i + 1)); ++i) {
          const u8 c = code(page + offset + 4 * (i + 1));
          if (c != kCritical && c != kNotInstalled) continue;
          log_event(2, 2, 1, 0, i, box, group, 0);
          rec[kCondition] |= 0x10;
          count_event(rec, kFanCount);
        }
        // Full failure outranks partial. A critical overall element with one critical fan sets
        // 0x01 and then 0x10, and this line leaves only 0x01.
        if (rec[kCondition] & 0x01) rec[kCondition] &= static_cast<u8>(~0x10);
        break;
      }
      case kTemperature:
        for (u32 i = 0; i < possible && fits(offset + 4 * (i + 1)); ++i) {
          const u8 byte3 = page[offset + 4 * (i + 1) + 3];
          if (!(byte3 & (kTempFailure | kTempWarning))) continue;
          const bool failure = byte3 & kTempFailure;
          log_event(3, 0, failure ? 0 : 1, 0, i, box, 0, 0);
          rec[kCondition] |= 0x02;
          // Each sensor adds one level, failure before warning, but different sensors can leave
          // both bits set in the record.
          rec[kTemp] |= failure ? 0x02 : 0x01;
          count_event(rec, kTempCount);
          b.flags |= ENCL_FLAG_TEMP_ALARM;
        }
        break;
      case kArraySlot:
        for (u32 i = 1; i <= possible && fits(offset + 4 * i); ++i) {
          const u8 c = code(page + offset + 4 * i);
          // This pass only sets bits and clears none, so the install map is expected to hold no
          // stale slots beforehand.
          if (c != 0 && c != kNotInstalled && c != kNoAccess && slot_considered(b, i)) set_install_bit(b, i, true);
        }
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Overheated drives

void enclosure_drive_overheated_check(u32 box) {
  if (box >= SAS_REAL_BOXES) return;
  OS_global_lock_guard lock;
  sas_enclosure_box& b = sas_enclosure[box];
  u8* rec = b.status_record;
  if (!rec) return;
  bool hot = false;
  // One hot drive is enough, so the scan ends at the first. Bays without a present drive are
  // ignored.
  for (u32 i = 0; i < b.bay_count && !hot; ++i) {
    const drive_parms* p = drive_record(b.first_bay_index + i);
    hot = p && p->drive_present && p->overheated;
  }
  if (hot) {
    b.flags |= ENCL_FLAG_DRIVE_OVERHEATED;
    // An event is logged only if neither bit is set yet. This keeps repeated checks, and a sensor
    // alarm that is already on record, from being counted again.
    if (!(rec[kCondition] & 0x02) && !(rec[kTemp] & 0x02)) {
      rec[kCondition] |= 0x02;
      rec[kTemp] |= 0x02;
      count_event(rec, kTempCount);
      log_event(3, 0, 0, 0, 0, box, 0, 0);
    }
    return;
  }
  // Without the flag no drive had been reported hot, so there is nothing to withdraw.
  if (!(b.flags & ENCL_FLAG_DRIVE_OVERHEATED)) return;
  b.flags &= static_cast<u16>(~ENCL_FLAG_DRIVE_OVERHEATED);
  // The sensors still have an alarm of their own, so the bits are left to compare_pages, which
  // clears them once the sensors recover.
  if (b.flags & ENCL_FLAG_TEMP_ALARM) return;
  rec[kCondition] &= static_cast<u8>(~0x02);
  rec[kTemp] &= static_cast<u8>(~0x02);
  log_event(3, 0, 2, 0, 0, box, 0, 0);
}

// ---------------------------------------------------------------------------
// The enclosure's debug output

void ses_debug_page(u32 box, u32 sep, u32 on) {
  if (box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  u8* page;
  {
    OS_global_lock_guard lock;
    if (b.active_iom > 1) {
      SetEnclError(__LINE__, box, 0, "%s", "ses_debug_page");
      return;
    }
    page = b.io_module[b.active_iom].ses_pages.debug_page;
    // Bit 7 of byte 4 is the switch. If it already has the wanted state, nothing is sent and the
    // pending mark is not touched.
    if (!page || ((page[4] >> 7) & 1) == (on ? 1u : 0u)) return;
    page[4] = static_cast<u8>(on ? page[4] | 0x80 : page[4] & 0x7F);
  }
  // Sent after the lock is released, because the command waits. The size comes from the page's own
  // length field plus its 4-byte header.
  ses_send_diags_page(0x10, sep, page, get_be16(page + 2) + 4, 1, 0);
  OS_global_lock_guard lock;
  b.debug_page_pending = 1;
}

// ---------------------------------------------------------------------------
// Drives coming and going in SES boxes

void ses_hotplug_array_device_status(u32 event, u32 drive, u32 box, u32 bay) {
  // Event 1 is a drive leaving and event 2 one arriving. The page is read without the lock, so the
  // box is looked up again under it before the result is used.
  drive_parms* p = drive_record(drive);
  if (!p || box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  u32 sep, length;
  u8* page;
  {
    OS_global_lock_guard lock;
    if (!b.in_use || b.protocol != ENCL_MGMT_SES) return;
    if (b.active_iom > 1) {
      SetEnclError(__LINE__, box, 0, "%s", "ses_hotplug_array_device_status");
      return;
    }
    const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
    sep = b.active_sep;
    // Uses the page kept for hot-plug, so the poll still finds the change between its own two
    // pages.
    page = s.hot_plug_status_page;
    length = page_bytes(s.hot_plug_status_page, s.status_length);
  }
  if (!page || !length || ses_received_diags_page(0x02, sep, page, length) > 3) return;
  bool carrier = false;
  {
    OS_global_lock_guard lock;
    if (b.active_iom > 1) return;
    const ses_page_set& s = b.io_module[b.active_iom].ses_pages;
    u32 possible = 0;
    const u32 first = ses_first_element_of_type(s, kArraySlot, &possible);
    // A bay past the type's elements has none.
    if (!first || bay < 1 || bay > possible) return;
    // Bays count from 1 and `first` already is the first individual element: with first at 24, bay
    // 3 lies at 32.
    const u32 at = first + 4 * (bay - 1);
    if (at + 4 > length || at + 4 > s.status_length) return;
    const u8 c = code(page + at);
    // A bay above 64 gets an empty mask, which turns the map updates below into no-ops while the
    // rest still runs.
    const u64 bit = bay <= 64 ? u64{1} << (bay - 1) : 0;
    if (event == 1) {
      // A drive is struck off only if the enclosure itself reports the slot empty. A drive that
      // has merely stopped answering keeps its place in the maps.
      if (c == kNotInstalled) {
        p->drive_installed = 0;
        b.drive_present_map &= ~bit;
        b.drive_install_map &= ~bit;
      }
      return;
    }
    if (event != 2) return;
    // Cleared for each arrival, whatever the slot reports, so versions from the drive before it
    // are not kept.
    p->vc_fw_version = 0;
    p->vc_bootloader_fw_version = 0;
    if (c == kOk) {
      b.drive_install_map |= bit;
      carrier = vc_box_sep(box);
    }
    if (s.control_page)
      s.control_page[at + 1] = static_cast<u8>((s.control_page[at + 1] & 0x7F) | (page[at + 1] & 0x80));
  }
  // The carrier work follows outside the lock, and only for a slot that reported ok in a box for
  // which vc_box_sep holds. Versions are refreshed first so that the save takes the new ones.
  if (!carrier) return;
  refresh_vesta_carrier_versions(drive);
  save_vesta_carrier_tray_data(drive, 0, TRAY_SAVE_REFRESH, 0, 0);
}

void ses_update_enclosure_drive_presentmap(u32 drive, u32 event) {
  drive_parms* p = drive_record(drive);
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!p) return;
  const u32 box = p->box_index;
  // Picks the number that identifies the bay: the physical bay for direct drives, those behind the
  // onboard expander or numbering by expander phy, otherwise the SES element index. It copes with
  // a missing device entry, which a removal may meet.
  auto bay_of = [&] {
    const bool by_slot = (e && (e->DevFlags & (PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_BEHIND_ONBOARD))) ||
                         (PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY);
    return by_slot ? p->phys_bay_in_box : p->ses_array_elem_index;
  };
  if (event == 2) {
    if (box < SAS_REAL_BOXES && sas_enclosure[box].protocol == ENCL_MGMT_SGPIO) return;
    if (!e || !e->InUse || p->non_disk_device_present) return;
    // Has to run before the bay is taken, since bay_of reads the fields that describe the drive's
    // place.
    ses_update_drive_bay_info(box, drive);
    u32 bay;
    {
      OS_global_lock_guard lock;
      p->drive_installed = 1;
      bay = bay_of();
    }
    // Reads box_index again and does not use the copy from the start, because the update above may
    // have assigned the drive to a box. Bay 0 means no bay is known.
    if (p->box_index < SAS_REAL_BOXES && sas_enclosure[p->box_index].protocol == ENCL_MGMT_SES && bay)
      ses_hotplug_array_device_status(2, drive, p->box_index, bay);
    return;
  }
  if (event != 1 || box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  const u32 bay = bay_of();
  if (b.protocol == ENCL_MGMT_SES) {
    // For SES boxes the maps and drive_installed are left to the status page read, which confirms
    // the empty slot first.
    if (bay) ses_hotplug_array_device_status(1, drive, box, bay);
    return;
  }
  if (b.protocol != ENCL_MGMT_NONE) return;
  OS_global_lock_guard lock;
  // Boxes without a management protocol have no page to ask, so the event alone clears the bit:
  // bay 3 removes 0x4.
  if (bay >= 1 && bay <= 64) b.drive_present_map &= ~(u64{1} << (bay - 1));
  p->drive_installed = 0;
}
