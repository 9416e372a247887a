// SES page transport: an enclosure processor's diagnostic pages read with
// RECEIVE DIAGNOSTIC RESULTS and the control page sent with SEND DIAGNOSTIC
// as the firmware's own commands, the page set each IO module keeps, the
// expanders' per-phy data from SMP DISCOVER, and the console printer of
// the enclosure components' firmware versions.
//
// Each command's records: encl/encl_records.h.
#include "encl/ses_pages.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "encl/encl.h"
#include "encl/encl_records.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/palmgr.h"
#include "scsi/reply.h"
#include "raid/sas_link.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

namespace {

// Reads and sends enclosure pages through request records that are taken for one operation and
// given back after it, in the hot-plug context from reserved ones instead of the pools. A page is
// fetched in two steps: its 4-byte header gives the length, then a zeroed buffer of that length
// plus 4 takes the whole page. The configuration page must come first, because its type headers
// locate the elements of the status page and the texts of page 0x07. Buffers end up in a page set,
// which owns them until free_ses_config_pages. A driver status up to 3 counts as read, and 4 also
// stands for a request that could not be made. The expander discovery works apart from the page
// set and writes straight into the management devices' phy entries.
constexpr u8 kShortTransferGood = 0x22;  // iop_error: fewer bytes than asked, still good
constexpr u32 kNotRead = 4;
constexpr u32 kPageHeader = 4;
constexpr u8 kReportGeneral = 0x00;
constexpr u8 kDiscover = 0x10;
constexpr u8 kPhyVacant = 0x16;
constexpr u8 kVacantMarker = 0xFE;

using encl::context;
using encl::records;
using encl::where;

u32 receive(u32 page, u32 device, u8* buffer, u32 length) {
  if (!buffer || !length) return kNotRead;
  // An expander answers SMP alone: it has no diagnostic pages to send.
  const PALDeviceInfo_t* e = pal_device(device);
  if (!e || e->PALDeviceType == PAL_DEVICE_EXPANDER) return kNotRead;
  // The records are taken only after the arguments and the device have been checked, so those
  // early returns have nothing to give back.
  records rec;
  u32 status = kNotRead;
  if (rec.take(false)) {
    rec.r->request_type = PREQ_SCSI;
    clear_physical_outcome(rec.r);
    internal_command_desc d{};
    d.opcode = OP_RECEIVE_DIAGNOSTIC_RESULTS;
    d.drive = static_cast<u16>(device);
    // The page code travels in the descriptor's flags byte; ses_send_diags_page uses the same byte
    // for CDB byte 1.
    d.flags = static_cast<u8>(page);
    d.wait = 1;
    d.buffer = reinterpret_cast<uintptr_t>(buffer);
    d.length = length;
    d.logical = rec.l;
    d.physical = rec.r;
    rec.l->physical_count = 1;
    status = static_cast<u32>(internal_command(&d));
    // The records of a command that was left out are not given back here, the same rule that the
    // smp_records destructor follows. The caller just sees the page as not read.
    if (internal_command_left_out(rec.r)) return kNotRead;
    // This must follow the left-out test, because iop_error is only judged for a command that ran
    // to its end. Device pages are often shorter than the buffer, and without this line each such
    // read would count as failed.
    if (rec.r->iop_error == kShortTransferGood) status = 0;
  }
  rec.give_back();
  return status;
}

// A pool-1 buffer of `length` bytes, zeroed.
u8* page_buffer(u32 length) {
  // Zeroing matters because a short transfer is accepted: bytes the device did not send then read
  // as 0 and not as old memory contents.
  auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
  if (b) vmk_Memset(b, 0, length);
  return b;
}

// Takes the pointer by reference and nulls it, so freeing the same page set a second time finds
// nothing to free.
void free_buffer(u8*& b) {
  if (b) __mem_free(MEM_POOL_SHRAM, b);
  b = nullptr;
}

}  // namespace

