// The diagnostics' enclosure requests: SEP buffers, SES element counts,
// status and control, a SEP's expanders and IO modules, and the per-phy
// rate and drive maps of an expander; with the lookups they are built from.
//
// PARSE task (the enclosure LED test calls the lookups from the background
// task). The SES commands wait, so none is sent with the global lock held;
// the page buffers are read and changed under it.
#include <cstring>

#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "diag/diag.h"
#include "encl/encl_services.h"
#include "encl/ses_pages.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "scsi/reply.h"

namespace {

constexpr u8 kStatusError = 4;
constexpr u8 kStatusInvalid = 16;
constexpr u8 kDirectionWrite = 0x27;
constexpr u32 kBufferPiece = 8192;
constexpr u32 kBufferSlack = 1024;
constexpr u32 kCopyFromHost = 10;  // by the processor, no bridge attribute
constexpr u32 kCopyToHost = 11;
constexpr u8 kStatusPage = 0x02;
constexpr u8 kPageFormat = 0x10;
constexpr u8 kTypeDisk1 = 1, kTypeDisk2 = 2, kTypeExpander = 5, kTypeSep = 6, kTypeNone = 255;
constexpr u16 kNoAttached = 0xFFFF;
// Stands in for a table index where the neighbour is the controller itself. Code must test for it
// before calling pal_device, because the controller's rates are kept in PALMGR.LinkRate and not in
// a device entry.
constexpr u16 kController = 0xFFFE;
// The maps are u64, so loops that shift 1ull by a phy or bay number stop at 64; a larger shift is
// undefined in C++.
constexpr u32 kMapBits = 64;

// The page set of the box's active IO module, or null.
ses_page_set* active_pages(sas_enclosure_box* b) {
  // active_iom indexes io_module, and 0 and 1 are the values accepted. Callers treat null the same
  // way whether the box is missing or the index is out of range.
  if (!b || b->active_iom > 1) return nullptr;
  return &b->io_module[b->active_iom].ses_pages;
}

// The n-th (from 1) type header of the element type in the set's
// configuration page: its element count, and in *position the number of
// descriptors before its overall element. False when there is none.
bool find_header(const ses_page_set& s, u32 instance, u32 type, u32* count, u32* position) {
  const u8* h;
  u32 n;
  if (!ses_type_headers(s, &h, &n)) return false;
  u32 at = 0, seen = 0;
  for (u32 i = 0; i < n; ++i) {
    // Type headers are 4 bytes each: the element type in byte 0 and the count of individual
    // elements in byte 1. The pre-increment of seen runs on a type match alone, so instance 2
    // finds the second header of that type even with other types in between.
    if (h[4 * i] == type && ++seen == instance) {
      *count = h[4 * i + 1];
      *position = at;
      return true;
    }
    // The extra 1 is the overall element that precedes the individual ones of each header. With
    // counts 12 and 2, the second header gets position 13: one overall plus twelve individual
    // descriptors lie before it.
    at += h[4 * i + 1] + 1u;
  }
  return false;
}

// The individual descriptors of the header in a page buffer of `size`
// bytes: their first byte, and how many of them lie wholly in the buffer.
u8* descriptors(u8* page, u32 size, u32 position, u32 count, u32* in_page) {
  *in_page = 0;
  if (!page) return nullptr;
  // Skips the 8-byte page header, the descriptors before this header and its own overall element.
  // Position 13 gives 8 + 4 * 14 = 64.
  const u32 first = 8 + 4 * (position + 1);
  // Must precede the subtraction below, which is unsigned and would wrap to a huge room if first
  // lay beyond the buffer. At first 64 and size 72 there is room for two descriptors, even if the
  // header declares more.
  if (first >= size) return nullptr;
  u32 room = (size - first) / 4;
  *in_page = count < room ? count : room;
  return page + first;
}

// The full element count of the first and second headers of a type.
u32 total_elements(u32 device, u32 type) {
  u32 position;
  // Each count is a single header byte, so the sum can reach 510. Buffer sizes must come from this
  // u32 and not from the u8 result of GetTotalNumberOfElements.
  return GetNumberOfElements(device, 1, type, &position) + GetNumberOfElements(device, 2, type, &position);
}

// The link-rate limits of the port a device's active path runs on.
void port_limits(const PALDeviceInfo_t* d, u8* min, u8* max) {
  // The mask bounds the path index without a separate test, which relies on PAL_MAX_PATHS being a
  // power of two.
  const PALPath_t& p = d->Path[d->ActivePath & (PAL_MAX_PATHS - 1)];
  const PALRootRecord* root = p.PALRootPtr;
  // The path's own root record is preferred; the adapter number is the fallback, and is range
  // checked before it indexes PALRoot.
  if (!root && p.Adapter < PAL_MAX_ADAPTERS) root = &PALRoot[p.Adapter];
  *min = root ? root->min_link_rate : 0;
  *max = root ? root->max_link_rate : 0;
}

void send(logical_request* request, const void* bytes, u32 length) { bmic_send(request, bytes, length); }

void send_map(logical_request* request, u64 map) {
  u8 reply[8];
  // The low half goes first, so the host gets one little-endian 64-bit value: map bit 0 is bit 0
  // of byte 0, and bit 9 is bit 1 of byte 1.
  put_le32(reply, static_cast<u32>(map));
  put_le32(reply + 4, static_cast<u32>(map >> 32));
  send(request, reply, sizeof reply);
}

}  // namespace

