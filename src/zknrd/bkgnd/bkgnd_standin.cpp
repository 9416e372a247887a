// Stand-ins until the other background activities are built (rapid parity
// initialisation, surface analysis, drive housekeeping, expand, erase and
// deferred drive firmware): their steps have nothing to do, no surface pass
// runs (its pass-start flags are what a test sets), no drive self-test
// runs, a drive is held for a sanitize only when a test says so, and no
// drive is taken for rapid parity initialisation.
#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "os/os.h"

u8 host_waiting_on_expanding_stripe;
u32 standin_sanitizing_drives;
u8 standin_surface_report_flags[64];

void finish_expand(void) {}
u32 diag_data_retention_testing_active(void) { return 0; }
// No surface pass to step: the pass waits as an idle pass does.
void surface_analysis(void) { OS_sleep(2); }
u32 surface_pass_in_progress(void) { return 0; }
u32 surface_last_change_time(void) { return 0; }
void ddff_scan_drives(void) {}
void RPI_start(void) {}
void RPI_complete_unit_in_bkgnd(void) {}
void RPI_halt(u32) {}
void RPI_resume(u32) {}
void erase(void) {}
void expand(void) {}
u8 expand_disable_code(void) { return 0; }
void mon_perf(void) { mon_perf_needed = 0; }
void drive_test_cycle(void) { drive_test_needed = 0; }
void bkgnd_self_test_poll(u32) {}
void bkgnd_ssd_usage_check(void) {}
void bkgnd_enclosure_pass(u32) {}
void bkgnd_sep_message_dump(u32) {}
void bkgnd_per_drive_pass(void) {}
void bkgnd_spare_spin_down(u32) {}

u8 surface_pass_report_flags(u32 unit) { return unit < 64 ? standin_surface_report_flags[unit] : 0; }
u32 is_drive_params_set_for_sanitizing(u32 drive) {
  return drive < 32 ? (__atomic_load_n(&standin_sanitizing_drives, __ATOMIC_RELAXED) >> drive) & 1u : 0;
}
// No erase or sanitize ever runs, so the sense of one in progress (NOT
// READY, 0x04/0x1B) is the only one reported.
u32 erase_kcq_sanitize_in_progress(u8 key, u8 code, u8 qualifier) {
  return key == 2 && code == 0x04 && qualifier == 0x1B ? 1 : 0;
}
void RPI_check_drive_capability(u32) {}
u32 RPI_undergoing_in_drive(u32) { return 0; }
