// The byte layout of the configuration image (the RIS): one image of 0x28000
// bytes, kept in memory in host byte order (`global_ris`) and on every member
// drive's reserved area with its multi-byte fields big-endian and its
// per-drive tables split (ris/ris_format.h converts). Offsets are checked
// against the stored format below; nothing here has behaviour.
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "ris/event_section.h"
#include "ris/vol_state.h"

constexpr u32 RIS_IMAGE_SIZE = 0x28000;      // bytes of an image, in memory and on disk
constexpr u32 RIS_IMAGE_SECTORS = RIS_IMAGE_SIZE / 512;
constexpr u32 RIS_UNIT_AREA = 0x7008;        // where unit 0's record begins
constexpr u32 RIS_LOGICAL_UNIT_SIZE = 0x820; // 2080
constexpr u32 RIS_FULL_SIZE = 161800;        // the end of unit 63
constexpr u32 RIS_OLD_SIZE = 95240;          // the end of unit 31 (versions up to 24)
constexpr u32 RIS_CRC_START = 8;             // the CRC covers bytes 8 to size-1

constexpr u32 RIS_ANY_UNIT = 64;             // "any unit" in membership tests, "none" in lookups
constexpr u32 RIS_MAX_DRIVES = 32;           // drive slots the firmware serves
constexpr u32 RIS_NO_DRIVE = 32;             // "none" in spare searches
constexpr u32 RIS_DRIVE_ENTRIES = 256;       // per-drive tables of the image
constexpr u32 RIS_BOXES = 16;
constexpr u32 RIS_MAX_CONFIGURED_UNITS = 8;  // units a loadable copy may configure
constexpr u32 RIS_REBUILD_RECORDS = 4;
constexpr u32 RIS_EXPAND_LIST_ENTRIES = 128;
constexpr u32 RIS_DRIVE_LIST_ENTRIES = 128;

// Header versions: what a writer stamps, what a reader accepts.
enum ris_version_value : u16 {
  RIS_VERSION_MIN = 9,          // below: not supported
  RIS_VERSION_OLD_SIZE = 24,    // up to here: 95,240 bytes, units 0-31
  RIS_VERSION_EVENT_RECORDS = 27,  // below: the rebuild records are not kept
  RIS_VERSION_BASE = 28,
  RIS_VERSION_BIG_UNIT = 48,    // a unit above 0xFFFFFFFF blocks
  RIS_VERSION_HIGH_UNITS = 70,  // units 32-63, or a parity strip above 512 blocks
  RIS_VERSION_ERASE = 90,       // an erase pending, or distribution mode 7
  RIS_VERSION_REBUILD64 = 110,  // the rebuild position uses its 64-bit words
  RIS_VERSION_NWAY = 130,       // n-way mirrors; the highest this program reads
};

// Places of the copies, in blocks from the reserved area's first block.
constexpr u32 RIS_OLD_PLACE = 207;        // read only (43,008 bytes); zeroed on old-place drives
constexpr u32 RIS_PLACE = 2048;           // the one place written
constexpr u32 RIS_LATE_PLACE = 2368;      // read only
constexpr u32 RIS_OLD_PLACE_READ_BYTES = 43008;
constexpr u32 RIS_OLD_PLACE_ZERO_BYTES = 0x15000;
constexpr u32 RESERVED_AREA_BLOCKS = 65536;  // the drive's last blocks

constexpr char RIS_SIGNATURE[8] = {'Z', 'K', 'C', 'V', '_', 'R', 'I', 'S'};

// The common head of the controller, event-log, disk and array sections.
struct ris_section_head {
  u32 word0;
  u8 reserved4[8];
  u16 word12[2];
  u32 word16[2];
  u8 reserved24[8];
};
static_assert(sizeof(ris_section_head) == 32);

struct ris_header {
  u16 drive_slot;      // the slot this copy was written to (little-endian, outside the CRC)
  u16 reserved2;
  u32 crc;             // CRC-32 of bytes 8 to size-1 of the on-disk image
  char ris_signature[8];
  u16 version;
  u16 word18;
  u32 word20;
  u32 size;            // meaningful bytes of the image
  u8 reserved28[8];
  u16 word36;
  u8 reserved38[26];
};
static_assert(offsetof(ris_header, crc) == 4);
static_assert(offsetof(ris_header, ris_signature) == 8);
static_assert(offsetof(ris_header, version) == 16);
static_assert(offsetof(ris_header, word20) == 20);
static_assert(offsetof(ris_header, size) == 24);
static_assert(offsetof(ris_header, word36) == 36);
static_assert(sizeof(ris_header) == 64);

