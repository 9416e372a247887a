// What the write cache's own files share: the per-request cache fields,
// the persistent records in backed memory, and the routines that pass
// between the host path, the flush and the restart.
#pragma once

#include "cache/cache.h"
#include "kernel/types.h"

struct logical_data;

// The cache fields of a logical request, kept beside the request pool.
struct cache_request_info {
  u64 first_tag;
  u32 first_set;
  u8 line_offset;
  u8 line_count;
  u8 retry_reasons;
  u16 flush_lines;     // lines of a flush request
  u32 wait_line;
  u32 lines[CACHE_REQUEST_MAX_LINES];
  u32* flush_list;     // a flush's lines when more than `lines` holds (pool 0)
  logical_request* next;  // retry queues
  // A read widened to whole lines, or a read-ahead: the lines the drives
  // fill, and for a widened read what the host asked for.
  u8 fill_lines;       // 0: not a fill
  u8 fill_slot;        // 0xFF: none (a read-ahead)
  u8 saved_offset, saved_line_count;
  u64 saved_block;
  u32 saved_count;
  // A transfer between the host's buffers and the lines left to the engine
  // (its completion answers the host): how many of the lines it counts on
  // (0: none outstanding), its direction, and for a write what each line
  // held before it, so that a failed transfer leaves the lines as they were.
  u8 xfer_lines;
  u8 xfer_direction;
  u32 before_valid[CACHE_REQUEST_MAX_LINES];
  u32 before_dirty[CACHE_REQUEST_MAX_LINES];
  u32 before_redirtied[CACHE_REQUEST_MAX_LINES];
  u8 before_usage[CACHE_REQUEST_MAX_LINES];
};
constexpr u8 CACHE_NO_FILL_SLOT = 0xFF;
cache_request_info* cache_info(logical_request* request);
inline u32* flush_lines_of(cache_request_info* c) { return c->flush_list ? c->flush_list : c->lines; }

// A request the cache parked and runs again keeps its line fields.
constexpr u32 RT_CACHE_RETRY = 0x00000020;

// Controller-block cache settings (places no other field uses).
struct cache_config_view {
  u32 total_mib, non_backed_mib, write_mib, read_mib;
  u32 read_parity_errors, write_parity_errors;
};
u32 cfg_total_mib(void);
u32 cfg_non_backed_mib(void);
u32 cfg_write_mib(void);
u32 cfg_read_mib(void);
void cfg_set_sizes(u32 total, u32 non_backed, u32 write, u32 read);
u8 cfg_cache_flags(void);
void cfg_set_cache_flags(u8 flags);
u8 cfg_recorded_reason(void);
void cfg_set_recorded_reason(u8 reason);
u8 cfg_ccf(void);
u32 cfg_mccf(void);
u32 cfg_disable_map(u32 word);
void cfg_mark_cache_failure(u32 volume);
u16* cfg_parity_counts(void);  // two words: read, write
u32* cfg_parity_log(void);     // 24 words

constexpr u8 CACHE_CFG_CONFIGURED = 0x01;
constexpr u8 CACHE_CFG_REASON_RECORDED = 0x02;
constexpr u8 CACHE_CFG_WARNING = 0x04;

