// The drive carriers' tray data: EEPROM access by drive and by box and bay,
// the saving of the record with its protection rules, and its printing.
//
// A directly attached drive's carrier shows its EEPROM one 128-byte page at
// a time through the register window 128-255: every transfer is split at
// the page boundary and selects each page in register 7 first, so that no
// transfer runs past the last register. A drive in an SES box is reached
// through its enclosure processor's pass-through, offset and length in the
// CDB.
#include "encl/tray_data.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "encl/encl_devices.h"
#include "encl/encl_services.h"
#include "encl/i2c_backplane.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/hal_api.h"
#include "kernel/vmk.h"
#include "monitor/mp_store.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/ciss_parse.h"
#include "parse/recover_internal.h"
#include "resource/mem.h"
#include "resource/rtc.h"
#include "resource/version.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/vol_state.h"
#include "tasks/task.h"

namespace {

// Upper bound of the drive numbers that drives_present counts and save_vctd_all_drives refreshes.
// A drive numbered 32 or higher would be left out of both.
constexpr u32 kDrives = 32;
// The direction of a pass-through is stated twice in the CDB: one of these in byte 0 and the
// matching sub-command from the next line in byte 6. ses_tray_transfer picks both from the same
// flag so that they agree.
constexpr u8 kPassRead = 0x26, kPassWrite = 0x27;
constexpr u8 kSubTrayRead = 0x21, kSubTrayWrite = 0x20;
constexpr u32 kDriverStatusGood = 3;  // below: the pass-through succeeded
// Added to the two-digit year by fill_time. A year ending in 25 is stored as 73, and
// display_tray_data prints the stored value as it is.
constexpr u32 kYearBias = 48;

// ---------------------------------------------------------------------------
// Buffers: the PAL_EVENT and ERROR tasks' own, another task's from pool 1.

u8* allocate_tray_buffer() {
  // The two task-owned buffers are not marked as taken, so a second call from the same task
  // returns the same memory. Within those tasks one use must end before the next begins. Any other
  // task, or one whose own buffer is not set up, gets a pool block and must be ready for null.
  const u32 task = current_task_id();
  if (task == TASK_PAL_EVENT && hot_plug_tray_data) return hot_plug_tray_data;
  if (task == TASK_ERROR && err_task_tray_data) return static_cast<u8*>(err_task_tray_data);
  return static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, TRAY_DATA_SIZE));
}

// Accepts whatever allocate_tray_buffer returned, null included. The task-owned buffers are
// recognised by address and kept; only a pool block goes back to the pool, so callers need not
// remember which kind they hold.
void free_tray_buffer(u8* buffer) {
  if (!buffer || buffer == hot_plug_tray_data || buffer == err_task_tray_data) return;
  __mem_free(MEM_POOL_SHRAM, buffer);
}

// Both buffers of one save, given back whatever way the save ends.
struct save_buffers {
  // Both members are acquired on construction and may be null, so ok() must be checked before
  // either is used. The struct owns them: a copy would give the same buffers back twice.
  u8* regs = allocate_vc_registers();
  u8* record = allocate_tray_buffer();
  bool ok() const { return regs && record; }
  ~save_buffers() {
    free_vc_registers(regs);
    free_tray_buffer(record);
  }
};

// ---------------------------------------------------------------------------
// EEPROM transfers

// One I2C transfer per page: register 7 selects the page, the window
// carries its bytes.
u32 i2c_tray_transfer(u32 handle, u8* buffer, u32 offset, u32 length, bool write) {
  // The range is checked before anything moves, so a refused request leaves the bus untouched. A
  // zero length skips the loop and counts as success. Any failed step returns 0, but chunks
  // already written stay written, which is why the save functions keep a copy of the old record.
  if (offset + length > TRAY_EEPROM_SIZE) return 0;
  u32 moved = 0;
  while (moved < length) {
    const u32 at = offset + moved;
    const u8 page = static_cast<u8>(at / TRAY_EEPROM_PAGE);
    // The chunk ends at the page boundary or at the end of the request, whichever comes first. For
    // offset 100 and length 60, the first pass moves 28 bytes on page 0 from register 228, the
    // second 32 bytes on page 1 from register 128.
    u32 chunk = TRAY_EEPROM_PAGE - at % TRAY_EEPROM_PAGE;
    if (chunk > length - moved) chunk = length - moved;
    // The page must be selected before the window is touched; otherwise the transfer would reach
    // the same registers of whichever page was selected last.
    if (HAL_API_I2C_Write(handle, &page, VC_EEPROM_PAGE_REG, 1) != 1) return 0;
    const u32 reg = TRAY_EEPROM_WINDOW + at % TRAY_EEPROM_PAGE;
    const int n = write ? HAL_API_I2C_Write(handle, buffer + moved, reg, chunk)
                        : HAL_API_I2C_Read(handle, buffer + moved, reg, chunk);
    // A short transfer counts as a failure and is not resumed from where it stopped.
    if (n != static_cast<int>(chunk)) return 0;
    moved += chunk;
  }
  return 1;
}

