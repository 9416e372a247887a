// The server management's two commands: ORLIN_INIT (0x1A) sets up periodic
// sampling and answers with a snapshot of the controller, its units, boxes
// and drives; WRITE_WELLNESS (0xA5) takes the host's wellness block at
// start-up (PCI place, time of day, server serial number, BIOS drive map,
// the option ROM's messages) and keeps it on every configured drive.
#include "bmic/wellness_commands.h"

#include "bkgnd/ddff.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/rebuild_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/sampling_layout.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "encl/encl_services.h"
#include "encl/tray_data.h"
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "hw/board/sensor.h"
#include "kernel/vmk.h"
#include "monitor/black_box.h"
#include "monitor/sampling.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/rtc.h"
#include "resource/version.h"
#include "resource/xrram.h"
#include "ris/membership.h"
#include "ris/reserved_area.h"
#include "ris/ris.h"
#include "tasks/request_type.h"

namespace s = sampling;

// Set by the wellness block's "PS" and "BD" records and read back by controller_section; all four
// stay zero until the host sends them.
u8 host_pci_slot, host_pci_bus, host_pci_device, host_pci_function;
u8 bios_drive_map_valid;
// Each entry is ten bytes: 1 in byte 0 when filled, the BIOS unit number in byte 1, then the eight
// bytes of the LUN address as they came. int13_drive_map replaces the whole table at once.
u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][10];