sas_enclosure_box* GetEnclosureData(u32 device) { return diag_ses_box(device); }

u64 BuildDriveMap(u32 device) {
  sas_enclosure_box* b = diag_ses_box(device);
  return b ? b->drive_present_map : 0;
}

// A return of 0 has two forms: *position is 0 when the device has no usable page set, and 0xFFFF
// when the configuration page lacks such a header. The lock covers the lookup, so callers must not
// hold it across a later SES command.
u32 GetNumberOfElements(u32 device, u32 instance, u32 type, u32* position) {
  *position = 0;
  OS_global_lock_guard g;
  ses_page_set* s = active_pages(diag_ses_box(device));
  if (!s) return 0;
  u32 count;
  if (!find_header(*s, instance, type, &count, position)) {
    *position = 0xFFFF;
    return 0;
  }
  return count;
}

u8 GetTotalNumberOfElements(u32 device, u32 type) { return static_cast<u8>(total_elements(device, type)); }

// The count returned here is the number of descriptors that fit in the control page, which can be
// smaller than the header's element count. It is 0 whenever null is returned.
u8* GetEnclosureControl(u32 device, u32 instance, u32 type, u32* count) {
  *count = 0;
  OS_global_lock_guard g;
  ses_page_set* s = active_pages(diag_ses_box(device));
  u32 n, position;
  if (!s || !find_header(*s, instance, type, &n, &position)) return nullptr;
  return descriptors(s->control_page, s->status_length, position, n, count);
}

u32 diag_ses_received_page(u32 device, u8* buffer, u32 length) {
  return ses_received_diags_page(kStatusPage, device, buffer, length);
}

u32 diag_ses_send_page(u32 device, u8* buffer, u32 length) {
  return ses_send_diags_page(kPageFormat, device, buffer, length, 1, 0);
}

u32 SendEnclosureControl(u32 device) {
  sas_enclosure_box* b = diag_ses_box(device);
  ses_page_set* s = active_pages(b);
  // The length field occupies bytes 2 and 3, so fewer than 4 bytes cannot be read. Status 4 is
  // above 3 and therefore counts as a failure for the callers.
  if (!s || !s->control_page || s->status_length < 4) return 4;
  // The page's length field counts the bytes after itself, hence the 4 added: a field of 60 means
  // 64 bytes on the wire. The cap below keeps a larger field from sending bytes past the buffer.
  u32 length = get_be16(s->control_page + 2) + 4;
  if (length > s->status_length) length = s->status_length;
  return diag_ses_send_page(b->active_sep, s->control_page, length);
}

