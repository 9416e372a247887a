// The black box's static records (a saved lockup, the controller, its
// logical units, drives and enclosures; sent once after load) and its
// periodic samples (drive error logs, drive counters, unit scan counters,
// temperatures, memory errors, processor load).
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/box_naming.h"
#include "encl/encl_services.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "halapi/bridge.h"
#include "halapi/ecc.h"
#include "hw/board/board.h"
#include "hw/board/cache_module.h"
#include "hw/board/sensor.h"
#include "kernel/vmk.h"
#include "monitor/black_box.h"
#include "monitor/mp_store.h"
#include "monitor/perf_stats.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/pal.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"
#include "project_marlow/start.h"
#include "raid/drive_error_recovery.h"
#include "raid/raid_api.h"
#include "ris/membership.h"
#include "resource/version.h"
#include "ris/ris.h"

// Turns controller state into black-box records, each a header from bb_put_header followed by its
// data. The static part walks lists of item codes; for units, drives and enclosures one shared
// routine, fill_section, does this from a table of functions and a saved position. The periodic
// part checks its items in a fixed order and returns the first that is due and has data. Positions
// and last-sample times live in these globals, so a list too long for one reply continues in the
// next. They have no lock here, so calls must not overlap.
u8 lockup_processed;
u8 bb_controller_info_idx;
// Each holds the code reached (stage), the next entry for that code and the number of parts
// already sent.
bb_section_state unit_info, drive_info, enclosure_info;

u8 initial_sample = 1;
// A time is moved on only when its whole round is done; the index tells where an unfinished round
// goes on.
u32 bb_last_drive_error_info_time, bb_drive_error_log_idx;
u32 bb_last_drive_info_time, bb_drive_info_idx;
u32 bb_last_unit_info_time, bb_unit_info_idx;
u32 bb_last_cache_info_time, bb_last_controller_temp_time, bb_last_memory_errors_time, bb_last_cpu_info_time;
// The busy figure's totals at the last processor record: each record tells
// the load since the one before it, whatever collections started between.
pms_load_mark bb_cpu_load_mark;

namespace {

constexpr u8 kItemLockup = 0x29;
constexpr u8 kItemErrorLog = 0x66;

const u8 controller_info_codes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0a,
                                    0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};
// In this list and the two after it the first code is the count record, which fill_section makes
// itself; the value functions do not know it.
const u8 logical_drive_info_codes[] = {0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                       0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22};
const u8 physical_drive_info_codes[] = {0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x6b};
const u8 enclosure_info_codes[] = {0x12, 0x6c, 0x6d, 0x6e, 0x6f, 0x70};

constexpr u32 kBoxes = 16;

// Text of at most n - 1 characters, blank-padded, and a NUL: n bytes.
void put_text(u8* to, const void* from, u32 chars, u32 n) {
  vmk_Memset(to, ' ', n - 1);
  const u8* f = static_cast<const u8*>(from);
  // The copy also ends at a NUL in the source, and a null source leaves blanks only.
  for (u32 i = 0; i < chars && i < n - 1 && f && f[i]; ++i) to[i] = f[i];
  to[n - 1] = 0;
}

void put_string(u8* to, const char* text, u32 n) { put_text(to, text, n - 1, n); }

// The serial number of a drive's record: leading blanks skipped, at most
// 20 characters, blank-padded, and a NUL.
void put_serial(u8* to, const u8* field) {
  // The field is 40 bytes. If the first character stands at 30, the 10 left are taken; an
  // all-blank field gives 20 blanks.
  u32 at = 0;
  while (at < 40 && field[at] == ' ') ++at;
  put_text(to, field + at, 40 - at < 20 ? 40 - at : 20, 21);
}

// ---------------------------------------------------------------------------
// The controller

bool link_speed_known(const hal_bridge_info& b) {
  // The low four bits are the speed and the next six the width: 0x0083 is speed 3 and width 8.
  u32 speed = b.pcie.link_status & 0xF;
  return speed >= 1 && speed <= 3;
}

// Must agree with what controller_value writes, as the space test and the record's length both
// come from here. Texts include their NUL: 16 characters give 17.
u32 controller_width(u8 code) {
  switch (code) {
    case 0x01:
    case 0x02:
      return 5;
    case 0x03:
      return 8;
    case 0x04:
    case 0x06:
    case 0x07:
      return 17;
    case 0x0b:
      return 10;
    case 0x0c:
      return 4;
    case 0x0d:
    case 0x11:
      return 2;
    default:
      return 1;
  }
}

