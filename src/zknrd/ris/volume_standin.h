// Stand-in until the configuration image is built: the volume record
// (`logical_data`) with the fields the I/O path reads, the volume state codes,
// and the configuration services the dispatcher calls. The stand-in keeps one
// record per unit in `standin_units`, which tests fill; get_logical_data
// answers from it while a configuration is loaded (global_ris not null).
#pragma once

#include "kernel/types.h"
#include "ris/ris.h"

struct logical_request;

constexpr u32 MAX_LOGICAL_UNITS = 64;

// Volume state codes (the names the console prints).
enum vol_state : u8 {
  VOL_OK = 0,
  VOL_FAILED = 1,
  VOL_UNUSED = 2,
  VOL_DEGRADED = 3,
  VOL_NEEDS_REBUILD = 4,
  VOL_REBUILDING = 5,
  VOL_WRONG_REPLACE = 6,
  VOL_LOOSE_CABLE = 7,
  VOL_OVERHEATING = 8,
  VOL_OVERHEATED = 9,
  VOL_EXPANDING = 10,
  VOL_NOT_AVAILABLE = 11,
  VOL_NEEDS_EXPAND = 12,
  VOL_SCSI_ID_CONFLICT = 13,
  VOL_EJECTED = 14,
  VOL_ERASING = 15,
  VOL_RESERVED = 16,
  VOL_NEEDS_PS_REBUILD = 17,
  VOL_RPI_ONGOING = 18,
  VOL_RPI_PENDING = 19,
  VOL_NEED_CRYPTO_KEY = 20,
  VOL_PLAINTEXT_LOCKOUT = 21,
  VOL_PLAINTEXT_MIGRATING = 22,
  VOL_CRYPTO_REKEYING = 23,
  VOL_CIPHERTEXT_LOCKOUT = 24,
};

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

// A volume's parameter record, the fields the I/O path reads.
struct logical_data {
  u8 volume_state;              // vol_state
  u8 data_dist_mode;            // data_dist_mode_value
  u8 fault_tolerance;           // row of raid_api
  u8 unit_flags;                // logical_unit_flags
  u8 save_on_every_write;       // save the configuration on every write
  u8 uef;                       // encryption flags; bit 0 the unit is encrypted
  u16 block_offset;             // added to every request's block
  u16 no_acc_yet_zones_read;    // zones never accessed
  u16 no_acc_yet_zones_write;   // zones never written
  u32 write_count;              // first writes after start-up
  u64 end_block;                // block + count may not go beyond it
  u64 blocks_on_volume;
  u64 drive_offset;
  u8 volume_id[16];             // the volume identifier
  u8 unit_drive_state[256];     // per drive number; 1 failed
};

// Stand-in unit records and controller flags, for tests to fill.
extern logical_data standin_units[MAX_LOGICAL_UNITS];
extern u8 standin_drive_cfg_flags;
extern u8 standin_cache_cfg_flags;
extern u8 standin_volumes_present;
extern u32 standin_save_ris_count;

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