u32 DiagGetLinkRate(u32 device, u32 phy) {
  if (device == kController) return phy < PAL_MAX_CTLR_PHYS ? PALMGR.LinkRate[phy] : 0;
  const PALDeviceInfo_t* d = pal_device(device);
  return d && phy < PAL_MAX_EXP_PHYS ? d->PhyLinkRate[phy] : 0;
}

// Bits are numbered by bay, not by phy. With first_bay_phy_index 8, a drive link on phy 10 sets
// bit 2. A bay counts when its phy's rate lies within the limits of the port that leads to the
// device.
u64 BuildPhyMap(u32 device) {
  sas_enclosure_box* b = diag_ses_box(device);
  const PALDeviceInfo_t* d = pal_device(device);
  if (!b || !d) return 0;
  u8 min, max;
  port_limits(d, &min, &max);
  u64 map = 0;
  for (u32 i = 0; i < b->bay_count && i < kMapBits; ++i) {
    const u32 phy = b->first_bay_phy_index + i;
    // Later bays have higher phy numbers still, so the loop can end here instead of skipping.
    if (phy >= PAL_MAX_EXP_PHYS) break;
    const u8 rate = d->PhyLinkRate[phy];
    if (rate >= min && rate <= max) map |= 1ull << i;
  }
  return map;
}

// Fills three maps indexed by phy and returns the expander's full NumPhys, which may exceed the
// number of phys that were mapped. For a device that is not an expander the maps stay zero and the
// return is 0. A rate of 0xFF accepts any rate within the port limits.
u32 GetExpanderMap(u32 expander, diag_expander_map* out, u32 rate) {
  vmk_Memset(out, 0, sizeof *out);
  out->expander = expander;
  const PALDeviceInfo_t* x = pal_device(expander);
  // Only an expander has attached devices per phy.
  if (!x || x->PALDeviceType != kTypeExpander) return 0;
  u8 min, max;
  port_limits(x, &min, &max);
  u32 phys = x->NumPhys;
  if (phys > PAL_MAX_EXP_PHYS) phys = PAL_MAX_EXP_PHYS;
  if (phys > kMapBits) phys = kMapBits;
  for (u32 i = 0; i < phys; ++i) {
    const u16 attached = x->PhyToIndex[i];
    if (attached == kNoAttached) continue;
    // Stays 0 for the controller, which has no table entry here, so the drive test at the end of
    // the loop does not match it.
    u8 type = 0;
    if (attached != kController) {
      const PALDeviceInfo_t* a = pal_device(attached);
      if (!a) continue;
      type = a->PALDeviceType;
      // SEPs and empty table entries are left out of all the maps, even when the phy has a link
      // rate.
      if (type == kTypeSep || type == kTypeNone) continue;
    }
    const u8 r = x->PhyLinkRate[i];
    // The host map is set inside this test, so it is a subset of the rate map. The drive map is
    // set outside it and does not depend on the requested rate.
    if (r >= min && r <= max && (rate == 0xFF || r == rate)) {
      out->rate_map |= 1ull << i;
      if (attached == kController) out->host_map |= 1ull << i;
    }
    if (type == kTypeDisk1 || type == kTypeDisk2) out->drive_map |= 1ull << i;
  }
  return x->NumPhys;
}