// Here sep is the enclosure processor that carries the command, and 0 means there is none to ask.
// The result is reduced to 1 or 0, so it can be used just like that of i2c_tray_transfer.
u32 ses_tray_transfer(u32 sep, u32 bay, u8* buffer, u32 offset, u32 length, bool write) {
  if (!sep || offset + length > TRAY_EEPROM_SIZE) return 0;
  // Bytes 7 and 8 hold the length with the high byte first: a length of 0x0100 gives 0x01 and
  // 0x00.
  const u8 cdb[10] = {write ? kPassWrite : kPassRead,
                      0,
                      static_cast<u8>(bay),
                      static_cast<u8>(offset),
                      0,
                      0,
                      write ? kSubTrayWrite : kSubTrayRead,
                      static_cast<u8>(length >> 8),
                      static_cast<u8>(length),
                      0};
  return vc_pass_through(sep, cdb, buffer, length) < kDriverStatusGood ? 1 : 0;
}

// The common path of get_tray_data and put_tray_data. Drive numbers below direct_drive_limit() go
// over I2C with the handle from the drive's record, the others through the enclosure processor
// that serves the drive. The operation name is used only in the error message.
u32 drive_tray_transfer(const char* operation, u32 drive, u8* buffer, u32 offset, u32 length, bool write) {
  const drive_parms* p = drive_record(drive);
  if (!p || !buffer || offset + length > TRAY_EEPROM_SIZE) return 0;
  if (drive < direct_drive_limit()) {
    // A directly attached drive may have no usable carrier handle, so the handle is checked before
    // it reaches the I2C driver.
    if (!validate_vesta_carrier_handle(p->i2c_device_id)) {
      sob_error("%s: bad handle.. handle = %u\n", operation, p->i2c_device_id);
      return 0;
    }
    return i2c_tray_transfer(p->i2c_device_id, buffer, offset, length, write);
  }
  return ses_tray_transfer(vc_drive_sep(drive), p->phys_bay_in_box, buffer, offset, length, write);
}

// Reaches a carrier without a drive record, so it also works for a bay where no drive was found.
// The route is chosen by the box's management protocol instead of the drive number, and the
// transfer starts at offset 0.
u32 box_bay_tray_transfer(u32 box, u32 bay, u8* buffer, u32 length, bool write) {
  if (box >= SAS_REAL_BOXES || !buffer || length > TRAY_EEPROM_SIZE) return 0;
  const sas_enclosure_box& b = sas_enclosure[box];
  if (!b.in_use) return 0;
  if (b.protocol == ENCL_MGMT_I2C_BACKPLANE) {
    const u32 handle = vc_box_bay_handle(box, bay);
    // A bay with no carrier is reported as a failed transfer without touching the bus.
    return handle == I2C_NO_CARRIER ? 0 : i2c_tray_transfer(handle, buffer, 0, length, write);
  }
  return ses_tray_transfer(vc_box_sep(box), bay, buffer, 0, length, write);
}

// ---------------------------------------------------------------------------
// Filling the record

// The identity of this controller: subsystem id, firmware revision, server
// serial number.
void fill_controller_identity(tray_data* t) {
  // Also used by same_controller_identity to build the values it compares, so a field added here
  // must be added to that comparison too, or a change in it will not cause a refresh.
  put_be(t->ctrl_info.ctrl_id, GetPCISubsystemID(), 4);
  const char* rev = fw_rev_string;
  for (u32 i = 0; i < 4; ++i) {
    // Exactly four characters are stored with no terminator. A revision of "7.0" becomes those
    // three characters and a space, a longer one is cut after four, and a null revision string
    // gives four spaces.
    const char c = rev && *rev ? *rev++ : ' ';
    t->ctrl_info.ctrl_fw_version[i] = static_cast<u8>(c);
  }
  vmk_Memcpy(t->ctrl_info.server_serial_number, local_nvram_fields()->server_serial, 16);
}

// Builds this controller's identity in a scratch record and compares the three fields byte for
// byte. A carrier moved to another server, or a changed firmware revision, therefore makes a
// refresh write the record anew.
bool same_controller_identity(const tray_data* stored) {
  tray_data mine{};
  fill_controller_identity(&mine);
  return vmk_Memcmp(stored->ctrl_info.ctrl_id, mine.ctrl_info.ctrl_id, 4) == 0 &&
         vmk_Memcmp(stored->ctrl_info.ctrl_fw_version, mine.ctrl_info.ctrl_fw_version, 4) == 0 &&
         vmk_Memcmp(stored->ctrl_info.server_serial_number, mine.ctrl_info.server_serial_number, 16) == 0;
}

u32 drives_present() {
  u32 n = 0;
  for (u32 d = 0; d < kDrives; ++d)
    if (drive_present(d)) ++n;
  return n;
}

u32 expanders_present() {
  u32 n = 0;
  for (u32 i = 0; i < PAL_DEVICE_TABLE_ENTRIES; ++i) {
    const PALDeviceInfo_t* e = pal_device(i);
    // Table entries can be null or no longer in use, so both are ruled out before the device type
    // is believed.
    if (e && e->InUse && e->PALDeviceType == PAL_DEVICE_EXPANDER) ++n;
  }
  return n;
}

// A link event the drive adapter reported for some box, or an expander
// link of an IO module that recorded an error.
bool link_events_seen() {
  // Stops at the first event found and looks at all boxes in use, not just the one holding the
  // drive being saved. The resulting record bit says that an event was seen somewhere, not where.
  for (u32 box = 0; box < SAS_REAL_BOXES; ++box) {
    const sas_enclosure_box& b = sas_enclosure[box];
    if (!b.in_use) continue;
    if (b.flags & ENCL_FLAG_LINK_ERRORS) return true;
    for (const io_module_slot& m : b.io_module)
      for (const u8* link : m.exp_link)
        if (link[4] & 1) return true;
  }
  return false;
}

