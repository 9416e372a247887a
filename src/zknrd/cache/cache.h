// The write cache's state and services as the runtime and the I/O path use
// them.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;

// Cache line geometry: 32 blocks of 512 bytes; the tag is LBA / 32; block
// masks are 32-bit with bit 31 for the line's first block.
constexpr u32 CACHE_LINE_BLOCKS = 32;
constexpr u32 CACHE_LINE_BYTES = 16384;
constexpr u32 CACHE_SETS = 32768;
constexpr u32 CACHE_VIRTUAL_ENTRIES = 128;
constexpr u32 CACHE_CLEAN_LIST_MAX = 1365;
constexpr u32 CACHE_REQUEST_MAX_LINES = 68;
// A flush covers at most a stripe: lines per stripe are capped at 992.
constexpr u32 CACHE_MAX_STRIPE_LINES = 992;
constexpr u32 CACHE_VOLUMES = 64;
constexpr u32 CACHE_NO_LINE = 0xFFFFFFFFu;
constexpr u32 CACHE_PRIORITY_RING = 512;
constexpr u32 CACHE_READ_FILL_SLOTS = 32;

// cache_usage bits.
enum cache_usage_bits : u8 {
  CU_LOCKED = 0x01,
  CU_READ_LOCK = 0x02,
  CU_FLUSHING = 0x04,
  CU_DIRTY_Q = 0x08,
  CU_FLUSH_ERROR = 0x10,
  CU_RETIRED = 0x20,
  CU_DMA_IN = 0x40,   // host data is being moved into the line
  CU_DMA_OUT = 0x80,  // line data is being moved to the host
};
constexpr u8 CU_BUSY = 0x47;

// Line flags.
enum cache_line_flag_bits : u8 {
  CLF_HELD_ONCE = 0x01,
  CLF_PRIORITY = 0x02,
  CLF_FLUSH_BIT6 = 0x04,
  CLF_FILL_READ = 0x08,
  CLF_FLUSH_FAILED = 0x10,
};

// One line descriptor.
struct cache_line {
  u64 tag;  // all ones: no data
  u8 volume;  // 64: none
  u8 line_flags;
  u8 ecc_errors;
  u8 sequential;
  u16 set;  // 0xFFFF: none
  u8 ra_hits;
  u8 stream_count;
  u32 valid_bits;
  u32 dirty_bits;
  u32 redirtied_bits;
  u32 stale_bits;
  u32 chain_prev, chain_next;
  u32 set_prev, set_next;
  u32 list_prev, list_next;
  u32 write_time;
  u16 read_xfers, write_xfers;
  u32 dq_prev, dq_next;  // the dirty queue's simple-list words
  u8 waiters[4];
  u8 module_taken;  // taken by the cache module for its own use: never the cache's
};

struct cache_volume {
  u8 cache_disabled;
  u8 media_flag;
  u8 parity_volume;
  u8 data_drives;
  u32 simple_count;  // lines on the dirty queue, simple list
  u32 tree_count;    // and tree
  u8 activity;
  u16 queued_retries;
  logical_request* write_space_head;
  logical_request* write_space_tail;
  u32 stripe_lines;
  u16 strip_line_mask;
  u16 outstanding_flushes;
  u32 flush_latency_avg;
  u16 flush_limit[16][2];
  u32 parity_write_penalty;
  u32 penalty_step;
  u32 sequential_avg;
  u32 write_chain_end;
  u8 fast_drive;
  u16 drive_class;
  u64 next_expected_lba;
  u32 simple_head, simple_tail;
};