namespace {

constexpr u32 kLocalNvramHandle = 7;
constexpr u64 kWellnessOffset = 25376;  // blocks into the reserved area
constexpr u8 kSerialChangedFlag = 0x01;  // nvram_flags bit 0
constexpr u8 kNoUnit = 0xFF;

// ---------------------------------------------------------------------------
// The snapshot

// Bounded writes into the reply: nothing lands past its end.
struct reply {
  u8* b;
  u32 size;
  u32 at;
  // The test subtracts rather than adds, so a large n cannot wrap round and pass; at <= size has
  // to come first, or size - at would itself wrap.
  bool fits(u32 n) const { return at <= size && n <= size - at; }
  // Hands out the next n bytes and moves on; when they do not fit it returns null and leaves the
  // position alone.
  u8* take(u32 n) {
    if (!fits(n)) return nullptr;
    u8* p = b + at;
    at += n;
    return p;
  }
};

void copy_text(u8* to, const void* from, u32 n) { vmk_Memcpy(to, from, n); }
// Writes exactly n bytes with no terminating zero: "abc" into four bytes becomes "abc" and a
// blank. A null text leaves blanks only.
void copy_cstring(u8* to, const char* text, u32 n) {
  vmk_Memset(to, ' ', n);
  for (u32 i = 0; text && text[i] && i < n; ++i) to[i] = static_cast<u8>(text[i]);
}

void controller_section(reply& r) {
  u8* len = r.take(4);
  u8* c = r.take(s::kControllerSize);
  if (!len || !c) return;
  // The length counts its own four bytes as well as the section behind them.
  put_le32(len, 4 + s::kControllerSize);
  c[s::ctl::kPciSlot] = host_pci_slot;
  c[s::ctl::kPciBus] = host_pci_bus;
  c[s::ctl::kPciDevice] = host_pci_device;
  c[s::ctl::kPciFunction] = host_pci_function;
  put_le32(c + s::ctl::kSubsystemId, GetPCISubsystemID());
  copy_cstring(c + s::ctl::kProductId, board_product_id(), 16);
  // The board's serial number as its text, blank-padded like the product id.
  for (u32 i = 0; i < 16; ++i) c[s::ctl::kSerial + i] = board_serial_number[i] ? board_serial_number[i] : ' ';
  // The revision that runs, as the controller's identify gives it.
  copy_cstring(c + s::ctl::kFirmware, fw_rev_string, 4);
  c[s::ctl::kValue32] = 32;
  c[s::ctl::kValue64] = 64;
  // bmic_write_host_wellness clears this code, so a snapshot taken after the wellness block shows
  // zero until another lockup is recorded.
  c[s::ctl::kLastLockup] = local_nvram_fields()->last_lockup_code;
  // The controller's temperature: its first preferred sensor, the chip's
  // own when there is one, else the nearest the board has (the cache
  // module's); 255, 255 and 0 without any.
  u32 sensor = sensor_lookup(0, SENSOR_LOC_CHIP, SENSOR_FLAG_PREF, 0);
  if (sensor == SENSOR_NONE) sensor = sensor_lookup(0, SENSOR_LOCATION_ANY, SENSOR_FLAG_PREF, 0);
  if (sensor == SENSOR_NONE) {
    c[s::ctl::kTemperature] = 255;
    c[s::ctl::kCaution] = 255;
    c[s::ctl::kMaximum] = 0;
  } else {
    c[s::ctl::kTemperature] = static_cast<u8>(sensor_last_reading(sensor));
    c[s::ctl::kCaution] = static_cast<u8>(sensor_caution_threshold(sensor));
    c[s::ctl::kMaximum] = static_cast<u8>(sensor_maximum(sensor));
  }
  c[s::ctl::kAsicLetter] = 'A';
}

// A record section: the length, count and record size, then the records
// `fill` writes (it returns false for an index it skips).
template <typename F>
void record_section(reply& r, u32 record, u32 limit, F fill) {
  // Taken before the header, so that the section's length includes the header's eight bytes: three
  // records give 8 + 3 * record.
  u32 start = r.at;
  u8* head = r.take(8);
  if (!head) return;
  u32 count = 0;
  for (u32 i = 0; i < limit; ++i) {
    // Room for a whole record is checked before `fill` runs, because `fill` writes through a bare
    // pointer with no bounds of its own. When space runs out the section ends early, and its count
    // covers just the records that went in.
    if (!r.fits(record)) break;
    // The record is built in place and the position moves on only once `fill` accepts it, so the
    // next index reuses a skipped slot. Clearing it first lets `fill` leave out fields that have
    // no value.
    u8* rec = r.b + r.at;
    vmk_Memset(rec, 0, record);
    if (!fill(i, rec)) continue;
    r.at += record;
    ++count;
  }
  // The header is written last, since the length and count are not known until the loop ends.
  put_le32(head, r.at - start);
  put_le16(head + 4, count);
  put_le16(head + 6, record);
}

// Keeps the place of a section that was not asked for: a length of 4, counting only itself, with
// no record count or size. The sections thus keep their order and can be stepped over by length.
void empty_section(reply& r) {
  if (u8* len = r.take(4)) put_le32(len, 4);
}

bool fill_unit(u32 u, u8* rec) {
  const logical_data* ld = bmic_unit_in_use(u);
  if (!ld) return false;
  put_le16(rec + s::unit::kUnit, u);
  rec[s::unit::kExpandPending] = expand_pending(u) ? 1 : 0;
  copy_text(rec + s::unit::kIdentifier, ld->inquiry_vpd_page_83_id, 16);
  rec[s::unit::kArray] = unit_to_array[u];
  rec[s::unit::kFaultTolerance] = ld->fault_tolerance;
  rec[s::unit::kState] = ld->volume_state;
  rec[s::unit::kDriveCount] = ld->drive_count;
  // A shift of 8 or more is taken as 0, which reports 512-byte blocks. With a shift of 3 the block
  // size is 4096, and 800 blocks of 512 bytes are reported as 100.
  u32 shift = ld->physical_block_shift < 8 ? ld->physical_block_shift : 0;
  put_le32(rec + s::unit::kBlockSize, 512u << shift);
  put_le64(rec + s::unit::kBlocks, ld->blocks_on_volume >> shift);
  return true;
}

bool any_drive_overheated() {
  for (u32 d = 0; drive_params && d < MAX_DRIVES; ++d)
    if (drive_params[d].drive_present && drive_params[d].overheated) return true;
  return false;
}

bool fill_box(u32 mask, u32 box, u8* rec) {
  const sas_enclosure_box& e = sas_enclosure[box];
  if (!e.in_use) return false;
  bool managed = e.protocol == ENCL_MGMT_SES;
  // A box is either managed (SES) or other, and each kind has its own mask bit; a box whose kind
  // was not asked for is skipped before anything is written.
  if (!(mask & (managed ? s::kEnclosuresManaged : s::kEnclosuresOther))) return false;
  put_le16(rec + s::box::kIndex, box);
  u16 flags = managed ? 1 : 0;
  if (e.status_record && (e.status_record[0] & 0x11)) flags |= 2;
  if (any_drive_overheated()) flags |= 4;
  put_le16(rec + s::box::kFlags, flags);
  // The box's management device is looked up in the drive table, so its index is bounded first.
  // Without a usable one the model, serial and revision stay zero from the cleared record.
  u32 dev = e.active_sep;
  if (managed && dev < MAX_DRIVES && drive_params) {
    const drive_parms& p = drive_params[dev];
    copy_text(rec + s::box::kModel, p.inquiry_data + 16, 16);
    copy_text(rec + s::box::kSerial, p.serial_number, 40);
    copy_text(rec + s::box::kRevision, p.inquiry_data + 32, 4);
  }
  rec[s::box::kBayCount] = e.bay_count;
  // The starting values are the ones that lose each comparison. A threshold of 0 counts as none:
  // thresholds of 0, 60 and 55 give 55. A box without drives reports 0 for both, as the untouched
  // 255 is turned into 0 below.
  u8 highest = 0, lowest = 255;
  for (u32 d = 0; drive_params && d < MAX_DRIVES; ++d) {
    const drive_parms& p = drive_params[d];
    if (!p.drive_present || p.box_index != box) continue;
    if (p.current_temp > highest) highest = p.current_temp;
    if (p.threshold_temp && p.threshold_temp < lowest) lowest = p.threshold_temp;
  }
  rec[s::box::kHighestTemp] = highest;
  rec[s::box::kLowestThreshold] = lowest == 255 ? 0 : lowest;
  rec[s::box::kPortName] = static_cast<u8>(e.port_id);
  rec[s::box::kPortName + 1] = static_cast<u8>(e.port_id >> 8);
  rec[s::box::kBoxOnPort] = e.box_on_port;
  // Stands in for the record of a box that has none, so the copy and the bits below need no null
  // test.
  static const u8 kNoStatus[3] = {};
  const u8* status = e.status_record ? e.status_record : kNoStatus;
  copy_text(rec + s::box::kStatus, status, 3);
  // Bit 4 of the first status byte moves to bit 0, and bit 0 moves to bit 1: 0x10 gives 1, 0x01
  // gives 2 and 0x11 gives 3.
  rec[s::box::kStatusBits] = static_cast<u8>(((status[0] >> 4) & 1) | ((status[0] & 1) << 1));
  return true;
}

bool fill_drive(u32 mask, u32 d, u8* rec) {
  const drive_parms* p = drive_params ? &drive_params[d] : nullptr;
  if (!p) return false;
  bool is_configured = configured(d) != 0;
  // A configured drive gets a record even when it is absent, so the host still sees the member
  // that is missing.
  if (!p->drive_present && !p->non_disk_device_present && !is_configured) return false;
  // The device table has its own limit, so the index is checked against it; a drive beyond it
  // counts as unmarked.
  const PALDeviceInfo_t* e = d < PAL_MAX_DEVICES ? pal_device(d) : nullptr;
  bool marked = e && e->InUse;
  if (!(mask & (marked ? s::kDrivesMarked : s::kDrivesOther))) return false;
  u16 state = 0;
  if (p->drive_present) state |= s::drive::kPresent;
  if (p->non_disk_device_present) state |= s::drive::kNonDisk;
  if (is_configured) state |= s::drive::kConfigured;
  if (spared(d)) state |= s::drive::kSpare;
  const logical_data* rebuilt = rebuild_running ? bmic_unit_in_use(rebuild_unit()) : nullptr;
  // Only members of the unit being rebuilt now can get this bit; a drive waiting for its rebuild
  // in another unit does not.
  if (rebuilt && drive_in_unit(d, rebuild_unit()) && rebuilt->unit_drive_state[d] == 2) state |= s::drive::kRebuilding;
  if (global_ris && global_ris->array_config.global_drive_state[d] == 2) state |= s::drive::kFailedEverywhere;
  if (p->overheated) state |= s::drive::kOverheated;
  // One bit serves both cases; kPresent tells them apart, being set for a drive that is there but
  // spun down.
  if (!p->drive_present || p->isDriveSpunDown) state |= s::drive::kAbsentOrSpunDown;
  if (marked) state |= s::drive::kMarked;
  put_le16(rec + s::drive::kNumber, d);
  put_le16(rec + s::drive::kState, state);
  copy_text(rec + s::drive::kVendor, p->inquiry_data + 8, 8);
  copy_text(rec + s::drive::kModel, p->inquiry_data + 16, 16);
  copy_text(rec + s::drive::kSerial, p->serial_number, 40);
  bool sata = PALDeviceType(d) == PAL_DEVICE_SATA;
  // A SATA drive's revision comes from its own firmware field, any other's from the revision at
  // byte 32 of the inquiry data. Four bytes are copied in either case.
  copy_text(rec + s::drive::kFirmware, sata ? p->firmware_version : p->inquiry_data + 32, 4);
  put_le16(rec + s::drive::kArray, drive_to_array[d]);
  put_le16(rec + s::drive::kBox, p->box_index);
  rec[s::drive::kBay] = p->phys_bay_in_box;
  rec[s::drive::kKind] = PALDeviceType(d);
  // 255 means that there is no reading, because the drive is absent.
  rec[s::drive::kTemperature] = p->drive_present ? p->current_temp : 255;
  rec[s::drive::kThreshold] = p->threshold_temp;
  rec[s::drive::kMaximum] = p->max_temp;
  if (global_ris) rec[s::drive::kFailureReason] = global_ris->array_config.drive_failure_reason[d];
  put_le32(rec + s::drive::kMediaErrors, p->media_error_count);
  put_le32(rec + s::drive::kHotPlugs, p->hot_plugs);
  put_le32(rec + s::drive::kPowerOnHours, p->power_on_hours);
  put_le64(rec + s::drive::kTotalBlocks, p->capacity);
  // The field has 16 bits, so a larger size is held at 0xFFFF instead of wrapping: 65536 would
  // otherwise read as 0.
  put_le16(rec + s::drive::kBlockSize, p->block_size > 0xFFFF ? 0xFFFF : p->block_size);
  if (e && e->InUse) {
    rec[s::drive::kPaths] = e->ActivePath;
    rec[s::drive::kPaths + 1] = e->PathMap;
  }
  return true;
}

}  // namespace