// Persistent records (backed memory).
constexpr u32 CACHE_CONFIG_AREA = 2048;
constexpr u32 CACHE_STATUS_RECORD = 12;
constexpr u32 CACHE_SIG_OFFSET = 8;
constexpr u32 CACHE_SIG_LENGTH = 40;
constexpr u32 CACHE_LAYOUT_OFFSET = 48;
constexpr u32 CACHE_COUNTER_OFFSET = 52;
constexpr u32 CACHE_CONFIG_SIG_OFFSET = 4;
// From here the configuration area keeps, for each of the 64 volumes, a
// 32-bit digest of the volume's identifier (its page-0x83 id; 0 for an
// unused unit) at signing: lines whose volume is not the volume of that
// number in the configuration loaded are not its data, even when the two
// configurations carry one signature.
constexpr u32 CACHE_VOLUME_IDS_OFFSET = 1024;
constexpr u32 CACHE_DESTROYED_WORD = 0x99999999u;
// A cache layout made in this configuration that no save has carried to
// the drives yet: a mark word and the configuration's change counter when
// it was made (after the expand progress record's two copies).
constexpr u32 CACHE_UNSAVED_LAYOUT_OFFSET = 264;
constexpr u32 CACHE_UNSAVED_LAYOUT_MARK = 0x5559414Cu;
// Marks the cache layout just made as not saved yet; a save that reaches
// the drives clears the mark (cache_loss_record_saved).
void mark_cache_layout_unsaved(void);
extern u8* config_area_address;
extern u8* status_area_start;
extern u32 cache_size_MiB;
extern u32 cache_offset_to_data;
extern u32 cache_data_only_size;
extern u64 cache_mem_start_address;
extern u8 cache_signature_written;
extern u8 backup_power_on;
void write_status_tag(u32 line);
void write_status_mask(u32 line, u32 mask);
void clear_status_record(u32 line);

// 6.101
inline u32 cache_set_of(u32 volume, u64 tag) { return static_cast<u32>(((volume << 8) + tag) & 0x7FFF); }
inline u32 run_mask(u32 n, u32 offset) {
  if (n == 0) return 0;
  u32 ones = n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1);
  return ones << (32 - n - offset);
}
u32 fill_lreq_cache_info(logical_request* request);
u32 find_line_in_set(u32 set, u64 tag, u32 volume);
void move_line_to_new_set(u32 line, u32 set);
u32 cache_allocate_lines(logical_request* request, u32 present, u32 n, u32 mode);
u32 is_write_line(u32 line);
u32 is_read_line(u32 line);
u32 reserved_region(u32 line);
u32 count_real_lines(logical_request* request, u32 first, u32 n);
u32 count_write_lines(logical_request* request, u32 n);
u32 count_battery_backed_lines(logical_request* request, u32 n);
u32 unit_hogging_write_cache(const cache_volume* v);
u32 drives_too_busy(const logical_data* unit);
u32 UpdateMinDriveForQBoundary(u32 volume, const logical_data* ld);
void empty_line(u32 line);

// 6.150
u64 DirtyQMemBytes(u32 lines);
u32 DirtyQInit(u32 count, void* pool);
u32 DirtyQReady(void);
extern u32 (*DirtyQAdd)(u32 line);
extern void (*DirtyQRemove)(u32 line);
u32 DirtyQAddSimple(u32 line);
void DirtyQRemoveSimple(u32 line);
u32 DirtyQCheckLinePresent(u32 line);
void DirtyQClearVolume(u32 volume);
void DirtyQPrioritize(u32 line);
u32 DirtyQPriorityLinesWaiting(void);
u32 DirtyQNext(u32* from_priority);
u32 DirtyQNextPriorityLine(u32* flag);
void DirtyQPriorityRequeue(u32 line);
u32 cache_line_busy(cache_volume* v, cache_line* d, u32 line, u32 now);
extern u64 dirtyQlastTag[CACHE_VOLUMES];