// The cache control block. Names that other subsystems use for some of the
// fields: flush_hold = flush paused, invalidate_pending = discard contents,
// power_up_flush = power-up flush needed, state_flags bit 3 = no write cache.
struct cache_state {
  u8 enabled;
  u8 contents_changed;
  u8 invalidate_pending;
  u8 tables_allocated;
  u8 read_cache_on, write_cache_on;
  u8 fastboot_logging_on;
  u8 power_up_flush;
  u8 bkgnd_using_cache_ram;
  u8 remove_lines_pending;
  u8 module_error_handled;
  u8 state_flags;
  u8 waiting_for_bufs_to_flush;
  u8 component_flash_hold;
  u16 dma_requests_pending;
  cache_line* table;
  u8* usage;
  u32* set_heads;
  void* dirtyq_memory;
  u32 total_cache_lines, num_real_cache_lines, num_write_cache_lines;
  u32 first_write_line, last_write_line;
  u32 available_write_lines;
  u32 simple_dirty_list_length;
  u32 vol_max_write_cache_lines;
  u32 scan_position;
  u32 clean_line_list_index;
  u32* clean_line_list;
  u32 num_read_cache_lines, available_read_lines;
  u32 first_read_line, last_read_line;
  u32 read_list_tail, read_list_head;
  u32 virtual_count;
  u32 first_virtual, last_virtual;
  u32 virtual_list_tail, virtual_list_head;
  u32 reserved_lines;
  u32 first_reserved, last_reserved;
  u32 first_battery_backed_line;
  u32 outstanding_avg;
  cache_volume vol[CACHE_VOLUMES];
  u32 last_pwrite_configured_unit;
  u8 flush_hold;  // the FLUSH task idles while set
  u8 priority_flush;
  u8 letting_flush_run;
  u8 write_fill_shift;
  u16 flush_read_reqs_pending, flush_write_reqs_pending;
  u32 lines_perm_locked;
  logical_request* flush_retry_head;
  logical_request* flush_retry_tail;
  u32 abandoned_flush_count, flush_sleep_count_total, flush_fatal_error_count, flash_flush_total,
      priority_flush_line_busy;
  u32 priority_write, priority_read;
  u32 priority_ring[CACHE_PRIORITY_RING];
  u32 current_flush_volume;
  u8 retries_ready;
  u32 task_wait_status;  // bit r: a task waits for reason r; bit r + 8: retry queue r holds requests
  u32 retry_wait_total[4];
  u32 ready_queue_depth;
  u32 inline_wait_line;
  u32 inline_wait_total[4];
  u16 read_ahead_reqs_pending;
  u32 deep_read_ahead_total;
  u32 read_ahead_fatal_err_count;
  u32 retired_lines;
  u16 status_reason;
  u8 module_error_seen, obsolete_data_discarded, wrong_config_signature, trying_to_config;
  // Fields with no place in the record above, zero by default.
  u32 flush_events;  // the FLUSH task's event-group number
  u8 write_through;
  u32 flush_requests_pending;
};
extern cache_state cache;

// task_wait_status: host writers wait for write space.
constexpr u32 CACHE_WAIT_WRITE_SPACE_QUEUED = 0x800;

// The flash-backed cache's state bytes; byte 10 is the flash erase state.
constexpr u32 FBWC_FLASH_DATA_SIZE = 18;
constexpr u32 FBWC_MODULE_KIND = 0;      // 2: flash-backed
constexpr u32 FBWC_BACKUP_FAILED = 2;
constexpr u32 FBWC_RESTORE_FAILED = 3;
constexpr u32 FBWC_CACHING_UNSAFE = 4;   // the backup controller failed
constexpr u32 FBWC_CHARGE_ERROR = 5;
constexpr u32 FBWC_RESTORE_KIND = 9;     // 1 restore, 2 brown-out
constexpr u32 FBWC_ERASE_STATE = 10;
constexpr u32 FBWC_CONTROLLER_STATE = 15;  // bit 0 not responding, bits 0-1 stuck in its boot loader
extern u8 fbwc_flash_data[FBWC_FLASH_DATA_SIZE];

// Results of cache_process_host_request: 0 send to the drives, 2 finished,
// 4 parked (the cache runs it again later), 10 finished with a companion
// read-ahead for the drives, or a failure code whose low two bits are 3.
enum cache_result_bits : u8 {
  CACHE_RESULT_FAILED = 0x01,
  CACHE_RESULT_FINISHED = 0x02,
  CACHE_RESULT_PARKED = 0x04,
  CACHE_RESULT_COMPANION = 0x08,
};

