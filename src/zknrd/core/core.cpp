// The start-up of the I/O core.
#include "core/core.h"

#include "core/drive_params.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "raid/stripe_lock.h"

void init_core(void) {
  schedule_drive_request_init();
  elevator_init();
  stripe_lock_init();
  adapter_restart_init();
}