// The value of one code; false for a code the section does not know.
bool controller_value(u8 code, u8* d, const hal_bridge_info& b) {
  static const char* const kSpeeds[] = {"Unknown", "2.5 GT/s", "5.0 GT/s", "8.0 GT/s"};
  switch (code) {
    case 0x01:
      put_text(d, fw_rev_string, 4, 5);
      return true;
    case 0x02:
      put_text(d, boot_block_version, 4, 5);
      return true;
    case 0x03:
      vmk_Memcpy(d, "1.0.0.0", 8);
      return true;
    case 0x04:
      put_string(d, board_product_id(), 17);
      return true;
    case 0x05:
      d[0] = 0;
      return true;
    case 0x06:
      put_text(d, board_serial_number, 16, 17);
      return true;
    case 0x07:
      // Each turn writes two digits and a NUL that the next turn overwrites; the last NUL lands in
      // byte 16, the end of the 17.
      for (u32 i = 0; i < 8; ++i) vmk_Snprintf(reinterpret_cast<char*>(d) + 2 * i, 3, "%02X", wwid_number[i]);
      return true;
    case 0x09:
      d[0] = b.revision_id;
      return true;
    case 0x0a:
      d[0] = static_cast<u8>((b.pcie.link_status >> 4) & 0x3F);
      return true;
    case 0x0b: {
      u32 speed = b.pcie.link_status & 0xF;
      // Clearing all 10 bytes first gives the text its NUL and leaves no old bytes behind a short
      // one.
      vmk_Memset(d, 0, 10);
      vmk_Strncpy(reinterpret_cast<char*>(d), kSpeeds[speed <= 3 ? speed : 0], 9);
      return true;
    }
    case 0x0c:
      put_le32(d, cache_module_size_MiB());
      return true;
    case 0x0d:
      put_le16(d, battery_count);
      return true;
    case 0x0e:
      d[0] = cache_backup_controller_revision();
      return true;
    case 0x0f:
      d[0] = 8;
      return true;
    case 0x10:
      d[0] = 32;
      return true;
    case 0x11:
      put_le16(d, PALMGR.total_slots);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Record sections: a count record, then one record per code with a value
// for every entry, cut into parts where the space ends.

struct section_kind {
  const char* name;
  const u8* codes;
  u32 code_count;
  u32 limit;                       // entry numbers 0 .. limit-1
  // Asked before value for each entry, so value may rely on the entry being there.
  bool (*present)(u32 entry);
  u32 (*count)(void);              // the count record's value
  // The exact bytes value fills for this code; a larger value would overrun the space that was
  // tested.
  u32 (*width)(u8 code);
  // False means an unknown code and ends that code's record.
  bool (*value)(u8 code, u32 entry, u8* d);
};

// Uses only limit and present, which is why the count functions below can pass a table that is
// otherwise empty.
u32 section_count(const section_kind& k) {
  u32 n = 0;
  for (u32 e = 0; e < k.limit; ++e)
    if (k.present(e)) ++n;
  return n;
}

// Goes on from the saved state and fills the space with as many codes as fit. A return with
// finished false means that the next call must come with the same state. At least one value must
// fit behind a header, or the call returns without progress.
u32 fill_section(const section_kind& k, bb_section_state& s, u8* at, u32 space, bool* finished) {
  u32 used = 0;
  *finished = false;
  while (s.stage < k.code_count) {
    u8 code = k.codes[s.stage];
    u32 w = k.width(code);
    if (space - used < BB_HEADER_BYTES + w) return used;
    u8* r = at + used;
    u8* d = r + BB_HEADER_BYTES;
    if (s.stage == 0) {
      u32 n = k.count();
      // The count goes out low byte first in the code's own width: 300 in two bytes is 2C 01,
      // while one byte would keep only 2C.
      for (u32 i = 0; i < w; ++i) d[i] = static_cast<u8>(n >> (8 * i));
      bb_put_header(r, BB_TYPE_STATIC, BB_TABLE_ITEMS, code, 0, w);
      used += BB_HEADER_BYTES + w;
      s.next_entry = 0;
      s.part = 0;
      ++s.stage;
      continue;
    }
    u32 length = 0;
    bool known = true;
    while (s.next_entry < k.limit) {
      // Absent entries are skipped before the space is tested, so a tail of absent entries does
      // not force one more part.
      if (!k.present(s.next_entry)) {
        ++s.next_entry;
        continue;
      }
      if (space - used - BB_HEADER_BYTES - length < w) break;
      if (!k.value(code, s.next_entry, d + length)) {
        UART_Print("%s: unknown code = %u\n", k.name, code);
        // The record is closed with the values it has so far, and the section goes on with the
        // next code instead of stopping here for good.
        known = false;
        break;
      }
      length += w;
      ++s.next_entry;
    }
    bool whole = s.next_entry >= k.limit || !known;
    u8 part = 0;
    // Part 0 is a record sent in one piece; cut records count from 1, the last piece included.
    // With 17-byte values, 4096 bytes of space and the 10-byte header, 240 values fit: 300 entries
    // in an empty space give part 1 with 240 and part 2 with 60.
    if (!whole)
      part = ++s.part;
    else if (s.part)
      part = static_cast<u8>(s.part + 1);
    bb_put_header(r, BB_TYPE_STATIC, BB_TABLE_ITEMS, code, part, length);
    used += BB_HEADER_BYTES + length;
    // The stage and next_entry stay as they are, so the next part starts at the first entry not
    // yet sent.
    if (!whole) return used;
    s.next_entry = 0;
    s.part = 0;
    ++s.stage;
  }
  *finished = true;
  // Ready for a new run; fill_bb_data does not ask again once it has moved to the next section.
  s.stage = 0;
  return used;
}

// Units.
bool unit_present(u32 u) { return bmic_unit_in_use(u) != nullptr; }
u32 unit_count() { return section_count({nullptr, nullptr, 0, MAX_LOGICAL_UNITS, unit_present, nullptr, nullptr, nullptr}); }

// Must match the bytes unit_value writes for each code; texts include the NUL, as in 13 characters
// and 14 bytes.
u32 unit_width(u8 code) {
  switch (code) {
    case 0x15:
    case 0x16:
      return 4;
    case 0x17:
      return 14;
    case 0x18:
    case 0x19:
    case 0x1a:
      return 2;
    case 0x1b:
      return 8;
    case 0x1c:
      return 9;
    case 0x1d:
      return 32;
    case 0x1e:
      return 11;
    default:
      return 1;
  }
}

u32 data_drives(const logical_data* ld) {
  // No parity groups counts as one. With 4 primary drives and 2 groups the result is 8.
  u32 groups = ld->parity_groups ? ld->parity_groups : 1;
  return ld->primary_drive_count * groups;
}

constexpr u8 kDistributionParityGroups = 7;
constexpr u8 kSurfaceInitComplete = 0x01, kSurfaceInconsistent = 0x02;
constexpr u8 kSurfaceUnrecoverable = 0x10, kSurfaceNewUnrecoverable = 0x20;
constexpr u8 kSurfaceNeverScan = 0x04;

bool unit_value(u8 code, u32 u, u8* d) {
  const logical_data* ld = bmic_unit_in_use(u);
  // unit_present makes the same lookup just before, so this covers a unit that is gone by now;
  // fill_section then ends the record as for an unknown code.
  if (!ld) return false;
  switch (code) {
    case 0x14:
      d[0] = static_cast<u8>(u);
      return true;
    case 0x15:
      put_string(d, raid_level_ascii(ld), 4);
      return true;
    case 0x16:
      put_le32(d, static_cast<u32>(ld->distribution_factor) * 512);
      return true;
    case 0x17:
      put_string(d, volume_state_ascii(ld->volume_state), 14);
      return true;
    case 0x18:
      put_le16(d, ld->drive_count);
      return true;
    case 0x19:
      put_le16(d, data_drives(ld));
      return true;
    case 0x1a: {
      // The drives beyond the data drives. With 10 drives, 4 primary and 2 groups, the
      // parity-group mode gives 10 - 8 = 2; other modes take off the primary count alone.
      u32 data = ld->data_dist_mode == kDistributionParityGroups ? data_drives(ld) : ld->primary_drive_count;
      // The comparison keeps the difference from wrapping when the data count is the larger one.
      put_le16(d, ld->drive_count > data ? ld->drive_count - data : 0);
      return true;
    }
    case 0x1b:
      // Dividing by 2048 turns 512-byte blocks into MiB.
      put_le64(d, ld->blocks_on_volume >> 11);
      return true;
    case 0x1c: {
      // One bit a unit, set when its cache is off: unit 37 is bit 5 of word 1. Without global_ris
      // no unit counts as switched off, and cache.enabled alone decides.
      bool off = global_ris && (global_ris->ctlr.unit_cache_disabled[u / 32] >> (u % 32)) & 1;
      put_string(d, cache.enabled && !off ? "Enabled " : "Disabled", 9);
      return true;
    }
    case 0x1d:
      vmk_Memset(d, 0, 32);
      for (u32 i = 0; i < ld->drive_count && i < RIS_DRIVE_LIST_ENTRIES; ++i) {
        u32 drive = ld->drive_list[i];
        // A bitmap of 256 drives in 32 bytes; the index comes to drive / 8, so drive 21 sets bit 5
        // of byte 2. Higher drive numbers are left out, as they would fall outside the field.
        if (drive < 256) d[2 * (drive / 16) + (drive % 16) / 8] |= static_cast<u8>(1u << (drive % 8));
      }
      return true;
    case 0x1e: {
      // A unit that has no fault tolerance or is never scanned reads as None, whatever its
      // completion bit says.
      bool none = ld->fault_tolerance == 0 || (ld->sa_ctl & kSurfaceNeverScan);
      put_string(d, none ? "None      " : (ld->srf & kSurfaceInitComplete) ? "Complete  " : "Incomplete", 11);
      return true;
    }
    case 0x1f:
      d[0] = (ld->srf & kSurfaceInconsistent) ? 1 : 0;
      return true;
    case 0x20:
      d[0] = ld->no_acc_yet_zones_write ? 1 : 0;
      return true;
    case 0x21:
      d[0] = (ld->srf & kSurfaceUnrecoverable) ? 1 : 0;
      return true;
    case 0x22:
      d[0] = (ld->srf & kSurfaceNewUnrecoverable) ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// Drives.
bool drive_here(u32 d) { return drive_params && drive_params[d].drive_present; }
u32 drive_count() { return section_count({nullptr, nullptr, 0, MAX_DRIVES, drive_here, nullptr, nullptr, nullptr}); }

// Must match drive_value byte for byte; the first code's two bytes are the width of the drive
// count.
u32 drive_width(u8 code) {
  switch (code) {
    case 0x23:
    case 0x24:
      return 2;
    case 0x25:
      return 5;
    case 0x26:
      return 17;
    case 0x27:
      return 5;
    case 0x28:
      return 21;
    case 0x6b:
      return 4;
    default:
      return 1;
  }
}

u8 drive_bay(u32 d) {
  const drive_parms& p = drive_params[d];
  // Without a known box the bay is the drive number plus one: drive 7 gives 8.
  return p.box_index < kBoxes ? p.phys_bay_in_box : static_cast<u8>(d + 1);
}

u32 drive_location(u32 d) {
  // Zeros are set beforehand, so whatever the lookup leaves alone reads as 0.
  u8 box_on_port = 0;
  u16 port = 0;
  get_dev_nobox_portid(d, 4, &box_on_port, &port);
  // Port from bit 16 up, box in the second byte, bay in the lowest: port 2, box 1, bay 5 is
  // 0x00020105.
  return static_cast<u32>(port) << 16 | static_cast<u32>(box_on_port) << 8 | drive_bay(d);
}

bool drive_value(u8 code, u32 drive, u8* d) {
  // drive_here has checked drive_params for this entry; a caller without that test must make it
  // first.
  const drive_parms& p = drive_params[drive];
  bool sata = PALDeviceType(drive) == PAL_DEVICE_SATA;
  switch (code) {
    case 0x24:
      put_le16(d, drive);
      return true;
    case 0x25:
      put_string(d, sata ? "SATA" : "SAS ", 5);
      return true;
    case 0x26:
      // Standard INQUIRY data has the 16-byte product name at offset 16 and the 4-byte revision at
      // 32.
      put_text(d, p.inquiry_data + 16, 16, 17);
      return true;
    case 0x27:
      // A SATA drive's revision comes from its own field, not from the INQUIRY data.
      put_text(d, sata ? p.firmware_version : p.inquiry_data + 32, 4, 5);
      return true;
    case 0x28:
      put_serial(d, p.serial_number);
      return true;
    case 0x6b:
      put_le32(d, drive_location(drive));
      return true;
    default:
      return false;
  }
}

// Enclosures.
bool box_here(u32 b) { return sas_enclosure[b].in_use; }
// The total comes from the enclosure code, not from a count of box_here.
u32 box_count() { return total_number_of_enclosures(nullptr); }

u32 box_width(u8 code) {
  switch (code) {
    case 0x6c:
      return 4;
    case 0x6d:
      return 17;
    case 0x6e:
      return 5;
    case 0x6f:
      return 21;
    case 0x70:
      return 2;
    default:
      return 1;
  }
}

bool box_value(u8 code, u32 b, u8* d) {
  const sas_enclosure_box& e = sas_enclosure[b];
  // The enclosure's texts come from the drive entry of its active SEP. If that number is out of
  // range or is no SEP, p is null.
  u32 sep = e.active_sep;
  const drive_parms* p =
      sep < MAX_DRIVES && drive_params && PALDeviceType(sep) == PAL_DEVICE_SEP ? &drive_params[sep] : nullptr;
  switch (code) {
    case 0x6c: {
      // Box from bit 16 up, connector in the second byte, then two flags: box 3 on connector 1,
      // external and SES, is 0x00030103.
      u32 location = static_cast<u32>(b) << 16 | static_cast<u32>(e.int_conn) << 8;
      if (e.external) location |= 1;
      if (e.protocol == ENCL_MGMT_SES) location |= 2;
      put_le32(d, location);
      return true;
    }
    case 0x6d:
      // With no SEP the field stays unwritten and still counts, so it goes out as the zeros
      // fill_bb_data put there.
      if (p) put_text(d, p->inquiry_data + 16, 16, 17);
      return true;
    case 0x6e:
      if (p) put_text(d, p->inquiry_data + 32, 4, 5);
      return true;
    case 0x6f:
      if (p) put_serial(d, p->serial_number);
      return true;
    case 0x70:
      put_le16(d, e.bay_count);
      return true;
    default:
      return false;
  }
}

// Each table ties a code list to the width and value functions that know it; a new code needs an
// entry in all three.
const section_kind kUnitsSection{"fill_logical_drive_info", logical_drive_info_codes, sizeof logical_drive_info_codes,
                                 MAX_LOGICAL_UNITS, unit_present, unit_count, unit_width, unit_value};
const section_kind kDrivesSection{"fill_physical_drive_info", physical_drive_info_codes,
                                  sizeof physical_drive_info_codes, MAX_DRIVES, drive_here, drive_count, drive_width,
                                  drive_value};
const section_kind kBoxesSection{"fill_enclosure_info", enclosure_info_codes, sizeof enclosure_info_codes, kBoxes,
                                 box_here, box_count, box_width, box_value};

}  // namespace

u32 fill_lockup_info(u8* at, u32 space) {
  const u8* nv = local_nvram_contents;
  u8 code = nv[LOCKUP_LAST_CODE_OFFSET];
  // A zero code means no saved lockup. Returning 0 lets fill_bb_data pass on to the static
  // sections in the same call.
  if (lockup_processed || !code) return 0;
  char* d = reinterpret_cast<char*>(at + BB_HEADER_BYTES);
  u32 room = space > BB_HEADER_BYTES ? space - BB_HEADER_BYTES : 0;
  u32 n = 0;
  auto piece = [&](const char* fmt, u32 v) {
    if (n >= room) return;
    int w = vmk_Snprintf(d + n, room - n, fmt, v);
    if (w < 0) return;
    // Each piece keeps its NUL, so the text is a row of strings. A piece that was cut uses up the
    // room, and later ones are then skipped.
    n += static_cast<u32>(w) + 1 <= room - n ? static_cast<u32>(w) + 1 : room - n;
  };
  piece("Last Lockup Code = 0x%02X\n", code);
  piece(" Last lockup registers:\n", 0);
  // These lines need two values, which piece cannot pass, so its steps are repeated here.
  for (u32 i = 0; i < 10; ++i) {
    u32 v = get_le32(nv + LOCKUP_REGISTERS_OFFSET + 4 * i);
    if (n < room) {
      int w = vmk_Snprintf(d + n, room - n, "  Register %u = 0x%08X\n", i, v);
      if (w >= 0) n += static_cast<u32>(w) + 1 <= room - n ? static_cast<u32>(w) + 1 : room - n;
    }
  }
  piece("\n", 0);
  piece(" Last lockup call stack:\n", 0);
  // The stack words follow the ten 4-byte registers, hence the 40.
  for (u32 i = 0; i < 8; ++i) piece("  0x%08X", get_le32(nv + LOCKUP_REGISTERS_OFFSET + 40 + 4 * i));
  // Kept in memory only: the saved code itself is not cleared here, so it would be reported again
  // after the flag is reset.
  lockup_processed = 1;
  u32 length = n ? n - 1 : 0;  // the last NUL is not counted
  bb_put_header(at, BB_TYPE_STATIC, BB_TABLE_ITEMS, kItemLockup, 0, length);
  return BB_HEADER_BYTES + length;
}

u32 fill_controller_info(u8* at, u32 space, bool* finished) {
  hal_bridge_info b{};
  // Read afresh in each call, because a section cut by the end of the space is resumed later.
  HAL_API_Bridge_GetInfo(&b);
  const bool speed_known = link_speed_known(b);
  u32 used = 0;
  *finished = false;
  while (bb_controller_info_idx < sizeof controller_info_codes) {
    u8 code = controller_info_codes[bb_controller_info_idx];
    // These three codes describe the PCIe side and are left out, not sent as zeros, when the speed
    // is not 1 to 3.
    if (!speed_known && code >= 0x09 && code <= 0x0b) {
      ++bb_controller_info_idx;
      continue;
    }
    u32 w = controller_width(code);
    // The index still points at this code, so the next call starts with it.
    if (space - used < BB_HEADER_BYTES + w) return used;
    u8* r = at + used;
    if (!controller_value(code, r + BB_HEADER_BYTES, b)) {
      // The header is taken back.
      UART_Print("fill_controller_info: unknown code = %u\n", code);
      // used is not moved, so the next record overwrites whatever was written here.
      ++bb_controller_info_idx;
      continue;
    }
    bb_put_header(r, BB_TYPE_STATIC, BB_TABLE_ITEMS, code, 0, w);
    used += BB_HEADER_BYTES + w;
    ++bb_controller_info_idx;
  }
  *finished = true;
  return used;
}

// This and the two functions after it differ only in table and state; each section needs a state
// of its own, or a resumed one would start at another's position.
u32 fill_logical_drive_info(u8* at, u32 space, bool* finished) {
  return fill_section(kUnitsSection, unit_info, at, space, finished);
}
u32 fill_physical_drive_info(u8* at, u32 space, bool* finished) {
  return fill_section(kDrivesSection, drive_info, at, space, finished);
}
u32 fill_enclosure_info(u8* at, u32 space, bool* finished) {
  return fill_section(kBoxesSection, enclosure_info, at, space, finished);
}

// ---------------------------------------------------------------------------
// Periodic samples

namespace {

// The periods are in units of OS_time_get. Error logs come an eighth as often as the other
// samples, processor load twelve times as often.
constexpr u32 kErrorLogPeriod = 2880000;
constexpr u32 kSamplePeriod = 360000;
constexpr u32 kCpuPeriod = 30000;
constexpr u32 kErrorLogFreeToGoOn = 3000;
// Header included: 10 + 48 for a drive and 10 + 17 for a unit. The data offsets used below must
// end exactly there.
constexpr u32 kDriveRecord = 58, kUnitRecord = 27;

// The unsigned difference stays right when the clock wraps: now 5 and last 0xFFFFFFFB give 10.
bool due(u32 now, u32 last, u32 period) { return now - last >= period; }

// Area B's field at `offset`, in host order.
u64 area_number(u32 drive, u32 offset, u32 bytes) {
  const u8* a = mp_area(drive, 0);
  // A drive without an area reports zeros.
  if (!a) return 0;
  u64 v = 0;
  // The highest byte is taken first, as the field is stored low byte first: 34 12 gives 0x1234.
  for (u32 i = bytes; i-- > 0;) v = v << 8 | a[offset + i];
  return v;
}

u32 error_log_record(u8* dst, u32 now) {
  char* d = reinterpret_cast<char*>(dst + BB_HEADER_BYTES);
  u32 n = 0;
  auto line = [&](const char* text) {
    u32 len = 0;
    while (text[len]) ++len;
    // A line that does not fit is left out whole, so the record holds no cut lines.
    if (n + len + 1 > BB_DATA_MAX) return;
    vmk_Memcpy(d + n, text, len + 1);
    n += len + 1;
  };
  char buf[96];
  // A new drive is begun only with more than 3000 bytes free, to leave room for its entries.
  while (bb_drive_error_log_idx < MAX_DRIVES && BB_DATA_MAX - n > kErrorLogFreeToGoOn) {
    // The index moves before the tests, so a skipped drive is not looked at again in this round.
    u32 drive = bb_drive_error_log_idx++;
    if (!drive_present(drive) || !configured(drive)) continue;
    const drive_error_history* h = drive_error_log(drive);
    u32 count = h ? h->count : 0;
    vmk_Snprintf(buf, sizeof buf, "D%03u\n", drive);
    line(buf);
    vmk_Snprintf(buf, sizeof buf, " Errors logged = %u\n", count);
    line(buf);
    // A drive without errors gets just its two heading lines.
    if (!count) continue;
    line(" et op ss cs sk sc qu bv blockall addinfo\n");
    for (u32 i = 0, lines = drive_error_log_held(*h); i < lines; ++i) {
      // The entry's 48-bit block (bytes 8-13, big-endian) and the
      // additional information after it (bytes 14-15).
      const u8* e = drive_error_log_entry(*h, i);
      u64 block = 0;
      for (u32 k = 8; k < 14; ++k) block = block << 8 | e[k];
      u32 info = static_cast<u32>(e[14]) << 8 | e[15];
      vmk_Snprintf(buf, sizeof buf, " %02X %02X %02X %02X %02X %02X %02X %02X %08llX %04X\n", e[0], e[1], e[2], e[3],
                   e[4], e[5], e[6], e[7], static_cast<unsigned long long>(block), info);
      line(buf);
    }
  }
  // Until the last drive is reached the old time stays, so the item remains due and the next call
  // goes on with the next drive.
  if (bb_drive_error_log_idx >= MAX_DRIVES) {
    bb_drive_error_log_idx = 0;
    bb_last_drive_error_info_time = now;
  }
  // No text means that the loop ran through all drives, as only used space can stop it early. The
  // caller then tries the next item.
  if (!n) return 0;
  bb_put_header(dst, BB_TYPE_PERIODIC, BB_TABLE_ITEMS, kItemErrorLog, 0, n);
  return BB_HEADER_BYTES + n;
}

u32 drive_info_records(u8* dst, u32 now) {
  u32 used = 0;
  // The same as asking for 58 free bytes; 4096 bytes hold 70 drives, and more drives need further
  // calls.
  while (bb_drive_info_idx < MAX_DRIVES && BB_SPACE - used > kDriveRecord - 1) {
    u32 drive = bb_drive_info_idx++;
    if (!drive_here(drive)) continue;
    const drive_parms& p = drive_params[drive];
    u8* r = dst + used;
    bb_put_header(r, BB_TYPE_PERIODIC, BB_TABLE_GROUPS, 1, 0, kDriveRecord - BB_HEADER_BYTES);
    u8* d = r + BB_HEADER_BYTES;
    u8 box_on_port = 0;
    u16 port = 0;
    get_dev_nobox_portid(drive, 4, &box_on_port, &port);
    put_le16(d, drive);
    put_le64(d + 2, area_number(drive, 72, 8));    // sectors read
    put_le64(d + 10, area_number(drive, 80, 8));   // sectors written
    put_le32(d + 18, static_cast<u32>(area_number(drive, 68, 4)));   // service minutes
    put_le32(d + 22, static_cast<u32>(area_number(drive, 144, 4)));  // hot plugs
    const drive_error_history* h = drive_error_log(drive);
    // Without an error log the drive reports no errors.
    put_le32(d + 26, h ? h->count : 0);
    put_le32(d + 30, p.current_temp);
    put_le32(d + 34, static_cast<u32>(area_number(drive, 88, 4)));   // unrecoverable reads
    put_le32(d + 38, static_cast<u32>(area_number(drive, 104, 4)));  // unrecoverable writes
    put_le16(d + 42, static_cast<u32>(area_number(drive, 134, 2)));  // media failures
    put_le16(d + 44, port);
    d[46] = box_on_port;
    d[47] = drive_bay(drive);
    used += kDriveRecord;
  }
  if (bb_drive_info_idx >= MAX_DRIVES) {
    bb_drive_info_idx = 0;
    bb_last_drive_info_time = now;
  }
  return used;
}

u32 unit_info_records(u8* dst, u32 now) {
  u32 used = 0;
  // 151 records of 27 bytes fit into 4096; further units wait for the next call.
  while (bb_unit_info_idx < MAX_LOGICAL_UNITS && BB_SPACE - used >= kUnitRecord) {
    u32 u = bb_unit_info_idx++;
    const logical_data* ld = bmic_unit_in_use(u);
    if (!ld) continue;
    u8* r = dst + used;
    bb_put_header(r, BB_TYPE_PERIODIC, BB_TABLE_GROUPS, 2, 0, kUnitRecord - BB_HEADER_BYTES);
    u8* d = r + BB_HEADER_BYTES;
    d[0] = static_cast<u8>(u);
    // Four words at offsets 1, 5, 9 and 13, which ends the data at 17 bytes.
    for (u32 i = 0; i < 4; ++i) put_le32(d + 1 + 4 * i, ld->surface_words[i]);
    used += kUnitRecord;
  }
  if (bb_unit_info_idx >= MAX_LOGICAL_UNITS) {
    bb_unit_info_idx = 0;
    bb_last_unit_info_time = now;
  }
  return used;
}

// A sensor's reading, 0 when it cannot be read; without the global lock.
u32 read_sensor(u32 location) {
  u32 v = 0;
  // If interrupts are off they are turned on for the read and off again after it; if they were on,
  // nothing is touched. State guarded by the caller's lock may change meanwhile.
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  if (sensor_preferred_read(0, location, &v) != 0) v = 0;
  if (held) OS_int_global_disable();
  return v;
}

u32 small_record(u8* dst, u8 group, u32 length) {
  // Adds the header only: the caller has already written the data behind it.
  bb_put_header(dst, BB_TYPE_PERIODIC, BB_TABLE_GROUPS, group, 0, length);
  return BB_HEADER_BYTES + length;
}

}  // namespace

u32 fill_periodic_data(u8* dst, u32 now) {
  // The subtractions may wrap, which does no harm: due subtracts again and gets exactly the
  // period, even when now is smaller than it.
  if (initial_sample) {
    // Every item due at once: each set back by its own period.
    initial_sample = 0;
    bb_last_drive_error_info_time = now - kErrorLogPeriod;
    bb_last_drive_info_time = bb_last_unit_info_time = now - kSamplePeriod;
    bb_last_cache_info_time = bb_last_controller_temp_time = bb_last_memory_errors_time = now - kSamplePeriod;
    bb_last_cpu_info_time = now - kCpuPeriod;
  }
  // One item a call. An unfinished round stays due and keeps its place ahead of the later ones; an
  // item that gives nothing lets the next be tried.
  if (due(now, bb_last_drive_error_info_time, kErrorLogPeriod))
    if (u32 n = error_log_record(dst, now)) return n;
  // Without drive_params the time is not moved, so the sample is taken as soon as they exist.
  if (drive_params && due(now, bb_last_drive_info_time, kSamplePeriod))
    if (u32 n = drive_info_records(dst, now)) return n;
  if (global_ris && due(now, bb_last_unit_info_time, kSamplePeriod))
    if (u32 n = unit_info_records(dst, now)) return n;
  u8* d = dst + BB_HEADER_BYTES;
  if (due(now, bb_last_cache_info_time, kSamplePeriod)) {
    // Two 4-byte readings make the 8 bytes named in small_record; a sensor that cannot be read
    // shows 0.
    put_le32(d, read_sensor(SENSOR_LOC_ON_BOARD));
    put_le32(d + 4, read_sensor(SENSOR_LOC_OFF_BOARD));
    bb_last_cache_info_time = now;
    return small_record(dst, 4, 8);
  }
  if (due(now, bb_last_controller_temp_time, kSamplePeriod)) {
    put_le32(d, read_sensor(SENSOR_LOC_CHIP));
    bb_last_controller_temp_time = now;
    return small_record(dst, 6, 4);
  }
  if (due(now, bb_last_memory_errors_time, kSamplePeriod)) {
    put_le32(d, uncorrectable_ecc_messages + corrected_ecc_messages);
    bb_last_memory_errors_time = now;
    return small_record(dst, 5, 4);
  }
  if (due(now, bb_last_cpu_info_time, kCpuPeriod)) {
    d[0] = 0;
    // Passing the mark kept for this record makes the figure cover the time since the last one,
    // not a period of someone else's.
    put_le32(d + 1, pms_percent_busy_since(&bb_cpu_load_mark));
    bb_last_cpu_info_time = now;
    return small_record(dst, 3, 5);
  }
  // Nothing due: fill_bb_data then turns to the console text.
  return 0;
}
