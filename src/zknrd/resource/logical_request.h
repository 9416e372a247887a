// The logical request: one volume-level command (a host command parsed from
// the CISS interface, or one the firmware issues itself) from parsing to
// completion. Also the two small records that both request kinds carry: the
// scatter-gather descriptor and the hardware layer's status record.
#pragma once

#include "kernel/types.h"
#include "resource/dump.h"

// One scatter-gather descriptor, the layout of the CISS descriptor.
struct sg_descriptor {
  u32 address_low;
  u32 address_high;
  u32 count;  // bytes
  u32 flags;
};
static_assert(sizeof(sg_descriptor) == 16);

constexpr u32 SG_INLINE_COUNT = 64;  // descriptors held inside a request

// hal_status_record::status bits.
enum hal_status_bits : u16 {
  HAL_STATUS_NON_FATAL_ERROR = 0x0001,
  HAL_STATUS_DMA_ERROR = 0x0020,  // the engine reported an error, or a check found a mismatch
};
// hal_status_record::flags bits.
enum hal_status_flag_bits : u16 {
  CACHE_DMA_WAIT = 0x0001,
  CACHE_DMA_NO_WAIT = 0x0002,
};

using hal_callback = void (*)(void*);
struct listbuff;

// Status of the DMA or adapter work of a request (the hardware layer's
// completion record).
struct hal_status_record {
  u16 status;
  u16 flags;
  u32 sequence_count;
  hal_callback callback;
  void* dma_sequence_request;
  void* pal_sequence_request;
  u32 offset_to_first_mismatch;
  hal_callback callback_sub;
  u32 sequence_num;
  listbuff* host_command;  // whose buffers are the host side of a processor scatter-gather move
};

struct logical_data;
struct logical_request;

// Completion handler: called with Status; 0 it took the request, 1 free it
// and stop, 2 go on.
using logical_callback = u32 (*)(logical_request* request, void* argument, u8 status);
using logical_notifier = void (*)(logical_request* request, void* argument);

struct logical_request {
  u8 unit;              // logical volume 0-63 ("Unit")
  u8 Command;           // operation code that execution dispatches on
  u8 Status;            // completion status
  u8 retry_count;       // retry budget ("Retry Count")
  u8 fatal_phys_drive;  // drive whose failure ended the request
  u8 lreq_log_enabled;
  u16 wake_id;          // task to wake when the request completes
  u32 request_type;     // request-kind bits
  void* parent;         // the command or request this one serves
  u8 cdb[16];
  union {
    u64 block;          // first logical block
    struct {
      u8 block_low[3];
      u8 pdrive;        // drive number of a request to one physical drive (bits 24-31 of block)
    };
  };
  u32 count;            // 512-byte blocks ("block_count")
  u32 physical_count;   // physical requests belonging to this request
  u32 sg_count;         // descriptors in the list sg points to
  sg_descriptor simple_array[SG_INLINE_COUNT];
  sg_descriptor* sg;    // simple_array, or a pool-0 list when more are needed
  u32 secondary_size;   // capacity of the secondary buffer
  void* secondary;      // optional pool-0 buffer owned by the request
  logical_request* next_free;
  hal_status_record dma_status;
  u8 completion_flags;  // set by the cache and error paths; cleared by the free
  logical_callback callback;
  void* private_data;   // argument of the callback ("private")

  // Fields of the dispatch, completion, cache and background paths.
  u8 originator_code;   // 3 for requests the cache makes
  u8 retry_once;        // retry-once counter
  u8 task_attribute;    // from the CISS command
  u8 reply_queue;       // the host's I/O queue of the CISS command
  u16 cache_dma_status;
  u32 start_time;       // start timestamp
  logical_data* ld;     // the unit's logical data used for mapping
  logical_request* next_retry;
  logical_request* next_dispatch;
  logical_request* next_chain;       // next logical request of a chain
  logical_request* cache_companion;  // the companion request the cache hands back
  logical_request* child;            // cleared before a retry
  logical_request* pre_expand_next;  // the list of requests for the pre-expand layout
  logical_request* pre_expand_prev;
  logical_request* dma_next;         // DMA wait lists
  logical_request* dma_prev;
  logical_notifier notifier;
  void* notifier_arg;
};
static_assert(offsetof(logical_request, pdrive) == offsetof(logical_request, block) + 3);

constexpr u32 LOGICAL_REQUEST_COUNT = 1036;

// The console's field table of the request.
extern const field_desc logical_request_fields[];

// Dumps one request to the console.
void print_logical_request(const logical_request* request);
