// Creating, changing and deleting a unit (SET_CONFIG, 0x51) and reading its
// configuration back (SENSE_CONFIG 0x50, SENSE_ORIG_CONFIG 0x55), all with
// one 372-byte buffer; the validation of that buffer, which also derives
// the unit's geometry into the set-configuration state.
//
// PARSE task. SET_CONFIG quiesces other host requests and suspends
// background work for the whole command and changes the image under the
// global lock; the set-configuration state is only touched in this task.
#pragma once

#include "kernel/types.h"

struct logical_request;

// The configuration buffer; multi-byte fields little-endian.
struct __attribute__((packed)) config_buffer {
  u32 cfg_sig;               // 0
  u8 configured;             // 4: sense: 2 for a configured unit
  u8 byte5;
  u8 data_dist_mode;         // 6: 1 direct map, 2 striped, 7 over parity groups
  u8 sa_ctl;                 // 7
  u16 drv_cnt_ctlr;          // 8
  u16 drv_cnt_unit;          // 10: 0 asks for deletion
  u16 ft_mode;               // 12: the raid_api row
  u16 drv_cnt_parity;        // 14
  u64 blocks_u64;            // 16: 0 takes all that is available
  u16 block_size;            // 24: 0 means 512
  u8 more_unit_flags;        // 26
  u8 byte27;
  u8 rapid_parity_init;      // 28: bit 0
  u8 parity_groups;          // 29
  u8 dpt[16];                // 30: the BIOS drive parameter table
  u8 reserved46[4];
  u16 strip_size;            // 50: blocks
  u8 reserved52[4];
  u8 split_up_flags;         // 56
  u8 cfg_flags;              // 57
  u32 split_cfg_sig;         // 58
  u16 field62;               // 62-65: stored and returned
  u8 field64;
  u8 field65;
  u32 offset_to_data_u32;    // 66: 0xFFFFFFFF: offset_to_data_u64 counts
  u8 drv_cnt_bow;            // 70
  u8 parity_dist_mode;       // 71
  u8 parity_shift_factor;    // 72
  u8 bios_flags;             // 73
  u32 blocks_u32;            // 74: sense
  u32 blocks_per_drive_u32;  // 78: sense
  u8 field82[16];            // 82: stored and returned
  u16 drive_map[2];          // 98: bit d of word w = drive 16w + d
  u8 reserved102[12];
  u16 spare_map[2];          // 114
  u8 reserved118[13];
  u8 drive_type_mix;         // 131
  u8 reserved132[100];
  u16 split_unit;            // 232
  u64 offset_to_data_u64;    // 234
  u64 blocks_per_drive;      // 242: sense
  u16 ext_drive_map_offset;  // 250
  u16 ext_spare_map_offset;  // 252
  u16 drive_list_offset;     // 254
  u32 buffer_length;         // 256
  u16 word260;               // 260-265: sense 32, 32, 300
  u16 word262;
  u16 word264;
  u8 reserved266[34];
  u16 drive_bitmap[2];       // 300
  u16 spare_bitmap[2];       // 304
  u16 drive_list[32];        // 308: drive numbers in unit order
};
static_assert(offsetof(config_buffer, data_dist_mode) == 6);
static_assert(offsetof(config_buffer, drv_cnt_ctlr) == 8);
static_assert(offsetof(config_buffer, ft_mode) == 12);
static_assert(offsetof(config_buffer, blocks_u64) == 16);
static_assert(offsetof(config_buffer, block_size) == 24);
static_assert(offsetof(config_buffer, rapid_parity_init) == 28);
static_assert(offsetof(config_buffer, dpt) == 30);
static_assert(offsetof(config_buffer, strip_size) == 50);
static_assert(offsetof(config_buffer, split_up_flags) == 56);
static_assert(offsetof(config_buffer, split_cfg_sig) == 58);
static_assert(offsetof(config_buffer, field62) == 62);
static_assert(offsetof(config_buffer, offset_to_data_u32) == 66);
static_assert(offsetof(config_buffer, drv_cnt_bow) == 70);
static_assert(offsetof(config_buffer, bios_flags) == 73);
static_assert(offsetof(config_buffer, blocks_u32) == 74);
static_assert(offsetof(config_buffer, field82) == 82);
static_assert(offsetof(config_buffer, drive_map) == 98);
static_assert(offsetof(config_buffer, spare_map) == 114);
static_assert(offsetof(config_buffer, drive_type_mix) == 131);
static_assert(offsetof(config_buffer, split_unit) == 232);
static_assert(offsetof(config_buffer, offset_to_data_u64) == 234);
static_assert(offsetof(config_buffer, blocks_per_drive) == 242);
static_assert(offsetof(config_buffer, ext_drive_map_offset) == 250);
static_assert(offsetof(config_buffer, buffer_length) == 256);
static_assert(offsetof(config_buffer, word260) == 260);
static_assert(offsetof(config_buffer, drive_bitmap) == 300);
static_assert(offsetof(config_buffer, spare_bitmap) == 304);
static_assert(offsetof(config_buffer, drive_list) == 308);
static_assert(sizeof(config_buffer) == 372);

constexpr u32 CONFIG_BUFFER_SIZE = sizeof(config_buffer);

// Bits of cfg_flags.
enum config_buffer_flag_bits : u8 {
  CFG_SENSE_STRIPE_UNSAFE = 0x01,   // sense: the full stripe exceeds the safe maximum
  CFG_SENSE_EXPAND_PENDING = 0x02,  // sense: an expand is pending
  CFG_ABSENT_DRIVES_OK = 0x04,      // set: drives that are not present are accepted
  CFG_KEEP_DRIVE_ORDER = 0x08,      // set: a new unit's drives stay in drive-number order
};

// The signature of a translated BIOS table (high nibble of dpt byte 3).
constexpr u8 DPT_TRANSLATED = 0xA0;

// The set-configuration state: what the last validation derived. Kept
// between commands; PARSE task only.
extern u32 sc_physical_drive_count;
extern u32 sc_primary_drive_count;
extern u8 sc_num_parity_groups;
extern u16 sc_distribution_factor;
extern u32 sc_blocks_per_row;
extern u8 sc_blk_size_shift_factor;
extern u16 sc_drive_map[2];
extern u16 sc_spare_map[2];
extern u8 sc_spare_count;
extern u64 sc_blocks_per_drive;
extern u64 sc_blocks_per_spare;
extern u64 sc_drive_offset;
extern u64 sc_blocks_on_volume;

// 1 when the buffer describes a configuration that can be built; fills the
// set-configuration state and may write the buffer's drive_type_mix and
// BIOS cylinders. Prints every failed check.
u32 configuration_buffer_valid(config_buffer* buffer);

u32 bmic_set_configuration(logical_request* request);
u32 bmic_sense_configuration(logical_request* request);
