// Stand-ins for the diagnostics not built yet: each of their tests leaves a
// record marked invalid.
#include "diag/diag.h"

void diag_execute_enclosure_LED_test(u16 subtest) {
  diag_add_result(DIAG_TEST_ENCLOSURE_LED, DIAG_ERROR_INVALID, subtest);
}
