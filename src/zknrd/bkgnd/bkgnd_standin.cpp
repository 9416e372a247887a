// Stand-ins until the other background activities are built (erase,
// deferred drive firmware and the spare spin-down): their steps have nothing
// to do, and a drive is held for a sanitize only when a test says so.
#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "os/os.h"

u32 standin_sanitizing_drives;

u32 diag_data_retention_testing_active(void) { return 0; }
void ddff_scan_drives(void) {}
void erase(void) {}
void mon_perf(void) { mon_perf_needed = 0; }
void bkgnd_spare_spin_down(u32) {}

u32 is_drive_params_set_for_sanitizing(u32 drive) {
  return drive < 32 ? (__atomic_load_n(&standin_sanitizing_drives, __ATOMIC_RELAXED) >> drive) & 1u : 0;
}
// No erase or sanitize ever runs, so the sense of one in progress (NOT
// READY, 0x04/0x1B) is the only one reported.
u32 erase_kcq_sanitize_in_progress(u8 key, u8 code, u8 qualifier) {
  return key == 2 && code == 0x04 && qualifier == 0x1B ? 1 : 0;
}