// The controller block (section `ctlr`).
struct ris_controller {
  ris_section_head head;
  u8 reserved20[0x40];
  u8 board_serial_number[16];     // 0x60, stamped by every save
  u8 controller_byte;             // 0x70
  u8 validate_command_lists;      // 0x71
  u8 disable_elevator;            // 0x72
  u8 missing_members_accepted;    // 0x73: missing members do not hold the load's save back
  u16 max_drive_queue_depth;      // 0x74
  u16 elevator_sweep_limit;       // 0x76
  u16 word78;                     // 0x78
  u16 mp_interval;                // 0x7A, minutes
  u8 drive_cfg_flags;             // 0x7C `dcf`
  u8 set_only_byte;               // 0x7D
  u8 rp;                          // 0x7E
  u8 xp;                          // 0x7F
  u8 post_prompt_timeout;         // 0x80
  u8 redundant_path_flags;        // 0x81
  u8 mscf;                        // 0x82
  u8 raid6_fixup;                 // 0x83: bits 0-2, a pending fix-up of RAID 6 units
  u32 surface_delay;              // 0x84 `std`, tenths of a second
  u32 word88;                     // 0x88
  u32 pci_subsystem_id;           // 0x8C, stamped by every save
  u16 firmware_version;           // 0x90: major * 100 + minor, stamped
  u16 firmware_build;             // 0x92, stamped
  u32 mocf;                       // 0x94, host order on disk too
  u8 text_area[64];               // 0x98
  u8 auto_drive_slamming;         // 0xD8
  u8 device_path_selection_method;  // 0xD9
  u8 reserved_da[0x200 - 0xDA];
  u16 words200[6];                // 0x200
  u8 cache_flags;                 // 0x20C: bit 0 the controller's write cache is on
  u8 reserved_20d[2];
  u8 cache_cfg_flags;             // 0x20F `ccf`
  u32 words210[24];               // 0x210
  u32 mccf;                       // 0x270, host order on disk too
  u32 unit_cache_disabled[2];     // 0x274: bit u%32 of word u/32
  u8 reserved_27c[0x294 - 0x27C];
  u32 unit_forced_failure[2];     // 0x294: cleared when a unit's failure is accepted
  u8 reserved_29c[4096 - 0x29C];
};
static_assert(offsetof(ris_controller, board_serial_number) == 0x60);
static_assert(offsetof(ris_controller, validate_command_lists) == 0x71);
static_assert(offsetof(ris_controller, missing_members_accepted) == 0x73);
static_assert(offsetof(ris_controller, max_drive_queue_depth) == 0x74);
static_assert(offsetof(ris_controller, elevator_sweep_limit) == 0x76);
static_assert(offsetof(ris_controller, mp_interval) == 0x7A);
static_assert(offsetof(ris_controller, drive_cfg_flags) == 0x7C);
static_assert(offsetof(ris_controller, rp) == 0x7E);
static_assert(offsetof(ris_controller, redundant_path_flags) == 0x81);
static_assert(offsetof(ris_controller, raid6_fixup) == 0x83);
static_assert(offsetof(ris_controller, surface_delay) == 0x84);
static_assert(offsetof(ris_controller, pci_subsystem_id) == 0x8C);
static_assert(offsetof(ris_controller, firmware_version) == 0x90);
static_assert(offsetof(ris_controller, firmware_build) == 0x92);
static_assert(offsetof(ris_controller, mocf) == 0x94);
static_assert(offsetof(ris_controller, text_area) == 0x98);
static_assert(offsetof(ris_controller, auto_drive_slamming) == 0xD8);
static_assert(offsetof(ris_controller, words200) == 0x200);
static_assert(offsetof(ris_controller, cache_flags) == 0x20C);
static_assert(offsetof(ris_controller, cache_cfg_flags) == 0x20F);
static_assert(offsetof(ris_controller, words210) == 0x210);
static_assert(offsetof(ris_controller, mccf) == 0x270);
static_assert(offsetof(ris_controller, unit_cache_disabled) == 0x274);
static_assert(offsetof(ris_controller, unit_forced_failure) == 0x294);
static_assert(sizeof(ris_controller) == 4096);

