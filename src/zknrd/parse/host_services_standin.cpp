// Stand-in until drive error recovery is built: a failed drive request is
// not recovered but finished with its failure.
#include "parse/host_services.h"

#include "tasks/complete_task.h"

u32 standin_recovery_count;

void queue_recovery(physical_request* request) {
  __atomic_add_fetch(&standin_recovery_count, 1, __ATOMIC_SEQ_CST);
  to_completion_task(request);
}
