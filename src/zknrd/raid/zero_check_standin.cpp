// Stand-in until regeneration is built: a finished zero check completes its
// request, failed when the engine reported an error or a mismatch.
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "tasks/complete_task.h"

void complete_zero_check(void* request) {
  auto* r = static_cast<physical_request*>(request);
  if (r->wcxc_transfer_status.status) r->driver_status = 4;
  to_completion_task(r);
}
