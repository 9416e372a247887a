// The write cache's state and services as the runtime and the I/O path use
// them.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;

// Stand-in record until the write cache is built.
struct cache_state {
  u32 flush_events;          // the FLUSH task's event-group number
  u8 flush_hold;             // 1: the FLUSH task flushes nothing
  u8 enabled;
  u32 flush_requests_pending;
  u8 power_up_flush;         // a flush of data kept over a power loss is pending
  u8 wrong_config_signature; // the cached data belongs to another configuration
  u8 invalidate_pending;     // the cache's contents are to be discarded
  u8 write_through;
  u32 task_wait_status;      // bit r: a task waits for reason r; bit r + 8: retry queue r holds requests
  u16 flush_write_reqs_pending;
  u8 letting_flush_run;      // a host writer sleeps so that the FLUSH task can run
  u32 flash_flush_total;
  u8 retries_ready;
  logical_request* flush_retry_head;  // flush requests waiting for a retry (retry link)
  logical_request* flush_retry_tail;
};
extern cache_state cache;

// task_wait_status: host writers wait for write space.
constexpr u32 CACHE_WAIT_WRITE_SPACE_QUEUED = 0x800;

// The flash-backed cache's state bytes; byte 10 is the flash erase state.
constexpr u32 FBWC_FLASH_DATA_SIZE = 18;
constexpr u32 FBWC_ERASE_STATE = 10;
extern u8 fbwc_flash_data[FBWC_FLASH_DATA_SIZE];

// Results of cache_process_host_request.
enum cache_result_bits : u8 {
  CACHE_RESULT_FAILED = 0x01,
  CACHE_RESULT_FINISHED = 0x02,
  CACHE_RESULT_PARKED = 0x04,    // the cache keeps the request and runs it again later
  CACHE_RESULT_COMPANION = 0x08, // a companion request for the drives is ready
};

void Flush_Task(u32 input);
// Non-zero when caching has stopped and flushes have drained.
int cease_cache_activity(u32 mode);
u32 DirtyQLength(void);
// Hands a host read or write to the cache; the result is cache_result_bits.
u8 cache_process_host_request(logical_request* request, logical_data* unit);
void invalidate_cache(void);
void dispatch_flush_retries(void);
void dispatch_cache_retries(void);
void flush_request_complete(logical_request* request);
void read_fill_complete(logical_request* request);
void cache_write_through_complete(logical_request* request);
void cache_dma_complete(logical_request* request);
void turn_batteries_off_if_cache_empty(void);
// The write cache's start after disk discovery (mode 1), from the loaded
// configuration and its persistent records.
void cache_init(u32 mode);
// Applies an armed artificial failure to a completion.
void handle_artificial_failure(struct physical_request* request);

// What the stand-in answers and records, for tests.
extern u8 standin_cache_result;
extern logical_request* standin_cache_companion;
extern u32 standin_cache_requests;
