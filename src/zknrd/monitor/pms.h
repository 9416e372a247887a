// Performance statistics and the management processor's periodic sampling,
// as the CISS intake and completion use them.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct listbuff;

// The performance-statistics record: a fixed part of 104 bytes, then 64
// volume records of 320 bytes and 32 drive records of 52 bytes.
struct pms_record_struct {
  u32 sample_interval;
  u32 structure_version;
  u32 volume_mask;
  u32 percent_busy;
  u32 command_count;               // completed CISS commands
  u32 command_latency;             // sum of CISS command latencies (wraps counted apart)
  u32 percent_active;              // active time: added when the host commands drain
  u32 logical_request_count;
  u32 max_outstanding_comm_lists;  // raised by the CISS intake
  u32 free_physical_reqs;
  u32 free_logical_reqs;
  u32 free_total_xbuf_sectors;
  u32 free_largest_xbuf_sectors;
  u32 free_total_heap_space;
  u32 locked_stripes;
  u32 locked_stripe_waiting;
  u32 max_dma_xfer_queue_depth;
  u32 percent_waiting_for_dma;
  u32 total_structure_length;
  u32 max_unit_counts;
  u32 offset_to_volume_data;
  u32 offset_to_physical_data;
  u32 fixed_fields_length;
  u32 cache_sample;
  u32 dirty_queue_sample;
  u32 record_sizes;
  u8 VolumeData[64 * 320];
  u8 PhysicalDriveData[32 * 52];
};
static_assert(offsetof(pms_record_struct, percent_active) == 24);
static_assert(offsetof(pms_record_struct, max_outstanding_comm_lists) == 32);
static_assert(offsetof(pms_record_struct, VolumeData) == 104);
static_assert(offsetof(pms_record_struct, PhysicalDriveData) == 20584);
static_assert(sizeof(pms_record_struct) == 22248);

// One volume's record in VolumeData (320 bytes). The cache hits and misses,
// read-ahead, posted-write and flush fields belong to the write cache.
struct pms_volume_record {
  u32 VOL_logical_writes;
  u32 VOL_logical_reads;
  u32 VOL_ave_queue_depth;
  u32 VOL_cache_hits;
  u32 VOL_cache_misses;
  u32 VOL_read_ahead_sector_count;
  u32 VOL_sectors_read;
  u32 VOL_sectors_written;
  u32 VOL_unaligned_reads;
  u32 VOL_unaligned_writes;
  u32 VOL_non_seq_reads;
  u32 VOL_non_seq_writes;
  u32 VOL_avg_read_latency;   // a sum (wraps counted in ldd), an average in a reply
  u32 VOL_avg_write_latency;
  u32 VOL_max_read_latency;
  u32 VOL_max_write_latency;
  u32 VOL_posted_writes;
  u32 VOL_flush_requests;
  u32 VOL_sectors_flushed;
  u32 VOL_flags;              // 0 slot not in use; else bit 0 and the zone shift in bits 1-6
  u32 VOL_flush_read_fills;
  u32 VOL_coalesced_reqs;
  u32 reserved88[2];
  u32 VOL_read_reqs_by_size[12];
  u32 VOL_write_reqs_by_size[12];
  u32 VOL_read_reqs_by_lba_zone[16];
  u32 VOL_write_reqs_by_lba_zone[16];
};
static_assert(offsetof(pms_volume_record, VOL_avg_read_latency) == 48);
static_assert(offsetof(pms_volume_record, VOL_flags) == 76);
static_assert(offsetof(pms_volume_record, VOL_coalesced_reqs) == 84);
static_assert(offsetof(pms_volume_record, VOL_read_reqs_by_size) == 96);
static_assert(offsetof(pms_volume_record, VOL_write_reqs_by_size) == 144);
static_assert(offsetof(pms_volume_record, VOL_read_reqs_by_lba_zone) == 192);
static_assert(offsetof(pms_volume_record, VOL_write_reqs_by_lba_zone) == 256);
static_assert(sizeof(pms_volume_record) == 320);

// One drive's record in PhysicalDriveData (52 bytes).
struct pms_drive_record {
  u32 PHYS_read_requests;
  u32 PHYS_write_requests;
  u32 PHYS_max_queue_depth;
  u32 PHYS_avg_request_latency;  // a sum (wraps counted in pdd), an average in a reply
  u32 PHYS_max_request_latency;
  u32 PHYS_max_wait_betw_cmpl;
  u32 PHYS_flags;                // a reply: bit 1 present, bit 0 configured
  u8 unused28[24];
};
static_assert(offsetof(pms_drive_record, PHYS_avg_request_latency) == 12);
static_assert(offsetof(pms_drive_record, PHYS_flags) == 24);
static_assert(sizeof(pms_drive_record) == 52);

extern pms_record_struct pms_record;
extern u32 pms_latency_wraps;  // high bits of command_latency

// The records of volume u (below 64) and drive d (below 32) in pms_record.
inline pms_volume_record& pms_volume(u32 u) {
  return *reinterpret_cast<pms_volume_record*>(pms_record.VolumeData + u * sizeof(pms_volume_record));
}
inline pms_drive_record& pms_drive(u32 d) {
  return *reinterpret_cast<pms_drive_record*>(pms_record.PhysicalDriveData + d * sizeof(pms_drive_record));
}

// Latency statistics of one completed command (its latency flag and
// IoPathVars.pms_running are both set).
void pms_calculate_cmdlist_latency(listbuff* command);

// The periodic-sampling state (ps.orlin_cmd_parent is the record of the
// command fetched from the management processor, outside the pool of
// accepted host commands and finished by period_sampling_command_complete).
#include "monitor/sampling.h"

struct physical_request;
// Latency statistics of a completed drive request, and the request trace.
void pms_calculate_physical_latency(physical_request* request);
void log_preq(physical_request* request, u32 start_time);