u32 bmic_initiate_period_sampling(logical_request* l) {
  u32 mask = static_cast<u32>(l->block) & s::kMaskBits;
  // Sampling is set up before the host's buffer is looked at, so a request without one still
  // configures it and just gets no snapshot.
  periodic_sampling_configure(mask, l);
  u32 host = bmic_host_bytes(l);
  if (!host) return 1;
  u8* b = static_cast<u8*>(bmic_alloc(s::kMaxReply));
  reply r{b, s::kMaxReply, 0};
  put_le32(r.take(4), s::kVersion);
  put_le32(r.take(4), mask);
  if (mask & s::kController)
    controller_section(r);
  else
    empty_section(r);
  if ((mask & s::kLogicalDrives) && global_ris)
    record_section(r, s::kLogicalRecord, MAX_LOGICAL_UNITS, fill_unit);
  else
    empty_section(r);
  if (mask & (s::kEnclosuresManaged | s::kEnclosuresOther))
    record_section(r, s::kEnclosureRecord, SAS_REAL_BOXES,
                   [mask](u32 box, u8* rec) { return fill_box(mask, box, rec); });
  else
    empty_section(r);
  if (mask & (s::kDrivesMarked | s::kDrivesOther))
    record_section(r, s::kDriveRecord, MAX_DRIVES, [mask](u32 d, u8* rec) { return fill_drive(mask, d, rec); });
  else
    empty_section(r);
  // The black box, its length first (4 when not asked for). It drains what
  // it sends, so it takes no more than the host's buffer holds.
  if (r.fits(4)) {
    // The limit is an offset into the reply, like r.at, and is never passed below r.at. With a
    // 1000-byte host buffer and 1500 bytes already built, 1500 is passed, which leaves the black
    // box no room.
    u32 size = host < s::kMaxReply ? host : s::kMaxReply;
    periodic_sampling_fill_bb_data(l, r.b + r.at, r.b, size > r.at ? size : r.at, mask);
    // The position moves by the length just written at the front of the black box's section.
    r.at += get_le32(r.b + r.at);
  }
  bmic_send(l, b, r.at);
  bmic_free(b);
  periodic_sampling_reset_timer();
  return 1;
}

