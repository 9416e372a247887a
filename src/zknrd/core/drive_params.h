// The per-drive parameter records (`drive_params`, one per drive slot 0-31)
// and the operations that derive names and flags from a record.
//
// The table is allocated from general memory by the bring-up entry, set to
// its start-up values by schedule_drive_request_init (from init_core) and
// lives until unload. Discovery and drive bring-up fill a slot, hot-plug,
// temperature, failure and monitoring code update it; everyone reads it.
// Writers hold the global lock; readers of single fields need not.
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "resource/dump.h"

struct physical_request;

constexpr u32 MAX_DRIVES = 32;
// Blocks at the end of every drive kept for the configuration and logs.
constexpr u64 DRIVE_RESERVED_BLOCKS = 65536;
// A first INQUIRY byte above this means that the slot holds no device.
constexpr u8 INQUIRY_NO_DEVICE_LIMIT = 31;
constexpr u8 INQUIRY_NO_DEVICE = 0x3F;  // qualifier 1, type 0x1F
constexpr u32 DRIVE_RPM_NON_ROTATING = 1;
constexpr u8 DRIVE_ERASE_STATE_HOT_PLUGGED = 0xFE;
constexpr u8 DRIVE_NO_BOX = 255;

constexpr u32 DRIVE_KEY_NAME_SIZE = 64;
constexpr u32 DRIVE_KEY_NAME_LENGTH = 62;
constexpr u32 SHORT_DRIVE_KEY_NAME_SIZE = 41;
constexpr u32 SHORT_DRIVE_KEY_NAME_LENGTH = 40;

struct drive_parms {
  u16 qdepth_limit;             // most commands outstanding at the drive; 0 = no limit
  u32 media_error_count;
  u32 last_access_time;         // OS_time_get of the last command sent
  u32 rpm;                      // 1 = non-rotating
  u8 risHasZeros;
  u8 drive_present;
  u8 offline;
  u8 torvex_vendor_id;
  u8 torvex_drive;
  u8 non_disk_device_present;
  u8 write_cache_was_enabled;
  u8 write_cache_is_enabled;
  u8 write_cache_changeable;
  u8 disable_read_ahead;
  u8 box_index;
  u8 phys_bay_in_box;
  u8 overheated;
  u8 previously_overheated;
  u8 current_temp;
  u8 max_temp;
  u8 threshold_temp;
  u8 init_failure_reason;
  u8 supported_log_page_flags;
  u8 smart_supported;
  u8 predictive_failure_logged;
  u8 predictive_failure_detected;
  u8 predictive_failure_save_tray_data;
  u8 predictive_failure_ascq;
  u8 serial_number[40];         // VPD page 0x80, space padded
  u8 DriveControlLed;
  u8 drive_installed;
  u8 bad_drive_model_flags;
  u8 bad_drive_fw_flags;        // bit 0: firmware below the listed minimum
  u8 firmware_version[8];
  u8 min_fw[4];
  u8 isDriveSpunDown;
  u8 ses_array_elem_index;
  u8 physical_block_size_shift_factor;
  u8 erase_state;               // the erase's `sanitize_state`; 0xFE while the hot-plug handling works on it
  u16 wce_queue_depth_limit;
  u16 wcd_queue_depth_limit;
  u16 remembered_len_inf_excpt;
  u8 mp_data_fixes_needed;
  // The erase's sanitize parameters (bkgnd/erase.h): what the drive
  // supports, the percent done, the time of the last progress poll (ticks
  // >> 9) and the host's request.
  u8 sanitize_capabilities;
  u8 sanitize_percent;
  u8 sanitize_poll_stamp;
  u16 sanitize_flags;
  u64 capacity;                 // blocks (last LBA + 1)
  u32 block_size;               // bytes per logical block
  u64 usable_blocks;            // capacity less the reserved area
  u32 DriveActivity_OnlineLedState;
  u32 DriveFault_LocateLedState;
  u32 bgms_service_time;
  u8 inquiry_valid;
  u8 addnl_inq_len;
  u8 inquiry_data[60];          // vendor at 8, product at 16, revision at 32
  u8 addnl_inq_data[40];        // the standard INQUIRY's bytes past 60 (addnl_inq_len of them)
  u8 drive_key_name[DRIVE_KEY_NAME_SIZE];
  u8 short_drive_key_name[SHORT_DRIVE_KEY_NAME_SIZE];
  u8 i2c_device_id;
  u8 do_not_remove_flag;
  u8 vc_fw_version;
  u8 vc_bootloader_fw_version;
  u8 vc_carrier_type;
  u8 lun_cnt;
  u8 ext_inq_support_flags;
  u8 ssd_gas_gauge_flags;
  u16 power_on_hours;
  u16 ssd_percentage_used;
  u32 support_flags;
  u8 errors_logged_since_last_mp_save;
  u8 array_drive_added;
  u16 hot_plugs;
  u16 global_spin_up_time;
  u32 last_overheated_check_time;
  u32 last_time_value;
  // Two pairs of transfer counters, each increased by every READ and WRITE sent.
  u64 blocks_read;
  u64 blocks_written;
  u64 total_blocks_read;
  u64 total_blocks_written;
  // The drive monitoring's error states (bits 1 and 3) and their mask (bit
  // 0: masked), and the drive's encryption flags, as the identify reply
  // reports them.
  u8 error_states;
  u8 error_state_mask;
  u8 drive_encryption_flags;
};
static_assert(offsetof(drive_parms, media_error_count) == 4);
static_assert(offsetof(drive_parms, serial_number) == 40);
static_assert(offsetof(drive_parms, inquiry_data) % 2 == 0);
static_assert(sizeof(drive_parms) % 8 == 0);

