// What the controller commands (and the identifier, deletion and overlap
// code beside the configuration) call of the other subsystems: the
// background activities, the write cache, the cache module's facts, the
// host interface's coalescing limits, the drive-adapter manager's options,
// the BIOS drive map the host's wellness block hands over and the
// enclosures' box numbers. Each service belongs to the subsystem named
// beside it and is built there. Others come from their own headers: the
// drive records (core/drive_params.h), the RAID engine's layout services
// (raid/), ris/ris_services.h, the drive-adapter layer and the local NVRAM
// with the power-up flags read from it (hal_marlow/i2c.h).
#pragma once

#include "kernel/types.h"

struct logical_data;
struct logical_request;

// ---------------------------------------------------------------------------
// Background activities

// Aborts any expand of the unit (reason 4: a configuration command).
void expand_abort(u32 unit, u32 reason);
// 1 when every drive of the unit is marked in the expand drive information
// (1 without a configuration or for an empty unit).
u32 valid_disk_expansion(u32 unit);
// The unit's expand runs now, and the blocks it still has to move.
u32 expand_running_for_unit(u32 unit);
u64 expand_blocks_remaining(void);
// Restarts the surface scan; reinitialises a unit's scan state.
void surface_restart(void);
void surface_reinitialize(logical_data* unit);
void RPI_delete_unit(u32 unit);
void RPI_handle_unit_request(u32 unit);
// The smallest per-drive progress block of the unit's rapid parity
// initialisation (its checkpoint while no member serves it yet), and in
// `drive` the member that has it (32: none); all ones when the unit has no
// members or nothing is initialised.
u64 RPI_find_least_drive_progress(u32 unit, u32* drive);

// Marks the surface scan complete (the controller parameters' request).
void surface_mark_complete(void);

// ---------------------------------------------------------------------------
// Write cache

// Host prefetch stays on: this version cannot change it.
inline u8 host_prefetch_disabled(void) { return 0; }
// Refreshes the cache status after the "being flashed" mark changed.
void update_cache_status(void);
// The cache stays off the module while its backup controller is programmed.
extern u8 cache_being_flashed;

void invalidate_cache_for_volume(u32 unit);
// Sets the write cache up again from the controller block's settings.
void initialize_cache(void);
// Puts the configuration signature into the cache's configuration area.
void write_config_signature(void);

// ---------------------------------------------------------------------------
// Cache module and diagnostics facts (bmic/identify_controller.cpp, from the
// module's manufacturing data and its backup controller).

// A data-retention test of the diagnostics runs.
u32 diag_data_retention_testing(void);
// The cache module's serial number as its manufacturing data gives it (16
// bytes; zeros, or blanks, without one).
const u8* cache_module_serial_number(void);
// The revision of the module's backup controller: the flash controller's
// own on a flash-backed module, else the module's hardware revision.
u8 cache_backup_controller_revision(void);

// Backup power (hal_marlow/fbwcflsh.cpp): the verification of the image the
// backup controller runs (1 its application, 0 its bootloader), the
// validation of a new one (1 valid; the running version is not checked when
// told to skip it) and the programming (0 on success). The image to flash is
// published in RLOT_ADDR_FLASH_PIC_FW (resource/rom_layout.h).
u32 fbwcflsh_verify_pic_loaded_image(void);
u32 fbwcflsh_validate_flash_fw(const void* image, u32 length, u32 skip_version_check);
u32 fbwcflsh_program_pic(const void* image, u32 length);

// ---------------------------------------------------------------------------
// Host interface: the command coalescing limits (run-time only;
// halapi/ciss_config.cpp).

extern u8 io_coalesce_max;
extern u8 io_coalesce_delay;

// ---------------------------------------------------------------------------
// Drive-adapter manager options the controller parameters hand on
// (pal/manager_options.cpp).

void pal_mgr_set_path_selection_method(u8 method);
void pal_mgr_set_unmask_option(u32 on);

// ---------------------------------------------------------------------------
// Monitoring: the monitor-and-performance data reports the drive's failure
// condition; the console list of the devices discovery found.

u32 mp_drive_failure_condition(u32 drive);
void display_discovered_device_info(void);

// ---------------------------------------------------------------------------
// Cache commands: RESET_CONTROLLER's handler; it completes the host command
// itself and returns 0.

u32 bmic_reset_command(logical_request* request);

// ---------------------------------------------------------------------------
// The BIOS drive map the host's wellness block hands over
// (bmic/wellness_commands.cpp; 9 entries of 10 bytes: flag byte, bit 0
// valid; BIOS drive number; 8-byte LUN address).

constexpr u32 BIOS_DRIVE_MAP_ENTRIES = 9;
extern u8 bios_drive_map_valid;
extern u8 bios_drive_map[BIOS_DRIVE_MAP_ENTRIES][10];

// ---------------------------------------------------------------------------
// Enclosures

// The box-on-port number of the enclosure reached through a path of the
// device; 0 when none.
u8 get_box_on_port(u32 device, u32 path);
// Enclosure processors are to be scanned again.
extern u8 sep_scan_flag;