// ---------------------------------------------------------------------------
// The wellness block

namespace {

// Each half of the byte must be a decimal digit: 0x59 gives 59, while 0x5A is refused and leaves
// *out unwritten.
bool bcd(u8 v, u32* out) {
  if ((v >> 4) > 9 || (v & 0x0F) > 9) return false;
  *out = (v >> 4) * 10 + (v & 0x0F);
  return true;
}

// Makes only the first accepted time of day save to the drives; later ones set the clock alone.
bool clock_set_this_run;

// "TD": the software clock from the eight BCD bytes.
void set_time(const u8* t) {
  // All seven values are decoded before the clock is touched, so one bad byte leaves it as it was.
  u32 f[7];
  for (u32 i = 0; i < 7; ++i)
    if (!bcd(t[i], &f[i])) {
      UART_Print("Host: Time of day ignored (not BCD)\n");
      return;
    }
  int rc;
  {
    OS_global_lock_guard g;
    rc = set_rtc(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
  }
  if (rc != RTC_OK) {
    UART_Print("Host: Time of day ignored (out of range)\n");
    return;
  }
  rtc_print_time("Host: Time is ");
  if (!clock_set_this_run) {
    clock_set_this_run = true;
    save_vctd_all_drives();
  }
}

// "IV": the BIOS's Int13 units (unit number, flags, CISS LUN address) are
// printed and become the BIOS drive map the unit identify reports from.
void int13_drive_map(const u8* data, u32 length) {
  // Built aside and copied under the lock at the end, so the lock is not held while printing and
  // the shared map is not left half filled.
  u8 map[BIOS_DRIVE_MAP_ENTRIES][10] = {};
  u32 kept = 0;
  // A partial entry at the end is ignored.
  for (u32 at = 0; at + s::kInt13Entry <= length; at += s::kInt13Entry) {
    const u8* e = data + at;
    u32 high = get_be32(e + 2);
    u32 low = get_be32(e + 6);
    UART_Print("Host: Int13 BIOS unit 0x%02X is CISS LUN 0x%08X%08X %s\n", e[0], high, low,
               (e[1] & 1) ? "TAPE/CD" : "");
    // Entries beyond the map's size are still printed, just not kept.
    if (kept == BIOS_DRIVE_MAP_ENTRIES) continue;
    u8* m = map[kept++];
    m[0] = 1;
    m[1] = e[0];
    vmk_Memcpy(m + 2, e + 2, 8);
  }
  OS_global_lock_guard g;
  vmk_Memcpy(bios_drive_map, map, sizeof map);
  bios_drive_map_valid = 1;
}

// "SN": a serial number that differs from the stored one moves the history
// up and takes its place. Changes the image only; the caller writes it.
void server_serial(const u8* data, u32 length) {
  u8 serial[16] = {};
  // A shorter serial is padded with zeros and a longer one cut at 16 bytes, so the comparison
  // below covers all 16.
  vmk_Memcpy(serial, data, length < 16 ? length : 16);
  bool changed;
  {
    OS_global_lock_guard g;
    local_nvram_map* m = local_nvram_fields();
    changed = vmk_Memcmp(m->server_serial, serial, 16) != 0;
    if (changed) {
      // The two areas overlap, so the copy runs from the top down: byte 31 goes to 47 first.
      // Running upwards would overwrite bytes 16 to 31 before they had moved. The history holds
      // three serials of 16 bytes, and the oldest drops off.
      for (u32 i = 32; i-- > 0;) m->serial_history[16 + i] = m->serial_history[i];
      // The old serial has to reach the history before the next line overwrites it.
      vmk_Memcpy(m->serial_history, m->server_serial, 16);
      vmk_Memcpy(m->server_serial, serial, 16);
      m->nvram_flags = static_cast<u8>(m->nvram_flags & ~kSerialChangedFlag);
    }
    if (HAL_cfg_table) {
      u32 sum = 0;
      // The sum is zero only when every byte is, so a server name already set is left alone.
      for (u8 c : HAL_cfg_table->ServerName) sum += c;
      if (sum == 0) vmk_Memcpy(HAL_cfg_table->ServerName, serial, 16);
    }
  }
  if (changed) save_vctd_all_drives();
}

void print_post_log(const u8* b) {
  // Timestamps are off so that the host's lines print as sent; every way out must reach the call
  // at the end that turns them on again.
  UART_disable_timestamps();
  UART_Print("===== Start of Option ROM POST Message Log =====\n");
  // Large enough for a log with no line break at all, plus the terminating zero.
  char line[s::kPostLogMax + 1];
  u32 n = 0, printed = 0;
  for (u32 i = 0; i < s::kPostLogMax && b[s::kPostLog + i]; ++i) {
    char c = static_cast<char>(b[s::kPostLog + i]);
    // Carriage returns count too, so the total reaches kPostLogMax only when no zero byte ended
    // the log.
    ++printed;
    if (c == '\r') continue;
    if (c == '\n') {
      line[n] = 0;
      UART_Print("%s\n", line);
      n = 0;
      continue;
    }
    line[n++] = c;
  }
  // Prints a last line that had no line break.
  if (n) {
    line[n] = 0;
    UART_Print("%s\n", line);
  }
  if (printed == s::kPostLogMax) UART_Print("\n(log buffer full)\n");
  UART_Print("===== End of Option ROM POST Message Log =====\n");
  UART_enable_timestamps();
}

void store_on_drives(const u8* block) {
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (!drive_present(d) || !configured(d)) continue;
    // One pair of requests serves every drive, so what the previous write left is cleared each
    // time. The clearing stops short of simple_array, which sg is then pointed at.
    vmk_Memset(l, 0, offsetof(logical_request, simple_array));
    l->unit = kNoUnit;
    l->sg = l->simple_array;
    l->request_type = RT_PHYSICAL;
    // A failed write is reported and the loop goes on, so one bad drive does not keep the block
    // from the others.
    if (metadata_write(d, kWellnessOffset, s::kWellnessSize, block, r, l, 0) > 3)
      UART_Print("Host: wellness data not written to D%03u\n", d);
  }
  free_physical_request(r);
  free_logical_request(l);
}

}  // namespace