// Bits of ris_controller::drive_cfg_flags.
enum drive_cfg_flag_bits : u8 {
  DCF_PREDICTIVE_FAIL_AT_ONCE = 0x40,  // a predictive failure fails the drive at once
  DCF_PREDICTIVE_SPARE = 0x80,         // a spare is rebuilt in place of a predicting member
};

// The event-log section: its head and the saved log (ris/event_section.h).
struct ris_event_section_area {
  ris_section_head head;
  ris_event_log log;  // +0x20: count, next index, 128 records from +0x24
  u8 reserved[6144 - 32 - sizeof(ris_event_log)];
};
static_assert(offsetof(ris_event_section_area, log) == 0x20);
static_assert(sizeof(ris_event_section_area) == 6144);

// One drive slot of the device table.
struct ris_device_entry {
  u8 serial_number[20];  // a disk's serial number, or a device's SAS address and zeros
  u8 device_kind;        // the drive-adapter device kind
  u8 box_index;
  u8 phys_bay_in_box;
  u8 flags;              // ris_device_flag_bits
  u8 reserved24[4];
};
static_assert(offsetof(ris_device_entry, device_kind) == 20);
static_assert(offsetof(ris_device_entry, flags) == 23);
static_assert(sizeof(ris_device_entry) == 28);

enum ris_device_flag_bits : u8 {
  RIS_DEV_DISK_PRESENT = 0x01,
  RIS_DEV_NON_DISK_PRESENT = 0x02,
  RIS_DEV_CONFIGURED = 0x04,  // member (current or pre-expand) or spare
  RIS_DEV_SPARE = 0x08,
};

// One box (enclosure) of the box table.
struct ris_box_entry {
  u8 sas_address[8];     // the management device's SAS address
  u8 management_kind;    // 0 none, 1 SGPIO, 3 SES, 4 I2C backplane
  u8 enclosure_byte;
  u16 port_name;         // two characters, the first in the high byte
  u8 index_on_port;
  u8 reserved13;
  u8 flags;              // ris_box_flag_bits
  u8 reserved15[3];
  u8 first_drive;        // first drive position of the box
  u8 drive_count;        // drive positions of the box
  u8 reserved20[4];
};
static_assert(offsetof(ris_box_entry, management_kind) == 8);
static_assert(offsetof(ris_box_entry, port_name) == 10);
static_assert(offsetof(ris_box_entry, index_on_port) == 12);
static_assert(offsetof(ris_box_entry, flags) == 14);
static_assert(offsetof(ris_box_entry, first_drive) == 18);
static_assert(offsetof(ris_box_entry, drive_count) == 19);
static_assert(sizeof(ris_box_entry) == 24);

enum ris_box_flag_bits : u8 {
  RIS_BOX_IN_USE = 0x01,
  RIS_BOX_SECOND_FLAG = 0x02,
  RIS_BOX_MISSING_KEPT = 0x04,   // missing, kept for its absent drives
  RIS_BOX_OWN_ADDRESS = 0x08,    // the address is the expander's own
};

// The disk section: device and box tables and the erase states.
struct ris_disk_section {
  ris_section_head head;
  ris_device_entry device[RIS_DRIVE_ENTRIES];  // +0x20
  u16 erase[RIS_DRIVE_ENTRIES];                // +0x1C20
  u8 reserved1e20[0x40];
  ris_box_entry box[RIS_BOXES];                // +0x1E60
  u8 reserved1fe0[8192 - 0x1FE0];
};
static_assert(offsetof(ris_disk_section, device) == 0x20);
static_assert(offsetof(ris_disk_section, erase) == 0x1C20);
static_assert(offsetof(ris_disk_section, box) == 0x1E60);
static_assert(sizeof(ris_disk_section) == 8192);

