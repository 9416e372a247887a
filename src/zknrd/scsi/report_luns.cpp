// REPORT LUNS and the two vendor forms: the logical list (volumes, boot
// volumes first) and the physical list (the devices behind the controller,
// in three formats). Answered on any LUN. Entries go straight into the
// host's buffer as they are made; those past the allocation length are
// counted in the list length but not sent.
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "parse/ciss_parse.h"
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "ris/membership.h"
#include "scsi/emulation.h"
#include "scsi/emulation_services.h"
#include "scsi/reply.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"

namespace {

constexpr u8 OP_REPORT_PHYS_LUNS = 0xC3;
constexpr u32 HEADER = 8;
constexpr u32 SHORT_ENTRY = 8;
constexpr u32 LONG_ENTRY = 24;
constexpr u32 NVRAM_FLAGS = 332;  // local NVRAM byte: bit 2 unmask (and list paths), bit 3 HBA mode
constexpr u32 BOOT_ID_PRIMARY = 684;
constexpr u32 BOOT_ID_SECONDARY = 700;

// Masking codes (entry byte 3, bits 6-7).
constexpr u8 MASKED = 0xC0;
constexpr u8 UNMASKED = 0x00;

// ---------------------------------------------------------------------------
// Logical list

void put_volume(scsi_reply_stream* s, u32 unit, bool with_identifier) {
  u8 entry[LONG_ENTRY] = {};
  entry[0] = static_cast<u8>(unit);
  entry[3] = 0x40;  // volume addressing
  if (with_identifier) {
    if (const logical_data* ld = get_logical_data(unit)) vmk_Memcpy(entry + 8, ld->inquiry_vpd_page_83_id, 16);
  }
  scsi_stream_put(s, entry, with_identifier ? LONG_ENTRY : SHORT_ENTRY);
}

bool boot_record_set(u32 offset) { return byte_checksum(&local_nvram_contents[offset], 16) != 0; }

void report_logical_luns(logical_request* request, scsi_reply_stream* s) {
  const u8 format = request->cdb[1];
  // Only the known formats are echoed; otherwise only bit 4 is. The entry
  // size follows the format echoed, so the host reads the entries it is told of.
  const u8 flags = (format & ~0x10) <= 1 ? format : format & 0x10;
  const bool with_identifier = flags & 0x01;
  s->length = HEADER;

  u16 primary, secondary;
  find_internal_boot_vols(&primary, &secondary);
  if (boot_record_set(BOOT_ID_PRIMARY) && primary < NO_BOOT_VOLUME) put_volume(s, primary, with_identifier);
  if (boot_record_set(BOOT_ID_SECONDARY) && secondary < NO_BOOT_VOLUME) put_volume(s, secondary, with_identifier);
  if (global_ris) {
    for (u32 unit = 0; unit < MAX_LOGICAL_UNITS; ++unit) {
      const logical_data* ld = get_logical_data(unit);
      if (!ld || ld->volume_state == VOL_STATE_UNUSED || (ld->more_unit_flags & UNIT_FLAG_HIDDEN)) continue;
      if (unit == primary || unit == secondary) continue;
      put_volume(s, unit, with_identifier);
    }
  }
  u8 header[HEADER] = {};
  put_be32(header, s->length - HEADER);
  header[4] = flags;
  scsi_stream_put_at(s, header, HEADER, 0);
}

// ---------------------------------------------------------------------------
// Physical list

struct phys_entry {
  u32 drive;
  u8 masking;
  u8 lun;
  u8 path_marker;  // 0x80 + path for an entry of one path, else 0
  u32 path;        // the path whose SAS address and word are reported
  u8 kind;         // format 2 byte 17
};

void put_device(scsi_reply_stream* s, u8 format, const phys_entry& e) {
  u8 entry[LONG_ENTRY] = {};
  entry[3] = e.masking;
  entry[4] = e.lun;
  entry[5] = e.path_marker;
  set_lun_address(&entry[6], e.drive);
  entry[7] &= 0x3F;
  if (format == 1) {
    pal_path_sas_address(e.drive, e.path, entry + 16);
  } else if (format == 2) {
    pal_path_sas_address(e.drive, e.path, entry + 8);
    entry[16] = PALDeviceType(e.drive);
    entry[17] = e.kind;
    entry[18] = drive_lun_cnt(e.drive);
    entry[19] = pal_device_path_mask(e.drive);
    put_be32(entry + 20, pal_path_word(e.drive, e.path));
  }
  scsi_stream_put(s, entry, format == 0 ? SHORT_ENTRY : LONG_ENTRY);
}

// Whether slot d is listed at all.
bool slot_listed(u32 drive, u8 nvram_flags) {
  if (drive_present(drive) || non_disk_device_present(drive) || is_drive_params_set_for_sanitizing(drive)) return true;
  // An empty slot is listed while unmasking or HBA mode is on, for a disk
  // the device table still holds and that is not going away.
  if (!(nvram_flags & 0x0C)) return false;
  u8 type = PALDeviceType(drive);
  return (type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS) && !(pal_device_flags(drive) & 0x08);
}

void report_physical_luns(logical_request* request, scsi_reply_stream* s) {
  const u8 format = request->cdb[1];
  const u8 nvram_flags = local_nvram_contents[NVRAM_FLAGS];
  const bool unmask = nvram_flags & 0x04;
  s->length = HEADER;

  for (u32 drive = 0; drive < 32; ++drive) {
    if (!slot_listed(drive, nvram_flags)) continue;
    const u8 type = drive_inquiry_device_type(drive);
    if (type == 0x0C || type == 0x1F) continue;
    const bool disk = type == 0x00;
    const bool is_configured = configured(drive) != 0;
    phys_entry e{drive, UNMASKED, 0, 0, PAL_API_GetDevicePath(drive), 0};
    if (disk) {
      e.masking = (is_configured || !unmask) ? MASKED : UNMASKED;
    } else if (type == 0x0D) {
      e.masking = (pal_path_type(drive, e.path) == 1 && unmask_on_chip_sep) ? UNMASKED : MASKED;
    }
    e.kind = static_cast<u8>((disk ? 2 : 3) + (is_configured ? 0 : 4));

    if (unmask && !is_configured) {
      const u8 paths = pal_device_path_mask(drive);
      for (u32 p = 0; p < PAL_DEVICE_PATHS; ++p) {
        if (!(paths & (1u << p))) continue;
        phys_entry per_path = e;
        per_path.path_marker = static_cast<u8>(0x80 + p);
        per_path.path = p;
        put_device(s, format, per_path);
      }
    } else {
      put_device(s, format, e);
    }
    // Further logical units of the device, on its active path.
    const u8 luns = drive_lun_cnt(drive);
    for (u32 lun = 1; lun < luns; ++lun) {
      phys_entry more = e;
      more.lun = static_cast<u8>(lun);
      put_device(s, format, more);
    }
  }

  // Expanders and virtual enclosure devices last, always masked.
  for (u32 drive = 0; drive < 32; ++drive) {
    if (!non_disk_device_present(drive)) continue;
    const u8 type = PALDeviceType(drive);
    if (type != PAL_DEVICE_EXPANDER && type != PAL_DEVICE_VED) continue;
    put_device(s, format, {drive, MASKED, 0, 0, PAL_API_GetDevicePath(drive), 3});
  }

  u8 header[HEADER] = {};
  put_be32(header, s->length - HEADER);
  header[4] = format;
  scsi_stream_put_at(s, header, HEADER, 0);
}

}  // namespace

u32 scsi_ReportLuns(logical_request* request) {
  const u8* cdb = request->cdb;
  if (cdb[0] == OP_REPORT_PHYS_LUNS && cdb[1] > 2) {
    scsi_fail_request(request, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
    if (ErrorInfo_struct* error = scsi_error_info(request)) error->CommandStatus = CMD_INVALID;
    return 1;
  }
  scsi_reply_stream s{request, get_be32(cdb + 6), 0};
  if (cdb[0] == OP_REPORT_PHYS_LUNS)
    report_physical_luns(request, &s);
  else
    report_logical_luns(request, &s);
  scsi_stream_end(&s);
  return 1;
}
