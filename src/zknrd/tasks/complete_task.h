// The completion path: physical requests finish here, failed drive
// operations go to the ERROR task, sequences and DMA/XOR steps are carried
// on, and logical requests are finished and answered to the host. Light
// completions finish in the caller's context; the rest go to the CMPLT task.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// A finished drive operation.
void physical_request_complete(physical_request* request);
// A request whose failure handling is done, or that needs none.
void to_completion_task(physical_request* request);
// Finishes at once (fast path) or queues to the CMPLT task.
void queue_completion(physical_request* request);
// Counts the request off its logical request, completes that when it was the
// last, frees the physical request.
void Complete_Inline(physical_request* request);
void Complete_Task(u32 input);
// One drain of the completion list.
void process_completions(void);
// Finishes a logical request (and the rest of its chain).
void logical_request_complete(logical_request* request);

// Sequences and DMA/XOR steps. check_for_sequence: 1 when the caller may
// complete the request now, 0 when it waits for a DMA call-back.
u8 check_for_sequence(physical_request* request);
void recheck_sequence_on_dma_completion(void* request);
physical_request* resequence_parity_writes_first(physical_request* head);
u32 send_dma_xor_sequence(physical_request* request);
u32 send_dma_rxor_sequence(physical_request* request);

// A failed request from the adapter's completion handler: 1 when it was
// sent again.
u32 drive_request_retry(physical_request* request);
// Merges a failure into the logical request and translates it for
// pass-through requests; 0.
u32 complete_task_process_error(physical_request* request);
// The sense of a failed request; any output may be null. valid: the
// information field is valid.
void get_sense_info(physical_request* request, u8* key, u8* asc, u8* ascq, u8* valid, u64* information);
void reset_recovery_request_complete(physical_request* request);
void cache_logical_complete(logical_request* request);
void cache_logical_complete_isr(logical_request* request, u32 no_dma);
// Hands a pool-0 block to the CMPLT task to free (for code outside the tasks).
void queue_free_lpram(void* block);

// Bits of a logical request's cache DMA status.
enum cache_dma_status_bits : u16 {
  CACHE_DMA_NO_WAIT_RUNNING = 0x0002,  // with bit 2 clear: a no-wait DMA transfer runs
  CACHE_DMA_DONE = 0x0004,             // the DMA ended before the request could be freed
  CACHE_DMA_FREE_AT_END = 0x0200,      // the DMA's end frees the request
};
inline bool cache_no_wait_dma_running(u16 status) { return (status & 0x6) == CACHE_DMA_NO_WAIT_RUNNING; }