// The two characters of a volume's organisation and fault tolerance.
void fault_tolerance_chars(const logical_data* ld, u8* out) {
  static const char* const striped[6] = {"00", "04", "01", "05", "51", "06"};
  static const char* const groups[6] = {"??", "40", "??", "50", "??", "60"};
  static const char* const direct[6] = {"0D", "??", "1D", "??", "??", "??"};
  const char* text = "??";
  if (ld->fault_tolerance < 6) {
    if (ld->data_dist_mode == DIST_STRIPED) text = striped[ld->fault_tolerance];
    else if (ld->data_dist_mode == DIST_STRIPED_GROUPS) text = groups[ld->fault_tolerance];
    else if (ld->data_dist_mode == DIST_DIRECT) text = direct[ld->fault_tolerance];
  }
  out[0] = static_cast<u8>(text[0]);
  out[1] = static_cast<u8>(text[1]);
}

bool unit_used(u32 unit) { return get_logical_volume_state(unit) != VOL_STATE_UNUSED; }

// The drive belongs to a boot volume: those the local NVRAM names, or,
// when it names none, the lowest-numbered volume in use.
bool in_boot_volume(u32 drive) {
  u16 primary = NO_BOOT_VOLUME, secondary = NO_BOOT_VOLUME;
  find_internal_boot_vols(&primary, &secondary);
  // One named volume is enough to rule out the fallback below. Each number is checked against
  // MAX_LOGICAL_UNITS first, so the marker for no volume, or a stale number, is not passed on to
  // drive_in_unit.
  if (primary != NO_BOOT_VOLUME || secondary != NO_BOOT_VOLUME)
    return (primary < MAX_LOGICAL_UNITS && drive_in_unit(drive, primary)) ||
           (secondary < MAX_LOGICAL_UNITS && drive_in_unit(drive, secondary));
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u)
    if (unit_used(u)) return drive_in_unit(drive, u) != 0;
  return false;
}

// The controller's phy of a path: its lowest bit.
u8 path_phy_rate(const PALPath_t& path) {
  // An empty map must be caught first, because the count of trailing zeros is undefined for 0.
  // Each adapter takes 24 entries of the rate table: a map of 0x0C on adapter 1 gives phy 2 + 24 =
  // 26. An index beyond the table gives rate 0.
  if (!path.CtlrPhyMap) return 0;
  const u32 phy = static_cast<u32>(__builtin_ctz(path.CtlrPhyMap)) + 24u * path.Adapter;
  return phy < PAL_MAX_CTLR_PHYS ? static_cast<u8>(PALMGR.LinkRate[phy] & 0x0F) : 0;
}

// Port A in the low four bits, port B in the high four.
u8 direct_link_rates(const PALDeviceInfo_t* e) {
  return static_cast<u8>((e->PhyLinkRate[0] & 0x0F) | (e->PhyLinkRate[1] & 0x0F) << 4);
}

// Packs two four-bit rates into one byte. A direct drive gives its two ports; a drive behind an
// enclosure gives its first two mapped paths, the first in the low half. With a single path the
// high half stays 0, as does the whole byte for an unknown device.
u8 connection_rate(u32 drive) {
  const PALDeviceInfo_t* e = pal_device(drive);
  if (!e || !e->InUse) return 0;
  if (drive < direct_drive_limit()) return direct_link_rates(e);
  u8 rate = 0;
  u32 shift = 0;
  // The shift bound ends the loop after two paths, since a third rate would have no room in the
  // byte.
  for (u32 p = 0; p < PAL_MAX_PATHS && shift < 8; ++p) {
    // Unmapped paths do not advance the shift, so paths 1 and 3 fill the low and high half just as
    // paths 0 and 1 would.
    if (!(e->PathMap & (1u << p))) continue;
    rate = static_cast<u8>(rate | path_phy_rate(e->Path[p]) << shift);
    shift += 4;
  }
  return rate;
}

void fill_mp_counters(u32 drive, tray_ctrl_info* c) {
  // The stored counters, which follow the drive.
  auto get = [drive](u32 parameter) { return mp_get64(drive, parameter, 0); };
  // The number given to get() selects the stored parameter, and the last argument is the width of
  // the field in bytes. The numbers do not follow the order of the fields, so check each pair when
  // adding or moving one.
  put_be(c->hot_plug_count, get(22), 2);
  put_be(c->mp_reference_time, get(3), 4);
  put_be(c->mp_sectors_read, get(4), 8);
  put_be(c->mp_recovered_read_errors, get(7), 4);
  put_be(c->mp_recovered_read_errors_with_ecc, get(8), 8);
  put_be(c->mp_hard_read_errors, get(6), 4);
  put_be(c->mp_number_of_writes, get(5), 8);
  put_be(c->mp_number_recoverd_writes, get(10), 4);
  put_be(c->mp_number_write_hard_errors, get(9), 4);
  put_be(c->mp_timeouts, get(14), 2);
  put_be(c->mp_recovers_failed_reads, get(16), 2);
  put_be(c->mp_recovers_failed_writes, get(17), 2);
  put_be(c->mp_not_ready_failures, get(20), 4);
  put_be(c->mp_hardware_errors, get(25), 2);
  put_be(c->mp_aborted_command_failures, get(27), 2);
}