// Asks for the 4 header bytes alone and takes the big-endian count in bytes 2-3. That count leaves
// out the header itself, so callers add 4: a field of 0x003C means a page of 64 bytes. *length
// stays 0 on failure.
u32 ses_page_length(u32 page, u32 device, u32* length) {
  *length = 0;
  u8* header = nullptr;
  // In the hot-plug context the header goes into the standing buffer, which must not be freed at
  // the end; elsewhere a pool buffer is allocated and released again in this call.
  const bool hot = where() == context::hot_plug && hot_plug_buffer;
  header = hot ? hot_plug_buffer : page_buffer(kPageHeader);
  if (!header) return kNotRead;
  vmk_Memset(header, 0, kPageHeader);
  u32 status = receive(page, device, header, kPageHeader);
  if (status <= 3) *length = get_be16(header + 2);
  if (!hot) __mem_free(MEM_POOL_SHRAM, header);
  return status;
}

u32 ses_received_diags_page(u32 page, u32 device, u8* buffer, u32 length) {
  return receive(page, device, buffer, length);
}

// Returns 0 for an unwaited send as soon as it is issued, so the caller learns nothing of its
// outcome. The caller keeps ownership of the buffer, which this function never frees.
u32 ses_send_diags_page(u8 cdb1, u32 device, u8* buffer, u32 length, u32 wait, u32 use_led_request) {
  if (!buffer || !length) return kNotRead;
  const PALDeviceInfo_t* e = pal_device(device);
  if (!e || e->PALDeviceType == PAL_DEVICE_EXPANDER) return kNotRead;
  records rec;
  // Only a waited send may use the LED request: an asynchronous one leaves
  // its records to the completion, which frees them to the pools.
  if (!rec.take(wait && use_led_request)) {
    rec.give_back();
    return kNotRead;
  }
  rec.r->request_type = PREQ_SCSI;
  clear_physical_outcome(rec.r);
  internal_command_desc d{};
  d.opcode = OP_SEND_DIAGNOSTIC;
  d.drive = static_cast<u16>(device);
  d.flags = cdb1;
  d.wait = wait ? 1 : 0;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = length;
  d.logical = rec.l;
  d.physical = rec.r;
  rec.l->physical_count = 1;
  if (!wait) {
    d.flags |= ICMD_KEEP_REQUEST_TYPE;
    // Together with ICMD_KEEP_REQUEST_TYPE this hands the records to the completion, which is why
    // the unwaited return below skips give_back.
    rec.l->request_type = RT_FREE_ON_COMPLETE;
    if (rec.ctx == context::hot_plug) {
      // The hot-plug records are not the pools': the completion must not
      // free them, so the send waits.
      d.flags &= static_cast<u8>(~ICMD_KEEP_REQUEST_TYPE);
      d.wait = 1;
    }
  }
  u32 status = static_cast<u32>(internal_command(&d));
  // Tests d.wait and not the argument, since a hot-plug send was turned into a waited one above
  // and still has its records to give back. The last return tests the argument, so that such a
  // caller still gets 0.
  if (!d.wait) return 0;
  if (internal_command_left_out(rec.r)) return kNotRead;
  if (rec.r->iop_error == kShortTransferGood) status = 0;
  rec.give_back();
  return wait ? status : 0;
}

// Finds the header list behind the 8-byte page header and the enclosure descriptor, whose byte 3
// is its length past its first 4 bytes and whose byte 2 is the number of headers. With desc[3] =
// 36 and 5 headers the list starts at 8 + 4 + 36 = 48 and needs a page of at least 68 bytes. The
// outputs are null and 0 whenever false is returned, and the pointer handed out lives only as long
// as the configuration page.
bool ses_type_headers(const ses_page_set& set, const u8** headers, u32* count) {
  *headers = nullptr;
  *count = 0;
  if (!set.config_page || set.config_length < 12) return false;
  const u8* desc = set.config_page + 8;
  u32 at = 8 + 4 + desc[3];
  u32 n = desc[2];
  if (at + 4 * n > set.config_length) return false;
  *headers = set.config_page + at;
  *count = n;
  return true;
}

