// MODE SENSE (6) and (10) of a volume: the mode parameter header, an
// optional block descriptor and the mode pages, current or default values,
// or the masks of changeable values. Nothing is changeable: every mask keeps
// its page's code and length and has no parameter bit set.
#include "halapi/hal_api.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "scsi/emulation.h"
#include "scsi/reply.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "scsi/volume_fields.h"

namespace {

constexpr u8 OP_MODE_SENSE_10 = 0x5A;
constexpr u8 PAGE_ALL = 0x3F;
constexpr u8 PC_CHANGEABLE = 1;
constexpr u8 PC_SAVED = 3;

struct mode_page {
  u8 code;
  u8 length;  // bytes, header included
  u8 header;  // bytes of page code, subpage and length
  u8 bytes[24];
};

// The templates; run-time values are filled into a copy.
constexpr mode_page page_01 = {0x01, 12, 2, {0x01, 0x0A, 0xC0, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0}};
constexpr mode_page page_03 = {0x03, 24, 2, {0x03, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0x02, 0x00, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0}};
constexpr mode_page page_04 = {0x04, 24, 2, {0x04, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x98, 0, 0}};  // 15,000 rpm
constexpr mode_page page_08 = {0x08, 20, 2, {0x08, 0x12, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9F,
                                             0x02, 0x7C, 0, 0, 0, 0, 0, 0, 0, 0}};
constexpr mode_page page_0A = {0x0A, 12, 2, {0x0A, 0x0A, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}};
constexpr mode_page page_19 = {0x19, 8, 4, {0x59, 0x01, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00}};  // subpage 1: SAS phy
constexpr mode_page page_1C = {0x1C, 12, 2, {0x1C, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// Page 0x3F: every page but the SAS phy subpage, in this order (104 bytes).
constexpr const mode_page* all_pages[] = {&page_01, &page_03, &page_04, &page_08, &page_0A, &page_1C};
constexpr u32 all_pages_length() {
  u32 n = 0;
  for (const mode_page* p : all_pages) n += p->length;
  return n;
}
static_assert(all_pages_length() == 104);

const mode_page* find_page(u8 code) {
  switch (code) {
    case 0x01: return &page_01;
    case 0x03: return &page_03;
    case 0x04: return &page_04;
    case 0x08: return &page_08;
    case 0x0A: return &page_0A;
    case 0x19: return &page_19;
    case 0x1C: return &page_1C;
    default: return nullptr;
  }
}

// Appends one page: values, or the mask of changeable values.
u32 put_page(u8* out, const mode_page& page, bool masks, const logical_data* ld) {
  if (masks) {
    vmk_Memset(out, 0, page.length);
    vmk_Memcpy(out, page.bytes, page.header);
    return page.length;
  }
  vmk_Memcpy(out, page.bytes, page.length);
  switch (page.code) {
    case 0x03:
      out[11] = unit_sectors_per_track(ld);
      break;
    case 0x04: {
      // Each cylinder field is 24 bits, most significant byte first, as
      // the geometry page of the vital product data reports the count.
      u16 cylinders = unit_cylinders(ld);
      constexpr u32 fields[] = {2, 6, 9};
      for (u32 at : fields) {
        out[at] = 0;
        out[at + 1] = static_cast<u8>(cylinders >> 8);
        out[at + 2] = static_cast<u8>(cylinders);
      }
      out[5] = unit_heads(ld);
      break;
    }
    case 0x08:
      out[2] = cache_board_present ? 0x00 : 0x01;  // read cache disabled without a cache
      break;
    default:
      break;
  }
  return page.length;
}

}  // namespace

u32 scsi_ModeSense(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  logical_data* ld = sanity_check_logical_unit(request);
  if (!ld) return 1;

  const u8* cdb = request->cdb;
  const bool ten = cdb[0] == OP_MODE_SENSE_10;
  const u8 control = cdb[2] >> 6;
  const u8 code = cdb[2] & 0x3F;
  if (control == PC_SAVED) return scsi_illegal_request(request, 0x39);  // saving parameters not supported
  if (code != 0x00 && code != PAGE_ALL && !find_page(code)) return scsi_illegal_request(request, 0x24);

  const u32 allocation = ten ? get_be16(cdb + 7) : cdb[4];
  const bool dbd = cdb[1] & 0x08;
  const bool long_lba = ten && (cdb[1] & 0x10);
  const u32 header = ten ? 8 : 4;
  const u32 descriptor = dbd ? 0 : long_lba ? 16 : 8;
  const bool write_protected = ld->more_unit_flags & UNIT_FLAG_WRITES_REFUSED;

  u8 reply[8 + 16 + all_pages_length()] = {};
  u32 length = header + descriptor;
  const bool masks = control == PC_CHANGEABLE;
  if (code == PAGE_ALL) {
    for (const mode_page* p : all_pages) length += put_page(reply + length, *p, masks, ld);
  } else if (code != 0x00) {
    length += put_page(reply + length, *find_page(code), masks, ld);
  }

  u8* d = reply + header;
  if (descriptor == 8) {
    d[5] = 0x00, d[6] = 0x02, d[7] = 0x00;  // block count 0, 512-byte blocks
  } else if (descriptor == 16) {
    put_be32(d + 12, 0x200);
  }
  if (ten) {
    put_be16(reply, length - 2);
    reply[3] = write_protected ? 0x80 : 0x00;
    reply[4] = long_lba ? 0x01 : 0x00;
    put_be16(reply + 6, descriptor);
  } else {
    reply[0] = static_cast<u8>(length - 1);
    reply[2] = write_protected ? 0x80 : 0x00;
    reply[3] = static_cast<u8>(descriptor);
  }

  u32 sent = length < allocation ? length : allocation;
  (void)scsi_send(request, reply, sent, 0);
  u32 host = scsi_host_buffer_bytes(request);
  if (host > sent) scsi_set_underrun(request, host - sent);
  return 1;
}
