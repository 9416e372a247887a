// INQUIRY: the standard data and the vital product data pages of every
// volume and of the controller LUN. Answered for any LUN, configured or not:
// it is how the host learns what sits at an address.
#include "halapi/ciss.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/version.h"
#include "ris/ris.h"
#include "scsi/emulation.h"
#include "scsi/emulation_services.h"
#include "scsi/reply.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "scsi/volume_fields.h"

namespace {

constexpr u32 REPLY_BUFFER = 64;
constexpr u32 STANDARD_LENGTH = 56;
constexpr u8 TYPE_DIRECT_ACCESS = 0x00;
constexpr u8 TYPE_NOT_CONNECTED = 0x20;  // qualifier 1: not connected, direct access
constexpr u8 TYPE_NO_LUN = 0x7F;         // qualifier 3: no device at this LUN
constexpr u8 TYPE_CONTROLLER = 0x0C;

enum vpd_page : u8 {
  VPD_SUPPORTED = 0x00,
  VPD_SERIAL = 0x80,
  VPD_IDENTIFICATION = 0x83,
  VPD_BLOCK_LIMITS = 0xB0,
  VPD_CHARACTERISTICS = 0xB1,
  VPD_GEOMETRY = 0xC1,
  VPD_OFFLOAD = 0xC2,
};
constexpr u8 volume_pages[] = {VPD_SUPPORTED,    VPD_SERIAL,          VPD_IDENTIFICATION, VPD_BLOCK_LIMITS,
                               VPD_CHARACTERISTICS, VPD_GEOMETRY, VPD_OFFLOAD};
constexpr u8 controller_pages[] = {VPD_SUPPORTED, VPD_SERIAL, VPD_IDENTIFICATION};

// Copies text into an identification field, padding with spaces where the
// text is shorter than the field.
void put_text(u8* field, const char* text, u32 width) {
  for (u32 i = 0; i < width; ++i) {
    field[i] = static_cast<u8>(text && *text ? *text : ' ');
    if (text && *text) ++text;
  }
}

// The fields both standard replies share from byte 2 on.
void put_standard(u8* b, u8 version, const char* vendor, const char* product) {
  b[2] = version;
  b[3] = 0x12;  // response data format 2, hierarchical addressing
  b[4] = STANDARD_LENGTH - 5;
  b[7] = 0x02;  // command queuing
  put_text(b + 8, vendor, 8);
  put_text(b + 16, product, 16);
  put_text(b + 32, fw_rev_string, 4);
}

u32 put_page_list(u8* b, const u8* pages, u32 count) {
  put_be16(b + 2, count);
  for (u32 i = 0; i < count; ++i) b[4 + i] = pages[i];
  return 4 + count;
}

// The controller's serial number, the same for every LUN, with the NUL
// bytes of a blank or short number shown as spaces.
u32 put_serial_page(u8* b) {
  put_be16(b + 2, 16);
  for (u32 i = 0; i < 16; ++i) b[4 + i] = board_serial_number[i] ? board_serial_number[i] : ' ';
  return 20;
}

u32 volume_page(u8* b, u8 page, u32 unit, const logical_data* ld) {
  b[1] = page;
  switch (page) {
    case VPD_SUPPORTED:
      return put_page_list(b, volume_pages, sizeof volume_pages);
    case VPD_SERIAL:
      return put_serial_page(b);
    case VPD_IDENTIFICATION:
      put_be16(b + 2, 28);
      b[4] = 0x01;  // binary
      b[5] = 0x03;  // NAA, associated with the LUN
      b[7] = 16;
      vmk_Memcpy(b + 8, ld->inquiry_vpd_page_83_id, 16);
      b[24] = 0x01;  // binary, vendor specific
      b[27] = 4;
      b[28] = static_cast<u8>(unit);
      return 32;
    case VPD_BLOCK_LIMITS:
      put_be16(b + 2, 0x3C);
      put_be16(b + 6, ld->distribution_factor);   // optimal transfer length granularity: one strip
      put_be32(b + 8, 0x0000FFFF);                // maximum transfer length
      put_be32(b + 12, unit_blocks_per_row(ld));  // optimal transfer length: one full row
      return 64;
    case VPD_CHARACTERISTICS:
      put_be16(b + 2, 0x3C);
      if (ld->drive_type_mix >= 4 && ld->drive_type_mix <= 6) put_be16(b + 4, 0x0001);  // non-rotating
      return 64;
    case VPD_GEOMETRY:
      put_be16(b + 2, 8);
      put_be16(b + 4, unit_cylinders(ld));
      b[6] = unit_heads(ld);
      b[7] = unit_sectors_per_track(ld);
      b[8] = ld->fault_tolerance;
      return 12;
    case VPD_OFFLOAD:
      put_be16(b + 2, 4);
      b[4] = static_cast<u8>((get_raid_offload_configured(unit) ? 0x01 : 0) |
                             (get_raid_accel_io_path_enabled(unit) ? 0x02 : 0));
      return 8;
    default:
      return 0;
  }
}

u32 controller_page(u8* b, u8 page) {
  b[0] = TYPE_CONTROLLER;
  b[1] = page;
  switch (page) {
    case VPD_SUPPORTED:
      return put_page_list(b, controller_pages, sizeof controller_pages);
    case VPD_SERIAL:
      return put_serial_page(b);
    case VPD_IDENTIFICATION:
      put_be16(b + 2, 28);
      b[4] = 0x02;  // ASCII
      b[5] = 0x00;  // vendor specific, associated with the LUN
      b[7] = 16;
      vmk_Memcpy(b + 8, board_serial_number, 16);
      b[24] = 0x01;
      b[27] = 4;
      return 32;
    default:
      return 0;
  }
}

// A page the LUN does not have, or a page code without EVPD: ILLEGAL
// REQUEST, invalid field in the CDB, naming CDB byte 2.
void refuse_page(logical_request* request, u8 page) {
  scsi_invalid_field(request, cdb_field_offset(2), 1, page);
  scsi_illegal_request(request, 0x24);
}

u8* reply_buffer() {
  auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, REPLY_BUFFER));
  vmk_Memset(b, 0, REPLY_BUFFER);
  return b;
}

