// Stand-in until direct device access and drive error recovery are built: a
// request to a physical device is answered as an invalid command, and a
// failed drive request is not recovered but finished with its failure.
#include "parse/host_services.h"

#include "scsi/sense.h"
#include "tasks/complete_task.h"

u32 standin_direct_access_count;
u32 standin_recovery_count;

u32 direct_scsi_access(logical_request* request) {
  __atomic_add_fetch(&standin_direct_access_count, 1, __ATOMIC_SEQ_CST);
  return scsi_invalid_command(request);
}

void queue_recovery(physical_request* request) {
  __atomic_add_fetch(&standin_recovery_count, 1, __ATOMIC_SEQ_CST);
  to_completion_task(request);
}
