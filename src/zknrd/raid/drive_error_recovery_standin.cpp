// Stand-in until drive error recovery is built: errors and failure
// predictions are only counted, no history or monitor counter is kept (so
// none is replayed after discovery), a failure is never recovered, and no
// remap is finished.
#include "raid/drive_error_recovery.h"

u32 standin_drive_errors_logged;
u32 standin_smart_trips;

void log_drive_error(physical_request*, void*) { __atomic_add_fetch(&standin_drive_errors_logged, 1, __ATOMIC_SEQ_CST); }
void monitor_stats(physical_request*) {}
void set_smart_trip_detected(u32, u8) { __atomic_add_fetch(&standin_smart_trips, 1, __ATOMIC_SEQ_CST); }
u32 process_errors(physical_request*, logical_data*, physical_request*) { return 1; }
void finish_remap(void) {}
void retrieve_startup_errors(void) {}
