// The per-drive parameter records: start-up values, the console's field
// table, the drive key names, the check against the list of drive models
// whose firmware must be updated, and the small reading aids other
// subsystems use.
#include "core/drive_params.h"

#include "kernel/vmk.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "scsi/emulation_services.h"

// Holds the array of per-drive records and works out what follows from a drive's identity. Each
// access goes through drive_record(), which gives null while the array is not set or the number is
// out of range; the readers then return a neutral value. Start-up puts each record in its empty
// state, identification fills it, and the key names and the firmware check are derived from it
// afterwards, so both must be redone when the identity changes. The list of bad firmware is shared
// by all drives and remembers which models have been reported.
drive_parms* drive_params;

// One element of the member's full size; the member's name serves as the console text, so renaming
// a member changes what the console shows.
#define DP_FIELD(name) {#name, 1, sizeof(drive_parms::name), offsetof(drive_parms, name)}
// A byte array as n elements of one byte. n is written by hand and must follow the array's size in
// the record.
#define DP_BYTES(name, n) {#name, n, 1, offsetof(drive_parms, name)}

// The console's order, which is not the record's.
const field_desc drive_parms_fields[] = {
    DP_FIELD(qdepth_limit),
    DP_FIELD(media_error_count),
    DP_FIELD(last_access_time),
    DP_FIELD(risHasZeros),
    DP_FIELD(drive_present),
    DP_FIELD(offline),
    DP_FIELD(torvex_vendor_id),
    DP_FIELD(torvex_drive),
    DP_FIELD(non_disk_device_present),
    DP_FIELD(write_cache_was_enabled),
    DP_FIELD(write_cache_is_enabled),
    DP_FIELD(write_cache_changeable),
    DP_FIELD(disable_read_ahead),
    DP_FIELD(box_index),
    DP_FIELD(phys_bay_in_box),
    DP_FIELD(overheated),
    DP_FIELD(previously_overheated),
    DP_FIELD(current_temp),
    DP_FIELD(max_temp),
    DP_FIELD(threshold_temp),
    DP_FIELD(init_failure_reason),
    DP_FIELD(supported_log_page_flags),
    DP_FIELD(remembered_len_inf_excpt),
    DP_FIELD(smart_supported),
    DP_FIELD(predictive_failure_logged),
    DP_FIELD(predictive_failure_detected),
    DP_FIELD(predictive_failure_save_tray_data),
    DP_FIELD(predictive_failure_ascq),
    DP_BYTES(serial_number, 40),
    DP_FIELD(DriveControlLed),
    DP_FIELD(drive_installed),
    DP_FIELD(bad_drive_model_flags),
    DP_FIELD(bad_drive_fw_flags),
    DP_BYTES(firmware_version, 8),
    DP_BYTES(min_fw, 4),
    DP_FIELD(isDriveSpunDown),
    DP_FIELD(physical_block_size_shift_factor),
    DP_FIELD(wce_queue_depth_limit),
    DP_FIELD(wcd_queue_depth_limit),
    DP_FIELD(mp_data_fixes_needed),
    DP_FIELD(DriveActivity_OnlineLedState),
    DP_FIELD(DriveFault_LocateLedState),
    DP_FIELD(bgms_service_time),
    DP_FIELD(inquiry_valid),
    DP_FIELD(addnl_inq_len),
    DP_BYTES(inquiry_data, 60),
    DP_FIELD(i2c_device_id),
    DP_FIELD(do_not_remove_flag),
    DP_FIELD(vc_fw_version),
    DP_FIELD(vc_bootloader_fw_version),
    DP_FIELD(lun_cnt),
    DP_FIELD(ext_inq_support_flags),
    DP_FIELD(ssd_gas_gauge_flags),
    DP_FIELD(power_on_hours),
    DP_FIELD(ssd_percentage_used),
    DP_FIELD(errors_logged_since_last_mp_save),
    DP_FIELD(array_drive_added),
    DP_FIELD(hot_plugs),
    DP_FIELD(global_spin_up_time),
    DP_FIELD(last_overheated_check_time),
    DP_FIELD(last_time_value),
    DP_FIELD(ses_array_elem_index),
    DP_FIELD(support_flags),
    DP_BYTES(drive_key_name, DRIVE_KEY_NAME_SIZE),
    DP_BYTES(short_drive_key_name, SHORT_DRIVE_KEY_NAME_SIZE),
    {nullptr, 0, 0, 0},
};