// Refreshes the box's status page, then copies the header's individual descriptors to out. The
// return is the header's full element count, even if out or the page holds fewer. *read_status
// becomes nonzero when the receive itself failed; a wrong box, protocol or header gives 0 with
// *read_status 0.
u32 diag_ses_get_status_page(u32 box, u32 instance, u32 type, u8* out, u32 out_size, u32* read_status) {
  if (read_status) *read_status = 0;
  if (box >= SAS_REAL_BOXES) return 0;
  sas_enclosure_box* b = &sas_enclosure[box];
  if (b->protocol != ENCL_MGMT_SES) return 0;
  ses_page_set* s = active_pages(b);
  if (!s || !s->status_page || s->status_length < 4) {
    UART_Print("pstatus_page error\n");
    return 0;
  }
  u32 length = get_be16(s->status_page + 2) + 4;
  if (length > s->status_length) length = s->status_length;
  const u32 status = diag_ses_received_page(b->active_sep, s->status_page, length);
  // Statuses 1 to 3 are accepted, and the page is used as if the read had returned 0.
  if (status > 3) {
    UART_Print("STATUS NOT OK\n");
    if (read_status) *read_status = status;
    return 0;
  }
  OS_global_lock_guard g;
  u32 count, position, in_page;
  if (!find_header(*s, instance, type, &count, &position)) return 0;
  const u8* from = descriptors(s->status_page, s->status_length, position, count, &in_page);
  // Clamps to whole 4-byte descriptors. An out_size of 0 makes in_page 0, so a caller may then
  // pass a null out.
  if (in_page > out_size / 4) in_page = out_size / 4;
  if (from && in_page) vmk_Memcpy(out, from, 4 * in_page);
  return count;
}

// Merges the caller's control bytes into the cached control page and sends the whole page. Bits
// cleared in mask keep their old value: page byte 0x81, mask 0x0F and control 0x25 give 0x80 |
// 0x05 = 0x85. The change stays in the cached page for later sends.
u32 SetSelectedEnclosureControl(u32 device, u32 type, const u8* control, u32 control_size, const u8* mask) {
  sas_enclosure_box* b = diag_ses_box(device);
  if (!b) return 4;
  {
    // The guard ends with this block, before SendEnclosureControl, because the send waits.
    OS_global_lock_guard g;
    ses_page_set* s = active_pages(b);
    if (!s || !s->control_page) return 4;
    // Runs on across both headers: the control values for the second header follow directly after
    // those used for the first. A missing header uses up none.
    u32 k = 0;
    for (u32 instance = 1; instance <= 2; ++instance) {
      u32 count, position, in_page;
      if (!find_header(*s, instance, type, &count, &position)) continue;
      u8* d = descriptors(s->control_page, s->status_length, position, count, &in_page);
      for (u32 e = 0; d && e < in_page && k + 4 <= control_size; ++e, k += 4)
        for (u32 i = 0; i < 4; ++i)
          d[4 * e + i] = static_cast<u8>((d[4 * e + i] & ~mask[i]) | (control[k + i] & mask[i]));
    }
  }
  return SendEnclosureControl(device);
}

u32 EnclosureReadWrite(logical_request* request) {
  const u8* cdb = request->cdb;
  // Any direction byte other than 0x27 is handled as a read.
  const u8 opcode = cdb[0] == kDirectionWrite ? OP_WRITE_BUFFER : OP_READ_BUFFER;
  const u32 length = bmic_host_bytes(request);
  // The comparison keeps length + 1024 from wrapping round to a small allocation that the loop
  // below would overrun.
  auto* buffer = length <= ~0u - kBufferSlack
                     ? static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length + kBufferSlack))
                     : nullptr;
  if (!buffer) {
    request->Status = kStatusInvalid;
    return 1;
  }
  // A read that fails part way still copies the whole length to the host, so the part not filled
  // must be zeros and not old pool contents.
  vmk_Memset(buffer, 0, length);
  // Data that did not come from the host is never written.
  if (opcode == OP_WRITE_BUFFER && length &&
      MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(buffer), length, 0, kCopyFromHost, nullptr)) {
    __mem_free(MEM_POOL_SHRAM, buffer);
    request->Status = kStatusError;
    return 1;
  }
  const u32 device = diag_device(request);
  u32 offset = get_le32(cdb + 10);
  u32 status = 0;
  for (u32 done = 0; done < length;) {
    // A length of 20000 goes out as pieces of 8192, 8192 and 3616 bytes. With length 0 no command
    // is sent and the status stays 0.
    const u32 piece = length - done < kBufferPiece ? length - done : kBufferPiece;
    // cdb[4] fills the top byte and the offset goes below it: cdb[4] = 2 with offset 0x1800 gives
    // 0x02001800.
    const u64 block = (static_cast<u32>(cdb[4]) << 24) + (offset % 65536);
    status = internal_command2(opcode, 1, device, nullptr, block, buffer + done, piece);
    // A piece that failed ends the transfer: the pieces after it would
    // hide its status.
    if (status) break;
    done += piece;
    offset += piece;
  }
  if (opcode == OP_READ_BUFFER && length)
    MEM_SGHostCopy(request, reinterpret_cast<uintptr_t>(buffer), length, 0, kCopyToHost, nullptr);
  __mem_free(MEM_POOL_SHRAM, buffer);
  request->Status = static_cast<u8>(status);
  return 1;
}

