// The PARSE task: the rest of start-up, then the dispatcher of host commands
// and of the logical requests other code queues for it.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Cleared when the first-command wait ends.
extern u8 FirstCmdFlag;
// Set by parsing when it answered a command with a pending unit attention.
extern u8 PendingUAconditionProcessed;
// One-tick sleeps of the PARSE task for want of a free logical request.
extern u32 alloc_logical_stall_count_2;
extern u32 total_logical_retries;
extern u32 total_flush_logical_retries;
// A logical request the console hands to the PARSE task.
extern logical_request* background_logical_queued_for_parse;
// The request that waits in quiesce_other_host_requests.
extern logical_request* quiesce_waiting_logical;

// Ticks the first-command wait allows the cache's power-up flush.
constexpr u32 FIRST_COMMAND_WAIT_TICKS = 4000;

void Parse_Task(u32 input);
// Routes and runs one logical request; completes it when the handler says
// it is finished.
void execute_logical_request(logical_request* request);
// The gate in front of the RAID mappers: 1 when the request is finished
// (refused), 0 when it was handed on.
u32 logical_read_write(logical_request* request);
void dispatch_ready_logicals(void);
void dispatch_retries(void);
void Retry_SubmitRequest(logical_request* request);
void queue_logical_for_dispatch(logical_request* request);
// Waits until no logical request but the waiting one is outstanding; with
// flush set, the cache stops; returns the last cease_cache_activity result
// (1 without flush), or 0 when the tasks were told to stop before the
// others ended.
u32 quiesce_other_host_requests(logical_request* waiting, u32 flush);
// The same without the cache, for at most `ticks`: 1 when the others have
// ended, 0 when they have not by then (or the tasks were told to stop).
u32 quiesce_other_host_requests_within(logical_request* waiting, u32 ticks);
// Logical requests started and not yet answered.
u32 logical_io_count(void);
// 1 when a parsed host request's scatter-gather list is invalid (the
// command's error information is filled).
u32 sanity_check_sg(logical_request* request);
// Frees a request that parsing refused, with its own descriptor list.
void parse_deallocate_bad_logical(logical_request* request);
void dispatch_thread_stall(void);
void dispatch_thread_resume(void);
// Wakes the PARSE task through slot 0 unless it was woken and has not yet
// found its queue empty.
void wake_parse_task(void);