#undef DP_FIELD
#undef DP_BYTES

namespace {

constexpr u32 kInquiryProduct = 16;
constexpr u32 kInquiryRevision = 32;
constexpr u32 kProductLength = 16;
// The key names take 20 characters of the 40 in the record.
constexpr u32 kSerialLength = 20;
constexpr u32 kMaxGigabytes = 999999;  // what "%06u" can show
constexpr u32 kMaxRpmThousands = 99;   // what "%02u" can show
// A little under 1000, so a rate just short of its nominal value still rounds to it: 9960 gives
// 10, 7200 gives 7 and 15000 gives 15.
constexpr u32 kRpmDivisor = 995;
constexpr u32 kLastParentIndex = 28;  // parents above it: none

drive_parms* record(u32 drive) { return drive_record(drive); }

void start_up_values(drive_parms* p) {
  vmk_Memset(p, 0, sizeof *p);
  // These two fields have an empty value other than zero, so they are set after the clearing.
  p->qdepth_limit = 0xFFFF;
  p->inquiry_data[0] = INQUIRY_NO_DEVICE;
}

// One row of the list of drive models whose firmware must be updated.
struct bad_fw_entry {
  const char* model;   // compared as a prefix of the INQUIRY product
  // Four characters without a terminator, compared and copied by size.
  char min_fw[4];      // the lowest good revision
  u8 model_flags;
  u8 fw_flags;         // bit 7: the model has been reported
};

constexpr u8 kReported = 0x80;

// Not constant, because the reported bit is kept in the rows. The first matching row decides, so a
// longer model name would have to stand before its own prefix.
bad_fw_entry bad_fw_list[] = {
    {"ZK-HD1200S", {'Z', 'K', '0', '4'}, 0x01, 0x02},
    {"ZK-HD0600S", {'Z', 'K', '0', '3'}, 0x01, 0x02},
    {"ZK-SSD0400", {'Z', 'S', '1', '1'}, 0x02, 0x04},
    {"ZK-HD2000A", {'Z', 'A', '0', '7'}, 0x00, 0x02},
};

// Appends without a terminator and moves the position on; the caller must see to the room.
void put(u8* name, u32* at, const char* text) {
  for (; *text; ++text) name[(*at)++] = static_cast<u8>(*text);
}

}  // namespace

// A model longer than the 16-character product field cannot match, so the comparison does not run
// on into the revision.
bool product_starts_with(const drive_parms* p, const char* model) {
  for (u32 i = 0; model[i]; ++i)
    if (i >= kProductLength || p->inquiry_data[kInquiryProduct + i] != static_cast<u8>(model[i])) return false;
  return true;
}

drive_parms* drive_record(u32 drive) { return drive_params && drive < MAX_DRIVES ? &drive_params[drive] : nullptr; }

void schedule_drive_request_init(void) {
  if (!drive_params) return;
  for (u32 d = 0; d < MAX_DRIVES; ++d) start_up_values(&drive_params[d]);
}

// Copies the whole record, key names included, and leaves the source slot empty. Moving a slot
// onto itself must do nothing, or the reset would wipe the record just copied.
void drive_params_move(u32 from, u32 to) {
  drive_parms* a = record(from);
  drive_parms* b = record(to);
  if (!a || !b || a == b) return;
  *b = *a;
  start_up_values(a);
}

bool drive_slot_has_device(u32 drive) {
  const drive_parms* p = record(drive);
  // Compares the whole first byte, qualifier bits included, not just the device type.
  return p && p->inquiry_data[0] <= INQUIRY_NO_DEVICE_LIMIT;
}

