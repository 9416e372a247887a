// What the configuration reads and calls of the other subsystems: the
// drive records, the drive engine and the device table from their own
// headers (included here), and the services of the background activities,
// the enclosures and LEDs, the write cache and monitoring, each declared
// beside the subsystem named and built by it. (log_event,
// SetPendingUAcondition, the local NVRAM and the cache's dirty queue come
// from their own headers.)
#pragma once

#include "bkgnd/bkgnd.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/rebuild_services.h"
#include "core/drive_params.h"
#include "kernel/types.h"
#include "pal/device_facts.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_error_recovery.h"
#include "raid/drive_queue.h"
#include "raid/raid_api.h"
#include "parse/tape.h"

struct logical_data;
struct logical_request;
struct physical_request;
struct rebuild_progress;

// ---------------------------------------------------------------------------
// Drive records, the drive engine and the device table: core/drive_params.h
// (drive_params, drive_record, set_drive_capacity), raid/drive_queue.h
// (fail_outstanding_drive_requests, configure_queue_depth,
// max_drive_queue_depth), raid/raid_api.h (valid_distribution_factor),
// raid/drive_cache_control.h (spin-up, drive caches),
// raid/drive_error_recovery.h (process_errors, finish_remap), parse/tape.h
// (tape devices in drive slots), pal/device_facts.h (the device's type,
// paths and failed mark, the manager's flags), bkgnd/bkgnd.h (drive
// self-tests).

// ---------------------------------------------------------------------------
// Background activities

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
// The position record of the running rebuild (rebuild_running:
// bkgnd/rebuild_services.h).
rebuild_progress* rebuild_position(void);
bool background_suspend(void);
void background_resume(void);

// ---------------------------------------------------------------------------
// Enclosures and LEDs

// The box records (sas_enclosure, encl/encl_services.h).
struct sas_enclosure_box;
// Enclosure record 0-16; null above.
sas_enclosure_box* ris_enclosure(u32 box);
// Recomputes the drives' LEDs now (65535: all), or in the background task.
void update_drive_leds(u32 drive);
void update_drive_leds_in_background(void);
// An update of every drive's LEDs was left to the background task.
extern u8 led_update_needed;
// An enclosure processor was added (2), removed (1) or failed (3).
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
// Dirty lines the write cache still holds.
u32 cache_dirty_lines(void);
// A save reached the drives: the cache module's record of a loss this life
// marked in the configuration ends.
void cache_loss_record_saved(void);

// ---------------------------------------------------------------------------
// Monitoring and the runtime

// Saves the drive's logs before it is taken out of service; a driver status.
u32 save_acl_data(u32 drive, physical_request* request, u32 reason);
// Refreshes the monitoring volume flags after the last unit in use changes.
void pms_update_vol_flags(void);

// ---------------------------------------------------------------------------
// The configuration console dump (ris/print_ris.cpp): one unit, or 64 for
// the whole configuration; print_ris_all is print_ris (64).
void print_ris(u32 unit);
void print_ris_all(void);

// The block-check restart (kept with the media error log).
void chkblk_restart(void);
// Takes the factory settings from a non-volatile memory image.
void parse_factory_nvram_data(u32 device, const u8* image);
