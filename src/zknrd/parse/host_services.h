// Services of the host interface and of drive error recovery that the
// dispatcher and the completion path call: direct access to a physical
// device, the controller event log, and the ERROR task's queue.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Runs a read or write addressed to a physical device (unit 128 and above);
// 1 when the request is finished.
u32 direct_scsi_access(logical_request* request);
// Logs a controller event.
void log_event(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5);
// Hands a failed drive request to the ERROR task (caller holds the global lock).
void queue_recovery(physical_request* request);

// What the stand-ins record, for tests.
struct standin_event_record {
  u32 event_class, subclass, detail;
  u64 p1, p2;
  u32 p3, p4, p5;
};
extern u32 standin_direct_access_count;
extern u32 standin_event_count;
extern standin_event_record standin_last_event;
extern u32 standin_recovery_count;
