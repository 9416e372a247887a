// Field tables of the performance-statistics record, for the console's dump
// of it and for tools that name its fields.
#include <cstddef>

#include "monitor/perf_stats.h"

// Describes the layout of the statistics record as tables of name, element count, element size and
// offset, each closed by an entry with a null name. The macros fix the size at 4 bytes, so they
// suit 32-bit members only. The main table links to the volume and drive tables for its two arrays
// of records.
#define VOL(name) {#name, 1, 4, offsetof(pms_volume_record, name)}
#define VOL_ARRAY(name, n) {#name, n, 4, offsetof(pms_volume_record, name)}
#define PHYS(name) {#name, 1, 4, offsetof(pms_drive_record, name)}
#define PMS(name) {#name, 1, 4, offsetof(pms_record_struct, name)}

// Offsets count from the start of one volume's record. In the live record the VOL_avg_ fields hold
// running sums, which become averages only in the copy a read command returns.
const field_desc pms_vol_fields[] = {
    VOL(VOL_logical_writes),
    VOL(VOL_logical_reads),
    VOL(VOL_ave_queue_depth),
    VOL(VOL_cache_hits),
    VOL(VOL_cache_misses),
    VOL(VOL_read_ahead_sector_count),
    VOL(VOL_sectors_read),
    VOL(VOL_sectors_written),
    VOL(VOL_unaligned_reads),
    VOL(VOL_unaligned_writes),
    VOL(VOL_non_seq_reads),
    VOL(VOL_non_seq_writes),
    VOL(VOL_avg_read_latency),
    VOL(VOL_avg_write_latency),
    VOL(VOL_max_read_latency),
    VOL(VOL_max_write_latency),
    VOL(VOL_posted_writes),
    VOL(VOL_flush_requests),
    VOL(VOL_sectors_flushed),
    VOL(VOL_flags),
    VOL(VOL_flush_read_fills),
    VOL(VOL_coalesced_reqs),
    VOL_ARRAY(VOL_read_reqs_by_size, 12),
    VOL_ARRAY(VOL_write_reqs_by_size, 12),
    VOL_ARRAY(VOL_read_reqs_by_lba_zone, 16),
    VOL_ARRAY(VOL_write_reqs_by_lba_zone, 16),
    {nullptr, 0, 0, 0},
};

// PHYS_avg_request_latency is likewise a sum while collecting, and its wraps are counted outside
// the record.
const field_desc pms_phys_fields[] = {
    PHYS(PHYS_read_requests),
    PHYS(PHYS_write_requests),
    PHYS(PHYS_max_queue_depth),
    PHYS(PHYS_avg_request_latency),
    PHYS(PHYS_max_request_latency),
    PHYS(PHYS_max_wait_betw_cmpl),
    PHYS(PHYS_flags),
    {nullptr, 0, 0, 0},
};

// Offsets fit the full layout; the shorter layouts move the volume and drive records down. Volume
// 3 starts at the offset of VolumeData plus 3 times the size of pms_volume_record.
const field_desc pms_fields[] = {
    PMS(sample_interval),
    PMS(structure_version),
    PMS(volume_mask),
    PMS(percent_busy),
    PMS(command_count),
    PMS(command_latency),
    PMS(percent_active),
    PMS(logical_request_count),
    PMS(max_outstanding_comm_lists),
    PMS(free_physical_reqs),
    PMS(free_logical_reqs),
    PMS(free_total_xbuf_sectors),
    PMS(free_largest_xbuf_sectors),
    PMS(free_total_heap_space),
    PMS(locked_stripes),
    PMS(locked_stripe_waiting),
    PMS(max_dma_xfer_queue_depth),
    PMS(percent_waiting_for_dma),
    PMS(total_structure_length),
    PMS(max_unit_counts),
    PMS(offset_to_volume_data),
    PMS(offset_to_physical_data),
    PMS(fixed_fields_length),
    PMS(cache_sample),
    PMS(dirty_queue_sample),
    PMS(record_sizes),
    {"VolumeData", 64, sizeof(pms_volume_record), offsetof(pms_record_struct, VolumeData), pms_vol_fields},
    {"PhysicalDriveData", 32, sizeof(pms_drive_record), offsetof(pms_record_struct, PhysicalDriveData),
     pms_phys_fields},
    {nullptr, 0, 0, 0},
};
