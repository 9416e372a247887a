// Stand-in until drive error recovery is built: the task only waits, no
// regeneration request or recovery buffer is set aside, and the one-block
// recovery I/O fails.
#include "parse/error_task.h"

#include "os/os.h"
#include "tasks/task.h"

u32 Recover_Events;
logical_request* recover_logical;
physical_request* recover_physical;
physical_request* regen_request[REGEN_REQUEST_COUNT];
void* recovery_buffer_address;
void* recovery_read_address;
u32 recovery_read_buffer_size;
void* recovery_non_xor_buffer;

void error_handling_init(void) {}

void Error_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&Recover_Events, EVENT_SLOT_ERROR, 0, &actual, 0);
}

u32 regen_read_sector(u32, u64, u32, u32) { return 4; }
u32 regen_write_sector(u32, u64) { return 4; }
u32 is_block_in_write_sequence(u32, u64, physical_request*, u64*) { return 0; }
u32 regen_lock_stripe(physical_request*, logical_data*, u32) { return 0; }