void Flush_Task(u32 input);
// 1 when caching has stopped, flushes have drained and no line is left
// locked by a flush error.
int cease_cache_activity(u32 send_retries);
u32 cache_volume_with_unwritten_lines(u32 from, u32 waiting_only);
u32 DirtyQLength(void);
u8 cache_process_host_request(logical_request* request, logical_data* unit);
void invalidate_cache(void);
void dispatch_flush_retries(void);
void dispatch_cache_retries(void);
void flush_request_complete(logical_request* request);
void read_fill_complete(logical_request* request);
void cache_write_through_complete(logical_request* request);
void cache_dma_complete(logical_request* request);
// 1 while a transfer of the request's data between the host and its cache
// lines runs on the engine: its completion belongs to the cache.
u32 cache_xfer_outstanding(logical_request* request);
void turn_batteries_off_if_cache_empty(void);
// Dirty lines of the last power loss wait for their configuration, which
// this start did not load: the memory, its signature and backup power are
// kept for them for the rest of the life, and no new configuration is made
// over them.
u32 cache_held_for_configuration(void);
// A host's reconfiguration of the cache over held lines: they are dropped,
// said in the kernel log and as a controller event, and backup power and
// the signature follow the empty cache. The cache NVRAM keeps which
// configuration and volumes lost them, and the start that loads that
// configuration fails those volumes until a host accepts the loss.
void discard_held_lines(void);
// A save of the configuration reached the drives: a loss that this life
// marked in its cache-failure map from the cache module's record is kept
// there now, and the record ends.
void cache_loss_record_saved(void);
// A shutdown whose flush left write-back lines in the backed memory: their
// volumes are recorded, so that a start whose memory did not come back
// fails them even where the drives' configuration does not say they kept
// write-back data.
void record_lines_left_at_shutdown(void);
// The write cache's start after disk discovery, from the loaded
// configuration; 1 runs the memory test.
void cache_init(u32 run_memory_test);
// Applies an armed artificial failure to a completion.
void handle_artificial_failure(struct physical_request* request);

// Lays the cache out: 1 done, 0 refused.
u32 initialize_cache(u32 read_mib, u32 write_mib, u32 map_low, u32 map_high);
void invalidate_cache_for_volume(u32 volume);
// The volume's blocks are about to change beneath the cache on its drives:
// its dirty lines are flushed (first in the flush order) and waited for,
// then every line of it is dropped, so that no later flush writes over
// what the drives then hold and no host read finds an older copy.
// Writes the volume's write-back lines and drops its lines: 1 when they are
// gone; 0 when their writes wait for an adapter that does not answer (the
// lines are kept as they are, and the caller does not go on as if they were
// gone).
u32 flush_and_invalidate_cache_for_volume(u32 volume);
void invalidate_cache_for_big_request(logical_request* request);
// A volume read or write that reaches the drives without passing the cache's
// host path (the console's): waits until no line of its range holds data the
// drives lack, and a write's lines leave the cache, so that the drives hold
// what it reads over and no later host read finds the cache's older copy of
// what it writes. 0 when a line of the range stays locked by a flush error.
u32 cache_clear_range_for_drives(logical_request* request);
u32 update_cache_status_now(void);
void turn_batteries_on(void);
// Reads the cache NVRAM image (I2C handle 3).
void load_cache_nvram(void);
// At start: what the last power loss left in the backed memory.
void cache_data_check(u32 at_start);
// Rebuilds the dirty lines from their status records.
void load_cache_status(void);
void turn_batteries_off(void);
// The cache's status word and reason (part of the sense command).
u32 get_cache_status(u16* reason, u32* status, u32 previous_enabled);
u64 cache_line_to_address(u32 line);
u32 cache_is_enabled(void);
void reset_flush_errors(void);
// A memory error was logged in the cache NVRAM and the configuration's copy.
extern u8 ecc_error_needs_logging;
