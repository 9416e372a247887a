// What the configuration reads and calls of the other subsystems that the
// tree does not have yet: the drive records and the drive engine, the
// drive-adapter device table and manager, the background activities, the
// enclosures and LEDs, the write cache and monitoring. Each service belongs
// to the subsystem named beside it; until that subsystem is built, a
// stand-in in ris/*_standin.cpp answers from tables the tests fill. Services
// the tree already has are used from their own headers (drive_present,
// PALDeviceType and the path lookups, log_event, SetPendingUAcondition,
// the local NVRAM, the cache's dirty queue).
#pragma once

#include "kernel/types.h"

struct logical_data;
struct logical_request;
struct physical_request;
struct rebuild_progress;

// ---------------------------------------------------------------------------
// Drive records (drive_params) and the drive engine (RAID I/O engine)

// The fields of a drive's record that the configuration reads and writes.
struct ris_drive_fields {
  u8 offline;                    // the offline reason; 0 online
  u8 init_failure_reason;        // the last failure reason
  u8 predictive_failure_logged;
  u8 box_index;                  // 0-15 a box, 16 a box lost at load, 255 none
  u8 phys_bay_in_box;
  u8 isDriveSpunDown;
  u8 risHasZeros;                // the copy at block 2048 is known to be zero
  u8 supported_log_page_flags;   // bit 1: the self-test log page
  u8 self_test_running;
  u8 array_drive_added;          // the host just added the drive to an array
  u8 serial_number[40];
  u32 medium_rotation_rate;      // 1: a solid-state medium
  u32 self_test_start_time;
  u64 capacity;                  // blocks
  u64 reserved_area_start;       // first block of the last 65,536
};
// The drive's record; null above 31.
ris_drive_fields* ris_drive(u32 drive);
void set_drive_present(u32 drive, u8 present);
void set_non_disk_device_present(u32 drive, u8 present);
// A tape device in a drive slot, and clearing its record.
u32 tape_drive_present(u32 drive);
void clear_tape_drive_params(u32 drive);

// Completes every queued request of the drive with an error and aborts its
// outstanding ones.
void fail_outstanding_drive_requests(u32 drive);
// Spins a drive up (1) or down (0); returns a driver status.
u32 RequestDriveSpinUpOrDown(u32 drive, u32 up, physical_request* request, void* buffer);
// Changes nothing and returns 4.
u32 set_drive_capacity(u32 drive, u64 blocks, physical_request* request, void* buffer);
// Sets each drive's write cache (32: all drives) and queue depth from the configuration.
void configure_drive_cache(u32 drive, physical_request* request, void* buffer);
void configure_queue_depth(u32 drive);
extern u16 max_drive_queue_depth;
// Drive error recovery of a failed request in the ERROR task.
void process_errors(physical_request* request, void* none, physical_request* recovery);
// Completes a block remap recorded in the configuration.
void finish_remap(void);
// 1 when the strip is a non-zero power of two and, for fault tolerances 1,
// 3 and 4, at most 1024 blocks.
u32 valid_distribution_factor(u32 strip, u32 fault_tolerance);

// ---------------------------------------------------------------------------
// Drive-adapter device table and manager

// The device's failed mark (drives its fault LED).
u8 PAL_device_failed(u32 device);
void PAL_set_device_failed(u32 device);
// The device asks for spares from its own box.
u8 PAL_device_box_matching(u32 device);
// The manager keeps drives at their positions (persistent positions).
u8 PAL_MGR_persistent_positions(void);
// The manager's path-state bit 7: some device's paths changed. Reading
// does not clear it; PAL_MGR_clear_paths_changed does.
u8 PAL_MGR_paths_changed(void);
void PAL_MGR_clear_paths_changed(void);
// The manager's redundant-path flag, from the controller block at load.
void PAL_MGR_set_redundant_path_flags(u8 flags);
// Moving a device's entry and the accelerated host path: the drive-adapter
// layer's own (PAL_MGR_MoveDevice, PAL_API_SetAccelAccess,
// PAL_API_GetAccelPathIoCount).

// ---------------------------------------------------------------------------
// Background activities

u32 expand_pending(u32 unit);
void erase_abort(u32 unit, u32 drive, u32 reason);
u32 is_erase_needed(void);
void erase_restart(void);
u32 erase_pending(u32 unit);
void erase_set_fail_sanitize_drive(u32 drive);
void delete_all_media_errors(u32 drive);
// 0 when the drive must be rebuilt normally.
u32 RPI_add_drive(u32 drive, u32 unit);
void RPI_remove_drive(u32 drive, u32 unit);
void RPI_init(void);
u32 drive_being_rebuilt(u32 drive);
// A rebuild is running, and its position record.
extern u8 rebuild_running;
rebuild_progress* rebuild_position(void);
void background_suspend(void);
void background_resume(void);

// ---------------------------------------------------------------------------
// Enclosures and LEDs

// The fields of an enclosure record (sas_enclosure) the box table copies.
struct ris_enclosure_fields {
  u8 present;
  u8 second_flag;
  u8 kind;               // enclosure type (3 SES)
  u8 management_kind;
  u8 enclosure_byte;
  u16 port_name;
  u8 index_on_port;
  u8 first_drive;
  u8 drive_count;
  u8 has_management_device;
  u16 management_device;        // device-table index
  u8 management_is_direct_expander;
  u8 expander_sas_address[8];   // the expander's own address, as it keeps it
};
// Enclosure record 0-16; null above.
ris_enclosure_fields* ris_enclosure(u32 box);
void save_vesta_carrier_tray_data(u32 drive, u32 reason);
// Recomputes the drives' LEDs now (65535: all), or in the background task.
void update_drive_leds(u32 drive);
void update_drive_leds_in_background(void);
// An enclosure processor was added (2) or removed (1).
void ses_handle_sep_enclosure_hotplug(u32 device, u32 state);

// ---------------------------------------------------------------------------
// Write cache

// The update counter kept in the cache's configuration area (word 52):
// 0 when it could be read.
u32 cache_read_config_update_counter(u32* counter);
void cache_write_config_update_counter(u32 counter);
// The cache is stale (its data predate the configuration).
extern u8 cache_stale;
u8 cache_batteries_left_on(void);
u8 cache_battery_fitted(void);
u8 cache_brownout_restore_pending(void);
u8 cache_config_counter_kept(void);  // no data-retention test and no idle cache test running
u8 flash_backed_data_pending(void);
// The cache's configuration signature matches the configuration's.
u32 configuration_sig_match(void);
// The write cache recorded flush errors; resets them.
u32 cache_flush_errors(void);
void reset_flush_errors(void);
// Marks the cache disabled for dumb-HBA mode.
void cache_disable_for_hba_mode(void);
// Dirty lines the write cache still holds.
u32 cache_dirty_lines(void);

// ---------------------------------------------------------------------------
// Monitoring and the runtime

// Saves the drive's logs before it is taken out of service; a driver status.
u32 save_acl_data(u32 drive, physical_request* request, u32 reason);
// Refreshes the monitoring volume flags after the last unit in use changes.
void pms_update_vol_flags(void);
// The I/O path's failure-suppression and save-deferral switches.
u8 io_path_failure_suppressed(void);
u8 io_path_save_deferred(void);

// ---------------------------------------------------------------------------
// Configuration Parts not built yet: the console dump, the block-check
// restart and the manufacturing data.

// Prints one unit, or 64 for the whole configuration.
void print_ris(u32 unit);
void chkblk_restart(void);
// Takes the factory settings from a non-volatile memory image.
void parse_factory_nvram_data(u32 device, const u8* image);