// The controller and drive part of a failure or predictive-failure record.
void fill_drive_part(u32 drive, u32 failure_reason, tray_data* t) {
  // Sets bits with |= and leaves fields untouched when their source is missing, so it relies on
  // the caller having zeroed the record first.
  tray_ctrl_info& c = t->ctrl_info;
  put_be(c.total_drives_present, drives_present(), 2);
  c.num_expanders = static_cast<u8>(expanders_present());
  const PALDeviceInfo_t* e = pal_device(drive);
  if (e && e->InUse && e->NumPaths > 1) c.ctrl_bit_field |= 0x02;
  // Without the configuration there are no volumes to describe, and the volume fields and the boot
  // bit keep their zeros.
  if (global_ris) {
    u32 count = 0, largest = MAX_LOGICAL_UNITS;
    u64 largest_size = 0;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
      if (!drive_in_unit(drive, u)) continue;
      ++count;
      const logical_data* ld = get_logical_data(u);
      // The first volume holding the drive is taken whatever its size, even 0; later ones must be
      // strictly larger. Of two equally large volumes the lower-numbered one is therefore
      // reported.
      if (ld && (largest == MAX_LOGICAL_UNITS || ld->blocks_on_volume > largest_size)) {
        largest = u;
        largest_size = ld->blocks_on_volume;
      }
    }
    c.logical_drive_counter = static_cast<u8>(count);
    // The marker MAX_LOGICAL_UNITS means that no volume with data was found. Below it,
    // get_logical_data has already returned non-null for this unit in the loop above, so it is not
    // tested again.
    if (largest < MAX_LOGICAL_UNITS) {
      const logical_data* ld = get_logical_data(largest);
      c.physical_drives_in_array = ld->drive_count;
      put_be(c.unit_number_of_largest_ld, largest, 2);
      // The distribution factor counts 512-byte blocks and the record holds bytes: a factor of 128
      // is stored as 65536. The multiplication is done in 64 bits so that it cannot wrap.
      put_be(c.strip_size_of_largest_ld, static_cast<u64>(ld->distribution_factor) * 512, 4);
      fault_tolerance_chars(ld, c.fault_tolerance);
    }
    if (in_boot_volume(drive)) c.ctrl_bit_field |= 0x01;
  }
  c.drive_failure_reason_code = static_cast<u8>(failure_reason);
  fill_mp_counters(drive, &c);
  if (link_events_seen()) c.link_event_bit_field |= 0x01;
  // In an install-not-found record the rate stays 0, as there is no drive whose connection could
  // be described.
  if (failure_reason != TRAY_FAIL_INSTALL_NOT_FOUND) c.connection_rate = connection_rate(drive);
}

// The enclosure part: a box on the board's backplane gives its backplane
// id; an SES box its enclosure processor's product id and the firmware of
// IO module A's processor (B's when A has none).
void fill_enclosure_part(u32 box, bool i2c, tray_data* t) {
  // The type written here tells a reader which of the two layouts follows, so it is set even when
  // the box number is out of range and the details stay zero.
  if (i2c) {
    t->encl_info_type = TRAY_ENCL_DIRECT;
    put_be(t->direct_encl_info.backplane_id, i2c_backplane_id, 2);
    return;
  }
  t->encl_info_type = TRAY_ENCL_JBOD;
  if (box >= SAS_REAL_BOXES) return;
  const sas_enclosure_box& b = sas_enclosure[box];
  // Only values 0 and 1 name an IO module; any other means that neither is active, and the product
  // id is left empty.
  if (b.active_iom < 2) {
    const drive_parms* sep = drive_record(b.io_module[b.active_iom].sep_index);
    if (sep) vmk_Memcpy(t->jbod_info.pid, sep->inquiry_data + 16, 16);
  }
  for (const io_module_slot& m : b.io_module) {
    const drive_parms* sep = m.sep_index && m.sep_index != NO_SEP_INDEX ? drive_record(m.sep_index) : nullptr;
    // The first inquiry byte shows whether a device really answered. A module whose processor did
    // not is passed over, so the next module can supply the firmware revision.
    if (!sep || sep->inquiry_data[0] > INQUIRY_NO_DEVICE_LIMIT) continue;
    vmk_Memcpy(t->jbod_info.sep_a_fw, sep->inquiry_data + 32, 4);
    break;
  }
}

void fill_time(u8* out) {
  // With no clock set up, the five bytes keep the zeros of the cleared record instead of holding a
  // made-up time.
  if (!rtc_initialized()) return;
  out[0] = static_cast<u8>(rtc_year() % 100 + kYearBias);
  out[1] = static_cast<u8>(rtc_month());
  out[2] = static_cast<u8>(rtc_day());
  out[3] = static_cast<u8>(rtc_hour());
  out[4] = static_cast<u8>(rtc_minute());
}

