// Redundant paths of units, RAID offload and the accelerated I/O path that
// let the drive adapter carry a unit's host I/O directly, and the switch into
// dumb-HBA mode.
//
// Offload and accelerated-path switches change under the global lock (the
// functions take it when the caller does not hold it);
// set_drives_accelerated_access gives the lock up while it waits for a
// drive's accelerated I/O to drain, so it runs in a task.
#pragma once

#include "kernel/types.h"
#include "ris/ris.h"

struct logical_request;

// Redundant-path flags of a unit (logical_data byte 479).
enum redundant_path_value : u8 {
  REDUNDANT_PATH_NEVER = 0,
  REDUNDANT_PATH_ALL = 1,   // every serving drive and spare has two paths
  REDUNDANT_PATH_LOST = 2,
};

// Host notification bits in the CISS configuration table's event word: a
// unit's accelerated path was switched; the host should look at the paths
// again (a switch failed, or offload came on for a unit configured for it).
constexpr u32 ACCEL_EVENT_SWITCHED = 0x40000000;
constexpr u32 ACCEL_EVENT_CHECK = 0x80000000;
// Ticks a switch-off waits for a drive's accelerated I/O to drain.
constexpr u32 ACCEL_DRAIN_LIMIT_TICKS = 3000;

extern u8 vol_raid_offload_enabled[MAX_LOGICAL_UNITS];
extern u8 vol_accel_io_path_enabled[MAX_LOGICAL_UNITS];
extern u8 vol_accel_io_path_handles_changed[MAX_LOGICAL_UNITS];

u32 all_have_redundant_path(const logical_data* ld);
// With check set, runs only when the adapter manager saw paths change; 1
// when, so called, a unit's flags changed.
u32 update_logical_unit_redundant_path_flags(u32 check, u32 unit);
void ris_clear_redundant_path_fields(void);

u32 get_raid_offload_configured(u32 unit);
u32 get_raid_offload_enabled(u32 unit);
u32 get_raid_accel_io_path_enabled(u32 unit);
void set_volume_raid_offload_enabled(u32 unit, u32 on);
void update_volume_raid_offload(u32 unit);
void set_volume_accelerated_io_path_enabled(u32 unit, u32 on);
// 0, or 4 when a drive refused or (switching off with wait) did not drain.
u32 set_drives_accelerated_access(u32 unit, u32 on, u32 wait);
void set_raid_accel_io_path_handle_changed(u32 drive);
u32 is_device_in_raid_offload_unit(u32 drive);
u32 can_expand(u32 unit);
// Clears a unit's offload and accelerated-path switches (an unused unit).
void clear_volume_offload_switches(u32 unit);
void set_accel_host_event_notification(u32 bits);

// Frees the configuration and runs as a plain host bus adapter: 0, or 4
// when the write cache still holds dirty data of the units (the
// configuration then stays).
u32 dumb_hba_mode_start(logical_request* request);