u32 bmic_write_host_wellness(logical_request* l) {
  {
    u8 lockup;
    {
      // The code is read and cleared under one hold of the lock, so no change made under that lock
      // can slip in between and be wiped unseen. The cleared value reaches the NVRAM device with
      // the image write near the end.
      OS_global_lock_guard g;
      lockup = local_nvram_fields()->last_lockup_code;
      local_nvram_fields()->last_lockup_code = 0;
    }
    if (lockup) UART_Print("Host: last lockup code=0x%02X\n", lockup);
  }
  xrram_descriptor* descriptor;
  u8* b = static_cast<u8*>(XRRAM_Alloc(s::kWellnessSize / 512, &descriptor, 1));
  // What the host sent, no more than its list holds; the rest stays zero.
  bmic_receive(l, b, s::kWellnessSize);

  bool image_only = false, serial_seen = false;
  // Without this tag no record is read, but the steps after the loop still run as for a block with
  // neither "SN" nor "DW".
  if (vmk_Memcmp(b, "<HW>", 4) == 0) {
    for (u32 at = 4; at + 4 <= s::kRecordsEnd;) {
      u8 t0 = b[at], t1 = b[at + 1];
      if (t0 == 0x5A && t1 == 0x5A) break;
      // The length covers the data alone, not the four header bytes: a record with 3 data bytes
      // takes 7.
      u32 length = get_le16(b + at + 2);
      const u8* data = b + at + 4;
      // A record that runs past the records' area ends them.
      if (length > s::kRecordsEnd - at - 4) break;
      // Moved on before the record is handled, so a `continue` on one that is too short goes to
      // the next record instead of looping on the same one.
      at += 4 + length;
      if (t0 == 'P' && t1 == 'S') {
        if (length < 1) continue;
        host_pci_slot = data[0];
        {
          OS_global_lock_guard g;
          local_nvram_fields()->host_pci_slot = data[0];
        }
        UART_Print("Host: PCI slot is %u\n", data[0]);
      } else if (t0 == 'B' && t1 == 'D') {
        if (length < 3) continue;
        host_pci_bus = data[0];
        host_pci_device = data[1];
        host_pci_function = data[2];
      } else if (t0 == 'I' && t1 == 'V') {
        int13_drive_map(data, length);
      } else if (t0 == 'T' && t1 == 'D') {
        if (length >= s::kTimeBytes) set_time(data);
      } else if (t0 == 'S' && t1 == 'N') {
        serial_seen = true;
        server_serial(data, length);
      } else if (t0 == 'D' && t1 == 'W') {
        // Acts only after the loop, so its place among the records does not matter, and the other
        // records still take effect.
        image_only = true;
      }
    }
  }
  // A full block without a serial number clears the stored one; the history is left as it is.
  if (!image_only && !serial_seen) {
    OS_global_lock_guard g;
    vmk_Memset(local_nvram_fields()->server_serial, 0, 16);
  }
  // One write carries every change to the image made above (lockup code, PCI slot, serial), so it
  // must follow them all. It is made for a "DW" block too.
  I2C_WriteDevice(kLocalNvramHandle, local_nvram_contents);
  if (!image_only) {
    print_post_log(b);
    store_on_drives(b);
    ddff_update_time();
  }
  // Freed last, because the log print and the drive writes read from this buffer.
  XRRAM_Free(descriptor);
  return 1;
}