// The drive's record is used without a null check, so the caller must have made sure that it
// exists; save_vesta_carrier_tray_data returns early when it does not.
void fill_target_part(u32 drive, u32 save_reason, u32 ascq, tray_data* t) {
  const drive_parms* p = drive_record(drive);
  tray_target_info& g = t->target_info;
  g.info_type = TRAY_TARGET_DRIVE;
  // Offsets 16 and 32 are where standard SCSI inquiry data holds the product identification and
  // the revision.
  vmk_Memcpy(g.device_modle_number, p->inquiry_data + 16, sizeof g.device_modle_number);
  vmk_Memcpy(g.firmware_version, p->inquiry_data + 32, sizeof g.firmware_version);
  vmk_Memcpy(g.serial_number, p->serial_number, sizeof g.serial_number);
  if (p->box_index < SAS_REAL_BOXES) {
    const sas_enclosure_box& b = sas_enclosure[p->box_index];
    put_be(g.controller_port_number, b.port_id, 2);
    g.box_number = b.box_on_port;
  }
  g.bay_nubmer = p->phys_bay_in_box;
  const PALDeviceInfo_t* e = pal_device(drive);
  if (e && e->InUse) {
    // The modulo keeps the index inside the path table whatever ActivePath holds. A depth of 1
    // means 0 hops and a depth of 3 means 2; a depth of 0 also gives 0 instead of wrapping round
    // to 255.
    const u16 depth = e->Path[e->ActivePath % PAL_MAX_PATHS].Depth;
    g.num_hops_to_target = static_cast<u8>(depth ? depth - 1 : 0);
    g.portA_B_link_rate = direct_link_rates(e);
  }
  if (p->write_cache_is_enabled) g.target_bit_field |= 0x01;
  put_be(g.power_on_minutes, p->bgms_service_time, 4);
  fill_time(g.time_of_failure);
  g.temperature = p->current_temp;
  // The qualifier is kept only for a predictive failure; in other records this byte stays 0.
  if (save_reason == TRAY_SAVE_PREDICTIVE) g.smart_trip_ascq = static_cast<u8>(ascq);
}

// Must come last: a byte changed after this makes the stored checksum wrong.
void seal(u8* record) { record[TRAY_DATA_SIZE - 1] = tray_data_check_sum(record); }

}  // namespace

// The last byte is left out of the sum because it holds the result, and the value is chosen so
// that all bytes of a sealed record add up to 0 modulo 256. If the others add up to 0x1F0, the
// checksum is 0x10.
u8 tray_data_check_sum(const u8* record) {
  u8 sum = 0;
  for (u32 i = 0; i + 1 < TRAY_DATA_SIZE; ++i) sum = static_cast<u8>(sum + record[i]);
  return static_cast<u8>(-sum);
}

