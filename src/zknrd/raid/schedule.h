// Scheduling of mapped physical requests: the stripe-lock gate, the gate of
// requests whose data the DMA engine still moves, and the routing of a
// batch by operation type (drive queues, host copy, zero check, error
// recovery).
//
// Entry points take the global lock when the caller does not hold it and
// give it back before returning; schedule_locked_drive_request gives back a
// lock it took before routing. Any context.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Requests waiting for their DMA transfers (next_free), in arrival order.
extern physical_request* wait_physical_head;
extern physical_request* wait_physical_tail;
extern u32 physicals_processed;  // released from the DMA wait list

// The entry for every mapped request (the first of a batch linked through
// next_request). With check set, a request whose range is locked, or that
// an earlier overlapping lock-taking waiter stands before, waits on its
// unit's stripe-wait list; otherwise its lock is taken and it is routed.
void schedule_drive_request(physical_request* request, u8 check);
void schedule_locked_drive_request(physical_request* request);
void queue_all_requests(physical_request* request);
// The DMA callback of the wait list: releases requests whose transfers have
// finished, stopping at the first that still runs.
void process_ready_physicals(void* unused);

// The DMA zero check's completion (raid_api's regeneration code).
void complete_zero_check(void* request);
