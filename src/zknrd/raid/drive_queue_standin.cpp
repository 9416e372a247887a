// Stand-in until the drive queues are built: no drive can be reached, so a
// request sent to one finishes at once as a request to a removed device
// (driver status 4, adapter error 2); the elevators stay empty.
#include "raid/raid.h"

#include "resource/physical_request.h"
#include "tasks/complete_task.h"

pdd_record pdd[PDD_DRIVES];
u32 standin_drive_requests_sent;
physical_request* standin_last_drive_request;
u8 standin_last_sent_driver_status;
u8 standin_last_sent_retry_count;
u8 standin_drive_present[PDD_DRIVES];
const char* standin_drive_model[PDD_DRIVES];

u32 queue_drive_request(physical_request* request) {
  standin_last_sent_driver_status = request->driver_status;
  standin_last_sent_retry_count = request->retry_count;
  standin_last_drive_request = request;
  __atomic_add_fetch(&standin_drive_requests_sent, 1, __ATOMIC_SEQ_CST);
  request->driver_status = 4;
  request->iop_error = 2;
  physical_request_complete(request);
  return 0;
}

void schedule_drive_request(physical_request* request) { queue_drive_request(request); }

void queue_elevator_request(physical_request* request) { queue_drive_request(request); }
void elevator_queue(physical_request* request, u32) { queue_drive_request(request); }
physical_request* elevator_dequeue(u32) { return nullptr; }
void unlock_stripe(u32, u64, u32) {}
void restart_device(u32) {}
void check_reset_recovery_complete(void) {}
void update_start_unit_time(u32) {}
u8 drive_present(u32 drive) { return drive < PDD_DRIVES ? standin_drive_present[drive] : 0; }
const char* drive_model(u32 drive) {
  const char* m = drive < PDD_DRIVES ? standin_drive_model[drive] : nullptr;
  return m ? m : "";
}