// Tells whether a stored failure reason may give way to a newer one. Reasons not listed here are
// kept, so a new code is lasting by default until it is added.
bool tray_failure_replaceable(u32 reason) {
  switch (reason) {
    case 0: case 1: case 18: case 33: case 37: case 38: case 39: case 57: case 67:
    case 128: case 129: case 130: case 131:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Access

u32 get_tray_data(u32 drive, u8* buffer, u32 offset, u32 length) {
  return drive_tray_transfer("get_tray_data", drive, buffer, offset, length, false);
}

// The const is cast away only because one transfer path takes a single pointer type for both
// directions.
u32 put_tray_data(u32 drive, const u8* buffer, u32 offset, u32 length) {
  return drive_tray_transfer("put_tray_data", drive, const_cast<u8*>(buffer), offset, length, true);
}

u32 get_tray_data_box_bay(u32 box, u32 bay, u8* buffer, u32 length) {
  return box_bay_tray_transfer(box, bay, buffer, length, false);
}

u32 put_tray_data_box_bay(u32 box, u32 bay, const u8* buffer, u32 length) {
  return box_bay_tray_transfer(box, bay, const_cast<u8*>(buffer), length, true);
}

// ---------------------------------------------------------------------------
// Saving

void save_vesta_carrier_tray_data(u32 drive, u32 failure_reason, u32 save_reason, u32, u32 ascq) {
  // This NVRAM flag turns the saving off, and it is tested before any buffer or carrier is
  // touched. The steps that follow depend on their order: registers, protection, old record,
  // decision to replace, new record, write, protection again.
  if (local_nvram_fields()->nvram_flags & 0x80) return;
  drive_parms* p = drive_record(drive);
  if (!p) return;
  // A directly attached drive whose bay has no carrier has no tray data.
  if (drive < direct_drive_limit() && !validate_vesta_carrier_handle(p->i2c_device_id)) return;
  // The carrier is waited for: a caller holding the global lock cannot.
  const bool may_wait = OS_interrupt_status_get() != 0;
  save_buffers buf;
  if (!buf.ok()) return;
  // The test of may_wait comes first, so the carrier is not asked at all when the caller cannot
  // wait. That case ends with the same message as a failed register read, and nothing is saved.
  if (!may_wait || !get_vesta_carrier_registers(drive, buf.regs)) {
    sob_info("save_vesta_carrier_tray_data: could not get eeprom_wr_protect value for D%03u\n", drive);
    return;
  }
  const bool protected_record = buf.regs[VC_WRITE_PROTECT_REG] != 0;
  // Protection marks a record worth keeping. A refresh or a prediction gives way to it; only a
  // failure may go on and try to replace it.
  if ((save_reason == TRAY_SAVE_PREDICTIVE || save_reason == TRAY_SAVE_REFRESH) && protected_record) return;
  if (!get_tray_data(drive, buf.record, 0, TRAY_DATA_SIZE)) {
    sob_alert("save_vesta_carrier_tray_data: Could not read tray data, D%03u\n", drive);
    return;
  }
  // The record as it was, put back should the new one not be written whole.
  u8 stored[TRAY_DATA_SIZE];
  // The copy is needed because buf.record is cleared and refilled below. The tests of the old
  // contents and the restoring after a failed write both use the copy.
  vmk_Memcpy(stored, buf.record, TRAY_DATA_SIZE);
  const auto* old = reinterpret_cast<const tray_data*>(stored);
  bool unprotected = false;
  if (save_reason == TRAY_SAVE_FAILURE && protected_record) {
    // A protected record that is not a failure, such as a prediction, is always open to a failure.
    // A stored failure is replaced only by a different reason and only if it is replaceable:
    // stored 18 gives way to 57, while stored 5 stays.
    if (old->ctrl_info.save_reason == TRAY_SAVE_FAILURE) {
      const u32 stored_reason = old->ctrl_info.drive_failure_reason_code;
      // The stored reason is a single byte, so the new one is cut to a byte before comparing:
      // 0x112 counts as 0x12.
      if (stored_reason == (failure_reason & 0xFF) || !tray_failure_replaceable(stored_reason)) return;
    }
    // Protection has to come off before the write. If that fails the save is given up with the old
    // record intact; if it succeeds, unprotected records that it must be restored.
    if (!vesta_carrier_write_protect(drive, 0)) return;
    unprotected = true;
  }
  const u8 carrier_fw = buf.regs[VC_FW_VERSION_REG];
  // Spares the EEPROM a write when it would store the same refresh record again. The checksum is
  // part of the test, so a damaged record is rewritten even when its visible fields match.
  if (save_reason == TRAY_SAVE_REFRESH && old->record_version == TRAY_RECORD_VERSION &&
      old->vc_firmware_version == carrier_fw && old->ctrl_info.info_type == TRAY_INFO_REFRESH &&
      old->ctrl_info.save_reason == TRAY_SAVE_REFRESH && same_controller_identity(old) &&
      tray_data_check_sum(stored) == stored[TRAY_DATA_SIZE - 1])
    return;

  // Clearing first keeps anything of the old record from showing through. A refresh fills in only
  // the versions, the type, the reason and the identity, and the rest stays zero.
  vmk_Memset(buf.record, 0, TRAY_DATA_SIZE);
  auto* t = reinterpret_cast<tray_data*>(buf.record);
  t->record_version = TRAY_RECORD_VERSION;
  t->vc_firmware_version = carrier_fw;
  t->ctrl_info.info_type = save_reason == TRAY_SAVE_REFRESH ? TRAY_INFO_REFRESH : TRAY_INFO_EVENT;
  t->ctrl_info.save_reason = static_cast<u8>(save_reason);
  fill_controller_identity(t);
  if (save_reason != TRAY_SAVE_REFRESH) {
    fill_drive_part(drive, failure_reason, t);
    const bool i2c = drive < direct_drive_limit() ||
                     (p->box_index < SAS_REAL_BOXES && sas_enclosure[p->box_index].protocol == ENCL_MGMT_I2C_BACKPLANE);
    fill_enclosure_part(p->box_index, i2c, t);
    if (failure_reason == TRAY_FAIL_INSTALL_NOT_FOUND)
      t->target_info.info_type = TRAY_TARGET_NONE;
    else
      fill_target_part(drive, save_reason, ascq, t);
  }
  seal(buf.record);
  if (!put_tray_data(drive, buf.record, 0, TRAY_DATA_SIZE)) {
    sob_alert("save_vesta_carrier_tray_data: could not save tray data\n");
    // Put the record back as it was, protection included.
    if (put_tray_data(drive, stored, 0, TRAY_DATA_SIZE) && unprotected) vesta_carrier_write_protect(drive, 1);
    return;
  }
  // Failure and predictive records are left protected, which is what stops later refreshes above.
  // A refresh record stays open so that any later save can replace it.
  if ((save_reason == TRAY_SAVE_FAILURE || save_reason == TRAY_SAVE_PREDICTIVE) &&
      !vesta_carrier_write_protect(drive, 1))
    sob_alert("save_vesta_carrier_tray_data: could not write protect tray data\n");
}

void save_vctd_all_drives(void) {
  for (u32 d = 0; d < kDrives; ++d)
    if (drive_present(d)) save_vesta_carrier_tray_data(d, 0, TRAY_SAVE_REFRESH, 0, 0);
}

// The same sequence as save_vesta_carrier_tray_data, addressed by box and bay because there is no
// drive to look up. The counters, volumes and target details are therefore absent, and the target
// type says so.
void save_vc_tray_data_inst_not_found(u32 box, u32 bay) {
  if (local_nvram_fields()->nvram_flags & 0x80) return;
  save_buffers buf;
  if (!buf.ok()) return;
  if (!get_vesta_carrier_registers_box_bay(box, bay, buf.regs)) {
    sob_info("save_vesta_carrier_tray_data: could not get eeprom_wr_protect value for box_index = D%03u bay = D%03u\n",
             box, bay);
    return;
  }
  if (!get_tray_data_box_bay(box, bay, buf.record, TRAY_DATA_SIZE)) {
    sob_alert("save_vesta_carrier_tray_data: Could not read tray data box_index = %d bay = %d\n", static_cast<int>(box),
              static_cast<int>(bay));
    return;
  }
  u8 stored[TRAY_DATA_SIZE];
  vmk_Memcpy(stored, buf.record, TRAY_DATA_SIZE);
  const auto* old = reinterpret_cast<const tray_data*>(stored);
  bool unprotected = false;
  // An unprotected record is replaced without looking at its contents. A protected one survives
  // only if it holds a failure whose reason is not replaceable.
  if (buf.regs[VC_WRITE_PROTECT_REG]) {
    if (old->ctrl_info.save_reason == TRAY_SAVE_FAILURE &&
        !tray_failure_replaceable(old->ctrl_info.drive_failure_reason_code))
      return;
    if (!vesta_carrier_write_protect_box_bay(box, bay, 0)) return;
    unprotected = true;
  }
  vmk_Memset(buf.record, 0, TRAY_DATA_SIZE);
  auto* t = reinterpret_cast<tray_data*>(buf.record);
  t->record_version = TRAY_RECORD_VERSION;
  t->vc_firmware_version = buf.regs[VC_FW_VERSION_REG];
  t->ctrl_info.info_type = TRAY_INFO_EVENT;
  t->ctrl_info.save_reason = TRAY_SAVE_FAILURE;
  fill_controller_identity(t);
  put_be(t->ctrl_info.total_drives_present, drives_present(), 2);
  t->ctrl_info.num_expanders = static_cast<u8>(expanders_present());
  if (link_events_seen()) t->ctrl_info.link_event_bit_field |= 0x01;
  t->ctrl_info.drive_failure_reason_code = TRAY_FAIL_INSTALL_NOT_FOUND;
  // The box number is checked before it indexes the enclosure table; fill_enclosure_part makes its
  // own check for the other branch.
  fill_enclosure_part(box, box < SAS_REAL_BOXES && sas_enclosure[box].protocol == ENCL_MGMT_I2C_BACKPLANE, t);
  t->target_info.info_type = TRAY_TARGET_NONE;
  seal(buf.record);
  if (!put_tray_data_box_bay(box, bay, buf.record, TRAY_DATA_SIZE)) {
    sob_alert("save_vesta_carrier_tray_data: could not save tray data\n");
    // Protection returns only together with the old contents, so a half-written record is not
    // locked in.
    if (put_tray_data_box_bay(box, bay, stored, TRAY_DATA_SIZE) && unprotected)
      vesta_carrier_write_protect_box_bay(box, bay, 1);
    return;
  }
  if (!vesta_carrier_write_protect_box_bay(box, bay, 1))
    sob_alert("save_vesta_carrier_tray_data: could not write protect tray data\n");
}

// ---------------------------------------------------------------------------
// Printing

namespace {

void print_u(const char* name, u8 v) { UART_Print("%s = %u\n", name, v); }
void print_x(const char* name, u8 v) { UART_Print("%s = 0x%02X\n", name, v); }

void print_bytes(const char* name, const u8* b, u32 n) {
  char line[64];
  u32 at = 0;
  // Each byte takes two digits and the terminator needs room as well. The bound allows at most 31
  // bytes, or 62 digits; longer input is cut off without notice.
  for (u32 i = 0; i < n && at + 3 < sizeof line; ++i)
    at += static_cast<u32>(vmk_Snprintf(line + at, sizeof line - at, "%02X", b[i]));
  line[at] = 0;
  UART_Print("%s = 0x%s\n", name, line);
}

// Record text has no terminator of its own, hence the explicit length. Zero bytes are shown as
// spaces, so an empty field prints as blanks and a zero in the middle does not end the line early.
void print_text(const char* name, const u8* b, u32 n) {
  char line[48];
  u32 at = 0;
  for (u32 i = 0; i < n && at + 2 < sizeof line; ++i)
    at += static_cast<u32>(vmk_Snprintf(line + at, sizeof line - at, "%c", b[i] ? b[i] : ' '));
  line[at] = 0;
  UART_Print("%s = %s\n", name, line);
}

}  // namespace

void display_tray_data(u32 drive) {
  u8* record = allocate_tray_buffer();
  // A missing buffer and a failed read end the same way; free_tray_buffer accepts null, so one
  // exit serves both.
  if (!record || !get_tray_data(drive, record, 0, TRAY_DATA_SIZE)) {
    UART_Print("display_tray_data: error getting tray data!\n");
    free_tray_buffer(record);
    return;
  }
  const auto* t = reinterpret_cast<const tray_data*>(record);
  const tray_ctrl_info& c = t->ctrl_info;
  print_u("record_version", t->record_version);
  print_u("vc_firmware_version", t->vc_firmware_version);
  print_u("ctrl_info.info_type", c.info_type);
  print_u("ctrl_info.save_reason", c.save_reason);
  print_bytes("ctrl_info.ctrl_id", c.ctrl_id, 4);
  print_text("ctrl_info.ctrl_fw_version", c.ctrl_fw_version, 4);
  print_text("ctrl_info.server_serial_number", c.server_serial_number, 16);
  print_u("ctrl_info.logical_drive_counter", c.logical_drive_counter);
  print_u("ctrl_info.physical_drives_in_array", c.physical_drives_in_array);
  print_x("ctrl_info.ctrl_bit_field", c.ctrl_bit_field);
  print_x("ctrl_info.link_event_bit_field", c.link_event_bit_field);
  print_bytes("ctrl_info.total_drives_present", c.total_drives_present, 2);
  print_text("ctrl_info.fault_tolerance", c.fault_tolerance, 2);
  print_bytes("ctrl_info.unit_number_of_largest_ld", c.unit_number_of_largest_ld, 2);
  print_bytes("ctrl_info.strip_size_of_largest_ld", c.strip_size_of_largest_ld, 4);
  print_u("ctrl_info.num_expanders", c.num_expanders);
  print_u("ctrl_info.drive_failure_reason_code", c.drive_failure_reason_code);
  print_x("ctrl_info.connection_rate", c.connection_rate);
  print_bytes("ctrl_info.hot_plug_count", c.hot_plug_count, 2);
  print_bytes("ctrl_info.mp_reference_time", c.mp_reference_time, 4);
  print_bytes("ctrl_info.mp_sectors_read", c.mp_sectors_read, 8);
  print_bytes("ctrl_info.mp_recovered_read_errors", c.mp_recovered_read_errors, 4);
  print_bytes("ctrl_info.mp_recovered_read_errors_with_ecc", c.mp_recovered_read_errors_with_ecc, 8);
  print_bytes("ctrl_info.mp_hard_read_errors", c.mp_hard_read_errors, 4);
  print_bytes("ctrl_info.mp_number_of_writes", c.mp_number_of_writes, 8);
  print_bytes("ctrl_info.mp_number_recoverd_writes", c.mp_number_recoverd_writes, 4);
  print_bytes("ctrl_info.mp_number_write_hard_errors", c.mp_number_write_hard_errors, 4);
  print_bytes("ctrl_info.mp_timeouts", c.mp_timeouts, 2);
  print_bytes("ctrl_info.mp_recovers_failed_reads", c.mp_recovers_failed_reads, 2);
  print_bytes("ctrl_info.mp_recovers_failed_writes", c.mp_recovers_failed_writes, 2);
  print_bytes("ctrl_info.mp_not_ready_failures", c.mp_not_ready_failures, 4);
  print_bytes("ctrl_info.mp_hardware_errors", c.mp_hardware_errors, 2);
  print_bytes("ctrl_info.mp_aborted_command_failures", c.mp_aborted_command_failures, 2);
  // The printed offsets come from the compiled structure and mark where the next part begins,
  // which helps to match this output with a raw dump of the EEPROM.
  UART_Print("offset = %u\n", static_cast<u32>(offsetof(tray_data, encl_info_type)));
  print_u("encl_info.info_type", t->encl_info_type);
  // Only the layout named by the type is printed; for another type, such as the 0 in a refresh
  // record or one from a blank carrier, neither may be.
  if (t->encl_info_type == TRAY_ENCL_DIRECT) {
    print_bytes("direct_encl_info.backplane_id", t->direct_encl_info.backplane_id, 2);
  } else if (t->encl_info_type == TRAY_ENCL_JBOD) {
    print_text("jbod_info.pid", t->jbod_info.pid, 16);
    print_text("jbod_info.sep_a_fw", t->jbod_info.sep_a_fw, 4);
    print_text("jbod_info.sep_b_fw", t->jbod_info.sep_b_fw, 4);
    print_u("jbod_info.highest_fan_speed", t->jbod_info.highest_fan_speed);
    print_u("jbod_info.highest_temperature", t->jbod_info.highest_temperature);
  }
  const tray_target_info& g = t->target_info;
  UART_Print("offset = %u\n", static_cast<u32>(offsetof(tray_data, target_info)));
  print_u("target_info.info_type", g.info_type);
  print_text("target_info.device_modle_number", g.device_modle_number, 12);
  print_text("target_info.firmware_version", g.firmware_version, 4);
  print_text("target_info.serial_number", g.serial_number, 20);
  print_bytes("target_info.primary_wwid", g.primary_wwid, 8);
  print_text("target_info.controller_port_number", g.controller_port_number, 2);
  print_u("target_info.box_number", g.box_number);
  print_u("target_info.bay_nubmer", g.bay_nubmer);
  print_u("target_info.switch_location", g.switch_location);
  print_u("target_info.num_hops_to_target", g.num_hops_to_target);
  print_bytes("target_info.sw_A_SEP_FW", g.sw_A_SEP_FW, 4);
  print_bytes("target_info.sw_B_SEP_FW", g.sw_B_SEP_FW, 4);
  print_x("target_info.target_bit_field", g.target_bit_field);
  print_bytes("target_info.power_on_minutes", g.power_on_minutes, 4);
  const u8* tf = g.time_of_failure;
  UART_Print("target_info.time_of_failure/exception = %02u-%02u-%02u-%02u-%02u\n", tf[0], tf[1], tf[2], tf[3], tf[4]);
  print_u("target_info.temperature", g.temperature);
  print_x("target_info.smart_trip_ascq", g.smart_trip_ascq);
  print_bytes("target_info.sk/asc/ascq", g.sk_asc_ascq, 3);
  print_x("target_info.portA-B_link_rate", g.portA_B_link_rate);
  print_u("target_info.count_of_initiatiors", g.count_of_initiatiors);
  UART_Print("offset = %u\n", static_cast<u32>(offsetof(tray_data, check_sum)));
  // The stored checksum is shown but not verified, so the fields above are printed even when the
  // record is damaged or was never written.
  print_x("check_sum", t->check_sum);
  free_tray_buffer(record);
}