// Each type takes one overall element plus its possible ones, 4 bytes apiece, after the 8-byte
// page header. Types with 2 and 4 possible elements end at 8 + 12 + 20 = 40.
u32 ses_elements_end(const ses_page_set& set) {
  const u8* h;
  u32 n;
  if (!ses_type_headers(set, &h, &n)) return 0;
  u32 end = 8;
  for (u32 i = 0; i < n; ++i) end += 4 * (h[4 * i + 1] + 1u);
  return end;
}

// Only the first header of the type counts; later groups of the same type are not reached.
u32 ses_first_element_of_type(const ses_page_set& set, u8 type, u32* possible) {
  const u8* h;
  u32 n;
  if (possible) *possible = 0;
  if (!ses_type_headers(set, &h, &n)) return 0;
  u32 at = 8;
  for (u32 i = 0; i < n; ++i) {
    if (h[4 * i] == type) {
      if (possible) *possible = h[4 * i + 1];
      // Steps over the group's overall element. If a type with 2 elements comes before it, the
      // group starts at 8 + 12 = 20 and its first individual element is at 24.
      return at + 4;
    }
    at += 4 * (h[4 * i + 1] + 1u);
  }
  return 0;
}

void free_ses_config_pages(ses_page_set* set) {
  if (!set) return;
  free_buffer(set->config_page);
  free_buffer(set->prev_status_page);
  free_buffer(set->status_page);
  free_buffer(set->hot_plug_status_page);
  free_buffer(set->addl_status_page);
  free_buffer(set->control_page);
  free_buffer(set->debug_page);
  // Clears the lengths too, along with encl_desc, which pointed into the configuration page just
  // freed.
  vmk_Memset(set, 0, sizeof *set);
}

