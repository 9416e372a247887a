// The expand (and transform) of a unit's layout: what the configuration,
// the I/O path, the RAID engine's reverse lookups, the cache and the
// background task call of it (bkgnd/expand.cpp, bkgnd/expand_progress.cpp).
#pragma once

#include "kernel/types.h"

struct logical_data;
struct logical_request;

// Non-zero while an expand of the unit is pending (queued or running);
// unit 64: of any unit. 0 without a configuration.
u32 expand_pending(u32 unit);
// The unit's layouts while it expands: the layout its data had before
// (pre-expand record) and the new one; null when not expanding.
logical_data* expand_old_logical_data(u32 unit);
logical_data* expand_new_logical_data(u32 unit);
// Logical blocks of the unit already moved to the new layout: from the
// start of the unit for an expand going up, back from the end of what
// both layouts hold for one going down; 0 for a unit whose expand has not
// started.
u64 expand_blocks_converted(u32 unit);
// 1 while the unit's expand runs and moves its chunks downward.
u32 expand_converts_downward(u32 unit);

// The expand progress record, kept twice in the cache's configuration area
// (at bytes 56 and 160) so that an interrupted expand resumes after a
// restart. 26 u32 words in host order; a copy is valid when they sum to
// 0x12345678.
struct expand_progress_record {
  u8 unit;                      // 0: the expanding unit
  u8 direction;                 // 1: 1 up (from block 0), 0 down (from the end)
  u8 running;                   // 2: expand_running at the last save
  u8 pass;                      // 3: 0 the chunk is read into the buffer, 1 written from it
  u8 growth_zeroed;             // 4: 1 once the end has written the growth's zeros
  u8 reserved5[3];
  u64 chunk_start;              // 8
  u64 chunk_end;                // 16: last block of the chunk
  u32 chunk_count;              // 24
  u32 reserved28;
  u64 blocks_left_to_expand;    // 32
  u32 iteration_block_count;    // 40: the chunk size
  u32 reserved44;
  u64 total_blocks;             // 48
  u64 first_chunk_start;        // 56
  u64 buffer;                   // 64: offset in cache memory; 0xFFFFFFFF none
  u32 buffer_size_in_blocks;    // 72
  u32 reserved76[3];
  u32 configuration_signature;  // 88: the configuration's at the last save
  u32 update_counter;           // 92
  u32 checksum;                 // 96
  u32 reserved100;
};
static_assert(sizeof(expand_progress_record) == 104);
extern expand_progress_record xp;
constexpr u32 EXPAND_PROGRESS_WORDS = 26;
constexpr u32 EXPAND_PROGRESS_SUM = 0x12345678u;
constexpr u32 EXPAND_PROGRESS_COPY1 = 56, EXPAND_PROGRESS_COPY2 = 160;
constexpr u64 EXPAND_NO_BUFFER = 0xFFFFFFFFu;

// Reasons of expand_abort (head byte 68).
enum expand_abort_reason_value : u8 {
  EXPAND_DONE = 0,
  EXPAND_CACHE_GONE = 1,       // the module's memory was gone at restart
  EXPAND_PROGRESS_LOST = 2,    // no usable progress record at restart
  EXPAND_FAILED = 3,           // a chunk failed, or the unit failed
  EXPAND_RECONFIGURED = 4,     // the configuration commands
};

// ---------------------------------------------------------------------------
// The engine (bkgnd/expand.cpp)

// One expand step of the background task.
void expand(void);
// Appends the unit to the expand list (direction 1 up, 0 down).
void expand_queue(u8 unit, u8 direction, u32 value);
// Ends or cancels the unit's expand.
void expand_abort(u32 unit, u32 reason);
u32 valid_disk_expansion(u32 unit);
u32 drive_being_expanded(u32 drive);
// The unit's expand runs now, and the blocks it still has to move.
u32 expand_running_for_unit(u32 unit);
u64 expand_blocks_remaining(void);
// The chunk size for the new (N) and old (O) layouts.
u32 expand_iteration_block_count(const logical_data* old_layout, const logical_data* new_layout);
u32 least_common_multiple(u32 a, u32 b);
u32 CLZQ(u64 v);
void expand_update_nwy_zones(logical_data* new_layout, logical_data* old_layout);
// The request's layout, and its removal from the pre-expand list.
logical_data* logical_request_to_logical_data(logical_request* request);
void expand_dequeue_req_for_old_cfg(logical_request* request);
// 1 while a host request waits for the chunk in flight.
extern u8 host_waiting_on_expanding_stripe;
// The drive mask of the drives an expand may use (first u32).
extern u8 expand_drive_info[132];
// The expanding unit's pre-expand record.
extern logical_data* x_old_logical;
// Pending list of host requests mapped through a pre-expand record.
extern logical_request* logicals_using_old_cfg_expand;
// Blocks of the chunk in flight that could not be read (they are marked
// unreadable in the new layout after its write).
extern u32 expand_ure_count;

// ---------------------------------------------------------------------------
// The progress record and the cache (bkgnd/expand_progress.cpp)

void expand_save_progress(void);
u32 expand_read_progress(void);
void finish_expand(void);
void expand_update_cache_status(void);
void expand_deallocate_ram(void);
u32 expand_cache_perm_disabled(void);
void expand_handle_fbwc_restore_brownout(void);
u8 expand_disable_code(void);
extern u8 expand_disable_code_value;
extern u8 cache_ram_allocated_for_expand;
extern u8 expand_suspend_code;