u32 DiagGetNumberOfElements(logical_request* request) {
  const u32 device = diag_device(request);
  const u32 type = diag_selector(request) & 0xFF;
  if (!diag_ses_box(device)) {
    UART_Print("BAD ENCLOSURE HANDLE\n");
    // Nothing was read: the host's whole buffer is left over.
    send(request, nullptr, 0);
    return 1;
  }
  const u8 n = GetTotalNumberOfElements(device, type);
  UART_Print("Number of elements of type 0x%02X is %u\n", type, n);
  send(request, &n, 1);
  return 1;
}

u32 GetEnclosurePageStatus(logical_request* request) {
  const u32 device = diag_device(request);
  const u32 selector = diag_selector(request);
  const u32 type = selector & 0xFF;
  UART_Print("Get page status of ElementType 0x%04X\n", selector);
  sas_enclosure_box* b = diag_ses_box(device);
  if (!b) {
    send(request, nullptr, 0);
    return 1;
  }
  const u32 box = drive_params[device].box_index;
  // Sized by the full count: the two headers together may hold more than
  // 255 elements.
  const u32 total = total_elements(device, type);
  const u32 size = 4 * total;
  u8* out = size ? static_cast<u8*>(bmic_alloc(size)) : nullptr;
  if (size && !out) {
    request->Status = 4;
    return 1;
  }
  u32 failed1, failed2;
  const u32 first = diag_ses_get_status_page(box, 1, type, out, size, &failed1);
  // The second header's descriptors follow the first's. With 12 and 4 elements, size is 64, the
  // second call writes at byte 48 and has 16 bytes left. The clamp keeps size - at from wrapping
  // if the count read now exceeds the one used for sizing.
  const u32 at = 4 * first < size ? 4 * first : size;
  diag_ses_get_status_page(box, 2, type, out ? out + at : nullptr, size - at, &failed2);
  // Both calls set their failure value on every path, so neither is read uninitialized. The first
  // failure wins; the reply is sent either way.
  if (failed1 || failed2) request->Status = static_cast<u8>(failed1 ? failed1 : failed2);
  // With no element the reply is empty, and the host's buffer is left over.
  send(request, out, size);
  if (out) bmic_free(out);
  return 1;
}

u32 DiagSetEnclosureControl(logical_request* request) {
  const u32 device = diag_device(request);
  const u32 type = diag_selector(request) & 0xFF;
  const u32 total = total_elements(device, type);
  const u32 host = bmic_host_bytes(request);
  u8* data = host ? static_cast<u8*>(bmic_alloc(host)) : nullptr;
  if (host && !data) {
    request->Status = 4;
    return 1;
  }
  if (host) bmic_receive(request, data, host);
  UART_Print("Setting Element type 0x%02X\n", type);
  // The host must send a control value for every element.
  if (host < 4 * total) {
    if (data) bmic_free(data);
    request->Status = kStatusInvalid;
    return 1;
  }
  u8 mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The check above makes the subtraction unwrapped. For 16 elements the host sends 64 control
  // bytes, and bytes 64 to 67 are taken as the mask if present; otherwise all bits are replaced.
  if (host - 4 * total >= 4) vmk_Memcpy(mask, data + 4 * total, 4);
  const u32 status = SetSelectedEnclosureControl(device, type, data, 4 * total, mask);
  // A device without an SES box also gets 4 from the call, but the second test leaves the
  // request's status untouched in that case.
  if (status > 3 && diag_ses_box(device)) request->Status = static_cast<u8>(status);
  if (data) bmic_free(data);
  return 1;
}