void build_drive_key_name(u32 drive) {
  drive_parms* p = record(drive);
  if (!p) return;
  // Cleared before the device test, so an empty slot ends with empty names. The clearing also
  // supplies the zeros after the text, since put() writes none.
  vmk_Memset(p->drive_key_name, 0, sizeof p->drive_key_name);
  vmk_Memset(p->short_drive_key_name, 0, sizeof p->short_drive_key_name);
  if (!drive_slot_has_device(drive)) return;

  u8 product[kProductLength];
  for (u32 i = 0; i < kProductLength; ++i) {
    u8 c = p->inquiry_data[kInquiryProduct + i];
    // Blanks, the padding included, become underscores; the serial number's padding stays as
    // spaces.
    product[i] = c == ' ' ? '_' : c;
  }
  u8 serial[kSerialLength];
  // Left-aligns the serial number: leading spaces are dropped, a zero byte ends it, and spaces
  // fill it to 20. Just the first 20 characters of the record are looked at, so four leading
  // spaces leave at most 16.
  u32 s = 0, n = 0;
  while (s < kSerialLength && p->serial_number[s] == ' ') ++s;
  for (; s < kSerialLength && p->serial_number[s]; ++s) serial[n++] = p->serial_number[s];
  while (n < kSerialLength) serial[n++] = ' ';

  bool ssd = p->rpm == DRIVE_RPM_NON_ROTATING;
  // Decimal gigabytes, rounded down: 1172123568 blocks of 512 bytes give 600.
  u64 gigabytes = p->capacity * p->block_size / 1000000000ull;
  u32 gb = static_cast<u32>(gigabytes);  // the name shows the 32-bit value
  if (gb > kMaxGigabytes) gb = kMaxGigabytes;
  u32 thousands = p->rpm / kRpmDivisor;
  if (thousands > kMaxRpmThousands) thousands = kMaxRpmThousands;

  char text[16];
  // Each part has a fixed width, so the fields stand at the same place in each name: 62 characters
  // here and 40 in the short name. The arrays must hold at least that.
  u8* name = p->drive_key_name;
  u32 at = 0;
  put(name, &at, "ZK_");
  put(name, &at, ssd ? "SSD_" : "HDD_");
  put(name, &at, PALDeviceType(drive) == PAL_DEVICE_SAS ? "SAS__" : "SATA_");
  vmk_Snprintf(text, sizeof text, "%06uGB_", gb);
  // "000600GB_" becomes "___600GB_". The 'G' ends the loop even when all digits are zero.
  for (u32 i = 0; text[i] == '0'; ++i) text[i] = '_';
  put(name, &at, text);
  if (ssd) {
    // Keeps the width of the rotation field, which for a non-rotating drive has no rate to show.
    put(name, &at, "00K_");
  } else {
    vmk_Snprintf(text, sizeof text, "%02uK_", thousands);
    put(name, &at, text);
  }
  for (u8 c : product) name[at++] = c;
  name[at++] = '_';
  for (u8 c : serial) name[at++] = c;

  u8* short_name = p->short_drive_key_name;
  at = 0;
  put(short_name, &at, "ZK_");
  for (u8 c : product) short_name[at++] = c;
  short_name[at++] = '_';
  for (u8 c : serial) short_name[at++] = c;
}

