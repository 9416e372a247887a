// Services of the host interface and of drive error recovery that the
// dispatcher and the completion path call: direct access to a physical
// device (parse/direct_scsi.h), the controller event log (parse/event_log.h),
// and the ERROR task's queue.
#pragma once

#include "kernel/types.h"
#include "parse/direct_scsi.h"
#include "parse/event_log.h"  // log_event

struct logical_request;
struct physical_request;

// Hands a failed drive request to the ERROR task (caller holds the global
// lock); one of the task's own requests goes straight to completion.
void queue_recovery(physical_request* request);
