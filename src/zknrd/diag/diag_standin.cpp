// Stand-ins for the diagnostics not built yet: each of their tests leaves a
// record marked invalid.
#include "diag/diag.h"

void diag_execute_memory_test(u16 subtest, u32) { diag_add_result(DIAG_TEST_MEMORY, DIAG_ERROR_INVALID, subtest); }
void diag_execute_cache_test(u16 subtest, u32) { diag_add_result(DIAG_TEST_CACHE, DIAG_ERROR_INVALID, subtest); }
void diag_execute_data_retention_test(u16 subtest) {
  diag_add_result(DIAG_TEST_DATA_RETENTION, DIAG_ERROR_INVALID, subtest);
}
u32 diag_data_retention_okay_to_test(void) { return 1; }
void diag_execute_enclosure_LED_test(u16 subtest) {
  diag_add_result(DIAG_TEST_ENCLOSURE_LED, DIAG_ERROR_INVALID, subtest);
}