u32 GetEnclosureExpanders(logical_request* request) {
  const u32 device = diag_device(request);
  // One 16-bit slot for the count and one for every device table entry, so the list fits even if
  // each entry were an expander of this box.
  u8 reply[2 * (PAL_DEVICE_TABLE_ENTRIES + 1)] = {};
  u32 count = 0;
  if (diag_ses_box(device)) {
    const u8 box = drive_params[device].box_index;
    // 0xFFFF both starts the walk and marks its end. Expanders belong to the SEP if they share its
    // box index.
    for (u32 x = FindNextDevice(0xFFFF, kTypeExpander, nullptr); x != 0xFFFF;
         x = FindNextDevice(x, kTypeExpander, nullptr)) {
      if (drive_params[x].box_index != box) continue;
      put_le16(reply + 2 + 2 * count, x);
      ++count;
    }
    put_le16(reply, count);
    UART_Print("NUMBER OF EXPANDERS for SEP %u = %u\n", device, count);
  }
  send(request, reply, 2 * (count + 1));
  return 1;
}

u32 diag_expander_rate_map(logical_request* request) {
  const u32 device = diag_device(request);
  const u32 req = diag_request_byte(request);
  // Request 24 narrows the map to one rate, taken as the selector plus 8: selector 2 asks for rate
  // 10. Other requests use 0xFF, any rate.
  const u32 rate = req == 24 ? static_cast<u8>(diag_selector(request) + 8) : 0xFF;
  diag_expander_map m;
  const u32 phys = GetExpanderMap(device, &m, rate);
  UART_Print("Expander %u PHY RATE (%u phys)\n", device, phys);
  UART_Print("RATE MAP  = 0x%016llX\n", static_cast<unsigned long long>(m.rate_map));
  UART_Print("DRIVE MAP = 0x%016llX\n", static_cast<unsigned long long>(m.drive_map));
  send_map(request, req == 22 ? m.drive_map : m.rate_map);
  return 1;
}

u32 DiagGetBoxDriveMap(logical_request* request) {
  send_map(request, BuildDriveMap(diag_device(request)));
  return 1;
}

u32 DiagGeIOtModuleInfo(logical_request* request) {
  u8 reply[6] = {0, 0, ' ', ' ', ' ', ' '};
  sas_enclosure_box* b = diag_ses_box(diag_device(request));
  if (b) {
    reply[0] = b->num_iom;
    reply[1] = b->io_module_present_map;
    // The reply has room for two modules, so the loop stops at 2 whatever num_iom says. A module
    // whose SEP has no box keeps the two spaces set above.
    for (u32 k = 0; k < b->num_iom && k < 2; ++k) {
      sas_enclosure_box* other = diag_ses_box(b->io_module[k].sep_index);
      if (!other) continue;
      // High byte first, unlike the little-endian maps: a port_id of 0x3145 is sent as 0x31, 0x45.
      reply[2 + 2 * k] = static_cast<u8>(other->port_id >> 8);
      reply[3 + 2 * k] = static_cast<u8>(other->port_id);
    }
  }
  send(request, reply, sizeof reply);
  return 1;
}

u32 diag_device_wwid(logical_request* request) {
  // Stays all zero when the device is not found, and the reply is still 8 bytes long.
  u8 wwid[8] = {};
  const PALDeviceInfo_t* d = pal_device(diag_device(request));
  if (d) vmk_Memcpy(wwid, d->Path[d->ActivePath & (PAL_MAX_PATHS - 1)].SASAddress, sizeof wwid);
  zprintbuf("Returning WWID", wwid, sizeof wwid);
  send(request, wwid, sizeof wwid);
  return 1;
}