// A rebuild position (`rebuild_progress_fields`): the running rebuild's
// record `rp`, stored as entry 0 of the array section's rebuild records.
struct rebuild_progress {
  u8 unit;               // also the cursor of the unit search
  u8 drive_rebuilding;   // 255: none
  u8 source_drive;       // 255: none
  u8 member;             // the member being examined
  u8 byte4;
  u8 member_map;         // that member's replacement-map entry
  u8 byte6;
  u8 spare_flag;         // the rebuilt drive is a spare standing in for a member
  u8 replaced_drive;     // with the spare flag: the member it replaces
  u8 read_error;
  u16 hot_plug_count;    // the rebuilt drive's hot_plugs at the start
  u32 step_blocks;       // 12: blocks per iteration
  u32 current_block;     // 16
  u32 blocks_left_to_rebuild;  // 20; all ones: the 64-bit fields are in use
  u32 word24;
  u32 retry_flag;        // 28: a retryable failure is repeated once
  u32 iterations_since_retry;  // 32
  u32 completed_iterations;    // 36
  u32 start_tick;        // 40, host order on disk
  u32 word44;
  u64 large_current_block;         // 48
  u64 big_blocks_left_to_rebuild;  // 56
};
static_assert(offsetof(rebuild_progress, hot_plug_count) == 10);
static_assert(offsetof(rebuild_progress, current_block) == 16);
static_assert(offsetof(rebuild_progress, blocks_left_to_rebuild) == 20);
static_assert(offsetof(rebuild_progress, retry_flag) == 28);
static_assert(offsetof(rebuild_progress, completed_iterations) == 36);
static_assert(offsetof(rebuild_progress, start_tick) == 40);
static_assert(offsetof(rebuild_progress, large_current_block) == 48);
static_assert(offsetof(rebuild_progress, big_blocks_left_to_rebuild) == 56);
static_assert(sizeof(rebuild_progress) == 64);

