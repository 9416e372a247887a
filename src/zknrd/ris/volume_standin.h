// Stand-in until the configuration image is built: the volume record
// (`logical_data`) with the fields the I/O path reads, the volume state codes,
// and the configuration services the dispatcher calls. The stand-in keeps one
// record per unit in `standin_units`, which tests fill; get_logical_data
// answers from it while a configuration is loaded (global_ris not null).
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "ris/ris.h"
#include "ris/vol_state.h"

struct logical_request;

// Bits of logical_data::unit_flags.
enum logical_unit_flags : u8 {
  UNIT_FLAG_HIDDEN = 0x02,
  UNIT_FLAG_REMOVABLE = 0x04,
  UNIT_FLAG_READS_REFUSED = 0x20,
  UNIT_FLAG_EJECTED = 0x40,
  UNIT_FLAG_WRITES_REFUSED = 0x80,  // write protected
};

// Data distribution modes.
enum data_dist_mode_value : u8 {
  DIST_DIRECT = 1,
  DIST_STRIPED = 2,
  DIST_STRIPED_GROUPS = 7,
};

// A volume's parameter record (976 bytes). The fields with a known place on
// disk sit there; the few whose place is not settled yet sit in the tail.
struct logical_data {
  u8 reserved0[3];
  u8 drive_type_mix;            // 3
  u8 volume_state;              // 4: vol_state
  u8 data_dist_mode;            // 5: data_dist_mode_value
  u8 drv_cnt_bow;               // 6
  u8 parity_dist_mode;          // 7
  u8 unit_flags;                // 8: logical_unit_flags
  u8 drive_count;               // 9
  u8 primary_drive_count;       // 10
  u8 fault_tolerance;           // 11: row of raid_api
  u8 parity_shift_factor;       // 12
  u8 spare_status;              // 13
  u8 reserved14[2];
  u8 drive_list[128];           // 16
  u8 spare_bitmap[32];          // 144
  u8 unit_drive_state[256];     // 176: per drive number; 1 failed
  u8 latch_bitmap[32];          // 432
  u16 words464[2];
  u16 distribution_factor;      // 468: strip size in blocks
  u16 word470;
  u16 no_acc_yet_zones_read;    // 472: zones never accessed
  u16 no_acc_yet_zones_write;   // 474: zones never written
  u8 parity_groups;             // 476
  u8 drives_per_group;          // 477
  u8 parity_drives_per_group;   // 478
  u8 redundant_path_flags;      // 479
  u64 blocks_on_volume;         // 480
  u32 blocks_per_row;           // 488: data blocks of one stripe row of one group
  u8 reserved492[3];
  u8 physical_block_shift;      // 495
  u64 drive_offset;             // 496
  u64 blocks_per_drive;         // 504
  u32 strip_gap;                // 512: bytes of host data between two strips of one drive
  u8 reserved516[36];
  u8 volume_id[16];             // 552
  u8 reserved568[39];
  u8 uef;                       // 607: encryption flags; bit 0 the unit is encrypted
  u8 reserved608[4];
  u8 replacement_map[256];      // 612
  u8 mirror_count;              // 868
  u8 reserved869[3];
  // Not yet placed on disk.
  u32 write_count;              // first writes after start-up
  u8 reserved876[4];
  u64 end_block;                // block + count may not go beyond it
  u16 block_offset;             // added to every request's block
  u8 save_on_every_write;       // save the configuration on every write
  u8 reserved_tail[85];
};
static_assert(offsetof(logical_data, volume_state) == 4);
static_assert(offsetof(logical_data, fault_tolerance) == 11);
static_assert(offsetof(logical_data, drive_list) == 16);
static_assert(offsetof(logical_data, unit_drive_state) == 176);
static_assert(offsetof(logical_data, latch_bitmap) == 432);
static_assert(offsetof(logical_data, distribution_factor) == 468);
static_assert(offsetof(logical_data, no_acc_yet_zones_read) == 472);
static_assert(offsetof(logical_data, parity_groups) == 476);
static_assert(offsetof(logical_data, parity_drives_per_group) == 478);
static_assert(offsetof(logical_data, blocks_on_volume) == 480);
static_assert(offsetof(logical_data, blocks_per_row) == 488);
static_assert(offsetof(logical_data, strip_gap) == 512);
static_assert(offsetof(logical_data, physical_block_shift) == 495);
static_assert(offsetof(logical_data, drive_offset) == 496);
static_assert(offsetof(logical_data, volume_id) == 552);
static_assert(offsetof(logical_data, uef) == 607);
static_assert(offsetof(logical_data, replacement_map) == 612);
static_assert(offsetof(logical_data, mirror_count) == 868);
static_assert(sizeof(logical_data) == 976);

// Stand-in unit records and controller flags, for tests to fill.
extern logical_data standin_units[MAX_LOGICAL_UNITS];
extern u8 standin_drive_cfg_flags;
extern u8 standin_cache_cfg_flags;
extern u8 standin_volumes_present;
extern u32 standin_save_ris_count;
// Makes the stand-in configuration present (global_ris set) or absent.
void standin_set_configuration_loaded(bool loaded);

// The unit's record, or null for no configuration or a unit above 63.
logical_data* get_logical_data(u32 unit);
// The record the request was built for (used while volumes change layout).
logical_data* logical_request_to_logical_data(logical_request* request);
// The state an encrypted volume shows to the host.
u8 encryption_pseudo_unit_state(u32 unit);
// The controller's drive_cfg_flags and cache_cfg_flags (0 without a configuration).
u8 controller_drive_cfg_flags(void);
u8 controller_cache_cfg_flags(void);
// The configuration's volume-present flag.
u8 configuration_volumes_present(void);
void save_ris(void);
void ris_restart(void);
void chkblk_restart(void);
void service_activate_spare(void);
void fail_drive(u32 drive, void* request, u32 reason);
// Takes the factory settings from the host non-volatile memory image.
void parse_factory_nvram_data(u32 device, const u8* image);