extern drive_parms* drive_params;
extern const field_desc drive_parms_fields[];

// Start-up values: every record zero except qdepth_limit 0xFFFF and the
// first inquiry byte 0x3F (no device).
void schedule_drive_request_init(void);
// The drive's record; null above 31 or before the table exists.
drive_parms* drive_record(u32 drive);
// Moves a record whole to another index (the drive-adapter layer moving a
// device); the old index returns to its start-up values. Global lock held.
void drive_params_move(u32 from, u32 to);
// Non-zero when the slot's record says a device answered INQUIRY there.
bool drive_slot_has_device(u32 drive);
// Fills drive_key_name and short_drive_key_name (empty for an empty slot).
void build_drive_key_name(u32 drive);
// Compares the drive's model and firmware with the list of drive models
// whose firmware must be updated; sets bad_drive_model_flags,
// bad_drive_fw_flags and min_fw, and logs each listed model once.
void check_device_fw_update_needed(u32 drive);
// 1 when a switch expander lies between the drive and the controller.
u32 is_switch_exp_upstream(u32 drive);
// Changing a drive's capacity is not supported: returns 4, changes nothing.
u32 set_drive_capacity(u32 drive, u64 blocks, physical_request* request, void* buffer);

// Reading aids for other subsystems (0 or the no-device answer for a slot
// beyond the table).
u8 drive_present(u32 drive);
u8 non_disk_device_present(u32 drive);
// log2 of the drive's physical blocks per logical block.
u8 drive_physical_block_size_shift_factor(u32 drive);
// The peripheral device type of the drive's INQUIRY data (byte 0, bits 0-4).
u8 drive_inquiry_device_type(u32 drive);
// Logical units the device reports (0 or 1 for a plain drive).
u8 drive_lun_cnt(u32 drive);
// The drive's box (255: none), its bay in the box, and its 40-byte serial
// number (zeros for a slot beyond the table).
u8 drive_box_index(u32 drive);
u8 drive_bay(u32 drive);
const u8* drive_serial_number(u32 drive);
// The 16 product characters of the drive's INQUIRY data (not terminated).
const char* drive_model(u32 drive);
// True when the record's 16 INQUIRY product characters begin with `model`.
bool product_starts_with(const drive_parms* p, const char* model);