// A volume's parameter record (976 bytes): the current one, and the one
// kept for the layout before an expansion. Fields the byte-order map names
// are in host order in memory.
struct logical_data {
  u16 cfg_word0;                // 0
  u8 cfg_byte2;                 // 2
  u8 drive_type_mix;            // 3 `dt`
  u8 volume_state;              // 4: vol_state; UNUSED marks a free record
  u8 data_dist_mode;            // 5: data_dist_mode_value
  u8 drv_cnt_bow;               // 6
  u8 parity_dist_mode;          // 7 `pdm`
  u8 unit_flags;                // 8 `uf`
  u8 drive_count;               // 9
  u8 primary_drive_count;       // 10: data drives per parity group
  u8 fault_tolerance;           // 11: row of raid_api
  u8 parity_shift_factor;       // 12 `psf`
  u8 spare_status;              // 13: spare_status_bits
  u8 cfg_byte14;                // 14
  u8 bios_flags;                // 15 `bd`
  u8 drive_list[RIS_DRIVE_LIST_ENTRIES];  // 16: drive numbers in unit order
  u16 spare_bitmap[16];         // 144: bit d%16 of word d/16 for spare d
  u8 unit_drive_state[RIS_DRIVE_ENTRIES];  // 176: per drive number
  u16 latch_bitmap[16];         // 432: same form as the spare bitmap
  u16 words464[2];              // 464
  u16 distribution_factor;      // 468: strip size in blocks
  u16 word470;                  // 470
  u16 no_acc_yet_zones_read;    // 472 `naz`: zones never accessed
  u16 no_acc_yet_zones_write;   // 474 `nwz`: zones never written
  u8 parity_groups;             // 476
  u8 drives_per_group;          // 477
  u8 parity_drives_per_group;   // 478
  u8 redundant_path_flags;      // 479
  u64 blocks_on_volume;         // 480: size of the unit in blocks
  u32 blocks_per_row;           // 488
  u16 erase_word;               // 492
  u8 more_unit_flags;           // 494 `muf`: more_unit_flag_bits
  u8 physical_block_shift;      // 495 `bsf`: block size is 512 << value
  u64 drive_offset;             // 496: first block used on each member
  u64 blocks_per_drive;         // 504: blocks used on each member
  u32 strip_gap;                // 512
  u8 expand_bytes516[16];       // 516-531: 16-bit words at 516, 521, 525, 528 in the pre-expand record
  u32 data_offset_low;          // 532
  u8 sa_ctl;                    // 536
  u8 srf;                       // 537
  u8 state_changed;             // 538
  u8 clean_byte;                // 539
  u8 new_configuration;         // 540
  u8 byte541;
  u16 controller_reset_count;   // 542
  u64 surface_scan_point;       // 544
  u32 surface_words[4];         // 552: pass count, pass time, blocks reassigned, inconsistencies repaired
  u32 unit_identifier;          // 568: mirrored into the local NVRAM by every save
  u8 dpt[16];                   // 572: the emulated drive parameter table
  u8 inquiry_vpd_page_83_id[16];  // 588
  u16 word604;                  // 604
  u8 expansion_word;            // 606
  u8 uef;                       // 607: encryption flags
  u32 split_signature;          // 608
  u8 spare_map[RIS_DRIVE_ENTRIES];  // 612: the drive serving each member (itself when none)
  u8 mirror_count;              // 868
  u8 reserved869[3];
  u64 rpi_checkpoint;           // 872
  u8 buffer82[16];              // 880
  u32 first_write_seen;         // 896
  u32 write_count;              // 900: first writes after start-up
  u8 save_on_every_write;       // 904: save the configuration on every write
  u8 stale_members[32];         // 905: bit d%8 of byte d/8: drive d missed writes its unit took
  u8 fresh_layout;              // 937: a new layout its members do not all hold yet (set with the layout,
                                //      cleared once a save has written every member)
  u8 reserved938[976 - 938];
};
static_assert(offsetof(logical_data, drive_type_mix) == 3);
static_assert(offsetof(logical_data, volume_state) == 4);
static_assert(offsetof(logical_data, unit_flags) == 8);
static_assert(offsetof(logical_data, fault_tolerance) == 11);
static_assert(offsetof(logical_data, spare_status) == 13);
static_assert(offsetof(logical_data, bios_flags) == 15);
static_assert(offsetof(logical_data, drive_list) == 16);
static_assert(offsetof(logical_data, spare_bitmap) == 144);
static_assert(offsetof(logical_data, unit_drive_state) == 176);
static_assert(offsetof(logical_data, latch_bitmap) == 432);
static_assert(offsetof(logical_data, distribution_factor) == 468);
static_assert(offsetof(logical_data, no_acc_yet_zones_read) == 472);
static_assert(offsetof(logical_data, no_acc_yet_zones_write) == 474);
static_assert(offsetof(logical_data, parity_groups) == 476);
static_assert(offsetof(logical_data, redundant_path_flags) == 479);
static_assert(offsetof(logical_data, blocks_on_volume) == 480);
static_assert(offsetof(logical_data, blocks_per_row) == 488);
static_assert(offsetof(logical_data, erase_word) == 492);
static_assert(offsetof(logical_data, more_unit_flags) == 494);
static_assert(offsetof(logical_data, physical_block_shift) == 495);
static_assert(offsetof(logical_data, drive_offset) == 496);
static_assert(offsetof(logical_data, blocks_per_drive) == 504);
static_assert(offsetof(logical_data, strip_gap) == 512);
static_assert(offsetof(logical_data, data_offset_low) == 532);
static_assert(offsetof(logical_data, sa_ctl) == 536);
static_assert(offsetof(logical_data, srf) == 537);
static_assert(offsetof(logical_data, state_changed) == 538);
static_assert(offsetof(logical_data, controller_reset_count) == 542);
static_assert(offsetof(logical_data, surface_scan_point) == 544);
static_assert(offsetof(logical_data, surface_words) == 552);
static_assert(offsetof(logical_data, unit_identifier) == 568);
static_assert(offsetof(logical_data, dpt) == 572);
static_assert(offsetof(logical_data, inquiry_vpd_page_83_id) == 588);
static_assert(offsetof(logical_data, word604) == 604);
static_assert(offsetof(logical_data, uef) == 607);
static_assert(offsetof(logical_data, split_signature) == 608);
static_assert(offsetof(logical_data, spare_map) == 612);
static_assert(offsetof(logical_data, mirror_count) == 868);
static_assert(offsetof(logical_data, rpi_checkpoint) == 872);
static_assert(offsetof(logical_data, buffer82) == 880);
static_assert(offsetof(logical_data, first_write_seen) == 896);
static_assert(offsetof(logical_data, write_count) == 900);
static_assert(offsetof(logical_data, save_on_every_write) == 904);
static_assert(offsetof(logical_data, stale_members) == 905);
static_assert(offsetof(logical_data, fresh_layout) == 937);
static_assert(sizeof(logical_data) == 976);

