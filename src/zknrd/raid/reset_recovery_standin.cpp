// Stand-in until adapter reset recovery and the phy watch are built: a
// reset only marks the bus and its delay, recovery sends no commands and
// simply restarts the drives of the bus, and no expander page is read.
#include "os/os.h"
#include "pal/palapi.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"

u8 bus_reset_occurred;
u8 bus_reset_delay_counter[RESET_RECOVERY_BUSES];
logical_request* bus_reset_recovery_logical;
u32 standin_adapters_restarted;
u32 standin_expander_phy_checks;

void adapter_restart_init(void) {}

void handle_adapter_reset(u32 bus) {
  OS_global_lock_guard g;
  bus_reset_occurred = 1;
  if (bus < RESET_RECOVERY_BUSES) bus_reset_delay_counter[bus] = 8;
}

void restart_device(u32 drive) {
  OS_global_lock_guard g;
  if (drive >= PDD_DRIVES || __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED)) return;
  while (physical_request* r = elevator_dequeue(drive)) {
    if (queue_drive_request(r) != QDR_SENT) {
      elevator_queue(r, 1);
      return;
    }
  }
}

void check_reset_recovery_complete(void) {
  for (u8 c : bus_reset_delay_counter)
    if (c) return;
  for (const pdd_record& q : pdd)
    if (q.reset) return;
  bus_reset_occurred = 0;
}

void start_reset_recovery(u32) {
  OS_global_lock_guard g;
  check_reset_recovery_complete();
  for (u32 d = 0; d < PDD_DRIVES; ++d) restart_device(d);
}

void restart_adapter(u32 bus) {
  OS_global_lock_guard g;
  ++standin_adapters_restarted;
  if (bus < RESET_RECOVERY_BUSES && bus_reset_delay_counter[bus]) return;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (e && e->InUse && e->ActivePath < PAL_MAX_PATHS && e->Path[e->ActivePath].Adapter == bus) restart_device(d);
  }
}

u32 standin_phy_dword_checks;
void check_phy_DWORD_errors(void) { __atomic_add_fetch(&standin_phy_dword_checks, 1, __ATOMIC_SEQ_CST); }
void check_expander_phy_status(u32, u32) { __atomic_add_fetch(&standin_expander_phy_checks, 1, __ATOMIC_SEQ_CST); }
void update_start_unit_time(u32) {}
