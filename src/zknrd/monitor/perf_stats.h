// Performance statistics: the arithmetic of the record, the controller
// commands that start, read and stop a collection, the field tables the
// console prints the record with, and the idle count behind the busy
// figure.
//
// The hooks on the I/O paths are declared beside their callers' other
// services (pms_count_logicals and pms_calculate_logical_latency in
// tasks/neighbour_services.h; the send path's counts and pms_timer_tick in
// monitor/engine_services.h; pms_calculate_cmdlist_latency and
// pms_calculate_physical_latency in monitor/pms.h; pms_update_vol_flags in
// ris/ris_services.h). They run only while IoPathVars.pms_running is set.
#pragma once

#include "kernel/types.h"
#include "monitor/pms.h"
#include "resource/dump.h"

struct logical_request;

// Companions of the record: the time of the last once-a-second step and of
// the last read, the tenths the IDLE task found idle since that step, and
// the number of sampling steps since the collection started.
extern u32 pms_last_tick_time;
extern u32 pms_idle_ticks;
extern u32 pms_timer_interrupts;
// The resource and cache samples summed in 64 bits (the record keeps the low
// 32 bits of each sum; a sum of free transfer sectors passes 32 bits within
// hours): free physical and logical requests, free transfer sectors, the
// largest free transfer block, free general memory, locked stripes, stripe
// waiters, the write cache's blocks in use, the dirty queue's length.
constexpr u32 PMS_SAMPLES = 9;
extern u64 pms_sample_sums[PMS_SAMPLES];

// The layouts a read can ask for (options 0x04 and 0x08 of byte 1 of the
// request's block).
constexpr u32 PMS_OPTION_RESET = 0x01;
constexpr u32 PMS_OPTION_RAW = 0x02;
constexpr u32 PMS_OPTION_CURRENT = 0x04;
constexpr u32 PMS_OPTION_FULL = 0x08;
struct pms_layout {
  u32 version;
  u32 length;
  u32 volume_offset;  // where the volume records start
  u32 volume_bytes;   // bytes of each volume record kept
  u32 drive_offset;   // where the drive records start
  u32 record_sizes;   // word at 100; 0 when the fixed part ends before it
};
constexpr pms_layout PMS_LAYOUT_110{110, 22248, 104, 320, 20584, 0x00340140};
constexpr pms_layout PMS_LAYOUT_109{109, 7912, 104, 96, 6248, 0x00340060};
constexpr pms_layout PMS_LAYOUT_105{105, 5848, 88, 64, 4184, 0};
static_assert(PMS_LAYOUT_110.drive_offset == PMS_LAYOUT_110.volume_offset + 64 * PMS_LAYOUT_110.volume_bytes);
static_assert(PMS_LAYOUT_109.drive_offset == PMS_LAYOUT_109.volume_offset + 64 * PMS_LAYOUT_109.volume_bytes);
static_assert(PMS_LAYOUT_105.drive_offset == PMS_LAYOUT_105.volume_offset + 64 * PMS_LAYOUT_105.volume_bytes);
static_assert(PMS_LAYOUT_110.length == PMS_LAYOUT_110.drive_offset + 32 * 52);
static_assert(PMS_LAYOUT_109.length == PMS_LAYOUT_109.drive_offset + 32 * 52);
static_assert(PMS_LAYOUT_105.length == PMS_LAYOUT_105.drive_offset + 32 * 52);
const pms_layout& pms_layout_for(u32 options);

// A logical request's completion_flags bit: the request was made of several
// host commands.
constexpr u8 LREQ_COALESCED = 0x40;

// The size bucket of a request of n blocks: 0 for one block, else the bit
// length of n - 1, at most 11.
u32 pms_size_bucket(u32 blocks);
// The zone shift of a volume of `blocks` blocks: block >> shift is its zone
// (the caller keeps zones at or below 15). Never negative.
u32 pms_zone_shift(u64 blocks);
// VOL_flags of volume u from the configuration: 0 when not in use.
u32 pms_vol_flags(u32 unit);
// The busy percentage of a record: 0 without a sample interval, at most 100.
u32 pms_calculate_percent_busy(const pms_record_struct* record);

// The busy figure over a span of the caller's own rather than a
// collection's: where the busy and interval totals since load stood at the
// caller's last look. The record's own totals start again with every start,
// stop and reset of a collection, so they cannot measure such a span.
struct pms_load_mark {
  u64 busy;      // busy accumulator, as percent_busy counts it
  u64 interval;  // tenths of a second, as sample_interval counts them
};
// The busy percentage since the mark (0 when no interval passed, at most
// 100); the mark moves to now. Global lock held.
u32 pms_percent_busy_since(pms_load_mark* mark);

// The IDLE task's count while a collection runs: one tenth of a second
// passed with nothing for it to do. The tenth counts as idle when no host
// request arrived, ran or finished in it. (Outside a collection the
// once-a-second step looks at whole seconds in the same way.)
void pms_idle_tick(void);
// A command of the management processor's polling handed to the PARSE task,
// and its answer (global lock held). Its polling is not the controller's
// load: the busy figure leaves its commands out.
void pms_management_command_begun(void);
void pms_management_command_ended(void);

// Controller commands 0xA7, 0xA8 and 0xA9 (PARSE task). Each returns 1.
u32 bmic_pms_start(logical_request* request);
u32 bmic_pms_read_record(logical_request* request);
u32 bmic_pms_stop(logical_request* request);

// Field tables of the record, its volume records and its drive records.
extern const field_desc pms_fields[];
extern const field_desc pms_vol_fields[];
extern const field_desc pms_phys_fields[];