// Bits of logical_data::more_unit_flags.
enum more_unit_flag_bits : u8 {
  UNIT_FLAG_HIDDEN = 0x02,
  UNIT_FLAG_REMOVABLE = 0x04,
  UNIT_FLAG_RAID_OFFLOAD = 0x08,  // RAID offload configured for the unit
  UNIT_FLAG_READS_REFUSED = 0x20,
  UNIT_FLAG_EJECTED = 0x40,
  UNIT_FLAG_WRITES_REFUSED = 0x80,  // write protected
};

// Bits of logical_data::unit_flags.
enum unit_flag_bits : u8 {
  UF_HELD_FAILED_AT_LOAD = 0x04,  // held FAILED at load by its latch bitmap
};

// Bits of logical_data::spare_status.
enum spare_status_bits : u8 {
  SPARE_STATUS_HAS_SPARES = 0x01,
  SPARE_STATUS_REBUILT = 0x04,          // some serving spare is rebuilt
  SPARE_STATUS_FAILED = 0x08,           // a serving spare failed, or a spare is gone
  SPARE_STATUS_SERVING = 0x10,          // some member is served by a spare
  SPARE_STATUS_AVAILABLE = 0x20,        // a spare is available
  SPARE_STATUS_PREDICTIVE_COPY = 0x80,  // a rebuilt spare serves a predicting member
  SPARE_STATUS_KEPT = 0x43,             // bits 0, 1 and 6 are not recomputed
};

// Data distribution modes.
enum data_dist_mode_value : u8 {
  DIST_DIRECT = 1,
  DIST_STRIPED = 2,
  DIST_STRIPED_GROUPS = 7,
};

// Fault-tolerance codes, the rows of raid_api.
enum fault_tolerance_value : u8 {
  FT_RAID0 = 0,
  FT_RAID4 = 1,
  FT_RAID1 = 2,
  FT_RAID5 = 3,
  FT_RAID51 = 4,
  FT_RAID6 = 5,
  FT_NWAY = 6,
};

// Per-drive state in a unit (unit_drive_state) and the global drive state.
enum drive_state_value : u8 {
  DRIVE_OK = 0,
  DRIVE_FAILED = 1,       // failed or absent
  DRIVE_REBUILDING = 2,   // data must be rebuilt onto it
  DRIVE_WRONG_REPLACE = 3,
};

// A unit's record pair and its label.
struct logical_unit {
  char label[64];
  u32 label_word;           // 64, set with the label
  u8 expand_abort_reason;   // 68
  u8 expand_direction;      // 69
  u8 reserved70[2];
  u32 expand_queue_value;   // 72
  u8 reserved76[52];
  logical_data current;     // 128
  logical_data pre_expand;  // 1104, meaningful while the unit is in the expand list
};
static_assert(offsetof(logical_unit, label_word) == 64);
static_assert(offsetof(logical_unit, expand_queue_value) == 72);
static_assert(offsetof(logical_unit, current) == 128);
static_assert(offsetof(logical_unit, pre_expand) == 1104);
static_assert(sizeof(logical_unit) == RIS_LOGICAL_UNIT_SIZE);