// 6.102
u32 check_lines_in_cache(logical_request* request, u32 first, u32 n);
u32 wait_for_read_data(logical_request* request, u32 command);
void unlock_cache_lines(logical_request* request, u32 n);
void queue_cache_retry(logical_request* request, u32 reason);
// What the console reads of the retry queues: the head of wait reason
// r's queue (0-2; null for any other) and of the ready queue; their
// requests are linked through cache_info(request)->next.
logical_request* cache_retry_queue_head(u32 reason);
logical_request* cache_ready_queue_head(void);
void signal_waiting_requests(u32 bits, const u32* lines, u32 count);
void cache_inline_wait(u32 reason, u32 line);
u32 xfer_cache_data(logical_request* request, u32 direction, u32 wait);
// A read line's place in the host's RAID cache region: its bus address and
// the firmware's view (0 and null when the line is not there).
u64 read_line_bus(u32 line);
u8* read_line_memory(u32 line);
u32 create_virt_entry_after_this_lreq(logical_request* request);
// Moves a virtual entry to the most recently used end of its list.
void virtual_entry_to_tail(u32 line);
u32 ra_threshold_reached(logical_request* request, u32 n);
u32 ra_limit_reached(logical_request* request, u32 n);
void bump_limit_counts(logical_request* request, u32 n);
void track_ecc_errors(u32 line);
void remove_lines_from_use(void);
void handle_cache_module_error(void);
void invalidate_cache_for_all_failed_volumes(void);
// A failed volume's write-back lines were dropped: the volume stays failed
// (the cache-failure map) until a host accepts the loss, also at a start
// whose drives' configuration does not carry the failure.
void record_failed_volume_lines_dropped(u32 volume, u32 lines);
u32 cache_module_error(void);

// 6.103
u32 flush_dirty_blocks(logical_request* request, u32 invalidate, u32 no_wait);
u32 set_blocks_clean(u32 line, u32 blocks);
u32 find_dirty_block(u32 line, u32* offset, u32* length, u32 parity, u32 allow_widening);
void flush_mark_clean_lines_dirty(const u32* lines, u32 count);

// 6.104
void examine_redundant_cache_status(void);
u32 configuration_loaded(void);
extern u8 cache_stored_reason_pending;
extern u8 cache_module_read_error, cache_module_write_error, cache_too_many_retired, cache_error_19,
    cache_flush_command_disable;
// Set by the backup-power layer: an unsupported module (24), a battery hot-removed (22), an
// invalid battery configuration (25).
extern u8 cache_unsupported_module, cache_battery_hot_removed, cache_invalid_battery_config;
// The backup-power status refreshed into the counts (battery_count and the
// good ones), and the counts' verdict without a refresh.
extern u32 good_battery_count;
void update_battery_status(void);
u32 batteries_charged_now(void);
extern u8 cache_initialised;
void save_cache_nvram(void);
// The controller block's cache settings back to none, and the parity-error
// log cleared in the cache NVRAM (written: the global lock must be free).
void reset_cache_config(void);
void update_cache_status(void);
void initialize_cache_signatures(void);
u32 configuration_sig_match(void);
int flush_write_cache(u32 disable);
int config_stop_cache_activity(void);
extern u8 ecc_error_needs_logging;
// The reason the last enable decision found.
u16 cache_reason_now(void);
u32 available_cache_size_MiB(void);
// A configuration change of the cache ends (the status is decided again).
void config_reenable_cache(void);
// The cache module takes lines for its own use or gives them back: 0 done,
// all ones refused. The layout is made again over the lines it leaves.
u32 cache_lines_lock(u32 first, u32 count);
u32 cache_lines_unlock(u32 first, u32 count);
u32 cache_lines_lock_unsafe(u32 first, u32 count);
void reconfigure_cache_table(u32 first_line);
// Dirty data may be kept over a brown-out.
u32 cache_persistent(void);
u32 allow_caching_despite_fbwc_state(void);
// The backup power's configuration cannot keep the cache (reason 25).
u32 battery_configuration_invalid(void);
// Counts toward the volume's performance statistics (its record's field at
// `offset`), while they run.
void cache_stat_add(u32 volume, u32 offset, u32 n);
constexpr u32 VOL_CACHE_HITS = 12, VOL_CACHE_MISSES = 16, VOL_READ_AHEAD_SECTORS = 20, VOL_POSTED_WRITES = 64,
              VOL_FLUSH_REQUESTS = 68, VOL_SECTORS_FLUSHED = 72, VOL_FLUSH_READ_FILLS = 80;
// What the start found lost of the data the module's memory held: to
// the backup power running out, to memory errors or a failed flash backup.
extern u8 cache_data_lost_batteries, cache_data_lost_ecc;
extern u8 cache_dirty_data_present, cache_size_changed;