void check_device_fw_update_needed(u32 drive) {
  drive_parms* p = record(drive);
  if (!p) return;
  // Cleared first, so a drive that has been replaced or updated loses its old marks.
  p->bad_drive_model_flags = 0;
  p->bad_drive_fw_flags = 0;
  if (!p->drive_present && !p->non_disk_device_present) return;
  for (bad_fw_entry& e : bad_fw_list) {
    if (!product_starts_with(p, e.model)) continue;
    p->bad_drive_model_flags = e.model_flags;
    vmk_Memcpy(p->min_fw, e.min_fw, sizeof p->min_fw);
    // Compares character by character: "ZK03" is below "ZK04" and needs the update. A good
    // revision leaves the model flags set and the firmware flags 0.
    if (vmk_Memcmp(&p->inquiry_data[kInquiryRevision], e.min_fw, sizeof e.min_fw) >= 0) return;
    // The reported bit belongs to the list and is not copied: 0x02 becomes 0x03 in the record.
    p->bad_drive_fw_flags = static_cast<u8>((e.fw_flags & ~kReported) | 0x01);
    // One event for each model, not for each drive; later drives of the model just get their
    // flags.
    if (!(e.fw_flags & kReported)) {
      log_event(4, 1, 1, reinterpret_cast<uintptr_t>(e.model), reinterpret_cast<uintptr_t>(e.min_fw), drive,
                static_cast<u32>(p->box_index) << 8 | p->phys_bay_in_box, 0);
      // Stays set in the list, so checking the same drive again logs nothing new.
      e.fw_flags = static_cast<u8>(e.fw_flags | kReported);
    }
    return;
  }
}

// Walks up the active paths' parents. A corrupt table whose parents form a
// cycle must not hold the caller for ever: the walk stops after as many
// steps as the table has devices.
u32 is_switch_exp_upstream(u32 drive) {
  const PALDeviceInfo_t* device = pal_device(drive);
  if (!device || device->ActivePath >= PAL_MAX_PATHS) return 0;
  // The walk starts at the parent, so a switch expander does not count as upstream of itself.
  u32 parent = device->Path[device->ActivePath].ParentIndex;
  // An index above kLastParentIndex means there is no parent: the walk ends at the top and the
  // answer is 0.
  for (u32 step = 0; step < PAL_MAX_DEVICES && parent <= kLastParentIndex; ++step) {
    const PALDeviceInfo_t* p = pal_device(parent);
    if (!p) return 0;
    if (p->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) return 1;
    if (p->ActivePath >= PAL_MAX_PATHS) return 0;
    parent = p->Path[p->ActivePath].ParentIndex;
  }
  return 0;
}

u32 set_drive_capacity(u32, u64, physical_request*, void*) { return 4; }

u8 drive_present(u32 drive) {
  const drive_parms* p = record(drive);
  return p ? p->drive_present : 0;
}

u8 drive_box_index(u32 drive) {
  const drive_parms* p = record(drive);
  // The mark for "no box", not 0, when there is no record.
  return p ? p->box_index : DRIVE_NO_BOX;
}

u8 drive_bay(u32 drive) {
  const drive_parms* p = record(drive);
  return p ? p->phys_bay_in_box : 0;
}

const u8* drive_serial_number(u32 drive) {
  // As long as the real field, so a caller can read all 40 bytes in either case.
  static const u8 kNone[sizeof(drive_parms::serial_number)] = {};
  const drive_parms* p = record(drive);
  // Points into the live record, so the text changes when the slot is identified again, and a full
  // serial number has no terminator.
  return p ? p->serial_number : kNone;
}

const char* drive_model(u32 drive) {
  static const char kNone[kProductLength + 1] = "                ";
  const drive_parms* p = record(drive);
  // Not terminated: the revision follows directly in the INQUIRY data, so read 16 characters and
  // no more.
  return p ? reinterpret_cast<const char*>(&p->inquiry_data[kInquiryProduct]) : kNone;
}

u8 non_disk_device_present(u32 drive) {
  const drive_parms* p = record(drive);
  return p ? p->non_disk_device_present : 0;
}

u8 drive_physical_block_size_shift_factor(u32 drive) {
  const drive_parms* p = record(drive);
  // 0 means one logical block to a physical one.
  return p ? p->physical_block_size_shift_factor : 0;
}

u8 drive_inquiry_device_type(u32 drive) {
  const drive_parms* p = record(drive);
  // The mask drops the qualifier bits; 0x1F is the SCSI code for an unknown type or no device.
  return p ? p->inquiry_data[0] & 0x1F : 0x1F;
}

u8 drive_lun_cnt(u32 drive) {
  const drive_parms* p = record(drive);
  return p ? p->lun_cnt : 0;
}