// The array configuration (section `array_config`).
struct ris_array_config {
  ris_section_head head;
  u32 word20;                       // 0x20
  u32 configuration_signature;      // 0x24
  u32 update_counter;               // 0x28, one more per completed save
  u8 configured_units;              // 0x2C
  u8 configured_drives;             // 0x2D
  u8 last_unit_in_use;              // 0x2E
  u8 reserved2f;
  u8 global_drive_state[RIS_DRIVE_ENTRIES];    // 0x30
  u8 drive_failure_reason[RIS_DRIVE_ENTRIES];  // 0x130: remembered for absent drives
  u8 spare_to_member[RIS_DRIVE_ENTRIES];       // 0x230: the member each spare replaces
  u8 expand_count;                  // 0x330: units with a pending expansion
  u8 check_cache_signature;         // 0x331
  u8 reserved332[6];
  u8 expanding_units[RIS_EXPAND_LIST_ENTRIES];  // 0x338
  u32 forced_failure[2];            // 0x3B8: per-unit bits
  u8 reserved3c0[0x438 - 0x3C0];
  u16 remap_data[RIS_DRIVE_ENTRIES];  // 0x438
  u8 remap_pending;                 // 0x638
  u8 reserved639;
  u8 remap_drive;                   // 0x63A
  u8 reserved63b[5];
  u64 words640[8];                  // 0x640
  u64 words680[8];                  // 0x680
  u16 word6c0;                      // 0x6C0
  u8 reserved6c2[0x840 - 0x6C2];
  u32 last_cfg_chg_time[2];         // 0x840
  rebuild_progress rebuild[RIS_REBUILD_RECORDS];  // 0x848
  u8 reserved948[0x1008 - 0x948];
  logical_unit unit[MAX_LOGICAL_UNITS];  // 0x1008
  u8 reserved_end[139264 - 0x1008 - MAX_LOGICAL_UNITS * RIS_LOGICAL_UNIT_SIZE];
};
static_assert(offsetof(ris_array_config, word20) == 0x20);
static_assert(offsetof(ris_array_config, configuration_signature) == 0x24);
static_assert(offsetof(ris_array_config, update_counter) == 0x28);
static_assert(offsetof(ris_array_config, configured_units) == 0x2C);
static_assert(offsetof(ris_array_config, last_unit_in_use) == 0x2E);
static_assert(offsetof(ris_array_config, global_drive_state) == 0x30);
static_assert(offsetof(ris_array_config, drive_failure_reason) == 0x130);
static_assert(offsetof(ris_array_config, spare_to_member) == 0x230);
static_assert(offsetof(ris_array_config, expand_count) == 0x330);
static_assert(offsetof(ris_array_config, check_cache_signature) == 0x331);
static_assert(offsetof(ris_array_config, expanding_units) == 0x338);
static_assert(offsetof(ris_array_config, forced_failure) == 0x3B8);
static_assert(offsetof(ris_array_config, remap_data) == 0x438);
static_assert(offsetof(ris_array_config, remap_pending) == 0x638);
static_assert(offsetof(ris_array_config, remap_drive) == 0x63A);
static_assert(offsetof(ris_array_config, words640) == 0x640);
static_assert(offsetof(ris_array_config, words680) == 0x680);
static_assert(offsetof(ris_array_config, word6c0) == 0x6C0);
static_assert(offsetof(ris_array_config, last_cfg_chg_time) == 0x840);
static_assert(offsetof(ris_array_config, rebuild) == 0x848);
static_assert(offsetof(ris_array_config, unit) == 0x1008);
static_assert(sizeof(ris_array_config) == 139264);

struct ris_image {
  ris_header header;
  u8 reserved40[0x1000 - 0x40];  // carried as read
  ris_controller ctlr;           // 0x1000
  ris_event_section_area event_log;  // 0x2000
  u8 reserved3800[0x800];        // carried as read
  ris_disk_section disk;         // 0x4000
  ris_array_config array_config; // 0x6000
};
static_assert(offsetof(ris_image, ctlr) == 0x1000);
static_assert(offsetof(ris_image, event_log) == 0x2000);
static_assert(offsetof(ris_image, disk) == 0x4000);
static_assert(offsetof(ris_image, array_config) == 0x6000);
static_assert(offsetof(ris_image, array_config.unit) == RIS_UNIT_AREA);
static_assert(offsetof(ris_image, array_config.unit[0].current) == 0x7088);
static_assert(sizeof(ris_image) == RIS_IMAGE_SIZE);
static_assert(RIS_UNIT_AREA + MAX_LOGICAL_UNITS * RIS_LOGICAL_UNIT_SIZE == RIS_FULL_SIZE);
static_assert(RIS_UNIT_AREA + 32 * RIS_LOGICAL_UNIT_SIZE == RIS_OLD_SIZE);