// Fills the set in dependency order: the status page can only be checked against headers already
// read. Buffers the set holds on entry are overwritten and not freed, so it must come in empty.
// After a failure the caller still has to release what was read with free_ses_config_pages.
u32 get_ses_config_pages(u32, u32 device, ses_page_set* set) {
  u32 length = 0;
  // Configuration page.
  u32 status = ses_page_length(0x01, device, &length);
  if (status > 3) return status;
  set->config_length = length + 4;
  set->config_page = page_buffer(set->config_length);
  if (!set->config_page) return kNotRead;
  status = ses_received_diags_page(0x01, device, set->config_page, set->config_length);
  if (status > 3) return status;
  // The lengths and counts are the device's: a header list that runs past
  // the page leaves nothing to walk.
  const u8* headers;
  u32 types;
  if (!ses_type_headers(*set, &headers, &types)) return kNotRead;
  set->encl_desc = set->config_page + 8;

  // Status page, its copies and the control page.
  status = ses_page_length(0x02, device, &length);
  if (status > 3) return status;
  set->status_length = length + 4;
  set->prev_status_page = page_buffer(set->status_length);
  if (!set->prev_status_page) return kNotRead;
  status = ses_received_diags_page(0x02, device, set->prev_status_page, set->status_length);
  if (status > 3) return status;
  // Every element the headers name must lie in the status page.
  if (ses_elements_end(*set) > set->status_length) return kNotRead;
  set->status_page = page_buffer(set->status_length);
  set->hot_plug_status_page = page_buffer(set->status_length);
  set->control_page = page_buffer(set->status_length);
  if (!set->status_page || !set->hot_plug_status_page || !set->control_page) return kNotRead;
  // The current page and the hot-plug copy start out equal to the previous page, so the first
  // comparison finds changes only in what a later read brings. The control page is left zeroed.
  vmk_Memcpy(set->status_page, set->prev_status_page, set->status_length);
  vmk_Memcpy(set->hot_plug_status_page, set->prev_status_page, set->status_length);

  // Additional element status page.
  status = ses_page_length(0x0A, device, &length);
  if (status > 3) {
    UART_Print("get_ses_config_pages: Error getting Additional Status page length. status = %u\n", status);
    return status;
  }
  set->addl_status_length = length + 4;
  set->addl_status_page = page_buffer(set->addl_status_length);
  if (!set->addl_status_page) return kNotRead;
  status = ses_received_diags_page(0x0A, device, set->addl_status_page, set->addl_status_length);
  // Only this failure drops its buffer at once and zeroes the length, so that no unread page stays
  // behind in the set.
  if (status > 3) {
    UART_Print("get_ses_config_pages: Error getting Additional Status page. status = %u\n", status);
    free_buffer(set->addl_status_page);
    set->addl_status_length = 0;
    return status;
  }

  // The first display group: vendor type 0x80 (kind 0) or the standard
  // display type 0x0C (kind 1); none, or a list that starts with 0x80,
  // gives offset 0.
  set->display_offset = 0;
  set->display_kind = 0;
  // Counts from the first element and not from the start of the page, unlike ses_elements_end. If
  // a type 0x17 with 8 elements comes before the display, the offset is 4 * 9 = 36, which is byte
  // 44 of the page.
  u32 offset = 0;
  for (u32 i = 0; i < types; ++i) {
    u8 type = headers[4 * i];
    if (type == 0x80 || type == 0x0C) {
      set->display_offset = offset;
      set->display_kind = type == 0x0C ? 1 : 0;
      break;
    }
    offset += 4 * (headers[4 * i + 1] + 1u);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Expander phys

namespace {

// Request, logical request and response buffer for a run of SMP functions. One set serves the
// whole run, and the destructor gives it back on each way out, including after a take that got
// only some of the parts.
struct smp_records {
  context ctx = where();
  physical_request* r = nullptr;
  logical_request* l = nullptr;
  u8* buffer = nullptr;
  xrram_descriptor* sector = nullptr;

  bool take() {
    if (ctx == context::none) return false;
    if (ctx == context::hot_plug) {
      // Fetched on first use and kept in hot_logical, so later hot-plug runs find it already
      // there.
      if (!hot_logical) hot_logical = get_thread_logical();
      r = hot_request;
      l = hot_logical;
      buffer = hot_plug_buffer;
    } else {
      r = alloc_physical_request();
      l = alloc_logical_request();
      buffer = static_cast<u8*>(XRRAM_Alloc(1, &sector, 1));
    }
    return r && l && buffer;
  }
  ~smp_records() {
    if (ctx == context::hot_plug) {
      // The hot-plug request is reserved and not from a pool, so it is only cleaned for its next
      // user.
      if (r && !internal_command_left_out(r)) sanitize_physical(r);
      return;
    }
    // Nothing is freed if the last command was left out, not even the response buffer.
    if (r && internal_command_left_out(r)) return;
    if (sector) XRRAM_Free(sector);
    if (r) free_physical_request(r);
    if (l) free_logical_request(l);
  }
};

// One waited SMP function to the expander with the records: the driver
// status; *response points at the response.
u32 smp(u32 device, const smp_command& c, u8 phy, smp_records& s, const u8** response) {
  // The request is used again for phy after phy, so the outcome of the previous function has to be
  // cleared first.
  clear_physical_outcome(s.r);
  return send_smp(device, c, phy, 0, s.r, s.l, s.buffer, response);
}

// Asks the expander for its general report first, because the answer decides the form of the
// DISCOVER frames, then queries each phy in turn and copies the answer into the management device.
void discover_expander(u32 device, smp_records& s) {
  PALDeviceInfo_t* e = pal_device(device);
  PALMgmtDevice* m = device < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[device] : nullptr;
  if (!e || !m) return;
  const u8* resp;
  u32 status = smp(device, {kReportGeneral, 4, 72, 0x11, 0}, 0, s, &resp);
  // The response is only looked at when the driver status allows it. If the report fails, the
  // short form with both bytes 0 is used and discovery still goes on.
  const bool long_form = status <= 2 && resp[2] == 0 && (resp[8] & 0x80);
  const u8 byte2 = long_form ? 0x1C : 0, byte3 = long_form ? 2 : 0;
  // The expander's own phy count is clipped to the size of the per-phy arrays.
  u32 phys = e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 phy = 0; phy < phys; ++phy) {
    status = smp(device, {kDiscover, 12, 116, byte2, byte3}, static_cast<u8>(phy), s, &resp);
    if (status > 2) continue;  // the phy keeps what it had
    // Taken for one phy at a time and only after the SMP function has finished, since that call
    // waits. The guard ends with each pass of the loop, also on continue.
    OS_global_lock_guard g;
    if (resp[2] == kPhyVacant) {
      // Only the kind is marked; connector and bay data of a vacant phy stay as they were.
      m->PhyKind[phy] = kVacantMarker;
      continue;
    }
    if (resp[2] != 0) continue;
    PALMgmtPhy& ph = m->Phy[phy];
    if ((m->SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE) && m->SplitTable) {
      u8* t = reinterpret_cast<u8*>(m->SplitTable);
      // On a split backplane the group and bay go into the split table and not into the phy's own
      // Bay field, and the connector reference comes from bytes 110-111 where the other branch
      // uses 50-51.
      t[SPLIT_BP_GROUP + phy] = resp[109];
      t[SPLIT_BP_BAY + phy] = resp[108];
      ph.ConnectorRef = static_cast<u16>(get_be16(resp + 110));
    } else {
      ph.ConnectorType = resp[45];
      ph.ConnectorElementIndex = resp[46];
      ph.Bay = resp[108];
      ph.ConnectorRef = static_cast<u16>(get_be16(resp + 50));
      // A switch's connector reference names its port.
      if (e->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) ph.PortName = ph.ConnectorRef;
    }
  }
}

}  // namespace

void GetExpanderDiscoverParams(u32 device) {
  smp_records s;
  if (!s.take()) return;
  u32 first = device, last = device;
  // An index above PAL_SGPIO_INDEX names no single device and selects the whole range from 0 to
  // PAL_TOP_MGMT_INDEX; entries that are not expanders in use are passed over.
  if (device > PAL_SGPIO_INDEX) {
    first = 0;
    last = PAL_TOP_MGMT_INDEX;
  }
  for (u32 x = first; x <= last; ++x) {
    const PALDeviceInfo_t* e = pal_device(x);
    if (!e || !e->InUse || e->PALDeviceType != PAL_DEVICE_EXPANDER) continue;
    discover_expander(x, s);
  }
}

// ---------------------------------------------------------------------------
// Component firmware versions

namespace {

// The element descriptor page's walk: a descriptor is a 4-byte header with
// its text length in bytes 2-3, then the text; nothing past the page.
struct descriptor_walk {
  // The walk starts at the offset given as `at`, and `ok` turns false at the first step past the
  // page and is never set again, which ends the loops that test it.
  const u8* page;
  u32 length;
  u32 at;
  bool ok = true;

  // The next descriptor's text and its length (null past the page).
  const u8* next(u32* text_length) {
    *text_length = 0;
    // Header and text are checked separately, since the text length can only be read once the
    // header is known to lie in the page. A refused descriptor leaves `at` where it was.
    if (!ok || at + 4 > length) {
      ok = false;
      return nullptr;
    }
    u32 n = get_be16(page + at + 2);
    if (at + 4 + n > length) {
      ok = false;
      return nullptr;
    }
    const u8* t = page + at + 4;
    at += 4 + n;
    *text_length = n;
    return t;
  }
  void skip(u32 bytes) {
    // Landing exactly on the end of the page is allowed; it is the following next() that then
    // fails.
    if (at + bytes > length) ok = false;
    at += bytes;
  }
};

// Positions past the text give a blank, so a short or empty descriptor still prints four
// characters.
char text_char(const u8* t, u32 n, u32 i) { return i < n ? static_cast<char>(t[i]) : ' '; }

// The separator is the whole format string and must hold exactly four %c.
void print_text(const char* separator, const u8* t, u32 n, u32 from) {
  UART_Print(separator, text_char(t, n, from), text_char(t, n, from + 1), text_char(t, n, from + 2),
             text_char(t, n, from + 3));
}

}  // namespace

// Walks page 0x07 in step with the type headers of the active IO module's configuration page. The
// descriptors carry no type of their own, so each case must move the walk past its entire group,
// or the groups after it would be read out of place.
void ses_get_psoc_firmware_versions(u32 sep) {
  const drive_parms* p = drive_record(sep);
  if (!p) return;
  u32 box = p->box_index;
  if (box >= SAS_REAL_BOXES) return;
  sas_enclosure_box& b = sas_enclosure[box];
  if (b.active_iom > 1) {
    SetEnclError(__LINE__, box, 0, "%s", "ses_get_psoc_firmware_versions");
    return;
  }
  const ses_page_set& set = b.io_module[b.active_iom].ses_pages;
  const u8* headers;
  u32 types;
  if (!ses_type_headers(set, &headers, &types)) return;
  u32 length = 0;
  if (ses_page_length(0x07, sep, &length) > 3) return;
  u32 size = length + 4;
  u8* page = page_buffer(size);
  if (!page) return;
  if (ses_received_diags_page(0x07, sep, page, size) <= 3) {
    // The descriptors begin after the 8-byte page header. The size is the reported length plus 4,
    // and the walk is held to it.
    descriptor_walk w{page, size, 8};
    u32 displays = 0, fans = 0;
    for (u32 i = 0; i < types && w.ok; ++i) {
      const u8 type = headers[4 * i];
      const u32 possible = headers[4 * i + 1];
      u32 n;
      const u8* t;
      switch (type) {
        case 0x0C:
        case 0x03:
          // For displays and fans the version is the text of the group's overall descriptor, so
          // there is one line for each type header and not for each element. The individual
          // descriptors are then skipped as bare 4-byte headers.
          t = w.next(&n);
          // This break leaves only the switch; the outer loop ends because the failed step has
          // cleared w.ok.
          if (!t) break;
          if (type == 0x0C)
            UART_Print("                          7SEG%u ", ++displays);
          else
            UART_Print("                          FAN%u  ", ++fans);
          print_text("                        ,%c%c%c%c\n", t, n, 0);
          w.skip(4 * possible);
          break;
        case 0x02:
        case 0x07: {
          w.skip(4);  // the overall descriptor, taken as empty
          u32 saved = w.at;
          t = w.next(&n);
          if (!t) break;
          // The first individual descriptor is read ahead as a probe. Without text the whole group
          // is taken as bare headers; otherwise the walk goes back and reads each one.
          if (n == 0) {
            w.at = saved;
            w.skip(4 * possible);
            break;
          }
          w.at = saved;
          for (u32 k = 0; k < possible && w.ok; ++k) {
            t = w.next(&n);
            if (!t) break;
            if (type == 0x02) {
              UART_Print("                          PWR%u  ", k);
              print_text("                        ,%c%c%c%c\n", t, n, 0);
            } else if (k < 2) {
              UART_Print("                          IOM%u  ", k + 1);
              // The IO module's version sits at characters 26 to 29 of its text, while the other
              // components have theirs at the start.
              print_text(",%c%c%c%c", t, n, 26);
              UART_Print("\n");
            } else if (k == 2) {
              UART_Print("                          HMPIC ");
              print_text(",%c%c%c%c\n", t, n, 0);
            } else if (k == 3) {
              UART_Print("                          LEDC  ");
              print_text(",%c%c%c%c\n", t, n, 0);
            }
          }
          break;
        }
        case 0x04:
        case 0x17:
        case 0x19:
          w.skip(4 * (possible + 1));
          break;
        case 0x18:
        case 0xFF: {
          u32 saved = w.at;
          t = w.next(&n);
          if (!t) break;
          w.at = saved;
          // The overall descriptor's text length is taken to hold for each descriptor of the
          // group. With 12 bytes of text and 3 elements the walk moves on by 16 * 4 = 64 bytes.
          w.skip((4 + n) * (possible + 1));
          break;
        }
        default:
          w.skip(4 * (possible + 1));
          break;
      }
    }
  }
  __mem_free(MEM_POOL_SHRAM, page);
}
