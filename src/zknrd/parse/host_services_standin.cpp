// Stand-in until direct device access, the event log and drive error
// recovery are built: a request to a physical device is answered as an
// invalid command, an event is only recorded, and a failed drive request is
// not recovered but finished with its failure.
#include "parse/host_services.h"

#include "scsi/sense.h"
#include "tasks/complete_task.h"

u32 standin_direct_access_count;
u32 standin_event_count;
standin_event_record standin_last_event;
u32 standin_recovery_count;

u32 direct_scsi_access(logical_request* request) {
  __atomic_add_fetch(&standin_direct_access_count, 1, __ATOMIC_SEQ_CST);
  return scsi_invalid_command(request);
}

void log_event(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5) {
  standin_last_event = {event_class, subclass, detail, p1, p2, p3, p4, p5};
  __atomic_add_fetch(&standin_event_count, 1, __ATOMIC_SEQ_CST);
}

void queue_recovery(physical_request* request) {
  __atomic_add_fetch(&standin_recovery_count, 1, __ATOMIC_SEQ_CST);
  to_completion_task(request);
}
