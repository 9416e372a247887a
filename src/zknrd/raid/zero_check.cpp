// The completion of a zero check (the XOR of two copies, or of a parity
// group, checked by the DMA engine): a mismatch or an engine error fails
// the request, and it goes on through the completion path.
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "tasks/complete_task.h"

void complete_zero_check(void* request) {
  auto* r = static_cast<physical_request*>(request);
  r->driver_status = r->wcxc_transfer_status.status >= 2 ? 4 : 0;
  to_completion_task(r);
}