void finish(logical_request* request, u8* b, u32 length) {
  if (length) scsi_send_reply(request, b, length, get_be16(request->cdb + 3));
  __mem_free(MEM_POOL_LPRAM, b);
}

}  // namespace

u32 scsi_Inquiry(logical_request* request) {
  return scsi_to_controller(request) ? scsi_ControllerInquiry(request) : scsi_VolumeInquiry(request);
}

u32 scsi_VolumeInquiry(logical_request* request) {
  const u8* cdb = request->cdb;
  const bool evpd = cdb[1] & 0x01;
  const u8 page = cdb[2];
  const u32 unit = request->unit;
  const logical_data* ld = unit < MAX_LOGICAL_UNITS ? get_logical_data(unit) : nullptr;
  u8* b = reply_buffer();
  u32 length = 0;

  if (!ld || ld->volume_state == VOL_STATE_UNUSED || (!evpd && page == 0)) {
    if (unit >= MAX_LOGICAL_UNITS) {
      b[0] = TYPE_NO_LUN;
    } else if (!ld) {
      b[0] = TYPE_NOT_CONNECTED;
    } else {
      switch (ld->volume_state) {
        case VOL_STATE_FAILED:
        case VOL_STATE_UNUSED:
        case VOL_STATE_WRONG_REPLACE:
        case VOL_STATE_LOOSE_CABLE:
        case VOL_STATE_NOT_AVAILABLE:
          b[0] = TYPE_NOT_CONNECTED;
          break;
        default:
          b[0] = TYPE_DIRECT_ACCESS;
      }
      if (ld->more_unit_flags & UNIT_FLAG_REMOVABLE) b[1] = 0x80;
    }
    put_standard(b, 0x05, "ZK", "LOGICAL VOLUME");
    length = STANDARD_LENGTH;
  } else if (evpd) {
    length = volume_page(b, page, unit, ld);
  }
  if (length == 0) refuse_page(request, page);
  finish(request, b, length);
  return 1;
}

u32 scsi_ControllerInquiry(logical_request* request) {
  const u8* cdb = request->cdb;
  const bool evpd = cdb[1] & 0x01;
  const u8 page = cdb[2];
  u8* b = reply_buffer();
  u32 length = 0;
  if (evpd) {
    length = controller_page(b, page);
  } else if (page == 0) {
    b[0] = TYPE_CONTROLLER;
    b[6] = 0x10;  // multiple ports
    put_standard(b, AlphaHost == 1 ? 0x02 : 0x05, board_vendor_id(), board_product_id());
    b[36] = static_cast<u8>('A' + asic_version);  // the board's revision letter
    length = STANDARD_LENGTH;
  }
  if (length == 0) refuse_page(request, page);
  finish(request, b, length);
  return 1;
}
