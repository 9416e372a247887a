// The console's request, allocation and DMA logs: four rings of fixed-size
// records in general memory, created and sized by the console command "log",
// filled by the recorders on the completion paths and printed by "show lreq",
// "show preq", "show malloc" and "show dma".
//
// A ring records at its next index while the index is below its size; at the
// size it wraps to 0 (and notes that it wrapped) when its wrap flag is set,
// else it stays full and records nothing more. The allocation log always
// wraps. The recorders write under the global lock (taking it when the caller
// does not hold it), and the command swaps a ring in or out under it, so a
// recorder never writes into a ring being released.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// One completed logical request (40 bytes).
struct lreq_log_record {
  u8 unit;
  u8 command;         // the CDB's first byte for controller and SCSI requests other than BMIC reads and writes
  u8 status;
  u8 cache_bits;      // the request's cache and error path bits (completion_flags)
  u16 queue_depth;    // logical requests outstanding
  u16 reserved6;
  u32 start_time;     // LP timer
  u32 completion_time;
  u32 block_count;
  u32 host_block_count;
  u32 request_type;
  u32 global_value;   // the sampled global, when one is set
  u64 block;
};
static_assert(sizeof(lreq_log_record) == 40);
static_assert(offsetof(lreq_log_record, block) == 32);

// One completed drive command (64 bytes).
struct preq_log_record {
  u32 drive;
  u8 opcode;
  u8 status;            // the driver status
  u8 reserved6[2];
  u32 tags_minus_one;   // the drive's commands still outstanding after this one
  u32 elevator_depth;   // requests held in the drive's queues
  u32 start_time;
  u32 completion_time;
  u32 block_count;      // from the CDB
  u32 reserved28;
  u64 block;            // from the CDB
  u32 request_type;     // of the parent logical request
  u32 reserved44;
  u8 completion_status[16];  // adapter status, flags, sequence count, residual, error, SCSI status, sense
};
static_assert(sizeof(preq_log_record) == 64);
static_assert(offsetof(preq_log_record, block) == 32);
static_assert(offsetof(preq_log_record, completion_status) == 48);

// One allocation or release (32 bytes).
struct malloc_log_record {
  u8 operation;  // 1 allocation, 0 release
  u8 pool;
  u8 task;
  u8 reserved3;
  u32 time;
  u32 caller;    // 0 from every caller
  u32 reserved12;
  u64 address;
  u32 size;
  u32 reserved28;
};
static_assert(sizeof(malloc_log_record) == 32);

// One DMA request (72 bytes).
struct dma_log_record {
  u32 reference;  // the logical request's
  u8 unit;
  u8 command;
  u8 operation;
  u8 reserved7;
  u32 sequence_count;
  u32 flags;
  u32 source_low, source_high;
  u32 dest1_low, dest1_high;
  u32 dest2_low, dest2_high;  // or the CDB pointer
  u32 size;
  u32 strip;
  u32 time;
  u32 reserved52;
  u8 extra[16];
};
static_assert(sizeof(dma_log_record) == 72);
static_assert(offsetof(dma_log_record, time) == 48);

extern lreq_log_record* lrequest_log;
extern u32 lrequest_log_size;
extern u32 lrequest_log_index;
extern u8 lrequest_log_wrap;
extern u8 lrequest_log_wrapped;
extern u32 lrequest_log_max_latency;  // LP-timer units, 0 none
extern u8 lrequest_log_max_latency_lockup;
// The sampled global: one row of the console's global variables, or null.
extern void* lrequest_log_global_ptr;
extern u32 lrequest_log_global_size;
extern char lrequest_log_global_name[20];

extern preq_log_record* prequest_log;
extern u32 prequest_log_size;
extern u32 prequest_log_index;
extern u8 prequest_log_wrap;
extern u8 prequest_log_wrapped;
extern u32 prequest_log_max_latency;
extern u8 prequest_log_max_latency_lockup;

extern malloc_log_record* malloc_log;
extern u32 malloc_log_size;
extern u32 malloc_log_index;
extern u8 malloc_log_wrap;
extern u8 malloc_log_wrapped;

extern dma_log_record* dma_log;
extern u32 dma_log_size;
extern u32 dma_log_index;
extern u8 dma_log_wrap;
extern u8 dma_log_wrapped;

// The lockup code of a request slower than the maximum latency when the log
// asks to lock up.
constexpr u32 LU_LOG_MAX_LATENCY = 239;

void log_lreq(logical_request* request);
// `start_time` is the request's send time (0: none, the completion time
// stands in).
void log_preq(physical_request* request, u32 start_time);
// malloc_log_enabled and log_malloc: monitor/monitor.h.
// The DMA log's recorder: the descriptor's first two bytes are the unit and
// the command (zeros without one); words are the sequence count, flags, the
// source and the two destinations as low and high halves, size and strip;
// extra (16 bytes) may be null. Nothing calls it yet.
void log_dma(u32 reference, const u8* descriptor, u8 operation, const u32 words[10], const void* extra);

// The console commands "log" and the four printers of "show".
void cli_log(int count, char** words, int* lengths);
void show_lreq_log(int count, char** words);
void show_preq_log(int count, char** words);
// false when a break ended the walk.
bool show_dma_log(int count, char** words);
void show_malloc_log(void);
